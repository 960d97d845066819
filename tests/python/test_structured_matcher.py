"""PyStructuredMatcher: masks, commits, limits and resets on a small vocabulary; the constructor's
wait for a vocabulary-build permit without the interpreter lock; random walks on o200k against a
Session over the same schema."""

import functools
import random

import pytest
from support import allowed_ids, o200k_decoded

from velquarix._native import (
    CompiledVocabulary,
    Compiler,
    PyStructuredMatcher,
    PyVocabulary,
    VelquarixError,
    schema_to_ir,
)

EOS = 4
OBJECT = '{"type":"object"}'


def small_vocabulary():
    return PyVocabulary(EOS, [(b"{", [0]), (b"}", [1]), (b"{}", [2]), (b"x", [3])])


def mask_of(matcher):
    out = bytearray(4 * ((matcher.mask_vocab_size() + 31) // 32))
    matcher.compute_mask_into(out)
    return out


def state_of(matcher):
    return (
        matcher.is_finished(),
        matcher.eos_legal(),
        matcher.is_dead(),
        bytes(mask_of(matcher)),
        matcher.retained_session_bytes(),
    )


def test_small_vocabulary_walk():
    vocabulary = small_vocabulary()
    m = PyStructuredMatcher(schema_to_ir(OBJECT), vocabulary)
    assert m.backend_name() == "incremental"
    assert m.mask_vocab_size() == 5
    assert allowed_ids(mask_of(m)) == [0, 2]
    start = state_of(m)
    assert start[:3] == (False, False, False)

    # EOS and an id absent from the vocabulary are refused and change nothing.
    for token in (EOS, 99):
        assert m.commit_token(token) is False
        assert state_of(m) == start
    assert m.commit_token(token=2) is True
    assert (m.is_finished(), m.eos_legal(), m.is_dead()) == (True, True, False)
    assert allowed_ids(mask_of(m)) == []
    assert m.peak_session_bytes() >= m.retained_session_bytes() > 0
    plan_bytes = m.retained_plan_bytes()
    assert plan_bytes > 0

    m.reset()
    assert state_of(m) == start == state_of(PyStructuredMatcher(schema_to_ir(OBJECT), vocabulary))
    assert m.retained_plan_bytes() == plan_bytes
    assert m.peak_session_bytes() >= m.retained_session_bytes()

    # A dead end is permanent until reset: "}" cannot open a document.
    assert m.commit_token(1) is False
    assert m.commit_token(0) is True and m.commit_token(3) is False
    assert not m.is_dead() and allowed_ids(mask_of(m)) == [1]


def test_mask_buffer_refusals_keep_the_matcher_usable():
    m = PyStructuredMatcher(schema_to_ir(OBJECT), small_vocabulary())
    with pytest.raises(VelquarixError) as raised:
        m.compute_mask_into(bytearray(3))
    assert raised.value.args == (
        "ArtifactOutOfBounds",
        "L4Bind",
        None,
        None,
        None,
        "structured mask output length does not match vocabulary width",
        None,
    )
    for wrong in (bytes(4), memoryview(bytes(4)), None):
        with pytest.raises(TypeError) as raised:
            m.compute_mask_into(wrong)
        name = type(wrong).__name__
        assert str(raised.value) == f"'{name}' object is not a writable C-contiguous buffer"
        assert raised.value.__notes__ == ["while processing 'out'"]

    class Buffer(bytearray):
        pass

    out = Buffer(4)
    m.compute_mask_into(out=out)
    assert allowed_ids(out) == [0, 2]


@pytest.mark.parametrize(
    "call, error, note",
    [
        (
            lambda ir, v: PyStructuredMatcher(v, ir),
            "'PyVocabulary' object is not an instance of 'PySchemaIR'",
            "ir",
        ),
        (
            lambda ir, v: PyStructuredMatcher(ir, ir),
            "'PySchemaIR' object is not an instance of 'PyVocabulary'",
            "vocabulary",
        ),
        (
            lambda ir, v: PyStructuredMatcher(None, v),
            "'None' is not an instance of 'PySchemaIR'",
            "ir",
        ),
    ],
)
def test_constructor_argument_refusals(call, error, note):
    with pytest.raises(TypeError) as raised:
        call(schema_to_ir(OBJECT), small_vocabulary())
    assert str(raised.value) == error
    assert raised.value.__notes__ == [f"while processing '{note}'"]


def test_constructor_and_token_argument_matching():
    ir, v = schema_to_ir(OBJECT), small_vocabulary()
    assert PyStructuredMatcher(vocabulary=v, ir=ir).mask_vocab_size() == 5
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'vocabulary'"):
        PyStructuredMatcher(ir)
    m = PyStructuredMatcher(ir, v)
    for bad, kind in ((-1, OverflowError), (2**32, OverflowError), ("0", TypeError)):
        with pytest.raises(kind) as raised:
            m.commit_token(bad)
        assert raised.value.__notes__ == ["while processing 'token'"]
    assert m.commit_token(0) is True  # the borrow was given back on every refusal


def test_unsupported_ir_fails_the_constructor():
    ir = schema_to_ir('{"properties":{"a":{"$recursiveRef":"#"}}}')
    assert ir.diagnostics()
    with pytest.raises(VelquarixError) as raised:
        PyStructuredMatcher(ir, small_vocabulary())
    assert raised.value.args[0] == "Unsupported"


def test_number_byte_limit_rolls_back():
    vocabulary = PyVocabulary(EOS, [(b"1", [0]), (b"x", [1])])
    m = PyStructuredMatcher(schema_to_ir('{"type":"number"}'), vocabulary)
    for _ in range(1024):
        assert m.commit_token(0) is True
    before = state_of(m)
    assert before[0] is True
    with pytest.raises(VelquarixError) as raised:
        m.commit_token(0)
    assert raised.value.args == (
        "InternalLimitExceeded",
        "L4Bind",
        None,
        None,
        "1025",
        "structured matcher resource limit exceeded",
        "NumberBytes:1025/1024",
    )
    assert state_of(m) == before
    m.reset()
    assert m.commit_token(0) is True


def test_permit_waits_leave_the_lock_to_other_threads(fresh):
    # One vocabulary-build permit, held by a vocabulary constructor parked inside a token list's
    # __getitem__ until a timer thread lets it go. The matcher's constructor needs that permit
    # for the vocabulary's catalogue: it must wait with the interpreter lock released, or the
    # timer thread could never run. Then, with the permit held again by a second parked build,
    # a mask is computed: it needs no permit. Last, a vocabulary constructor waits for that
    # permit, also without the lock.
    out = fresh(
        """
        import threading
        from velquarix._native import *

        configure_vocab_build_budget(1, 1 << 30)
        ir = schema_to_ir('{"type":"object"}')
        v = PyVocabulary(4, [(b"{", [0]), (b"}", [1]), (b"{}", [2]), (b"x", [3])])

        class Parked:
            def __init__(self):
                self.calls = 0
                self.parked = threading.Event()
                self.release = threading.Event()
            def __len__(self):
                return 1
            def __getitem__(self, i):
                if i != 0:
                    raise IndexError(i)
                self.calls += 1
                if self.calls == 2:  # the copy pass, after the permit was granted
                    self.parked.set()
                    self.release.wait()
                return (b"a", [0])

        def hold(tokens):
            t = threading.Thread(target=lambda: PyVocabulary(1, tokens))
            t.start()
            assert tokens.parked.wait(60)
            return t

        first = Parked()
        t = hold(first)
        timer = threading.Timer(0.2, first.release.set)
        timer.start()
        m = PyStructuredMatcher(ir, v)
        print(first.release.is_set())
        t.join()

        second = Parked()
        t = hold(second)
        out = bytearray(4)
        m.compute_mask_into(out)
        print(list(out), vocab_build_budget_stats()[3])

        # A token list's ingestion waits for the permit the same way.
        timer = threading.Timer(0.2, second.release.set)
        timer.start()
        PyVocabulary(1, [(b"b", [0])])
        print(second.release.is_set())
        t.join()
        """
    )
    assert out.split("\n")[:3] == ["True", "[5, 0, 0, 0] 0", "True"]


# --- o200k: the matcher against a Session over the same schema ------------------------------


@functools.cache
def o200k():
    return PyVocabulary.from_id_ordered_tokens(o200k_decoded(), 199_999)


WALK_SCHEMAS = [
    # Needs the structured backend: an open object with constrained members.
    '{"type":"object","properties":{"a":{"type":"integer","minimum":3},'
    '"b":{"type":"array","items":{"enum":["x","yz",null]},"maxItems":3}},"required":["a"]}',
    # Folds into one byte DFA: the matcher compiles its own plan.
    '{"type":"object","properties":{"n":{"type":"number"},"s":{"type":"string","maxLength":6}},'
    '"required":["n","s"],"additionalProperties":false}',
    '{"type":"array","items":{"type":"string","pattern":"^[a-c]+$"},"maxItems":4}',
    '{"type":"object","additionalProperties":{"type":"array","items":{"type":"number"}}}',
]


@pytest.mark.parametrize("schema", WALK_SCHEMAS)
def test_random_walks_match_a_session(schema):
    vocabulary = o200k()
    compiled = CompiledVocabulary.from_vocabulary(vocabulary)
    bound = Compiler().compile_json_schema(schema).bind(compiled)
    m = PyStructuredMatcher(schema_to_ir(schema), vocabulary)
    assert m.mask_vocab_size() == bound.mask_vocab_size()
    eos_bit = 1 << bound.eos_token_id()
    out = bytearray(4 * bound.mask_word_count())
    expected = bytearray(len(out))
    steps = 0
    for seed in range(3):
        rng = random.Random(seed)
        m.reset()
        s = bound.start_session()
        for _ in range(10):
            m.compute_mask_into(out)
            s.write_mask(expected)
            got = int.from_bytes(out, "little") | (eos_bit if m.eos_legal() else 0)
            assert got == int.from_bytes(expected, "little")
            assert m.is_finished() == s.is_accepting() and m.is_dead() == s.is_dead()
            ids = allowed_ids(out)
            if not ids:
                break
            token = rng.choice(ids)
            assert m.commit_token(token) is True
            s.advance(token)
            steps += 1
        assert m.peak_session_bytes() >= m.retained_session_bytes()
    assert steps >= 15, steps
