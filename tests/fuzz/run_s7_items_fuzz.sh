#!/usr/bin/env bash
# Builds the libFuzzer target of the Read Var data-section parser with
# clang-16 (address and undefined-behaviour sanitizers) straight from the
# sources and runs it. Not part of ctest.
#   tests/fuzz/run_s7_items_fuzz.sh [seconds]     (default 60)
# Environment: OUT (build folder, default build-fuzz).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
OUT=${OUT:-$ROOT/build-fuzz}
SECONDS_TO_RUN=${1:-60}

mkdir -p "$OUT/s7_items_corpus" "$OUT/s7_items_seeds"
BIN="$OUT/s7_items_fuzz"

CXX=$(command -v clang++-16 || command -v clang++)
"$CXX" -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$ROOT" \
  "$ROOT/tests/fuzz/s7_items_fuzz.cpp" \
  "$ROOT/drivers/s7/items.cpp" \
  $(pkg-config --cflags --libs fmt) \
  -o "$BIN"

# Seeds: the item count byte, then a data section.
seed() { printf "$2" > "$OUT/s7_items_seeds/$1"; }
seed two     '\x01\xff\x04\x00\x08\xaa\x00\xff\x04\x00\x10\x12\x34'
seed refused '\x01\x0a\x00\x00\x00\xff\x04\x00\x10\x12\x34'
seed bytes   '\x00\xff\x09\x00\x03\x41\x42\x43'
seed short   '\x00\xff\x04\x00\x10\x12'

echo "run_s7_items_fuzz: running $BIN for ${SECONDS_TO_RUN}s"
"$BIN" -max_total_time="$SECONDS_TO_RUN" -max_len=1100 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$OUT/s7_items_" \
  "$OUT/s7_items_corpus" "$OUT/s7_items_seeds"
