#!/usr/bin/env python3
"""Every system call of the confined daemon, traced (strace -f), to show
that the confinement refuses nothing the daemon itself does.

  steady   the steady state for --seconds (600 by default) with period 1:
           NOTIFY_SOCKET and the watchdog, rotations and clean-up passes (a
           nearly full file renamed over the output file every 45 s, two
           backups kept), the output file removed, its directory removed,
           and standard output stalled (a 4 KiB pipe left unread for 40 s).
  startup  start-up until the first line, with a fake metadata service
           (the AWS document, over AWS_EC2_METADATA_SERVICE_ENDPOINT) and the
           fake API server (tests/e2e/fake_kube_api.py, a 50-node list) for
           the Kubernetes example configuration.

It prints each call that failed with EPERM or ENOSYS after the filter was
loaded, and every EACCES (Landlock's refusal) of the whole run, with counts.
Runs in private network and mount namespaces (root):

  /usr/bin/python3 bench/confinement_strace.py steady --build build [--seconds 600]
  /usr/bin/python3 bench/confinement_strace.py startup --build build
"""
import argparse
import collections
import fcntl
import http.server
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FAKE = os.path.join(ROOT, "tests", "e2e", "fake_kube_api.py")
GEN = os.path.join(ROOT, "bench", "gen_nodes.py")
EXAMPLE = os.path.join(ROOT, "deploy", "kubernetes", "heartbeat.ini")
SERVICE_ACCOUNT_DIR = "/var/run/secrets/kubernetes.io/serviceaccount"
PY = "/usr/bin/python3"
F_SETPIPE_SZ = 1031
EVENT = """[Event]
InstanceID = i-0123456789abcdef0
InstanceType = m5.xlarge
InstanceIP = 10.1.2.3
MeteredResourceCRN = crn:example:cluster:0001
ServiceType = TAVRIN
ServiceVersion = 7.2.17
"""
CALL = re.compile(r"^(\d+)\s+(?:<\.\.\. )?(\w+)[( ].*= -1 (E[A-Z]+)")


def in_private_namespaces():
    if os.environ.get("CONFINEMENT_STRACE_NETNS") == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=10)
        return
    env = dict(os.environ, CONFINEMENT_STRACE_NETNS="1")
    os.execvpe("unshare", ["unshare", "--net", "--mount", "--", PY] + sys.argv, env)


def refusals(trace):
    """(calls failing with EPERM/ENOSYS after the filter, calls failing with EACCES)."""
    filtered = set()  # pids (threads) whose filter is loaded
    after_filter = collections.Counter()
    denied = collections.Counter()
    with open(trace, errors="replace") as f:
        for line in f:
            if "seccomp(SECCOMP_SET_MODE_FILTER" in line and "= 0" in line:
                filtered.add("all")
            m = CALL.match(line)
            if not m:
                continue
            _, call, error = m.groups()
            if error in ("EPERM", "ENOSYS") and filtered:
                after_filter[(call, error)] += 1
            if error == "EACCES":
                denied[(call, line.split("(", 1)[1][:80])] += 1
    return after_filter, denied


def report(trace):
    after_filter, denied = refusals(trace)
    print("EPERM/ENOSYS after the filter was loaded:")
    for (call, error), n in sorted(after_filter.items()):
        print("  %-20s %-7s %d" % (call, error, n))
    if not after_filter:
        print("  none")
    print("EACCES:")
    for (call, what), n in sorted(denied.items()):
        print("  %-12s %d  %s" % (call, n, what))
    if not denied:
        print("  none")


def traced_daemon(strace_pid, timeout=10):
    """The daemon strace started (its first child)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with open("/proc/%d/task/%d/children" % (strace_pid, strace_pid)) as f:
            children = f.read().split()
        if children:
            return int(children[0])
        time.sleep(0.01)
    raise SystemExit("strace started no daemon")


def stop(proc):
    """SIGTERM to the daemon (strace would only detach on its own)."""
    os.kill(traced_daemon(proc.pid), signal.SIGTERM)
    proc.wait(timeout=30)


def near_full_file(path, size):
    line = b'{"filler":"' + b"x" * 200 + b'"}\n'
    with open(path, "wb") as f:
        f.write(line * (size // len(line)))


def steady(binary, work, seconds):
    out_dir = os.path.join(work, "out")
    config = os.path.join(work, "heartbeat.ini")
    with open(config, "w") as f:
        f.write("[Output]\nPath = %s/events.log\nMaxBytes = 1048576\nBackupCount = 2\n"
                "period = 1\n%s" % (out_dir, EVENT))
    notify_path = os.path.join(work, "notify.sock")
    notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    notify.bind(notify_path)
    notify.setblocking(False)
    read_end, write_end = os.pipe()
    fcntl.fcntl(write_end, F_SETPIPE_SZ, 4096)
    trace = os.path.join(work, "trace")
    env = dict(os.environ, NOTIFY_SOCKET=notify_path)
    proc = subprocess.Popen(["strace", "-f", "-qq", "-o", trace, binary, "-c", config],
                            stdout=write_end, stderr=open(os.path.join(work, "stderr"), "wb"),
                            env=env)
    os.close(write_end)
    os.set_blocking(read_end, False)
    lines = 0
    reports = collections.Counter()
    start = time.monotonic()
    events = {"stall": (seconds * 0.6, seconds * 0.6 + 40), "remove_file": seconds * 0.4,
              "remove_dir": seconds * 0.8}
    done = set()
    next_fill = 30.0
    try:
        while time.monotonic() - start < seconds and proc.poll() is None:
            now = time.monotonic() - start
            stalled = events["stall"][0] <= now < events["stall"][1]
            if not stalled:
                try:
                    lines += os.read(read_end, 65536).count(b"\n")
                except BlockingIOError:
                    pass
            try:
                while True:
                    for item in notify.recv(4096).decode().split("\n"):
                        reports[item.split("=")[0]] += 1
            except BlockingIOError:
                pass
            if now >= next_fill and now < events["remove_dir"]:
                filler = os.path.join(out_dir, "filler.tmp")
                near_full_file(filler, 1048576 - 2000)
                os.rename(filler, os.path.join(out_dir, "events.log"))
                next_fill += 45
            if now >= events["remove_file"] and "remove_file" not in done:
                os.unlink(os.path.join(out_dir, "events.log"))
                done.add("remove_file")
            if now >= events["remove_dir"] and "remove_dir" not in done:
                shutil.rmtree(out_dir)
                done.add("remove_dir")
            time.sleep(0.2)
        stop(proc)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=10)
    print("steady state: %.0f s, %d lines on standard output, reports %s, exit %s" % (
        time.monotonic() - start, lines, dict(reports), proc.returncode))
    with open(os.path.join(work, "stderr"), "rb") as f:
        messages = collections.Counter(f.read().decode(errors="replace").splitlines())
    print("standard error (counted):")
    for text, n in messages.most_common(12):
        print("  %4d  %s" % (n, text[:150]))
    report(trace)


class Metadata(http.server.BaseHTTPRequestHandler):
    DOCUMENT = json.dumps({"instanceId": "i-0fake", "instanceType": "m5.large",
                           "privateIp": "10.200.7.9"}).encode()

    def do_GET(self):
        if self.path == "/latest/dynamic/instance-identity/document":
            self.send_response(200)
            self.send_header("Content-Length", str(len(self.DOCUMENT)))
            self.end_headers()
            self.wfile.write(self.DOCUMENT)
        else:
            self.send_error(404)

    def log_message(self, *args):
        pass


def startup(binary, work):
    subprocess.run([PY, FAKE, "make-certs", os.path.join(work, "certs")], check=True, timeout=60)
    account = os.path.join(work, "serviceaccount")
    os.makedirs(account)
    shutil.copy(os.path.join(work, "certs", "ca.crt"), os.path.join(account, "ca.crt"))
    with open(os.path.join(account, "token"), "w") as f:
        f.write("bench-token\n")
    subprocess.run(["mount", "-t", "tmpfs", "confinement", "/run"], check=True, timeout=10)
    os.makedirs(SERVICE_ACCOUNT_DIR)
    subprocess.run(["mount", "--bind", account, SERVICE_ACCOUNT_DIR], check=True, timeout=10)
    nodes = os.path.join(work, "nodes.json")
    subprocess.run([PY, GEN, "-n", "50", "--match-ip", "10.200.7.9", "--label-key",
                    "metering.heartbeat.io/serviceFeature", "--out", nodes], check=True,
                   timeout=120, stdout=subprocess.DEVNULL)
    server = subprocess.Popen([PY, FAKE, "serve", "--cert", os.path.join(work, "certs", "server.crt"),
                               "--key", os.path.join(work, "certs", "server.key"), "--nodes",
                               nodes, "--token", "bench-token"], stdout=subprocess.PIPE, text=True)
    port = int(server.stdout.readline().split()[-1])
    metadata = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Metadata)
    threading.Thread(target=metadata.serve_forever, daemon=True).start()
    with open(EXAMPLE) as f:
        text = f.read()
    text = re.sub(r"(?m)^Path = .*$", "Path = %s/out/events.log" % work, text)
    text = re.sub(r"(?m)^period = .*$", "period = 1", text)
    config = os.path.join(work, "heartbeat.ini")
    with open(config, "w") as f:
        f.write(text)
    env = dict(os.environ, KUBERNETES_SERVICE_HOST="127.0.0.1", KUBERNETES_SERVICE_PORT=str(port),
               AWS_EC2_METADATA_SERVICE_ENDPOINT="http://127.0.0.1:%d" % metadata.server_port)
    trace = os.path.join(work, "trace")
    out = os.path.join(work, "stdout")
    proc = subprocess.Popen(["strace", "-f", "-qq", "-o", trace, binary, "-c", config],
                            stdout=open(out, "wb"), stderr=open(os.path.join(work, "stderr"), "wb"),
                            env=env)
    try:
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and open(out, "rb").read().count(b"\n") < 3:
            time.sleep(0.1)
        stop(proc)
    finally:
        for p in (proc, server):
            if p.poll() is None:
                p.kill()
                p.wait(timeout=10)
        metadata.shutdown()
    with open(out, "rb") as f:
        first = f.read().split(b"\n")[0]
    print("start-up: exit %s, first line %s" % (proc.returncode, first[:300].decode()))
    with open(os.path.join(work, "stderr"), "rb") as f:
        print("standard error:\n" + f.read().decode(errors="replace"))
    report(trace)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("mode", choices=("steady", "startup"))
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--seconds", type=float, default=600)
    ap.add_argument("--keep", action="store_true", help="keep the work directory and its trace")
    a = ap.parse_args()
    binary = os.path.abspath(os.path.join(a.build, "heartbeat-generator"))
    in_private_namespaces()
    work = tempfile.mkdtemp(prefix="confinement_strace.")
    try:
        if a.mode == "steady":
            steady(binary, work, a.seconds)
        else:
            startup(binary, work)
    finally:
        if a.keep:
            print("work directory:", work)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
