"""Shared fixtures of the arm64 tests: the arm64 build (cross-built, its
programs run by qemu through binfmt_misc) and the amd64 build it is compared
with. Run by scripts/arm64-test.sh, which names both build directories."""
import os
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PACKAGE = "heartbeat-generator"
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

for _name in ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
              "KUBERNETES_SERVICE_HOST", "KUBERNETES_SERVICE_PORT"):
    os.environ.pop(_name, None)


def need_root(reason):
    if os.geteuid() != 0:
        pytest.skip("needs root: " + reason)


def build_dir(variable):
    path = os.environ.get(variable)
    if not path:
        pytest.fail("%s is not set (run scripts/arm64-test.sh)" % variable)
    path = os.path.abspath(path)
    if not os.access(os.path.join(path, "heartbeat-generator"), os.X_OK):
        pytest.fail("no daemon in %s (%s): build it first" % (path, variable))
    return path


@pytest.fixture(scope="session")
def arm64_build():
    return build_dir("HBGEN_ARM64_BUILD_DIR")


@pytest.fixture(scope="session")
def amd64_build():
    return build_dir("HBGEN_AMD64_BUILD_DIR")


@pytest.fixture(scope="session")
def binfmt():
    """The kernel runs arm64 programs through qemu (scripts/arm64-binfmt.sh)."""
    need_root("registers qemu with binfmt_misc")
    result = subprocess.run([os.path.join(ROOT, "scripts", "arm64-binfmt.sh")],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr


def run(argv, timeout=300, **kwargs):
    return subprocess.run(argv, capture_output=True, text=True, timeout=timeout, **kwargs)
