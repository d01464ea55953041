"""The package's life cycle under a real systemd: a Debian 12 root booted
with systemd-nspawn (private network: loopback only), the package installed,
configured, stopped, killed, starved of its journal, frozen, upgraded,
removed and purged, each checked as an operator sees it (systemctl,
journalctl, the files). Run by scripts/boot-test.sh, not by the directory's
test run: it needs root, debootstrap and a minute or more.

The root is made once by debootstrap and kept in the build tree
($HBGEN_BOOT_CACHE, default <build>/boot-root/base); every run boots a fresh
copy of it. The checks run in file order and build on each other."""
import json
import os
import re
import shutil
import signal
import subprocess
import time

import pytest

from conftest import PACKAGE, build_dir, project_version, run

UNIT = PACKAGE + ".service"
CONFIG = "/etc/heartbeat-generator/heartbeat.ini"
LOG_DIR = "/var/log/heartbeat-generator"
EVENTS = LOG_DIR + "/events.log"
PATH = "/usr/sbin:/usr/bin:/sbin:/bin"
UPGRADE_VERSION = project_version() + "+1"
# Packages the root holds besides the minimal base: an init, the package's
# own dependencies (read from the .deb and added when they change).
BASE_PACKAGES = ["systemd", "systemd-sysv", "dbus"]
MIRROR = "http://deb.debian.org/debian"
MAX_EXPOSURE = 1.5

# The site's values, in the daemon's off-cloud form (no metadata service
# answers in a private network). Each test picks the period, the backups
# kept and the length of the lines (through the version's text).
SITE_CONFIG = """[Output]
Path = %(events)s
MaxBytes = 1048576
BackupCount = %(backups)d
period = %(period)d

[Event]
InstanceID = i-0boot0test0000001
InstanceType = m5.large
InstanceIP = 127.0.0.1
MeteredResourceCRN = crn:boot-test:resource:0001
ServiceType = TAVRIN
ServiceVersion = %(version)s
"""


def site_config(period, backups=5, version="7.2.17"):
    return SITE_CONFIG % {"events": EVENTS, "backups": backups, "period": period,
                          "version": version}


def require_root_and_tools():
    if os.geteuid() != 0:
        pytest.skip("needs root: debootstrap, systemd-nspawn and nsenter run only as root")
    for tool in ("debootstrap", "systemd-nspawn", "nsenter", "cpack", "dpkg-deb"):
        if shutil.which(tool) is None:
            pytest.fail("%s is missing (scripts/boot-test.sh installs debootstrap and "
                        "systemd-container)" % tool)


# -- the packages ------------------------------------------------------------

def build_deb(out, version=None):
    config = os.path.join(build_dir(), "CPackConfig.cmake")
    if not os.path.exists(config):
        pytest.fail("no CPackConfig.cmake in %s: build the project first" % build_dir())
    argv = ["cpack", "--config", config, "-G", "DEB", "-B", str(out)]
    if version:
        argv += ["-D", "CPACK_PACKAGE_VERSION=" + version]
    result = run(argv, timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr
    debs = [name for name in os.listdir(out) if name.endswith(".deb")]
    assert len(debs) == 1, os.listdir(out)
    return os.path.join(str(out), debs[0])


@pytest.fixture(scope="module")
def debs(tmp_path_factory):
    require_root_and_tools()
    current = build_deb(tmp_path_factory.mktemp("deb"))
    upgrade = build_deb(tmp_path_factory.mktemp("deb-upgrade"), UPGRADE_VERSION)
    return {"current": current, "upgrade": upgrade}


def deb_dependencies(deb):
    """The package names of the .deb's Depends (first of each alternative)."""
    depends = run(["dpkg-deb", "-f", deb, "Depends"]).stdout
    return sorted({re.split(r"[\s(]", item.split("|")[0].strip())[0]
                   for item in depends.split(",") if item.strip()})


# -- the root and the container ----------------------------------------------

def base_root(packages):
    """The cached Debian 12 root, made on first use and given any package
    it lacks through apt (the host's network, before any boot)."""
    cache = os.environ.get("HBGEN_BOOT_CACHE") or os.path.join(build_dir(), "boot-root", "base")
    done = os.path.join(cache, ".hbgen-base-complete")
    if not os.path.exists(done):
        shutil.rmtree(cache, ignore_errors=True)
        os.makedirs(os.path.dirname(cache), exist_ok=True)
        result = run(["debootstrap", "--variant=minbase", "--include=" + ",".join(packages),
                      "bookworm", cache, MIRROR], timeout=1800)
        if result.returncode != 0:
            pytest.fail("debootstrap of Debian 12 from %s failed:\n%s"
                        % (MIRROR, (result.stdout + result.stderr)[-3000:]))
        open(done, "w").close()
    admin = os.path.join(cache, "var", "lib", "dpkg")
    missing = [p for p in packages
               if run(["dpkg-query", "--admindir=" + admin, "-W", "-f=${Status}", p]).stdout
               != "install ok installed"]
    if missing:
        result = run(["systemd-nspawn", "-q", "-D", cache, "--register=no", "--keep-unit",
                      "--pipe", "/usr/bin/env", "DEBIAN_FRONTEND=noninteractive", "sh", "-c",
                      "apt-get update -qq && apt-get install -y -qq --no-install-recommends "
                      + " ".join(missing)], timeout=1200)
        if result.returncode != 0:
            pytest.fail("installing %s into the cached root failed:\n%s"
                        % (missing, (result.stdout + result.stderr)[-3000:]))
    return cache


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                children.setdefault(int(fields[1]), []).append(int(entry))
            except OSError:
                continue
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


class Machine:
    """A booted copy of the root; commands run inside it through nsenter
    into the namespaces of its init."""

    def __init__(self, root, log_path):
        self.root = root
        self.log_path = log_path
        self.log = open(log_path, "w")
        self.process = subprocess.Popen(
            ["systemd-nspawn", "-D", root, "-b", "--private-network", "--register=no",
             "--keep-unit", "--console=read-only", "-M", "hbgen-boot"],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT,
            start_new_session=True)
        try:
            self.wait_for_boot()
        except BaseException:
            self.shutdown()
            raise

    def wait_for_boot(self):
        self.init = None
        deadline = time.monotonic() + 60
        while self.init is None and time.monotonic() < deadline:
            if self.process.poll() is not None:
                pytest.fail("systemd-nspawn ended at boot (status %s):\n%s"
                            % (self.process.returncode, self.boot_log()))
            for pid in descendants(self.process.pid):
                try:
                    comm = open("/proc/%d/comm" % pid).read().strip()
                except OSError:
                    continue
                if comm == "systemd":
                    self.init = pid
                    break
            time.sleep(0.2)
        if self.init is None:
            pytest.fail("no systemd inside the container after 60 s:\n" + self.boot_log())
        # Until its private socket is there, systemctl can't even ask.
        deadline = time.monotonic() + 120
        while True:
            result = self.sh("systemctl is-system-running --wait", timeout=120)
            state = result.stdout.strip()
            if state or time.monotonic() > deadline:
                break
            time.sleep(0.5)
        if state not in ("running", "degraded"):
            pytest.fail("the container's systemd did not finish booting: %r %s\n%s"
                        % (state, result.stderr, self.sh("systemctl --failed --no-pager").stdout))

    def boot_log(self):
        self.log.flush()
        return open(self.log_path, errors="replace").read()[-4000:]

    def sh(self, command, timeout=120, check=False):
        result = run(["nsenter", "-t", str(self.init), "-a", "-r", "-w", "/usr/bin/env", "-i",
                      "PATH=" + PATH, "LANG=C.UTF-8", "SYSTEMD_PAGER=", "DEBIAN_FRONTEND=noninteractive",
                      "sh", "-c", command], timeout=timeout)
        if check:
            assert result.returncode == 0, "%s:\n%s%s" % (command, result.stdout, result.stderr)
        return result

    def write(self, path, text):
        with open(self.root + path, "w") as f:
            f.write(text)

    def shutdown(self):
        if self.process.poll() is None:
            os.kill(self.process.pid, signal.SIGTERM)  # nspawn powers the container off
            try:
                self.process.wait(timeout=60)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait(timeout=30)
        self.log.close()


@pytest.fixture(scope="module")
def machine(debs):
    started = time.monotonic()
    packages = sorted(set(BASE_PACKAGES) | set(deb_dependencies(debs["current"])))
    base = base_root(packages)
    run_root = os.path.join(os.path.dirname(base), "run")
    shutil.rmtree(run_root, ignore_errors=True)
    result = run(["cp", "-a", "--reflink=auto", base, run_root], timeout=600)
    assert result.returncode == 0, result.stderr
    os.makedirs(run_root + "/root/debs", exist_ok=True)
    for key, path in debs.items():
        shutil.copy(path, run_root + "/root/debs/%s.deb" % key)
    print("root ready in %.0f s" % (time.monotonic() - started))
    m = Machine(run_root, os.path.join(os.path.dirname(base), "boot.log"))
    print("booted in %.0f s" % (time.monotonic() - started))
    try:
        yield m
    finally:
        m.shutdown()
        shutil.rmtree(run_root, ignore_errors=True)


# -- what an operator looks at -----------------------------------------------

def prop(m, name):
    return m.sh("systemctl show -P %s %s" % (name, UNIT)).stdout.strip()


def main_pid(m):
    return int(prop(m, "MainPID") or 0)


def wait_for(what, predicate, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.25)
    pytest.fail("%s: not within %d s" % (what, timeout))


def events(m, path=EVENTS):
    """The event lines of a file, each parsed; a line that is not one whole
    JSON object (a torn line) fails the test."""
    try:
        data = open(m.root + path, "rb").read()
    except FileNotFoundError:
        return []
    assert not data or data.endswith(b"\n"), "the file ends inside a line: %r" % data[-200:]
    lines = []
    for number, line in enumerate(data.splitlines(), 1):
        try:
            lines.append(json.loads(line))
        except ValueError:
            pytest.fail("line %d of %s is no whole event: %r" % (number, path, line[:200]))
    return lines


def stamp(event):
    """An event's time in Unix milliseconds (a 64-bit integer: JSON text)."""
    return int(event["timestamp"])


def journal(m, since=None):
    """The unit's journal, messages only (events and diagnostics)."""
    argv = "journalctl --no-pager -o cat -u %s" % UNIT
    if since:
        argv += " --since=@%.3f" % since
    return m.sh(argv).stdout


def journal_events(m, since=None):
    return [line for line in journal(m, since).splitlines() if line.startswith('{"id":"')]


def restart_with(m, config):
    m.write(CONFIG, config)
    m.sh("systemctl restart %s" % UNIT, check=True)


def now_ms():
    return int(time.time() * 1000)


# -- the life cycle ----------------------------------------------------------

def test_package_installs_disabled_and_stopped(machine):
    m = machine
    m.sh("apt-get install -y --no-install-recommends /root/debs/current.deb", timeout=300,
         check=True)
    assert m.sh("systemctl is-enabled %s" % UNIT).stdout.strip() == "disabled"
    assert m.sh("systemctl is-active %s" % UNIT).stdout.strip() == "inactive"
    assert prop(m, "Type") == "notify"
    assert os.path.isfile(m.root + CONFIG)


def test_unconfigured_start_fails_without_billing(machine):
    """The shipped configuration names no site: the start fails with the
    first missing value, and no event is written anywhere."""
    m = machine
    result = m.sh("systemctl start %s" % UNIT, timeout=120)
    assert result.returncode != 0, "an unconfigured start succeeded"
    assert m.sh("systemctl is-failed %s" % UNIT).stdout.strip() == "failed"
    text = journal(m)
    assert "Config file value 'InstanceID' in section 'Event' not defined" in text, text
    assert "Metering heartbeat generator failed." in text, text
    assert not journal_events(m) and not events(m)
    # A refused configuration is not started again and again.
    assert prop(m, "NRestarts") == "0"
    m.sh("systemctl reset-failed %s" % UNIT)


def test_enabled_start_returns_after_the_first_event(machine):
    m = machine
    m.write(CONFIG, site_config(period=60))
    m.sh("systemctl enable --now %s" % UNIT, check=True)
    # Ready means billed: the first event is in the file when start returns.
    written = events(m)
    assert len(written) == 1, written
    assert m.sh("systemctl is-active %s" % UNIT).stdout.strip() == "active"
    assert m.sh("systemctl is-enabled %s" % UNIT).stdout.strip() == "enabled"
    wait_for("the first event in the journal", lambda: journal_events(m), 10)
    assert json.loads(journal_events(m)[0]) == written[0]
    owner = m.sh("stat -c '%%U %%G %%a' %s %s" % (EVENTS, LOG_DIR), check=True).stdout.split("\n")
    # Made by the package, readable by the service's group.
    assert owner[0] == "heartbeat-generator heartbeat-generator 640", owner
    assert owner[1] == "heartbeat-generator heartbeat-generator 750", owner
    # The daemon set its own watchdog: three periods and a margin.
    assert prop(m, "WatchdogUSec") == "3min 10s"


def test_online_exposure_is_at_most_the_goal(machine):
    result = machine.sh("systemd-analyze security --no-pager %s" % UNIT)
    match = re.search(r"Overall exposure level for %s: ([0-9.]+)" % re.escape(UNIT),
                      result.stdout)
    assert match, result.stdout + result.stderr
    assert float(match.group(1)) <= MAX_EXPOSURE, result.stdout


def test_stop_writes_one_final_event_and_exits_0(machine):
    m = machine
    before = len(events(m))
    stopped_at = now_ms()
    m.sh("systemctl stop %s" % UNIT, check=True)
    after = events(m)
    # Started less than a period ago: no tick came between.
    assert len(after) == before + 1 and stamp(after[-1]) >= stopped_at, after
    assert prop(m, "ExecMainCode") == "1" and prop(m, "ExecMainStatus") == "0", \
        (prop(m, "ExecMainCode"), prop(m, "ExecMainStatus"))
    assert m.sh("systemctl is-active %s" % UNIT).stdout.strip() == "inactive"


def test_kill_9_is_followed_by_a_restart(machine):
    m = machine
    m.sh("systemctl start %s" % UNIT, check=True)
    pid = main_pid(m)
    restarts = int(prop(m, "NRestarts"))
    killed_at = now_ms()
    m.sh("kill -9 %d" % pid, check=True)
    wait_for("a restart after kill -9",
             lambda: main_pid(m) not in (0, pid) and
             m.sh("systemctl is-active %s" % UNIT).stdout.strip() == "active", 30)
    assert int(prop(m, "NRestarts")) == restarts + 1
    assert stamp(events(m)[-1]) > killed_at  # the new run's first event


def test_journal_gets_lines_again_after_journald_comes_back(machine):
    """Stopping journald closes the daemon's standard output: its next line
    ends it by SIGPIPE, and the restart connects a fresh stream."""
    m = machine
    restart_with(m, site_config(period=1))
    restarts = int(prop(m, "NRestarts"))
    m.sh("systemctl stop systemd-journald.service", check=True)
    wait_for("the daemon ended by its broken standard output and restarted",
             lambda: int(prop(m, "NRestarts")) > restarts, 30)
    m.sh("systemctl start systemd-journald.service", check=True)
    back = time.time()
    wait_for("event lines in the journal after journald came back",
             lambda: len(journal_events(m, since=back)) >= 2, 30)
    assert m.sh("systemctl is-active %s" % UNIT).stdout.strip() == "active"


def test_frozen_daemon_is_killed_by_the_watchdog_and_restarted(machine):
    m = machine
    assert prop(m, "WatchdogUSec") == "13s"  # period 1: three periods and 10 s
    pid = main_pid(m)
    restarts = int(prop(m, "NRestarts"))
    frozen = time.time()
    m.sh("kill -STOP %d" % pid, check=True)
    wait_for("a restart after the watchdog's limit",
             lambda: main_pid(m) not in (0, pid) and int(prop(m, "NRestarts")) > restarts, 60)
    assert time.time() - frozen >= 12, "restarted before the watchdog's limit"
    text = m.sh("journalctl --no-pager -u %s --since=@%.3f" % (UNIT, frozen)).stdout
    assert "Watchdog timeout" in text, text


def test_small_max_bytes_rotates_and_prunes_under_the_sandbox(machine):
    """Lines of about 200 KB and a 1 MiB limit: a rotation every few
    seconds, one backup kept."""
    m = machine
    restart_with(m, site_config(period=1, backups=1, version="7." + "1" * 200000))
    seen = set()

    def backups():
        return sorted(name for name in os.listdir(m.root + LOG_DIR) if name != "events.log")

    def rotated_three_times():
        current = backups()
        assert len(current) <= 2, current  # the clean-up keeps one (a second briefly)
        seen.update(current)
        return len(seen) >= 3

    wait_for("three rotations", rotated_three_times, 60)
    wait_for("backups pruned to one", lambda: len(backups()) == 1, 10)
    for name in backups() + ["events.log"]:
        assert os.path.getsize(m.root + LOG_DIR + "/" + name) <= 1048576
        events(m, LOG_DIR + "/" + name)  # whole lines only
    assert "Failed to write to log" not in journal(m)


def test_a_member_of_the_service_group_reads_the_events_after_rotations(machine):
    """The file and every backup keep the package's mode 0640 and group, so
    a shipper in the group reads them."""
    m = machine
    m.sh("adduser --system --quiet --no-create-home shipper && "
         "adduser --quiet shipper heartbeat-generator", check=True)
    modes = m.sh("stat -c '%%n %%a %%G' %s/*" % LOG_DIR, check=True).stdout.splitlines()
    assert len(modes) >= 2 and all(line.endswith(" 640 heartbeat-generator") for line in modes), \
        modes
    m.sh("runuser -u shipper -- sh -c 'head -c 1 %s/* >/dev/null'" % LOG_DIR, check=True)


def test_unwritable_path_is_not_ready_and_its_status_says_why(machine):
    """A Path outside the unit's writable directory: the start does not
    complete, the status line names the file's error, the journal has the
    events and the error at its priority; a writable Path makes it ready."""
    m = machine
    m.sh("systemctl reset-failed %s" % UNIT)  # the restarts before count toward the start limit
    m.write(CONFIG, site_config(period=1).replace(EVENTS, "/srv/metering/events.log"))
    tried = time.time()
    m.sh("systemctl restart --no-block %s" % UNIT, check=True)
    wait_for("the file's error as the unit's status",
             lambda: "read-only file system" in prop(m, "StatusText"), 30)
    assert prop(m, "StatusText").startswith("Output file write failed: "), prop(m, "StatusText")
    time.sleep(2)  # ticks with the same error: still not ready
    assert m.sh("systemctl is-active %s" % UNIT).stdout.strip() == "activating"
    assert journal_events(m, since=tried)
    errors = m.sh("journalctl --no-pager -o cat -p err -u %s --since=@%.3f"
                  % (UNIT, tried)).stdout
    assert "Failed to write to log, can't make directories for new logfile" in errors, errors
    assert '{"id":' not in errors  # events keep the info priority
    restart_with(m, site_config(period=60))
    assert m.sh("systemctl is-active %s" % UNIT).stdout.strip() == "active"
    assert prop(m, "StatusText") == "Writing events to " + EVENTS


def test_unreadable_configuration_fails_at_once_and_says_why(machine):
    m = machine
    m.sh("systemctl reset-failed %s" % UNIT)  # the restarts before count toward the start limit
    restarts = prop(m, "NRestarts")
    m.sh("chmod 0600 %s" % CONFIG, check=True)  # root's only: the service's user may not read it
    try:
        tried = time.time()
        result = m.sh("systemctl restart %s" % UNIT, timeout=60)
        assert result.returncode != 0, "a start with an unreadable configuration succeeded"
        text = journal(m, since=tried)
        assert "Unable to read the configuration file: open %s: permission denied" % CONFIG \
            in text, text
        assert "File %s not found\n" % CONFIG in text, text
        time.sleep(7)  # past RestartSec: a refused configuration is not tried again
        assert m.sh("systemctl is-failed %s" % UNIT).stdout.strip() == "failed"
        assert prop(m, "NRestarts") == restarts
    finally:
        m.sh("chmod 0644 %s && systemctl reset-failed %s" % (CONFIG, UNIT))
    m.sh("systemctl start %s" % UNIT, check=True)


def test_upgrade_while_running_restarts_on_the_new_binary(machine):
    m = machine
    restart_with(m, site_config(period=1))
    wait_for("a few events", lambda: len(events(m)) >= 3, 10)
    pid = main_pid(m)
    upgraded_at = now_ms()
    m.sh("apt-get install -y --no-install-recommends /root/debs/upgrade.deb", timeout=300,
         check=True)
    version = m.sh("dpkg-query -W -f='${Version}' %s" % PACKAGE).stdout
    assert version == UPGRADE_VERSION
    new_pid = main_pid(m)
    assert new_pid not in (0, pid) and m.sh("systemctl is-active %s" % UNIT).stdout.strip() \
        == "active"
    exe = m.sh("readlink /proc/%d/exe" % new_pid).stdout.strip()
    assert exe.startswith("/usr/") and "(deleted)" not in exe, exe
    wait_for("events of the new run",
             lambda: [e for e in events(m) if stamp(e) > upgraded_at][1:], 10)
    # Every line of the file (events() checks each) and of the journal is
    # whole.
    assert not [line for line in journal(m, since=upgraded_at / 1000).splitlines()
                if line.startswith("{") and not line.endswith("}")]


def test_remove_writes_a_final_event(machine):
    m = machine
    restart_with(m, site_config(period=60))
    before = len(events(m))
    removed_at = now_ms()
    m.sh("apt-get remove -y %s" % PACKAGE, timeout=300, check=True)
    after = events(m)
    assert len(after) == before + 1 and stamp(after[-1]) >= removed_at
    assert prop(m, "ExecMainStatus") == "0"
    assert not os.path.exists(m.root + "/usr/bin/heartbeat-generator")
    assert os.path.exists(m.root + CONFIG)  # removal keeps the configuration


def test_reinstall_after_remove_starts_the_enabled_unit(machine):
    m = machine
    reinstalled_at = now_ms()
    m.sh("apt-get install -y --no-install-recommends /root/debs/current.deb", timeout=300,
         check=True)
    assert m.sh("systemctl is-enabled %s" % UNIT).stdout.strip() == "enabled"
    assert m.sh("systemctl is-active %s" % UNIT).stdout.strip() == "active"
    assert [e for e in events(m) if stamp(e) >= reinstalled_at]


def test_purge_leaves_nothing_and_a_reinstall_is_disabled(machine):
    m = machine
    m.sh("apt-get purge -y %s" % PACKAGE, timeout=300, check=True)
    assert not os.path.exists(m.root + "/etc/heartbeat-generator")
    assert not os.path.exists(m.root + LOG_DIR)
    leftovers = m.sh("find /etc/systemd /lib/systemd/system /var/lib/systemd "
                     "-name '%s*'" % PACKAGE).stdout.split()
    assert not leftovers, leftovers
    m.sh("apt-get install -y --no-install-recommends /root/debs/current.deb", timeout=300,
         check=True)
    assert m.sh("systemctl is-enabled %s" % UNIT).stdout.strip() == "disabled"
    assert m.sh("systemctl is-active %s" % UNIT).stdout.strip() == "inactive"
    m.sh("apt-get purge -y %s" % PACKAGE, timeout=300, check=True)
