"""Configuration paths that never end or never finish: a FIFO, a character
device that reads forever, and a file far larger than any configuration.
Each is treated like an unreadable file: the fail-fast switch ends the daemon
at once with the not-found message, and without it the retry notice appears
and waiting goes on. The daemon's resident memory is watched throughout, so a
daemon that reads without bound is stopped long before it could exhaust the
machine."""
import os
import re
import time

import pytest

from netns_util import netns_supported

FAILURE_LINE = re.compile(rb"^\[(\d+)\] Metering heartbeat generator failed\.$")
# Far above what the daemon needs before its configuration is read.
MEMORY_LIMIT_KIB = 256 * 1024
SEVENTEEN_MIB = 17 * 1024 * 1024


@pytest.fixture(autouse=True)
def isolation():
    if not netns_supported():
        pytest.skip("needs root to run the daemon in a network namespace")


def fifo(tmp_path):
    path = str(tmp_path / "config.fifo")
    os.mkfifo(path)
    return path


def dev_zero(tmp_path):
    return "/dev/zero"


def oversized_file(tmp_path):
    """A readable configuration padded with comment lines to 17 MiB."""
    path = str(tmp_path / "huge.ini")
    head = b"[Output]\nPath = %s\n" % str(tmp_path / "events.log").encode()
    comment = b"#" + b"x" * 1022 + b"\n"
    with open(path, "wb") as f:
        f.write(head)
        f.write(comment * ((SEVENTEEN_MIB - len(head)) // len(comment) + 1))
    return path


PATHS = {"fifo": fifo, "dev_zero": dev_zero, "oversized_file": oversized_file}


def resident_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except (FileNotFoundError, ProcessLookupError):
        pass
    return 0


def watch(d, until, timeout):
    """Polls until() for at most timeout seconds, killing the daemon if its
    memory passes the limit; returns until()'s last value."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if until():
            return True
        rss = resident_kib(d.pid)
        if rss > MEMORY_LIMIT_KIB:
            d.proc.kill()
            pytest.fail("the daemon grew to %d KiB while reading its configuration" % rss)
        time.sleep(0.01)
    return until()


@pytest.mark.parametrize("kind", sorted(PATHS))
def test_fail_fast_gives_the_not_found_message(binary, daemon, tmp_path, kind):
    path = PATHS[kind](tmp_path)
    d = daemon(["unshare", "--net", binary, "-f", "-c", path])
    assert watch(d, lambda: d.proc.poll() is not None, timeout=10), "the daemon did not end"
    assert d.proc.returncode == 1
    assert d.stdout() == b""
    lines = d.stderr().split(b"\n")
    assert lines[0] == ("Args passed to the app: {ConfigFile:%s FailOnConfigError:true}" % path).encode()
    assert lines[1] == b""
    assert lines[2].startswith(("Unable to read the configuration file: read %s: " % path).encode())
    assert lines[3] == ("File %s not found" % path).encode()
    assert FAILURE_LINE.match(lines[4])
    assert lines[5:] == [b""]


@pytest.mark.parametrize("kind", sorted(PATHS))
def test_without_fail_fast_the_daemon_keeps_retrying(binary, daemon, tmp_path, kind):
    path = PATHS[kind](tmp_path)
    d = daemon(["unshare", "--net", binary, "-c", path])
    notice = ("File %s not found, will keep retrying...\n" % path).encode()
    assert watch(d, lambda: d.stdout() == notice, timeout=5), (d.stdout(), d.stderr())
    # Still waiting, and within its memory, a moment later; teardown kills it.
    assert not watch(d, lambda: d.proc.poll() is not None, timeout=0.5)
    lines = d.stderr().split(b"\n")
    assert lines[:2] == [
        ("Args passed to the app: {ConfigFile:%s FailOnConfigError:false}" % path).encode(), b""]
    assert lines[2].startswith(("Unable to read the configuration file: read %s: " % path).encode())
    assert lines[3:] == [b""]
