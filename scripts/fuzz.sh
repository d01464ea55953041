#!/usr/bin/env bash
# Builds the fuzz preset (clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every fuzzer that fuzz/CMakeLists.txt
# declares for a bounded time, each on a copy of its seed corpus
# (fuzz/corpus/NAME/) in the build directory. A crash, a leak, a timeout or
# running out of memory fails the run; the input that did it is kept in
# build-fuzz/fuzz/artifacts/NAME/.
#   scripts/fuzz.sh [SECONDS_EACH] [NAME...]   (default 60 s, every fuzzer)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
build=build-fuzz

cmake --preset fuzz >/dev/null
if [ $# -gt 0 ]; then
  nice -n 10 cmake --build "$build" --target "$@"
else
  nice -n 10 cmake --build --preset fuzz
fi

failed=()
while read -r name flags; do
  [ -n "$name" ] || continue
  if [ $# -gt 0 ] && [[ " $* " != *" $name "* ]]; then continue; fi
  corpus=$build/fuzz/corpus/$name
  artifacts=$build/fuzz/artifacts/$name/
  log=$build/fuzz/$name.log
  mkdir -p "$corpus" "$artifacts"
  if [ -d "fuzz/corpus/$name" ]; then cp -R fuzz/corpus/"$name"/. "$corpus"/; fi
  echo "== $name ($seconds s)"
  # Flags from fuzz/CMakeLists.txt come last, so a target can override these.
  # shellcheck disable=SC2086
  if "$build/fuzz/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$artifacts" $flags "$corpus" </dev/null >"$log" 2>&1; then
    grep -E '^stat::(number_of_executed_units|peak_rss_mb|new_units_added)' "$log" || true
  else
    tail -n 40 "$log"
    failed+=("$name")
  fi
done <"$build/fuzz/fuzzers.txt"

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzers failed: ${failed[*]} (inputs in $build/fuzz/artifacts/)" >&2
  exit 1
fi
