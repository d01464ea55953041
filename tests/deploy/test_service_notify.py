"""The daemon's reports to systemd, seen from the manager's end: a datagram
socket named by NOTIFY_SOCKET, as systemd gives a Type=notify service. The
real daemon, in a network namespace with only loopback."""
import os
import select
import signal
import socket
import subprocess
import time

import pytest

from conftest import binary, need_root
from daemon_util import wait_until

CONFIG = """[Output]
Path = {out}
MaxBytes = 1048576
BackupCount = 1
period = {period}

[Event]
InstanceID = i-0notify0test00001
InstanceType = m5.large
InstanceIP = 127.0.0.1
MeteredResourceCRN = crn:notify-test:resource:0001
ServiceType = TAVRIN
ServiceVersion = 7.2.17
"""


@pytest.fixture
def start(tmp_path):
    """start(period, notify_socket) -> (process, events path); every process
    is ended at teardown."""
    need_root("network namespaces")
    started = []

    def start_daemon(period, notify_socket, out=None):
        out = out or tmp_path / "events.log"
        config = tmp_path / "heartbeat.ini"
        config.write_text(CONFIG.format(out=out, period=period))
        env = dict(os.environ, NOTIFY_SOCKET=notify_socket)
        proc = subprocess.Popen(["unshare", "--net", binary(), "-f", "-c", str(config)],
                                env=env, stdout=subprocess.DEVNULL,
                                stderr=open(tmp_path / "stderr.txt", "wb"))
        started.append(proc)
        return proc, out

    yield start_daemon
    for proc in started:
        if proc.poll() is None:
            proc.kill()
        proc.wait(timeout=10)


def receive(manager, timeout):
    ready, _, _ = select.select([manager], [], [], timeout)
    return manager.recv(4096).decode() if ready else None


def test_ready_after_the_first_event_then_alive_after_every_tick(start, tmp_path):
    path = str(tmp_path / "notify")
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as manager:
        manager.bind(path)
        proc, out = start(period=2, notify_socket=path)
        # The watchdog limit: three periods and a margin of 10 s.
        assert receive(manager, 15) == \
            "READY=1\nSTATUS=Writing events to %s\nWATCHDOG_USEC=16000000" % out
        # Ready means written: the first event was in the file before.
        assert out.read_bytes().count(b"\n") == 1
        started = time.monotonic()
        assert receive(manager, 5) == "WATCHDOG=1"
        assert receive(manager, 5) == "WATCHDOG=1"
        assert time.monotonic() - started >= 2  # one a period, not a burst
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=10) == 0
    assert out.read_bytes().count(b"\n") == 4  # first, two ticks, final


def test_a_manager_that_is_gone_is_said_once_and_costs_no_event(start, tmp_path):
    proc, out = start(period=1, notify_socket=str(tmp_path / "nobody-listens"))
    assert wait_until(lambda: out.exists() and out.read_bytes().count(b"\n") >= 3, timeout=15), \
        "fewer than 3 events in 15 s"
    proc.send_signal(signal.SIGTERM)
    assert proc.wait(timeout=10) == 0
    stderr = (tmp_path / "stderr.txt").read_text()
    assert stderr.count("Unable to notify the service manager: sendto "
                        f"{tmp_path / 'nobody-listens'}: no such file or directory") == 1, stderr


def test_ready_waits_for_the_file_whose_error_is_the_status(start, tmp_path):
    """An output file that can't be written: the events still reach standard
    output, the status names the file's error, and the daemon is ready only
    once the file took a line."""
    path = str(tmp_path / "notify")
    blocker = tmp_path / "blocker"
    blocker.write_text("")  # a regular file where the file's directory should be
    out = blocker / "events.log"
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as manager:
        manager.bind(path)
        proc, _ = start(period=1, notify_socket=path, out=out)
        failed = receive(manager, 15)
        assert failed.startswith("STATUS=Output file write failed: ") and \
            failed.endswith(": not a directory"), failed
        # Ticks go on, with liveness only: the same error is not told again.
        for _ in range(2):
            assert receive(manager, 5) == "WATCHDOG=1"
        blocker.unlink()
        reports = [receive(manager, 5) for _ in range(2)]
        assert "READY=1\nSTATUS=Writing events to %s\nWATCHDOG_USEC=13000000" % out in reports, \
            reports
        assert out.read_bytes().count(b"\n") == 1  # ready once the file took a line
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=10) == 0
    stderr = (tmp_path / "stderr.txt").read_text()
    assert "Failed to write to log, " in stderr, stderr
