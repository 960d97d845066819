"""Masks and mask tables written into any writable, C-contiguous buffer of the exact byte length:
a bytearray, a memoryview, a numpy int32 or uint32 row of a (batch, words) bitmask. The same
refusals hold for every kind: a wrong length raises the method's length error and leaves the buffer
as it was, a read-only or strided buffer raises TypeError naming the argument."""

import numpy as np
import pytest

from velquarix import _native
from velquarix._native import (
    CompiledVocabulary,
    Compiler,
    PyStructuredMatcher,
    PyVocabulary,
    VelquarixError,
)

# 40 tokens, so a mask spans two words and a row's second word is not all zero by accident.
TOKENS = [(bytes([c]), [i]) for i, c in enumerate(b"0123456789abcdefghijklmnopqrstuvwxyz{}[]")]
EOS = 40
NUMBERS = '{"type":"integer"}'
OBJECT = '{"type":"object"}'


def vocabulary():
    return PyVocabulary(EOS, TOKENS)


def session(schema):
    bound = Compiler().compile_json_schema(schema).bind(
        CompiledVocabulary.from_vocabulary(vocabulary())
    )
    return bound.start_session()


def index():
    return _native.compile_json_schema(NUMBERS, EOS, TOKENS)


def matcher():
    return PyStructuredMatcher(_native.schema_to_ir(OBJECT), vocabulary())


# Each writer: (make the target, write one mask into `out`, the mask's byte length).
WRITERS = {
    "Session.write_mask": lambda: (lambda out, s=session(NUMBERS): s.write_mask(out)),
    "structured Session.write_mask": lambda: (lambda out, s=session(OBJECT): s.write_mask(out)),
    "PyStructuredMatcher.compute_mask_into": lambda: (
        lambda out, m=matcher(): m.compute_mask_into(out)
    ),
    "PyIndex.mask_word_into_state": lambda: (
        lambda out, i=index(): i.mask_word_into_state(i.start(), out)
    ),
    "PyIndex.mask_words_into": lambda: (
        lambda out, i=index(): i.mask_words_into([i.start()], out, None)
    ),
}
WORDS = 2  # ceil(41 / 32) for the sessions and ceil(40 / 32) for the rest


@pytest.mark.parametrize("name", list(WRITERS))
def test_every_writable_contiguous_buffer_receives_the_same_mask(name):
    write = WRITERS[name]()
    expected = bytearray(4 * WORDS)
    write(expected)
    assert any(expected)
    for dtype in (np.int32, np.uint32):
        bitmask = np.full((3, WORDS), -1, dtype=np.int64).astype(dtype)
        write(bitmask[1])
        assert bitmask[1].tobytes() == bytes(expected)
        # The other rows are untouched.
        assert bitmask[0].tobytes() == bitmask[2].tobytes() == b"\xff" * (4 * WORDS)
        assert bitmask[1].view("<u4").tolist() == np.frombuffer(expected, "<u4").tolist()
    target = bytearray(4 * WORDS)
    write(memoryview(target))
    assert target == expected
    flat = np.zeros(4 * WORDS, dtype=np.uint8)
    write(flat)
    assert flat.tobytes() == bytes(expected)


@pytest.mark.parametrize("name", list(WRITERS))
def test_wrong_size_and_read_only_buffers_are_refused(name):
    write = WRITERS[name]()
    # Wrong size: one word short, one word long, one byte long; untouched afterwards.
    for shape in ((WORDS - 1,), (WORDS + 1,)):
        row = np.full(shape, 0x55AA55AA, dtype=np.uint32)
        with pytest.raises(VelquarixError):
            write(row)
        assert (row == 0x55AA55AA).all()
    with pytest.raises(VelquarixError):
        write(bytearray(4 * WORDS + 1))

    read_only = np.zeros((2, WORDS), dtype=np.int32)
    read_only.setflags(write=False)
    strided = np.zeros((WORDS, 2), dtype=np.int32)[:, 0]  # a column: not C-contiguous
    for wrong in (read_only[0], memoryview(bytes(4 * WORDS)), bytes(4 * WORDS), strided):
        with pytest.raises(TypeError) as raised:
            write(wrong)
        assert str(raised.value) == (
            f"'{type(wrong).__name__}' object is not a writable C-contiguous buffer"
        )
        assert raised.value.__notes__ == ["while processing 'out'"]
    # Still usable after every refusal.
    write(np.zeros(WORDS, dtype=np.int32))


def test_mask_words_into_fills_a_batch_of_rows_in_place():
    i = index()
    s = i.start()
    after_digit = i.advance(s, 1)
    bitmask = np.zeros((4, WORDS), dtype=np.int32)
    # Rows 0 and 2 of the batch, through a view of the first three rows.
    i.mask_words_into([s, after_digit], bitmask[:3], [0, 2])
    assert bitmask[0].view("<u4").tolist() == i.mask_words([s], None)
    assert bitmask[1].tolist() == [0, 0]
    assert bitmask[2].view("<u4").tolist() == i.mask_words([after_digit], None)
    assert bitmask[3].tolist() == [0, 0]


def test_write_mask_leaves_a_wrong_size_numpy_row_untouched_with_the_session_length_error():
    s = session(NUMBERS)
    row = np.full(WORDS + 1, 7, dtype=np.int32)
    with pytest.raises(VelquarixError) as raised:
        s.write_mask(row)
    assert raised.value.args == (
        "MaskBufferLength",
        "ArtifactValidate",
        None,
        None,
        "12",
        "mask buffer must contain exactly 8 bytes, got 12",
        "8",
    )
    assert row.tolist() == [7, 7, 7]
