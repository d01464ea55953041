"""The container image, built from deploy/docker/Dockerfile as it is and run
the way the DaemonSet runs it: no network, a read-only root, user 999, no
capabilities, the configuration mounted read-only and a writable volume for
the events.

No registry can be reached here, so the base image the Dockerfile names
(debian:12) is made locally: a minimal Debian 12 root from debootstrap,
imported under that name. Its root file system is kept in the build
directory (container/), so later runs skip debootstrap. The build's own
`apt-get install` steps reach Debian's mirror. Images stay in podman's store
(later builds reuse their layers); every container is removed.

This takes minutes, so it runs only when asked: `scripts/container-test.sh`
(a phase of its own in CI) sets HBGEN_CONTAINER_TEST=1.

The podman flags below are this machine's, not the image's: crun refuses
the machine's hybrid cgroup layout (runc with cgroupfs works), and podman's
default descriptor and process limits exceed the machine's hard limits."""
import json
import os
import re
import shutil
import subprocess
import time
import uuid

import pytest

from conftest import ROOT, build_dir, require_yaml, run
from daemon_util import wait_until

pytestmark = [
    pytest.mark.skipif(os.environ.get("HBGEN_CONTAINER_TEST") != "1",
                       reason="builds and runs the container image (minutes): "
                              "run scripts/container-test.sh"),
    pytest.mark.skipif(os.geteuid() != 0, reason="needs root: podman runs the containers as root"),
]

PODMAN = ["podman", "--runtime", "runc", "--cgroup-manager=cgroupfs"]
LIMITS = ["--ulimit", "nofile=4096:4096", "--ulimit", "nproc=4096:4096"]
# What the DaemonSet's securityContext and volumes amount to.
RESTRICTED = ["--network", "none", "--read-only", "--read-only-tmpfs=false", "--user", "999:999",
              "--cap-drop", "ALL", "--security-opt", "no-new-privileges"]
BASE = "docker.io/library/debian:12"
IMAGE = "localhost/heartbeat-generator:container-test"
DOCKERFILE = os.path.join(ROOT, "deploy", "docker", "Dockerfile")
K8S = os.path.join(ROOT, "deploy", "kubernetes")
MIRROR = "http://deb.debian.org/debian"
CONFIG_DIR = "/etc/heartbeat-generator"
EVENTS_DIR = "/var/log/heartbeat-generator"
EVENTS_FILE = EVENTS_DIR + "/events.log"
INSTANCE = "InstanceID = i-0123456789abcdef0\nInstanceType = m5.xlarge\nInstanceIP = 10.0.0.12\n"
# What only a build stage would hold.
BUILD_TOOLS = ("gcc", "g++", "cc", "c++", "clang", "cmake", "ninja", "make", "protoc", "ld",
               "dpkg-shlibdeps", "cpack")
BUILD_PACKAGES = ("gcc-12", "g++-12", "cpp-12", "clang-14", "cmake", "ninja-build", "make",
                  "protobuf-compiler", "binutils", "libc6-dev", "dpkg-dev")
SOURCES = """Types: deb
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
"""
# The settings Debian's own debian:12 image carries, which Dockerfiles built
# on it count on: no binary package caches, no translations, compressed lists.
IMAGE_SETTINGS = {
    "etc/apt/apt.conf.d/docker-clean": 'Dir::Cache::pkgcache "";\nDir::Cache::srcpkgcache "";\n',
    "etc/apt/apt.conf.d/docker-gzip-indexes": 'Acquire::GzipIndexes "true";\n',
    "etc/apt/apt.conf.d/docker-no-languages": 'Acquire::Languages "none";\n',
    "etc/apt/apt.conf.d/docker-autoremove-suggests":
        'Apt::AutoRemove::SuggestsImportant "false";\n',
    "etc/dpkg/dpkg.cfg.d/docker-apt-speedup": "force-unsafe-io\n",
}


def podman(*args, timeout=120, check=True):
    result = run(PODMAN + list(args), timeout=timeout)
    if check:
        assert result.returncode == 0, "podman %s: %s%s" % (" ".join(args), result.stdout,
                                                             result.stderr)
    return result


def make_base_tarball(path):
    """A minimal Debian 12 root, as the debian:12 image holds it, in a tar."""
    rootfs = path + ".rootfs"
    shutil.rmtree(rootfs, ignore_errors=True)
    try:
        result = run(["debootstrap", "--variant=minbase", "bookworm", rootfs, MIRROR],
                     timeout=1800)
        assert result.returncode == 0, result.stdout[-4000:] + result.stderr[-4000:]
        os.remove(os.path.join(rootfs, "etc", "apt", "sources.list"))
        with open(os.path.join(rootfs, "etc", "apt", "sources.list.d", "debian.sources"), "w") as f:
            f.write(SOURCES)
        for name, text in IMAGE_SETTINGS.items():
            with open(os.path.join(rootfs, name), "w") as f:
                f.write(text)
        for sub in ("var/cache/apt/archives", "var/lib/apt/lists"):
            for name in os.listdir(os.path.join(rootfs, sub)):
                entry = os.path.join(rootfs, sub, name)
                if os.path.isfile(entry):
                    os.remove(entry)
        result = run(["tar", "--numeric-owner", "--xattrs", "-C", rootfs, "-cf", path + ".tmp", "."],
                     timeout=600)
        assert result.returncode == 0, result.stderr
        os.rename(path + ".tmp", path)
    finally:
        shutil.rmtree(rootfs, ignore_errors=True)


@pytest.fixture(scope="module")
def base_image():
    """debian:12 in podman's store: a pulled one if there is one, else one
    imported from the cached debootstrap root."""
    require_podman()
    if podman("image", "exists", BASE, check=False).returncode != 0:
        cache = os.path.join(build_dir(), "container")
        os.makedirs(cache, exist_ok=True)
        tarball = os.path.join(cache, "debian-12-base.tar")
        if not os.path.exists(tarball):
            make_base_tarball(tarball)
        podman("import", "--change", 'CMD ["bash"]', tarball, BASE, timeout=600)
    return BASE


@pytest.fixture(scope="module")
def image(base_image):
    """The image built from the unchanged Dockerfile with the checkout as its
    context (Dockerfile.dockerignore keeps build trees out), or another
    source tree named by HBGEN_CONTAINER_CONTEXT."""
    context = os.environ.get("HBGEN_CONTAINER_CONTEXT") or ROOT
    podman("build", "--pull=never", *LIMITS, "-f", DOCKERFILE, "-t", IMAGE, context, timeout=3600)
    return IMAGE


def require_podman():
    for tool in ("podman", "runc", "debootstrap"):
        if shutil.which(tool) is None:
            pytest.fail("%s is missing: scripts/container-test.sh installs it" % tool)


@pytest.fixture
def containers(tmp_path):
    """Starts containers of the image as the DaemonSet would; removes them all."""
    names = []

    def start(image, period):
        config = tmp_path / ("config-%d" % len(names))
        events = tmp_path / ("events-%d" % len(names))
        config.mkdir(mode=0o755)
        events.mkdir(mode=0o750)
        os.chown(events, 999, 999)
        with open(os.path.join(K8S, "heartbeat.ini")) as f:
            text = re.sub(r"(?m)^period = .*$", "period = %d" % period, f.read())
        # The kit's [Event] values filled in (uncommented), and the instance,
        # which without a network no metadata service gives.
        text = re.sub(r"(?m)^#(\w+ = )", r"\1", text) + INSTANCE
        (config / "heartbeat.ini").write_text(text)
        os.chmod(config / "heartbeat.ini", 0o644)
        name = "hbgen-test-" + uuid.uuid4().hex[:8]
        names.append(name)
        podman("run", "-d", "--name", name, *LIMITS, *RESTRICTED,
               "-v", "%s:%s:ro" % (config, CONFIG_DIR), "-v", "%s:%s" % (events, EVENTS_DIR),
               image, timeout=60)
        return name, events / "events.log"

    yield start
    for name in names:
        podman("rm", "-f", "-t", "0", name, check=False, timeout=60)


def lines(path):
    try:
        with open(path, "rb") as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def logs(name):
    """The container's standard output and standard error, as the runtime kept them."""
    result = podman("logs", name)
    return result.stdout, result.stderr


def in_container(name, script):
    return podman("exec", name, "sh", "-c", script, check=False, timeout=30)


def test_restricted_run_writes_events_and_stops_with_one_final_event(image, containers):
    name, events_file = containers(image, period=3600)
    assert wait_until(lambda: len(lines(events_file)) == 1 and logs(name)[0].count("\n") == 1,
                      60, 0.2), (
        logs(name))

    # The settings took hold: user 999, no capabilities, a read-only root,
    # no network device but loopback.
    status = in_container(name, "cat /proc/1/status").stdout
    assert re.search(r"(?m)^Uid:\s+999\s+999\s+999\s+999$", status), status
    assert re.search(r"(?m)^CapEff:\s+0+$", status), status
    assert re.search(r"(?m)^CapBnd:\s+0+$", status), status
    assert in_container(name, "touch /written-here").returncode != 0
    devices = in_container(name, "tail -n +3 /proc/net/dev").stdout.split()
    assert [d for d in devices if d.endswith(":")] == ["lo:"], devices

    stop = podman("stop", "-t", "10", name, timeout=30)
    assert stop.returncode == 0
    assert podman("inspect", "-f", "{{.State.ExitCode}}", name).stdout.strip() == "0"
    stdout, stderr = logs(name)
    written = lines(events_file)
    assert len(written) == 2, written  # the first event and exactly one final event
    assert stdout.encode().splitlines() == written
    first, final = (json.loads(line) for line in written)
    assert first["id"] != final["id"] and int(final["timestamp"]) >= int(first["timestamp"])
    instance = first["clusterInstanceHeartbeat"]["instances"][0]
    assert instance["id"] == "i-0123456789abcdef0"  # no metadata service: the [Event] keys
    assert "failed." not in stderr, stderr
    st = os.stat(events_file)
    assert (st.st_uid, st.st_mode & 0o777) == (999, 0o600)


def test_image_holds_the_daemon_its_libraries_and_certificates_only(image, base_image):
    # Run on the base image too (for its package list), where most of it
    # finds nothing.
    survey = ("dpkg-query -W -f '${Package} ${Installed-Size}\\n'; echo ==; "
              "for f in /usr/bin/heartbeat-generator /usr/libexec/heartbeat-generator/*; do "
              "echo \"$f\"; ldd \"$f\" 2>&1; done; echo ==; "
              "for t in %s; do command -v $t; done; ls -d /src /build 2>/dev/null; echo ==; "
              "cat /etc/ssl/certs/ca-certificates.crt 2>/dev/null | wc -c; exit 0"
              % " ".join(BUILD_TOOLS))

    def packages_and_survey(ref):
        result = podman("run", "--rm", *LIMITS, "--network", "none", "--entrypoint", "sh", ref,
                        "-c", survey, timeout=60)
        packages_part, libraries, tools, certificates = result.stdout.split("==\n")
        packages = dict(line.split() for line in packages_part.splitlines())
        return packages, libraries, tools, certificates

    packages, libraries, tools, certificates = packages_and_survey(image)
    base_packages = packages_and_survey(base_image)[0]
    added = {p: int(packages[p]) for p in set(packages) - set(base_packages)}

    assert {"heartbeat-generator", "ca-certificates"} <= set(added), sorted(added)
    assert "heartbeat-emitter" in libraries and "not found" not in libraries, libraries
    assert tools.strip() == "", tools
    assert not set(BUILD_PACKAGES) & set(packages), sorted(set(BUILD_PACKAGES) & set(packages))
    assert not [p for p in added if p.endswith("-dev")], sorted(added)
    assert int(certificates) > 100000

    size = json.loads(podman("image", "inspect", image).stdout)[0]["Size"]
    base_size = json.loads(podman("image", "inspect", base_image).stdout)[0]["Size"]
    installed = sum(added.values()) * 1024
    report = ["image %s: %.1f MB (base %s: %.1f MB; added %.1f MB)" % (
        image, size / 1e6, base_image, base_size / 1e6, (size - base_size) / 1e6),
        "packages added to the base, installed size in KiB (%.1f MB in all):" % (installed / 1e6)]
    report += ["  %-32s %8d" % (p, added[p]) for p in sorted(added, key=lambda p: -added[p])]
    report_path = os.path.join(build_dir(), "container", "image-contents.txt")
    os.makedirs(os.path.dirname(report_path), exist_ok=True)
    with open(report_path, "w") as f:
        f.write("\n".join(report) + "\n")
    # Beyond the packages, only apt's and dpkg's own records and the
    # downloaded packages that apt keeps: no build tree or other copy.
    assert size - base_size - installed < 16e6, "\n".join(report)


def liveness_probe():
    yaml = require_yaml()
    with open(os.path.join(K8S, "daemonset.yaml")) as f:
        daemonset = yaml.safe_load(f)
    container = daemonset["spec"]["template"]["spec"]["containers"][0]
    return container["livenessProbe"]


def probe_passes(name, probe):
    """Runs the probe's command in the container, as the kubelet does."""
    result = podman("exec", name, *probe["exec"]["command"], check=False,
                    timeout=probe["timeoutSeconds"] + 5)
    return result.returncode == 0


def test_liveness_probe_passes_while_running_and_fails_when_frozen(image, containers):
    period = 2
    probe = liveness_probe()
    running, running_file = containers(image, period)
    frozen, frozen_file = containers(image, period)
    assert wait_until(lambda: lines(running_file) and lines(frozen_file), 60, 0.2)
    assert probe_passes(running, probe) and probe_passes(frozen, probe)

    podman("kill", "--signal", "STOP", frozen)
    # Fails once three periods have passed without a write, and not before.
    assert wait_until(lambda: not probe_passes(frozen, probe), 3 * period + 10, 0.2)
    assert time.time() - os.stat(frozen_file).st_mtime > 3 * period
    assert probe_passes(running, probe)

    podman("kill", "--signal", "CONT", frozen)
    assert wait_until(lambda: probe_passes(frozen, probe), period + 5, 0.2)
