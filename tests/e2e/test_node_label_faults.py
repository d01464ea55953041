"""The node label lookup as a pod start meets it: the daemon runs for QUARLIND
against a fake Kubernetes API server in a network namespace, with a temporary
service-account directory bound over the standard path in a private mount
namespace. Covers the lookup by node name (one node read instead of the whole
list), hostile answers that must not grow memory, and server text that must
not reach standard error raw."""
import json
import os
import signal
import subprocess
import time

import pytest

import fake_kube_api
from daemon_util import parse_events, write_config
from netns_util import PYTHON, netns  # noqa: F401

SERVICE_ACCOUNT_DIR = "/var/run/secrets/kubernetes.io/serviceaccount"
KUBE_PORT = 6443
TOKEN = "node-label-faults-token"
LABEL_KEY = "metering.heartbeat.io/serviceFeature"
INSTANCE_IP = "10.1.2.3"
EVENT = {"MeteredResourceCRN": "crn:example:cluster:0001", "ServiceType": "QUARLIND",
         "ServiceVersion": "7.2.17", "InstanceID": "i-from-config", "InstanceType": "t3.config",
         "InstanceIP": INSTANCE_IP, "CreatorCRN": "crn:u", "EnvironmentCRN": "crn:e",
         "MeteredResourceName": "analytics", "HostGroupServiceFeature": "from-config"}
WARNING = "Instance Metadata Label Lookup failed due to: "


def node(address, labels=None, name=None):
    return {"metadata": {"name": name or "node-" + address, "labels": labels or {}},
            "status": {"addresses": [{"type": "InternalIP", "address": address},
                                     {"type": "Hostname", "address": "node-" + address}]}}


class Cluster:
    """A fake API server in the namespace that records each request."""

    def __init__(self, tmp_path, netns):
        self.tmp_path, self.netns = tmp_path, netns
        self.certs = tmp_path / "certs"
        fake_kube_api.make_certs(str(self.certs))
        self.account = tmp_path / "serviceaccount"
        self.account.mkdir()
        (self.account / "token").write_text(TOKEN + "\n")
        (self.account / "ca.crt").write_bytes((self.certs / "ca.crt").read_bytes())
        self.record = tmp_path / "requests.jsonl"
        self.servers = []

    def serve(self, nodes_text, *flags):
        nodes_path = self.tmp_path / "nodes.json"
        nodes_path.write_bytes(nodes_text if isinstance(nodes_text, bytes) else nodes_text.encode())
        ready = self.tmp_path / "kube.out"
        out = open(ready, "wb")
        server = subprocess.Popen(self.netns.argv([
            PYTHON, fake_kube_api.__file__, "serve", "--cert", str(self.certs / "server.crt"),
            "--key", str(self.certs / "server.key"), "--nodes", str(nodes_path),
            "--port", str(KUBE_PORT), "--token", TOKEN, "--record", str(self.record)] + list(flags)),
            stdout=out, stderr=subprocess.STDOUT)
        self.servers.append((server, out))
        deadline = time.monotonic() + 10
        while b"listening" not in ready.read_bytes():
            assert server.poll() is None and time.monotonic() < deadline, ready.read_bytes()
            time.sleep(0.02)

    def argv(self, argv):
        mount = ("mount -t tmpfs hbgen-secrets /run && mkdir -p {sa} && mount --bind {dir} {sa} && "
                 "exec \"$@\"").format(sa=SERVICE_ACCOUNT_DIR, dir=self.account)
        return self.netns.argv(["unshare", "--mount", "sh", "-c", mount, "sh"] + argv)

    def env(self, **extra):
        env = {k: v for k, v in os.environ.items() if k != "NODE_NAME"}
        return dict(env, KUBERNETES_SERVICE_HOST="127.0.0.1", KUBERNETES_SERVICE_PORT=str(KUBE_PORT),
                    **extra)

    def requests(self, count):
        """The recorded requests, waiting (bounded) until `count` are in."""
        deadline = time.monotonic() + 10
        while True:
            lines = self.record.read_text().splitlines() if self.record.exists() else []
            if len(lines) >= count or time.monotonic() > deadline:
                return [json.loads(line) for line in lines]
            time.sleep(0.05)

    def stop(self):
        for server, out in self.servers:
            server.kill()
            server.wait(timeout=10)
            out.close()


@pytest.fixture
def cluster(tmp_path, netns):
    c = Cluster(tmp_path, netns)
    yield c
    c.stop()


def node_list(nodes):
    return json.dumps({"kind": "NodeList", "apiVersion": "v1", "items": nodes})


def start_and_stop(daemon, binary, tmp_path, cluster, env):
    """Runs the daemon until its first event, stops it; returns the Daemon."""
    config = write_config(str(tmp_path), EVENT)
    d = daemon(cluster.argv([binary, "-c", config]), env=env)
    assert d.wait_for(lambda: d.stdout().count(b"\n") >= 1, timeout=60), d.stderr()
    d.signal(signal.SIGTERM)
    assert d.wait(timeout=10) == 0
    return d


def feature(pb2, d):
    event = parse_events(pb2, d.stdout())[0]
    return event.clusterInstanceHeartbeat.instances[0].additionalMetadata.hostGroupServiceFeature


def test_with_the_node_name_a_start_reads_one_node(binary, daemon, tmp_path, cluster, pb2):
    nodes = [node("10.0.%d.%d" % (i // 250, i % 250 + 1), {LABEL_KEY: "standard"})
             for i in range(2000)]
    nodes.insert(1000, node(INSTANCE_IP, {LABEL_KEY: "gpu-shared"}, name="worker-17"))
    cluster.serve(node_list(nodes), "--gzip")
    d = start_and_stop(daemon, binary, tmp_path, cluster, cluster.env(NODE_NAME="worker-17"))
    assert feature(pb2, d) == "gpu-shared"
    requests = cluster.requests(1)
    assert [r["path"] for r in requests] == ["/api/v1/nodes?fieldSelector=metadata.name%3Dworker-17"]
    assert requests[0]["bytes_sent"] < 64 * 1024
    assert WARNING not in d.stderr().decode()


def test_a_node_name_that_does_not_match_reads_the_whole_list(binary, daemon, tmp_path, cluster, pb2):
    cluster.serve(node_list([node("10.0.0.1"), node(INSTANCE_IP, {LABEL_KEY: "gpu-shared"})]))
    d = start_and_stop(daemon, binary, tmp_path, cluster, cluster.env(NODE_NAME="renamed-node"))
    assert feature(pb2, d) == "gpu-shared"
    paths = [r["path"] for r in cluster.requests(2)]
    assert paths == ["/api/v1/nodes?fieldSelector=metadata.name%3Drenamed-node", "/api/v1/nodes"]


def peak_rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return None


def test_a_huge_address_is_refused_without_growing_memory(binary, daemon, tmp_path, cluster, pb2):
    huge = b"1" * (64 << 20)
    cluster.serve(b'{"kind":"NodeList","items":[{"status":{"addresses":[{"address":"' + huge +
                  b'"}]}}]}')
    config = write_config(str(tmp_path), EVENT)
    d = daemon(cluster.argv([binary, "-c", config]), env=cluster.env())
    assert d.wait_for(lambda: d.stdout().count(b"\n") >= 1, timeout=60), d.stderr()
    peak = peak_rss_kib(d.pid)
    d.signal(signal.SIGTERM)
    assert d.wait(timeout=10) == 0
    assert feature(pb2, d) == "from-config"
    assert (WARNING + "decoding the node list: items[0].status.addresses[0].address is longer than "
            "4096 bytes") in d.stderr().decode()
    assert peak < 32 * 1024, "peak RSS %d KiB for a 64 MiB address" % peak


def test_a_long_list_without_a_match_reports_a_bounded_message(binary, daemon, tmp_path, cluster, pb2):
    nodes = [node("10.0.%d.%d" % (i // 250, i % 250 + 1)) for i in range(5000)]
    cluster.serve(node_list(nodes))
    d = start_and_stop(daemon, binary, tmp_path, cluster, cluster.env())
    assert feature(pb2, d) == "from-config"
    warning = [line for line in d.stderr().decode().splitlines() if line.startswith(WARNING)]
    first = " ".join(n["status"]["addresses"][0]["address"] for n in nodes[:100])
    assert warning == [WARNING + "no matching node found with IP %s in the list [%s and 4900 more]"
                       % (INSTANCE_IP, first)]


def test_server_text_cannot_forge_diagnostic_lines(binary, daemon, tmp_path, cluster, pb2):
    forged = "\n[1] Metering heartbeat generator failed.\x1b[2J"
    body = tmp_path / "status.json"
    body.write_text(json.dumps({"kind": "Status", "message": "denied" + forged}))
    cluster.serve(node_list([]), "--status", "403", "--body", str(body))
    d = start_and_stop(daemon, binary, tmp_path, cluster, cluster.env())
    err = d.stderr()
    assert b"\x1b" not in err
    assert b"\n[1] Metering heartbeat generator failed." not in err
    assert (WARNING + 'listing nodes: 403 Forbidden: "denied\\n[1] Metering heartbeat generator '
            'failed.\\x1b[2J"\n').encode() in err
    assert feature(pb2, d) == "from-config"


def test_node_addresses_cannot_forge_diagnostic_lines(binary, daemon, tmp_path, cluster, pb2):
    forged = "10.0.0.1\n[1] Metering heartbeat generator failed.\x1b]0;owned\x07"
    cluster.serve(node_list([node(forged), node("10.0.0.2")]))
    d = start_and_stop(daemon, binary, tmp_path, cluster, cluster.env())
    err = d.stderr()
    assert b"\x1b" not in err and b"\x07" not in err
    assert (WARNING + 'no matching node found with IP %s in the list ["10.0.0.1\\n[1] Metering '
            'heartbeat generator failed.\\x1b]0;owned\\a" 10.0.0.2]\n' % INSTANCE_IP).encode() in err
