#!/usr/bin/env bash
# Builds the libFuzzer target of the Sparkplug B payload decoder with clang-16
# (address and undefined-behaviour sanitizers) straight from the sources and
# runs it. Not part of ctest.
#   tests/fuzz/run_sparkplug_fuzz.sh [seconds]     (default 60)
# Environment: OUT (build folder, default build-fuzz).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
OUT=${OUT:-$ROOT/build-fuzz}
SECONDS_TO_RUN=${1:-60}

mkdir -p "$OUT/sparkplug_corpus" "$OUT/sparkplug_seeds"
BIN="$OUT/sparkplug_payload_fuzz"

CXX=$(command -v clang++-16 || command -v clang++)
"$CXX" -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$ROOT" \
  "$ROOT/tests/fuzz/sparkplug_payload_fuzz.cpp" \
  "$ROOT/drivers/mqtt/sparkplug_payload.cpp" \
  "$ROOT/drivers/base.cpp" \
  "$ROOT/orvantix/base/text.cpp" \
  "$ROOT/orvantix/base/error.cpp" \
  $(pkg-config --cflags --libs icu-uc icu-i18n) $(pkg-config --cflags --libs fmt) \
  -o "$BIN"

# Seeds: a birth with every scalar kind, properties, a dataset and a template,
# and a few cut or odd messages.
seed() { printf "$2" > "$OUT/sparkplug_seeds/$1"; }
seed birth '\x08\x80\xd0\x95\xff\xbc\x31\x12\x2c\x0a\x01\x61\x10\x07\x18\xe8\x07\x20\x09\x28\x01\x30\x01\x65\xcd\xcc\xcc\x3d\x4a\x17\x0a\x01\x61\x0a\x01\x62\x0a\x01\x63\x12\x05\x08\x01\x18\xff\x01\x12\x05\x08\x05\x18\xff\x03\x18\x05\x22\x01\x75'
seed scalars '\x12\x0b\x20\x0a\x69\x00\x00\x00\x00\x00\x00\xf8\x3f\x12\x06\x20\x0c\x7a\x02\x41\xff\x12\x04\x20\x0b\x70\x01\x12\x0c\x20\x04\x58\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01'
seed marked '\x12\x05\x20\x10\x8a\x01\x00\x12\x05\x20\x13\x92\x01\x00\x12\x07\x20\x11\x82\x01\x02\x01\x02\x12\x06\x20\x18\x82\x01\x01\x00'
seed cut '\x12\x05\x0a\x01'
seed varint '\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01'

echo "run_sparkplug_fuzz: running $BIN for ${SECONDS_TO_RUN}s"
"$BIN" -max_total_time="$SECONDS_TO_RUN" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$OUT/sparkplug_" \
  "$OUT/sparkplug_corpus" "$OUT/sparkplug_seeds"
