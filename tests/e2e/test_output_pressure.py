"""Black-box tests of the output file under pressure: something at its path
that is not a regular file, the process's file size limit, a full disk seen
by a real follower of the file, the file or its directory removed or moved
away while lines are written, and two rotations in one millisecond.

Like test_output_faults.py they run output_driver, which sets up the heartbeat
logger exactly as start-up does and logs each line of its standard input as
one heartbeat. Every run is in a network namespace with only loopback.
"""
import calendar
import ctypes
import os
import socket
import stat
import struct
import subprocess
import time

import pytest

import conftest
from conftest import run
from test_output_faults import (driver, feeders, heartbeat_lines, in_netns,  # noqa: F401
                                needs_root, parsed_lines, read, write_config)

FAILED = "Failed to write to log, %s\n"
REMOVED = "The output file %s was removed or moved away; starting a new one\n"
REPLACED = "The output file %s was replaced by another; opening the new one\n"


def wait_until(predicate, timeout=20, what="the condition"):
    assert conftest.wait_until(predicate, timeout, 0.02), "timed out waiting for " + what


class ChangeWatch:
    """Change notifications of one file (inotify IN_MODIFY), which is what
    wakes a follower such as tail -F to read it."""

    IN_MODIFY = 0x2

    def __init__(self, path):
        libc = ctypes.CDLL(None, use_errno=True)
        self.fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        if libc.inotify_add_watch(self.fd, os.fsencode(str(path)), self.IN_MODIFY) < 0:
            os.close(self.fd)
            raise OSError(ctypes.get_errno(), "inotify_add_watch %s" % path)

    def changes(self):
        """How many change events came since the last call (consecutive ones
        may be merged into one)."""
        count = 0
        while True:
            try:
                data = os.read(self.fd, 65536)
            except BlockingIOError:
                return count
            offset = 0
            while offset < len(data):
                _, mask, _, length = struct.unpack_from("iIII", data, offset)
                offset += 16 + length
                count += 1 if mask & self.IN_MODIFY else 0

    def close(self):
        os.close(self.fd)


def report_count(feeder):
    return len(feeder.stderr().splitlines())


def make_socket(path):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.bind(str(path))
    sock.close()


@pytest.mark.parametrize("kind,make,refused", [
    ("FIFO without a reader", lambda path: os.mkfifo(path, 0o600), True),
    ("socket", make_socket, True),
    ("null device", lambda path: os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(1, 3)), False),
])
def test_path_that_is_not_a_regular_file_is_neither_waited_for_nor_moved(
        driver, tmp_path, kind, make, refused):
    needs_root()
    path = tmp_path / "events.log"
    make(path)
    before = os.lstat(path)
    config = write_config(tmp_path, path)
    lines = heartbeat_lines(6, length=200_000)  # 5 fill 1 MiB: the sixth rotates

    result = run(in_netns([driver, config]), input=b"".join(lines), timeout=10)

    assert result.returncode == 0
    assert result.stdout == b"".join(lines)
    error = "can't open new logfile: open %s: no such device or address" % path
    assert result.stderr == ((FAILED % error).encode() * len(lines) if refused else b"")
    after = os.lstat(path)
    assert (after.st_ino, after.st_mode) == (before.st_ino, before.st_mode)
    assert sorted(os.listdir(tmp_path)) == ["events.log", "hbgen.ini"]


def test_line_past_the_file_size_limit_is_refused_before_any_of_it_is_written(
        driver, tmp_path, feeders):
    needs_root()
    path = tmp_path / "events.log"
    kept = heartbeat_lines(60)  # 18,000 bytes already there
    path.write_bytes(b"".join(kept))
    config = write_config(tmp_path, path)
    feeder = feeders(in_netns(["prlimit", "--fsize=20000", "--", driver, config]), tmp_path)
    fitting = heartbeat_lines(6, first=60)  # up to 19,800 bytes
    refused = heartbeat_lines(4, first=66)
    watch = ChangeWatch(path)
    try:
        feeder.send(fitting)
        wait_until(lambda: os.path.getsize(path) == 19_800, what="the fitting lines")
        watch.changes()

        feeder.send(refused)
        wait_until(lambda: report_count(feeder) == len(refused), what="the reports")
        changes = watch.changes()
    finally:
        watch.close()

    assert feeder.finish() == 0
    assert feeder.stderr() == (FAILED % ("write %s: file too large" % path)).encode() * 4
    assert changes == 0, "a reader was woken to read bytes that were taken back"
    assert read(path) == b"".join(kept + fitting)


def fill(path):
    """Writes zeros to path until the file system is full."""
    with open(path, "wb", buffering=0) as f:
        block = b"\0" * 4096
        try:
            while True:
                f.write(block)
        except OSError:
            pass
    # Whatever a last partial block left is taken too.
    with open(path, "ab", buffering=0) as f:
        try:
            while True:
                f.write(b"\0")
        except OSError:
            pass


def test_follower_reads_every_line_whole_and_once_through_a_full_disk(driver, tmp_path, feeders):
    """tail -F follows the file on a small tmpfs (in a private mount
    namespace) that fills up and frees again three times. Lines that find no
    room are refused whole: the file never changes for them, so no follower
    is woken to read bytes that are later taken back."""
    needs_root()
    disk = tmp_path / "disk"
    disk.mkdir()
    path = disk / "events.log"
    config = write_config(tmp_path, path)
    script = 'mount -t tmpfs -o size=1m tmpfs "$0" && exec "$1" "$2"'
    feeder = feeders(["unshare", "--mount", "--net", "sh", "-c", script, str(disk), driver,
                      config], tmp_path)
    # The driver's view of the disk, which exists only in its mount namespace.
    inside = "/proc/%d/root%s" % (feeder.proc.pid, disk)
    sent = 0

    def send(count):
        nonlocal sent
        feeder.send(heartbeat_lines(count, first=sent))
        sent += count

    send(1)
    wait_until(lambda: os.path.exists(os.path.join(inside, "events.log")), what="the file")
    tail_out, tail_err = tmp_path / "tail.out", tmp_path / "tail.err"
    with open(tail_out, "wb") as out, open(tail_err, "wb") as err:
        # The driver's root and working directory too: in a chroot, the mount
        # namespace's own root is not where the driver's disk is mounted.
        tail = subprocess.Popen(["nsenter", "-t", str(feeder.proc.pid), "-m", "-n", "-r", "-w",
                                 "--", "tail", "-F", "-n", "+1", str(path)],
                                stdin=subprocess.DEVNULL, stdout=out, stderr=err)
    watch = ChangeWatch(os.path.join(inside, "events.log"))
    try:
        for _ in range(3):
            fill(os.path.join(inside, "filler"))
            # Lines go on into the space reserved ahead until it is used up.
            reports = report_count(feeder)
            for _ in range(40):
                send(10)
                if report_count(feeder) > reports:
                    break
            assert report_count(feeder) > reports, "the disk never filled"
            wait_until(lambda: report_count(feeder) == sent - len(parsed_lines(
                read(os.path.join(inside, "events.log")))), what="the last report")
            watch.changes()
            reports = report_count(feeder)
            send(5)
            wait_until(lambda: report_count(feeder) == reports + 5, what="5 reports")
            assert watch.changes() == 0, "a refused line changed the file"
            os.unlink(os.path.join(inside, "filler"))
            send(5)
        content = read(os.path.join(inside, "events.log"))
        wait_until(lambda: read(tail_out).endswith(heartbeat_lines(1, first=sent - 1)[0]),
                   what="tail to read the last line")
    finally:
        watch.close()
        tail.kill()
        tail.wait(timeout=10)

    assert feeder.finish() == 0
    no_space = (FAILED % ("write %s: no space left on device" % path)).encode()
    assert set(feeder.stderr().splitlines(keepends=True)) == {no_space}
    ids = [int(line["id"]) for line in parsed_lines(content)]
    assert ids == sorted(set(ids)) and len(ids) + report_count(feeder) == sent
    assert read(tail_out) == content
    assert b"truncated" not in read(tail_err)


def remove_file(path):
    os.unlink(path)


def remove_directory(path):
    subprocess.run(["rm", "-rf", str(path.parent)], check=True, timeout=10)


def move_away(path):
    os.rename(path, str(path) + ".1")


def move_away_and_create(path):
    """What logrotate's create mode does."""
    os.rename(path, str(path) + ".1")
    path.write_bytes(b"")
    os.chmod(path, 0o640)


# How the driver learns that the file lost its name: the inotify watch on
# the open file, or (without /proc/PID/fd to reach the file by its descriptor) a
# look at the path before every line.
NOTICES = {
    "watched": lambda argv: in_netns(argv),
    # Only the process's own descriptor directory is hidden (the shell's pid
    # is the driver's after exec): the rest of /proc stays, as sanitizer
    # runtimes read their executable's name there.
    "looked up": lambda argv: ["unshare", "--mount", "--net", "sh", "-c",
                               'mount -t tmpfs none /proc/$$/fd && exec "$@"', "sh"] + argv,
}


@pytest.mark.parametrize("notices", sorted(NOTICES))
@pytest.mark.parametrize("act,notice,mode", [
    (remove_file, REMOVED, 0o600),
    (remove_directory, REMOVED, 0o600),
    (move_away, REMOVED, 0o600),
    (move_away_and_create, REPLACED, 0o640),
], ids=["file removed", "directory removed", "moved away", "moved away, new file made"])
def test_lines_after_the_file_vanished_go_to_the_path(driver, tmp_path, feeders, act, notice,
                                                      mode, notices):
    needs_root()
    path = tmp_path / "logs" / "events.log"
    config = write_config(tmp_path, path)
    feeder = feeders(NOTICES[notices]([driver, config]), tmp_path)
    before, after = heartbeat_lines(3), heartbeat_lines(4, first=3)
    feeder.send(before)
    wait_until(lambda: path.exists() and os.path.getsize(path) == len(b"".join(before)),
               what="the first lines in the file")

    act(path)
    feeder.send(after)

    assert feeder.finish() == 0
    assert feeder.stderr() == (notice % path).encode()
    assert read(path) == b"".join(after)
    assert stat.S_IMODE(os.stat(path).st_mode) == mode
    assert stat.S_IMODE(os.stat(path.parent).st_mode) == 0o755
    if os.path.exists(str(path) + ".1"):
        assert read(str(path) + ".1") == b"".join(before)


def backup_name(millis):
    seconds, ms = divmod(millis, 1000)
    return "events-%s.%03d.log" % (time.strftime("%Y-%m-%dT%H-%M-%S", time.gmtime(seconds)), ms)


def test_rotations_never_replace_a_backup(driver, tmp_path):
    """Two of every three backup names of the coming seconds are taken
    already (as after a clock stepped back); each line over half the size
    limit rotates the file."""
    needs_root()
    directory = tmp_path / "logs"
    directory.mkdir()
    now = int(time.time() * 1000)
    planted = [backup_name(ms) for ms in range(now - 1000, now + 15_000) if ms % 3]
    for name in planted:
        (directory / name).write_bytes(b"planted\n")
    config = write_config(tmp_path, directory / "events.log", backup_count=0)
    lines = heartbeat_lines(12, length=600_000)

    result = run(in_netns([driver, config]), input=b"".join(lines))

    assert result.returncode == 0 and result.stderr == b""
    assert int(time.time() * 1000) < now + 15_000, "the run outlasted the planted names"
    names = sorted(os.listdir(directory))
    assert [name for name in names if read(directory / name) == b"planted\n"] == planted
    planted_names = set(planted)
    ours = [name for name in names if name != "events.log" and name not in planted_names]
    assert len(ours) == len(lines) - 1
    # By name, the backups hold the lines in order, and the file the last one.
    assert b"".join(read(directory / name) for name in ours + ["events.log"]) == b"".join(lines)


def faketime_library():
    for directory in ("/usr/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/usr/lib"):
        path = os.path.join(directory, "faketime", "libfaketimeMT.so.1")
        if os.path.exists(path):
            return path
    pytest.skip("needs libfaketime (scripts/install-deps.sh installs it)")


def backup_contents(directory):
    return sorted(read(directory / name) for name in os.listdir(directory)
                  if name != "events.log")


@pytest.mark.parametrize("case", ["clock stepped back", "file dated in the future"])
def test_backups_kept_hold_the_newest_lines(driver, tmp_path, feeders, case):
    """With two backups kept and every line rotating the file, the backups
    left are the two lines before the last, whatever the names say: after
    the wall clock was stepped back an hour (the monotonic clock untouched),
    and beside a backup-named file of the year 2099."""
    needs_root()
    directory = tmp_path / "logs"
    directory.mkdir()
    config = write_config(tmp_path, directory / "events.log", backup_count=2)
    lines = heartbeat_lines(7, length=600_000)
    argv = [driver, config]
    if case == "clock stepped back":
        offset = tmp_path / "faketime"
        offset.write_text("+0\n")
        argv = ["env", "LD_PRELOAD=" + faketime_library(), "FAKETIME_TIMESTAMP_FILE=%s" % offset,
                "FAKETIME_NO_CACHE=1", "DONT_FAKE_MONOTONIC=1"] + argv
    else:
        (directory / "events-2099-01-01T00-00-00.000.log").write_bytes(b"planted\n")
    feeder = feeders(in_netns(argv), str(tmp_path))
    for n, line in enumerate(lines):
        if n == 4 and case == "clock stepped back":
            offset.write_text("-3600\n")
        feeder.send([line])
    conftest.wait_until(lambda: backup_contents(directory) == sorted(lines[4:6]), 10, 0.05)
    assert backup_contents(directory) == sorted(lines[4:6]), sorted(os.listdir(directory))
    assert read(directory / "events.log") == lines[6]
    assert feeder.finish() == 0 and feeder.stderr() == b""
    if case == "clock stepped back":  # the step reached the names
        stamps = [name[len("events-"):-len(".mmm.log")] for name in os.listdir(directory)
                  if name != "events.log"]
        assert all(calendar.timegm(time.strptime(stamp, "%Y-%m-%dT%H-%M-%S")) < time.time() - 1800
                   for stamp in stamps), stamps
