#!/usr/bin/env bash
# Builds the fuzzers with clang (libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for a while.
#   scripts/fuzz.sh [SECONDS_EACH]   (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
out=build-fuzz
mkdir -p "$out"
flags=(-std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -Isrc)

clang++-14 "${flags[@]}" fuzz/args_fuzz.cc src/cli/args.cc -o "$out/args_fuzz"
clang++-14 "${flags[@]}" fuzz/config_fuzz.cc src/config/config.cc src/common/strings.cc src/common/descriptors.cc \
  src/common/fail.cc -o "$out/config_fuzz"
clang++-14 "${flags[@]}" fuzz/node_list_scanner_fuzz.cc src/instancemetadata/node_list_scanner.cc \
  src/common/strings.cc -o "$out/node_list_scanner_fuzz"

for fuzzer in args_fuzz config_fuzz node_list_scanner_fuzz; do
  echo "== $fuzzer ($seconds s)"
  mkdir -p "$out/corpus-$fuzzer"
  "$out/$fuzzer" -artifact_prefix="$out/" -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 \
    "$out/corpus-$fuzzer" 2>&1 | tail -n 12
done
