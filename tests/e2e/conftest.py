"""Shared fixtures for the black-box tests of the real binary.

Every child process started through `daemon` is killed in teardown, and every
wait is bounded.
"""
import os
import signal
import subprocess
import time

import pytest

# The daemon honours the proxy variables for its metadata requests; tests that
# want a proxy set one themselves.
for _name in ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
    os.environ.pop(_name, None)

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BINARY = os.path.abspath(os.environ.get("HBGEN_BINARY", os.path.join(ROOT, "build", "heartbeat-generator")))


@pytest.fixture
def binary():
    assert os.path.exists(BINARY), "build the daemon first: " + BINARY
    return BINARY


class Daemon:
    """A started process with its output captured in files."""

    def __init__(self, argv, cwd, env=None, executable=None, stdin=subprocess.DEVNULL):
        self.out_path = os.path.join(cwd, "stdout.txt")
        self.err_path = os.path.join(cwd, "stderr.txt")
        self._out = open(self.out_path, "wb")
        self._err = open(self.err_path, "wb")
        self.proc = subprocess.Popen(argv, cwd=cwd, env=env, executable=executable, stdin=stdin,
                                     stdout=self._out, stderr=self._err)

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
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if predicate():
                return True
            time.sleep(interval)
        return predicate()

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


def run(argv, timeout=20, **kwargs):
    """Runs a command to completion (bounded) and returns the CompletedProcess."""
    return subprocess.run(argv, capture_output=True, timeout=timeout, **kwargs)
