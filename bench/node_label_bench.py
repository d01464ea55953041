#!/usr/bin/env python3
"""Side-by-side benchmark of the cluster node label lookup over HTTPS.

For node lists of 500 and 5,000 realistic nodes (../shared/bench/gen_nodes.py,
the matching node last) served by tests/e2e/fake_kube_api.py on loopback, it
runs, interleaved in one run:
  stream    the daemon's lookup (node_label_probe stream): parse as bytes arrive
  buffered  the baseline: libcurl into one buffer, then nlohmann's SAX scan
  curl-cli  `curl -o /dev/null` of the same list, for the transfer alone
and prints, per list size and content encoding, the median and best wall
time, the peak-memory growth during the lookup (VmHWM after minus VmRSS
before, from the probe) and the whole process's peak RSS (from wait4).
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
GEN = os.path.join(os.path.dirname(ROOT), "shared", "bench", "gen_nodes.py")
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


def start_server(work, nodes, gzip_on):
    args = [PY, FAKE, "serve", "--cert", os.path.join(work, "certs", "server.crt"),
            "--key", os.path.join(work, "certs", "server.key"), "--nodes", nodes, "--token", TOKEN]
    if gzip_on:
        args.append("--gzip")
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline()  # the server prints its port at once
    if not line.startswith("listening on "):
        proc.kill()
        raise SystemExit("fake API server did not start: %r" % line)
    return proc, int(line.split()[-1])


def run_measured(argv, timeout=120):
    """Runs argv; returns (stdout, wall seconds, peak RSS KiB from wait4)."""
    start = time.monotonic()
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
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
    probe = os.path.join(a.build, "src", "instancemetadata", "node_label_probe")
    parser_bench = os.path.join(a.build, "src", "instancemetadata", "node_label_bench")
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
            for gzip_on in (True, False):
                server, port = start_server(work, nodes, gzip_on)
                servers.append(server)
                url = "https://127.0.0.1:%d/api/v1/nodes" % port
                curl = ["curl", "-sS", "-o", "/dev/null", "--cacert", os.path.join(sa, "ca.crt"),
                        "-H", "Authorization: Bearer " + TOKEN] + (["--compressed"] if gzip_on else []) + [url]
                results = {"stream": [], "buffered": [], "curl-cli": []}
                for _ in range(a.runs):
                    for mode in ("stream", "buffered"):
                        out, wall, maxrss = run_measured([probe, mode, sa, "127.0.0.1", str(port), MATCH_IP])
                        report = json.loads(out)
                        assert report["ok"] and report["result"] == "premium-io", report
                        results[mode].append((report["seconds"], report["growth_kib"], maxrss))
                    _, wall, maxrss = run_measured(curl)
                    results["curl-cli"].append((wall, None, maxrss))
                server.kill()
                server.wait(timeout=10)
                for mode, runs in results.items():
                    secs = [r[0] for r in runs]
                    growth = [r[1] for r in runs if r[1] is not None]
                    rows.append((size, body_mib, "gzip" if gzip_on else "identity", mode,
                                 statistics.median(secs), min(secs),
                                 max(growth) / 1024 if growth else None, max(r[2] for r in runs) / 1024))
        print("| nodes | list MiB | encoding | lookup | median s | best s | peak growth MiB | process peak RSS MiB |")
        print("|---|---|---|---|---|---|---|---|")
        for size, mib, enc, mode, med, best, growth, peak in rows:
            print("| %d | %.1f | %s | %s | %.3f | %.3f | %s | %.1f |" % (
                size, mib, enc, mode, med, best, "-" if growth is None else "%.1f" % growth, peak))
        by = {(r[0], r[2], r[3]): r for r in rows}
        sizes = sorted({r[0] for r in rows})
        for enc in ("gzip", "identity"):
            s, l = by[(sizes[-1], enc, "stream")], by[(sizes[-1], enc, "buffered")]
            print("%s, %d nodes: stream/buffered median wall %.2f; stream peak growth %.1f MiB "
                  "(%d nodes: %.1f MiB)" % (enc, sizes[-1], s[4] / l[4], s[6], sizes[0],
                                            by[(sizes[0], enc, "stream")][6]))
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
