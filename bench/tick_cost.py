#!/usr/bin/env python3
"""Per-tick CPU of the daemon against the least a program can do for the
same output, side by side in one run.

Runs, at the same time and each in its own network namespace with only
loopback up:
  - the daemon, period 1, V1 event, output file in a temporary directory
    (or several daemon binaries, --daemon LABEL=PATH each, to compare builds);
  - write_ticker, a minimal C program that wakes on a 1-s timerfd and writes
    a line of the daemon's length to standard output and to a file;
  - optionally (--with-library-floor) idle_floor --write-tick, which does
    what write_ticker does with libcurl and libprotobuf loaded and
    initialised as in the daemon: the floor of the daemon's output with its
    libraries mapped.
Each process wakes in a slot of its own within the second (its start is
staggered), so that no two wake at the same instant and compete for the CPU.
CPU is the sum over /proc/PID/task/*/schedstat (every thread), ticks are the
lines each process wrote. After a warm-up, the script measures --windows
windows of --window-seconds seconds and prints, per window, the CPU per tick
of each and the daemon's ratio to write_ticker, then the median ratio, and
the daemon's RSS and Private_Dirty (smaps_rollup) at the start and the end
of the windows.

  /usr/bin/python3 bench/tick_cost.py --build build [--windows 6] [--window-seconds 5]
  /usr/bin/python3 bench/tick_cost.py --build build --daemon before=OLD --daemon after=NEW
  /usr/bin/python3 bench/tick_cost.py --build build \
      --ticker-variant curl=preload:/usr/lib/x86_64-linux-gnu/libcurl.so.4 \
      --ticker-variant heap12=touch:12
"""
import argparse
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

from procstat import STEADY_CONFIG, cpu_ns, in_namespace, smaps


def count_lines(path):
    with open(path, "rb") as f:
        return f.read().count(b"\n")


def first_line_length(path):
    with open(path, "rb") as f:
        line = f.readline()
    return len(line) if line.endswith(b"\n") else 0


def wait_for(predicate, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return False


def start_one(argv, env, out_path):
    """Starts argv in a namespace of its own, standard output to out_path."""
    with open(out_path, "wb") as out:
        return (subprocess.Popen(in_namespace(argv), stdout=out, env=env,
                                 stderr=subprocess.DEVNULL), out_path)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--windows", type=int, default=6)
    parser.add_argument("--window-seconds", type=float, default=5)
    parser.add_argument("--warmup-seconds", type=float, default=3)
    parser.add_argument("--daemon", action="append", default=[], metavar="LABEL=PATH",
                        help="a daemon binary to run (repeatable; default: "
                        "daemon=BUILD/heartbeat-generator), e.g. to compare two builds")
    parser.add_argument("--with-library-floor", action="store_true")
    parser.add_argument("--ticker-variant", action="append", default=[], metavar="LABEL=KIND:VALUE",
                        help="another write_ticker beside the plain one: KIND preload runs it "
                        "with LD_PRELOAD=VALUE (a library mapped but unused), KIND touch makes "
                        "VALUE MiB of heap resident at its start (repeatable)")
    args = parser.parse_args()
    daemons = [d.split("=", 1) for d in args.daemon] or [
        ("daemon", os.path.join(args.build, "heartbeat-generator"))]
    ticker_binary = os.path.abspath(os.path.join(args.build, "bench", "write_ticker"))
    idle_binary = os.path.abspath(os.path.join(args.build, "bench", "idle_floor"))

    procs = {}  # label -> (process, its standard output file or None)
    extra_labels = []  # write_ticker variants and the library floor
    with tempfile.TemporaryDirectory() as tmp:
        try:
            # Every contender: label, argv, environment, standard output file.
            contenders = []
            for label, binary in daemons:
                run_dir = os.path.join(tmp, label)
                os.mkdir(run_dir)
                config = os.path.join(run_dir, "hb.ini")
                with open(config, "w") as f:
                    f.write(STEADY_CONFIG.format(dir=run_dir))
                contenders.append((label, [os.path.abspath(binary), "-c", config], None,
                                   os.path.join(run_dir, "stdout")))
            # The first daemon runs first: its line length is what the
            # tickers write.
            first_label, first_argv, _, first_out = contenders[0]
            procs[first_label] = start_one(first_argv, None, first_out)
            if not wait_for(lambda: first_line_length(first_out) > 0, 30):
                sys.exit("%s wrote no line" % first_label)
            phase_zero = time.monotonic()  # about when its ticker started
            line_bytes = first_line_length(first_out)
            contenders.append(("write_ticker", [ticker_binary, os.path.join(tmp, "ticker.log"),
                                                str(line_bytes)], None,
                               os.path.join(tmp, "ticker.stdout")))
            for variant in args.ticker_variant:
                label, spec = variant.split("=", 1)
                kind, value = spec.split(":", 1)
                env = dict(os.environ)
                argv = [ticker_binary, os.path.join(tmp, label + ".log"), str(line_bytes)]
                if kind == "preload":
                    env["LD_PRELOAD"] = value
                elif kind == "touch":
                    argv += ["1", value]
                else:
                    sys.exit("unknown ticker variant " + kind)
                contenders.append((label, argv, env, os.path.join(tmp, label + ".stdout")))
                extra_labels.append(label)
            if args.with_library_floor:
                contenders.append(("library_floor", [
                    idle_binary, "--write-tick", os.path.join(tmp, "floor.log"), str(line_bytes)],
                    None, os.path.join(tmp, "floor.stdout")))
                extra_labels.append("library_floor")
            # Each contender wakes in a slot of its own within the second:
            # processes that wake at the same instant compete for the two
            # cores and for the sandbox's system-call path, which shows as
            # CPU time of whichever comes second, a bias larger than the
            # differences measured here.
            slot = 1.0 / len(contenders)
            for k, (label, argv, env, out_path) in enumerate(contenders[1:], 1):
                due = phase_zero + k * slot
                while due < time.monotonic():
                    due += 1.0
                time.sleep(due - time.monotonic())
                procs[label] = start_one(argv, env, out_path)
            for label, _, _, out_path in contenders:
                if label in dict(daemons) and not wait_for(
                        lambda: first_line_length(out_path) > 0, 30):
                    sys.exit("%s wrote no line" % label)
            time.sleep(args.warmup_seconds)

            def sample():
                values = {"time": time.monotonic()}
                for label, (proc, out_path) in procs.items():
                    values[label] = (cpu_ns(proc.pid), count_lines(out_path) if out_path else None)
                return values

            memory_start = {label: smaps(procs[label][0].pid) for label, _ in daemons}
            samples = [sample()]
            for _ in range(args.windows):
                time.sleep(args.window_seconds)
                samples.append(sample())
            memory_end = {label: smaps(procs[label][0].pid) for label, _ in daemons}
        finally:
            for label, (proc, _) in procs.items():
                proc.send_signal(signal.SIGTERM if label in dict(daemons) else signal.SIGKILL)
                try:
                    proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()

    labels = [label for label, _ in daemons]
    print("line: %d bytes; %d windows of %.0f s; CPU in us per tick" %
          (line_bytes, args.windows, args.window_seconds))
    columns = ["window", "write_ticker"] + labels + ["ratio " + l for l in labels]
    for label in extra_labels:
        columns += [label, "ratio " + label]
    print("  ".join(columns))
    ratios = {label: [] for label in labels}
    for k in range(1, len(samples)):
        a, b = samples[k - 1], samples[k]
        seconds = max(round(b["time"] - a["time"]), 1)

        def per_tick(label):
            (cpu_a, lines_a), (cpu_b, lines_b) = a[label], b[label]
            ticks = lines_b - lines_a if lines_a is not None else seconds
            return (cpu_b - cpu_a) / 1000 / max(ticks, 1)

        floor = per_tick("write_ticker")
        row = ["%6d" % k, "%12.1f" % floor]
        row += ["%*.1f" % (len(l), per_tick(l)) for l in labels]
        for label in labels:
            ratios[label].append(per_tick(label) / floor)
            row.append("%*.2f" % (len(label) + 6, ratios[label][-1]))
        for label in extra_labels:
            ratios.setdefault(label, []).append(per_tick(label) / floor)
            row += ["%*.1f" % (len(label), per_tick(label)),
                    "%*.2f" % (len(label) + 6, ratios[label][-1])]
        print("  ".join(row))
    for label in extra_labels:
        r = ratios[label]
        print("%s: median ratio %.2f (min %.2f, max %.2f)" % (
            label, statistics.median(r), min(r), max(r)))
    for label in labels:
        r = ratios[label]
        print("%s: median ratio %.2f (min %.2f, max %.2f); RSS %d -> %d kB, "
              "Private_Dirty %d -> %d kB" % (
                  label, statistics.median(r), min(r), max(r), memory_start[label]["Rss"],
                  memory_end[label]["Rss"], memory_start[label]["Private_Dirty"],
                  memory_end[label]["Private_Dirty"]))


if __name__ == "__main__":
    main()
