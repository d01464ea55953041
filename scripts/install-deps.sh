#!/usr/bin/env bash
# Installs every Debian 12 package needed to build, test and benchmark the
# daemon. Idempotent: when everything is present it only runs dpkg-query.
#   scripts/install-deps.sh          the native (amd64) build
#   scripts/install-deps.sh arm64    that, plus the arm64 cross build: the
#     cross toolchain, qemu to run its programs, debootstrap for an arm64
#     root, and the arm64 libraries through multiarch (dpkg's foreign
#     architecture arm64). Only `make package-arm64` and the like ask for it.
set -euo pipefail
target=${1:-}

packages=(
  build-essential cmake ninja-build g++ clang-14 libclang-rt-14-dev
  pkg-config libcurl4-openssl-dev nlohmann-json3-dev libboost-json1.81-dev
  libprotobuf-dev protobuf-compiler
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-pytest python3-protobuf
  iproute2 util-linux openssl libssl-dev procps ca-certificates
  dpkg-dev file lintian man-db strace systemd python3-yaml libseccomp-dev gdb
)
# Debian's kubectl and npm fail to install over ones that came from elsewhere.
command -v kubectl >/dev/null || packages+=(kubernetes-client)
command -v npm >/dev/null || packages+=(npm)

if [[ "$target" == arm64 ]]; then
  packages+=(crossbuild-essential-arm64 qemu-user-static binfmt-support debootstrap
    libcurl4-openssl-dev:arm64 libboost1.81-dev:arm64 libprotobuf-dev:arm64
    libssl-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64 libseccomp-dev:arm64)
elif [[ -n "$target" ]]; then
  echo "install-deps: unknown target '$target' (only arm64)" >&2
  exit 2
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

if [[ $(id -u) -ne 0 ]]; then
  echo "missing packages: ${missing[*]}; run this script as root" >&2
  exit 1
fi

echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
if [[ "$target" == arm64 ]] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
  dpkg --add-architecture arm64
fi
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
