"""Sequence arguments are checked against their caps before they are materialised, and each item as
it is read: an oversized argument is refused without the process growing, and the first bad item
is the one reported."""

import json
import subprocess
import sys
import textwrap

import pytest

from velquarix import _native
from velquarix._native import PyVocabulary, VelquarixError

MIB = 1 << 20
TOKENS = [(b"true", [0]), (b"false", [1]), (b"t", [2]), (b"x", [3])]
EOS = 4
BOOL = '{"type":"boolean"}'

# Runs each call in a fresh interpreter and reports, per call, the exception it raised, the
# growth of the process's peak resident memory over the call (the peak is reset just before) and
# the call's time.
MEASURE = textwrap.dedent(
    """
    import json, sys, time
    from velquarix import _native as n

    TOKENS = [(b"true", [0]), (b"false", [1]), (b"t", [2]), (b"x", [3])]

    def status(field):
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) * 1024

    class Endless:
        # A sequence with no length: items until the reader stops asking.
        def __getitem__(self, i):
            return i & 0xFF

    # A mask 200,000 tokens wide: 6,250 words a row.
    wide = n.compile_json_schema('{"type":"boolean"}', 4, TOKENS, logits_vocab_size=200_000)
    vocabulary = n.PyVocabulary(4, TOKENS)
    calls = {
        "mask_words(10,737 states as bytes)": lambda: wide.mask_words(bytes(10_737), None),
        "mask_words(range(10**8))": lambda: wide.mask_words(range(10**8), None),
        "mask_words(endless states)": lambda: wide.mask_words(Endless(), None),
        "mask_words_into(range(10**8))": lambda: wide.mask_words_into(
            range(10**8), bytearray(4), None),
        "mask_words(rows range(10**8))": lambda: wide.mask_words([0], range(10**8)),
        "ir_from_wire(range(10**8))": lambda: n.ir_from_wire(range(10**8)),
        "compile_ir(range(10**8))": lambda: n.compile_ir(range(10**8), 4, TOKENS),
        "compile_ir_with_vocabulary(range(10**8))": lambda: n.compile_ir_with_vocabulary(
            vocabulary, range(10**8)),
    }
    results = {}
    for name, call in calls.items():
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # resets the peak resident size
        before = status("VmRSS")
        start = time.perf_counter()
        try:
            call()
            raised = None
        except Exception as e:
            raised = [type(e).__name__, list(e.args)]
        seconds = time.perf_counter() - start
        results[name] = {"raised": raised, "growth": status("VmHWM") - before,
                         "seconds": seconds}
    print(json.dumps(results))
    """
)


@pytest.fixture(scope="module", name="measured")
def fixture_measured():
    done = subprocess.run(
        [sys.executable, "-c", MEASURE], capture_output=True, text=True, timeout=300
    )
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


CAP_TEXT = "mask buffer length exceeds the resource cap"
WIRE_CAP = f"wire input of 100000000 bytes exceeds the size cap of {64 * MIB + 44} bytes"
EXPECTED = {
    "mask_words(10,737 states as bytes)": (
        "ArtifactOutOfBounds",
        "mask word list of 67106250 words exceeds the list cap of 4194304 words; "
        "mask_words_into takes larger batches",
    ),
    "mask_words(range(10**8))": ("ArtifactOutOfBounds", CAP_TEXT),
    "mask_words(endless states)": (
        "ArtifactOutOfBounds",
        "mask word list of 4200000 words exceeds the list cap of 4194304 words; "
        "mask_words_into takes larger batches",
    ),
    "mask_words_into(range(10**8))": ("ArtifactOutOfBounds", CAP_TEXT),
    "mask_words(rows range(10**8))": (
        "ArtifactOutOfBounds",
        "rows length does not match states length",
    ),
    "ir_from_wire(range(10**8))": ("Malformed", WIRE_CAP),
    "compile_ir(range(10**8))": ("Malformed", WIRE_CAP),
    "compile_ir_with_vocabulary(range(10**8))": ("Malformed", WIRE_CAP),
}


@pytest.mark.parametrize("name", list(EXPECTED))
def test_oversized_sequences_are_refused_before_they_are_materialised(measured, name):
    result = measured[name]
    assert result["raised"] is not None, f"{name} was not refused"
    kind, args = result["raised"]
    assert kind == "VelquarixError"
    assert (args[0], args[5]) == EXPECTED[name]
    assert result["growth"] <= 16 * MIB, f"{name} grew the process by {result['growth']} bytes"
    print(f"{name}: {result['seconds'] * 1000:.3f} ms, peak growth {result['growth']} bytes")


def test_refusals_name_the_argument():
    index = _native.compile_json_schema(BOOL, EOS, TOKENS, logits_vocab_size=200_000)
    with pytest.raises(VelquarixError) as raised:
        index.mask_words(range(10**8), None)
    assert raised.value.__notes__ == ["while processing 'states'"]
    with pytest.raises(VelquarixError) as raised:
        _native.ir_from_wire(bytes(64 * MIB + 45))
    assert raised.value.__notes__ == ["while processing 'bytes'"]
    assert raised.value.args[1] == "L2"


# Each wire-taking call, with the argument in its place.
WIRE_CALLS = {
    "ir_from_wire": lambda wire: _native.ir_from_wire(wire),
    "compile_ir": lambda wire: _native.compile_ir(wire, EOS, TOKENS),
    "compile_ir_with_vocabulary": lambda wire: _native.compile_ir_with_vocabulary(
        PyVocabulary(EOS, TOKENS), wire
    ),
}
WIRE_NAMES = {
    "ir_from_wire": "bytes",
    "compile_ir": "ir_wire",
    "compile_ir_with_vocabulary": "ir_wire",
}


@pytest.mark.parametrize("function", list(WIRE_CALLS))
@pytest.mark.parametrize(
    "wire, exception, text",
    [
        ([256, "x"], OverflowError, "out of range integral type conversion attempted"),
        ([0, 256, "x"], OverflowError, "out of range integral type conversion attempted"),
        (["x", 256], TypeError, "'str' object cannot be interpreted as an integer"),
        ([-1, "x"], OverflowError, "out of range integral type conversion attempted"),
    ],
)
def test_the_first_bad_wire_byte_is_reported(function, wire, exception, text):
    with pytest.raises(exception) as raised:
        WIRE_CALLS[function](wire)
    assert str(raised.value) == text
    assert raised.value.__notes__ == [f"while processing '{WIRE_NAMES[function]}'"]


def test_capped_sequences_within_their_caps_still_work():
    index = _native.compile_json_schema(BOOL, EOS, TOKENS, logits_vocab_size=200_000)
    words = index.words_per_row()
    assert words == 6250
    # The largest list the list form serves: 671 states of 6,250 words.
    most = 4_194_304 // words
    assert len(index.mask_words(bytes(most), None)) == most * words
    with pytest.raises(VelquarixError):
        index.mask_words(bytes(most + 1), None)
    # The buffer form takes the same batch and more, up to the buffer cap.
    out = bytearray(4 * (most + 1) * words)
    index.mask_words_into(bytes(most + 1), out, None)
    # Rows exactly as long as the states are read in full.
    assert index.mask_words([index.start()] * 3, [0, 0, 1]) == index.mask_words(
        [index.start(), index.start()], None
    )
    ir = _native.schema_to_ir(BOOL)
    assert _native.ir_from_wire(list(ir.to_wire())).canonical_hash() == ir.canonical_hash()
