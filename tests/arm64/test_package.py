"""The arm64 Debian package, from the same CPack set-up as the amd64 one:
judged by lintian, its dependencies computed for arm64, installed by dpkg
into an arm64 Debian 12 root (maintainer scripts included, run by qemu) and
run from there in a network namespace with only loopback up."""
import hashlib
import os
import re
import shutil
import signal
import subprocess

import pytest

from conftest import PACKAGE, ROOT, need_root, run
from daemon_util import project_version, wait_until

EMITTER = "/usr/libexec/heartbeat-generator/heartbeat-emitter"
CONFIG = """[Output]
Path = /var/log/heartbeat-generator/events.log
MaxBytes = 1048576
BackupCount = 2
period = 1
[Event]
InstanceID = i-0123456789abcdef0
InstanceType = m6g.xlarge
InstanceIP = 10.1.2.3
MeteredResourceCRN = crn:example:cluster:0001
ServiceType = TAVRIN
ServiceVersion = 7.2.17
"""


def control_field(deb, field):
    return run(["dpkg-deb", "-f", deb, field]).stdout.strip()


@pytest.fixture(scope="module")
def deb_package(arm64_build, tmp_path_factory):
    """The .deb that `make package-arm64` builds, made by CPack from the
    arm64 build directory into a temporary directory."""
    out = tmp_path_factory.mktemp("package")
    config = os.path.join(arm64_build, "CPackConfig.cmake")
    result = run(["cpack", "--config", config, "-G", "DEB", "-B", str(out)], timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr
    debs = [name for name in os.listdir(out) if name.endswith(".deb")]
    assert len(debs) == 1, os.listdir(out)
    return os.path.join(out, debs[0])


def dependency_names(deb):
    """The package names in the .deb's Depends field, without versions."""
    names = []
    for clause in control_field(deb, "Depends").split(","):
        names.append(clause.split("|")[0].split("(")[0].strip())
    return sorted(n for n in names if n)


@pytest.fixture(scope="module")
def arm64_root(deb_package, arm64_build, binfmt, tmp_path_factory):
    """An arm64 Debian 12 root holding the package's dependencies, unpacked
    from the tarball that scripts/arm64-root.sh makes (and keeps, per set of
    dependencies, in the build directory)."""
    need_root("dpkg --root and chroot")
    names = dependency_names(deb_package)
    key = hashlib.sha256(" ".join(names).encode()).hexdigest()[:12]
    cache = os.path.join(arm64_build, "arm64-root")
    os.makedirs(cache, exist_ok=True)
    tarball = os.path.join(cache, "debian-12-arm64-%s.tar" % key)
    result = run([os.path.join(ROOT, "scripts", "arm64-root.sh"), tarball] + names, timeout=3000)
    assert result.returncode == 0, result.stdout[-4000:] + result.stderr[-4000:]
    root = tmp_path_factory.mktemp("arm64-root")
    result = run(["tar", "--numeric-owner", "--xattrs", "-C", str(root), "-xf", tarball],
                 timeout=600)
    assert result.returncode == 0, result.stderr
    yield str(root)
    shutil.rmtree(str(root), ignore_errors=True)


def test_lintian_reports_no_errors_or_warnings(deb_package):
    result = run(["lintian", "--fail-on", "error,warning", "--display-info", deb_package],
                 timeout=600)
    tags = [line for line in result.stdout.splitlines() if line[:2] in ("E:", "W:")]
    assert result.returncode == 0 and not tags, result.stdout + result.stderr


def test_control_fields_name_arm64_and_its_computed_dependencies(deb_package):
    version = project_version()
    assert os.path.basename(deb_package) == "%s_%s_arm64.deb" % (PACKAGE, version)
    assert control_field(deb_package, "Architecture") == "arm64"
    assert control_field(deb_package, "Version") == version
    # From dpkg-shlibdeps over the arm64 libraries: the same libraries as
    # the amd64 package's, each with a version.
    depends = control_field(deb_package, "Depends")
    for library in ("libc6 (>=", "libcurl4 (>=", "libstdc++6 (>=", "libprotobuf32 (>=",
                    "adduser", "init-system-helpers"):
        assert library in depends, depends
    listing = run(["dpkg-deb", "-c", deb_package]).stdout
    assert "./usr/bin/heartbeat-generator" in listing and "." + EMITTER in listing, listing


def test_installs_into_an_arm64_root_and_runs_there(deb_package, arm64_root, tmp_path):
    root = arm64_root
    # This machine's dpkg installs into the root (whose maintainer scripts it
    # runs chrooted, by qemu); it takes arm64 packages once the root's
    # database lists arm64, as the root's own dpkg would.
    result = run(["dpkg", "--root=%s" % root, "--add-architecture", "arm64"])
    assert result.returncode == 0, result.stderr
    result = run(["dpkg", "--root=%s" % root, "--install", deb_package], timeout=900)
    assert result.returncode == 0, result.stdout + result.stderr
    status = run(["dpkg-query", "--root=%s" % root, "-W", "-f=${Status} ${Architecture}",
                  PACKAGE]).stdout
    assert status == "install ok installed arm64", status
    # The postinst ran under qemu: the service's user owns the log directory.
    with open(os.path.join(root, "etc", "passwd")) as f:
        assert re.search(r"(?m)^heartbeat-generator:", f.read())
    log_dir = os.path.join(root, "var", "log", "heartbeat-generator")
    assert oct(os.stat(log_dir).st_mode & 0o777) == "0o750"

    with open(os.path.join(root, "tmp", "heartbeat.ini"), "w") as f:
        f.write(CONFIG)
    script = ('ip link set lo up && mount -t proc proc "$0/proc" && '
              'exec chroot "$0" /usr/bin/heartbeat-generator -c /tmp/heartbeat.ini')
    out_path = tmp_path / "stdout"
    with open(out_path, "wb") as out, open(tmp_path / "stderr", "wb") as err:
        proc = subprocess.Popen(["unshare", "--net", "--mount", "sh", "-c", script, root],
                                stdin=subprocess.DEVNULL, stdout=out, stderr=err)
    try:
        wait_until(lambda: out_path.read_bytes().count(b"\n") >= 2, 60, 0.1)
        with open("/proc/%d/cmdline" % proc.pid, "rb") as f:
            argv = f.read().split(b"\0")
        proc.send_signal(signal.SIGTERM)
        status = proc.wait(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=10)
    stderr = (tmp_path / "stderr").read_bytes()
    lines = out_path.read_bytes().splitlines(keepends=True)
    assert status == 0 and len(lines) >= 3, stderr
    assert lines[0].startswith(b'{"id":"'), lines[0]
    # qemu (binfmt_misc, flag P) runs the installed emitter in the same process.
    assert EMITTER.encode() in argv[1:3], argv
    with open(os.path.join(root, "var", "log", "heartbeat-generator", "events.log"), "rb") as f:
        assert f.read() == b"".join(lines)
