#!/usr/bin/env bash
# The arm64 build's tests (`make test-arm64`, a phase of .ci/run):
#  1. every unit test, each gtest binary run by qemu (ctest's emulator, set
#     by the toolchain file cmake/aarch64-linux-gnu.cmake);
#  2. tests/arm64: the arm64 daemon and emitter run beside the amd64 build's
#     and compared with them, and the arm64 package judged by lintian,
#     installed by dpkg into an arm64 Debian 12 root and run there.
#   scripts/arm64-test.sh [ARM64_BUILD_DIR] [AMD64_BUILD_DIR]
#       (default: build-arm64 and build, both built already)
# Needs root for the namespaces, binfmt_misc and the arm64 root (those
# tests skip otherwise). The arm64 root is kept in ARM64_BUILD_DIR/arm64-root/.
set -euo pipefail
cd "$(dirname "$0")/.."
arm64_build=${1:-build-arm64}
amd64_build=${2:-build}
jobs=$(nproc)

for name in http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY; do
  unset "$name"
done

if [[ $(id -u) -eq 0 ]]; then
  scripts/arm64-binfmt.sh
fi
ctest --test-dir "$arm64_build" --output-on-failure -j "$jobs" -L '^unit:'
HBGEN_ARM64_BUILD_DIR="$arm64_build" HBGEN_AMD64_BUILD_DIR="$amd64_build" \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/arm64
