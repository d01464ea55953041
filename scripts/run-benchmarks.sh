#!/usr/bin/env bash
# Runs every benchmark of the build tree, each in a network namespace with
# only loopback, so nothing leaves the machine. Figures and their meaning are
# recorded in docs/performance.md.
set -euo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."

in_netns() { unshare --net sh -c 'ip link set lo up && exec "$@"' sh "$@"; }

for bench in $(find "$build" -type f -name '*_bench' -perm -u+x | sort); do
  echo "== $bench"
  in_netns "$bench"
done
for script in bench/*.py; do
  echo "== $script"
  /usr/bin/python3 "$script" --build "$build"
done
