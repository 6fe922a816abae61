#!/usr/bin/env bash
# Builds the libFuzzer target of the values read from MQTT messages (JSON
# paths, scalars by datatype, JSON fields) with clang-16 (address and
# undefined-behaviour sanitizers) straight from the sources and runs it.
# Not part of ctest.
#   tests/fuzz/run_mqtt_value_fuzz.sh [seconds]     (default 60)
# Environment: OUT (build folder, default build-fuzz).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
OUT=${OUT:-$ROOT/build-fuzz}
SECONDS_TO_RUN=${1:-60}

mkdir -p "$OUT/mqtt_value_corpus" "$OUT/mqtt_value_seeds"
BIN="$OUT/mqtt_value_fuzz"

CXX=$(command -v clang++-16 || command -v clang++)
"$CXX" -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -DBOOST_ASIO_NO_DEPRECATED \
  -I"$ROOT" \
  "$ROOT/tests/fuzz/mqtt_value_fuzz.cpp" \
  "$ROOT/drivers/mqtt/values.cpp" \
  "$ROOT/drivers/mqtt/config.cpp" \
  "$ROOT/drivers/mqtt/packet.cpp" \
  "$ROOT/drivers/mqtt/sparkplug_topics.cpp" \
  "$ROOT/drivers/base.cpp" \
  "$ROOT/orvantix/base/json.cpp" \
  "$ROOT/orvantix/base/text.cpp" \
  "$ROOT/orvantix/base/error.cpp" \
  $(pkg-config --cflags --libs icu-uc icu-i18n) $(pkg-config --cflags --libs fmt) \
  -o "$BIN"

# Seeds: path line, datatype byte, message.
seed() { printf "$2" > "$OUT/mqtt_value_seeds/$1"; }
seed nested 'dados.leituras[0].v\n\x00{"dados":{"leituras":[{"v":3}]}}'
seed text '\n\x02ligado'
seed comma '\n\x00 12,5 '
seed quoted '\n\x03"a\\"b"'
seed index '[1]\n\x01[1,"7,5"]'
seed deep 'a.a.a.a\n\x00{"a":{"a":{"a":[[[[1]]]]}}}'
seed badutf8 'v\n\x03{"v":"\xff\xfe"}'

echo "run_mqtt_value_fuzz: running $BIN for ${SECONDS_TO_RUN}s"
"$BIN" -max_total_time="$SECONDS_TO_RUN" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$OUT/mqtt_value_" \
  "$OUT/mqtt_value_corpus" "$OUT/mqtt_value_seeds"
