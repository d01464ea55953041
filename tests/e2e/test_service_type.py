"""A ServiceType that names no service type: the daemon still runs and writes
its events without one, and says so once at start, however many events
follow."""
import os
import signal

import pytest

from daemon_util import parse_events, write_config

EVENT = {"InstanceID": "i-0123456789abcdef0", "InstanceType": "m5.xlarge",
         "InstanceIP": "10.1.2.3", "MeteredResourceCRN": "crn:example:cluster:0001",
         "ServiceVersion": "7.2.17"}
WARNING = ("Event.ServiceType '%s' names no known service type; "
           "events are written without one")


def run_for_events(daemon, binary, config, count):
    """Runs the daemon (in a network namespace of its own, where discovery
    finds nothing) until `count` events are out, then stops it."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("KUBERNETES_SERVICE_")}
    d = daemon([binary, "-c", config], env=env)
    assert d.wait_for(lambda: d.stdout().count(b"\n") >= count or d.proc.poll() is not None,
                      timeout=count + 15)
    assert d.proc.poll() is None, (d.proc.returncode, d.stderr()[-2000:])
    d.signal(signal.SIGTERM)
    assert d.wait(timeout=10) == 0
    return d


# ServiceType value -> the serviceType of the events (0: none).
CASES = {
    "TAVRlN": 0,  # a lower-case L for the I
    "quarlind": 0,
    "": 0,
    "TAVRIN": 1,
}


@pytest.mark.parametrize("value", sorted(CASES))
def test_service_type_without_a_row_is_warned_about_once(binary, daemon, tmp_path, pb2, value):
    config = write_config(str(tmp_path), dict(EVENT, ServiceType=value), {"period": "1"})
    d = run_for_events(daemon, binary, config, 3)
    events = parse_events(pb2, d.stdout())
    assert len(events) >= 4
    assert all(e.serviceType == CASES[value] for e in events)
    if CASES[value] == 0:
        assert all(b'"serviceType"' not in line for line in d.stdout().splitlines())
    lines = d.stderr().decode().splitlines()
    warnings = [line for line in lines if "ServiceType" in line]
    assert warnings == ([WARNING % value] if CASES[value] == 0 else []), lines
