"""Random walks through structured masks end in documents Python's jsonschema accepts.

A seeded generator writes schemas of the families where a mask used to offer a token after which
no valid document exists: objects with members whose schema is false, required names under
maxProperties, arrays with prefixItems, contains bounds and uniqueItems over finite sets (enums
with array and object literals among them), `not` of a type, a constant, an enum or a required
name, unevaluatedProperties through a reference;
and the scalar families: strings with length and pattern, escapes and surrogates, non-ASCII keys
under closed key sets, numbers with bounds, string items a contains bound or a held string
settles before they end, string items of finite patterns under uniqueItems. The engine's side
(schema_verdicts --walk) starts a structured session on each schema and takes, step after step,
a random token the mask allows, over the 256 one-byte tokens and over o200k; a walk ends where
the session accepts. Every walk must end within its step cap in a document jsonschema accepts:
a mask with nothing left to offer (or a session that calls itself dead, or refuses a token its
mask allowed) is a dead end.

The scalar families include number constants and enums (a number literal is a number with two
equal bounds). The families in KNOWN_GAPS are reported as expected failures without running. The
executable is found through VQ_SCHEMA_VERDICTS, else in build/release of this checkout.
"""

import decimal
import json
import os
import pathlib
import random
import re
import subprocess

import jsonschema
import pytest

SEED = 20_261_215
# Families whose walks still meet dead ends the engine does not yet refuse (the README's list of
# what the system does not do). On the oracle's side, numbers are read exactly (Decimal), as
# Python floats would round very large or long numbers before jsonschema sees them.
KNOWN_GAPS: set[str] = set()
ROOT = pathlib.Path(__file__).resolve().parents[2]
DIALECT = "https://json-schema.org/draft/2020-12/schema"

# (vocabulary, schemas per family, walks per schema, step cap)
BYTE_RUN = ("bytes", 24, 6, 400)
O200K_RUN = ("o200k", 10, 3, 60)


class Families:
    def __init__(self, seed):
        self.rng = random.Random(seed)

    def chance(self, p):
        return self.rng.random() < p

    def pick(self, items):
        return self.rng.choice(items)

    def some(self, items, low, high):
        return self.rng.sample(list(items), self.rng.randint(low, min(high, len(items))))

    def value_schema(self):
        return self.pick([{}, {"type": "integer"}, {"type": "string"}, {"type": "boolean"},
                          {"enum": ["a", None, True]}, True])

    # ---- objects, arrays, negations -----------------------------------------------------------

    def object_false_members(self):
        properties = {name: self.value_schema() for name in self.some("abc", 0, 3)}
        for name in self.some(["a", "d", "x"], 1, 2):
            properties[name] = False
        schema = {"type": "object", "properties": properties}
        if self.chance(0.5):
            schema["patternProperties"] = {self.pick(["^x", "^y", "z$"]): False}
            if self.chance(0.3):
                schema["patternProperties"]["^p"] = {"type": "integer"}
        schema["additionalProperties"] = self.pick([None, None, False, True, {"type": "string"}])
        if schema["additionalProperties"] is None:
            del schema["additionalProperties"]
        return schema

    def object_required_max(self):
        names = self.some("abcd", 1, 4)
        schema = {"type": self.pick(["object", ["object", "null"]]),
                  "properties": {n: self.value_schema() for n in names}}
        required = self.some(names, 1, len(names))
        schema["required"] = required
        schema["maxProperties"] = len(required) + self.pick([0, 0, 1])
        if self.chance(0.3):
            schema["minProperties"] = 1
        if self.chance(0.3):
            schema["additionalProperties"] = False
        return schema

    def array_prefix_items(self):
        prefix = [self.pick([{}, False, {"type": "integer"}, {"type": "string"}])
                  for _ in range(self.rng.randint(1, 3))]
        schema = {"type": "array", "prefixItems": prefix}
        if self.chance(0.5):
            schema["items"] = self.pick([False, {"type": "boolean"}, False])
        if self.chance(0.3):
            schema["minItems"] = self.rng.randint(0, 2)
        return schema

    def array_contains(self):
        schema = {"type": "array"}
        schema["contains"] = self.pick([{}, True, {"const": None}, {"type": "string"},
                                        {"const": "ab"}, {"type": "integer"}])
        if self.chance(0.5):
            schema["maxContains"] = self.rng.randint(1, 2)
        if self.chance(0.4):
            schema["minContains"] = self.rng.randint(0, 2)
        if self.chance(0.4):
            schema["maxItems"] = self.rng.randint(1, 3)
        if self.chance(0.4):
            schema["prefixItems"] = [{} for _ in range(self.rng.randint(1, 2))]
            schema["items"] = False
        elif self.chance(0.5):
            schema["items"] = self.pick([{"type": "string", "maxLength": 3}, {"type": "integer"},
                                         {"enum": [None, "ab", True]}])
        return schema

    def array_contains_number(self):
        # A number constant is a number with two equal bounds: judged byte by byte with them.
        schema = self.array_contains()
        schema["contains"] = {"const": 5}
        return schema

    def array_unique(self):
        items = self.pick([
            {"type": "boolean"}, {"type": "null"}, {"enum": ["a", "b"]}, {"const": "c"},
            {"enum": [True, None, "x"]}, {"type": ["boolean", "null"]},
        ])
        schema = {"type": "array", "items": items, "uniqueItems": True}
        if self.chance(0.3):
            schema["minItems"] = self.rng.randint(0, 2)
        return schema

    def array_unique_literals(self):
        # Enumerations with array or object literals under uniqueItems: each literal is a branch,
        # judged by value, and an item whose live branches are all held refuses the byte that
        # left them so, wherever it stands inside the literal.
        pool = [[1, 5], [1, 0], [], {}, {"a": 1}, {"a": 1, "b": [True]}, {"b": [True], "a": 2},
                [[]], [{"a": None}], "x", "y", None, 5]
        literals = self.some(pool, 1, 5)
        if not any(isinstance(literal, (list, dict)) for literal in literals):
            literals.append(self.pick([[1, 5], {"a": 1}]))
        if len(literals) == 1 and self.chance(0.5):
            items = {"const": literals[0]}
        else:
            items = {"enum": literals}
        schema = {"type": "array", "items": items, "uniqueItems": True}
        if self.chance(0.3):
            schema["minItems"] = self.rng.randint(0, 2)
        if self.chance(0.2):
            # Under a oneOf branch the enumeration is judged by value anyway.
            schema = {"oneOf": [schema, {"type": "string"}]}
        return schema

    def array_unique_numbers(self):
        schema = self.array_unique()
        schema["items"] = self.pick([{"enum": [1, 2, 3]}, {"const": 7}, {"enum": [1, "a", None]}])
        return schema

    def array_string_items(self):
        # String items that a pattern prefix or a length bound makes contained before they end,
        # and patterns whose items can only repeat a held string once a character is chosen.
        if self.chance(0.5):
            schema = {"type": "array", "items": {"type": "string"},
                      "contains": self.pick([{"type": "string", "pattern": "^a"},
                                             {"pattern": "^[a-c]"},
                                             {"type": "string", "pattern": "^[\u00c0-\u00ff]"},
                                             {"type": "string", "maxLength": 1}]),
                      "maxContains": self.rng.randint(0, 2)}
            if schema["maxContains"] == 0 or self.chance(0.5):
                schema["minContains"] = 0
            schema["items"]["maxLength"] = self.rng.randint(1, 3)
            schema["maxItems"] = self.rng.randint(1, 3)
            return schema
        # Two items at most; item counts beyond the language are walked by array_string_finite.
        pattern = self.pick(["^(x|abc)$", "^(x|\u00e9bc)$", "^(x|\U0001F600)$", "^[ab]$"])
        return {"type": "array", "items": {"type": "string", "pattern": pattern},
                "uniqueItems": True, "maxItems": self.rng.randint(1, 2)}

    def array_string_finite(self):
        # String items of patterns with a finite language under uniqueItems, with item counts
        # beyond the language or none: a walk must close the array once every string is held.
        # Some patterns are infinite but leave a few endings after a letter, each of which may
        # be held already. (Strings too long for the finishing search are left to the unit rows.)
        pattern = self.pick(["^(x|abc)$", "^[ab]$", "^(ab|ac|d)$", "^[ab]{1,2}$", "^[a-c]{2}$",
                             "^(a|\u00e9|\U0001F600|)$", "^(x+|a|ab)$", "^(x+|a\u00e9|a\u00f1)$",
                             "^(x+|ab|a\\\\|a\")$", "^(x|\t|\")$"])
        schema = {"type": "array", "items": {"type": "string", "pattern": pattern},
                  "uniqueItems": True}
        if self.chance(0.7):
            schema["maxItems"] = self.rng.randint(3, 8)
        if pattern.startswith("^(x+") and self.chance(0.6):
            # More items make a walk more likely to begin one whose endings are all held.
            schema["minItems"] = 3
        return schema

    def negation(self):
        negated = self.pick([
            {"type": self.pick(["null", "object", "array", "string", "boolean", "number"])},
            {"type": ["null", "boolean"]},
            {"const": self.pick([True, False, None, "a"])},
            {"enum": self.some([True, False, None, "a"], 1, 3)},
            {"required": ["a"]},
        ])
        schema = {"not": negated}
        if self.chance(0.3):
            schema = {"type": "array", "items": schema, "maxItems": 3}
        return schema

    def unevaluated_through_ref(self):
        names = self.some(["data", "kind", "id"], 1, 3)
        return {"$id": "http://x/r", "$ref": "tree", "unevaluatedProperties": False,
                "$defs": {"tree": {"$id": "tree", "type": "object",
                                   "properties": {n: self.value_schema() for n in names}}}}

    # ---- scalars (the string and number half) -------------------------------------------------

    def string_length_pattern(self):
        schema = {"type": "string"}
        if self.chance(0.7):
            schema["maxLength"] = self.rng.randint(1, 5)
        if self.chance(0.5):
            schema["minLength"] = self.rng.randint(0, 2)
        if self.chance(0.7):
            schema["pattern"] = self.pick(["^[a-z]+$", "a", "^a", "b$", "^[ab]*$", "^.{2}$"])
        return schema

    def string_escapes(self):
        return self.pick([{"type": "object"}, {"type": "string"},
                          {"type": "array", "items": {"type": "string"}}])

    def non_ascii_keys(self):
        names = self.some(["é", "中", "a", "😀", "ab"], 1, 3)
        schema = {"properties": {n: {} for n in names}}
        if self.chance(0.5):
            schema["additionalProperties"] = False
        else:
            schema["unevaluatedProperties"] = False
        if self.chance(0.3):
            schema["patternProperties"] = {"^x": {}}
        return schema

    def negation_numbers(self):
        return {"not": self.pick([{"const": 1}, {"enum": [1, 2.5, None]}, {"type": "integer"},
                                  {"type": "integer", "minimum": 0}, {"minimum": 5},
                                  {"type": "number", "maximum": 2}, {"multipleOf": 2},
                                  {"type": "number", "multipleOf": 0.5, "maximum": 10}])}

    def number_bounds(self):
        schema = {"type": self.pick(["number", "integer"])}
        for key in ("minimum", "maximum", "exclusiveMinimum", "exclusiveMaximum"):
            if self.chance(0.4):
                schema[key] = self.rng.randint(-3, 100)
        if self.chance(0.2):
            schema["multipleOf"] = self.pick([2, 5, 0.5])
        if self.chance(0.2):
            # A grid with wide bounds: snapped onto the grid, a bound needs more than 38 digits.
            digits = self.rng.randint(34, 37)
            wide = self.rng.randint(10 ** (digits - 1), 10 ** digits - 1)
            schema = {"type": self.pick(["number", "integer"]),
                      "multipleOf": self.pick([0.001, 0.125, 7, 0.5]),
                      self.pick(["minimum", "exclusiveMinimum"]): -wide,
                      self.pick(["maximum", "exclusiveMaximum"]): wide}
        if self.chance(0.3):
            schema = {"type": "object", "properties": {"price": schema}}
        return schema


OURS = ("object_false_members", "object_required_max", "array_prefix_items", "array_contains",
        "array_unique", "array_unique_literals", "negation", "unevaluated_through_ref")
SCALARS = ("string_length_pattern", "string_escapes", "non_ascii_keys", "number_bounds",
           "array_contains_number", "array_unique_numbers", "negation_numbers",
           "array_string_items", "array_string_finite")


# ---- an exact oracle for numbers --------------------------------------------------------------
# Python floats round long numbers (a 126-digit integer with ".1" reads as an integer,
# "272263.149e961" as infinity), so documents are parsed with every number as an exact Decimal and
# judged by a validator whose numeric keywords compute exactly. An exponent beyond 10^17 in
# magnitude is clamped to it: for the small bounds and steps these schemas hold, the clamped
# value lies on the same side of every bound, on the same lattice and is no integer exactly when
# the original is none.

EXPONENT_CAP = 10**17
_EXACT = decimal.Context(prec=decimal.MAX_PREC, Emax=decimal.MAX_EMAX, Emin=decimal.MIN_EMIN)
_NUMBER = re.compile(r"(-?[0-9]+(?:\.[0-9]+)?)(?:[eE]([-+]?[0-9]+))?")


def exact_number(text):
    mantissa, exponent = _NUMBER.fullmatch(text).groups()
    if exponent is not None:
        e = int(exponent) if len(exponent.lstrip("+-").lstrip("0")) <= 19 else None
        if e is None or abs(e) > EXPONENT_CAP:
            e = -EXPONENT_CAP if exponent.startswith("-") else EXPONENT_CAP
        text = f"{mantissa}e{e}"
    return _EXACT.create_decimal(text)


def parse_exact(text):
    return json.loads(text, parse_float=exact_number, parse_int=exact_number)


def exact_value(value):
    """A schema's number as a Decimal: the decimal the schema's JSON text spells."""
    return decimal.Decimal(repr(value)) if isinstance(value, float) else decimal.Decimal(value)


def is_exact_number(instance):
    return isinstance(instance, (decimal.Decimal, int, float)) and not isinstance(instance, bool)


def is_exact_integer(instance):
    if not is_exact_number(instance):
        return False
    if not isinstance(instance, decimal.Decimal):
        return float(instance).is_integer()
    _, digits, exponent = instance.as_tuple()
    trailing = len(digits) - len("".join(map(str, digits)).rstrip("0"))
    return instance.is_zero() or exponent + trailing >= 0


def is_exact_multiple(instance, step):
    """Whether D × 10^e is a multiple of the step p / q: p divides D × q × 10^e."""
    if instance.is_zero():
        return True
    sign, digits, e = instance.as_tuple()
    p, q = decimal.Decimal(step).as_integer_ratio()
    d = int("".join(map(str, digits)))
    if e >= 0:
        return d * q * pow(10, e, p) % p == 0
    # 10^(−e) divides d × q only while −e is at most its digit count.
    return -e <= len(str(d * q)) and d * q % (p * 10**-e) == 0


def _exact_bound(test, message):
    def keyword(validator, bound, instance, schema):
        if is_exact_number(instance) and not test(exact_value(instance), exact_value(bound)):
            yield jsonschema.ValidationError(f"{instance!r} is {message} {bound!r}")
    return keyword


def _exact_multiple_of(validator, step, instance, schema):
    if is_exact_number(instance) and not is_exact_multiple(exact_value(instance),
                                                           exact_value(step)):
        yield jsonschema.ValidationError(f"{instance!r} is not a multiple of {step!r}")


ExactValidator = jsonschema.validators.extend(
    jsonschema.Draft202012Validator,
    validators={
        "minimum": _exact_bound(lambda x, b: x >= b, "less than the minimum of"),
        "maximum": _exact_bound(lambda x, b: x <= b, "greater than the maximum of"),
        "exclusiveMinimum": _exact_bound(lambda x, b: x > b, "not above"),
        "exclusiveMaximum": _exact_bound(lambda x, b: x < b, "not below"),
        "multipleOf": _exact_multiple_of,
    },
    type_checker=jsonschema.Draft202012Validator.TYPE_CHECKER.redefine_many(
        {"number": lambda _, x: is_exact_number(x), "integer": lambda _, x: is_exact_integer(x)}),
)


def test_the_oracle_judges_numbers_exactly():
    # Each of these a float-based oracle gets wrong.
    long_integer = "1" * 126
    cases = [
        ({"type": "integer"}, long_integer + ".1", False),
        ({"type": "integer"}, long_integer + "0e-1", True),
        ({"maximum": 1e300}, "272263.149e961", False),
        ({"minimum": 0}, "272263.149e961", True),
        ({"multipleOf": 0.5}, "1" * 40 + ".5", True),
        ({"multipleOf": 0.1}, "0.3", True),
        ({"multipleOf": 2}, "1e" + "9" * 30, True),
        ({"multipleOf": 2}, "1e-" + "9" * 30, False),
        ({"maximum": 3}, "2e" + "0" * 40, True),
        ({"exclusiveMaximum": 5}, "4." + "9" * 40, True),
        ({"exclusiveMaximum": 5}, "5.0" + "0" * 40, False),
        ({"enum": [1, 2.5]}, "25e-1", True),
        ({"uniqueItems": True}, "[1, 0.1E1]", False),
        ({"uniqueItems": True}, "[1, 1." + "0" * 30 + "1]", True),
    ]
    for schema, text, valid in cases:
        assert ExactValidator({"$schema": DIALECT, **schema}).is_valid(parse_exact(text)) == valid, \
            (schema, text)


def executable():
    default = ROOT / "build" / "release" / "schema_verdicts"
    binary = os.environ.get("VQ_SCHEMA_VERDICTS") or str(default)
    if not os.access(binary, os.X_OK):
        pytest.fail(f"the schema_verdicts executable is not built at {binary} (set VQ_SCHEMA_VERDICTS)")
    return binary


def run_walks(family, run, structural):
    vocabulary, schema_count, walks, steps = run
    families = Families(SEED + sum(map(ord, family)) + (7 if structural else 0))
    schemas = [getattr(families, family)() for _ in range(schema_count)]
    schemas = [{"$schema": DIALECT, **s} for s in schemas]
    lines = []
    for schema in schemas:
        lines.append(json.dumps(schema, ensure_ascii=False, separators=(",", ":")))
        lines.append(str(walks))
    args = [executable(), "--walk", vocabulary, str(SEED), str(steps)]
    if structural:
        args.append("--structural")
    out = subprocess.run(args, input="\n".join(lines) + "\n", capture_output=True, text=True,
                         timeout=1200)
    if out.returncode == 3:
        pytest.skip(out.stderr.strip())
    assert out.returncode == 0, out.stderr
    results = out.stdout.splitlines()
    assert len(results) == schema_count * walks, out.stderr
    tally = {"walks": 0, "valid": 0, "skipped": 0}
    faults = []
    for i, line in enumerate(results):
        schema = schemas[i // walks]
        status, _, hex_document = line.partition(" ")
        tally["walks"] += 1
        if status == "skip":
            tally["skipped"] += 1
            continue
        document = bytes.fromhex(hex_document)
        where = f"{json.dumps(schema)} after {document!r}"
        if status == "dead" and not document:
            # Nothing at all is allowed: the generated schema admits no document (a minItems
            # beyond what the positions or a uniqueItems set allow, minContains above
            # maxContains), which the mask says at once.
            tally["no document"] = tally.get("no document", 0) + 1
            continue
        if status != "done":
            tally[status] = tally.get(status, 0) + 1
            faults.append(f"{status}: {where}")
            continue
        try:
            instance = parse_exact(document.decode("utf-8"))
        except (UnicodeDecodeError, ValueError) as e:
            tally["not JSON"] = tally.get("not JSON", 0) + 1
            faults.append(f"not JSON ({e}): {where}")
            continue
        if ExactValidator(schema).is_valid(instance):
            tally["valid"] += 1
        else:
            tally["refused by jsonschema"] = tally.get("refused by jsonschema", 0) + 1
            faults.append(f"refused by jsonschema: {where}")
    return tally, faults


def check_family(family, run, structural):
    if family in KNOWN_GAPS:
        pytest.xfail("walks of this family still meet known dead ends (KNOWN_GAPS)")
    tally, faults = run_walks(family, run, structural)
    print(f"{family} {run[0]} {'structural' if structural else 'default'}: {tally}")
    shown = "\n".join(faults[:20])
    assert not faults, f"{len(faults)} of {tally['walks']} walks went wrong:\n{shown}"
    # The walks must reach the structured backend, or they prove nothing.
    assert tally["skipped"] < tally["walks"]


@pytest.mark.parametrize("structural", [False, True], ids=["default", "structural"])
@pytest.mark.parametrize("run", [BYTE_RUN, O200K_RUN], ids=["bytes", "o200k"])
@pytest.mark.parametrize("family", OURS)
def test_walks_end_in_valid_documents(family, run, structural):
    check_family(family, run, structural)


@pytest.mark.parametrize("structural", [False, True], ids=["default", "structural"])
@pytest.mark.parametrize("run", [BYTE_RUN, O200K_RUN], ids=["bytes", "o200k"])
@pytest.mark.parametrize("family", SCALARS)
def test_scalar_walks_end_in_valid_documents(family, run, structural):
    check_family(family, run, structural)
