"""The whole module against its published face: the names of `__all__` in order, every text
signature and docstring (typed here from the documentation, not read from the code), which
classes construct, that none can be subclassed, which calls let other Python threads run while
they work, and that a failing call gives its borrow back."""

import collections
import functools
import itertools
import json
import os
import sys
import threading
import time

import pytest
from support import CLASSES, FUNCTIONS, fixture, o200k_decoded, packed

from velquarix import _native
from velquarix._native import (
    CompiledVocabulary,
    Compiler,
    PyStructuredMatcher,
    PyVocabulary,
    VelquarixError,
)

ALL = CLASSES + ["VelquarixError"] + FUNCTIONS

CONSTRUCTIBLE = {"PyVocabulary", "PyStructuredMatcher", "Compiler"}

BYTE_DFA_ONLY = "Byte-DFA only: prefer `Compiler.compile_json_schema(...).bind(...)`."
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
    ("PyIndex", "words_per_row"): ("($self)", "The number of packed 32-bit words per mask row."),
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
        "Like `mask_words`, but fills a caller-owned little-endian writable buffer `out` (a "
        "`bytearray`,\na `memoryview` or a numpy array of exactly `4 * rows * words_per_row` "
        'bytes, e.g. viewable as\n`numpy.frombuffer(out, "<u4")`) - no list of ints.',
    ),
    ("PyIndex", "mask_word_into_state"): (
        "($self, state, out)",
        "Single-state fast path for `mask_words_into` - takes one state id instead of a list of "
        "them, for\nthe common one-state-per-step decoding loop.",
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
        "Fills `out` (a caller-owned writable buffer: a `bytearray`, a `memoryview` or a numpy "
        "row of\nexactly `4 * ceil(mask_vocab_size / 32)` bytes) with the little-endian "
        "allowed-token mask at\nthe current position.",
    ),
    ("PyStructuredMatcher", "commit_token"): (
        "($self, token)",
        "Appends `token`'s bytes if that keeps the position accepting or extendable; returns "
        "whether\nit was applied. An unknown token id is always rejected, never a crash.",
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
        "Fills `out` (a writable buffer of exactly `4 * mask_word_count()` bytes: a `bytearray`, "
        "a\n`memoryview`, a numpy `int32`/`uint32` row such as `bitmask[i]`) with the packed mask; "
        "no\nper-call heap allocation after warm-up.",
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
    "words_per_row": "Packed 32-bit words per row (`ceil(vocab_size / 32)`).",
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


def o200k_pairs():
    return [(t, [i]) for i, t in enumerate(o200k_decoded()) if t is not None]


def o200k_packed():
    return packed(o200k_pairs())


def fresh_o200k():
    """A vocabulary no other test has bound, so its trie and catalogue are built on first use."""
    decoded = list(o200k_decoded())
    decoded.append(b"\x00sweep-" + os.urandom(8).hex().encode())
    return PyVocabulary.from_id_ordered_tokens(decoded, 199_999)


def wide_schema(n=3000):
    properties = {f"p{i}": {"type": "integer", "minimum": i} for i in range(n)}
    return json.dumps({"type": "object", "properties": properties})


# Folds into one byte DFA, as the one-call compile functions need; their long part is the
# vocabulary.
FOLDABLE = '{"type":"array","items":{"type":"integer"}}'


class Counter:
    """A thread that counts whenever it gets the interpreter lock. With the switch interval
    raised far beyond a test's length the lock changes hands only when its holder lets it go, so
    the count moves during a call exactly when that call releases the lock. The thread sleeps
    between counts, so taking the lock back never waits on it. Suits calls that run for a while;
    a release of a few microseconds may pass unseen."""

    def __init__(self):
        self.count = 0
        self.done = False
        self.thread = threading.Thread(target=self.run)

    def run(self):
        while not self.done:
            self.count += 1
            time.sleep(0.0002)

    def __enter__(self):
        self.old = sys.getswitchinterval()
        sys.setswitchinterval(1000.0)
        self.thread.start()
        while self.count == 0:
            time.sleep(0.001)
        return self

    def __exit__(self, *exc):
        self.done = True
        sys.setswitchinterval(self.old)
        self.thread.join()

    def counts_during(self, call):
        before = self.count
        call()
        return self.count != before


def clashes_during(method, args, probe, repeats):
    """Whether `probe` (a shared-borrow call) meets the exclusive borrow of `method`, called
    `repeats` times from C with no Python code in between. A thread can only run while the
    borrow is held when `method` lets the lock go, so this holds for short calls too: among many
    releases the probing thread wins the lock at least once."""
    seen = threading.Event()
    stop = threading.Event()

    def run():
        while not stop.is_set() and not seen.is_set():
            try:
                probe()
            except RuntimeError as e:
                assert str(e) == "Already mutably borrowed"
                seen.set()

    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    thread = threading.Thread(target=run)
    thread.start()
    try:
        collections.deque(itertools.starmap(method, itertools.repeat(args, repeats)), maxlen=0)
        return seen.is_set()
    finally:
        stop.set()
        sys.setswitchinterval(old)
        thread.join()


LONG_TOKEN = b"a" * 4_000_000


def releasing_calls():
    """(name, set-up returning the call) for the documented lock-releasing calls that take no
    exclusive borrow; each is long through its vocabulary or its schema."""
    schema = wide_schema()  # its plan stays within the plan budget
    text = wide_schema(20_000)  # lowering only
    wire = _native.schema_to_ir(FOLDABLE).to_wire()
    gpt2 = fixture("tokenizers/gpt2/tokenizer.json").read_text()
    return [
        ("PyVocabulary", lambda: functools.partial(PyVocabulary, 199_999, o200k_pairs())),
        (
            "PyVocabulary.from_packed_buffers",
            lambda: functools.partial(PyVocabulary.from_packed_buffers, *o200k_packed(), 199_999),
        ),
        (
            "PyVocabulary.from_id_ordered_tokens",
            lambda: functools.partial(
                PyVocabulary.from_id_ordered_tokens, o200k_decoded(), 199_999
            ),
        ),
        (
            "PyVocabulary.from_tokenizer_json",
            lambda: functools.partial(PyVocabulary.from_tokenizer_json, gpt2, 50256),
        ),
        ("PyVocabulary.prepare", lambda: fresh_o200k().prepare),
        (
            "PyStructuredMatcher",
            lambda: functools.partial(
                PyStructuredMatcher, _native.schema_to_ir(OPEN_OBJECT), fresh_o200k()
            ),
        ),
        ("schema_to_ir", lambda: functools.partial(_native.schema_to_ir, text)),
        (
            "schema_to_ir_with_resources",
            lambda: functools.partial(_native.schema_to_ir_with_resources, text),
        ),
        (
            "schema_to_ir_with_external_refs",
            lambda: functools.partial(_native.schema_to_ir_with_external_refs, text, {}),
        ),
        (
            "compile_ir",
            lambda: functools.partial(_native.compile_ir, wire, 199_999, o200k_pairs()),
        ),
        (
            "compile_json_schema",
            lambda: functools.partial(
                _native.compile_json_schema, FOLDABLE, 199_999, o200k_pairs()
            ),
        ),
        (
            "compile_json_schema_with_vocabulary",
            lambda: functools.partial(
                _native.compile_json_schema_with_vocabulary, fresh_o200k(), FOLDABLE
            ),
        ),
        (
            "compile_ir_with_vocabulary",
            lambda: functools.partial(_native.compile_ir_with_vocabulary, fresh_o200k(), wire),
        ),
        (
            "Compiler.compile_json_schema",
            lambda: functools.partial(Compiler().compile_json_schema, schema),
        ),
        (
            "Compiler.compile_json_schema_with_resources",
            lambda: functools.partial(Compiler().compile_json_schema_with_resources, schema),
        ),
        (
            "SchemaProgram.bind",
            lambda: functools.partial(
                Compiler().compile_json_schema(FOLDABLE).bind,
                CompiledVocabulary.from_vocabulary(fresh_o200k()),
            ),
        ),
    ]


OPEN_OBJECT = (
    '{"type":"object","properties":{"a":{"type":"integer"},"b":{"type":"string"}},'
    '"required":["a"]}'
)


@functools.cache
def o200k():
    return PyVocabulary.from_id_ordered_tokens(o200k_decoded(), 199_999)


def test_calls_that_release_the_lock_let_python_threads_run():
    # Made up front, with the usual switch interval; each call is then made under the counter.
    calls = [(name, make()) for name, make in releasing_calls()]
    with Counter() as counter:
        held = [name for name, call in calls if not counter.counts_during(call)]
    assert held == []


def test_session_calls_release_the_lock_under_their_exclusive_borrow():
    v = CompiledVocabulary.from_vocabulary(o200k())
    s = Compiler().compile_json_schema(OPEN_OBJECT).bind(v).start_session()
    out = bytearray(4 * s.mask_word_count())
    # A loaded machine may keep the probing thread off a core for a whole batch of short calls:
    # a few batches, each of which may show the release.
    assert any(clashes_during(s.write_mask, (out,), s.is_accepting, 2000) for _ in range(5))
    assert any(clashes_during(s.reset, (), s.is_accepting, 100_000) for _ in range(5))

    v = CompiledVocabulary.from_vocabulary(
        PyVocabulary(3, [(b'"', [0]), (LONG_TOKEN, [1]), (b"b", [2])])
    )
    s = Compiler().compile_json_schema('{"type":"string"}').bind(v).start_session()
    s.advance(0)
    assert clashes_during(s.advance, (1,), s.is_accepting, 3)
    s.advance(0)
    assert s.is_accepting()


def test_calls_that_hold_the_lock_keep_python_threads_out():
    m = PyStructuredMatcher(_native.schema_to_ir(OPEN_OBJECT), o200k())
    out = bytearray(4 * ((m.mask_vocab_size() + 31) // 32))
    for method, args, repeats in (
        (m.compute_mask_into, (out,), 50),
        (m.reset, (), 100_000),
        (m.commit_token, (199_999,), 100_000),
    ):
        assert not clashes_during(method, args, m.is_finished, repeats)
    wire = _native.schema_to_ir(wide_schema()).to_wire()
    packed_index = _native.compile_json_schema_with_vocabulary(o200k(), FOLDABLE)
    lazy_index = _native.compile_json_schema_with_vocabulary(
        o200k(), FOLDABLE, bind_mode="byte_trie_lazy"
    )
    states = [packed_index.start()] * 200
    rows = bytearray(4 * len(states) * packed_index.words_per_row())
    vocabulary = CompiledVocabulary.from_vocabulary(o200k())
    bound = Compiler().compile_json_schema(FOLDABLE).bind(vocabulary)
    holding = [
        lambda: _native.ir_from_wire(wire),
        lambda: _native.regex_ir("(a|b)*c[0-9]{1,40}"),
        lambda: m.compute_mask_into(out),
        lambda: packed_index.mask_words_into(states, rows, None),
        lambda: lazy_index.allowed_ids(lazy_index.start()),
        bound.start_session,
    ]
    with Counter() as counter:
        assert [counter.counts_during(call) for call in holding] == [False] * len(holding)


# --- borrow flags after failures --------------------------------------------------------------


class Reentrant:
    """An int-like argument whose conversion calls back into the object under a borrow."""

    def __init__(self, probes):
        self.probes = probes
        self.seen = []

    def __index__(self):
        for probe in self.probes:
            try:
                probe()
                self.seen.append("ran")
            except RuntimeError as e:
                self.seen.append(str(e))
        raise ValueError("refused by the test")


def small_vocabulary():
    return PyVocabulary(4, [(b"{", [0]), (b"}", [1]), (b"{}", [2]), (b"1", [3])])


def matcher():
    return PyStructuredMatcher(_native.schema_to_ir('{"type":"object"}'), small_vocabulary())


def session():
    v = CompiledVocabulary.from_vocabulary(small_vocabulary())
    return Compiler().compile_json_schema('{"type":"object"}').bind(v).start_session()


def stopped_session():
    s = session()
    s.advance(2)
    s.advance(4)
    return s


# (name, object maker, failing call, expected exception).
FAILING_CALLS = [
    ("matcher out bytes", matcher, lambda m: m.compute_mask_into(bytes(4)), TypeError),
    ("matcher out short", matcher, lambda m: m.compute_mask_into(bytearray(3)), VelquarixError),
    ("matcher out missing", matcher, lambda m: m.compute_mask_into(), TypeError),
    ("matcher token -1", matcher, lambda m: m.commit_token(-1), OverflowError),
    ("matcher token str", matcher, lambda m: m.commit_token("1"), TypeError),
    ("matcher getter args", matcher, lambda m: m.is_finished(1), TypeError),
    ("session out bytes", session, lambda s: s.write_mask(bytes(4)), TypeError),
    ("session out short", session, lambda s: s.write_mask(bytearray(3)), VelquarixError),
    ("session token -1", session, lambda s: s.advance(-1), OverflowError),
    ("session unknown token", session, lambda s: s.advance(99), VelquarixError),
    ("session refused token", session, lambda s: s.advance(1), VelquarixError),
    ("session stopped", stopped_session, lambda s: s.advance(0), VelquarixError),
    ("session getter args", session, lambda s: s.is_dead(1), TypeError),
]


def exclusive_and_shared(obj):
    if isinstance(obj, PyStructuredMatcher):
        return obj.reset, obj.is_finished
    return obj.reset, obj.is_accepting


@pytest.mark.parametrize("case", FAILING_CALLS, ids=lambda c: c[0])
def test_a_failing_call_gives_its_borrow_back(case):
    _, make, call, error = case
    obj = make()
    with pytest.raises(error):
        call(obj)
    exclusive, shared = exclusive_and_shared(obj)
    shared()
    exclusive()  # only possible when the flag is back at 0


@pytest.mark.parametrize("make, method", [(matcher, "commit_token"), (session, "advance")])
def test_the_flag_during_and_after_a_failing_exclusive_call(make, method):
    obj = make()
    exclusive, shared = exclusive_and_shared(obj)
    # Each clash leaves the flag at -1: the next probe clashes too.
    token = Reentrant([shared, exclusive, shared])
    with pytest.raises(ValueError, match="refused by the test"):
        getattr(obj, method)(token)
    clash = ["Already mutably borrowed", "Already borrowed", "Already mutably borrowed"]
    assert token.seen == clash
    shared()
    exclusive()
