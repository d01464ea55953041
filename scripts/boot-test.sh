#!/usr/bin/env bash
# The package's life cycle under a real systemd (tests/deploy/systemd_boot.py):
# a Debian 12 root made by debootstrap and cached in the build tree, booted
# with systemd-nspawn in a private network. Needs root and Debian's mirror
# (for the root's first making only); a built tree (make, or make test).
#
#   scripts/boot-test.sh [BUILD_DIR]        (default: build)
#
# The root is kept in BUILD_DIR/boot-root/base; remove that directory to
# make it anew. Every check that cannot run says why and fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
build=$(cd "$build" && pwd)

if [[ $(id -u) -ne 0 ]]; then
  echo "boot test: needs root (debootstrap, systemd-nspawn, nsenter)" >&2
  exit 1
fi
missing=()
command -v debootstrap >/dev/null || missing+=(debootstrap)
command -v systemd-nspawn >/dev/null || missing+=(systemd-container)
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The package is made from the build tree: it must hold both binaries.
cmake --build "$build" -j "$(nproc)" >/dev/null

HBGEN_BUILD_DIR=$build HBGEN_BINARY=$build/heartbeat-generator \
  exec /usr/bin/python3 -m pytest -p no:cacheprovider -v -rs -s \
  tests/deploy/systemd_boot.py
