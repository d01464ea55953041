"""The hand-over to the emitter: the steady state runs in the same process
with only the emitter's few libraries mapped; a stop request blocked across
the hand-over is still taken; without its emitter the daemon emits itself."""
import os
import signal
import subprocess

import pytest

from conftest import run
from daemon_layout import copy_daemon, emitter_of
from daemon_util import meteringevents_pb2, parse_events, write_config

pytestmark = pytest.mark.needs_root("runs the daemon in a network namespace (unshare --net)")

EVENT = {"InstanceID": "i-0123456789abcdef0", "InstanceType": "m5.xlarge",
         "InstanceIP": "10.1.2.3", "MeteredResourceCRN": "crn:example:cluster:0001",
         "ServiceType": "TAVRIN", "ServiceVersion": "7.2.17"}
FAILED = b"Metering heartbeat generator failed.\n"


@pytest.fixture(scope="session")
def pb2(tmp_path_factory):
    return meteringevents_pb2(str(tmp_path_factory.mktemp("proto")))


def mapped_files(pid):
    with open("/proc/%d/maps" % pid) as f:
        return {line.split()[-1] for line in f if len(line.split()) >= 6}


def stop_after_lines(d, count=1):
    assert d.wait_for(lambda: d.stdout().count(b"\n") >= count, timeout=15), d.stderr()
    d.signal(signal.SIGTERM)
    assert d.wait(timeout=10) == 0, d.stderr()


def test_steady_state_is_the_emitter_in_the_same_process(binary, daemon, tmp_path, pb2):
    config = write_config(str(tmp_path), EVENT, output={"period": "1"})
    d = daemon(["unshare", "--net", binary, "-c", config])
    assert d.wait_for(lambda: d.stdout().count(b"\n") >= 2, timeout=15), d.stderr()
    # Same process (the id the test started), now running the emitter under
    # the daemon's name, with neither libcurl nor libprotobuf mapped.
    assert os.path.realpath("/proc/%d/exe" % d.pid) == emitter_of(binary)
    with open("/proc/%d/comm" % d.pid) as f:
        assert f.read() == "heartbeat-gener\n"
    with open("/proc/%d/cmdline" % d.pid, "rb") as f:
        assert f.read().split(b"\0")[0] == binary.encode()
    libraries = {os.path.basename(p).split(".so")[0] for p in mapped_files(d.pid) if ".so" in p}
    assert libraries <= {"ld-linux-x86-64", "libc", "libm", "libgcc_s", "libstdc++"}, libraries
    stop_after_lines(d, 2)
    events = parse_events(pb2, d.stdout())
    assert len(events) >= 3
    with open(os.path.join(str(tmp_path), "out", "events.log"), "rb") as f:
        assert f.read() == d.stdout()
    assert b"emitter" not in d.stderr()


def test_without_its_emitter_the_daemon_emits_itself(binary, daemon, tmp_path, pb2):
    alone = copy_daemon(binary, str(tmp_path / "alone"), with_emitter=False)
    config = write_config(str(tmp_path), EVENT)
    d = daemon(["unshare", "--net", alone, "-c", config])
    stop_after_lines(d)
    assert len(parse_events(pb2, d.stdout())) == 2
    missing = emitter_of(alone)
    notice = ("Unable to start the emitter, emitting from this process: execve %s: "
              "no such file or directory\n" % missing).encode()
    assert notice in d.stderr()


def block_stop_signals():
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM})


def test_a_stop_request_blocked_across_the_exec_is_taken_after_the_first_event(
        binary, tmp_path, pb2):
    """As the daemon hands over: SIGTERM blocked and already pending when the
    emitter starts. It writes its first event, then takes the request."""
    line_path = tmp_path / "line"
    line_path.write_bytes(b", \"version\":1, \"serviceType\":\"TAVRIN\"}")
    events_path = str(tmp_path / "events.log")
    with open(line_path, "rb") as line:
        fd = line.fileno()
        os.set_inheritable(fd, True)

        def block_and_request_stop():
            block_stop_signals()
            os.kill(os.getpid(), signal.SIGTERM)  # pending until the handler is in place

        result = run([emitter_of(binary), "--period", "60", "--path", events_path,
                      "--max-megabytes", "1", "--backups", "1", "--line-fd", str(fd)],
                     preexec_fn=block_and_request_stop, pass_fds=(fd,))
    assert result.returncode == 0, result.stderr
    events = parse_events(pb2, result.stdout)
    assert [e.version for e in events] == [1, 1]
    with open(events_path, "rb") as f:
        assert f.read() == result.stdout


def test_the_emitter_refuses_a_command_line_it_was_not_handed(binary):
    result = run([emitter_of(binary), "--period", "60"])
    assert result.returncode == 1
    assert result.stderr.startswith(b"heartbeat-emitter: missing argument --path\n[")
    assert result.stderr.endswith(FAILED)
    assert result.stdout == b""
