"""The systemd unit, judged by systemd-analyze: its exposure score, `verify`
against the installed package, and a system call filter that allows every
call the real daemon makes."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

import pytest

from conftest import DEPLOY, UNIT, binary, need_root, require_tool, run

HERE = os.path.dirname(os.path.abspath(__file__))
MAX_EXPOSURE = 1.5


def unit_settings(name):
    """The values of every `name=` line of the unit, in order."""
    values = []
    with open(UNIT) as f:
        for line in f:
            key, sep, value = line.strip().partition("=")
            if sep and key == name:
                values.append(value.strip())
    return values


def syscall_groups():
    """{"@group": [entries]} as systemd-analyze lists them; an entry is a
    system call or another group."""
    text = run([require_tool("systemd-analyze"), "syscall-filter"]).stdout
    groups, current = {}, None
    for line in text.splitlines():
        if line.startswith("@"):
            current = groups.setdefault(line.strip(), [])
        elif current is not None and line.strip() and not line.strip().startswith("#"):
            current.append(line.strip())
    return groups


def expand(entry, groups):
    if not entry.startswith("@"):
        return {entry}
    assert entry in groups, "unknown system call group " + entry
    names = set()
    for member in groups[entry]:
        names |= expand(member, groups)
    return names


def allowed_syscalls():
    """The calls the unit's SystemCallFilter= lines allow, combined as systemd
    does: the first line is an allow list, and each later line adds to it or,
    with a leading "~", takes away from it."""
    groups = syscall_groups()
    allowed = set()
    lines = unit_settings("SystemCallFilter")
    assert lines and not lines[0].startswith("~"), "the filter must be an allow list"
    for value in lines:
        deny = value.startswith("~")
        names = set()
        for entry in value.lstrip("~").split():
            names |= expand(entry, groups)
        allowed = allowed - names if deny else allowed | names
    return allowed


def test_exposure_is_at_most_the_goal(tmp_path):
    analyze = require_tool("systemd-analyze")
    # The offline check needs the binary only to exist; any will do.
    unit = tmp_path / "heartbeat-generator.service"
    text = open(UNIT).read().replace("/usr/bin/heartbeat-generator", binary())
    unit.write_text(text)
    result = run([analyze, "security", "--offline=true", "--no-pager", str(unit)])
    match = re.search(r"Overall exposure level for heartbeat-generator\.service: ([0-9.]+) (\w+)",
                      result.stdout)
    assert match, result.stdout + result.stderr
    assert float(match.group(1)) <= MAX_EXPOSURE, result.stdout


def test_verify_passes_against_the_installed_package(installed_root, tmp_path):
    """`systemd-analyze verify` checks that ExecStart's binary exists and that
    the man page of Documentation= opens: it runs against a copy of the unit
    whose paths point into the throw-away root the package was installed in."""
    analyze = require_tool("systemd-analyze")
    require_tool("man")
    root = str(installed_root)
    text = open(os.path.join(root, "lib/systemd/system/heartbeat-generator.service")).read()
    assert text == open(UNIT).read()
    text = text.replace("/usr/bin/heartbeat-generator", root + "/usr/bin/heartbeat-generator")
    text = text.replace("/etc/heartbeat-generator/", root + "/etc/heartbeat-generator/")
    unit = tmp_path / "heartbeat-generator.service"
    unit.write_text(text)
    env = dict(os.environ, MANPATH=os.path.join(root, "usr", "share", "man"),
               SYSTEMD_LOG_LEVEL="notice")
    result = run([analyze, "verify", str(unit)], env=env)
    ours = [line for line in (result.stdout + result.stderr).splitlines()
            if "heartbeat-generator" in line]
    assert result.returncode == 0 and not ours, result.stdout + result.stderr


def test_unit_keeps_the_operational_settings():
    for name, value in (("After", "network-online.target"), ("Wants", "network-online.target"),
                        ("Restart", "always"), ("LogsDirectory", "heartbeat-generator"),
                        ("ProtectSystem", "strict"), ("KillSignal", "SIGTERM"),
                        # Ready after the first event; the daemon arms the
                        # watchdog itself. SIGPIPE keeps its default effect.
                        ("Type", "notify"), ("IgnoreSIGPIPE", "no")):
        assert value in unit_settings(name), (name, unit_settings(name))
    assert int(unit_settings("TimeoutStopSec")[0]) >= 10
    # The configuration's output file lies in the one writable directory.
    config = open(os.path.join(DEPLOY, "heartbeat.ini")).read()
    assert "Path = /var/log/heartbeat-generator/" in config


def test_unit_fails_on_an_unreadable_configuration_and_lets_the_group_read():
    # -f: an unreadable configuration fails the start, with its reason,
    # rather than a start that waits for it until systemd's time limit.
    assert unit_settings("ExecStart")[0].split()[1] == "-f", unit_settings("ExecStart")
    # Rotation's new file keeps the old one's 0640 only if the mask lets it.
    assert int(unit_settings("UMask")[0], 8) & 0o740 == 0, unit_settings("UMask")


@pytest.fixture
def trace(tmp_path):
    need_root("network and mount namespaces, running the daemon as nobody")
    require_tool("strace")
    require_tool("setpriv")
    # A directory the daemon, running as nobody, can reach even when the
    # checkout lies under a private home directory.
    work = tempfile.mkdtemp(prefix="hbgen-trace-", dir="/tmp")
    try:
        os.chmod(work, 0o755)
        result = run(["unshare", "--net", "--mount", sys.executable,
                      os.path.join(HERE, "trace_daemon.py"), binary(), work], timeout=240)
        assert result.returncode == 0, result.stdout + result.stderr
        yield json.loads(result.stdout)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def test_filter_allows_every_call_the_daemon_makes(trace):
    # The run went through every path: retry, discovery, the label lookup,
    # rotations with clean-up, and a clean stop by SIGTERM.
    assert trace["status"] == 0, trace["stderr"]
    assert "<6>Retrieving EC2 metadata (attempt 1)..." in trace["stderr"]
    assert "Label Lookup failed" not in trace["stderr"], trace["stderr"]
    assert "Failed to write to log" not in trace["stderr"], trace["stderr"]
    assert trace["events"] >= 7, trace
    # Under a service manager: ready with the file's status and the watchdog
    # limit, then alive.
    assert re.fullmatch(r"READY=1\nSTATUS=Writing events to /.*/events\.log\n"
                        r"WATCHDOG_USEC=13000000", trace["notifications"][0]), \
        trace["notifications"]
    assert "WATCHDOG=1" in trace["notifications"][1:], trace["notifications"]
    backups = [name for name in trace["backups"] if name != "events.log"]
    assert len(backups) == 1, trace["backups"]  # rotated, and the older ones deleted
    assert {"openat", "write", "renameat2", "fallocate", "getrandom", "timerfd_settime"} <= \
        set(trace["syscalls"])

    # Every socket the daemon opens is of a family the unit allows.
    families = set(unit_settings("RestrictAddressFamilies")[0].split())
    assert trace["families"] and set(trace["families"]) <= families, trace["families"]

    allowed = allowed_syscalls()
    denied = sorted(set(trace["syscalls"]) - allowed)
    assert not denied, "SystemCallFilter= would refuse: %s" % denied
    # Calls of the emission path that a run may not make but that must stay
    # allowed: a write that fails where no space can be reserved is cut back
    # with ftruncate (which also gives reserved space back before a rename),
    # an owner that differs after rotation is restored with fchown, a file
    # system without renameat2's no-replace flag is served by link, and the
    # file size limit is read with prlimit64.
    for name in ("ftruncate", "fchown", "fchownat", "openat", "getrandom", "timerfd_create",
                 "timerfd_settime", "timerfd_gettime", "rename", "renameat", "renameat2",
                 "fallocate", "link", "prlimit64", "unlink", "unlinkat",
                 "clone3", "rseq", "socket", "connect", "sendto", "recvfrom", "getdents64"):
        assert name in allowed, name
