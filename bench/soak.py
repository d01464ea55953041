#!/usr/bin/env python3
"""Soak run: the daemon at period 1 with long lines, so that the output file
rotates every few seconds, for a set time.

Checks, and exits with status 1 when one fails:
- memory (RSS and Private_Dirty from /proc/PID/smaps_rollup), threads and
  open descriptors stay flat once the daemon has settled;
- every line that reached standard output is, byte for byte, in exactly one
  kept file, in order: the kept backups (oldest first) followed by the current
  file hold a contiguous run of the last lines, so only whole old backups are
  ever gone;
- no kept file holds a torn line (every line is whole JSON) and none passes
  the size limit; the clean-up keeps the configured number of backups;
- the daemon reports no write failure and ends with status 0 on SIGTERM.

  /usr/bin/python3 bench/soak.py [--build build] [--seconds 600]
  /usr/bin/python3 bench/soak.py --ci          # the short run of .ci/run

The daemon runs in a network namespace with only loopback, so instance
discovery finds nothing and nothing leaves the machine.
"""
import argparse
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

from procstat import smaps

CI_SECONDS = 75
SAMPLE_SECONDS = 5
KEEP = 3
MAX_BYTES = 1048576
# Settling: the first samples (start-up, the metadata lookup, the first
# rotations and clean-up passes) are not held to the flatness checks.
SETTLE_FRACTION = 0.25
# Largest growth of RSS and Private_Dirty allowed between the settled
# samples' first and last thirds: well below one line's worth of leak per
# rotation over a 10-minute run.
MAX_GROWTH_KB = 1024

CONFIG = """[Output]
Path = {dir}/out/events.log
MaxBytes = {max_bytes}
BackupCount = {keep}
period = 1
[Event]
InstanceID = i-0123456789abcdef0
InstanceType = m5.xlarge
InstanceIP = 10.1.2.3
MeteredResourceCRN = crn:example:cluster:0001
CreatorCRN = crn:example:user:0001
EnvironmentCRN = crn:example:environment:0001
MeteredResourceName = {name}
ServiceType = TAVRIN
ServiceVersion = 7.2.17
"""
BACKUP_NAME = re.compile(r"^events-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log$")


def sample(pid):
    memory = smaps(pid)
    values = {"Rss": memory["Rss"], "Private_Dirty": memory["Private_Dirty"]}  # kB
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Threads:"):
                values["Threads"] = int(line.split()[1])
    values["Fds"] = len(os.listdir("/proc/%d/fd" % pid))
    return values


def read_lines(path):
    with open(path, "rb") as f:
        return f.read().splitlines(keepends=True)


def growth(samples, key):
    third = max(1, len(samples) // 3)
    first = sorted(s[key] for s in samples[:third])
    last = sorted(s[key] for s in samples[-third:])
    return last[len(last) // 2] - first[len(first) // 2]


def check_files(out_dir, stdout_lines):
    """The kept files' lines against standard output; returns (facts, failures)."""
    failures = []
    names = sorted(n for n in os.listdir(out_dir) if BACKUP_NAME.match(n))
    others = sorted(set(os.listdir(out_dir)) - set(names) - {"events.log"})
    if others:
        failures.append("unexpected files: %s" % others)
    if len(names) > KEEP + 1:  # one pass may still have been pending at exit
        failures.append("%d backups kept, keep-count %d" % (len(names), KEEP))
    kept = []
    for name in names + ["events.log"]:
        path = os.path.join(out_dir, name)
        if os.path.getsize(path) > MAX_BYTES:
            failures.append("%s is larger than the limit" % name)
        lines = read_lines(path)
        for line in lines:
            try:
                json.loads(line)
                torn = not line.endswith(b"\n")
            except ValueError:
                torn = True
            if torn:
                failures.append("torn line in %s" % name)
                break
        kept += lines
    start = len(stdout_lines) - len(kept)
    if start < 0 or stdout_lines[start:] != kept:
        failures.append("the kept files are not exactly the last %d lines of standard output"
                        % len(kept))
    ids = [json.loads(line)["id"] for line in stdout_lines]
    if len(set(ids)) != len(ids):
        failures.append("repeated ids on standard output")
    return {"backups_kept": len(names), "lines_kept": len(kept)}, failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--seconds", type=int, default=600)
    parser.add_argument("--ci", action="store_true", help="the short run (%d s)" % CI_SECONDS)
    parser.add_argument("--line-bytes", type=int, default=200_000,
                        help="about how long each line is (the configured name's length)")
    args = parser.parse_args()
    seconds = CI_SECONDS if args.ci else args.seconds
    if os.geteuid() != 0:
        print("soak: skipped, needs root (network namespace)")
        return 0
    binary = os.path.abspath(os.path.join(args.build, "heartbeat-generator"))
    if not os.path.exists(binary):
        print("soak: build the daemon first: " + binary)
        return 1

    with tempfile.TemporaryDirectory(prefix="hbgen-soak-") as tmp:
        config = os.path.join(tmp, "soak.ini")
        with open(config, "w") as f:
            f.write(CONFIG.format(dir=tmp, max_bytes=MAX_BYTES, keep=KEEP,
                                  name="n" * args.line_bytes))
        out_path, err_path = os.path.join(tmp, "stdout"), os.path.join(tmp, "stderr")
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            proc = subprocess.Popen(
                ["unshare", "--net", "sh", "-c", 'ip link set lo up && exec "$0" -c "$1"',
                 binary, config], stdout=out, stderr=err)
        samples = []
        try:
            started = time.monotonic()
            while time.monotonic() - started < seconds and proc.poll() is None:
                time.sleep(SAMPLE_SECONDS)
                if proc.poll() is None:
                    samples.append(sample(proc.pid))
        finally:
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
            try:
                status = proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                proc.kill()
                status = proc.wait(timeout=10)

        failures = []
        if status != 0:
            failures.append("exit status %d" % status)
        with open(err_path, "rb") as f:
            errors = [line for line in f.read().splitlines() if b"Failed to write" in line]
        if errors:
            failures.append("%d write failures, the first: %r" % (len(errors), errors[0]))
        stdout_lines = read_lines(out_path)
        facts, file_failures = check_files(os.path.join(tmp, "out"), stdout_lines)
        failures += file_failures

    settled = samples[int(len(samples) * SETTLE_FRACTION):]
    if len(settled) < 3:
        failures.append("too few samples (%d)" % len(samples))
    else:
        for key in ("Rss", "Private_Dirty"):
            if growth(settled, key) > MAX_GROWTH_KB:
                failures.append("%s grew by %d kB" % (key, growth(settled, key)))
        for key in ("Threads", "Fds"):
            if len({s[key] for s in settled}) != 1:
                failures.append("%s not flat: %s" % (key, sorted({s[key] for s in settled})))
    line_bytes = len(stdout_lines[0]) if stdout_lines else 0
    report = {
        "seconds": seconds,
        "line_bytes": line_bytes,
        "lines": len(stdout_lines),
        # Each file takes as many whole lines as fit under the limit.
        "rotations": (len(stdout_lines) - 1) // max(1, MAX_BYTES // max(1, line_bytes)),
        **facts,
        "samples": len(samples),
        "rss_kB_min_max": [min(s["Rss"] for s in settled), max(s["Rss"] for s in settled)]
        if settled else None,
        "private_dirty_kB_min_max": [min(s["Private_Dirty"] for s in settled),
                                     max(s["Private_Dirty"] for s in settled)] if settled else None,
        "rss_growth_kB": growth(settled, "Rss") if settled else None,
        "private_dirty_growth_kB": growth(settled, "Private_Dirty") if settled else None,
        "threads": sorted({s["Threads"] for s in settled}),
        "fds": sorted({s["Fds"] for s in settled}),
        "failures": failures,
    }
    json.dump(report, sys.stdout, indent=2)
    print()
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
