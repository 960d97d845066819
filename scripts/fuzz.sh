#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (19: older clang cannot compile libstdc++ 12's
# <expected>) under ASan + UBSan and runs one of them for a while.
#   bash scripts/fuzz.sh [target] [seconds]     e.g. bash scripts/fuzz.sh decode_wire_fuzz 60
set -euo pipefail
cd "$(dirname "$0")/.."
target=${1:-decode_wire_fuzz}
seconds=${2:-60}
case "$target" in *[!a-z0-9_]*) echo "bad target name" >&2; exit 2 ;; esac
case "$seconds" in *[!0-9]*|'') echo "bad duration" >&2; exit 2 ;; esac

bash scripts/deps.sh
need=()
for p in clang-19 libclang-rt-19-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then sudo=sudo; else sudo=; fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${need[@]}"
fi

CC=clang-19 CXX=clang++-19 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVQ_BUILD_FUZZ=ON -DVQ_SANITIZE=ON -DVQ_BUILD_BENCH=OFF -DVQ_BUILD_TESTS=OFF
ninja -C build/fuzz "$target"

# Seeds come from the unit tests' sample inputs, written by the g++ test binary that replays them.
# One line per target: test binary, then the replay test's filter.
seed_source=
case "$target" in
  decode_wire_fuzz) seed_source="test_wire DecodeWireFuzzReplay.*" ;;
  lower_to_regex_fuzz) seed_source="test_compile LowerToRegexFuzzReplay.*" ;;
  parse_document_fuzz) seed_source="test_frontend ParseDocumentFuzzReplay.*" ;;
  ecma_pattern_fuzz) seed_source="test_frontend EcmaPatternFuzzReplay.*" ;;
  vocab_buffers_fuzz) seed_source="test_vocab VocabBuffersFuzzReplay.*" ;;
  resolve_uri_fuzz) seed_source="test_frontend ResolveUriFuzzReplay.*" ;;
  compile_ir_fuzz) seed_source="test_compile CompileIrFuzzReplay.*" ;;
esac
if [ -n "$seed_source" ]; then
  read -r seed_binary seed_filter <<<"$seed_source"
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  ninja -C build/release "$seed_binary"
  VQ_WRITE_FUZZ_SEEDS=build/fuzz/seeds/$target "./build/release/$seed_binary" \
    --gtest_filter="$seed_filter" >/dev/null
fi
mkdir -p "build/fuzz/corpus/$target" "build/fuzz/seeds/$target"
"./build/fuzz/$target" -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 \
  "build/fuzz/corpus/$target" "build/fuzz/seeds/$target"
