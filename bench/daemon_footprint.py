#!/usr/bin/env python3
"""Runs the daemon with period 1 for a while and reports its footprint.

Reports, from /proc/PID/smaps_rollup, /proc/PID/stat and /proc/PID/schedstat:
RSS and Private_Dirty at the 10th second and at the end, CPU time per
emission, and tick accuracy (largest |timestamp_k - (timestamp_0 + k*1000)|
in ms, and the drift between the first and the last half). In the same run:
the floor of the daemon's steady state, an idle process with only the C++
runtime loaded (emitter_floor: the emitter's own libraries), and for scale
one that has also loaded libcurl and libprotobuf (idle_floor: the start-up's
libraries, which the steady state mapped before it moved to the emitter).

  /usr/bin/python3 bench/daemon_footprint.py --build build [--seconds 60]

Everything runs inside `unshare --net`, so no traffic leaves the machine.
"""
import argparse
import json
import os
import signal
import subprocess
import sys
import tempfile
import time

from procstat import STEADY_CONFIG, cpu_ns, smaps


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def lines_of(path):
    with open(path, "rb") as f:
        return f.read().splitlines()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--seconds", type=int, default=60)
    args = parser.parse_args()
    binary = os.path.abspath(os.path.join(args.build, "heartbeat-generator"))
    idle = os.path.abspath(os.path.join(args.build, "bench", "emitter_floor"))
    library_idle = os.path.abspath(os.path.join(args.build, "bench", "idle_floor"))

    with tempfile.TemporaryDirectory() as tmp:
        config = os.path.join(tmp, "hb.ini")
        with open(config, "w") as f:
            f.write(STEADY_CONFIG.format(dir=tmp))
        out_path = os.path.join(tmp, "stdout")
        floor = subprocess.Popen(["unshare", "--net", idle])
        library_floor = subprocess.Popen(["unshare", "--net", library_idle])
        ticker = subprocess.Popen(["unshare", "--net", idle, "--tick"])
        with open(out_path, "wb") as out:
            proc = subprocess.Popen(["unshare", "--net", binary, "-c", config], stdout=out,
                                    stderr=subprocess.DEVNULL)
        try:
            start = time.monotonic()
            # Wait for the first line, then sample at second 10 and at the end.
            while not lines_of(out_path) and time.monotonic() - start < 10:
                time.sleep(0.01)
            t0 = time.monotonic()
            time.sleep(max(0, 10 - (time.monotonic() - t0)))
            early = (smaps(proc.pid), cpu_ns(proc.pid), cpu_ticks(proc.pid), len(lines_of(out_path)))
            ticker_early = (cpu_ns(ticker.pid), time.monotonic())
            floor_smaps = smaps(floor.pid)
            library_floor_smaps = smaps(library_floor.pid)
            time.sleep(max(0, args.seconds - (time.monotonic() - t0)))
            late = (smaps(proc.pid), cpu_ns(proc.pid), cpu_ticks(proc.pid), len(lines_of(out_path)))
            ticker_late = (cpu_ns(ticker.pid), time.monotonic())
        finally:
            proc.send_signal(signal.SIGTERM)
            proc.wait(timeout=10)
            for p in (floor, library_floor, ticker):
                p.kill()
                p.wait(timeout=10)
        stamps = [json.loads(line)["timestamp"] for line in lines_of(out_path)]
    regular = [int(s) for s in stamps[:-1]]  # the last line is the final event
    errors = [int(s) - (regular[0] + 1000 * k) for k, s in enumerate(regular)]
    half = len(errors) // 2
    emissions = late[3] - early[3]
    hz = os.sysconf("SC_CLK_TCK")
    report = {
        "emissions_measured": emissions,
        "rss_kB_at_10s": early[0]["Rss"],
        "rss_kB_at_end": late[0]["Rss"],
        "private_dirty_kB_at_10s": early[0]["Private_Dirty"],
        "private_dirty_kB_at_end": late[0]["Private_Dirty"],
        "emitter_floor_rss_kB": floor_smaps["Rss"],
        "emitter_floor_private_dirty_kB": floor_smaps["Private_Dirty"],
        "rss_over_floor": round(late[0]["Rss"] / floor_smaps["Rss"], 3),
        "library_floor_rss_kB": library_floor_smaps["Rss"],
        "cpu_us_per_emission_schedstat": round((late[1] - early[1]) / 1000 / max(emissions, 1), 1),
        "cpu_us_per_emission_stat": round((late[2] - early[2]) * 1e6 / hz / max(emissions, 1), 1),
        "cpu_us_per_empty_tick_schedstat": round(
            (ticker_late[0] - ticker_early[0]) / 1000 / max(round(ticker_late[1] - ticker_early[1]), 1), 1),
        "tick_error_max_ms": max(abs(e) for e in errors),
        "tick_errors_over_1ms": sum(1 for e in errors if abs(e) > 1),
        "tick_error_mean_first_half_ms": round(sum(errors[:half]) / max(half, 1), 2),
        "tick_error_mean_second_half_ms": round(sum(errors[half:]) / max(len(errors) - half, 1), 2),
    }
    json.dump(report, sys.stdout, indent=2)
    print()


if __name__ == "__main__":
    main()
