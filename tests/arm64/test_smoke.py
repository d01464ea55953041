"""The arm64 daemon and emitter as programs, under qemu, beside the amd64
build: what can differ between the two architectures (type sizes and
alignment in the hand-over record and the encoder, the system call ABI of
the descriptors, signals and exec) is driven through one run of each, in a
network namespace with only loopback up. The amd64 build's black-box suite
covers the behaviour itself; this compares the two."""
import glob
import os
import re
import signal
import subprocess

import pytest

from conftest import need_root, run
from daemon_layout import emitter_of
from daemon_util import meteringevents_pb2, parse_events, wait_until, write_config

EVENT = {"InstanceID": "i-0123456789abcdef0", "InstanceType": "m6g.xlarge",
         "InstanceIP": "10.1.2.3", "MeteredResourceCRN": "crn:example:cluster:0001",
         "ServiceType": "TAVRIN", "ServiceVersion": "7.2.17", "ServiceConfiguration": "SPARK3",
         "CreatorCRN": "crn:example:user:0003", "EnvironmentCRN": "crn:example:env:0004",
         "MeteredResourceName": "analytics-\u00e9t\u00e9 \"quoted\""}
MAX_BYTES = 1048576
# Emulation is slow: generous bounds, each still finite.
FIRST_LINE_SECONDS = 60
LINES_SECONDS = 60
EXIT_SECONDS = 30
# The id and the time stamp are the only fields that the daemon takes from
# outside the configuration; the rest of a line must match byte for byte.
VARIABLE_FIELDS = re.compile(rb'"id":"[0-9a-f-]{36}"|"timestamp":"[0-9]+"')


def running_program(pid):
    """The program a process runs: /proc/PID/exe, or, for an arm64 program
    that the kernel started through qemu's binfmt_misc entry (flags P and
    F), the program qemu was handed, which binfmt_misc puts after the
    emulator in the command line."""
    exe = os.path.realpath("/proc/%d/exe" % pid)
    if "qemu" not in os.path.basename(exe):
        return exe
    with open("/proc/%d/cmdline" % pid, "rb") as f:
        argv = f.read().split(b"\0")
    return os.path.realpath(argv[1].decode())


def smoke_run(build, directory):
    """Starts the build's daemon with a period of one second and an output
    file so nearly full that the first line does not fit beside it; returns
    what the run left once the daemon has written three lines and then
    exited on SIGTERM."""
    os.makedirs(os.path.join(directory, "out"))
    config = write_config(directory, EVENT, {"MaxBytes": str(MAX_BYTES), "BackupCount": "2",
                                             "period": "1"})
    filler = b"x" * (MAX_BYTES - 64) + b"\n"
    events = os.path.join(directory, "out", "events.log")
    with open(events, "wb") as f:
        f.write(filler)
    daemon = os.path.join(build, "heartbeat-generator")
    argv = ["unshare", "--net", "sh", "-c", 'ip link set lo up && exec "$0" "$@"', daemon,
            "-c", config]
    out_path = os.path.join(directory, "stdout")
    with open(out_path, "wb") as out, open(os.path.join(directory, "stderr"), "wb") as err:
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=err)
    try:
        def lines():
            with open(out_path, "rb") as f:
                return f.read().count(b"\n")
        first = wait_until(lambda: lines() >= 1, FIRST_LINE_SECONDS)
        handed_over = wait_until(lambda: running_program(proc.pid) == emitter_of(daemon), 30)
        program = running_program(proc.pid) if proc.poll() is None else None
        wait_until(lambda: lines() >= 3, LINES_SECONDS)
        before_signal = lines()
        proc.send_signal(signal.SIGTERM)
        status = proc.wait(timeout=EXIT_SECONDS)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=10)
    with open(out_path, "rb") as f:
        stdout = f.read()
    with open(os.path.join(directory, "stderr"), "rb") as f:
        stderr = f.read()
    with open(events, "rb") as f:
        file_lines = f.read()
    backups = glob.glob(os.path.join(directory, "out", "events-*.log"))
    assert len(backups) == 1, backups
    with open(backups[0], "rb") as f:
        backup = f.read()
    assert first, stderr
    return {"directory": directory, "daemon": daemon, "handed_over": handed_over, "program": program,
            "before_signal": before_signal, "status": status, "stdout": stdout,
            "stderr": stderr, "file": file_lines, "backup": backup, "filler": filler}


@pytest.fixture(scope="module")
def runs(arm64_build, amd64_build, binfmt, tmp_path_factory):
    """One run of each build, side by side."""
    need_root("runs the daemon in a network namespace (unshare --net)")
    return {name: smoke_run(build, str(tmp_path_factory.mktemp(name)))
            for name, build in (("arm64", arm64_build), ("amd64", amd64_build))}


@pytest.fixture(scope="module")
def pb2(tmp_path_factory):
    return meteringevents_pb2(str(tmp_path_factory.mktemp("proto")))


def test_programs_are_arm64(arm64_build):
    daemon = os.path.join(arm64_build, "heartbeat-generator")
    for program in (daemon, emitter_of(daemon)):
        described = run(["file", "-L", program]).stdout
        assert "ELF 64-bit LSB" in described and "ARM aarch64" in described, described


@pytest.mark.parametrize("arch", ["arm64", "amd64"])
def test_first_event_hand_over_rotation_and_final_event(runs, pb2, arch):
    r = runs[arch]
    # The same process now runs the emitter.
    assert r["handed_over"] and r["program"] == emitter_of(r["daemon"]), (r["program"], r["stderr"])
    # SIGTERM: one final event after the ones already written, exit 0.
    assert r["status"] == 0, r["stderr"]
    lines = r["stdout"].splitlines(keepends=True)
    assert len(lines) == r["before_signal"] + 1 >= 4, r["stdout"]
    events = parse_events(pb2, r["stdout"])
    assert len({e.id for e in events}) == len(events)
    assert [e.timestamp for e in events] == sorted(e.timestamp for e in events)
    assert events[0].version == 2
    assert [(i.id, i.type) for i in events[0].clusterInstanceHeartbeat.instances] == [
        ("i-0123456789abcdef0", "m6g.xlarge")]
    # The first event did not fit beside the filler: the filler went to the
    # one backup (named by its rotation time), and the file holds every event.
    assert r["backup"] == r["filler"]
    assert r["file"] == r["stdout"]
    assert b"emitter" not in r["stderr"], r["stderr"]


def test_lines_are_byte_identical_to_the_amd64_build(runs):
    masked = {arch: [VARIABLE_FIELDS.sub(b"", line) for line in r["stdout"].splitlines()]
              for arch, r in runs.items()}
    for arch in masked:
        assert masked[arch] and len(set(masked[arch])) == 1, masked[arch]
    assert masked["arm64"][0] == masked["amd64"][0]
    # Each masked field was there to mask: an id and a time stamp per line.
    for r in runs.values():
        for line in r["stdout"].splitlines():
            assert len(VARIABLE_FIELDS.findall(line)) == 2, line
    # The daemon's messages on standard error match too, but for the name of
    # each run's directory.
    messages = [r["stderr"].replace(r["directory"].encode(), b"DIR") for r in runs.values()]
    assert messages[0] == messages[1]
