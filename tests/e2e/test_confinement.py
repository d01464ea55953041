"""The steady state's confinement, from inside the running daemon: a
preloaded library tries, on a signal, what a process taken over through a
fault would try (a socket, a connection, a program, /etc/passwd, a file
outside the output directory, tracing another process); each is refused,
and the lines keep coming on every tick."""
import os
import signal
import socket
import subprocess

import pytest

from conftest import ROOT
from daemon_util import write_config

pytestmark = pytest.mark.needs_root("runs the daemon in a network namespace (unshare --net)")

BUILD_DIR = os.environ.get("HBGEN_BUILD_DIR", os.path.join(ROOT, "build"))
PROBE = os.path.join(BUILD_DIR, "confinement_probe.so")
EVENT = {"InstanceID": "i-0123456789abcdef0", "InstanceType": "m5.xlarge",
         "InstanceIP": "10.1.2.3", "MeteredResourceCRN": "crn:example:cluster:0001",
         "ServiceType": "TAVRIN", "ServiceVersion": "7.2.17"}
# What each attempt must meet: the filter's EPERM, or Landlock's EACCES for
# paths.
REFUSED = {"socket": "EPERM", "connect": "EPERM", "execve": "EPERM",
           "read_etc_passwd": "EACCES", "create_outside": "EACCES", "ptrace": "EPERM"}


def kernel_confines():
    with open("/proc/self/status") as f:
        if "Seccomp:" not in f.read():
            return False
    # A Landlock ruleset's version, asked through the raw call.
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    return libc.syscall(444, None, ctypes.c_size_t(0), ctypes.c_uint32(1)) > 0


@pytest.fixture
def victim():
    """Another process; torn down after the daemon, which may trace it."""
    process = subprocess.Popen(["sleep", "120"])
    yield process.pid
    process.kill()
    process.wait(timeout=10)


@pytest.fixture
def peer(tmp_path):
    path = str(tmp_path / "peer.sock")
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(path)
    yield path
    sock.close()


def test_the_steady_state_is_refused_what_it_must_not_do(binary, victim, peer, daemon, tmp_path):
    if not kernel_confines():
        pytest.skip("the kernel offers no seccomp or no Landlock")
    assert os.path.exists(PROBE), "build the probe library first: " + PROBE
    config = write_config(str(tmp_path), EVENT, output={"period": "1"})
    report = str(tmp_path / "report")
    outside = str(tmp_path / "outside.txt")
    env = dict(os.environ, LD_PRELOAD=PROBE, HBGEN_PROBE_FD="9", HBGEN_PROBE_PEER=peer,
               HBGEN_PROBE_OUTSIDE=outside, HBGEN_PROBE_VICTIM=str(victim))
    d = daemon(["unshare", "--net", "sh", "-c", 'exec "$0" "$@" 9>"%s"' % report,
                binary, "-c", config], env=env)
    assert d.wait_for(lambda: d.stdout().count(b"\n") >= 2, timeout=15), d.stderr()

    d.signal(signal.SIGUSR2)
    assert d.wait_for(lambda: open(report).read().count("\n") >= len(REFUSED), timeout=10), \
        (open(report).read(), d.stderr())
    outcomes = dict(line.split(" ", 1) for line in open(report).read().splitlines())
    assert outcomes == REFUSED
    assert not os.path.exists(outside)

    # Still emitting, one line a tick, to both destinations.
    before = d.stdout().count(b"\n")
    assert d.wait_for(lambda: d.stdout().count(b"\n") >= before + 3, timeout=6), d.stderr()
    d.signal(signal.SIGTERM)
    assert d.wait(timeout=10) == 0, d.stderr()
    with open(os.path.join(str(tmp_path), "out", "events.log"), "rb") as f:
        assert f.read() == d.stdout()
