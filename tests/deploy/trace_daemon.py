#!/usr/bin/env python3
"""Runs the daemon under `strace -f -C` through every path that makes system
calls: waiting for its configuration file, instance discovery (no metadata
service answers), the node label lookup against a fake API server over TLS,
emission with readiness, status and liveness reports to a service manager's
notification socket and diagnostics to the journal's stream (as systemd
gives the unit), rotation with clean-up of
old backups, and the stop on SIGTERM.

Must run as root in fresh network and mount namespaces, e.g.
    unshare --net --mount trace_daemon.py BINARY WORKDIR
WORKDIR must be readable by everyone (the daemon runs as nobody, as the
systemd unit runs it as its own user). Prints a JSON report on stdout:
{"syscalls": [...], "families": ["AF_INET", ...], "status": N, "stderr": "...", "events": N,
 "backups": [...], "notifications": [...]}.
"""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))
import fake_kube_api  # noqa: E402
from daemon_layout import copy_daemon  # noqa: E402

SERVICE_ACCOUNT_DIR = "/var/run/secrets/kubernetes.io/serviceaccount"
NOBODY = "65534"
TOKEN = "trace-token"
NODE_NAME = "node-a"
INSTANCE_IP = "10.0.0.12"
# Events long enough that three fill the 1 MiB file: a rotation every second
# event, and the clean-up deletes backups beyond the one kept.
LONG_VERSION = "7." + "1" * 350000
EVENTS_WANTED = 7


def sh(*argv):
    subprocess.run(argv, check=True, timeout=30, capture_output=True)


def write_config(path, out_dir):
    lines = ["[Output]", "Path = %s/events.log" % out_dir, "MaxBytes = 1048576",
             "BackupCount = 1", "period = 1", "[Event]",
             "InstanceID = i-0123456789abcdef0", "InstanceType = m5.xlarge",
             "InstanceIP = %s" % INSTANCE_IP, "MeteredResourceCRN = crn:example:cluster:0001",
             "ServiceType = QUARLIND", "ServiceVersion = %s" % LONG_VERSION,
             "CreatorCRN = crn:example:user:0003", "EnvironmentCRN = crn:example:env:0004",
             "MeteredResourceName = analytics-de", "HostGroupServiceFeature = SPARK3"]
    with open(path + ".tmp", "w") as f:
        f.write("\n".join(lines) + "\n")
    os.chmod(path + ".tmp", 0o644)
    os.rename(path + ".tmp", path)


def start_api_server(work):
    certs = os.path.join(work, "certs")
    fake_kube_api.make_certs(certs)
    account = os.path.join(work, "serviceaccount")
    os.makedirs(account)
    with open(os.path.join(account, "token"), "w") as f:
        f.write(TOKEN + "\n")
    shutil.copy(os.path.join(certs, "ca.crt"), os.path.join(account, "ca.crt"))
    for name in ("token", "ca.crt"):
        os.chmod(os.path.join(account, name), 0o644)
    os.chmod(account, 0o755)
    sh("mount", "-t", "tmpfs", "hbgen-trace", "/run")
    os.makedirs(SERVICE_ACCOUNT_DIR)
    sh("mount", "--bind", account, SERVICE_ACCOUNT_DIR)

    nodes = os.path.join(work, "nodes.json")
    with open(nodes, "w") as f:
        json.dump({"kind": "NodeList", "apiVersion": "v1", "items": [
            {"metadata": {"name": "node-b", "labels": {}},
             "status": {"addresses": [{"type": "InternalIP", "address": "10.0.0.99"}]}},
            {"metadata": {"name": NODE_NAME,
                          "labels": {"metering.heartbeat.io/serviceFeature": "SPARK3"}},
             "status": {"addresses": [{"type": "InternalIP", "address": INSTANCE_IP}]}}]}, f)
    log = open(os.path.join(work, "api.out"), "wb")
    server = subprocess.Popen(
        [sys.executable, fake_kube_api.__file__, "serve", "--cert", os.path.join(certs, "server.crt"),
         "--key", os.path.join(certs, "server.key"), "--nodes", nodes, "--token", TOKEN, "--gzip"],
        stdout=log, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + 20
    while True:
        with open(log.name, "rb") as f:
            text = f.read().decode(errors="replace")
        if "listening on" in text:
            return server, text.split("listening on", 1)[1].split()[0]
        if server.poll() is not None or time.monotonic() > deadline:
            raise RuntimeError("fake API server did not start: " + text)
        time.sleep(0.05)


def count_events(path):
    """Event lines on standard output (the retry notice goes there too)."""
    with open(path, "rb") as f:
        return sum(1 for line in f if line.startswith(b"{"))


def daemon_pid(tracer_pid):
    """The traced daemon: the tracer's only child."""
    try:
        with open("/proc/%d/task/%d/children" % (tracer_pid, tracer_pid)) as f:
            children = f.read().split()
    except OSError:
        return None
    return int(children[0]) if children else None


def main(binary, work):
    sh("ip", "link", "set", "lo", "up")
    server, port = start_api_server(work)
    out_dir = os.path.join(work, "out")
    os.makedirs(out_dir)
    os.chmod(out_dir, 0o777)
    daemon_copy = copy_daemon(binary, os.path.join(work, "daemon"))
    config = os.path.join(work, "heartbeat.ini")
    summary = os.path.join(work, "strace.txt")
    open(summary, "w").close()
    os.chown(summary, int(NOBODY), int(NOBODY))
    stdout_path, stderr_path = os.path.join(work, "stdout"), os.path.join(work, "stderr")
    manager = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    manager.bind(os.path.join(work, "notify"))
    os.chmod(os.path.join(work, "notify"), 0o777)
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "KUBERNETES_SERVICE_HOST": "127.0.0.1",
           "KUBERNETES_SERVICE_PORT": port, "NODE_NAME": NODE_NAME,
           "NOTIFY_SOCKET": os.path.join(work, "notify")}
    with open(stdout_path, "wb") as out, open(stderr_path, "wb") as err:
        # As systemd names the journal's stream: diagnostics get priorities.
        st = os.fstat(err.fileno())
        env["JOURNAL_STREAM"] = "%d:%d" % (st.st_dev, st.st_ino)
        tracer = subprocess.Popen(
            ["setpriv", "--reuid", NOBODY, "--regid", NOBODY, "--clear-groups",
             "strace", "-f", "-C", "-o", summary, daemon_copy, "-c", config],
            stdout=out, stderr=err, env=env, cwd=work)
    try:
        # The file appears only after the first attempt: the wait loop's
        # retry (a 5 s sleep) is part of the run.
        time.sleep(0.5)
        write_config(config, out_dir)
        deadline = time.monotonic() + 90
        while count_events(stdout_path) < EVENTS_WANTED:
            if tracer.poll() is not None or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        pid = daemon_pid(tracer.pid)
        if pid is not None:
            os.kill(pid, signal.SIGTERM)
        status = tracer.wait(timeout=30)
    finally:
        if tracer.poll() is None:
            tracer.kill()
            tracer.wait(timeout=10)
        server.kill()
        server.wait(timeout=10)
    manager.setblocking(False)
    notifications = []
    while True:
        try:
            notifications.append(manager.recv(4096).decode())
        except BlockingIOError:
            break
    manager.close()
    with open(summary, errors="replace") as f:
        text = f.read()
    syscalls = parse_summary(text)
    families = sorted(set(re.findall(r"\bsocket(?:pair)?\((AF_\w+)", text)))
    with open(stderr_path, "rb") as f:
        stderr = f.read().decode(errors="replace")
    json.dump({"syscalls": syscalls, "families": families, "status": status, "stderr": stderr,
               "events": count_events(stdout_path), "backups": sorted(os.listdir(out_dir)),
               "notifications": notifications},
              sys.stdout)


def parse_summary(text):
    """The system call names of the summary table that `strace -C` appends
    to the trace."""
    names = []
    table = text[text.rindex("% time"):]
    for line in table.splitlines():
        fields = line.split()
        if not fields or line.startswith(("%", "-")) or fields[-1] == "total":
            continue
        names.append(fields[-1])
    return names


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
