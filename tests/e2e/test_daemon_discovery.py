"""What instance discovery finds becomes the event: the daemon runs with the
real metadata hosts inside a network namespace that serves fake metadata, and
for QUARLIND against a fake Kubernetes API server, with a temporary
service-account directory bound over the standard path in a private mount
namespace."""
import json
import os
import signal
import subprocess
import time

import pytest

import fake_kube_api
from daemon_util import parse_events, write_config
from netns_util import LINK_LOCAL, METADATA_SERVER_ADDR, PYTHON, netns  # noqa: F401

CONFIG_INSTANCE = {"InstanceID": "i-from-config", "InstanceType": "t3.config",
                   "InstanceIP": "10.1.2.3"}
EVENT = {"MeteredResourceCRN": "crn:example:cluster:0001", "ServiceType": "TAVRIN",
         "ServiceVersion": "7.2.17"}
V3_KEYS = {"ServiceType": "QUARLIND", "CreatorCRN": "crn:u", "EnvironmentCRN": "crn:e",
           "MeteredResourceName": "analytics"}
SERVICE_ACCOUNT_DIR = "/var/run/secrets/kubernetes.io/serviceaccount"
KUBE_PORT = 6443
TOKEN = "AQAEAM-token-from-the-namespace=="


def first_and_final(daemon, argv, env=None):
    """Runs the daemon until its first event, stops it, returns the Daemon."""
    d = daemon(argv, env=env)
    assert d.wait_for(lambda: d.stdout().count(b"\n") >= 1, timeout=20), d.stderr()
    d.signal(signal.SIGTERM)
    assert d.wait(timeout=10) == 0
    return d


def instance_of(pb2, d):
    events = parse_events(pb2, d.stdout())
    assert len(events) == 2
    i = events[0].clusterInstanceHeartbeat.instances[0]
    return i.id, i.type, i.ipAddress


TOKEN_HEADER = {"X-aws-ec2-metadata-token": TOKEN}
DISCOVERY_CASES = {
    "ec2_document": (LINK_LOCAL, {
        "GET /latest/dynamic/instance-identity/document": {"body": json.dumps(
            {"instanceId": "i-0doc", "instanceType": "m5.large", "privateIp": "172.31.0.5"})},
    }, ("i-0doc", "m5.large", "172.31.0.5")),
    "ec2_token_flow": (LINK_LOCAL, {
        "PUT /latest/api/token": {"body": TOKEN,
                                  "require": {"X-aws-ec2-metadata-token-ttl-seconds": "21600"}},
        "GET /latest/meta-data/instance-id": {"body": "i-0tok", "require": TOKEN_HEADER},
        "GET /latest/meta-data/instance-type": {"body": "m6i.large", "require": TOKEN_HEADER},
        "GET /latest/meta-data/local-ipv4": {"body": "172.31.9.9", "require": TOKEN_HEADER},
    }, ("i-0tok", "m6i.large", "172.31.9.9")),
    "azure": (LINK_LOCAL, {
        "GET /metadata/instance?api-version=2019-06-04": {"body": json.dumps({
            "compute": {"vmId": "0d3e-azure", "vmSize": "Standard_D2s_v3"},
            "network": {"interface": [{"ipv4": {"ipAddress": [{"privateIpAddress": "10.0.1.4"}]}}]},
        }), "require": {"Metadata": "true"}},
    }, ("0d3e-azure", "Standard_D2s_v3", "10.0.1.4")),
    "gcp": (METADATA_SERVER_ADDR, {
        "GET /computeMetadata/v1/instance/id": {"body": "4520031799277581759"},
        "GET /computeMetadata/v1/instance/machine-type": {
            "body": "projects/123456789/machineTypes/e2-standard-2"},
        "GET /computeMetadata/v1/instance/network-interfaces/0/forwarded-ips/": {"body": "10.128.0.9"},
    }, ("4520031799277581759", "e2-standard-2", "10.128.0.9")),
}


@pytest.mark.parametrize("case", sorted(DISCOVERY_CASES))
def test_discovered_instance_is_in_the_event(binary, daemon, tmp_path, netns, pb2, case):
    address, routes, expected = DISCOVERY_CASES[case]
    netns.serve(routes, address=address)
    config = write_config(str(tmp_path), EVENT)  # no instance keys: discovery must answer
    d = first_and_final(daemon, netns.argv([binary, "-c", config]))
    assert instance_of(pb2, d) == expected
    err = d.stderr().decode()
    assert "Failed to lookup instance metadata" not in err
    assert TOKEN not in err


def test_status_204_falls_back_to_the_configuration(binary, daemon, tmp_path, netns, pb2):
    netns.serve({"GET /latest/dynamic/instance-identity/document": {"status": 204,
                                                                   "reason": "No Content"}})
    config = write_config(str(tmp_path), dict(EVENT, **CONFIG_INSTANCE))
    d = first_and_final(daemon, netns.argv([binary, "-c", config]))
    assert instance_of(pb2, d) == ("i-from-config", "t3.config", "10.1.2.3")
    err = d.stderr().decode().splitlines()
    warning = "Instance Metadata Lookup failed due to: request returned error [204]: 204 No Content"
    assert err.index(warning) + 1 == err.index(
        "Failed to lookup instance metadata, read instance info from config file.")
    assert "Retrieving EC2_V2 metadata (attempt 1)..." not in err


def node(address, labels=None):
    return {"metadata": {"name": "node-" + address, "labels": labels or {}},
            "status": {"addresses": [{"type": "InternalIP", "address": address},
                                     {"type": "Hostname", "address": "node-" + address}]}}


@pytest.fixture
def cluster(tmp_path, netns):
    """A fake API server in the namespace and a service-account directory;
    returns a function that builds the daemon's command line for a node list."""
    certs = tmp_path / "certs"
    fake_kube_api.make_certs(str(certs))
    account = tmp_path / "serviceaccount"
    account.mkdir()
    (account / "token").write_text(TOKEN + "\n")
    (account / "ca.crt").write_bytes((certs / "ca.crt").read_bytes())
    servers = []

    def start(nodes):
        nodes_path = tmp_path / "nodes.json"
        nodes_path.write_text(json.dumps({"kind": "NodeList", "apiVersion": "v1", "items": nodes}))
        ready = tmp_path / "kube.out"
        out = open(ready, "wb")
        server = subprocess.Popen(netns.argv([
            PYTHON, fake_kube_api.__file__, "serve", "--cert", str(certs / "server.crt"),
            "--key", str(certs / "server.key"), "--nodes", str(nodes_path),
            "--port", str(KUBE_PORT), "--token", TOKEN, "--gzip"]), stdout=out,
            stderr=subprocess.STDOUT)
        servers.append((server, out))
        deadline = time.monotonic() + 10
        while b"listening" not in ready.read_bytes():
            assert server.poll() is None and time.monotonic() < deadline, ready.read_bytes()
            time.sleep(0.02)
        mount = ("mount -t tmpfs hbgen-secrets /run && mkdir -p {sa} && mount --bind {dir} {sa} && "
                 "exec \"$@\"").format(sa=SERVICE_ACCOUNT_DIR, dir=account)
        return lambda argv: netns.argv(["unshare", "--mount", "sh", "-c", mount, "sh"] + argv)

    env = dict(os.environ, KUBERNETES_SERVICE_HOST="127.0.0.1", KUBERNETES_SERVICE_PORT=str(KUBE_PORT))
    yield start, env
    for server, out in servers:
        server.kill()
        server.wait(timeout=10)
        out.close()


def test_node_label_becomes_the_host_group_service_feature(binary, daemon, tmp_path, cluster, pb2):
    start, env = cluster
    wrap = start([node("10.0.0.1", {"metering.heartbeat.io/serviceFeature": "wrong"}),
                  node("10.1.2.3", {"metering.heartbeat.io/serviceFeature": "gpu-shared",
                                    "kubernetes.io/os": "linux"})])
    config = write_config(str(tmp_path), dict(EVENT, **CONFIG_INSTANCE, **V3_KEYS,
                                              HostGroupServiceFeature="from-config"))
    d = first_and_final(daemon, wrap([binary, "-c", config]), env=env)
    event = parse_events(pb2, d.stdout())[0]
    assert event.version == 3
    instance = event.clusterInstanceHeartbeat.instances[0]
    assert instance.additionalMetadata.hostGroupServiceFeature == "gpu-shared"
    assert "Label Lookup failed" not in d.stderr().decode()


def test_no_matching_node_warns_and_falls_back(binary, daemon, tmp_path, cluster, pb2):
    start, env = cluster
    wrap = start([node("10.0.0.1"), node("10.0.0.2")])
    config = write_config(str(tmp_path), dict(EVENT, **CONFIG_INSTANCE, **V3_KEYS,
                                              HostGroupServiceFeature="from-config"))
    d = first_and_final(daemon, wrap([binary, "-c", config]), env=env)
    event = parse_events(pb2, d.stdout())[0]
    assert event.clusterInstanceHeartbeat.instances[0].additionalMetadata.hostGroupServiceFeature == (
        "from-config")
    assert ("Instance Metadata Label Lookup failed due to: no matching node found with IP 10.1.2.3 "
            "in the list [10.0.0.1 10.0.0.2]\n") in d.stderr().decode()


def test_sigterm_while_an_abandoned_name_lookup_lingers(binary, daemon, tmp_path, netns, pb2):
    # The metadata server's name goes to a DNS server that never answers: the
    # exchange gives up after its limit, but the name lookup's own thread
    # lives on for its resolver timeout. A SIGTERM must still bring the final
    # event and exit 0, whichever thread the kernel hands it to.
    netns.silence_dns()
    config = write_config(str(tmp_path), dict(EVENT, **CONFIG_INSTANCE))
    d = first_and_final(daemon, netns.argv([binary, "-c", config]))
    assert len(parse_events(pb2, d.stdout())) == 2
