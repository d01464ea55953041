#!/usr/bin/env bash
# Installs every Debian 12 package needed to build, test and benchmark the
# daemon. Idempotent: when everything is present it only runs dpkg-query.
#   scripts/install-deps.sh          the native (amd64) build
#   scripts/install-deps.sh arm64    that, plus the arm64 cross build: the
#     cross toolchain, qemu to run its programs, debootstrap for an arm64
#     root, and the arm64 libraries through multiarch (dpkg's foreign
#     architecture arm64). Only `make package-arm64` and the like ask for it.
#   scripts/install-deps.sh --build-only [arm64]
#     only what building the programs and the package needs (no tests,
#     benchmarks or tools; the container image's build stage), natively or
#     cross for arm64.
set -euo pipefail
mode=all
if [[ "${1:-}" == --build-only ]]; then
  mode=build
  shift
fi
target=${1:-}

build_packages=(
  build-essential cmake ninja-build g++ pkg-config
  libcurl4-openssl-dev libboost1.81-dev libprotobuf-dev protobuf-compiler libssl-dev
  libseccomp-dev dpkg-dev file
)
packages=(
  build-essential cmake ninja-build g++ clang-14 libclang-rt-14-dev
  pkg-config libcurl4-openssl-dev nlohmann-json3-dev libboost-json1.81-dev
  libprotobuf-dev protobuf-compiler
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-pytest python3-protobuf
  iproute2 util-linux openssl libssl-dev procps ca-certificates
  dpkg-dev file lintian man-db strace systemd python3-yaml clang-format faketime
  libseccomp-dev gdb
  # The libraries of rsyslog and syslog-ng, which tests/deploy unpacks (the two
  # conflict, and neither is to run here) to check the shipping recipes.
  libestr0 libfastjson4 libivykis0 libnet1 libwrap0
)
# Debian's kubectl and npm fail to install over ones that came from elsewhere.
command -v kubectl >/dev/null || packages+=(kubernetes-client)
command -v npm >/dev/null || packages+=(npm)

if [[ "$mode" == build ]]; then
  packages=("${build_packages[@]}")
  if [[ "$target" == arm64 ]]; then
    packages+=(crossbuild-essential-arm64 libcurl4-openssl-dev:arm64 libboost1.81-dev:arm64
      libprotobuf-dev:arm64 libssl-dev:arm64 libseccomp-dev:arm64)
  elif [[ -n "$target" ]]; then
    echo "install-deps: unknown target '$target' (only arm64)" >&2
    exit 2
  fi
elif [[ "$target" == arm64 ]]; then
  packages+=(crossbuild-essential-arm64 qemu-user-static binfmt-support debootstrap
    libcurl4-openssl-dev:arm64 libboost1.81-dev:arm64 libprotobuf-dev:arm64
    libssl-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64 libseccomp-dev:arm64)
elif [[ -n "$target" ]]; then
  echo "install-deps: unknown target '$target' (only arm64)" >&2
  exit 2
fi

# A name without an architecture means the native one: with the arm64
# libraries installed beside, dpkg-query lists both.
native=$(dpkg --print-architecture)
installed() {
  local name=${1%%:*} arch=${1#*:}
  [[ "$arch" == "$1" ]] && arch=$native
  dpkg-query -W -f='${Architecture} ${Status}\n' "$name" 2>/dev/null |
    grep -Eqx "($arch|all) install ok installed"
}
missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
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
