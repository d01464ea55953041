"""Black-box tests of the output file under hostile conditions: symbolic links
planted at its path, a disk that fills up and frees again, and a file left
ending in part of a line by a crash.

Like test_output.py they run output_driver, which sets up the heartbeat
logger exactly as start-up does and logs each line of its standard input as
one heartbeat. Every run is in a network namespace with only loopback.
"""
import json
import os
import subprocess
import time

import pytest

from conftest import run

TORN_TAIL_NOTICE = "Removed an incomplete last line of %d bytes from %s\n"


@pytest.fixture
def driver(binary):
    build_dir = os.environ.get("HBGEN_BUILD_DIR") or os.path.dirname(binary)
    path = os.path.join(build_dir, "output_driver")
    assert os.path.exists(path), "build output_driver first: " + path
    return path


def needs_root():
    if os.geteuid() != 0:
        pytest.skip("needs root (network and mount namespaces)")


def write_config(directory, path, backup_count=3):
    config = os.path.join(directory, "hbgen.ini")
    with open(config, "w") as f:
        f.write("[Output]\nPath = %s\nMaxBytes = 1048576\nBackupCount = %d\nperiod = 60\n"
                % (path, backup_count))
    return config


def heartbeat_lines(count, length=300, first=0):
    lines = []
    for n in range(first, first + count):
        head = '{"id":"%08d","pad":"' % n
        lines.append((head + "x" * (length - len(head) - 3) + '"}\n').encode())
    return lines


def in_netns(argv):
    return ["unshare", "--net", "--"] + argv


def read(path):
    with open(path, "rb") as f:
        return f.read()


def parsed_lines(content):
    """Every line of the file as JSON; fails the test on a line that is not."""
    assert content.endswith(b"\n") or content == b""
    return [json.loads(line) for line in content.splitlines()]


class Feeder:
    """output_driver fed line by line, with its output in files."""

    def __init__(self, argv, directory):
        self.out_path = os.path.join(directory, "driver.out")
        self.err_path = os.path.join(directory, "driver.err")
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=out, stderr=err)
        self.sent = 0

    def send(self, lines, timeout=20):
        """Sends the lines and waits (bounded) until standard output has them all."""
        data = b"".join(lines)
        self.proc.stdin.write(data)
        self.proc.stdin.flush()
        self.sent += len(data)
        deadline = time.monotonic() + timeout
        while os.path.getsize(self.out_path) < self.sent:
            assert self.proc.poll() is None, self.stderr()
            assert time.monotonic() < deadline, "driver did not take the lines"
            time.sleep(0.02)

    def stderr(self):
        return read(self.err_path)

    def finish(self):
        self.proc.stdin.close()
        return self.proc.wait(timeout=20)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)


@pytest.fixture
def feeders():
    started = []

    def start(argv, directory):
        feeder = Feeder(argv, directory)
        started.append(feeder)
        return feeder

    yield start
    for feeder in started:
        feeder.kill()


@pytest.mark.parametrize("target_exists", [True, False])
def test_symlink_at_the_path_is_never_followed(driver, tmp_path, target_exists):
    needs_root()
    target = tmp_path / "elsewhere" / "precious"
    target.parent.mkdir()
    if target_exists:
        target.write_bytes(b"precious\n")
    path = tmp_path / "events.log"
    os.symlink(target, path)
    config = write_config(tmp_path, path)
    lines = heartbeat_lines(3)

    result = run(in_netns([driver, config]), input=b"".join(lines))

    assert result.returncode == 0
    assert result.stdout == b"".join(lines)
    report = ("Failed to write to log, can't open new logfile: open %s: "
              "too many levels of symbolic links\n" % path).encode()
    assert result.stderr == report * 3
    assert os.readlink(path) == str(target)
    if target_exists:
        assert read(target) == b"precious\n"
    else:
        assert not target.exists()
    assert os.listdir(tmp_path / "elsewhere") == (["precious"] if target_exists else [])


def test_symlinked_directories_above_the_file_keep_working(driver, tmp_path):
    needs_root()
    (tmp_path / "real").mkdir()
    os.symlink(tmp_path / "real", tmp_path / "linked")
    config = write_config(tmp_path, tmp_path / "linked" / "events.log")
    lines = heartbeat_lines(8, length=200_000)  # 5 lines fill 1 MiB: one rotation

    result = run(in_netns([driver, config]), input=b"".join(lines))

    assert result.returncode == 0 and result.stderr == b""
    names = sorted(os.listdir(tmp_path / "real"))
    assert len(names) == 2 and names[1] == "events.log"
    assert read(tmp_path / "real" / names[0]) + read(tmp_path / "real" / "events.log") == \
        b"".join(lines)


def test_dangling_symlink_planted_at_the_path_is_not_followed(driver, tmp_path, feeders):
    needs_root()
    path = tmp_path / "events.log"
    victim = tmp_path / "victim"
    config = write_config(tmp_path, path)
    feeder = feeders(in_netns([driver, config]), tmp_path)
    first = heartbeat_lines(4, length=200_000)
    feeder.send(first)
    os.rename(path, tmp_path / "moved.log")
    os.symlink(victim, path)

    # The moved file is left at the next line: the link now at the path is
    # reported on every line, never followed.
    feeder.send(heartbeat_lines(2, length=200_000, first=4))

    assert feeder.finish() == 0
    assert not victim.exists()
    assert os.readlink(path) == str(victim)
    assert read(tmp_path / "moved.log") == b"".join(first)
    assert feeder.stderr() == (
        ("The output file %s was replaced by another; opening the new one\n" % path)
        + ("Failed to write to log, can't open new logfile: open %s: "
           "too many levels of symbolic links\n" % path) * 2).encode()


def test_full_disk_leaves_only_whole_lines_once_space_is_freed(driver, tmp_path, feeders):
    needs_root()
    disk = tmp_path / "disk"
    disk.mkdir()
    path = disk / "events.log"
    config = write_config(tmp_path, path)
    # 64 kB of file system, 40 kB of it taken by a filler that is removed
    # once the output file has filled the rest.
    script = ('mount -t tmpfs -o size=64k tmpfs "$0" && head -c 40960 /dev/zero >"$0/filler" '
              '&& exec "$1" "$2"')
    feeder = feeders(["unshare", "--mount", "--net", "sh", "-c", script, str(disk), driver,
                      config], tmp_path)
    # The driver's own view of the disk, which exists only in its mount namespace.
    inside = "/proc/%d/root%s" % (feeder.proc.pid, disk)
    crowded = heartbeat_lines(120)  # 36 kB for the 24 kB left
    spacious = heartbeat_lines(20, first=120)

    feeder.send(crowded)
    full_reports = feeder.stderr().splitlines()
    os.unlink(os.path.join(inside, "filler"))
    feeder.send(spacious)
    content = read(os.path.join(inside, "events.log"))

    assert feeder.finish() == 0
    assert full_reports
    assert set(feeder.stderr().splitlines()) == {
        b"Failed to write to log, write %s: no space left on device" % str(path).encode()}
    assert len(feeder.stderr().splitlines()) == len(full_reports)
    ids = [int(line["id"]) for line in parsed_lines(content)]
    whole = len(crowded) - len(full_reports)
    assert ids == list(range(whole)) + list(range(120, 140))


def test_torn_tail_is_cut_at_the_first_open(driver, tmp_path):
    needs_root()
    path = tmp_path / "events.log"
    kept = b"".join(heartbeat_lines(3))
    torn = heartbeat_lines(1, first=3)[0][:123]
    path.write_bytes(kept + torn)
    config = write_config(tmp_path, path)
    lines = heartbeat_lines(2, first=4)

    result = run(in_netns([driver, config]), input=b"".join(lines))

    assert result.returncode == 0
    assert result.stderr == (TORN_TAIL_NOTICE % (123, path)).encode()
    assert read(path) == kept + b"".join(lines)
    assert [int(line["id"]) for line in parsed_lines(read(path))] == [0, 1, 2, 4, 5]


def test_whole_file_is_left_as_it_is(driver, tmp_path):
    needs_root()
    path = tmp_path / "events.log"
    kept = b"".join(heartbeat_lines(3))
    path.write_bytes(kept)
    config = write_config(tmp_path, path)

    result = run(in_netns([driver, config]), input=heartbeat_lines(1, first=3)[0])

    assert result.returncode == 0 and result.stderr == b""
    assert read(path) == kept + heartbeat_lines(1, first=3)[0]
