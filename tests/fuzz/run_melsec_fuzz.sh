#!/usr/bin/env bash
# Builds the libFuzzer target of the MC protocol answer parsers with clang-16
# (address and undefined-behaviour sanitizers) straight from the sources and
# runs it. Not part of ctest.
#   tests/fuzz/run_melsec_fuzz.sh [seconds]     (default 60)
# Environment: OUT (build folder, default build-fuzz).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
OUT=${OUT:-$ROOT/build-fuzz}
SECONDS_TO_RUN=${1:-60}

mkdir -p "$OUT/melsec_corpus" "$OUT/melsec_seeds"
BIN="$OUT/melsec_response_fuzz"

CXX=$(command -v clang++-16 || command -v clang++)
"$CXX" -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$ROOT" \
  "$ROOT/tests/fuzz/melsec_response_fuzz.cpp" \
  "$ROOT/drivers/melsec/protocol_frames.cpp" \
  $(pkg-config --cflags --libs fmt) \
  -o "$BIN"

# Seeds: selector byte (high bit: 1E), then a well-formed answer.
seed() { printf "$2" > "$OUT/melsec_seeds/$1"; }
seed read_3e   '\x00\xd0\x00\x00\xff\xff\x03\x00\x06\x00\x00\x00\x34\x12\x78\x56'
seed error_3e  '\x00\xd0\x00\x00\xff\xff\x03\x00\x0b\x00\x51\xc0\x00\xff\xff\x03\x00\x01\x04\x00\x00'
seed read_1e   '\x80\x81\x00\x34\x12'
seed error_1e  '\x80\x81\x5b\x10'
seed write_1e  '\x82\x83\x00'

echo "run_melsec_fuzz: running $BIN for ${SECONDS_TO_RUN}s"
"$BIN" -max_total_time="$SECONDS_TO_RUN" -max_len=2048 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$OUT/melsec_" \
  "$OUT/melsec_corpus" "$OUT/melsec_seeds"
