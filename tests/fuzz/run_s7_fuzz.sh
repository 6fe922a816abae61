#!/usr/bin/env bash
# Builds the libFuzzer target of the S7 answer parsers with clang-16
# (address and undefined-behaviour sanitizers) straight from the sources and
# runs it. Not part of ctest.
#   tests/fuzz/run_s7_fuzz.sh [seconds]     (default 60)
# Environment: OUT (build folder, default build-fuzz).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
OUT=${OUT:-$ROOT/build-fuzz}
SECONDS_TO_RUN=${1:-60}

mkdir -p "$OUT/s7_corpus" "$OUT/s7_seeds"
BIN="$OUT/s7_response_fuzz"

CXX=$(command -v clang++-16 || command -v clang++)
"$CXX" -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$ROOT" \
  "$ROOT/tests/fuzz/s7_response_fuzz.cpp" \
  "$ROOT/drivers/s7/proto.cpp" \
  $(pkg-config --cflags --libs fmt) \
  -o "$BIN"

# Seeds: four selector bytes, then a well-formed answer frame.
seed() { printf "$2" > "$OUT/s7_seeds/$1"; }
seed read2   '\x01\x02\x02\x00\x03\x00\x00\x1f\x02\xf0\x80\x32\x03\x00\x00\x00\x01\x00\x02\x00\x0a\x00\x00\x04\x02\xff\x04\x00\x10\x01\x02\x0a\x00\x00\x04'
seed setup   '\x00\x00\x00\x00\x03\x00\x00\x1b\x02\xf0\x80\x32\x03\x00\x00\x00\x01\x00\x08\x00\x00\x00\x00\xf0\x00\x00\x01\x00\x01\x01\xe0'
seed write   '\x00\x00\x00\x00\x03\x00\x00\x16\x02\xf0\x80\x32\x03\x00\x00\x00\x01\x00\x02\x00\x01\x00\x00\x05\x01\xff'
seed szl     '\x00\x00\x00\x00\x03\x00\x00\x2d\x02\xf0\x80\x32\x07\x00\x00\x00\x01\x00\x0c\x00\x10\x00\x01\x12\x08\x12\x84\x01\x01\x00\x00\x00\x00\xff\x09\x00\x0c\x04\x24\x00\x00\x00\x04\x00\x01\x51\x03\xff\x08'
seed hdrerr  '\x00\x00\x00\x00\x03\x00\x00\x13\x02\xf0\x80\x32\x02\x00\x00\x00\x01\x00\x00\x00\x00\x81\x04'

echo "run_s7_fuzz: running $BIN for ${SECONDS_TO_RUN}s"
"$BIN" -max_total_time="$SECONDS_TO_RUN" -max_len=1100 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$OUT/s7_" \
  "$OUT/s7_corpus" "$OUT/s7_seeds"
