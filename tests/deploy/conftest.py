"""Shared fixtures of the deployment tests: the tools that judge each piece,
the Debian package built from the current build, and a throw-away root the
package is installed into."""
import os
import shutil
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEPLOY = os.path.join(ROOT, "deploy")
UNIT = os.path.join(DEPLOY, "systemd", "heartbeat-generator.service")
PACKAGE = "heartbeat-generator"
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from daemon_util import project_version  # noqa: E402,F401


def build_dir():
    path = os.environ.get("HBGEN_BUILD_DIR")
    if not path:
        pytest.fail("HBGEN_BUILD_DIR is not set (run through ctest or set it by hand)")
    return path


def binary():
    path = os.environ.get("HBGEN_BINARY") or os.path.join(build_dir(), "heartbeat-generator")
    if not os.access(path, os.X_OK):
        pytest.fail("no daemon binary at %s" % path)
    return path


def need_root(reason):
    if os.geteuid() != 0:
        pytest.skip("needs root: " + reason)


def require_tool(name):
    """The path of a command; a missing one is installed through the project's
    dependency script, and the test fails (never skips) if that can't."""
    found = shutil.which(name)
    if found is None:
        subprocess.run([os.path.join(ROOT, "scripts", "install-deps.sh")], check=False,
                       timeout=1200)
        found = shutil.which(name)
    if found is None:
        pytest.fail("%s is missing and scripts/install-deps.sh did not install it" % name)
    return found


def require_yaml():
    """PyYAML (Debian's python3-yaml), installed like a missing tool."""
    try:
        import yaml
    except ImportError:
        subprocess.run([os.path.join(ROOT, "scripts", "install-deps.sh")], check=False,
                       timeout=1200)
        try:
            import yaml
        except ImportError:
            pytest.fail("python3-yaml is missing and scripts/install-deps.sh did not install it")
    return yaml


def run(argv, timeout=300, **kwargs):
    return subprocess.run(argv, capture_output=True, text=True, timeout=timeout, **kwargs)


@pytest.fixture(scope="session")
def deb_package(tmp_path_factory):
    """The .deb that `make package` builds, made by CPack from the build
    directory into a temporary directory."""
    require_tool("dpkg-shlibdeps")
    require_tool("cpack")
    out = tmp_path_factory.mktemp("package")
    config = os.path.join(build_dir(), "CPackConfig.cmake")
    if not os.path.exists(config):
        pytest.fail("no CPackConfig.cmake in %s" % build_dir())
    result = run(["cpack", "--config", config, "-G", "DEB", "-B", str(out)], timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr
    debs = [name for name in os.listdir(out) if name.endswith(".deb")]
    assert len(debs) == 1, os.listdir(out)
    return os.path.join(out, debs[0])


@pytest.fixture(scope="session")
def installed_root(deb_package, tmp_path_factory):
    """A throw-away root with the package unpacked and registered by dpkg
    (its own database under the root; the machine's is never touched).
    dpkg's configure step is not run: it runs the maintainer scripts
    chrooted into the root, which holds no shell and no adduser; so the
    conffile stays under its .dpkg-new name."""
    if os.geteuid() != 0:
        pytest.skip("needs root: dpkg --root installs only as root")
    root = tmp_path_factory.mktemp("root")
    admin = root / "var" / "lib" / "dpkg"
    for sub in ("info", "updates", "triggers"):
        (admin / sub).mkdir(parents=True)
    (admin / "status").write_text("")
    (admin / "available").write_text("")
    result = run(["dpkg", "--root=%s" % root, "--admindir=%s" % admin,
                  "--log=%s" % (root / "dpkg.log"), "--force-depends",
                  "--unpack", deb_package])
    assert result.returncode == 0, result.stdout + result.stderr
    return root
