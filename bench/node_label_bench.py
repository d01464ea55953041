#!/usr/bin/env python3
"""Side-by-side benchmark of the cluster node label lookup over HTTPS.

For node lists of 500 and 5,000 realistic nodes (bench/gen_nodes.py,
the matching node last) served by tests/e2e/fake_kube_api.py on loopback, it
runs, interleaved in one run:
  stream    the daemon's lookup (node_label_probe stream): parse as bytes arrive
  named     the same lookup with NODE_NAME set to the matching node's name,
            as in a DaemonSet pod: it lists that one node first
  buffered  the baseline: libcurl into one buffer, then nlohmann's SAX scan
  curl-cli  `curl -o /dev/null` of the same list, for the transfer alone
and prints, per list size and content encoding, the median and best wall
time, the peak-memory growth during the lookup (VmHWM after minus VmRSS
before, from the probe), the whole process's peak RSS (from wait4) and the
bytes the API server sent for one lookup (the fake server's record: status
lines, headers and bodies of every request the lookup made).
It also runs the in-memory parser benchmark (node_label_bench) on the
5,000-node list.

Everything runs in a fresh network namespace with only loopback:
  /usr/bin/python3 bench/node_label_bench.py --build build-d [--runs 5]
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GEN = os.path.join(ROOT, "bench", "gen_nodes.py")
FAKE = os.path.join(ROOT, "tests", "e2e", "fake_kube_api.py")
LABEL_KEY = "metering.heartbeat.io/serviceFeature"
MATCH_IP = "10.200.7.9"
TOKEN = "bench-token"
PY = "/usr/bin/python3"


def in_private_netns():
    if os.environ.get("NODE_LABEL_BENCH_NETNS") == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=10)
        return
    env = dict(os.environ, NODE_LABEL_BENCH_NETNS="1")
    os.execvpe("unshare", ["unshare", "--net", "--", PY] + sys.argv, env)


def start_server(work, nodes, gzip_on, record):
    args = [PY, FAKE, "serve", "--cert", os.path.join(work, "certs", "server.crt"),
            "--key", os.path.join(work, "certs", "server.key"), "--nodes", nodes, "--token", TOKEN,
            "--record", record]
    if gzip_on:
        args.append("--gzip")
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline()  # the server prints its port at once
    if not line.startswith("listening on "):
        proc.kill()
        raise SystemExit("fake API server did not start: %r" % line)
    return proc, int(line.split()[-1])


def bytes_sent(record, requests):
    """The bytes sent for the recorded requests (waits, bounded, for the server
    to record them: it does so once an answer is written); empties the record."""
    deadline = time.monotonic() + 30
    while True:
        with open(record) as f:
            lines = f.read().splitlines()
        if len(lines) >= requests or time.monotonic() > deadline:
            break
        time.sleep(0.05)
    open(record, "w").close()
    return sum(json.loads(line)["bytes_sent"] for line in lines)


def run_measured(argv, timeout=120, env=None):
    """Runs argv; returns (stdout, wall seconds, peak RSS KiB from wait4)."""
    start = time.monotonic()
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    deadline = start + timeout
    while True:
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid:
            break
        if time.monotonic() > deadline:
            proc.kill()
            raise SystemExit("timed out: %s" % argv)
        time.sleep(0.002)
    wall = time.monotonic() - start
    out = proc.stdout.read().decode()
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise SystemExit("%s failed: %s %s" % (argv, out, proc.stderr.read().decode()))
    return out, wall, usage.ru_maxrss


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build-d"))
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--sizes", default="500,5000")
    a = ap.parse_args()
    in_private_netns()
    probe = os.path.join(a.build, "bench", "node_label_probe")
    parser_bench = os.path.join(a.build, "bench", "node_label_bench")
    work = tempfile.mkdtemp(prefix="node_label_bench.")
    servers = []
    try:
        subprocess.run([PY, FAKE, "make-certs", os.path.join(work, "certs")], check=True, timeout=60)
        sa = os.path.join(work, "sa")
        os.makedirs(sa)
        shutil.copy(os.path.join(work, "certs", "ca.crt"), os.path.join(sa, "ca.crt"))
        with open(os.path.join(sa, "token"), "w") as f:
            f.write(TOKEN)
        rows = []
        for size in [int(s) for s in a.sizes.split(",")]:
            nodes = os.path.join(work, "nodes-%d.json" % size)
            subprocess.run([PY, GEN, "-n", str(size), "--match-ip", MATCH_IP, "--label-key", LABEL_KEY,
                            "--out", nodes], check=True, timeout=600, stdout=subprocess.DEVNULL)
            body_mib = os.path.getsize(nodes) / 2**20
            # Read in a child: a parent grown by the list would inflate every
            # child's ru_maxrss (it counts from before the exec).
            match_name = subprocess.run(
                [PY, "-c", "import json, sys; print(json.load(open(sys.argv[1]))['items'][-1]"
                 "['metadata']['name'])", nodes], check=True, timeout=120, capture_output=True,
                text=True).stdout.strip()
            named_env = dict(os.environ, NODE_NAME=match_name)
            record = os.path.join(work, "requests.jsonl")
            for gzip_on in (True, False):
                open(record, "w").close()
                server, port = start_server(work, nodes, gzip_on, record)
                servers.append(server)
                url = "https://127.0.0.1:%d/api/v1/nodes" % port
                curl = ["curl", "-sS", "-o", "/dev/null", "--cacert", os.path.join(sa, "ca.crt"),
                        "-H", "Authorization: Bearer " + TOKEN] + (["--compressed"] if gzip_on else []) + [url]
                results = {"stream": [], "named": [], "buffered": [], "curl-cli": []}
                for _ in range(a.runs):
                    for mode in ("stream", "named", "buffered"):
                        argv = [probe, "buffered" if mode == "buffered" else "stream", sa,
                                "127.0.0.1", str(port), MATCH_IP]
                        out, wall, maxrss = run_measured(
                            argv, env=named_env if mode == "named" else None)
                        report = json.loads(out)
                        assert report["ok"] and report["result"] == "premium-io", report
                        results[mode].append((report["seconds"], report["growth_kib"], maxrss,
                                              bytes_sent(record, 1)))
                    _, wall, maxrss = run_measured(curl)
                    results["curl-cli"].append((wall, None, maxrss, bytes_sent(record, 1)))
                server.kill()
                server.wait(timeout=10)
                for mode, runs in results.items():
                    secs = [r[0] for r in runs]
                    growth = [r[1] for r in runs if r[1] is not None]
                    rows.append((size, body_mib, "gzip" if gzip_on else "identity", mode,
                                 statistics.median(secs), min(secs),
                                 max(growth) / 1024 if growth else None, max(r[2] for r in runs) / 1024,
                                 statistics.median(r[3] for r in runs)))
        print("| nodes | list MiB | encoding | lookup | median s | best s | peak growth MiB "
              "| process peak RSS MiB | bytes sent |")
        print("|---|---|---|---|---|---|---|---|---|")
        for size, mib, enc, mode, med, best, growth, peak, sent in rows:
            print("| %d | %.1f | %s | %s | %.3f | %.3f | %s | %.1f | %d |" % (
                size, mib, enc, mode, med, best, "-" if growth is None else "%.1f" % growth, peak,
                sent))
        by = {(r[0], r[2], r[3]): r for r in rows}
        sizes = sorted({r[0] for r in rows})
        for enc in ("gzip", "identity"):
            s, l = by[(sizes[-1], enc, "stream")], by[(sizes[-1], enc, "buffered")]
            c = by[(sizes[-1], enc, "curl-cli")]
            print("%s, %d nodes: stream/buffered median wall %.2f; stream/curl-cli %.2f; stream peak "
                  "growth %.1f MiB (%d nodes: %.1f MiB)" % (
                      enc, sizes[-1], s[4] / l[4], s[4] / c[4], s[6], sizes[0],
                      by[(sizes[0], enc, "stream")][6]))
            print("%s: bytes sent per start with NODE_NAME: %s; without: %s" % (
                enc, ", ".join("%d nodes %d" % (n, by[(n, enc, "named")][8]) for n in sizes),
                ", ".join("%d nodes %d" % (n, by[(n, enc, "stream")][8]) for n in sizes)))
        if os.path.exists(parser_bench):
            subprocess.run([parser_bench, "--benchmark_repetitions=3", "--benchmark_report_aggregates_only=true"],
                           env=dict(os.environ, NODE_LIST_JSON=os.path.join(work, "nodes-%d.json" % sizes[-1])),
                           check=True, timeout=600)
    finally:
        for server in servers:
            if server.poll() is None:
                server.kill()
                server.wait(timeout=10)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
