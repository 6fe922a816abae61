#!/usr/bin/env bash
# Builds the libFuzzer target of the EtherNet/IP reply parsers with clang-16
# (address and undefined-behaviour sanitizers) straight from the sources and
# runs it. Not part of ctest.
#   tests/fuzz/run_enip_fuzz.sh [seconds]     (default 60)
# Environment: OUT (build folder, default build-fuzz).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
OUT=${OUT:-$ROOT/build-fuzz}
SECONDS_TO_RUN=${1:-60}

mkdir -p "$OUT/enip_corpus" "$OUT/enip_seeds"
BIN="$OUT/enip_reply_fuzz"

CXX=$(command -v clang++-16 || command -v clang++)
"$CXX" -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$ROOT" \
  "$ROOT/tests/fuzz/enip_reply_fuzz.cpp" \
  "$ROOT/drivers/ethernetip/cip.cpp" \
  "$ROOT/drivers/ethernetip/tag_list.cpp" \
  "$ROOT/drivers/ethernetip/logix_values.cpp" \
  $(pkg-config --cflags --libs fmt) \
  -o "$BIN"

# Seeds: name selector, then a well-formed answer for it.
seed() { printf "$2" > "$OUT/enip_seeds/$1"; }
seed dint    '\x00\xc4\x00\x39\x30\x00\x00'
seed real9   '\x03\xca\x00\x00\x00\x80\x3f\x00\x00\x80\x3f\x00\x00\x80\x3f\x00\x00\x80\x3f\x00\x00\x80\x3f\x00\x00\x80\x3f\x00\x00\x80\x3f\x00\x00\x80\x3f\x00\x00\x80\x3f'
seed string  '\x07\xa0\x02\xce\x0f\x03\x00\x00\x00abc'
seed msp     '\x00\x8a\x00\x00\x00\x02\x00\x06\x00\x0c\x00\xcc\x00\x00\x00\xc4\x00\xcc\x00\x05\x00'
seed items   '\x00\x00\x00\x00\x00\x00\x00\x02\x00\xa1\x00\x04\x00\x01\x02\x03\x04\xb1\x00\x02\x00\x05\x00'
seed symbols '\x00\x01\x01\x00\x00\x08\x00Contador\xc4\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00'

echo "run_enip_fuzz: running $BIN for ${SECONDS_TO_RUN}s"
"$BIN" -max_total_time="$SECONDS_TO_RUN" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$OUT/enip_" \
  "$OUT/enip_corpus" "$OUT/enip_seeds"
