"""The package's type information: `_native.pyi` and `py.typed` are installed beside the extension,
the stub agrees with the module (mypy's stubtest), its docstrings are the module's own, and the
examples type-check under `mypy --strict` against it."""

import ast
import inspect
import pathlib
import subprocess
import sys

import velquarix
from velquarix import _native

REPO = pathlib.Path(__file__).resolve().parents[2]
INSTALLED = pathlib.Path(velquarix.__file__).parent


def run(*args):
    # From /, so that this checkout's python/ folder is not what "import velquarix" finds.
    return subprocess.run(
        [sys.executable, "-m", *args], capture_output=True, text=True, timeout=600, cwd="/"
    )


def test_stub_and_marker_are_installed_with_the_package():
    assert (INSTALLED / "py.typed").is_file()
    assert (INSTALLED / "_native.pyi").read_text() == (
        REPO / "python" / "velquarix" / "_native.pyi"
    ).read_text()


def test_stubtest_finds_the_stub_and_the_module_in_agreement():
    done = run("mypy.stubtest", "velquarix._native")
    assert done.returncode == 0, done.stdout + done.stderr


def test_examples_type_check_strictly():
    done = run("mypy", "--strict", str(REPO / "examples"))
    assert done.returncode == 0, done.stdout + done.stderr


def test_the_stub_types_the_calls(tmp_path):
    # A wrong use is caught: the stub gives real types, not Any.
    sample = tmp_path / "wrong.py"
    sample.write_text(
        "from velquarix import Compiler, schema_to_ir\n"
        "program: int = Compiler().compile_json_schema('{}')\n"
        "schema_to_ir(b'{}')\n"
    )
    done = run("mypy", "--strict", str(sample))
    assert done.returncode == 1
    assert 'expression has type "SchemaProgram", variable has type "int"' in done.stdout
    assert 'Argument 1 to "schema_to_ir" has incompatible type "bytes"' in done.stdout


def stub_docstrings():
    """(owner, name) -> docstring of every class, method, property and function of the stub."""
    tree = ast.parse((INSTALLED / "_native.pyi").read_text())
    found = {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            found[(node.name, None)] = ast.get_docstring(node, clean=False)
            for member in node.body:
                if isinstance(member, ast.FunctionDef):
                    found[(node.name, member.name)] = ast.get_docstring(member, clean=False)
        elif isinstance(node, ast.FunctionDef):
            found[(None, node.name)] = ast.get_docstring(node, clean=False)
    return found


def runtime_body(doc):
    """A docstring without its text-signature lines."""
    if doc is None:
        return None
    if "\n--\n\n" in doc:
        doc = doc.split("\n--\n\n", 1)[1]
    return doc or None


def stub_body(doc):
    """The stub's docstring as the module has it: the stub indents continuation lines and ends a
    docstring of several lines with a line break."""
    if doc is None:
        return None
    lines = doc.split("\n")
    lines = [lines[0]] + [line[8:] if line.startswith(" " * 8) else line[4:] for line in lines[1:]]
    return "\n".join(lines).rstrip("\n ")


def test_stub_covers_every_name_with_the_module_docstrings():
    docs = stub_docstrings()
    for name in _native.__all__:
        runtime = getattr(_native, name)
        if inspect.isclass(runtime):
            assert (name, None) in docs, name
            assert stub_body(docs[(name, None)]) == runtime_body(runtime.__doc__), name
            for member, value in vars(runtime).items():
                if member.startswith("__"):
                    continue
                assert (name, member) in docs, f"{name}.{member}"
                value = getattr(value, "__func__", value)
                assert stub_body(docs[(name, member)]) == runtime_body(value.__doc__), member
        else:
            assert (None, name) in docs, name
            assert stub_body(docs[(None, name)]) == runtime_body(runtime.__doc__), name
