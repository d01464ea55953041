#!/usr/bin/env bash
# Runs every benchmark of the build tree, each in a network namespace with
# only loopback (or one of its own), so nothing leaves the machine. Figures
# and their meaning are recorded in docs/performance.md.
#   scripts/run-benchmarks.sh [BUILD_DIR]
set -euo pipefail
build=$(realpath "${1:-build}")
cd "$(dirname "$0")/.."

in_netns() { unshare --net sh -c 'ip link set lo up && exec "$@"' sh "$@"; }
aggregates=(--benchmark_repetitions=5 --benchmark_report_aggregates_only=true)

echo "== JSON encoding"
in_netns "$build/bench/encode_bench" "${aggregates[@]}"
echo "== Rotating file"
in_netns "$build/bench/rotating_file_bench" "${aggregates[@]}"
echo "== One emission"
in_netns "$build/bench/emit_bench" --benchmark_repetitions=3
echo "== Metadata lookup without metadata services"
bench/metadata_lookup_bench.sh "$build"
echo "== Cluster node label lookup"
/usr/bin/python3 bench/node_label_bench.py --build "$build" --runs 5
echo "== Start-up peak and steady state, with and without a 5,000-node list"
/usr/bin/python3 bench/startup_peak.py --build "$build" --runs 3
echo "== Daemon footprint and ticks (60 s)"
/usr/bin/python3 bench/daemon_footprint.py --build "$build"
echo "== Per-tick cost beside a minimal C write-ticker (6 windows of 5 s)"
/usr/bin/python3 bench/tick_cost.py --build "$build" --with-library-floor
