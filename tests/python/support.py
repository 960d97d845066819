"""What several extension tests share: the module's registered names, the fixture files and
small mask and buffer helpers."""

import functools
import os
import pathlib
import struct

import pytest

# The registered classes and module functions, each in registration order.
CLASSES = [
    "PyIndex",
    "PySchemaIR",
    "PyVocabulary",
    "PyMaskTableView",
    "PyStructuredMatcher",
    "Compiler",
    "SchemaProgram",
    "CompiledVocabulary",
    "BoundSchema",
    "Session",
]
FUNCTIONS = [
    "schema_to_ir",
    "schema_to_ir_with_resources",
    "schema_to_ir_with_external_refs",
    "regex_ir",
    "ir_from_wire",
    "compile_ir",
    "compile_json_schema",
    "compile_json_schema_with_vocabulary",
    "compile_ir_with_vocabulary",
    "executable_cache_stats",
    "clear_executable_cache",
    "trie_cache_stats",
    "configure_vocab_build_budget",
    "configure_vocab_serving_budget",
    "vocab_build_budget_stats",
    "vocab_serving_budget_stats",
    "configure_automaton_build_budget",
    "automaton_build_budget_stats",
]


def fixtures_dir():
    """$VQ_FIXTURES_DIR when set, else the project's own tests/fixtures."""
    env = os.environ.get("VQ_FIXTURES_DIR")
    if env:
        return pathlib.Path(env)
    return pathlib.Path(__file__).resolve().parents[1] / "fixtures"


def fixture(relative):
    """The path of the fixture file `relative`; skips the calling test, naming the file, when it
    is missing."""
    path = fixtures_dir() / relative
    if not path.is_file():
        pytest.skip(f"missing fixture {path} (set VQ_FIXTURES_DIR)")
    return path


@functools.cache
def o200k_decoded():
    """o200k's token bytes by id (None where an id has none); EOS is 199,999."""
    lines = fixture("tokenizers/o200k_base/tokens.txt").read_text().split("\n")
    return tuple(bytes.fromhex(line) if line else None for line in lines)


def allowed_ids(out):
    """The ids whose bits are set in a little-endian mask."""
    value = int.from_bytes(out, "little")
    ids = []
    while value:
        low = value & -value
        ids.append(low.bit_length() - 1)
        value ^= low
    return ids


def packed(pairs):
    """The four little-endian CSR buffers of `pairs`."""
    byte_offsets, token_ids, id_offsets = [0], [], [0]
    for token, ids in pairs:
        byte_offsets.append(byte_offsets[-1] + len(token))
        token_ids += ids
        id_offsets.append(len(token_ids))
    words = lambda values: struct.pack(f"<{len(values)}I", *values)  # noqa: E731
    token_bytes = b"".join(bytes(token) for token, _ in pairs)
    return token_bytes, words(byte_offsets), words(token_ids), words(id_offsets)
