"""The extension module as Python sees it: the wheel, the import, the exception class and the
classes registered so far."""

import concurrent.futures
import importlib.metadata
import multiprocessing
import pathlib
import pickle
import shutil
import subprocess

import pytest
from support import CLASSES, FUNCTIONS

import velquarix
from velquarix import _native

# Type flags (CPython's object.h).
BASETYPE = 1 << 10
HAVE_GC = 1 << 14

CONSTRUCTORLESS = [
    "PyIndex",
    "PySchemaIR",
    "PyMaskTableView",
    "SchemaProgram",
    "CompiledVocabulary",
    "BoundSchema",
    "Session",
]
ERROR_DOC = (
    "A VelQuarix error. `args` is always the 7-tuple `(code, stage, pointer, keyword, observed, "
    "message, limit)`; every field but `code`, `stage`, and `message` may be `None`. `code` is "
    "the stable machine contract; `message` is advisory text."
)

CLASS_DOCS = {
    "PyIndex": "A read-only, frozen handle to a compiled artifact. State and token ids cross the "
    "wall as ints\nfrom 0 to 2**32 - 1; a forged state id is DEAD-equivalent, never a crash.",
    "PySchemaIR": "A frozen typed IR handle exposing read-only structure (version, content "
    "address, diagnostics,\nVQIR bytes).",
    "PyVocabulary": "Immutable vocabulary handle with a deterministic fingerprint and bounded "
    "cache.",
    "PyMaskTableView": "Read-only zero-copy view of a packed table. It holds its own reference to "
    "the artifact, which\nkeeps the buffer alive.",
    "PyStructuredMatcher": "A mutable, per-sequence matcher for schemas whose IR contains an "
    "`OpenObject`, which the\nbyte-DFA compiler cannot fold into one anchored automaton; see "
    "`PySchemaIR.requires_structured_backend()`.",
    "Compiler": "The compile-bind-session facade: `Compiler` -> `SchemaProgram` -> `BoundSchema` "
    "->\n`Session`. Wraps the engine's compile-bind-session interface directly; no routing logic "
    "lives here.",
    "SchemaProgram": "A compiled schema, vocabulary-independent and reusable across every "
    "vocabulary that needs it.",
    "CompiledVocabulary": "A prepared, reusable vocabulary; build once and reuse across binds.",
    "BoundSchema": "A schema bound to one vocabulary; start as many independent sessions from it "
    "as needed.",
    "Session": "One generation sequence's mutable state. Never shared between concurrent "
    "sequences.",
}

FUNCTION_DOCS = {
    "trie_cache_stats": (
        "()",
        "Returns shared trie cache retention and lifetime traffic counters.",
    ),
    "configure_vocab_build_budget": (
        "(max_concurrent, byte_budget)",
        "Configures packed-build concurrency and memory before first use.",
    ),
    "configure_vocab_serving_budget": (
        "(max_concurrent, byte_budget)",
        "Sets the shared lazy-serving memory gate's `(max_concurrent, byte_budget)` before the "
        "first\n`byte_trie_lazy` query. Same contract as `configure_vocab_build_budget`.",
    ),
    "vocab_build_budget_stats": (
        "()",
        "`(active_bytes, peak_bytes, peak_concurrent, rejected)` for the shared packed-build "
        "memory gate.",
    ),
    "vocab_serving_budget_stats": (
        "()",
        "`(active_bytes, peak_bytes, peak_concurrent, rejected)` for the shared lazy-serving "
        "memory gate.",
    ),
    "configure_automaton_build_budget": (
        "(max_concurrent, byte_budget)",
        "Sets the shared automaton (regex/DFA) memory gate's `(max_concurrent, byte_budget)`.",
    ),
    "automaton_build_budget_stats": (
        "()",
        "`(active_bytes, peak_bytes, peak_concurrent, rejected)` for the shared automaton memory "
        "gate.",
    ),
}


def test_wheel_is_tagged_for_the_stable_abi():
    wheel = importlib.metadata.distribution("velquarix").read_text("WHEEL")
    tags = [line.split(": ", 1)[1] for line in wheel.splitlines() if line.startswith("Tag: ")]
    assert len(tags) == 1 and tags[0].startswith("cp311-abi3-"), tags
    assert pathlib.Path(_native.__file__).name == "_native.abi3.so"


def test_extension_exports_only_its_init_function():
    nm = shutil.which("nm")
    if nm is None:
        pytest.fail("nm (binutils) is needed to list the extension's exported symbols")
    listing = subprocess.run(
        [nm, "-D", "--defined-only", _native.__file__], capture_output=True, text=True, check=True
    ).stdout
    assert [line.split()[-1] for line in listing.splitlines()] == ["PyInit__native"]


def test_import_facts():
    assert _native.__name__ == "velquarix._native"
    assert _native.__doc__ == (
        "The compiled extension module (`velquarix._native`), re-exported by the pure-Python "
        "package."
    )
    assert _native.__all__ == CLASSES + ["VelquarixError"] + FUNCTIONS
    assert velquarix.__all__ == _native.__all__
    for name in _native.__all__:
        assert getattr(velquarix, name) is getattr(_native, name)


def test_functions_carry_signature_docstrings_and_module():
    for name, (signature, doc) in FUNCTION_DOCS.items():
        function = getattr(_native, name)
        assert function.__module__ == _native.__name__
        assert function.__text_signature__ == signature
        assert function.__doc__ == doc


def test_velquarix_error_class():
    error = _native.VelquarixError
    # Where pickle looks it up: the package's extension module.
    assert error.__module__ == "velquarix._native"
    assert error.__name__ == "VelquarixError"
    assert error.__doc__ == ERROR_DOC
    assert issubclass(error, Exception)


def malformed_schema_error():
    """Raises an engine error; run in a worker process."""
    _native.schema_to_ir("{")


def test_velquarix_error_pickles_with_its_tuple():
    try:
        malformed_schema_error()
    except _native.VelquarixError as e:
        raised = e
    assert len(raised.args) == 7 and raised.args[0] == "Malformed"
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        back = pickle.loads(pickle.dumps(raised, protocol))
        assert type(back) is _native.VelquarixError
        assert back.args == raised.args
        assert str(back) == str(raised)
    # Every field present, none of them None, survives as well.
    full = _native.VelquarixError("a", "b", "c", "d", "e", "f", "g")
    assert pickle.loads(pickle.dumps(full)).args == ("a", "b", "c", "d", "e", "f", "g")


def test_velquarix_error_crosses_from_a_worker_process():
    expected = None
    try:
        malformed_schema_error()
    except _native.VelquarixError as e:
        expected = e.args
    with concurrent.futures.ProcessPoolExecutor(
        max_workers=1, mp_context=multiprocessing.get_context("spawn")
    ) as pool:
        with pytest.raises(_native.VelquarixError) as raised:
            pool.submit(malformed_schema_error).result(timeout=120)
    assert raised.value.args == expected


@pytest.mark.parametrize("name", CLASSES)
def test_class_names_and_docstrings(name):
    cls = getattr(_native, name)
    assert cls.__module__ == "velquarix._native"
    assert cls.__qualname__ == name
    assert cls.__doc__ == CLASS_DOCS[name]
    # No instance dictionary, no weak references, no cyclic GC, not a base type.
    assert cls.__dictoffset__ == 0 and cls.__weakrefoffset__ == 0
    assert cls.__flags__ & (HAVE_GC | BASETYPE) == 0
    assert cls.__bases__ == (object,)


@pytest.mark.parametrize("name", CONSTRUCTORLESS)
def test_constructorless_classes_cannot_be_called(name):
    with pytest.raises(TypeError, match=f"cannot create 'velquarix._native.{name}' instances"):
        getattr(_native, name)()


@pytest.mark.parametrize("name", CLASSES)
def test_no_class_can_be_subclassed(name):
    with pytest.raises(TypeError, match="is not an acceptable base type"):
        type("Derived", (getattr(_native, name),), {})


def test_a_second_import_shares_every_class_object(fresh):
    out = fresh(
        """
        import importlib, sys
        import velquarix._native as first
        del sys.modules["velquarix._native"]
        second = importlib.import_module("velquarix._native")
        assert second is not first
        names = [n for n in first.__all__ if isinstance(getattr(first, n), type)]
        print(all(getattr(first, n) is getattr(second, n) for n in names), len(names))
        print(second.__all__ == first.__all__)
        """
    )
    assert out.split() == ["True", str(len(CLASSES) + 1), "True"]
