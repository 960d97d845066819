"""The whole module against its published face: the names of `__all__` in order, every text
signature and docstring (typed here from the documentation, not read from the code), which
classes construct, that none can be subclassed, which calls let other Python threads run while
they work, and that a failing call gives its borrow back."""

import functools
import json
import os
import pathlib
import sys
import threading

import pytest

from velquarix import _native
from velquarix._native import (
    CompiledVocabulary,
    Compiler,
    PyStructuredMatcher,
    PyVocabulary,
    VelquarixError,
)

ALL = [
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
    "VelquarixError",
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

CONSTRUCTIBLE = {"PyVocabulary", "PyStructuredMatcher", "Compiler"}

BYTE_DFA_ONLY = "Byte-DFA only: prefer `ConstraintSession.from_json_schema`."
STATS = "`(active_bytes, peak_bytes, peak_concurrent, rejected)` for the shared"

# (owner or None for a module function, name) -> (text signature, docstring body or None).
SIGNATURES = {
    # Module functions.
    (None, "schema_to_ir"): (
        "(schema, assume_closed=False)",
        "Builds a frozen typed IR from JSON Schema text. A malformed schema raises "
        "`VelquarixError`;\nan unsupported schema returns an IR whose `diagnostics()` are "
        "non-empty (it will not compile).",
    ),
    (None, "schema_to_ir_with_resources"): (
        "(schema, retrieval_uri=None, resources=None, assume_closed=False, "
        "max_document_bytes=None, max_total_input_bytes=None)",
        "Builds one frozen IR from a root schema and already-supplied in-memory schema "
        "resources.",
    ),
    (None, "schema_to_ir_with_external_refs"): (
        "(schema, resolver, assume_closed=False)",
        "Compatibility spelling for an absolute-URI resolver map with no root retrieval URI.",
    ),
    (None, "regex_ir"): (
        "(regex)",
        "Builds a frozen typed IR from a bare regex string (the migration shim).",
    ),
    (None, "ir_from_wire"): (
        "(bytes)",
        "Decodes validated VQIR bytes back into a frozen typed IR. Fails closed on any "
        "tampering.",
    ),
    (None, "compile_ir"): (
        '(ir_wire, eos_token_id, tokens, bind_mode="byte_trie", logits_vocab_size=None)',
        "Compiles a typed IR into a `PyIndex`. " + BYTE_DFA_ONLY,
    ),
    (None, "compile_json_schema"): (
        '(schema, eos_token_id, tokens, assume_closed=False, bind_mode="byte_trie", '
        "logits_vocab_size=None)",
        "Compiles JSON Schema text into a `PyIndex`. " + BYTE_DFA_ONLY,
    ),
    (None, "compile_json_schema_with_vocabulary"): (
        '(vocabulary, schema, assume_closed=False, bind_mode="byte_trie")',
        "Compiles with an existing vocabulary. " + BYTE_DFA_ONLY,
    ),
    (None, "compile_ir_with_vocabulary"): (
        '(vocabulary, ir_wire, bind_mode="byte_trie")',
        "Compiles validated VQIR with an existing vocabulary and both cache tiers.",
    ),
    (None, "executable_cache_stats"): (
        "()",
        "Process-wide executable-cache stats: (hits, misses, evictions, oversized_bypasses, "
        "entries, bytes).",
    ),
    (None, "clear_executable_cache"): (
        "()",
        "Drops every cached executable from the process-wide cache, releasing their retained "
        "bytes.",
    ),
    (None, "trie_cache_stats"): (
        "()",
        "Returns shared trie cache retention and lifetime traffic counters.",
    ),
    (None, "configure_vocab_build_budget"): (
        "(max_concurrent, byte_budget)",
        "Configures packed-build concurrency and memory before first use.",
    ),
    (None, "configure_vocab_serving_budget"): (
        "(max_concurrent, byte_budget)",
        "Sets the shared lazy-serving memory gate's `(max_concurrent, byte_budget)` before the "
        "first\n`byte_trie_lazy` query. Same contract as `configure_vocab_build_budget`.",
    ),
    (None, "vocab_build_budget_stats"): ("()", STATS + " packed-build memory gate."),
    (None, "vocab_serving_budget_stats"): ("()", STATS + " lazy-serving memory gate."),
    (None, "configure_automaton_build_budget"): (
        "(max_concurrent, byte_budget)",
        "Sets the shared automaton (regex/DFA) memory gate's `(max_concurrent, byte_budget)`.",
    ),
    (None, "automaton_build_budget_stats"): ("()", STATS + " automaton memory gate."),
    # PyIndex.
    ("PyIndex", "start"): ("($self)", "The anchored start state."),
    ("PyIndex", "dead"): ("($self)", "The canonical DEAD state."),
    ("PyIndex", "start_is_dead"): (
        "($self)",
        "Whether the language accepts nothing (the start state is DEAD).",
    ),
    ("PyIndex", "vocab_size"): (
        "($self)",
        "The token-id space the mask covers (`max_token_id + 1`).",
    ),
    ("PyIndex", "words_per_row"): ("($self)", "The number of packed `u32` words per mask row."),
    ("PyIndex", "bind_mode"): (
        "($self)",
        "The bind mode this index was compiled under, as its public mode string (`byte_trie`,\n"
        "`byte_trie_lazy`, or `naive`). Lets a caller confirm the default path is the packed "
        "`byte_trie`.",
    ),
    ("PyIndex", "retained_bytes"): (
        "($self)",
        "Packed mask bytes retained by this artifact. Lazy and naive artifacts return zero.",
    ),
    ("PyIndex", "is_accepting"): (
        "($self, state)",
        "Stopping at `state` yields a complete, valid instance.",
    ),
    ("PyIndex", "can_continue"): ("($self, state)", "Some token can extend `state`."),
    ("PyIndex", "is_dead"): ("($self, state)", "`state` is the permanent dead sink."),
    ("PyIndex", "eos_legal"): (
        "($self, state)",
        "EOS is legal at `state` (equivalently, it accepts). EOS is never a mask bit.",
    ),
    ("PyIndex", "advance"): (
        "($self, state, token)",
        "Consumes `token` from `state`, returning the next state. Raises `VelquarixError` with "
        "code\n`IllegalToken` if the id is unknown or no byte path exists.",
    ),
    ("PyIndex", "allowed_ids"): (
        "($self, state)",
        "The ascending list of token ids allowed at `state` (EOS excluded). Reads the per-state "
        "mask\ncache, so repeated calls on one state do not re-walk the vocabulary.",
    ),
    ("PyIndex", "mask_words"): (
        "($self, states, rows)",
        "Returns packed little-endian mask words. `rows` optionally selects output rows.",
    ),
    ("PyIndex", "mask_words_into"): (
        "($self, states, out, rows)",
        "Like `mask_words`, but fills a caller-owned little-endian `out: bytearray` (sized\n"
        '`4 * rows * words_per_row`, e.g. viewable as `numpy.frombuffer(out, "<u4")`) - no list '
        "of ints.",
    ),
    ("PyIndex", "mask_word_into_state"): (
        "($self, state, out)",
        "Single-state fast path for `mask_words_into` - skips the `Vec<StateId>` allocation for "
        "the\ncommon one-state-per-step decoding loop.",
    ),
    ("PyIndex", "mask_table_view"): (
        "($self)",
        "Acquires a read-only packed-table view that retains the artifact independently.",
    ),
    # PySchemaIR.
    ("PySchemaIR", "ir_version"): ("($self)", "The IR schema version."),
    ("PySchemaIR", "node_count"): ("($self)", "The number of arena nodes."),
    ("PySchemaIR", "is_supported"): (
        "($self)",
        "Whether every occurrence is supported (no diagnostics), so the IR can be compiled.",
    ),
    ("PySchemaIR", "requires_structured_backend"): (
        "($self)",
        "Whether this IR needs `PyStructuredMatcher` instead of `compile_ir`/"
        "`compile_json_schema*`.",
    ),
    ("PySchemaIR", "canonical_hash"): (
        "($self)",
        "The blake3 content address (32 bytes), stable across serialization.",
    ),
    ("PySchemaIR", "to_wire"): (
        "($self)",
        "The serialized VQIR envelope: this is the validated wire data, not the typed object.",
    ),
    ("PySchemaIR", "diagnostics"): (
        "($self)",
        "One `(machine_code, json_pointer)` pair per rejected occurrence.",
    ),
    # PyVocabulary.
    ("PyVocabulary", "from_packed_buffers"): (
        "(token_bytes, byte_offsets, token_ids, id_offsets, eos_token_id, "
        "logits_vocab_size=None)",
        "Builds from four packed little-endian CSR buffers while the GIL is released.",
    ),
    ("PyVocabulary", "from_id_ordered_tokens"): (
        "(decoded_tokens, eos_token_id, logits_vocab_size=None)",
        "Builds from dense id-ordered token bytes; `None` entries are skipped.",
    ),
    ("PyVocabulary", "from_tokenizer_json"): (
        "(tokenizer_json, eos_token_id, logits_vocab_size=None)",
        "Builds from serialized fast-tokenizer JSON (no network); reuses `from_pretrained`'s "
        "decode pipeline.",
    ),
    ("PyVocabulary", "eos_token_id"): (
        "($self)",
        "The EOS token id (a side value, never a mask bit).",
    ),
    ("PyVocabulary", "len"): (
        "($self)",
        "The number of stored ordinary token ids plus one for EOS (NOT the mask width).",
    ),
    ("PyVocabulary", "mask_vocab_size"): (
        "($self)",
        "The mask width this handle serves: `logits_vocab_size` if given at construction, else\n"
        "inferred as `max(largest token id, EOS id) + 1`.",
    ),
    ("PyVocabulary", "is_empty"): (
        "($self)",
        "True when no ordinary tokens are present (EOS is not counted).",
    ),
    ("PyVocabulary", "fingerprint"): (
        "($self)",
        "The deterministic 32-byte content fingerprint, equal for the same tokens in any order.",
    ),
    ("PyVocabulary", "prepare"): (
        '($self, bind_mode="byte_trie")',
        "Prewarms the shared trie for this vocabulary and bind mode.",
    ),
    ("PyVocabulary", "artifact_cache_stats"): (
        "($self)",
        "Returns this vocabulary's cache retention and traffic counters.",
    ),
    ("PyVocabulary", "clear_artifact_cache"): (
        "($self)",
        "Drops this vocabulary's retained artifacts, releasing their bytes.",
    ),
    # PyStructuredMatcher.
    ("PyStructuredMatcher", "reset"): (
        "($self)",
        "Returns to the empty prefix (a fresh matcher over the same IR).",
    ),
    ("PyStructuredMatcher", "is_finished"): (
        "($self)",
        "Stopping now yields a complete, valid instance.",
    ),
    ("PyStructuredMatcher", "is_dead"): (
        "($self)",
        "The position has reached a permanent dead end: neither accepting now nor extendable.",
    ),
    ("PyStructuredMatcher", "eos_legal"): (
        "($self)",
        "EOS is legal exactly where the position accepts.",
    ),
    ("PyStructuredMatcher", "mask_vocab_size"): (
        "($self)",
        "The mask width this matcher's vocabulary serves.",
    ),
    ("PyStructuredMatcher", "backend_name"): (
        "($self)",
        "Runtime backend selected for this matcher.",
    ),
    ("PyStructuredMatcher", "retained_plan_bytes"): ("($self)", None),
    ("PyStructuredMatcher", "retained_session_bytes"): (
        "($self)",
        "Bytes currently retained by the mutable sequence state.",
    ),
    ("PyStructuredMatcher", "peak_session_bytes"): (
        "($self)",
        "Peak charged bytes observed by the mutable sequence state.",
    ),
    ("PyStructuredMatcher", "compute_mask_into"): (
        "($self, out)",
        "Fills `out` (a caller-owned little-endian `bytearray`, sized `4 * ceil(mask_vocab_size "
        "/ 32)`)\nwith the allowed-token mask at the current position.",
    ),
    ("PyStructuredMatcher", "commit_token"): (
        "($self, token)",
        "Appends `token`'s bytes if that keeps the position accepting or extendable; returns "
        "whether\nit was applied. An unknown token id is always rejected, never a panic.",
    ),
    # Compiler, SchemaProgram, CompiledVocabulary.
    ("Compiler", "without_cache"): (
        "()",
        "A compiler that caches nothing; every compile is a fresh build.",
    ),
    ("Compiler", "compile_json_schema"): ("($self, schema)", None),
    ("Compiler", "compile_json_schema_with_resources"): (
        "($self, schema, retrieval_uri=None, resources=None, max_document_bytes=None, "
        "max_total_input_bytes=None)",
        None,
    ),
    ("Compiler", "cache_stats"): (
        "($self)",
        "`(hits, misses, evictions, oversized_bypasses, entries, bytes)`.",
    ),
    ("Compiler", "clear_caches"): ("($self)", None),
    ("SchemaProgram", "bind"): ("($self, vocabulary)", None),
    ("CompiledVocabulary", "from_vocabulary"): (
        "(vocabulary)",
        "Wraps an existing `PyVocabulary`'s already-canonicalized handle; no rebuild.",
    ),
    ("CompiledVocabulary", "mask_vocab_size"): ("($self)", None),
    ("CompiledVocabulary", "eos_token_id"): ("($self)", None),
    ("CompiledVocabulary", "token_bytes"): ("($self, token_id)", None),
    # BoundSchema and Session.
    ("BoundSchema", "start_session"): ("($self)", None),
    ("BoundSchema", "mask_word_count"): ("($self)", None),
    ("BoundSchema", "mask_vocab_size"): ("($self)", None),
    ("BoundSchema", "eos_token_id"): ("($self)", None),
    ("Session", "write_mask"): (
        "($self, out)",
        "Fills `out` (a `bytearray` of `4 * mask_word_count()` bytes) with the packed mask; no "
        "per-call heap allocation after warm-up.",
    ),
    ("Session", "advance"): ("($self, token_id)", None),
    ("Session", "reset"): ("($self)", None),
    ("Session", "is_accepting"): ("($self)", None),
    ("Session", "is_dead"): ("($self)", None),
    ("Session", "is_stopped"): ("($self)", None),
    ("Session", "mask_word_count"): ("($self)", None),
    ("Session", "mask_vocab_size"): ("($self)", None),
    ("Session", "eos_token_id"): ("($self)", None),
}

CONSTRUCTORS = {
    "PyVocabulary": "(eos_token_id, tokens, logits_vocab_size=None)",
    "PyStructuredMatcher": "(ir, vocabulary)",
    "Compiler": "(executable_cache_bytes=None, trie_cache_bytes=None, bind_policy=None)",
}

TABLE_VIEW_PROPERTIES = {
    "row_count": "The number of mask rows (states) the table covers.",
    "words_per_row": "Packed `u32` words per row (`ceil(vocab_size / 32)`).",
    "bytes_per_row": "Bytes per row (`4 * words_per_row`) - the stride to slice the exported "
    "buffer by.",
}

STATIC = {
    ("PyVocabulary", "from_packed_buffers"),
    ("PyVocabulary", "from_id_ordered_tokens"),
    ("PyVocabulary", "from_tokenizer_json"),
    ("Compiler", "without_cache"),
    ("CompiledVocabulary", "from_vocabulary"),
}


def test_all_lists_the_29_names_in_registration_order():
    assert _native.__all__ == ALL
    assert len(ALL) == 29


def public_names(cls):
    return {n for n, v in vars(cls).items() if not n.startswith("__")}


def test_every_method_and_function_is_in_the_table():
    for name in ALL:
        value = getattr(_native, name)
        if name == "VelquarixError":
            continue
        if isinstance(value, type):
            expected = {m for owner, m in SIGNATURES if owner == name}
            if name == "PyMaskTableView":
                expected = set(TABLE_VIEW_PROPERTIES)
            assert public_names(value) == expected, name
        else:
            assert (None, name) in SIGNATURES


@pytest.mark.parametrize("owner, name", list(SIGNATURES), ids=lambda x: str(x))
def test_text_signature_and_docstring(owner, name):
    signature, doc = SIGNATURES[(owner, name)]
    value = getattr(_native if owner is None else getattr(_native, owner), name)
    assert value.__text_signature__ == signature
    assert value.__doc__ == doc
    if owner is not None:
        kind = type(vars(getattr(_native, owner))[name]).__name__
        assert kind == ("staticmethod" if (owner, name) in STATIC else "method_descriptor")


def test_constructor_signatures_and_table_view_properties():
    for name in ALL[:10]:
        assert getattr(_native, name).__text_signature__ == CONSTRUCTORS.get(name)
    view = _native.PyMaskTableView
    for name, doc in TABLE_VIEW_PROPERTIES.items():
        assert vars(view)[name].__doc__ == doc


@pytest.mark.parametrize("name", ALL[:10])
def test_instantiation_and_subclassing(name):
    cls = getattr(_native, name)
    with pytest.raises(TypeError, match="is not an acceptable base type"):
        type("Derived", (cls,), {})
    if name in CONSTRUCTIBLE:
        return
    with pytest.raises(TypeError, match=f"cannot create 'velquarix._native.{name}' instances"):
        cls()


def test_the_three_constructible_classes_construct():
    v = PyVocabulary(2, [(b"a", [0]), (b"b", [1])])
    assert isinstance(v, PyVocabulary)
    assert isinstance(Compiler(), Compiler)
    m = PyStructuredMatcher(_native.schema_to_ir('{"type":"object"}'), v)
    assert isinstance(m, PyStructuredMatcher)


# --- calls that let other threads run ---------------------------------------------------------


def fixtures_dir():
    env = os.environ.get("VQ_FIXTURES_DIR")
    if env:
        return pathlib.Path(env)
    return pathlib.Path(__file__).resolve().parents[2] / ".." / "shared" / "fixtures"


@functools.cache
def o200k_decoded():
    path = fixtures_dir() / "tokenizers" / "o200k_base" / "tokens.txt"
    assert path.is_file(), f"{path} is missing (set VQ_FIXTURES_DIR)"
    return [bytes.fromhex(line) if line else None for line in path.read_text().split("\n")]


def o200k_pairs():
    return [(t, [i]) for i, t in enumerate(o200k_decoded()) if t is not None]


def o200k_packed():
    decoded = o200k_decoded()
    token_bytes, byte_offsets, token_ids, id_offsets = bytearray(), [0], [], [0]
    for i, t in enumerate(decoded):
        if t is None:
            continue
        token_bytes += t
        byte_offsets.append(len(token_bytes))
        token_ids.append(i)
        id_offsets.append(len(token_ids))

    def words(values):
        return b"".join(v.to_bytes(4, "little") for v in values)

    return bytes(token_bytes), words(byte_offsets), words(token_ids), words(id_offsets)


def fresh_o200k():
    """A vocabulary no other test has bound, so its trie and catalogue are built on first use."""
    decoded = list(o200k_decoded())
    decoded.append(b"\x00sweep-" + os.urandom(8).hex().encode())
    return PyVocabulary.from_id_ordered_tokens(decoded, 199_999)


def wide_schema(n=3000):
    properties = {f"p{i}": {"type": "integer", "minimum": i} for i in range(n)}
    return json.dumps({"type": "object", "properties": properties})


def wide_closed_schema(n=60):
    properties = {f"k{i}": {"enum": [f"v{i}", i]} for i in range(n)}
    return json.dumps({"type": "object", "properties": properties, "additionalProperties": False})


class Counter:
    """A thread that counts whenever it holds the interpreter lock. With the switch interval
    raised far beyond a test's length, the lock changes hands only when its holder lets it go,
    so the count grows during a call exactly when that call releases the lock."""

    def __init__(self):
        self.count = 0
        self.go = threading.Event()
        self.done = False
        self.thread = threading.Thread(target=self.run)

    def run(self):
        self.go.wait()
        while not self.done:
            self.count += 1
            # Gives the lock back at once, so the caller's re-acquisition never waits.
            os.sched_yield()
            threading.Event().wait(0) if self.count % 64 == 0 else None

    def during(self, call, attempts=1):
        old = sys.getswitchinterval()
        sys.setswitchinterval(1000.0)
        self.thread.start()
        try:
            self.go.set()
            for _ in range(attempts):
                before = self.count
                call()
                if self.count != before:
                    return True
            return False
        finally:
            self.done = True
            sys.setswitchinterval(old)
            self.thread.join()
