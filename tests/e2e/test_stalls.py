"""A stop request is taken whatever the daemon is waiting for, and a standard
output that nobody reads holds back neither the output file nor the stop.

A FIFO at the output file's path with no reader, a pipe on standard output
(and standard error) that is never read or read one byte a second, and a
socket whose reader comes back only after the stop request: in each case
SIGTERM gives the final event where a destination can take it, and exit
status 0, within a few seconds; no line is torn on any stream.
"""
import fcntl
import json
import os
import re
import signal
import socket
import subprocess
import threading
import time

import pytest

from conftest import wait_until
from daemon_util import write_config
from test_daemon import V1, clean_env, isolated

pytestmark = pytest.mark.needs_root("runs the daemon in a network namespace (unshare --net)")

F_SETPIPE_SZ = 1031
STOP_WITHIN = 5.0  # seconds; the daemon's own bound is well under one


def count_lines(path):
    try:
        with open(path, "rb") as f:
            return f.read().count(b"\n")
    except FileNotFoundError:
        return 0


def read(path):
    with open(path, "rb") as f:
        return f.read()


def assert_whole_json_lines(data):
    """Every line that begins like an event is one; nothing after the last newline."""
    assert data.endswith(b"\n"), data[-200:]
    events = [json.loads(line) for line in data.splitlines() if line.startswith(b"{")]
    assert all(event["id"] for event in events)
    return events


def stop_and_wait(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        return proc.wait(timeout=STOP_WITHIN)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout=10)
        pytest.fail("SIGTERM was not taken within %.0f s" % STOP_WITHIN)


@pytest.mark.parametrize("path_setting", ["configured", "empty"])
def test_fifo_without_reader_at_the_output_path(binary, tmp_path, path_setting):
    env = clean_env()
    if path_setting == "configured":
        fifo = tmp_path / "out" / "events.log"
        fifo.parent.mkdir()
        config = write_config(str(tmp_path), V1, {"period": "1"}, path_key=str(fifo))
    else:
        # Anyone may plant a FIFO at the fallback name in a shared directory.
        env["TMPDIR"] = str(tmp_path)
        fifo = tmp_path / ("%s-events.log" % os.path.basename(binary))
        config = write_config(str(tmp_path), V1, {"period": "1"})
        with open(config) as f:
            text = f.read()
        with open(config, "w") as f:
            f.write(re.sub(r"(?m)^Path = .*$", "Path =", text))
    os.mkfifo(fifo)
    out, err = tmp_path / "stdout", tmp_path / "stderr"
    with open(out, "wb") as o, open(err, "wb") as e:
        proc = subprocess.Popen(isolated(binary, "-c", config), stdout=o, stderr=e, env=env)
    try:
        assert wait_until(lambda: count_lines(out) >= 2, 10), read(err)
        assert stop_and_wait(proc) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=10)
    events = assert_whole_json_lines(read(out))
    assert len(events) >= 3  # the first, at least one tick, the final event
    assert os.path.exists(fifo) and not os.path.isfile(fifo)  # left where it was
    assert b"Failed to write to log, " in read(err)
    assert b"no such device or address" in read(err)


@pytest.mark.parametrize("stderr_to", ["file", "same pipe"])
def test_unread_standard_output(binary, tmp_path, stderr_to):
    # Lines of some 3.3 KB in a pipe of one page: the second line finds no room.
    event = dict(V1, ServiceVersion="7." + "1" * 3000)
    path = tmp_path / "out" / "events.log"
    config = write_config(str(tmp_path), event, {"period": "1"}, path_key=str(path))
    read_end, write_end = os.pipe()
    fcntl.fcntl(write_end, F_SETPIPE_SZ, 4096)
    err_path = tmp_path / "stderr"
    err = open(err_path, "wb") if stderr_to == "file" else None
    try:
        proc = subprocess.Popen(isolated(binary, "-c", config), stdout=write_end,
                                stderr=err if err else write_end, env=clean_env())
    finally:
        os.close(write_end)
        if err:
            err.close()
    try:
        # The file keeps its lines while standard output takes none.
        assert wait_until(lambda: count_lines(path) >= 4, 15), \
            read(err_path) if stderr_to == "file" else b""
        assert stop_and_wait(proc) == 0
        lines_in_file = len(assert_whole_json_lines(read(path)))
        assert lines_in_file >= 5  # the final event reached the file
        fcntl.fcntl(read_end, fcntl.F_SETFL, os.O_NONBLOCK)
        piped = os.read(read_end, 1 << 20)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=10)
        os.close(read_end)
    piped_events = assert_whole_json_lines(piped)
    assert 1 <= len(piped_events) < lines_in_file
    if stderr_to == "file":
        diagnostics = read(err_path)
        assert (b"Failed to write to log, write /dev/stdout: resource temporarily unavailable\n"
                in diagnostics), diagnostics


def read_slowly(read_end, got, stop):
    """Reads one byte a second until stop is set, like a reader that stalls."""
    while not stop.wait(1.0):
        got.extend(os.read(read_end, 1))


@pytest.mark.parametrize("version_length,pipe_pages", [(5000, 4), (1000, 1)])
def test_reader_stalled_at_the_stop_gets_no_torn_line(binary, tmp_path, version_length,
                                                      pipe_pages):
    # A pipe read one byte a second fills within a few lines; the stop comes
    # while it is full. Lines longer than PIPE_BUF are the ones the kernel
    # would take in part.
    event = dict(V1, ServiceVersion="7." + "1" * version_length)
    path = tmp_path / "out" / "events.log"
    config = write_config(str(tmp_path), event, {"period": "1"}, path_key=str(path))
    read_end, write_end = os.pipe()
    fcntl.fcntl(write_end, F_SETPIPE_SZ, pipe_pages * 4096)
    err_path = tmp_path / "stderr"
    with open(err_path, "wb") as err:
        proc = subprocess.Popen(isolated(binary, "-c", config), stdout=write_end, stderr=err,
                                env=clean_env())
    os.close(write_end)
    got, stop = bytearray(), threading.Event()
    reader = threading.Thread(target=read_slowly, args=(read_end, got, stop))
    reader.start()
    try:
        assert wait_until(lambda: b"resource temporarily unavailable" in read(err_path), 20), \
            read(err_path)
        assert stop_and_wait(proc) == 0
    finally:
        stop.set()
        reader.join()
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=10)
    fcntl.fcntl(read_end, fcntl.F_SETFL, os.O_NONBLOCK)
    try:
        while True:
            chunk = os.read(read_end, 1 << 16)
            if not chunk:
                break
            got.extend(chunk)
    except BlockingIOError:
        pass
    os.close(read_end)
    events = assert_whole_json_lines(bytes(got))
    assert events and (bytes(got).index(b"\n") > 4096) == (version_length > 4096)
    assert len(assert_whole_json_lines(read(path))) > len(events)


def test_line_taken_in_part_by_a_socket_ends_at_the_stop(binary, tmp_path):
    # A TCP socket takes part of a line when its buffers fill; the daemon
    # gives the rest its time at the stop, and the reader, back within that
    # time, reads whole lines to the end.
    event = dict(V1, ServiceVersion="7." + "1" * 5000)
    path = tmp_path / "out" / "events.log"
    config = write_config(str(tmp_path), event, {"period": "1"}, path_key=str(path))
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    sender = socket.create_connection(listener.getsockname())
    sender.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4096)
    receiver, _ = listener.accept()
    listener.close()
    err_path = tmp_path / "stderr"
    with open(err_path, "wb") as err:
        proc = subprocess.Popen(isolated(binary, "-c", config), stdout=sender.fileno(),
                                stderr=err, env=clean_env())
    sender.close()
    got = bytearray()
    try:
        assert wait_until(lambda: b"resource temporarily unavailable" in read(err_path), 20), \
            read(err_path)
        proc.send_signal(signal.SIGTERM)
        time.sleep(0.2)  # the reader comes back a moment after the stop request
        receiver.settimeout(STOP_WITHIN)
        while True:
            chunk = receiver.recv(1 << 16)
            if not chunk:
                break
            got.extend(chunk)
        assert proc.wait(timeout=STOP_WITHIN) == 0
    finally:
        receiver.close()
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=10)
    assert_whole_json_lines(bytes(got))
