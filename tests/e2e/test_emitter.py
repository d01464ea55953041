"""The hand-over to the emitter: the steady state runs in the same process,
under the command line the operator gave, with only the emitter's few
libraries mapped; a stop request blocked across the hand-over is still taken;
the emitter refuses a record it does not read; without its emitter the
daemon says so before instance discovery and emits itself."""
import os
import re
import signal

import pytest

from conftest import ROOT, run
from daemon_layout import copy_daemon, emitter_of
from daemon_util import parse_events, write_config
from netns_util import (METADATA_SERVER_ADDR, METADATA_SERVER_NAME, SILENT_DNS_ADDR,  # noqa: F401
                        netns)

pytestmark = pytest.mark.needs_root("runs the daemon in a network namespace (unshare --net)")

EVENT = {"InstanceID": "i-0123456789abcdef0", "InstanceType": "m5.xlarge",
         "InstanceIP": "10.1.2.3", "MeteredResourceCRN": "crn:example:cluster:0001",
         "ServiceType": "TAVRIN", "ServiceVersion": "7.2.17"}
FAILED = b"Metering heartbeat generator failed.\n"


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
        assert f.read() == b"\0".join([binary.encode(), b"-c", config.encode()]) + b"\0"
    libraries = {os.path.basename(p).split(".so")[0] for p in mapped_files(d.pid) if ".so" in p}
    assert libraries <= {"ld-linux-x86-64", "libc", "libm", "libgcc_s", "libstdc++"}, libraries
    stop_after_lines(d, 2)
    events = parse_events(pb2, d.stdout())
    assert len(events) >= 3
    with open(os.path.join(str(tmp_path), "out", "events.log"), "rb") as f:
        assert f.read() == d.stdout()
    assert b"emitter" not in d.stderr()


def open_files(pid):
    directory = "/proc/%d/fd" % pid
    return {os.readlink(os.path.join(directory, fd)) for fd in os.listdir(directory)}


def test_a_descriptor_inherited_at_the_hand_over_number_stays_open(binary, daemon, tmp_path):
    """The record takes descriptor 8 for the exec; what the daemon inherited
    there (a lock file, a supervisor's pipe) stays open in the emitter."""
    config = write_config(str(tmp_path), EVENT)
    held = str(tmp_path / "held")
    d = daemon(["unshare", "--net", "sh", "-c", 'exec "$0" "$@" 8>>"%s"' % held,
                binary, "-c", config])
    assert d.wait_for(lambda: d.stdout().count(b"\n") >= 1, timeout=15), d.stderr()
    assert os.path.realpath("/proc/%d/exe" % d.pid) == emitter_of(binary)
    assert held in open_files(d.pid)
    stop_after_lines(d)


GCP_ANSWERS = {
    "GET /computeMetadata/v1/instance/id": {"body": "4520031799277581759"},
    "GET /computeMetadata/v1/instance/machine-type": {"body": "projects/1/machineTypes/e2-medium"},
    # No address: the daemon resolves its own host name, through a DNS
    # server that never answers, and so is held there.
    "GET /computeMetadata/v1/instance/network-interfaces/0/forwarded-ips/": {"body": ""},
}
REPLACEMENT = """#!/bin/sh
echo ran > "$(dirname "$0")/replacement-ran"
exit %d
"""


def hold_in_discovery(netns, seconds):
    """Holds a daemon started in `netns` in instance discovery for about
    `seconds`: its host name is only in DNS, whose server never answers."""
    netns.serve(GCP_ANSWERS, address=METADATA_SERVER_ADDR)
    netns.silence_dns()
    with open(os.path.join(netns.etc_dir, "hosts"), "w") as f:
        f.write("127.0.0.1\tlocalhost\n%s\t%s\n" % (METADATA_SERVER_ADDR, METADATA_SERVER_NAME))
    with open(os.path.join(netns.etc_dir, "resolv.conf"), "w") as f:
        f.write("nameserver %s\noptions timeout:%d attempts:1\n" % (SILENT_DNS_ADDR, seconds))


@pytest.mark.parametrize("status", [0, 1])
def test_the_emitter_that_was_checked_is_the_one_that_runs(binary, daemon, tmp_path, netns, pb2,
                                                           status):
    """An emitter replaced (as a package upgrade does, by a rename) after the
    daemon's check and before its hand-over: the one checked runs."""
    copy = copy_daemon(binary, str(tmp_path / "installed"))
    emitter = emitter_of(copy)
    hold_in_discovery(netns, seconds=3)
    config = write_config(str(tmp_path), EVENT, output={"period": "1"})
    d = daemon(netns.argv([copy, "-c", config]))
    assert d.wait_for(lambda: b"Working on ip." in d.stderr(), timeout=15), d.stderr()
    staged = emitter + ".new"
    with open(staged, "w") as f:
        f.write(REPLACEMENT % status)
    os.chmod(staged, 0o755)
    os.rename(staged, emitter)

    assert d.wait_for(lambda: d.stdout().count(b"\n") >= 2, timeout=15), d.stderr()
    # The emitter that was checked, whose name is now the replacement's.
    assert os.readlink("/proc/%d/exe" % d.pid) == emitter + " (deleted)"
    stop_after_lines(d, 2)
    assert not os.path.exists(os.path.join(os.path.dirname(emitter), "replacement-ran"))
    assert len(parse_events(pb2, d.stdout())) >= 3
    assert b"Unable to start the emitter" not in d.stderr(), d.stderr()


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
    # Said before instance discovery's lookups, not after them.
    assert d.stderr().index(notice) < d.stderr().index(b"Retrieving "), d.stderr()


HANDOVER_FD = 8


def handover_record(fields, header=b"heartbeat-handover 1 0.0.0-test\n"):
    """A hand-over record as the daemon writes it: the header, then each
    field as "<name> <length>\\n<value>\\n"."""
    record = header
    for name, value in fields:
        record += b"%s %d\n%s\n" % (name, len(value), value)
    return record


def hand_over(record_path, then=None):
    """The preexec function that puts the record file on the hand-over
    descriptor (kept open: the caller passes close_fds=False), then runs
    `then`."""
    def put():
        fd = os.open(record_path, os.O_RDONLY)
        os.dup2(fd, HANDOVER_FD)
        os.close(fd)
        if then is not None:
            then()
    return put


def block_and_request_stop():
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM})
    os.kill(os.getpid(), signal.SIGTERM)  # pending until the handler is in place


def test_a_stop_request_blocked_across_the_exec_is_taken_after_the_first_event(
        binary, tmp_path, pb2):
    """As the daemon hands over: SIGTERM blocked and already pending when the
    emitter starts. It writes its first event, then takes the request."""
    events_path = str(tmp_path / "events.log")
    record = tmp_path / "record"
    record.write_bytes(handover_record([
        (b"period", b"60"), (b"path", events_path.encode()), (b"max-megabytes", b"1"),
        (b"backups", b"1"), (b"line", b", \"version\":1, \"serviceType\":\"TAVRIN\"}")]))
    result = run([emitter_of(binary), "-c", "/etc/heartbeat.ini"],
                 preexec_fn=hand_over(str(record), block_and_request_stop), close_fds=False)
    assert result.returncode == 0, result.stderr
    events = parse_events(pb2, result.stdout)
    assert [e.version for e in events] == [1, 1]
    with open(events_path, "rb") as f:
        assert f.read() == result.stdout


# A record of another format comes from a package upgraded between the
# daemon's start and its hand-over: a restart mends it, so its status is not
# 1, which the systemd unit does not restart after.
@pytest.mark.parametrize("record, message, status", [
    (None, b"heartbeat-emitter: no hand-over record: stat descriptor 8: bad file descriptor", 1),
    (b"heartbeat-handover 2 9.0.0\nperiod 2\n60\n",
     b"heartbeat-emitter: hand-over record of format 2 from heartbeat-generator 9.0.0, but this "
     b"emitter (heartbeat-generator %s) reads format 1: restart the daemon after an upgrade", 75),
], ids=["no record", "another format"])
def test_the_emitter_refuses_a_record_it_does_not_read(binary, tmp_path, record, message, status):
    preexec = None
    if record is not None:
        (tmp_path / "record").write_bytes(record)
        preexec = hand_over(str(tmp_path / "record"))
    # Without a record nothing of the test runner's may be inherited: a
    # descriptor it happens to hold at the hand-over number would be read
    # as the record.
    result = run([emitter_of(binary), "-c", "/etc/heartbeat.ini"], preexec_fn=preexec,
                 close_fds=record is None)
    assert result.returncode == status
    if b"%s" in message:
        message = message % package_version().encode()
    assert result.stderr.startswith(message + b"\n["), result.stderr
    assert result.stderr.endswith(FAILED)
    assert result.stdout == b""


def package_version():
    """The project's version, from the top-level CMakeLists.txt."""
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        return re.search(r"project\(\S+ VERSION (\S+)", f.read()).group(1)
