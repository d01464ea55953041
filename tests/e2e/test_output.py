"""Black-box tests of the heartbeat output: standard output, the output file
and its faults, and the Output section's start-up checks.

The line path is driven by output_driver, a test binary that sets up the
heartbeat logger exactly as start-up does and logs each line of its standard
input as one heartbeat. The start-up checks run the daemon itself, always in
a network namespace of its own.
"""
import os
import shutil
import signal
import stat
import subprocess
import tempfile

import pytest

from conftest import run

NOBODY = 65534
ROTATION_NOTICE = b"Log rotation filesize < 1MB rounded up to 1MB\n"


@pytest.fixture
def driver(binary, copy_for_nobody):
    build_dir = os.environ.get("HBGEN_BUILD_DIR") or os.path.dirname(binary)
    path = os.path.join(build_dir, "output_driver")
    assert os.path.exists(path), "build output_driver first: " + path
    return copy_for_nobody(path)  # some tests run it as nobody


@pytest.fixture
def shared_dir():
    """A directory that user nobody can reach, removed at teardown."""
    path = tempfile.mkdtemp(prefix="hbgen-output-")
    os.chmod(path, 0o755)
    yield path
    shutil.rmtree(path, ignore_errors=True)


def needs_root():
    if os.geteuid() != 0:
        pytest.skip("needs root (mount namespaces, user switching)")


def write_config(directory, path, max_bytes="1048576", backup_count="3", extra=""):
    config = os.path.join(directory, "hbgen.ini")
    with open(config, "w") as f:
        f.write("[Output]\nPath = %s\nMaxBytes = %s\n%speriod = 60\n" % (path, max_bytes, extra))
        if backup_count is not None:
            f.write("BackupCount = %s\n" % backup_count)
    os.chmod(config, 0o644)
    return config


def heartbeat_lines(count, length=120):
    lines = []
    for n in range(count):
        head = '{"id":"%08d","pad":"' % n
        lines.append((head + "x" * (length - len(head) - 3) + '"}\n').encode())
    return lines


def as_nobody():
    os.setgroups([])
    os.setgid(NOBODY)
    os.setuid(NOBODY)
    os.umask(0o022)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def feed(argv, lines, **kwargs):
    return run(argv, input=b"".join(lines), **kwargs)


def test_each_line_reaches_stdout_and_file_identically(driver, tmp_path):
    path = tmp_path / "out" / "hb" / "events.log"
    config = write_config(tmp_path, path)
    lines = heartbeat_lines(20)

    result = feed([driver, config], lines, preexec_fn=lambda: os.umask(0o022))

    assert result.returncode == 0
    assert result.stderr == b""
    assert result.stdout == b"".join(lines)
    assert read(path) == b"".join(lines)
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    for directory in (tmp_path / "out", tmp_path / "out" / "hb"):
        assert stat.S_IMODE(os.stat(directory).st_mode) == 0o755
    assert os.listdir(path.parent) == ["events.log"]


def test_nothing_on_disk_before_the_first_line(driver, tmp_path):
    config = write_config(tmp_path, tmp_path / "out" / "events.log")
    result = feed([driver, config], [])
    assert result.returncode == 0
    assert not (tmp_path / "out").exists()


def test_closed_stdout_still_feeds_the_file(driver, tmp_path):
    path = tmp_path / "events.log"
    config = write_config(tmp_path, path)
    lines = heartbeat_lines(5)

    result = feed(["/bin/sh", "-c", 'exec "$0" "$1" >&-', driver, config], lines)

    assert result.returncode == 0
    assert result.stderr == b"Failed to write to log, write /dev/stdout: bad file descriptor\n" * 5
    assert read(path) == b"".join(lines)


def test_broken_pipe_on_stdout_ends_the_process(driver, tmp_path):
    config = write_config(tmp_path, tmp_path / "events.log")
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        proc = subprocess.Popen([driver, config], stdin=subprocess.PIPE, stdout=write_end,
                                stderr=subprocess.PIPE)
    finally:
        os.close(write_end)
    try:
        _, err = proc.communicate(b"".join(heartbeat_lines(3)), timeout=20)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=10)
    assert proc.returncode == -signal.SIGPIPE
    assert err == b""


@pytest.mark.parametrize("case", ["missing directory", "file", "directory at path",
                                  "unsearchable directory"])
def test_file_faults_are_reported_while_stdout_gets_every_line(driver, shared_dir, case):
    needs_root()
    locked = os.path.join(shared_dir, "locked")
    os.mkdir(locked, 0o555)
    os.chmod(locked, 0o555)  # root-owned, not writable for nobody
    os.mkdir(os.path.join(locked, "events.log"))
    os.mkdir(os.path.join(locked, "private"), 0o700)
    path, error = {
        "missing directory": (
            os.path.join(locked, "sub", "events.log"),
            "can't make directories for new logfile: mkdir %s/sub: permission denied" % locked),
        "file": (
            os.path.join(locked, "events2.log"),
            "can't open new logfile: open %s/events2.log: permission denied" % locked),
        "directory at path": (
            os.path.join(locked, "events.log"),
            "can't open new logfile: open %s/events.log: is a directory" % locked),
        "unsearchable directory": (
            os.path.join(locked, "private", "events.log"),
            "error getting log file info: stat %s/private/events.log: permission denied" % locked),
    }[case]
    config = write_config(shared_dir, path)
    lines = heartbeat_lines(4)

    result = feed([driver, config], lines, preexec_fn=as_nobody)

    assert result.returncode == 0
    assert result.stdout == b"".join(lines)
    assert result.stderr == ("Failed to write to log, %s\n" % error).encode() * 4
    assert sorted(os.listdir(locked)) == ["events.log", "private"]
    assert os.listdir(os.path.join(locked, "events.log")) == []


def test_read_only_file_is_moved_aside_and_replaced_with_its_mode(driver, shared_dir):
    needs_root()
    directory = os.path.join(shared_dir, "logs")
    os.mkdir(directory)
    os.chown(directory, NOBODY, NOBODY)
    path = os.path.join(directory, "events.log")
    with open(path, "wb") as f:
        f.write(b"old\n")
    os.chown(path, NOBODY, NOBODY)
    os.chmod(path, 0o400)
    config = write_config(shared_dir, path)
    lines = heartbeat_lines(3)

    result = feed([driver, config], lines, preexec_fn=as_nobody)

    assert result.returncode == 0
    assert result.stderr == b""
    names = sorted(os.listdir(directory))
    assert len(names) == 2 and names[1] == "events.log"
    assert names[0].startswith("events-") and names[0].endswith(".log")
    assert read(os.path.join(directory, names[0])) == b"old\n"
    assert read(path) == b"".join(lines)
    info = os.stat(path)
    assert (stat.S_IMODE(info.st_mode), info.st_uid, info.st_gid) == (0o400, NOBODY, NOBODY)


def test_full_disk_is_reported_and_stdout_gets_every_line(driver, tmp_path):
    needs_root()
    disk = tmp_path / "disk"
    disk.mkdir()
    path = disk / "events.log"
    copy = tmp_path / "copy.log"
    config = write_config(tmp_path, path)
    lines = heartbeat_lines(400, length=300)  # 120 kB onto a 64 kB file system
    script = ('mount -t tmpfs -o size=64k tmpfs "$1" && "$2" "$3"; rc=$?; '
              'cp "$4" "$5"; exit $rc')

    result = feed(["unshare", "-m", "sh", "-c", script, "sh", str(disk), driver, config,
                   str(path), str(copy)], lines)

    assert result.returncode == 0, result.stderr
    assert result.stdout == b"".join(lines)
    report = b"Failed to write to log, write %s: no space left on device\n" % str(path).encode()
    failures = result.stderr.splitlines(keepends=True)
    assert failures and set(failures) == {report}
    content = read(copy)
    assert 0 < len(content) <= 64 * 1024
    whole = content.count(b"\n")
    assert whole + len(failures) == len(lines)
    # The lines that made it are whole and in order; at most the part of the
    # first failing line that the disk took follows them.
    kept = b"".join(lines[:whole])
    assert content.startswith(kept)
    assert lines[whole].startswith(content[len(kept):])


# The daemon's start-up checks of the Output section.

def start_daemon(daemon, binary, tmp_path, **config):
    config_file = write_config(tmp_path, tmp_path / "out" / "events.log", **config)
    return daemon(["unshare", "--net", binary, "-c", config_file])


def finish(proc):
    """Waits (bounded) until the daemon has ended or written a heartbeat."""
    proc.wait_for(lambda: proc.proc.poll() is not None or proc.stdout(), timeout=30)
    if proc.proc.poll() is None:
        proc.signal(signal.SIGTERM)
        proc.wait(timeout=20)


@pytest.mark.parametrize("max_bytes,backup_count,message", [
    ("10MB", "3", "Expected Output.MaxBytes to be an integer type: "
                  "'ParseInt: parsing \"10MB\": invalid syntax'"),
    ("1e6", "3", "Expected Output.MaxBytes to be an integer type: "
                 "'ParseInt: parsing \"1e6\": invalid syntax'"),
    ("1_000", "3", "Expected Output.MaxBytes to be an integer type: "
                   "'ParseInt: parsing \"1_000\": invalid syntax'"),
    ("", "3", "Expected Output.MaxBytes to be an integer type: "
              "'ParseInt: parsing \"\": invalid syntax'"),
    ("9" * 20, "3", "Expected Output.MaxBytes to be an integer type: "
                    "'ParseInt: parsing \"%s\": value out of range'" % ("9" * 20)),
    ("2097152", "0x3", "Expected Output.BackupCount to be an integer type: "
                       "'ParseInt: parsing \"0x3\": invalid syntax'"),
])
def test_unconvertible_numbers_end_the_daemon(daemon, binary, tmp_path, max_bytes, backup_count,
                                              message):
    proc = start_daemon(daemon, binary, tmp_path, max_bytes=max_bytes, backup_count=backup_count)
    assert proc.wait(timeout=20) == 1
    expected = "%s\n[%d] Metering heartbeat generator failed.\n" % (message, proc.pid)
    assert proc.stderr().endswith(expected.encode())
    assert ROTATION_NOTICE not in proc.stderr()
    assert proc.stdout() == b""
    assert not (tmp_path / "out").exists()


def test_missing_backup_count_is_reported_after_the_rounding_notice(daemon, binary, tmp_path):
    proc = start_daemon(daemon, binary, tmp_path, max_bytes="-5", backup_count=None)
    assert proc.wait(timeout=20) == 1
    expected = (ROTATION_NOTICE + b"Config file value 'BackupCount' in section 'Output' not defined\n"
                + b"[%d] Metering heartbeat generator failed.\n" % proc.pid)
    assert proc.stderr().endswith(expected)


@pytest.mark.parametrize("max_bytes,notice", [
    ("1048575", True), ("0", True), (" 1048576 ", False), ("+2097151", False)])
def test_rounding_notice(daemon, binary, tmp_path, max_bytes, notice):
    proc = start_daemon(daemon, binary, tmp_path, max_bytes=max_bytes)
    finish(proc)
    assert (ROTATION_NOTICE in proc.stderr()) == notice
    assert b"Expected Output" not in proc.stderr()
