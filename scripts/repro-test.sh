#!/usr/bin/env bash
# Builds the Debian package a second time under other conditions and checks
# that it equals, byte for byte, the package of an existing build directory:
#   scripts/repro-test.sh [amd64|arm64] [REFERENCE_BUILD_DIR]
# (defaults: amd64 and build/, arm64 and build-arm64/). The reference is the
# build as it is (CPack run in it, SOURCE_DATE_EPOCH from the last commit);
# the second build is made from a copy of the checkout without .git (so with
# SOURCE_DATE_EPOCH from the environment, as a source tarball is built) in
# another, deeper directory, with the build tree outside the sources, as
# another user (nobody), under another host name (a UTS namespace), umask
# 0077, another locale and time zone, and a clock a year and a month ahead
# (faketime). Only the programs are built there (no tests or benchmarks).
# On a difference diffoscope reports it and the script fails.
# Needs root (the namespace, the other user); installs faketime, and
# diffoscope when there is a difference, if they are missing.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
arch=${1:-amd64}
case "$arch" in
  amd64) preset=ci; reference=${2:-build} ;;
  arm64) preset=arm64; reference=${2:-build-arm64} ;;
  *) echo "repro-test: unknown architecture '$arch' (amd64 or arm64)" >&2; exit 2 ;;
esac
if [[ $(id -u) -ne 0 ]]; then
  echo "repro-test: needs root (a UTS namespace and another user for the second build)" >&2
  exit 1
fi
if [[ ! -f "$reference/CPackConfig.cmake" ]]; then
  echo "repro-test: no configured build in $reference" >&2
  exit 1
fi

install_missing() {
  local missing=()
  for p in "$@"; do
    [[ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)" == "install ok installed" ]] \
      || missing+=("$p")
  done
  if ((${#missing[@]} > 0)); then
    echo "installing: ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" \
      >/dev/null || { apt-get update -qq && DEBIAN_FRONTEND=noninteractive \
        apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null; }
  fi
}
install_missing faketime

# ccache with a base_dir rewrites the source paths to relative ones, which
# -ffile-prefix-map then does not match: compare builds made without it.
if grep -q '^CMAKE_CXX_COMPILER_LAUNCHER:.*ccache' "$reference/CMakeCache.txt"; then
  echo "repro-test: note: $reference compiles through ccache; with a base_dir its objects" \
    "name the sources by relative paths and differ from the second build's" >&2
fi

epoch=$(git log -1 --format=%ct)
work=$(mktemp -d /tmp/hbgen-repro.XXXXXX)
trap '[[ -n "${HBGEN_REPRO_KEEP:-}" ]] || rm -rf "$work"' EXIT
chmod 0755 "$work"

echo "reference: $arch package of $reference (SOURCE_DATE_EPOCH from the last commit: $epoch)"
cmake --build "$reference" --target heartbeat-generator heartbeat-emitter hbgen_compressed_docs
mkdir "$work/reference"
(unset SOURCE_DATE_EPOCH && cpack --config "$reference/CPackConfig.cmake" -G DEB \
  -B "$work/reference" >/dev/null)

# The checkout's files as they are (tracked and new ones, not ignored ones).
variant_src=$work/a/much/longer/path/to/heartbeat-generator-source
variant_build=$work/elsewhere/objects
mkdir -p "$variant_src" "$work/elsewhere" "$work/home"
git ls-files -z --cached --others --exclude-standard \
  | tar --null --ignore-failed-read -T - -cf - 2>/dev/null | tar -C "$variant_src" -xf -
chown -R nobody:nogroup "$work/a" "$work/elsewhere" "$work/home"

configure=(cmake --preset "$preset" -S "$variant_src" -B "$variant_build"
  -DHBGEN_BUILD_TESTS=OFF -DHBGEN_BUILD_BENCHMARKS=OFF)
cat >"$work/variant.sh" <<EOF
set -e
umask 0077
cd "$variant_src"
${configure[*]} >"$work/home/configure.log" 2>&1 || { cat "$work/home/configure.log"; exit 1; }
cmake --build "$variant_build" -j "$(nproc)" >"$work/home/build.log" 2>&1 \
  || { cat "$work/home/build.log"; exit 1; }
mkdir "$variant_build/packages"
cd "$variant_build" && cpack -G DEB -B "$variant_build/packages"
EOF
echo "variant: user nobody, host name repro-variant, umask 0077, LC_ALL=C.UTF-8,"
echo "  TZ=Pacific/Kiritimati, clock +397 days, sources in $variant_src,"
echo "  build in $variant_build, SOURCE_DATE_EPOCH=$epoch from the environment"
unshare --uts sh -c 'hostname repro-variant && exec "$@"' sh \
  setpriv --reuid=nobody --regid=nogroup --clear-groups \
  env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$work/home" USER=nobody LOGNAME=nobody \
    LC_ALL=C.UTF-8 LANG=C.UTF-8 TZ=Pacific/Kiritimati CCACHE_DISABLE=1 \
    SOURCE_DATE_EPOCH="$epoch" \
  faketime -f +397d sh "$work/variant.sh" >"$work/home/cpack.log" 2>&1 \
  || { cat "$work/home/cpack.log"; exit 1; }

status=0
for deb in "$work"/reference/*.deb; do
  name=$(basename "$deb")
  other=$variant_build/packages/$name
  if [[ ! -f "$other" ]]; then
    echo "repro-test: the second build made no $name" >&2
    status=1
  elif cmp -s "$deb" "$other"; then
    echo "identical: $name $(sha256sum <"$deb" | cut -d' ' -f1)"
  else
    echo "DIFFERENT: $name" >&2
    install_missing diffoscope-minimal
    diffoscope --text - "$deb" "$other" || true
    status=1
  fi
done
exit "$status"
