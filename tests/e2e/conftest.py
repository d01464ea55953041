"""Shared fixtures for the black-box tests of the real binary.

Every child process started through `daemon` is killed in teardown, and every
wait is bounded.

Tests that need root (namespaces, switching users) skip with their reason when
run as another user: mark them `@pytest.mark.needs_root("reason")`, or call
`require_root("reason")`; a command started through `daemon` or `run` inside
a namespace (unshare, ip netns) skips on its own. Every other command started
through `daemon` or `run` gets a network namespace of its own with no
interface up, so no run of the daemon reaches beyond the machine.
"""
import ctypes
import os
import shutil
import signal
import subprocess
import tempfile

import pytest

from daemon_util import wait_until  # noqa: F401  (the tests' one bounded wait)

# The daemon honours the proxy variables and the platforms' metadata endpoint
# variables for its metadata requests; tests that want one set it themselves.
for _name in ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
              "no_proxy", "NO_PROXY", "AWS_EC2_METADATA_SERVICE_ENDPOINT",
              "AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE", "AWS_EC2_METADATA_DISABLED",
              "GCE_METADATA_HOST"):
    os.environ.pop(_name, None)

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BINARY = os.path.abspath(os.environ.get("HBGEN_BINARY", os.path.join(ROOT, "build", "heartbeat-generator")))


@pytest.fixture
def binary():
    assert os.path.exists(BINARY), "build the daemon first: " + BINARY
    return BINARY


def pytest_configure(config):
    config.addinivalue_line("markers", "needs_root(reason): runs only as root, skipped otherwise")


def pytest_runtest_setup(item):
    marker = item.get_closest_marker("needs_root")
    if marker is not None:
        require_root(marker.args[0] if marker.args else "")


def require_root(reason):
    """Skips the calling test, with its reason, unless it runs as root."""
    if os.geteuid() != 0:
        pytest.skip("needs root: " + reason if reason else "needs root")


# Commands that enter namespaces, which only root may create here.
_NAMESPACE_COMMANDS = ("unshare", "nsenter", "ip")
_CLONE_NEWUSER = 0x10000000
_CLONE_NEWNET = 0x40000000


def _enter_own_network():
    """In the child before exec: a network namespace of its own, with no
    interface up, so that nothing the program does can leave the machine (a
    user namespace too when not root, which lets any user make one)."""
    flags = _CLONE_NEWNET if os.geteuid() == 0 else _CLONE_NEWNET | _CLONE_NEWUSER
    if ctypes.CDLL(None, use_errno=True).unshare(flags) != 0:
        raise OSError(ctypes.get_errno(), "unshare")


def _isolation_for(argv, then=None):
    """The preexec function that starts argv in a network namespace and then
    runs `then` (the caller's own, e.g. dropping privileges); only `then` when
    argv is itself a namespace command (which needs root)."""
    command = os.path.basename(str(argv[0])) if argv else ""
    if command in _NAMESPACE_COMMANDS:
        require_root("starts %s, and only root may create namespaces here" % command)
        return then

    def isolate():
        _enter_own_network()
        if then is not None:
            then()
    return isolate


@pytest.fixture(scope="session")
def copy_for_nobody():
    """copy_for_nobody(path) -> a copy of the file that every user can run.

    A test that runs a program as user nobody can't reach the build tree when
    the repository lies in a private directory (a clone under /root, mode
    0700), so it runs a copy kept in a directory under /tmp (mode 0755),
    removed at the end of the session.
    """
    directory = tempfile.mkdtemp(prefix="hbgen-for-nobody-", dir="/tmp")
    os.chmod(directory, 0o755)
    copies = {}

    def copy(path):
        path = os.path.abspath(path)
        if path not in copies:
            slot = os.path.join(directory, str(len(copies)))  # no clash between equal names
            os.mkdir(slot)
            os.chmod(slot, 0o755)
            copies[path] = shutil.copy2(path, slot)
            os.chmod(copies[path], 0o755)
        return copies[path]

    yield copy
    shutil.rmtree(directory, ignore_errors=True)


class Daemon:
    """A started process with its output captured in files."""

    def __init__(self, argv, cwd, env=None, executable=None, stdin=subprocess.DEVNULL):
        self.out_path = os.path.join(cwd, "stdout.txt")
        self.err_path = os.path.join(cwd, "stderr.txt")
        self._out = open(self.out_path, "wb")
        self._err = open(self.err_path, "wb")
        self.proc = subprocess.Popen(argv, cwd=cwd, env=env, executable=executable, stdin=stdin,
                                     stdout=self._out, stderr=self._err,
                                     preexec_fn=_isolation_for(argv))

    @property
    def pid(self):
        return self.proc.pid

    def stdout(self):
        with open(self.out_path, "rb") as f:
            return f.read()

    def stderr(self):
        with open(self.err_path, "rb") as f:
            return f.read()

    def wait_for(self, predicate, timeout=10.0, interval=0.05):
        """Polls predicate() until it is true; bounded by timeout seconds."""
        return wait_until(predicate, timeout, interval)

    def signal(self, signum=signal.SIGTERM):
        self.proc.send_signal(signum)

    def wait(self, timeout=10.0):
        return self.proc.wait(timeout=timeout)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)
        self._out.close()
        self._err.close()


@pytest.fixture
def daemon(tmp_path):
    """Starts processes: daemon(argv, **kwargs) -> Daemon; all killed at teardown."""
    started = []

    def start(argv, cwd=None, **kwargs):
        d = Daemon(argv, cwd=str(cwd or tmp_path), **kwargs)
        started.append(d)
        return d

    yield start
    for d in started:
        d.kill()


def run(argv, timeout=20, preexec_fn=None, **kwargs):
    """Runs a command to completion (bounded), in a network namespace of its
    own unless it enters one itself, and returns the CompletedProcess."""
    return subprocess.run(argv, capture_output=True, timeout=timeout,
                          preexec_fn=_isolation_for(argv, preexec_fn), **kwargs)
