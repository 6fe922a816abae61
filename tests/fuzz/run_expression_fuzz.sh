#!/usr/bin/env bash
# Builds the libFuzzer target of the expression language with clang-16
# (address and undefined-behaviour sanitizers) straight from the sources and
# runs it. Not part of ctest.
#   tests/fuzz/run_expression_fuzz.sh [seconds]     (default 60)
# Environment: OUT (build folder, default build-fuzz).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
OUT=${OUT:-$ROOT/build-fuzz}
SECONDS_TO_RUN=${1:-60}

mkdir -p "$OUT/corpus" "$OUT/seeds"
BIN="$OUT/expression_fuzz"

CXX=$(command -v clang++-16 || command -v clang++)
"$CXX" -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$ROOT" \
  "$ROOT/tests/fuzz/expression_fuzz.cpp" \
  "$ROOT"/orvantix/tags/expr_*.cpp \
  "$ROOT/orvantix/base/text.cpp" \
  $(pkg-config --cflags --libs icu-uc icu-i18n) $(pkg-config --cflags --libs fmt) \
  -o "$BIN"

# A few valid and broken expressions to start from.
i=0
while IFS= read -r line; do
  printf '%s' "$line" > "$OUT/seeds/seed_$i"
  i=$((i + 1))
done <<'SEEDS'
{a} * 2 + {b} / 3 > 10 ? 'alto' : 'baixo'
if({Pasta/Tag} > 80, 1, 0)
switch({Modo}, 1, 2, 'auto', 'manual', 'desligado')
numberFormat({Vazão} * 3.6, '#,##0.00') + ' m³/h'
format(round({T} * 1.8 + 32, 1), 2)
isGood({Pump/Speed}) && alarmPriority({Pump/Fault}, 'unacked') >= 3
tag('Área/' + {Sel}) // dinâmica
try(toInt({Texto}), -1) | getBit({Word}, 3) & bitsToIndex({Bits})
replace(upper(trim(substring({S}, 1, 4))), 'A', 'b') + split('a,b', ',', 1)
2 ^ -1 ^ 0.5 - -{x} % 0x10
((1 + 2) * (3 - 4)
'falta fechar
{screen.Speed} + {[Session]User}
SEEDS

echo "run_expression_fuzz: running $BIN for ${SECONDS_TO_RUN}s"
"$BIN" -max_total_time="$SECONDS_TO_RUN" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 \
  -dict="$ROOT/tests/fuzz/expression_fuzz.dict" -artifact_prefix="$OUT/" \
  "$OUT/corpus" "$OUT/seeds"
