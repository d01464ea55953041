#!/usr/bin/env python3
"""The daemon's memory from start to steady state, as a pod would see it.

Runs the daemon on the Kubernetes example configuration (service type
QUARLIND, so the start looks up the node label) with period 1, in three
settings: no cluster (no KUBERNETES_SERVICE_HOST: the lookup fails at once),
a 5,000-node cluster with NODE_NAME set (one node listed), and the same
cluster without NODE_NAME (the whole list read, gzipped and plain). The list
is bench/gen_nodes.py output with the matching node last, served by
tests/e2e/fake_kube_api.py over HTTPS on loopback.

Per run it reports:
  peak      the largest resident set of the process's whole life, start-up
            and emitter together (GNU time's %M: ru_maxrss, which the kernel
            carries across the exec into the emitter; time is a small parent,
            so its own size does not leak into the figure)
  first     seconds from the start to the first event line
  cpu       CPU seconds of the whole run (user and system, start-up and the
            emitter's 5 s), which a CPU limit stretches into wall time
  steady    RSS and Private_Dirty of the emitter, 5 s after the first line

Everything runs in a private network namespace with only loopback and a
private mount namespace, where a temporary service-account directory is
bound over the standard path:

  /usr/bin/python3 bench/startup_peak.py --build build [--runs 3] [--nodes 5000]
"""
import argparse
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

from procstat import smaps

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GEN = os.path.join(ROOT, "bench", "gen_nodes.py")
FAKE = os.path.join(ROOT, "tests", "e2e", "fake_kube_api.py")
EXAMPLE = os.path.join(ROOT, "deploy", "kubernetes", "heartbeat.ini")
SERVICE_ACCOUNT_DIR = "/var/run/secrets/kubernetes.io/serviceaccount"
LABEL_KEY = "metering.heartbeat.io/serviceFeature"
MATCH_IP = "10.200.7.9"
TOKEN = "bench-token"
PY = "/usr/bin/python3"
TIME = "/usr/bin/time"
STEADY_AFTER = 5.0


def in_private_namespaces():
    """Re-runs this script in fresh network and mount namespaces, once."""
    if os.environ.get("STARTUP_PEAK_NETNS") == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=10)
        return
    env = dict(os.environ, STARTUP_PEAK_NETNS="1")
    os.execvpe("unshare", ["unshare", "--net", "--mount", "--", PY] + sys.argv, env)


def bind_service_account(work):
    account = os.path.join(work, "serviceaccount")
    os.makedirs(account)
    shutil.copy(os.path.join(work, "certs", "ca.crt"), os.path.join(account, "ca.crt"))
    with open(os.path.join(account, "token"), "w") as f:
        f.write(TOKEN + "\n")
    subprocess.run(["mount", "-t", "tmpfs", "startup-peak", "/run"], check=True, timeout=10)
    os.makedirs(SERVICE_ACCOUNT_DIR)
    subprocess.run(["mount", "--bind", account, SERVICE_ACCOUNT_DIR], check=True, timeout=10)


def write_config(work):
    with open(EXAMPLE) as f:
        text = f.read()
    text = re.sub(r"(?m)^Path = .*$", "Path = %s/out/events.log" % work, text)
    text = re.sub(r"(?m)^period = .*$", "period = 1", text)
    # The kit ships the site's values commented out: the start measured is
    # that of a configured pod, whose instance the cluster's node names.
    text = re.sub(r"(?m)^#(MeteredResourceCRN|ServiceType|ServiceVersion|HostGroupServiceFeature)"
                  r" = ", r"\1 = ", text)
    text = text.replace("MeteredResourceCRN = crn:...", "MeteredResourceCRN = crn:bench:cluster:0001")
    assert text.rstrip().endswith("instance.") and "\n[Event]" in text, "[Event] is no longer last"
    text += ("InstanceID = i-0123456789abcdef0\nInstanceType = m5.xlarge\nInstanceIP = %s\n"
             % MATCH_IP)
    path = os.path.join(work, "heartbeat.ini")
    with open(path, "w") as f:
        f.write(text)
    return path


def start_server(work, nodes, gzip_on):
    argv = [PY, FAKE, "serve", "--cert", os.path.join(work, "certs", "server.crt"),
            "--key", os.path.join(work, "certs", "server.key"), "--nodes", nodes,
            "--token", TOKEN] + (["--gzip"] if gzip_on else [])
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    if not line.startswith("listening on "):
        proc.kill()
        raise SystemExit("fake API server did not start: %r" % line)
    return proc, int(line.split()[-1])


def child_of(pid, timeout=5):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            children = f.read().split()
        if children:
            return int(children[0])
        time.sleep(0.001)
    raise SystemExit("no daemon under %d" % pid)


def run_once(binary, config, work, env):
    """One start: returns (peak kB, seconds to the first line, steady smaps,
    CPU seconds)."""
    out_path = os.path.join(work, "stdout")
    peak_path = os.path.join(work, "peak")
    shutil.rmtree(os.path.join(work, "out"), ignore_errors=True)
    with open(out_path, "wb") as out:
        start = time.monotonic()
        timer = subprocess.Popen([TIME, "-f", "%M %U %S", "-o", peak_path, binary, "-c", config],
                                 stdout=out, stderr=subprocess.DEVNULL, env=env)
    try:
        daemon = child_of(timer.pid)
        first = None
        while time.monotonic() - start < 60:
            with open(out_path, "rb") as f:
                if b"\n" in f.read():
                    first = time.monotonic() - start
                    break
            time.sleep(0.002)
        if first is None:
            raise SystemExit("no event within 60 s")
        time.sleep(STEADY_AFTER)
        steady = smaps(daemon)
        os.kill(daemon, signal.SIGTERM)
        timer.wait(timeout=10)
    finally:
        if timer.poll() is None:
            timer.kill()
            timer.wait(timeout=10)
    with open(peak_path) as f:
        peak, user, system = f.read().split()[-3:]
    return int(peak), first, steady, float(user) + float(system)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--nodes", type=int, default=5000)
    a = ap.parse_args()
    binary = os.path.abspath(os.path.join(a.build, "heartbeat-generator"))
    in_private_namespaces()
    work = tempfile.mkdtemp(prefix="startup_peak.")
    server = None
    try:
        subprocess.run([PY, FAKE, "make-certs", os.path.join(work, "certs")], check=True,
                       timeout=60)
        bind_service_account(work)
        config = write_config(work)
        nodes = os.path.join(work, "nodes.json")
        subprocess.run([PY, GEN, "-n", str(a.nodes), "--match-ip", MATCH_IP, "--label-key",
                        LABEL_KEY, "--out", nodes], check=True, timeout=600,
                       stdout=subprocess.DEVNULL)
        match_name = subprocess.run(
            [PY, "-c", "import json, sys; print(json.load(open(sys.argv[1]))['items'][-1]"
             "['metadata']['name'])", nodes], check=True, timeout=120, capture_output=True,
            text=True).stdout.strip()
        base = {k: v for k, v in os.environ.items()
                if k not in ("NODE_NAME", "KUBERNETES_SERVICE_HOST", "KUBERNETES_SERVICE_PORT")}
        rows = []
        for name, gzip_on, cluster, node_name in (
                ("no cluster", None, False, False),
                ("%d nodes, NODE_NAME set, gzip" % a.nodes, True, True, True),
                ("%d nodes, no NODE_NAME, gzip" % a.nodes, True, True, False),
                ("%d nodes, no NODE_NAME, plain" % a.nodes, False, True, False)):
            env = dict(base)
            if cluster:
                server, port = start_server(work, nodes, gzip_on)
                env.update(KUBERNETES_SERVICE_HOST="127.0.0.1", KUBERNETES_SERVICE_PORT=str(port))
                if node_name:
                    env["NODE_NAME"] = match_name
            runs = [run_once(binary, config, work, env) for _ in range(a.runs)]
            if server is not None:
                server.kill()
                server.wait(timeout=10)
                server = None
            rows.append((name, runs))
        print("| start | peak RSS kB | first event s | CPU s | steady RSS kB "
              "| steady Private_Dirty kB |")
        print("|---|---|---|---|---|---|")
        for name, runs in rows:
            peaks = [r[0] for r in runs]
            firsts = [r[1] for r in runs]
            rss = [r[2].get("Rss", 0) for r in runs]
            dirty = [r[2].get("Private_Dirty", 0) for r in runs]
            cpu = [r[3] for r in runs]
            print("| %s | %s | %.2f (%.2f to %.2f) | %.2f | %s | %s |" % (
                name, span(peaks), statistics.median(firsts), min(firsts), max(firsts),
                statistics.median(cpu), span(rss), span(dirty)))
    finally:
        if server is not None and server.poll() is None:
            server.kill()
            server.wait(timeout=10)
        shutil.rmtree(work, ignore_errors=True)


def span(values):
    low, high = min(values), max(values)
    return "{:,}".format(low) if low == high else "{:,} to {:,}".format(low, high)


if __name__ == "__main__":
    main()
