"""The daemon end to end, in a network namespace where nothing answers: the
event formats, the fatal messages, the signals and the tick spacing."""
import json
import os
import re
import signal
import subprocess
import time

import pytest

from conftest import run
from daemon_util import parse_events, wait_until, write_config

pytestmark = pytest.mark.needs_root("runs the daemon in a network namespace (unshare --net)")

UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
FAILURE_LINE = re.compile(rb"\[(\d+)\] Metering heartbeat generator failed\.\n$")

INSTANCE = {"InstanceID": "i-0123456789abcdef0", "InstanceType": "m5.xlarge",
            "InstanceIP": "10.1.2.3"}
V1 = dict(INSTANCE, MeteredResourceCRN="crn:example:cluster:0001", ServiceType="TAVRIN",
          ServiceVersion="7.2.17", ServiceConfiguration="SPARK3")
V2_KEYS = {"CreatorCRN": "crn:example:user:0003", "EnvironmentCRN": "crn:example:env:0004",
           "MeteredResourceName": "analytics-de"}


def isolated(binary, *args):
    """The daemon in a fresh network namespace with nothing but a down loopback."""
    return ["unshare", "--net", binary] + list(args)


def clean_env():
    env = dict(os.environ)
    for name in ("KUBERNETES_SERVICE_HOST", "KUBERNETES_SERVICE_PORT"):
        env.pop(name, None)
    return env


def run_until_first_line(daemon, binary, config, stop=signal.SIGTERM):
    d = daemon(isolated(binary, "-c", config), env=clean_env())
    assert d.wait_for(lambda: d.stdout().count(b"\n") >= 1, timeout=10), d.stderr()
    d.signal(stop)
    assert d.wait(timeout=10) == 0
    return d


def test_v1_event_and_final_event_on_sigterm(binary, daemon, tmp_path, pb2):
    config = write_config(str(tmp_path), V1)
    before = int(time.time() * 1000)
    d = run_until_first_line(daemon, binary, config)
    after = int(time.time() * 1000)
    out = d.stdout()
    events = parse_events(pb2, out)
    assert len(events) == 2
    with open(tmp_path / "out" / "events.log", "rb") as f:
        assert f.read() == out
    for e in events:
        assert UUID4.match(e.id)
        assert before <= e.timestamp <= after
        assert e.version == 1
        assert e.serviceType == pb2.ServiceType.TAVRIN
        assert e.serviceVersion == "7.2.17"
        assert e.workloadCrn == "crn:example:cluster:0001"
        assert not e.HasField("serviceConfiguration")  # not used in V1
        heartbeat = e.clusterInstanceHeartbeat
        assert heartbeat.clusterCrn == "crn:example:cluster:0001"
        assert not heartbeat.HasField("meteredResourceMetadata")
        assert [(i.id, i.type, i.ipAddress) for i in heartbeat.instances] == [
            ("i-0123456789abcdef0", "m5.xlarge", "10.1.2.3")]
        assert not heartbeat.instances[0].HasField("additionalMetadata")
    assert events[0].id != events[1].id
    # Field order and separators as peers read them.
    first = json.loads(out.splitlines()[0])
    assert list(first) == ["id", "timestamp", "version", "serviceType", "serviceVersion",
                           "workloadCrn", "clusterInstanceHeartbeat"]
    err = d.stderr().decode()
    assert "Failed to lookup instance metadata, read instance info from config file.\n" in err
    assert "Instance Metadata Lookup failed" not in err
    assert err.count("Retrieving ") == 4


def test_v2_event_with_unknown_service_configuration(binary, daemon, tmp_path, pb2):
    event = dict(V1, ServiceConfiguration="NOT_A_FEATURE", ClusterCRN="crn:example:cluster:9",
                 MeteredResourceCRN="  ", **V2_KEYS)
    d = run_until_first_line(daemon, binary, write_config(str(tmp_path), event), signal.SIGINT)
    lines = d.stdout().splitlines()
    assert len(lines) == 2
    assert b'"serviceConfiguration":{}, "clusterInstanceHeartbeat":{"instances":[' in lines[0]
    e = parse_events(pb2, d.stdout())[0]
    assert e.version == 2
    assert e.workloadCrn == ""
    metadata = e.clusterInstanceHeartbeat.meteredResourceMetadata
    assert (metadata.crn, metadata.name, metadata.creatorCrn, metadata.environmentCrn) == (
        "crn:example:cluster:9", "analytics-de", "crn:example:user:0003", "crn:example:env:0004")
    assert e.clusterInstanceHeartbeat.clusterCrn == ""


def test_v3_event_from_configuration_outside_a_cluster(binary, daemon, tmp_path, pb2):
    event = dict(V1, ServiceType="QUARLIND", HostGroupServiceFeature="premium-io", **V2_KEYS)
    d = run_until_first_line(daemon, binary, write_config(str(tmp_path), event))
    e = parse_events(pb2, d.stdout())[0]
    assert e.version == 3
    assert e.serviceType == pb2.ServiceType.QUARLIND
    assert e.serviceConfiguration.serviceFeature == pb2.ServiceFeature.SPARK3
    instance = e.clusterInstanceHeartbeat.instances[0]
    assert instance.additionalMetadata.hostGroupServiceFeature == "premium-io"
    assert ("Instance Metadata Label Lookup failed due to: unable to load in-cluster configuration, "
            "KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT must be defined\n") in d.stderr().decode()


FATAL_CASES = [
    ({k: v for k, v in V1.items() if k != "MeteredResourceCRN"},
     "Please provide a CRN using either ClusterCRN or MeteredResourceCRN"),
    (dict(V1, CreatorCRN="crn:example:user:0003"),
     "Detected V2 format but not all required fields are available "
     "(CreatorCRN, EnvironmentCRN, MeteredResourceName)"),
    (dict(V1, ServiceType="QUARLIND", HostGroupServiceFeature="x", CreatorCRN="c", MeteredResourceName="n"),
     "Detected V3 format but not all required fields are available "
     "(CreatorCRN, EnvironmentCRN, MeteredResourceName, HostGroup)"),
    ({"ServiceType": "TAVRIN"}, "Config file value 'InstanceID' in section 'Event' not defined"),
    (dict(V1, ServiceVersion=None), "Config file value 'ServiceVersion' in section 'Event' not defined"),
]


@pytest.mark.parametrize("event,message", FATAL_CASES)
def test_fatal_assembly_messages(binary, tmp_path, event, message):
    event = {k: v for k, v in event.items() if v is not None}
    result = run(isolated(binary, "-c", write_config(str(tmp_path), event)), env=clean_env())
    assert result.returncode == 1
    assert result.stdout == b""
    assert (message + "\n").encode() in result.stderr
    assert FAILURE_LINE.search(result.stderr)


@pytest.mark.parametrize("period,message", [
    ("60s", "Expected 'Output.period' to be of type int, but got 'ParseInt: parsing \"60s\": invalid syntax'"),
    ("", "Expected 'Output.period' to be of type int, but got 'ParseInt: parsing \"\": invalid syntax'"),
    ("0", "Expected 'Output.period' to be a number of seconds from 1 to 9223372036, but got '0'"),
    ("-5", "Expected 'Output.period' to be a number of seconds from 1 to 9223372036, but got '-5'"),
    ("9223372037", "Expected 'Output.period' to be a number of seconds from 1 to 9223372036, "
                   "but got '9223372037'"),
])
def test_bad_period_is_refused_before_discovery(binary, tmp_path, period, message):
    result = run(isolated(binary, "-c", write_config(str(tmp_path), V1, {"period": period})))
    assert result.returncode == 1
    assert result.stdout == b""
    assert (message + "\n").encode() in result.stderr
    assert b"Retrieving" not in result.stderr


def test_signal_while_waiting_for_configuration_kills_without_event(binary, daemon, tmp_path):
    d = daemon(isolated(binary, "-c", str(tmp_path / "missing.ini")))
    assert d.wait_for(lambda: b"will keep retrying" in d.stdout(), timeout=10)
    d.signal(signal.SIGTERM)
    assert d.wait(timeout=10) == -signal.SIGTERM
    assert b"{" not in d.stdout()


def test_ticks_are_one_period_apart(binary, daemon, tmp_path, pb2):
    d = daemon(isolated(binary, "-c", write_config(str(tmp_path), V1, {"period": "1"})),
               env=clean_env())
    assert d.wait_for(lambda: d.stdout().count(b"\n") >= 4, timeout=15)
    d.signal(signal.SIGTERM)
    assert d.wait(timeout=10) == 0
    stamps = [e.timestamp for e in parse_events(pb2, d.stdout())]
    assert len(stamps) >= 5
    regular = stamps[:-1]  # the last one is the final event
    for k, stamp in enumerate(regular):
        assert abs(stamp - (regular[0] + 1000 * k)) < 100, stamps
    assert len(set(e.id for e in parse_events(pb2, d.stdout()))) == len(stamps)


def test_closed_stdout_every_line_still_reaches_the_file(binary, tmp_path, pb2):
    config = write_config(str(tmp_path), V1, {"period": "1"})
    err_path = tmp_path / "stderr.txt"
    log = tmp_path / "out" / "events.log"
    with open(err_path, "wb") as err:
        proc = subprocess.Popen(isolated(binary, "-c", config), stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=err, env=clean_env(),
                                preexec_fn=lambda: os.close(1))
        try:
            wait_until(lambda: log.exists() and log.read_bytes().count(b"\n") >= 2, timeout=15)
            proc.send_signal(signal.SIGTERM)
            assert proc.wait(timeout=10) == 0
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait(timeout=10)
    events = parse_events(pb2, log.read_bytes())
    assert len(events) >= 3
    reports = err_path.read_bytes().count(b"Failed to write to log, write /dev/stdout: bad file descriptor\n")
    assert reports == len(events)
