"""A daemon thread that is inside a call running without the interpreter lock when the interpreter
exits: CPython ends such a thread from inside the lock's reacquisition, and the process must still
exit cleanly (it used to abort with "terminate called without an active exception")."""

import subprocess
import sys
import textwrap

import pytest

PROGRAM = textwrap.dedent(
    """
    import sys, threading, time
    from velquarix import _native as n

    tokens = [(bytes([b]), [b]) for b in range(256)]
    schema = ('{"type":"array","items":{"type":"integer","minimum":0,"maximum":99999},'
              '"maxItems":40}')
    vocabulary = n.PyVocabulary(256, tokens)
    compiled = n.CompiledVocabulary.from_vocabulary(vocabulary)
    session = n.Compiler().compile_json_schema('{"type":"string"}').bind(compiled).start_session()
    out = bytearray(4 * session.mask_word_count())
    uncached = n.Compiler.without_cache()
    program = uncached.compile_json_schema(schema)
    ir = n.schema_to_ir('{"type":"object"}')
    calls = {
        "write_mask": lambda: session.write_mask(out),
        "schema_to_ir": lambda: n.schema_to_ir(schema),
        "PyVocabulary": lambda: n.PyVocabulary(256, tokens),
        "compile_json_schema": lambda: n.compile_json_schema(schema, 256, tokens),
        "Compiler.compile_json_schema": lambda: uncached.compile_json_schema(schema),
        "SchemaProgram.bind": lambda: program.bind(compiled),
        "PyStructuredMatcher": lambda: n.PyStructuredMatcher(ir, vocabulary),
    }
    call = calls[sys.argv[1]]
    running = threading.Event()

    def spin():
        running.set()
        while True:
            call()

    for _ in range(2):
        threading.Thread(target=spin, daemon=True).start()
    running.wait()
    time.sleep(0.05)
    print("exiting")
    """
)


@pytest.mark.parametrize(
    "kind",
    [
        "write_mask",
        "schema_to_ir",
        "PyVocabulary",
        "compile_json_schema",
        "Compiler.compile_json_schema",
        "SchemaProgram.bind",
        "PyStructuredMatcher",
    ],
)
def test_exit_while_daemon_thread_is_without_the_lock(kind):
    # A few runs each: the daemon threads must be caught inside the call, which they are nearly
    # always (the calls spend most of their time without the lock).
    for _ in range(3):
        done = subprocess.run(
            [sys.executable, "-c", PROGRAM, kind], capture_output=True, text=True, timeout=60
        )
        assert done.returncode == 0, done.stderr
        assert done.stdout == "exiting\n"
        assert "terminate" not in done.stderr
