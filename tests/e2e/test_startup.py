"""Start-up as users see it: the command line, the wait for the configuration
file, the fail-fast switch and the first missing value."""
import os
import re
import shutil
import tempfile
import time

import pytest

from conftest import run

GEN_USAGE = (
    'usage: gen [-h|--help] -c|--configFile "<value>" [-f|--fail-on-config-error]\n'
    "\n"
    "           Program to generate periodic metering heartbeat events\n"
    "\n"
    "Arguments:\n"
    "\n"
    "  -h  --help                  Print help information\n"
    "  -c  --configFile            Path to heartbeat event configuration file\n"
    "  -f  --fail-on-config-error  With this flag, the heartbeat generator will fail\n"
    "                              fast if config file is not found. In its absence,\n"
    "                              the app will gracefully wait for the file to\n"
    "                              become available. Default: false\n"
    "\n"
)

LONG_USAGE_TAIL = (
    'usage: /usr/local/bin/gen [-h|--help] -c|--configFile "<value>"\n'
    "                          [-f|--fail-on-config-error]\n"
    "\n"
    "                          Program to generate periodic metering heartbeat\n"
    "                          events\n"
    "\n" + GEN_USAGE[GEN_USAGE.index("Arguments:"):]
)

FAILURE_LINE = re.compile(rb"^\[(\d+)\] Metering heartbeat generator failed\.$")


def test_help_goes_to_stdout_with_status_0(binary):
    for args in (["--help"], ["-c", "-h"], ["--bogus", "-h"]):
        result = run(["gen"] + args, executable=binary)
        assert result.returncode == 0
        assert result.stdout == (GEN_USAGE + "\n").encode()
        assert result.stderr == b""


def test_errors_go_to_stderr_with_status_1(binary):
    cases = [
        ([], "[-c|--configFile] is required"),
        (["-c"], "not enough arguments for -c|--configFile"),
        (["-c", "a", "-c", "b"], "[-c|--configFile] can only be present once"),
        (["-c", "a", "--bogus", "extra"], "unknown arguments --bogus extra"),
    ]
    for args, error in cases:
        result = run(["gen"] + args, executable=binary)
        assert result.returncode == 1, args
        assert result.stdout == b""
        assert result.stderr == (error + "\n" + GEN_USAGE).encode()


def test_long_invocation_name_wraps_usage(binary):
    result = run(["/usr/local/bin/gen", "-c", "a", "-x"], executable=binary)
    assert result.returncode == 1
    assert result.stderr == ("unknown arguments -x\n" + LONG_USAGE_TAIL).encode()


def test_fail_fast_on_missing_file(binary, tmp_path):
    path = str(tmp_path / "missing.ini")
    result = run([binary, "-f", "-c", path])
    assert result.returncode == 1
    assert result.stdout == b""
    lines = result.stderr.split(b"\n")
    assert lines[0] == ("Args passed to the app: {ConfigFile:%s FailOnConfigError:true}" % path).encode()
    assert lines[1] == b""
    assert lines[2] == ("Unable to read the configuration file: open %s: no such file or "
                        "directory" % path).encode()
    assert lines[3] == ("File %s not found" % path).encode()
    assert FAILURE_LINE.match(lines[4])
    assert lines[5:] == [b""]


AS_NOBODY = ["setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups"]


# How each kind of unreadable configuration names its reason.
UNREADABLE = {
    "directory": (lambda p: os.mkdir(p), "read {path}: is a directory"),
    "key_before_header": (lambda p: open(p, "w").write("# site\nperiod = 5\n[Output]\n"),
                          "parse {path}: line 2: option line before the first section header: "
                          "period = 5"),
    "root_only": (lambda p: (open(p, "w").write("[Output]\n"), os.chmod(p, 0o600)),
                  "open {path}: permission denied"),
}


@pytest.mark.parametrize("kind", sorted(UNREADABLE))
def test_an_unreadable_file_gives_its_reason_once(binary, daemon, copy_for_nobody, kind):
    """Fail-fast: the reason, then the not-found message. Waiting: the reason
    once, however many attempts fail for it, beside the unchanged notice."""
    if os.geteuid() != 0:
        pytest.skip("needs root: a network namespace and a file only root may read")
    directory = tempfile.mkdtemp(prefix="hbgen-unreadable-")
    try:
        os.chmod(directory, 0o755)
        path = os.path.join(directory, "hb.ini")
        make, reason = UNREADABLE[kind]
        make(path)
        reason = ("Unable to read the configuration file: " + reason.format(path=path)).encode()
        program = copy_for_nobody(binary)
        result = run(AS_NOBODY + [program, "-f", "-c", path])
        assert result.returncode == 1 and result.stdout == b""
        lines = result.stderr.split(b"\n")
        assert lines[2:4] == [reason, ("File %s not found" % path).encode()], result.stderr
        assert FAILURE_LINE.match(lines[4])

        d = daemon(AS_NOBODY + [program, "-c", path], cwd=directory)
        notice = ("File %s not found, will keep retrying...\n" % path).encode()
        assert d.wait_for(lambda: d.stdout() == notice * 2, timeout=12), d.stdout()
        assert d.stderr().split(b"\n")[2:] == [reason, b""], d.stderr()
    finally:
        shutil.rmtree(directory, ignore_errors=True)


def test_fail_fast_on_unparsable_file(binary, tmp_path):
    path = tmp_path / "bad.ini"
    path.write_text("period = 5\n[Output]\n")
    result = run([binary, "--fail-on-config-error", "--configFile", str(path)])
    assert result.returncode == 1
    assert b"File %s not found\n" % str(path).encode() in result.stderr


def test_missing_path_is_reported(binary, tmp_path):
    path = tmp_path / "hb.ini"
    path.write_text("[Output]\nMaxBytes = 1048576\n")
    result = run([binary, "-c", str(path)])
    assert result.returncode == 1
    assert result.stdout == b""
    lines = result.stderr.split(b"\n")
    assert lines[2] == b"Config file value 'Path' in section 'Output' not defined"
    match = FAILURE_LINE.match(lines[3])
    assert match
    assert lines[4:] == [b""]


def test_waits_for_file_that_appears(binary, daemon, tmp_path):
    path = tmp_path / "later.ini"
    d = daemon([binary, "-c", str(path)])
    notice = ("File %s not found, will keep retrying...\n" % path).encode()
    assert d.wait_for(lambda: d.stdout() == notice, timeout=5)
    path.write_text("[Output]\n")
    started = time.monotonic()
    d.wait(timeout=8)
    assert time.monotonic() - started < 6.5
    assert d.proc.returncode == 1
    assert d.stdout() == notice
    assert b"Config file value 'Path' in section 'Output' not defined\n" in d.stderr()
    assert d.stderr().startswith(b"Args passed to the app: {ConfigFile:%s FailOnConfigError:false}\n\n"
                                 % str(path).encode())


def test_failure_line_names_the_process(binary, daemon, tmp_path):
    d = daemon([binary, "-f", "-c", str(tmp_path / "none.ini")])
    d.wait(timeout=10)
    match = FAILURE_LINE.search(d.stderr().split(b"\n")[4])
    assert int(match.group(1)) == d.pid
