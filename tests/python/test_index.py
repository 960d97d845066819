"""PyIndex, PyMaskTableView and the one-call compile functions: per-state queries, masks as lists,
into caller bytearrays and through the zero-copy view, and the two cache tiers of the vocabulary
roads."""

import ctypes
import json
import threading

import pytest

from velquarix import _native
from velquarix._native import PyMaskTableView, PyVocabulary, VelquarixError

BOOL = '{"type":"boolean"}'
TOKENS = [(b"true", [0]), (b"false", [1]), (b"t", [2]), (b"x", [3])]
EOS = 4
FORGED = 10**6


def bool_index(mode="byte_trie"):
    return _native.compile_json_schema(BOOL, EOS, TOKENS, bind_mode=mode)


def illegal(token):
    return ("IllegalToken", "ArtifactValidate", None, None, str(token), f"token {token}", None)


def words_of(out):
    return [int.from_bytes(out[i : i + 4], "little") for i in range(0, len(out), 4)]


# --- PyIndex queries ------------------------------------------------------------------------


def test_boolean_index_answers_every_query():
    index = bool_index()
    s = index.start()
    assert index.bind_mode() == "byte_trie"
    assert (index.vocab_size(), index.words_per_row()) == (5, 1)
    assert index.start_is_dead() is False
    assert index.retained_bytes() == 4 * index.mask_table_view().row_count
    assert index.allowed_ids(s) == [0, 1, 2]
    assert index.mask_words([s], None) == [7]
    out = bytearray(4)
    index.mask_word_into_state(s, out)
    assert words_of(out) == [7]
    assert not index.is_accepting(s) and index.can_continue(s) and not index.is_dead(s)

    done = index.advance(s, 0)
    assert index.is_accepting(done) and index.eos_legal(done)
    assert index.allowed_ids(done) == [] and index.mask_words([done], None) == [0]

    partial = index.advance(s, 2)  # "t": live, not accepting
    assert not index.is_accepting(partial) and index.allowed_ids(partial) == []

    for state, token in [(s, EOS), (s, 3), (s, 99), (index.dead(), 0), (FORGED, 0), (done, 0)]:
        with pytest.raises(VelquarixError) as caught:
            index.advance(state, token)
        assert caught.value.args == illegal(token)


def test_forged_state_is_dead_in_every_query():
    index = bool_index()
    assert index.is_dead(FORGED) and index.is_dead(index.dead())
    assert not index.is_accepting(FORGED) and not index.eos_legal(FORGED)
    assert not index.can_continue(FORGED)
    assert index.allowed_ids(FORGED) == []
    assert index.mask_words([FORGED], None) == [0]


def test_lazy_index_has_no_table():
    index = bool_index("byte_trie_lazy")
    assert index.bind_mode() == "byte_trie_lazy"
    assert index.retained_bytes() == 0
    assert index.allowed_ids(index.start()) == [0, 1, 2]
    with pytest.raises(VelquarixError) as caught:
        index.mask_table_view()
    assert caught.value.args == (
        "Unsupported",
        "L4Bind",
        None,
        None,
        None,
        "mask_table_view requires byte_trie (packed) bind mode",
        None,
    )


def test_rows_place_each_state():
    index = bool_index()
    s = index.start()
    done = index.advance(s, 1)
    assert index.mask_words([s, done], [2, 0]) == [0, 0, 7]
    out = bytearray(12)
    index.mask_words_into([s, done], out, [2, 0])
    assert words_of(out) == [0, 0, 7]
    with pytest.raises(VelquarixError):
        index.mask_words([s], [0, 1])  # rows and states differ in length


def test_out_length_is_checked():
    index = bool_index()
    for size in (3, 5):
        with pytest.raises(VelquarixError) as caught:
            index.mask_word_into_state(index.start(), bytearray(size))
        assert caught.value.args[::5] == (
            "ArtifactOutOfBounds",
            "mask buffer length does not match 4 * rows * words_per_row",
        )


# --- argument rules through these calls ------------------------------------------------------


def noted(name):
    return [f"while processing '{name}'"]


@pytest.mark.parametrize(
    "call, exception, text, note",
    [
        (lambda i: i.is_dead("01"), TypeError, "'str' object cannot be interpreted as an integer",
         "state"),
        (lambda i: i.mask_words(5, None), TypeError, "'int' object is not an instance of 'Sequence'",
         "states"),
        (lambda i: i.mask_words("01", None), TypeError, "Can't extract `str` to `Vec`", "states"),
        (lambda i: i.mask_words([1, -1], None), OverflowError,
         "out of range integral type conversion attempted", "states"),
        (lambda i: i.mask_words((s for s in [1]), None), TypeError,
         "'generator' object is not an instance of 'Sequence'", "states"),
        (lambda i: i.mask_words([2**32], None), OverflowError,
         "out of range integral type conversion attempted", "states"),
        (lambda i: i.mask_words([1], [-1]), OverflowError,
         "can't convert negative int to unsigned", "rows"),
        (lambda i: i.mask_word_into_state(1, b"\x01\x02\x03\x04"), TypeError,
         "'bytes' object is not a writable C-contiguous buffer", "out"),
        (lambda i: i.mask_words_into([1], bytes(4), None), TypeError,
         "'bytes' object is not a writable C-contiguous buffer", "out"),
        (lambda i: i.advance(1, 2**32), OverflowError,
         "out of range integral type conversion attempted", "token"),
        (lambda i: _native.compile_json_schema_with_vocabulary(object(), BOOL), TypeError,
         "'object' object is not an instance of 'PyVocabulary'", "vocabulary"),
        (lambda i: _native.compile_json_schema(BOOL, EOS, TOKENS, bind_mode=None), TypeError,
         "'None' is not an instance of 'str'", "bind_mode"),
        (lambda i: _native.compile_json_schema(BOOL, EOS, TOKENS, assume_closed=1), TypeError,
         "'int' object is not an instance of 'bool'", "assume_closed"),
        (lambda i: _native.compile_ir("abc", EOS, TOKENS), TypeError,
         "Can't extract `str` to `Vec`", "ir_wire"),
        (lambda i: _native.compile_ir([1, 256], EOS, TOKENS), OverflowError,
         "out of range integral type conversion attempted", "ir_wire"),
    ],
)
def test_argument_rules(call, exception, text, note):
    with pytest.raises(exception) as caught:
        call(bool_index())
    assert str(caught.value) == text
    assert caught.value.__notes__ == noted(note)


def test_bytes_are_a_sequence_of_states():
    index = bool_index()
    assert index.mask_words(b"\x01\x02", None) == index.mask_words([1, 2], None)


def test_rows_converted_before_out_is_read():
    index = bool_index()
    out = bytearray(8)

    class Row:
        def __index__(self):
            out.extend(bytes(4))  # now 12 bytes: 3 rows
            return 2

    index.mask_words_into([index.start()], out, [Row()])
    assert words_of(out) == [0, 0, 7]


# --- the zero-copy view ---------------------------------------------------------------------


def test_view_exports_the_packed_table_read_only():
    index = bool_index()
    view = index.mask_table_view()
    assert isinstance(view, PyMaskTableView)
    assert (view.words_per_row, view.bytes_per_row) == (1, 4)
    memory = memoryview(view)
    assert memory.readonly and memory.format == "B" and memory.itemsize == 1
    assert memory.ndim == 1 and memory.shape == (view.row_count * view.bytes_per_row,)
    rows = [words_of(memory[r * 4 : r * 4 + 4]) for r in range(view.row_count)]
    assert rows == [index.mask_words([r], None) for r in range(view.row_count)]
    del index, view
    assert words_of(memory)  # still readable: the export holds the artifact


def test_view_with_numpy_without_copies():
    np = pytest.importorskip("numpy")
    index = bool_index()
    view = index.mask_table_view()
    table = np.frombuffer(view, "<u4").reshape(view.row_count, view.words_per_row)
    again = np.frombuffer(view, "<u4")
    assert np.shares_memory(table, again)
    expected = [index.mask_words([r], None) for r in range(view.row_count)]
    assert table.tolist() == expected
    del index, view
    assert table.tolist() == expected
    # A writable request, as a consumer that writes through the buffer makes it.
    request = ctypes.pythonapi.PyObject_GetBuffer
    request.argtypes = [ctypes.py_object, ctypes.c_void_p, ctypes.c_int]
    storage = ctypes.create_string_buffer(256)  # room for a Py_buffer
    with pytest.raises(BufferError, match="^mask table view is read-only$"):
        request(bool_index().mask_table_view(), ctypes.addressof(storage), 1)  # PyBUF_WRITABLE


def test_server_bitmask_refilled_in_place():
    np = pytest.importorskip("numpy")
    index = _native.compile_json_schema(
        '{"type":"string","maxLength":3}', 40, [(bytes([c]), [c - 32]) for c in range(32, 72)]
    )
    rows = 64
    out = bytearray(4 * rows * index.words_per_row())
    mask = np.frombuffer(out, np.int32).reshape(rows, -1)
    views = [mask]
    try:
        import torch

        views.append(torch.frombuffer(out, dtype=torch.int32).reshape(rows, -1))
    except ImportError:
        print("torch is not installed: the torch view is not checked")
    states = [index.start()] * rows
    for _ in range(4):
        index.mask_words_into(states, out, list(range(rows)))
        expected = [index.mask_words([s], None) for s in states]
        for v in views:
            assert [[w & 0xFFFFFFFF for w in row] for row in v.tolist()] == expected
        # Each row takes its own allowed token, so the rows drift apart step by step.
        states = [
            index.advance(s, ids[r % len(ids)]) if (ids := index.allowed_ids(s)) else s
            for r, s in enumerate(states)
        ]
    assert len(set(states)) > 1


# --- compiles ----------------------------------------------------------------------------------

STRUCTURED = json.dumps(
    {"type": "object", "properties": {"a": {"$ref": "#"}}, "additionalProperties": False}
)


def test_structured_root_is_refused():
    for call in (
        lambda: _native.compile_json_schema(STRUCTURED, EOS, TOKENS),
        lambda: _native.compile_ir(_native.schema_to_ir(STRUCTURED).to_wire(), EOS, TOKENS),
    ):
        with pytest.raises(VelquarixError) as one_call:
            call()
        code, stage, *_, message, _ = one_call.value.args
        assert (code, stage, len(message)) == ("Unsupported", "L3", 249)
        assert message.startswith("this schema needs the structured backend")
        # It sends the caller to the road this package has for such schemas.
        assert message.endswith("(Python: Compiler.compile_json_schema(...).bind(...))")
    vocabulary = PyVocabulary(EOS, TOKENS)
    with pytest.raises(VelquarixError) as cached:
        _native.compile_json_schema_with_vocabulary(vocabulary, STRUCTURED)
    assert cached.value.args == (
        "Unsupported",
        "L3",
        None,
        None,
        None,
        "vocabulary-bound byte artifacts require a regular schema executable",
        None,
    )


def test_vocabulary_road_shares_one_artifact():
    vocabulary = PyVocabulary(EOS, TOKENS)
    before = _native.executable_cache_stats()
    first = _native.compile_json_schema_with_vocabulary(vocabulary, BOOL)
    second = _native.compile_json_schema_with_vocabulary(vocabulary, BOOL)
    entries, _, hits, misses, _, _ = vocabulary.artifact_cache_stats()
    assert (entries, hits, misses) == (1, 1, 1)
    assert _native.executable_cache_stats()[0] > before[0]
    assert first.mask_words([first.start()], None) == second.mask_words([second.start()], None)
    view_a, view_b = first.mask_table_view(), second.mask_table_view()
    assert bytes(memoryview(view_a)) == bytes(memoryview(view_b))


def test_one_call_road_leaves_the_executable_cache_alone():
    before = _native.executable_cache_stats()
    bool_index()
    bool_index()
    assert _native.executable_cache_stats() == before


def test_wire_form_serves_the_schema_masks():
    schema = '{"enum":["true","tx"]}'
    tokens = TOKENS + [(b'"', [5])]
    vocabulary = PyVocabulary(6, tokens)
    wire = _native.schema_to_ir(schema).to_wire()
    by_text = _native.compile_json_schema_with_vocabulary(vocabulary, schema)
    for index in (
        _native.compile_ir_with_vocabulary(vocabulary, wire),
        _native.compile_ir_with_vocabulary(vocabulary, list(wire)),
        _native.compile_ir(wire, 6, tokens),
    ):
        n = by_text.mask_table_view().row_count
        assert [index.allowed_ids(s) for s in range(n)] == [by_text.allowed_ids(s) for s in range(n)]


def test_indexes_survive_clearing_the_executable_cache():
    vocabulary = PyVocabulary(EOS, TOKENS)
    index = _native.compile_json_schema_with_vocabulary(vocabulary, BOOL)
    assert _native.clear_executable_cache() is None
    assert _native.executable_cache_stats()[4:] == (0, 0)
    assert index.allowed_ids(index.start()) == [0, 1, 2]


def test_unknown_mode_wins_over_malformed_tokens():
    for call in (
        lambda: _native.compile_json_schema(BOOL, EOS, 5, bind_mode="packed"),
        lambda: _native.compile_ir(b"", EOS, 5, bind_mode="packed"),
    ):
        with pytest.raises(VelquarixError) as caught:
            call()
        assert caught.value.args[:2] == ("Unsupported", "L4Bind")
        assert caught.value.args[4] == "packed"


def test_logits_vocab_size_sets_the_width():
    assert bool_index().vocab_size() == 5
    wide = _native.compile_json_schema(BOOL, EOS, TOKENS, logits_vocab_size=64)
    assert (wide.vocab_size(), wide.words_per_row()) == (64, 2)
    assert wide.mask_words([wide.start()], None) == [7, 0]


def test_eight_threads_build_one_artifact():
    vocabulary = PyVocabulary(EOS, TOKENS)
    schema = '{"type":"string","maxLength":5}'
    results, barrier = [], threading.Barrier(8)

    def work():
        barrier.wait()
        results.append(_native.compile_json_schema_with_vocabulary(vocabulary, schema))

    threads = [threading.Thread(target=work) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(results) == 8
    entries, _, hits, misses, _, _ = vocabulary.artifact_cache_stats()
    assert (entries, hits, misses) == (1, 7, 1)


def test_signatures_and_docstrings():
    functions = {
        "compile_ir": '(ir_wire, eos_token_id, tokens, bind_mode="byte_trie", '
        "logits_vocab_size=None)",
        "compile_json_schema": '(schema, eos_token_id, tokens, assume_closed=False, '
        'bind_mode="byte_trie", logits_vocab_size=None)',
        "compile_json_schema_with_vocabulary": '(vocabulary, schema, assume_closed=False, '
        'bind_mode="byte_trie")',
        "compile_ir_with_vocabulary": '(vocabulary, ir_wire, bind_mode="byte_trie")',
        "executable_cache_stats": "()",
        "clear_executable_cache": "()",
    }
    for name, signature in functions.items():
        assert getattr(_native, name).__text_signature__ == signature
    assert _native.compile_ir.__doc__ == (
        "Compiles a typed IR into a `PyIndex`. Byte-DFA only: prefer "
        "`Compiler.compile_json_schema(...).bind(...)`."
    )
    index = bool_index()
    assert index.mask_words_into.__text_signature__ == "($self, states, out, rows)"
    assert index.advance.__doc__.startswith("Consumes `token` from `state`")
    assert PyMaskTableView.bytes_per_row.__doc__ == (
        "Bytes per row (`4 * words_per_row`) - the stride to slice the exported buffer by."
    )
    with pytest.raises(TypeError) as caught:
        index.mask_words([index.start()])
    assert str(caught.value) == "PyIndex.mask_words() missing 1 required positional argument: 'rows'"
