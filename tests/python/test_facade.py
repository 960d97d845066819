"""The compile-bind-session classes: Compiler and its caches, SchemaProgram.bind,
CompiledVocabulary, BoundSchema and Session (masks, tokens, stops, borrows across threads)."""

import functools
import random
import threading
import time

import pytest
from support import allowed_ids, o200k_decoded

from velquarix._native import (
    BoundSchema,
    CompiledVocabulary,
    Compiler,
    PyVocabulary,
    Session,
    VelquarixError,
)

BOOLEAN = '{"type":"boolean"}'
OBJECT = '{"type":"object"}'
EOS = 4
STOPPED = (
    "SessionStopped",
    "ArtifactValidate",
    None,
    None,
    None,
    "session already committed EOS; call reset() first",
    None,
)


def small_vocabulary():
    tokens = [(b"true", [0]), (b"false", [1]), (b"t", [2]), (b"x", [3])]
    return CompiledVocabulary.from_vocabulary(PyVocabulary(EOS, tokens))


def session_of(schema, vocabulary=None, compiler=None):
    compiler = compiler or Compiler()
    program = compiler.compile_json_schema(schema)
    return program.bind(vocabulary or small_vocabulary()).start_session()


def mask_of(session):
    out = bytearray(4 * session.mask_word_count())
    session.write_mask(out)
    return list(out)


# --- Compiler -------------------------------------------------------------------------------


def test_cache_stats_count_builds_hits_and_bypasses():
    c = Compiler()
    assert c.cache_stats() == (0, 0, 0, 0, 0, 0)
    c.compile_json_schema(BOOLEAN)
    hits, misses, evictions, bypasses, entries, size = c.cache_stats()
    assert (hits, misses, evictions, bypasses, entries) == (0, 2, 0, 0, 2) and size > 0
    c.compile_json_schema(schema=BOOLEAN)
    assert c.cache_stats()[:2] == (1, 2)
    c.clear_caches()
    assert c.cache_stats() == (1, 2, 0, 0, 0, 0)

    for uncached in (Compiler.without_cache(), Compiler(0, 0)):
        for _ in range(2):
            s = uncached.compile_json_schema(BOOLEAN).bind(small_vocabulary()).start_session()
            assert mask_of(s) == [7, 0, 0, 0]
        assert uncached.cache_stats() == (0, 4, 0, 4, 0, 0)


@pytest.mark.parametrize(
    "kwargs, exception, text",
    [
        ({"bind_policy": "Lazy"}, ValueError, 'got "Lazy"'),
        ({"bind_policy": " lazy"}, ValueError, 'got " lazy"'),
        ({"bind_policy": "fast"}, ValueError, 'got "fast"'),
        ({"bind_policy": 'a"\n'}, ValueError, 'got "a\\"\\n"'),
        ({"bind_policy": 1}, TypeError, "'int' object"),
        ({"executable_cache_bytes": -1}, OverflowError, ""),
        ({"trie_cache_bytes": "1"}, TypeError, ""),
        ({"executable_cache_bytes": 2**64}, OverflowError, ""),
    ],
)
def test_constructor_refusals(kwargs, exception, text):
    with pytest.raises(exception) as raised:
        Compiler(**kwargs)
    if exception is ValueError:
        prefix = "bind_policy must be 'adaptive', 'eager' or 'lazy', got "
        assert str(raised.value) == prefix + text[4:]
    else:
        assert text in str(raised.value)
        assert raised.value.__notes__ == [f"while processing '{next(iter(kwargs))}'"]


def test_every_policy_name_and_none_are_accepted():
    for policy in ("adaptive", "eager", "lazy", None):
        s = session_of(BOOLEAN, compiler=Compiler(bind_policy=policy))
        assert mask_of(s) == [7, 0, 0, 0]


REF_SCHEMA = '{"$ref": "http://a.example/b"}'


def test_compile_with_resources():
    c = Compiler()
    for resources in ({}, None):
        program = c.compile_json_schema_with_resources(BOOLEAN, resources=resources)
        assert mask_of(program.bind(small_vocabulary()).start_session()) == [7, 0, 0, 0]
    program = c.compile_json_schema_with_resources(
        REF_SCHEMA, "http://root.example/", {"http://a.example/b": BOOLEAN}
    )
    assert mask_of(program.bind(small_vocabulary()).start_session()) == [7, 0, 0, 0]

    with pytest.raises(TypeError) as raised:
        c.compile_json_schema_with_resources(BOOLEAN, resources={"http://a.example/b": 1})
    assert raised.value.__notes__ == ["while processing 'resources'"]

    # Two refused documents: the bytewise-first URI is reported, whatever the dict's order.
    refused = [("http://z.example/", "{"), ("http://a.example/", "[")]
    reports = set()
    for order in (refused, refused[::-1]):
        with pytest.raises(VelquarixError) as raised:
            c.compile_json_schema_with_resources(BOOLEAN, resources=dict(order))
        reports.add(raised.value.args)
    assert len(reports) == 1
    alone = []
    for pair in refused:
        with pytest.raises(VelquarixError) as raised:
            c.compile_json_schema_with_resources(BOOLEAN, resources=dict([pair]))
        alone.append(raised.value.args)
    assert alone[0] != alone[1] and reports == {alone[1]}

    with pytest.raises(VelquarixError) as raised:
        c.compile_json_schema_with_resources(
            BOOLEAN, resources={"http://a.example/": BOOLEAN}, max_document_bytes=3
        )
    assert raised.value.args[0] == "InternalLimitExceeded"


# --- CompiledVocabulary, bind and lifetimes -------------------------------------------------


def test_compiled_vocabulary_and_bind():
    v = PyVocabulary(EOS, [(b"true", [0]), (b"false", [1]), (b"t", [2]), (b"x", [3])])
    cv = CompiledVocabulary.from_vocabulary(v)
    assert (cv.mask_vocab_size(), cv.eos_token_id()) == (5, EOS)
    expected = [b"true", b"false", b"t", b"x", None, None, None]
    assert [cv.token_bytes(i) for i in range(7)] == expected
    assert cv.token_bytes(token_id=0) == b"true"
    with pytest.raises(OverflowError):
        cv.token_bytes(-1)
    program = Compiler().compile_json_schema(BOOLEAN)
    with pytest.raises(TypeError) as raised:
        program.bind(v)
    assert raised.value.__notes__ == ["while processing 'vocabulary'"]
    with pytest.raises(TypeError):
        CompiledVocabulary.from_vocabulary(cv)
    bound = program.bind(vocabulary=cv)
    assert isinstance(bound, BoundSchema)
    assert (bound.mask_word_count(), bound.mask_vocab_size(), bound.eos_token_id()) == (1, 5, EOS)


def test_a_session_outlives_its_bound_schema_program_and_compiler():
    c = Compiler()
    s = c.compile_json_schema(BOOLEAN).bind(small_vocabulary()).start_session()
    del c
    assert isinstance(s, Session)
    assert mask_of(s) == [7, 0, 0, 0]
    s.advance(1)
    assert mask_of(s) == [16, 0, 0, 0]


@pytest.mark.parametrize("width, words", [(32, 1), (33, 2)])
def test_mask_word_count_follows_the_width(width, words):
    cv = CompiledVocabulary.from_vocabulary(PyVocabulary(EOS, [(b"true", [0])], width))
    s = session_of(BOOLEAN, cv)
    assert (s.mask_word_count(), s.mask_vocab_size(), s.eos_token_id()) == (words, width, EOS)
    assert len(mask_of(s)) == 4 * words


# --- Session --------------------------------------------------------------------------------


def test_byte_dfa_session_steps_stop_and_reset():
    s = session_of(BOOLEAN)
    assert (s.is_accepting(), s.is_dead(), s.is_stopped()) == (False, False, False)
    assert mask_of(s) == [7, 0, 0, 0]
    assert mask_of(s) == [7, 0, 0, 0]
    with pytest.raises(VelquarixError) as raised:
        s.advance(3)
    assert raised.value.args[0] == "IllegalToken"
    s.advance(0)
    assert mask_of(s) == [16, 0, 0, 0]
    assert (s.is_accepting(), s.is_stopped()) == (True, False)
    s.advance(token_id=EOS)
    assert s.is_stopped() and s.is_accepting()
    assert mask_of(s) == [16, 0, 0, 0]
    with pytest.raises(VelquarixError) as raised:
        s.advance(0)
    assert raised.value.args == STOPPED
    s.reset()
    assert not s.is_stopped()
    assert mask_of(s) == [7, 0, 0, 0]


def test_write_mask_buffer_rules():
    s = session_of(BOOLEAN)
    for length in (3, 5):
        out = bytearray(b"\xaa" * length)
        with pytest.raises(VelquarixError) as raised:
            s.write_mask(out)
        assert raised.value.args == (
            "MaskBufferLength",
            "ArtifactValidate",
            None,
            None,
            str(length),
            f"mask buffer must contain exactly 4 bytes, got {length}",
            "4",
        )
        assert out == bytearray(b"\xaa" * length)

    class Sub(bytearray):
        pass

    out = Sub(4)
    s.write_mask(out=out)
    assert list(out) == [7, 0, 0, 0]
    view = memoryview(bytearray(4))
    s.write_mask(view)
    assert list(view) == [7, 0, 0, 0]
    for wrong in (bytes(4), [0, 0, 0, 0], memoryview(bytes(4))):
        with pytest.raises(TypeError) as raised:
            s.write_mask(wrong)
        name = type(wrong).__name__
        assert str(raised.value) == f"'{name}' object is not a writable C-contiguous buffer"
        assert raised.value.__notes__ == ["while processing 'out'"]

    for bad, exception in ((-1, OverflowError), (2**32, OverflowError), ("0", TypeError)):
        with pytest.raises(exception):
            s.advance(bad)
    s.advance(0)
    assert mask_of(s) == [16, 0, 0, 0]


def test_structured_session_reports_unknown_tokens():
    s = session_of(OBJECT)
    with pytest.raises(VelquarixError) as raised:
        s.advance(99)
    assert raised.value.args == (
        "UnknownToken",
        "ArtifactValidate",
        None,
        None,
        "99",
        "token 99 is absent from the bound vocabulary",
        None,
    )
    assert not s.is_dead()


def test_numpy_views_of_the_mask():
    np = pytest.importorskip("numpy")
    s = session_of(BOOLEAN)
    out = bytearray(4 * s.mask_word_count())
    view = np.frombuffer(out, np.int32)  # made once, before the loop

    def allowed():
        words = np.frombuffer(out, "<u4")
        bits = np.unpackbits(words.view(np.uint8), bitorder="little")
        return set(np.flatnonzero(bits).tolist())

    expected = [({0, 1, 2}, 7), ({EOS}, 16)]
    for step, (ids, word) in enumerate(expected):
        s.write_mask(out)
        assert allowed() == ids
        assert view[0] == word
        if step == 0:
            s.advance(0)


# --- threads --------------------------------------------------------------------------------


@functools.cache
def o200k():
    decoded = o200k_decoded()
    v = PyVocabulary.from_id_ordered_tokens(decoded, 199_999)
    return CompiledVocabulary.from_vocabulary(v), decoded


OBJECT_SCHEMA = (
    '{"type":"object","properties":{"a":{"type":"integer"},"b":{"type":"string","maxLength":8}},'
    '"required":["a","b"],"additionalProperties":false}'
)


def seeded_run(bound, seed, steps=12):
    rng = random.Random(seed)
    s = bound.start_session()
    out = bytearray(4 * s.mask_word_count())
    trace = []
    for _ in range(steps):
        s.write_mask(out)
        ids = allowed_ids(out)
        if not ids:
            break
        token = rng.choice(ids)
        trace.append((bytes(out), token))
        s.advance(token)
        if token == bound.eos_token_id():
            break
    return trace


# Served by the structured matcher.
NUMBER = '{"type":"number","minimum":0.5}'


@pytest.mark.parametrize("schema", [OBJECT_SCHEMA, NUMBER])
def test_threads_share_one_bound_schema(schema):
    vocabulary, _ = o200k()
    bound = Compiler().compile_json_schema(schema).bind(vocabulary)
    serial = [seeded_run(bound, seed) for seed in range(8)]
    assert all(len(trace) > 1 for trace in serial)
    results = [None] * 8

    def work(seed):
        results[seed] = seeded_run(bound, seed)

    threads = [threading.Thread(target=work, args=(seed,)) for seed in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == serial


def test_one_session_in_two_threads_is_refused_not_raced():
    vocabulary, decoded = o200k()
    s = session_of(NUMBER, vocabulary)
    closing = decoded.index(b"}")
    out = bytearray(4 * s.mask_word_count())
    stop = threading.Event()

    def writer():
        while not stop.is_set():
            s.write_mask(out)

    seen = set()
    thread = threading.Thread(target=writer)
    thread.start()
    deadline = time.monotonic() + 60
    try:
        while len(seen) < 2 and time.monotonic() < deadline:
            try:
                s.is_accepting()
            except RuntimeError as e:
                seen.add(str(e))
            try:
                s.advance(closing)  # refused at the start when the session is free
            except RuntimeError as e:
                seen.add(str(e))
            except VelquarixError as e:
                assert e.args[0] == "IllegalToken"
            time.sleep(0)
    finally:
        stop.set()
        thread.join()
    assert seen == {"Already borrowed", "Already mutably borrowed"}
    assert s.is_accepting() is False
    s.advance(decoded.index(b"1"))
    s.write_mask(out)
    assert s.is_accepting()


def test_two_threads_compile_one_text_once():
    c = Compiler()
    programs = []
    barrier = threading.Barrier(2)

    def work():
        barrier.wait()
        programs.append(c.compile_json_schema(OBJECT_SCHEMA))

    threads = [threading.Thread(target=work) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(programs) == 2
    hits, misses, _, _, entries, _ = c.cache_stats()
    assert (misses, entries) == (2, 2)
