"""The IR functions and PySchemaIR: lowering with and without resources, bare regexes, the wire
round trip, diagnostics, routing, argument refusals, and the functions' and methods' documented
signatures."""

import pytest

from velquarix import _native
from velquarix._native import (
    PySchemaIR,
    VelquarixError,
    ir_from_wire,
    regex_ir,
    schema_to_ir,
    schema_to_ir_with_external_refs,
    schema_to_ir_with_resources,
)

BOOLEAN = '{"type":"boolean"}'
OBJECT = '{"type":"object"}'
REF_ROOT = '{"$ref":"http://example.com/a"}'
MIB = 1 << 20

REASON_NAMES = {
    "UnsupportedKeyword", "UnionType", "OpenAdditionalProperties", "AdditionalPropertiesSchema",
    "RecursiveReference", "NonRegularRef", "InvalidPattern", "NumericRangeUnsupported",
    "SetDistinctness", "ExactlyOne", "Complement", "ConditionalApplicator", "DeferredObligation",
    "AnnotationDependent", "DynamicScope", "NonScalarLiteral", "LengthWithPattern",
    "FormatUnsupported", "FormatWithPattern", "NonIntegerNumericLiteral",
    "AllOfIntersectionUnsupported", "NumberBoundUnsupported", "OpenArrayTail",
    "StructuredBackendRequired", "RegexAssertionUnsupported", "RegexBackreferenceUnsupported",
}

FUNCTION_DOCS = {
    "schema_to_ir": (
        "schema_to_ir(schema, assume_closed=False)",
        "Builds a frozen typed IR from JSON Schema text. A malformed schema raises "
        "`VelquarixError`;\nan unsupported schema returns an IR whose `diagnostics()` are "
        "non-empty (it will not compile).",
    ),
    "schema_to_ir_with_resources": (
        "schema_to_ir_with_resources(schema, retrieval_uri=None, resources=None, "
        "assume_closed=False, max_document_bytes=None, max_total_input_bytes=None)",
        "Builds one frozen IR from a root schema and already-supplied in-memory schema "
        "resources.",
    ),
    "schema_to_ir_with_external_refs": (
        "schema_to_ir_with_external_refs(schema, resolver, assume_closed=False)",
        "Compatibility spelling for an absolute-URI resolver map with no root retrieval URI.",
    ),
    "regex_ir": (
        "regex_ir(regex)",
        "Builds a frozen typed IR from a bare regex string (the migration shim).",
    ),
    "ir_from_wire": (
        "ir_from_wire(bytes)",
        "Decodes validated VQIR bytes back into a frozen typed IR. Fails closed on any "
        "tampering.",
    ),
}

METHOD_DOCS = {
    "ir_version": "The IR schema version.",
    "node_count": "The number of arena nodes.",
    "is_supported": "Whether every occurrence is supported (no diagnostics), so the IR can be "
    "compiled.",
    "requires_structured_backend": "Whether this IR needs `PyStructuredMatcher` instead of "
    "`compile_ir`/`compile_json_schema*`.",
    "canonical_hash": "The blake3 content address (32 bytes), stable across serialization.",
    "to_wire": "The serialized VQIR envelope: this is the validated wire data, not the typed "
    "object.",
    "diagnostics": "One `(machine_code, json_pointer)` pair per rejected occurrence.",
}


def error_of(excinfo):
    """(code, stage, message) of a raised VelquarixError."""
    args = excinfo.value.args
    assert len(args) == 7
    return args[0], args[1], args[5]


def document(size):
    """A boolean schema document of exactly `size` bytes."""
    head, tail = '{"type":"boolean","description":"', '"}'
    return head + "x" * (size - len(head) - len(tail)) + tail


def test_documented_signatures_and_docstrings():
    for name, (signature, body) in FUNCTION_DOCS.items():
        function = getattr(_native, name)
        assert function.__text_signature__ == signature[len(name):], name
        assert function.__doc__ == body, name
    for name, body in METHOD_DOCS.items():
        method = getattr(PySchemaIR, name)
        assert method.__text_signature__ == "($self)", name
        assert method.__doc__ == body, name
    assert [n for n in _native.__all__ if n in FUNCTION_DOCS] == list(FUNCTION_DOCS)


def test_boolean_ir_and_its_wire_round_trip():
    ir = schema_to_ir(BOOLEAN)
    assert isinstance(ir, PySchemaIR)
    assert ir.ir_version() == 6
    assert ir.node_count() >= 1
    assert ir.is_supported() is True
    assert ir.diagnostics() == []
    assert ir.requires_structured_backend() is False
    digest = ir.canonical_hash()
    assert isinstance(digest, bytes) and len(digest) == 32
    assert ir.canonical_hash() == digest

    wire = ir.to_wire()
    assert wire[:8] == b"VQIR\x01\x00\x06\x00"
    assert len(wire) == int.from_bytes(wire[8:12], "little") + 44
    assert ir.to_wire() == wire
    for given in (wire, bytearray(wire), list(wire), tuple(wire)):
        decoded = ir_from_wire(given)
        assert decoded is not ir
        assert decoded.canonical_hash() == digest
    assert ir_from_wire(bytes=wire).to_wire() == wire
    # Every call makes a new object, even for the same input.
    assert schema_to_ir(BOOLEAN) is not ir


def test_any_flipped_wire_byte_fails_at_l2():
    wire = schema_to_ir(BOOLEAN).to_wire()
    for i in range(len(wire)):
        damaged = bytearray(wire)
        damaged[i] ^= 0x01
        with pytest.raises(VelquarixError) as excinfo:
            ir_from_wire(bytes(damaged))
        assert excinfo.value.args[1] == "L2", i
    for short in (b"", wire[:43], wire[:-1]):
        with pytest.raises(VelquarixError) as excinfo:
            ir_from_wire(short)
        assert excinfo.value.args[1] == "L2"


@pytest.mark.parametrize(
    "given, error",
    [
        (BOOLEAN, TypeError),
        (None, TypeError),
        ([1, "a"], TypeError),
        ([1, 256], OverflowError),
        ([1, -1], OverflowError),
        (3, TypeError),
    ],
)
def test_wire_argument_refusals(given, error):
    with pytest.raises(error) as excinfo:
        ir_from_wire(given)
    assert "while processing 'bytes'" in getattr(excinfo.value, "__notes__", [])


def test_object_routing_and_closure():
    open_ir = schema_to_ir(OBJECT)
    closed_ir = schema_to_ir(OBJECT, assume_closed=True)
    assert open_ir.requires_structured_backend() is True
    assert open_ir.is_supported() is True
    assert open_ir.canonical_hash() != closed_ir.canonical_hash()
    assert schema_to_ir(OBJECT, False).canonical_hash() == open_ir.canonical_hash()


def test_unsupported_constructs_are_diagnostics():
    ir = schema_to_ir('{"properties":{"a":{"$recursiveRef":"#"}}}')
    assert ir.is_supported() is False
    pairs = ir.diagnostics()
    assert pairs, "an unsupported keyword must leave a diagnostic"
    for pair in pairs:
        assert isinstance(pair, tuple) and len(pair) == 2
        assert pair[0] in REASON_NAMES
    assert ("UnsupportedKeyword", "/properties/a/$recursiveRef") in pairs
    # The diagnostics travel with the wire form.
    assert ir_from_wire(ir.to_wire()).diagnostics() == pairs


def test_malformed_schema_raises():
    with pytest.raises(VelquarixError) as excinfo:
        schema_to_ir('{"type":')
    assert excinfo.value.args[0] == "Malformed"


@pytest.mark.parametrize(
    "call, error, note",
    [
        (lambda: schema_to_ir(BOOLEAN, assume_closed=1), TypeError, "assume_closed"),
        (lambda: schema_to_ir(BOOLEAN, 0), TypeError, "assume_closed"),
        (lambda: schema_to_ir(BOOLEAN, None), TypeError, "assume_closed"),
        (lambda: schema_to_ir(b"{}"), TypeError, "schema"),
        (lambda: schema_to_ir_with_external_refs(BOOLEAN, None), TypeError, "resolver"),
        (lambda: schema_to_ir_with_external_refs(BOOLEAN, [("a", "b")]), TypeError, "resolver"),
        (lambda: schema_to_ir_with_resources(BOOLEAN, resources={"http://e/a": 1}), TypeError,
         "resources"),
        (lambda: schema_to_ir_with_resources(BOOLEAN, resources={1: "{}"}), TypeError,
         "resources"),
        (lambda: schema_to_ir_with_resources(BOOLEAN, retrieval_uri=5), TypeError,
         "retrieval_uri"),
        (lambda: schema_to_ir_with_resources(BOOLEAN, assume_closed=None), TypeError,
         "assume_closed"),
        (lambda: schema_to_ir_with_resources(BOOLEAN, max_document_bytes=-1), OverflowError,
         "max_document_bytes"),
        (lambda: schema_to_ir_with_resources(BOOLEAN, max_total_input_bytes=1 << 64),
         OverflowError, "max_total_input_bytes"),
        (lambda: regex_ir(None), TypeError, "regex"),
    ],
)
def test_argument_refusals_name_the_parameter(call, error, note):
    with pytest.raises(error) as excinfo:
        call()
    assert f"while processing '{note}'" in getattr(excinfo.value, "__notes__", [])


def test_argument_matching():
    with pytest.raises(TypeError, match=r"schema_to_ir\(\) missing 1 required positional"):
        schema_to_ir()
    with pytest.raises(TypeError, match=r"schema_to_ir_with_external_refs\(\) missing 1 required"):
        schema_to_ir_with_external_refs(BOOLEAN)
    with pytest.raises(TypeError, match="unexpected keyword argument 'closed'"):
        schema_to_ir(BOOLEAN, closed=True)
    with pytest.raises(TypeError, match="takes from 1 to 6 positional arguments but 7"):
        schema_to_ir_with_resources(BOOLEAN, None, None, False, None, None, None)
    # Every parameter by keyword, None where None means absent.
    ir = schema_to_ir_with_resources(
        schema=BOOLEAN, retrieval_uri=None, resources=None, assume_closed=False,
        max_document_bytes=None, max_total_input_bytes=None)
    assert ir.canonical_hash() == schema_to_ir(BOOLEAN).canonical_hash()


def test_resources_register_in_uri_order():
    a, b = document(40), document(60)
    given = {"http://example.com/b": b, "http://example.com/a": a}
    # Both are over a 30-byte budget; "a" is registered first, so its size is the one reported.
    with pytest.raises(VelquarixError) as excinfo:
        schema_to_ir_with_resources(REF_ROOT, resources=given, max_document_bytes=30)
    assert excinfo.value.args[0] == "InternalLimitExceeded"
    assert excinfo.value.args[6] == "InputBytes:40/30"

    ir = schema_to_ir_with_resources(REF_ROOT, resources=given)
    assert ir.is_supported()
    reordered = dict(reversed(list(given.items())))
    assert schema_to_ir_with_resources(REF_ROOT, resources=reordered).canonical_hash() == \
        ir.canonical_hash()
    assert schema_to_ir_with_external_refs(REF_ROOT, given).canonical_hash() == \
        ir.canonical_hash()
    # A reference the map cannot satisfy is the front end's failure, not a call back.
    with pytest.raises(VelquarixError):
        schema_to_ir_with_external_refs(REF_ROOT, {"http://example.com/b": b})


def test_retrieval_uri_and_dict_subclasses():
    class Resources(dict):
        pass

    root = '{"$ref":"a"}'
    ir = schema_to_ir_with_resources(
        root, "http://example.com/root", Resources({"http://example.com/a": BOOLEAN}))
    assert ir.is_supported()


def test_document_byte_budgets():
    fits = {"http://example.com/a": document(4 * MIB)}
    over = {"http://example.com/a": document(4 * MIB + 1)}
    assert schema_to_ir_with_resources(REF_ROOT, resources=fits).is_supported()
    with pytest.raises(VelquarixError) as excinfo:
        schema_to_ir_with_resources(REF_ROOT, resources=over)
    assert excinfo.value.args[6] == f"InputBytes:{4 * MIB + 1}/{4 * MIB}"
    assert schema_to_ir_with_resources(REF_ROOT, resources=over,
                                       max_document_bytes=4 * MIB + 1).is_supported()
    # Moving the total leaves the per-document bound alone.
    with pytest.raises(VelquarixError):
        schema_to_ir_with_resources(REF_ROOT, resources=over, max_total_input_bytes=64 * MIB)

    # Four documents at the per-document bound fill 16 MiB, leaving no room for the root.
    four = {f"http://example.com/{c}": document(4 * MIB) for c in "abcd"}
    with pytest.raises(VelquarixError) as excinfo:
        schema_to_ir_with_resources(REF_ROOT, resources=four)
    assert excinfo.value.args[6].startswith("InputBytes:") and \
        excinfo.value.args[6].endswith(f"/{16 * MIB}")
    total = 16 * MIB + len(REF_ROOT)
    assert schema_to_ir_with_resources(REF_ROOT, resources=four,
                                       max_total_input_bytes=total).is_supported()
    with pytest.raises(VelquarixError):
        schema_to_ir_with_resources(REF_ROOT, resources=four, max_total_input_bytes=total - 1)
    # Moving the per-document bound leaves the total alone.
    with pytest.raises(VelquarixError):
        schema_to_ir_with_resources(REF_ROOT, resources=four, max_document_bytes=64 * MIB)


def test_external_refs_with_an_empty_map_is_the_plain_lowering():
    for schema in (BOOLEAN, OBJECT, '{"$defs":{"b":{"type":"integer"}},"$ref":"#/$defs/b"}'):
        for closed in (False, True):
            left = schema_to_ir_with_external_refs(schema, {}, assume_closed=closed)
            right = schema_to_ir_with_resources(schema, assume_closed=closed)
            assert left.canonical_hash() == right.canonical_hash()
            assert left.to_wire() == right.to_wire()


def test_regex_ir():
    ir = regex_ir("[a-c]+")
    assert ir.is_supported() and ir.ir_version() == 6
    assert ir_from_wire(ir.to_wire()).canonical_hash() == ir.canonical_hash()
    for unsupported in (r"(a)\1", "(?=a)b"):
        with pytest.raises(VelquarixError) as excinfo:
            regex_ir(unsupported)
        code, stage, _ = error_of(excinfo)
        assert (code, stage) == ("Unsupported", "L2"), unsupported
    with pytest.raises(VelquarixError) as excinfo:
        regex_ir("(")
    assert excinfo.value.args[0] == "Malformed"
