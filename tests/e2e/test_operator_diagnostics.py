"""What an operator reads when a configuration or an output file is wrong:
a warning for every section and key the daemon never reads, and, when
standard error is the journal's stream, each diagnostic line with its
syslog priority while event lines stay as they are."""
import os
import re
import signal
import subprocess

import pytest

from conftest import run
from daemon_util import wait_until

FAILURE_LINE = re.compile(rb"^(<3>)?\[(\d+)\] Metering heartbeat generator failed\.$")

TYPOS = """[Output]
MaxBytes = 1048576
Peroid = 60
[ Event ]
MeteredResourceCRN = crn:example:resource:0001
[Event]
ServiceConfiguraton = LOW_LATENCY_STORAGE
ServiceType = TAVRIN
"""
TYPO_WARNINGS = [
    b"Config file value 'Peroid' in section 'Output' on line 3 is never read",
    b"Config file section ' Event ' on line 4 is never read",
    b"Config file value 'ServiceConfiguraton' in section 'Event' on line 7 is never read",
]

FULL = """[Output]
Path = %(path)s
MaxBytes = 1048576
BackupCount = 1
period = 1
[Event]
InstanceID = i-0journal0test0001
InstanceType = m5.large
InstanceIP = 127.0.0.1
MeteredResourceCRN = crn:example:resource:0001
ServiceType = TAVRIN
ServiceVersion = 7.2.17
"""


@pytest.fixture(autouse=True)
def isolation():
    if os.geteuid() != 0:
        pytest.skip("needs root: the daemon runs in a network namespace")


def test_each_unread_section_and_key_is_warned_of_once_with_its_line(binary, tmp_path):
    config = tmp_path / "hb.ini"
    config.write_text(TYPOS)
    result = run([binary, "-f", "-c", str(config)])
    assert result.returncode == 1
    lines = result.stderr.split(b"\n")
    # After the arguments, before the first missing value.
    assert lines[2:5] == TYPO_WARNINGS, result.stderr
    assert lines[5] == b"Config file value 'Path' in section 'Output' not defined"


def start(binary, tmp_path, config_text, journal):
    """The daemon with standard error in a file; journal: whether
    JOURNAL_STREAM names that file (else another one). Returns (process,
    stdout path, stderr path)."""
    config = tmp_path / "hb.ini"
    config.write_text(config_text)
    out_path, err_path = tmp_path / "stdout.txt", tmp_path / "stderr.txt"
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        st = os.stat(err_path if journal else config)
        env = dict(os.environ, JOURNAL_STREAM="%d:%d" % (st.st_dev, st.st_ino))
        env.pop("NOTIFY_SOCKET", None)
        proc = subprocess.Popen(["unshare", "--net", binary, "-f", "-c", str(config)],
                                stdout=out, stderr=err, env=env)
    return proc, out_path, err_path


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
    try:
        return proc.wait(timeout=10)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=10)


@pytest.mark.parametrize("journal", [True, False], ids=["journal", "elsewhere"])
def test_failures_carry_priorities_only_on_the_journals_stream(binary, tmp_path, journal):
    proc, _, err_path = start(binary, tmp_path, TYPOS, journal)
    try:
        assert proc.wait(timeout=10) == 1
    finally:
        stop(proc)
    lines = err_path.read_bytes().split(b"\n")
    prefix = (lambda n, line: b"<%d>" % n + line) if journal else (lambda n, line: line)
    assert lines[0] == prefix(6, b"Args passed to the app: {ConfigFile:%s FailOnConfigError:true}"
                              % str(tmp_path / "hb.ini").encode())
    assert lines[1:5] == [prefix(6, b"")] + [prefix(4, w) for w in TYPO_WARNINGS]
    assert lines[5] == prefix(3, b"Config file value 'Path' in section 'Output' not defined")
    match = FAILURE_LINE.match(lines[6])
    assert match and bool(match.group(1)) == journal, lines[6]
    assert lines[7:] == [b""]


def test_event_lines_stay_unprefixed_and_a_failed_file_write_is_an_error(binary, tmp_path):
    (tmp_path / "blocker").write_text("")
    path = tmp_path / "blocker" / "events.log"  # below a regular file: never written
    proc, out_path, err_path = start(binary, tmp_path, FULL % {"path": path}, journal=True)
    try:
        assert wait_until(lambda: out_path.read_bytes().count(b"\n") >= 2, timeout=20), \
            err_path.read_bytes()
    finally:
        assert stop(proc) == 0
    for line in out_path.read_bytes().splitlines():
        assert line.startswith(b'{"id":"'), line
    failures = [line for line in err_path.read_bytes().splitlines() if b"Failed to write" in line]
    assert failures and all(line.startswith(b"<3>Failed to write to log, ") and
                            line.endswith(b": not a directory")
                            for line in failures), failures
    assert all(line.startswith((b"<3>", b"<4>", b"<6>"))
               for line in err_path.read_bytes().splitlines())
