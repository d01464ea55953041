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
# Then it builds the image twice more, with the last commit's time as
# --timestamp and SOURCE_DATE_EPOCH and without podman's layer cache, and
# checks that both have one image ID (diffoscope of the two saved images
# when not). Not the cache: a cached step keeps the time of the build that
# made it, another --timestamp or none, in the image's history.
# HBGEN_IMAGE_REPRO=0 skips that (minutes: each build installs the build
# tools and compiles).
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
if [[ "$status" -ne 0 || "${HBGEN_IMAGE_REPRO:-1}" == 0 ]]; then
  exit "$status"
fi

# The machine's runtime and limits, as in tests/deploy/test_container.py.
podman=(podman --runtime runc --cgroup-manager=cgroupfs)
limits=(--ulimit nofile=4096:4096 --ulimit nproc=4096:4096)
context=${HBGEN_CONTAINER_CONTEXT:-$PWD}
epoch=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}
image_id() {
  local tag=$1
  "${podman[@]}" build -q --pull=never --no-cache "${limits[@]}" --timestamp "$epoch" \
    --build-arg SOURCE_DATE_EPOCH="$epoch" -f deploy/docker/Dockerfile -t "$tag" "$context" \
    >/dev/null
  "${podman[@]}" image inspect --format '{{.Id}}' "$tag"
}
started=$SECONDS
first=$(image_id localhost/heartbeat-generator:repro-first)
second=$(image_id localhost/heartbeat-generator:repro-second)
echo "image built twice (SOURCE_DATE_EPOCH=$epoch) in $((SECONDS - started)) s:"
echo "  $first"
echo "  $second"
if [[ "$first" != "$second" ]]; then
  echo "container-test: two builds of one commit give two image IDs" >&2
  saved=$(mktemp -d /tmp/hbgen-images.XXXXXX)
  for tag in repro-first repro-second; do
    "${podman[@]}" save -o "$saved/$tag.tar" localhost/heartbeat-generator:$tag
  done
  command -v diffoscope >/dev/null || DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -qq --no-install-recommends diffoscope-minimal >/dev/null
  diffoscope --text - "$saved/repro-first.tar" "$saved/repro-second.tar" || true
  rm -rf "$saved"
  exit 1
fi
