"""What the Python binding adds to a decoding step: each step timed from Python beside the C++
benchmark of the same step, on o200k_base (width 200,000: 25,000 bytes a mask), packed tables.

    PYTHONPATH=<installed package> python3 bench/python_session_bench.py [--build-dir DIR]

- Session step: `Session.write_mask` + `Session.advance` along the token path of
  BM_SessionStep_Packed_O200k (api_bench): {"type":"string"} bound with the eager policy, past
  its opening quote, cycling through "hello", " world", "a", "_", "123".
- Index step: `PyIndex.mask_word_into_state` + `PyIndex.advance` as BM_ServeMaskStep_Packed_O200k
  (runtime_bench): a body state's row, then the token "a", which loops on it. The C++ benchmark
  binds the bare string body (26 states); Python reaches no bare body automaton (a regex becomes
  a whole JSON string, served by the structured backend), so here it is the body of
  {"type":"string"} past its opening quote: the same 25,000-byte row copy and one-token walk.
- Batch: `PyIndex.mask_words_into` of 64 states cycling through every state of that automaton, as
  BM_ServeMaskBatch64_Packed_O200k.

Each Python figure is the median over repetitions of the mean time of a timed loop. The C++
benchmarks run when built (DIR/api_bench and DIR/runtime_bench, DIR defaulting to build/release
of this checkout); their figure is the median of their repetitions' real time. The fixture
directory is $VQ_FIXTURES_DIR, else this checkout's tests/fixtures."""

import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import time

from velquarix import (
    CompiledVocabulary,
    Compiler,
    PyVocabulary,
    compile_json_schema_with_vocabulary,
)

ROOT = pathlib.Path(__file__).resolve().parents[1]
EOS = 199_999
ROW_BYTES = 25_000
PATH_TEXTS = [b"hello", b" world", b"a", b"_", b"123"]
STRING = '{"type":"string"}'


def fixtures_dir():
    env = os.environ.get("VQ_FIXTURES_DIR")
    if env:
        return pathlib.Path(env)
    return ROOT / "tests" / "fixtures"


def check(ok, what):
    if not ok:
        sys.exit(f"python_session_bench: {what}")


def bit(out, token):
    return (out[token >> 3] >> (token & 7)) & 1


def per_call_ns(run, calls, repeat):
    """The median over `repeat` rounds of the mean time of one of the `calls` steps of `run()`."""
    means = []
    for _ in range(repeat):
        started = time.perf_counter_ns()
        run()
        means.append((time.perf_counter_ns() - started) / calls)
    return statistics.median(means)


def session_steps(vocabulary, path, quote, calls):
    program = Compiler(bind_policy="eager").compile_json_schema(STRING)
    session = program.bind(vocabulary).start_session()
    session.advance(quote)
    out = bytearray(4 * session.mask_word_count())
    check(len(out) == ROW_BYTES, "mask length")
    for token in path * 2:
        session.write_mask(out)
        check(bit(out, token) and not bit(out, EOS), "path token allowed, no EOS in the string")
        session.advance(token)
    check(calls % len(path) == 0, "whole rounds of the path")
    tokens = path * (calls // len(path))  # whole rounds: every run ends where it began
    write_mask, advance = session.write_mask, session.advance

    def run():
        for token in tokens:
            write_mask(out)
            advance(token)

    return run


def index_steps(index, quote, token_a, calls):
    state = index.advance(index.advance(index.start(), quote), token_a)
    check(index.advance(state, token_a) == state, '"a" loops on the body')
    out = bytearray(ROW_BYTES)
    index.mask_word_into_state(state, out)
    mask_into, advance = index.mask_word_into_state, index.advance

    def run():
        s = state
        for _ in range(calls):
            mask_into(s, out)
            s = advance(s, token_a)

    return run


def batch(index, calls):
    states = [i % index.mask_table_view().row_count for i in range(64)]
    out = bytearray(64 * ROW_BYTES)
    index.mask_words_into(states, out, None)
    mask_words_into = index.mask_words_into

    def run():
        for _ in range(calls):
            mask_words_into(states, out, None)

    return run


def cpp_times(build_dir, program, names, repeat):
    """{name: median real time in ns} of the C++ benchmarks, or {} when not built."""
    binary = build_dir / program
    if not binary.is_file():
        print(f"{binary} is not built: its column is left empty", file=sys.stderr)
        return {}
    done = subprocess.run(
        [
            str(binary),
            "--benchmark_filter=^(" + "|".join(names) + ")$",
            f"--benchmark_repetitions={repeat}",
            "--benchmark_format=json",
        ],
        capture_output=True,
        text=True,
        check=True,
        env={**os.environ, "VQ_FIXTURES_DIR": str(fixtures_dir())},
    )
    found = {}
    for run in json.loads(done.stdout)["benchmarks"]:
        if run.get("run_type") == "aggregate" and run.get("aggregate_name") == "median":
            scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[run["time_unit"]]
            found[run["run_name"]] = run["real_time"] * scale
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", type=pathlib.Path, default=ROOT / "build" / "release")
    parser.add_argument("--repeat", type=int, default=9, help="rounds of each measurement")
    args = parser.parse_args()

    path = fixtures_dir() / "tokenizers" / "o200k_base" / "tokens.txt"
    check(path.is_file(), f"{path} is missing (set VQ_FIXTURES_DIR)")
    decoded = [bytes.fromhex(line) if line else None for line in path.read_text().split("\n")]
    py_vocabulary = PyVocabulary.from_id_ordered_tokens(decoded, EOS)
    vocabulary = CompiledVocabulary.from_vocabulary(py_vocabulary)
    path_ids = [decoded.index(text) for text in PATH_TEXTS]

    quote = decoded.index(b'"')
    index = compile_json_schema_with_vocabulary(py_vocabulary, STRING)
    check(index.bind_mode() == "byte_trie", "packed index")

    steps, batches = 20_000, 1_000
    rows = [
        ("Session.write_mask + advance", "BM_SessionStep_Packed_O200k",
         session_steps(vocabulary, path_ids, quote, steps), steps),
        ("PyIndex.mask_word_into_state + advance", "BM_ServeMaskStep_Packed_O200k",
         index_steps(index, quote, decoded.index(b"a"), steps), steps),
        ("PyIndex.mask_words_into, 64 states", "BM_ServeMaskBatch64_Packed_O200k",
         batch(index, batches), batches),
    ]
    python = {name: per_call_ns(run, calls, args.repeat) for name, _, run, calls in rows}
    cpp = cpp_times(args.build_dir, "api_bench", ["BM_SessionStep_Packed_O200k"], args.repeat)
    cpp |= cpp_times(
        args.build_dir,
        "runtime_bench",
        ["BM_ServeMaskStep_Packed_O200k", "BM_ServeMaskBatch64_Packed_O200k"],
        args.repeat,
    )

    print(f"{'Python call':<42}{'Python us':>10}{'C++ us':>9}{'added us':>10}  C++ benchmark")
    for name, benchmark, _, _ in rows:
        ours = python[name] / 1e3
        theirs = cpp.get(benchmark)
        if theirs is None:
            print(f"{name:<42}{ours:>10.2f}{'-':>9}{'-':>10}  {benchmark}")
        else:
            theirs /= 1e3
            print(f"{name:<42}{ours:>10.2f}{theirs:>9.2f}{ours - theirs:>10.2f}  {benchmark}")


if __name__ == "__main__":
    main()
