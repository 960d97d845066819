#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: the optimised build and a debug
# build under AddressSanitizer + UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

jobs=$(nproc)
run_build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@"
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --no-tests=error
}

run_build build/release -DCMAKE_BUILD_TYPE=Release -DVQ_BUILD_BENCH=ON

# The differential tests compare the engine with Python's jsonschema, run by pytest. pip refuses a
# Debian-managed interpreter unless told otherwise; a pyenv or virtual-environment one needs no flag.
if ! python3 -c 'import jsonschema, pytest' 2>/dev/null; then
  python3 -m pip install -q --root-user-action=ignore pytest jsonschema ||
    python3 -m pip install -q --root-user-action=ignore --break-system-packages pytest jsonschema
fi
VQ_SCHEMA_VERDICTS="$PWD/build/release/schema_verdicts" python3 -m pytest -q tests/differential
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
  run_build build/asan -DCMAKE_BUILD_TYPE=Debug -DVQ_SANITIZE=ON -DVQ_BUILD_BENCH=OFF
