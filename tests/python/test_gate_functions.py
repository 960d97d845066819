"""The memory-gate configuration and statistics functions, and the argument rules they share.

A gate takes its policy once per process, so every case that installs or creates one runs in a
fresh interpreter."""

import numpy as np
import pytest

from velquarix import _native

INVALID = (
    "InvalidGateConfig",
    "L4Bind",
    None,
    None,
    None,
    "max_concurrent and byte_budget must both be at least 1",
    None,
)
ALREADY = (
    "GateAlreadyInitialized",
    "L4Bind",
    None,
    None,
    None,
    "the gate already has a policy; configure it before the first use",
    None,
)

GATES = [
    ("configure_vocab_build_budget", "vocab_build_budget_stats"),
    ("configure_vocab_serving_budget", "vocab_serving_budget_stats"),
    ("configure_automaton_build_budget", "automaton_build_budget_stats"),
]


@pytest.mark.parametrize("configure, stats", GATES)
def test_refusals_change_nothing_then_one_install(fresh, configure, stats):
    out = fresh(
        f"""
        from velquarix._native import {configure} as configure, {stats} as stats, VelquarixError
        def attempt(*args, **kwargs):
            try:
                return ("ok", configure(*args, **kwargs))
            except VelquarixError as e:
                return ("error", e.args)
        print(repr(attempt(0, 1)))
        print(repr(attempt(4, 0)))
        print(repr(stats()))
        print(repr(attempt(4, 1 << 30)))
        print(repr(attempt(4, 1 << 30)))
        print(repr(attempt(max_concurrent=1, byte_budget=1)))
        print(repr(attempt(0, 0)))
        print(repr(stats()))
        """
    )
    assert [eval(line) for line in out.splitlines()] == [
        ("error", INVALID),
        ("error", INVALID),
        (0, 0, 0, 0),
        ("ok", None),
        ("error", ALREADY),
        ("error", ALREADY),
        # A zero value is refused before the gate is looked at.
        ("error", INVALID),
        (0, 0, 0, 0),
    ]


def test_unused_gate_statistics_create_nothing(fresh):
    out = fresh(
        """
        import velquarix._native as n
        print(repr((n.vocab_build_budget_stats(), n.vocab_serving_budget_stats(),
                    n.automaton_build_budget_stats())))
        # Reading the statistics left every gate absent: each still takes its configuration.
        print(repr((n.configure_vocab_build_budget(1, 1), n.configure_vocab_serving_budget(1, 1),
                    n.configure_automaton_build_budget(1, 1))))
        """
    )
    assert [eval(line) for line in out.splitlines()] == [
        ((0, 0, 0, 0), (0, 0, 0, 0), (0, 0, 0, 0)),
        (None, None, None),
    ]


def test_trie_cache_statistics_in_a_fresh_process(fresh):
    out = fresh("import velquarix._native as n; print(repr(n.trie_cache_stats()))")
    assert eval(out) == (0, 0, 0, 0, 0, 0)


def test_integer_like_arguments_install(fresh):
    # Rule 2: a non-int goes through __index__ first, so numpy's integer scalars are accepted.
    out = fresh(
        """
        import numpy as np
        import velquarix._native as n
        print(repr(n.configure_automaton_build_budget(np.uint64(2), byte_budget=np.int32(7))))
        """
    )
    assert eval(out) is None


NAME = "configure_automaton_build_budget()"
NOTE = ["while processing 'max_concurrent'"]

# (arguments, keyword arguments, exception, text, notes): every case fails before the gate is
# reached, so the process's gates stay untouched.
ARGUMENT_ERRORS = [
    ((1, 2, 3), {}, TypeError, f"{NAME} takes 2 positional arguments but 3 were given", None),
    ((4,), {"max_concurrent": 4}, TypeError,
     f"{NAME} got multiple values for argument 'max_concurrent'", None),
    ((4, 1), {"max_bytes": 1}, TypeError, f"{NAME} got an unexpected keyword argument 'max_bytes'",
     None),
    ((4,), {}, TypeError, f"{NAME} missing 1 required positional argument: 'byte_budget'", None),
    ((), {}, TypeError,
     f"{NAME} missing 2 required positional arguments: 'max_concurrent' and 'byte_budget'", None),
    ((), {"byte_budget": 1}, TypeError,
     f"{NAME} missing 1 required positional argument: 'max_concurrent'", None),
    (("4", 10), {}, TypeError, "'str' object cannot be interpreted as an integer", NOTE),
    ((None, 10), {}, TypeError, "'NoneType' object cannot be interpreted as an integer", NOTE),
    ((4.0, 10), {}, TypeError, "'float' object cannot be interpreted as an integer", NOTE),
    ((np.float64(4), 10), {}, TypeError,
     "'numpy.float64' object cannot be interpreted as an integer", NOTE),
    ((-1, 10), {}, OverflowError, "can't convert negative int to unsigned", NOTE),
    ((2**64, 10), {}, OverflowError, "int too big to convert", NOTE),
    ((np.int64(-1), 10), {}, OverflowError, "can't convert negative int to unsigned", NOTE),
    ((4, -1), {}, OverflowError, "can't convert negative int to unsigned",
     ["while processing 'byte_budget'"]),
    # The first argument is converted first: its error is the one raised.
    (("4", -1), {}, TypeError, "'str' object cannot be interpreted as an integer", NOTE),
]


@pytest.mark.parametrize("args, kwargs, exception, text, notes", ARGUMENT_ERRORS)
def test_argument_errors(args, kwargs, exception, text, notes):
    with pytest.raises(exception) as raised:
        _native.configure_automaton_build_budget(*args, **kwargs)
    assert type(raised.value) is exception
    assert raised.value.args == (text,)
    assert getattr(raised.value, "__notes__", None) == notes


def test_statistics_functions_take_no_arguments():
    with pytest.raises(TypeError, match=r"takes no arguments \(1 given\)"):
        _native.vocab_build_budget_stats(1)
    assert _native.automaton_build_budget_stats.__text_signature__ == "()"
