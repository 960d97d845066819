#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (19: older clang cannot compile libstdc++ 12's
# <expected>) under ASan + UBSan and runs one of them for a while.
#   bash scripts/fuzz.sh [target] [seconds] [max_len] [jobs]
#   e.g. bash scripts/fuzz.sh decode_wire_fuzz 60
#        bash scripts/fuzz.sh decode_wire_fuzz 900 1048576 2   (inputs up to 1 MiB, two processes)
# max_len is the largest input in bytes (default 4096); amplification shapes need large ones.
# jobs > 1 runs that many fuzzing processes at once (-jobs and -workers), each for `seconds`.
set -euo pipefail
cd "$(dirname "$0")/.."
target=${1:-decode_wire_fuzz}
seconds=${2:-60}
max_len=${3:-4096}
jobs=${4:-1}
case "$target" in *[!a-z0-9_]*) echo "bad target name" >&2; exit 2 ;; esac
case "$seconds" in *[!0-9]*|'') echo "bad duration" >&2; exit 2 ;; esac
case "$max_len" in *[!0-9]*|''|0) echo "bad max_len" >&2; exit 2 ;; esac
case "$jobs" in *[!0-9]*|''|0) echo "bad job count" >&2; exit 2 ;; esac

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
ninja -C build/fuzz -j3 "$target"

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
  regex_engine_fuzz) seed_source="test_automaton RegexEngineFuzzReplay.SeedsAndMutations" ;;
  tokenizer_json_fuzz) seed_source="test_vocab TokenizerJsonFuzzReplay.*" ;;
  lower_schema_fuzz) seed_source="test_frontend LowerSchemaFuzzReplay.*" ;;
  compile_schema_fuzz) seed_source="test_frontend CompileSchemaFuzzReplay.*" ;;
  json_string_decoder_fuzz) seed_source="test_vocab JsonStringDecoderFuzzReplay.*" ;;
  compile_ir_fuzz) seed_source="test_compile CompileIrFuzzReplay.*" ;;
  resource_graph_fuzz) seed_source="test_frontend ResourceGraphFuzzReplay.*" ;;
  structured_plan_fuzz) seed_source="test_structured_plan StructuredPlanFuzzReplay.*" ;;
  structured_session_fuzz) seed_source="test_structured_mask StructuredSessionFuzzReplay.*" ;;
esac
if [ -n "$seed_source" ]; then
  read -r seed_binary seed_filter <<<"$seed_source"
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  ninja -C build/release -j3 "$seed_binary"
  VQ_WRITE_FUZZ_SEEDS=build/fuzz/seeds/$target "./build/release/$seed_binary" \
    --gtest_filter="$seed_filter" >/dev/null
fi
# A target may bring a dictionary: fuzz/<target without _fuzz>.dict.
dict=()
if [ -f "fuzz/${target%_fuzz}.dict" ]; then dict=(-dict="$PWD/fuzz/${target%_fuzz}.dict"); fi
mkdir -p "build/fuzz/corpus/$target" "build/fuzz/seeds/$target"
parallel=()
if [ "$jobs" -gt 1 ]; then parallel=(-jobs="$jobs" -workers="$jobs"); fi
# An input that takes more than 10 s is reported as a timeout: accepted inputs must stay cheap.
# A pattern that spends the regex engine's whole work limit takes seconds under the sanitizers (a
# fraction of one in Release), so that target gets 20 s here; its time bound is fuzzed without
# sanitizers (fuzz/README.md).
timeout=10
if [ "$target" = regex_engine_fuzz ]; then timeout=20; fi
# Runs inside build/fuzz, where the job logs (fuzz-N.log) and any crash files land.
cd build/fuzz
"./$target" -max_total_time="$seconds" -max_len="$max_len" -timeout="$timeout" \
  -rss_limit_mb=4096 -print_final_stats=1 "${dict[@]}" "${parallel[@]}" \
  "corpus/$target" "seeds/$target"
