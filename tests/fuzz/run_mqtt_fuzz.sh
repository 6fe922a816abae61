#!/usr/bin/env bash
# Builds the libFuzzer target of the MQTT packet parser with clang-16
# (address and undefined-behaviour sanitizers) straight from the sources and
# runs it. Not part of ctest.
#   tests/fuzz/run_mqtt_fuzz.sh [seconds]     (default 60)
# Environment: OUT (build folder, default build-fuzz).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
OUT=${OUT:-$ROOT/build-fuzz}
SECONDS_TO_RUN=${1:-60}

mkdir -p "$OUT/mqtt_corpus" "$OUT/mqtt_seeds"
BIN="$OUT/mqtt_packet_fuzz"

CXX=$(command -v clang++-16 || command -v clang++)
"$CXX" -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$ROOT" \
  "$ROOT/tests/fuzz/mqtt_packet_fuzz.cpp" \
  "$ROOT/drivers/mqtt/packet.cpp" \
  "$ROOT/orvantix/base/text.cpp" \
  "$ROOT/orvantix/base/error.cpp" \
  $(pkg-config --cflags --libs icu-uc icu-i18n) $(pkg-config --cflags --libs fmt) \
  -o "$BIN"

# Seeds: a CONNACK, PUBLISH at each QoS (one with a bad UTF-8 topic),
# acknowledgements, a topic length past the body, a QoS 3 and odd lengths.
seed() { printf "$2" > "$OUT/mqtt_seeds/$1"; }
seed connack '\x20\x02\x00\x00'
seed publish '\x30\x07\x00\x03a/bxy\x32\x07\x00\x01t\x12\x34pq\x34\x05\x00\x01t\x00\x07'
seed badutf8 '\x31\x06\x00\x04a\xff\xe2\x82'
seed acks '\x40\x02\x00\x01\x90\x04\x00\x03\x01\x80\xb0\x02\x00\x04\x62\x02\x00\x07\xd0\x00'
seed cut '\x30\x05\x00\x09a/b'
seed qos3 '\x36\x05\x00\x01t\x00\x01'
seed lengths '\x30\x80\x00\x30\x81\x80\x80\x08\x30\x80\x80\x80\x80'

echo "run_mqtt_fuzz: running $BIN for ${SECONDS_TO_RUN}s"
"$BIN" -max_total_time="$SECONDS_TO_RUN" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$OUT/mqtt_" \
  "$OUT/mqtt_corpus" "$OUT/mqtt_seeds"
