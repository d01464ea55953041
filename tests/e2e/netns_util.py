"""Network-namespace harness for black-box tests of instance discovery.

A test gets a fresh namespace with only loopback, the link-local metadata
address 169.254.169.254 on its lo, a second address for the metadata server's
host name (mapped through /etc/netns/NAME/hosts, which `ip netns exec`
mounts over /etc/hosts), and fake metadata servers (Python's http.server)
started inside it. Processes started with `ns.argv(...)` run inside; nothing
they send can leave the machine. Teardown kills every server and removes the
namespace and its files; every wait is bounded.

Run as a script, this file is the fake metadata server itself, a DNS
server that never answers, or a TCP listener that counts its connections:
    netns_util.py serve ADDRESS PORT ROUTES_JSON LOG_JSONL READY_FILE
    netns_util.py sink ADDRESS READY_FILE
    netns_util.py listen ADDRESS PORT LOG_FILE READY_FILE
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import time
import uuid

LINK_LOCAL = "169.254.169.254"
METADATA_SERVER_NAME = "metadata.google.internal"
METADATA_SERVER_ADDR = "10.254.254.2"
# The address the machine's own host name resolves to inside the namespace.
LOCAL_HOST_ADDR = "10.254.254.7"
# A DNS server inside the namespace that never answers (see silence_dns).
SILENT_DNS_ADDR = "10.254.254.53"
PYTHON = "/usr/bin/python3"


def _run(argv, timeout=10):
    return subprocess.run(argv, capture_output=True, timeout=timeout, check=True)


def netns_supported():
    """True when this process may create network namespaces."""
    if os.geteuid() != 0 or shutil.which("ip") is None:
        return False
    probe = subprocess.run(["unshare", "--net", "true"], capture_output=True, timeout=10)
    return probe.returncode == 0


class MetadataServer:
    """A fake metadata server running inside a namespace.

    routes: {"METHOD /path?query": answer}, where an answer is a dict with
    "status" (default 200), "reason" (default "OK"), "body" (text; a lone
    surrogate U+DC80..U+DCFF stands for the raw byte 0x80..0xFF),
    "headers" ({name: value}), "delay" (seconds before the head) and
    "require" ({header: value}: answer 401 unless every one matches).
    Anything else gets a plain-text 404.
    """

    def __init__(self, ns, address, port, routes, workdir):
        tag = "%s-%d" % (address, port)
        self.routes_path = os.path.join(workdir, "routes-%s.json" % tag)
        self.log_path = os.path.join(workdir, "requests-%s.jsonl" % tag)
        self.ready_path = os.path.join(workdir, "ready-%s" % tag)
        self.err_path = os.path.join(workdir, "server-%s.err" % tag)
        for stale in (self.log_path, self.ready_path):
            if os.path.exists(stale):
                os.remove(stale)
        with open(self.routes_path, "w") as f:
            json.dump(routes, f)
        self._err = open(self.err_path, "wb")
        self.proc = subprocess.Popen(
            ns.argv([PYTHON, os.path.abspath(__file__), "serve", address, str(port),
                     self.routes_path, self.log_path, self.ready_path]),
            stdin=subprocess.DEVNULL, stdout=self._err, stderr=self._err)
        deadline = time.monotonic() + 10
        while not os.path.exists(self.ready_path):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                with open(self.err_path, "rb") as f:
                    raise RuntimeError("metadata server did not start: %r" % f.read())
            time.sleep(0.02)

    def requests(self):
        """The requests served so far: dicts with method, path, headers."""
        if not os.path.exists(self.log_path):
            return []
        with open(self.log_path) as f:
            return [json.loads(line) for line in f if line.strip()]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)
        self._err.close()


class SilentDnsServer:
    """A UDP sink on port 53 of SILENT_DNS_ADDR inside a namespace."""

    def __init__(self, ns, workdir):
        self.ready_path = os.path.join(workdir, "ready-dns")
        if os.path.exists(self.ready_path):
            os.remove(self.ready_path)
        self.proc = subprocess.Popen(
            ns.argv([PYTHON, os.path.abspath(__file__), "sink", SILENT_DNS_ADDR, self.ready_path]),
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not os.path.exists(self.ready_path):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("silent DNS server did not start")
            time.sleep(0.02)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)


class ConnectionRecorder:
    """A TCP listener inside a namespace that notes every connection made to
    it (one line each) and closes it without a word."""

    def __init__(self, ns, address, port, workdir):
        tag = "%s-%d" % (address, port)
        self.log_path = os.path.join(workdir, "connections-%s" % tag)
        self.ready_path = os.path.join(workdir, "ready-listen-%s" % tag)
        for stale in (self.log_path, self.ready_path):
            if os.path.exists(stale):
                os.remove(stale)
        self.proc = subprocess.Popen(
            ns.argv([PYTHON, os.path.abspath(__file__), "listen", address, str(port),
                     self.log_path, self.ready_path]),
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not os.path.exists(self.ready_path):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("connection recorder did not start")
            time.sleep(0.02)

    def connections(self):
        if not os.path.exists(self.log_path):
            return 0
        with open(self.log_path) as f:
            return len(f.readlines())

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)


class Netns:
    """One network namespace; use as a context manager or through `netns`."""

    def __init__(self, workdir):
        self.name = "hbgen-" + uuid.uuid4().hex[:10]
        self.workdir = str(workdir)
        self.etc_dir = os.path.join("/etc/netns", self.name)
        self.servers = []
        self._created = False

    def create(self):
        _run(["ip", "netns", "add", self.name])
        self._created = True
        os.makedirs(self.etc_dir, exist_ok=True)
        self._write_hosts(map_metadata_server=True)
        for cmd in (["ip", "link", "set", "lo", "up"],
                    ["ip", "addr", "add", LINK_LOCAL + "/32", "dev", "lo"],
                    ["ip", "addr", "add", METADATA_SERVER_ADDR + "/32", "dev", "lo"]):
            _run(self.argv(cmd))
        return self

    def _write_hosts(self, map_metadata_server, local_addr=LOCAL_HOST_ADDR):
        with open(os.path.join(self.etc_dir, "hosts"), "w") as f:
            f.write("127.0.0.1\tlocalhost\n")
            if map_metadata_server:
                f.write("%s\t%s\n" % (METADATA_SERVER_ADDR, METADATA_SERVER_NAME))
            f.write("%s\t%s\n" % (local_addr, socket.gethostname()))

    def add_ipv6(self, address):
        """Puts an IPv6 address on the namespace's loopback, usable at once."""
        _run(self.argv(["ip", "-6", "addr", "add", address + "/128", "dev", "lo", "nodad"]))

    def map_host_name(self, address):
        """Makes the machine's host name resolve to `address` alone."""
        self._write_hosts(map_metadata_server=True, local_addr=address)

    def silence_dns(self):
        """Sends name lookups of the metadata server to a DNS server that reads
        every query and never answers: the name leaves the hosts file, and the
        resolver would wait 30 s for each query."""
        self._write_hosts(map_metadata_server=False)
        with open(os.path.join(self.etc_dir, "resolv.conf"), "w") as f:
            f.write("nameserver %s\noptions timeout:30 attempts:1\n" % SILENT_DNS_ADDR)
        _run(self.argv(["ip", "addr", "add", SILENT_DNS_ADDR + "/32", "dev", "lo"]))
        self.servers.append(SilentDnsServer(self, self.workdir))

    def argv(self, argv):
        """The command line that runs argv inside the namespace."""
        return ["ip", "netns", "exec", self.name] + list(argv)

    def serve(self, routes, address=LINK_LOCAL, port=80):
        server = MetadataServer(self, address, port, routes, self.workdir)
        self.servers.append(server)
        return server

    def record_connections(self, address, port):
        recorder = ConnectionRecorder(self, address, port, self.workdir)
        self.servers.append(recorder)
        return recorder

    def close(self):
        for server in self.servers:
            server.stop()
        self.servers = []
        if self._created:
            subprocess.run(["ip", "netns", "del", self.name], capture_output=True, timeout=10)
            self._created = False
        shutil.rmtree(self.etc_dir, ignore_errors=True)

    def __enter__(self):
        return self.create()

    def __exit__(self, *exc):
        self.close()


def probe_binary():
    """The test-only metadata_probe beside the daemon's build."""
    explicit = os.environ.get("HBGEN_METADATA_PROBE")
    if explicit:
        return explicit
    roots = [os.environ.get("HBGEN_BUILD_DIR", "")]
    binary = os.environ.get("HBGEN_BINARY")
    if binary:
        roots.append(os.path.dirname(binary))
    for root in filter(None, roots):
        for rel in ("src/instancemetadata/metadata_probe", "metadata_probe"):
            path = os.path.join(root, rel)
            if os.path.exists(path):
                return path
    return None


try:
    import pytest

    @pytest.fixture
    def netns(tmp_path):
        """A fresh namespace (Netns), removed with its servers at teardown."""
        if not netns_supported():
            pytest.skip("needs root and network namespaces")
        ns = Netns(tmp_path)
        try:
            yield ns.create()
        finally:
            ns.close()
except ImportError:  # the server side runs without pytest
    pass


def _serve(address, port, routes_path, log_path, ready_path):
    import http.server

    with open(routes_path) as f:
        routes = json.load(f)

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def _answer(self):
            with open(log_path, "a") as log:
                log.write(json.dumps({"method": self.command, "path": self.path,
                                      "headers": [[k, v] for k, v in self.headers.items()]}) + "\n")
            answer = routes.get("%s %s" % (self.command, self.path))
            if answer is None:
                answer = {"status": 404, "reason": "Not Found", "body": "404 page not found\n"}
            for name, value in answer.get("require", {}).items():
                if self.headers.get(name) != value:
                    answer = {"status": 401, "reason": "Unauthorized", "body": ""}
            time.sleep(answer.get("delay", 0))
            body = answer.get("body", "").encode("utf-8", "surrogateescape")
            self.send_response(answer.get("status", 200), answer.get("reason", "OK"))
            for name, value in answer.get("headers", {}).items():
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)

        do_GET = do_PUT = _answer

    class Server(http.server.ThreadingHTTPServer):
        address_family = socket.AF_INET6 if ":" in address else socket.AF_INET

    server = Server((address, port), Handler)
    with open(ready_path, "w") as f:
        f.write("ready\n")
    server.serve_forever()


def _sink(address, ready_path):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((address, 53))
    with open(ready_path, "w") as f:
        f.write("ready\n")
    while True:
        sock.recvfrom(4096)


def _listen(address, port, log_path, ready_path):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((address, port))
    sock.listen(16)
    with open(ready_path, "w") as f:
        f.write("ready\n")
    while True:
        connection, peer = sock.accept()
        with open(log_path, "a") as log:
            log.write("%s:%d\n" % peer)
        connection.close()


if __name__ == "__main__" and len(sys.argv) == 7 and sys.argv[1] == "serve":
    _serve(sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5], sys.argv[6])
elif __name__ == "__main__" and len(sys.argv) == 4 and sys.argv[1] == "sink":
    _sink(sys.argv[2], sys.argv[3])
elif __name__ == "__main__" and len(sys.argv) == 6 and sys.argv[1] == "listen":
    _listen(sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5])
