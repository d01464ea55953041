#!/usr/bin/env bash
# Builds the container image from deploy/docker/Dockerfile and runs it the
# way the DaemonSet does (tests/deploy/test_container.py): restricted, with
# the events in a volume, and its liveness probe against a frozen daemon.
# Where no registry can be reached, the debian:12 base is made with
# debootstrap from Debian's mirror and kept in BUILD_DIR/container/.
#   scripts/container-test.sh [BUILD_DIR]        (default: build)
# Needs root; installs podman, runc and debootstrap when they are missing.
# HBGEN_CONTAINER_CONTEXT=DIR builds from another source tree than this
# checkout (an export of a commit, say).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

if [[ $(id -u) -ne 0 ]]; then
  echo "container-test: needs root (podman runs the containers as root here)" >&2
  exit 1
fi

packages=(podman runc debootstrap containernetworking-plugins iptables)
missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
if ((${#missing[@]} > 0)); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

mkdir -p "$build/container"
rm -f "$build/container/image-contents.txt"
status=0
HBGEN_CONTAINER_TEST=1 HBGEN_BUILD_DIR="$build" \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/deploy/test_container.py || status=$?
if [[ -f "$build/container/image-contents.txt" ]]; then
  cat "$build/container/image-contents.txt"
fi
exit "$status"
