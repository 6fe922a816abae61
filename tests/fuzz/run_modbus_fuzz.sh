#!/usr/bin/env bash
# Builds the libFuzzer target of the Modbus answer parsers with clang-16
# (address and undefined-behaviour sanitizers) straight from the sources and
# runs it. Not part of ctest.
#   tests/fuzz/run_modbus_fuzz.sh [seconds]     (default 60)
# Environment: OUT (build folder, default build-fuzz).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
OUT=${OUT:-$ROOT/build-fuzz}
SECONDS_TO_RUN=${1:-60}

mkdir -p "$OUT/modbus_corpus" "$OUT/modbus_seeds"
BIN="$OUT/modbus_response_fuzz"

CXX=$(command -v clang++-16 || command -v clang++)
"$CXX" -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$ROOT" \
  "$ROOT/tests/fuzz/modbus_response_fuzz.cpp" \
  "$ROOT/drivers/modbus/pdu.cpp" \
  $(pkg-config --cflags --libs fmt) \
  -o "$BIN"

# Seeds: request selector (5 bytes), unit, then a well-formed answer.
seed() { printf "$2" > "$OUT/modbus_seeds/$1"; }
seed tcp_hr   '\x02\x00\x00\x00\x02\x01\x00\x07\x00\x00\x00\x07\x01\x03\x04\x00\x01\x00\x02'
seed tcp_exc  '\x02\x00\x00\x00\x02\x01\x00\x07\x00\x00\x00\x03\x01\x83\x02'
seed rtu_hr   '\x02\x00\x00\x00\x00\x01\x01\x03\x02\x00\x2a\x39\x9b'
seed pdu_coil '\x00\x00\x00\x00\x09\x01\x01\x02\xcd\x01'
seed pdu_fc16 '\x06\x00\x0a\x00\x01\x01\x10\x00\x0a\x00\x02'

echo "run_modbus_fuzz: running $BIN for ${SECONDS_TO_RUN}s"
"$BIN" -max_total_time="$SECONDS_TO_RUN" -max_len=600 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$OUT/modbus_" \
  "$OUT/modbus_corpus" "$OUT/modbus_seeds"
