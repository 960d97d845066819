"""Structured sessions against an independent validator, on values written in other spellings.

A seeded generator writes small Draft 2020-12 schemas where a refusal can turn into an acceptance:
"not", "oneOf", "anyOf", "if"/"then"/"else", "contains" with "maxContains", "uniqueItems",
"propertyNames", "unevaluatedProperties" (with "patternProperties") and "$dynamicRef", around
constants, enumerations, integers, strings and objects. Each instance value is fed to the engine
in its canonical spelling and in three other spellings of the same value, one kind each:
- "escape": characters of strings and keys escaped (short escapes, \\u forms of ASCII and other
  characters, surrogate pairs for astral ones, in either case of hex digit);
- "number": integral numbers as 1.0, 1e0, 10E-1 and 1.000e+0, other numbers with another exponent;
(the canonical spelling writes an integral number as an integer, as a model emits it; a schema's
literals keep the text they were written in, 1.0 included)
- "order": the members of every object in another order.
The engine's side (schema_verdicts --sessions) plans every schema and commits each text to a fresh
session in tokens cut at random places. Python's jsonschema judges the value.

What must hold: no invalid value is accepted in any spelling, and a valid value is never refused in
its canonical spelling, unless a const or enum literal of the schema is itself written in another
spelling (1.0), whose text a position that must match takes. A valid value refused in another
spelling is counted by kind: a check where a value must match may take its canonical spelling
only.

The executable is found through VQ_SCHEMA_VERDICTS, else in build/release of this checkout.
"""

import json
import os
import pathlib
import random
import subprocess

import jsonschema
import pytest

SEED = 20_251_271
CASE_COUNT = 1_200
DIALECT = "https://json-schema.org/draft/2020-12/schema"
ROOT = pathlib.Path(__file__).resolve().parents[2]

STRINGS = ("a", "b", "c", "ab", "é", "\U0001F600", "a\"b", "x/y", "\t", "")
KEYS = ("a", "b", "c", "é", "\U0001F600", "a1")
# 1.0 and 2.0 are integers written as decimals: in a schema's literal they keep that text.
NUMBERS = (0, 1, 2, 3, -1, 10, 1.5, 2.5, 100, 1.0, 2.0)


def canonical(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


def emitted(value):
    """The value as a model emits it: an integral number as an integer."""
    if isinstance(value, float) and value.is_integer():
        return int(value)
    if isinstance(value, list):
        return [emitted(v) for v in value]
    if isinstance(value, dict):
        return {k: emitted(v) for k, v in value.items()}
    return value


class Generator:
    def __init__(self, seed):
        self.rng = random.Random(seed)

    def chance(self, p):
        return self.rng.random() < p

    def pick(self, items):
        return self.rng.choice(items)

    # Values.

    def scalar(self):
        return self.pick([self.pick(STRINGS), self.pick(STRINGS), self.pick(NUMBERS),
                          self.pick(NUMBERS), None, True, False])

    def value(self, depth=0):
        if depth >= 2 or self.chance(0.55):
            return self.scalar()
        if self.chance(0.5):
            return [self.value(depth + 1) for _ in range(self.rng.randint(0, 3))]
        keys = self.rng.sample(KEYS, self.rng.randint(0, 3))
        return {k: self.value(depth + 1) for k in keys}

    # Schemas: leaves whose checks read values, then keywords around them.

    def leaf(self):
        kind = self.rng.randint(0, 9)
        if kind == 0:
            return {"const": self.value()}
        if kind == 1:
            return {"enum": [self.value() for _ in range(self.rng.randint(1, 4))]}
        if kind == 2:
            return {"type": "integer"}
        if kind == 3:
            return {"type": "string", "maxLength": self.rng.randint(0, 2)}
        if kind == 4:
            return {"minimum": self.pick([0, 1, 2])}
        if kind == 5:
            return {"type": self.pick(["number", "string", "object", "array", "null"])}
        if kind == 6:
            return {"pattern": self.pick(["^a", "b$", "^.$", "\U0001F600"])}
        if kind == 7:
            key = self.pick(KEYS)
            return {"properties": {key: self.leaf()}, "required": [key]}
        if kind == 8:
            return {"const": self.pick(STRINGS)}
        return {"enum": [self.pick(STRINGS) for _ in range(self.rng.randint(1, 3))]}

    def schema(self, depth=0):
        if depth >= 2 or self.chance(0.25):
            return self.leaf()
        kind = self.rng.randint(0, 11)
        sub = lambda: self.schema(depth + 1)
        if kind == 11:
            # One value written twice in a oneOf's literals (1 and 1.0): both branches match it.
            value = self.value()
            return {"oneOf": [{"const": value}, {"enum": [as_decimals(value), self.value()]}]}
        if kind == 0:
            return {"not": sub()}
        if kind == 1:
            return {"oneOf": [sub() for _ in range(self.rng.randint(2, 3))]}
        if kind == 2:
            return {"anyOf": [sub() for _ in range(2)]}
        if kind == 3:
            out = {"if": sub()}
            if self.chance(0.8):
                out["then"] = sub()
            if self.chance(0.8):
                out["else"] = sub()
            return out
        if kind == 4:
            out = {"contains": sub(), "maxContains": self.rng.randint(0, 2)}
            if self.chance(0.5):
                out["minContains"] = self.rng.randint(0, 2)
            return out
        if kind == 5:
            out = {"uniqueItems": True}
            if self.chance(0.5):
                out["items"] = sub()
            return out
        if kind == 6:
            return {"propertyNames": self.pick([{"not": self.leaf()}, self.leaf(),
                                                {"oneOf": [self.leaf(), self.leaf()]}])}
        if kind == 7:
            patterns = self.rng.sample(["^a", "^b", "c", "^\U0001F600", "1$"], self.rng.randint(1, 3))
            out = {"patternProperties": {p: self.pick([{}, sub()]) for p in patterns},
                   "unevaluatedProperties": False}
            if self.chance(0.4):
                out = {"allOf": [{"patternProperties": {p: {}}} for p in patterns],
                       "unevaluatedProperties": False}
            return out
        if kind == 8:
            key = self.pick(KEYS)
            return {"dependentSchemas": {key: sub()}}
        if kind == 9 or depth > 0:
            return {"allOf": [sub(), sub()]}
        return self.dynamic_case()  # resources of their own: only at the root

    def dynamic_case(self):
        # Two branches reach one array node whose items are a dynamic reference, each binding the
        # reference to another schema.
        key = self.pick(["oneOf", "anyOf", "allOf"])
        branches = {key: [{"$ref": "r1"}, {"$ref": "r2"}]}
        body = {
            "$id": "https://example.com/dyn",
            # The negation sits inside the resource: Python's jsonschema does not enter a
            # resource that "not" holds.
            **({"not": branches} if self.chance(0.3) else branches),
            "$defs": {
                "list": {"$id": "list", "type": "array", "items": {"$dynamicRef": "#t"},
                         "$defs": {"d": {"$dynamicAnchor": "t"}}},
                "r1": {"$id": "r1", "$ref": "list",
                       "$defs": {"t": dict(self.leaf(), **{"$dynamicAnchor": "t"})}},
                "r2": {"$id": "r2", "$ref": "list",
                       "$defs": {"t": dict(self.leaf(), **{"$dynamicAnchor": "t"})}},
            },
        }
        return body

    def instances(self, schema):
        out = [self.value() for _ in range(8)]
        out += [[self.value(1) for _ in range(self.rng.randint(1, 3))] for _ in range(3)]
        out += [{k: self.value(1) for k in self.rng.sample(KEYS, self.rng.randint(1, 3))}
                for _ in range(3)]
        for literal in find_literals(schema):
            out.append(literal)
        return out


def find_literals(schema):
    """The const and enum values of a schema: instances that sit right on its checks."""
    found = []
    if isinstance(schema, dict):
        for key, value in schema.items():
            if key == "const":
                found.append(value)
            elif key == "enum" and isinstance(value, list):
                found.extend(value)
            else:
                found.extend(find_literals(value))
    elif isinstance(schema, list):
        for item in schema:
            found.extend(find_literals(item))
    return found


class Respeller:
    def __init__(self, seed):
        self.rng = random.Random(seed)

    def string(self, text, escape):
        out = ['"']
        for ch in text:
            cp = ord(ch)
            must = cp < 0x20 or ch in '"\\'
            choice = self.rng.randint(0, 2) if escape else 0
            if choice == 0 and not must:
                out.append(ch)
            elif choice == 1 and ch in '"\\/\b\f\n\r\t':
                out.append("\\" + {"\b": "b", "\f": "f", "\n": "n", "\r": "r", "\t": "t"}.get(ch, ch))
            else:
                form = "\\u%04X" if self.rng.random() < 0.5 else "\\u%04x"
                if cp >= 0x10000:
                    v = cp - 0x10000
                    out.append(form % (0xD800 + (v >> 10)) + form % (0xDC00 + (v & 0x3FF)))
                else:
                    out.append(form % cp)
        out.append('"')
        return "".join(out)

    def number(self, value, respell):
        if not respell:
            return canonical(value)
        if isinstance(value, int):
            sign = "-" if value < 0 else ""
            digits = str(abs(value))
            return sign + self.rng.choice([digits + ".0", digits + "e0",
                                           (digits + "0" if digits != "0" else "0") + "E-1",
                                           digits + ".000e+0"])
        text = repr(value)
        return text + "0e0" if "e" not in text else text

    def write(self, value, kind):
        if kind == "canonical":
            return canonical(emitted(value))
        if value is None or isinstance(value, bool):
            return canonical(value)
        if isinstance(value, (int, float)):
            return self.number(emitted(value), kind == "number")
        if isinstance(value, str):
            return self.string(value, kind == "escape")
        if isinstance(value, list):
            return "[" + ",".join(self.write(v, kind) for v in value) + "]"
        keys = list(value)
        if kind == "order":
            self.rng.shuffle(keys)
        return "{" + ",".join(self.string(k, kind == "escape") + ":" + self.write(value[k], kind)
                              for k in keys) + "}"


KINDS = ("canonical", "escape", "number", "order")


def as_decimals(value):
    """The value with every integer written as a decimal: 1 becomes 1.0."""
    if isinstance(value, bool) or value is None or isinstance(value, str):
        return value
    if isinstance(value, int):
        return float(value)
    if isinstance(value, list):
        return [as_decimals(v) for v in value]
    if isinstance(value, dict):
        return {k: as_decimals(v) for k, v in value.items()}
    return value


def holds_decimal_integer(value):
    """Whether a literal holds an integral number written as a decimal (1.0)."""
    if isinstance(value, float):
        return value.is_integer()
    if isinstance(value, list):
        return any(holds_decimal_integer(v) for v in value)
    if isinstance(value, dict):
        return any(holds_decimal_integer(v) for v in value.values())
    return False


def engine_verdicts(cases):
    binary = os.environ.get("VQ_SCHEMA_VERDICTS") or str(ROOT / "build" / "release" / "schema_verdicts")
    if not os.access(binary, os.X_OK):
        pytest.fail(f"the schema_verdicts executable is not built at {binary} (set VQ_SCHEMA_VERDICTS)")
    lines = []
    for schema, texts in cases:
        lines.append(canonical(schema))
        lines.append(str(len(texts)))
        lines.extend(texts)
    run = subprocess.run([binary, "--sessions", str(SEED)], input="\n".join(lines) + "\n",
                         capture_output=True, text=True, check=True, timeout=600)
    out = run.stdout.splitlines()
    assert len(out) == len(cases), run.stderr
    return out


def test_sessions_judge_every_spelling_of_a_value_as_jsonschema_does():
    generator = Generator(SEED)
    respeller = Respeller(SEED + 1)
    cases, expected = [], []
    for _ in range(CASE_COUNT):
        schema = {"$schema": DIALECT, **generator.schema()}
        values = generator.instances(schema)
        validator = jsonschema.Draft202012Validator(schema)
        texts, wants = [], []
        for value in values:
            want = validator.is_valid(value)
            for kind in KINDS:
                texts.append(respeller.write(value, kind))
                wants.append((want, kind, value))
        cases.append((schema, texts))
        expected.append(wants)
    results = engine_verdicts(cases)
    judged = compared = 0
    skipped = {}
    wrong_accepts, canonical_refusals, errors = [], [], []
    # "literal": the canonical spelling refused where a const or enum literal of the schema is
    # written otherwise (1.0): the literal's text is what a must-match position takes.
    refused_by_kind = {kind: 0 for kind in KINDS[1:] + ("literal",)}
    for (schema, texts), result, wants in zip(cases, results, expected):
        if result.startswith("skip "):
            reason = result[5:].split(":")[0]
            assert not reason.startswith("error"), f"{canonical(schema)}: {result}"
            skipped[reason] = skipped.get(reason, 0) + 1
            continue
        judged += 1
        spelled_literal = any(holds_decimal_integer(v) for v in find_literals(schema))
        assert len(result) == len(texts)
        for text, verdict, (want, kind, value) in zip(texts, result, wants):
            compared += 1
            if verdict == "e":
                errors.append(f"{canonical(schema)} on {text}")
            elif verdict == "1" and not want:
                wrong_accepts.append(f"{canonical(schema)} on {text} ({kind})")
            elif verdict == "0" and want:
                if kind == "canonical" and spelled_literal:
                    refused_by_kind["literal"] += 1
                elif kind == "canonical":
                    canonical_refusals.append(f"{canonical(schema)} on {text}")
                else:
                    refused_by_kind[kind] += 1
    print(f"seed {SEED}: {judged} of {len(cases)} schemas planned, {compared} texts compared, "
          f"valid refused by kind {refused_by_kind}, skipped {skipped}")
    assert not errors, f"{len(errors)} session errors:\n" + "\n".join(errors[:20])
    assert not wrong_accepts, (f"{len(wrong_accepts)} invalid accepted:\n" +
                               "\n".join(wrong_accepts[:30]))
    assert not canonical_refusals, (f"{len(canonical_refusals)} valid canonical refused:\n" +
                                    "\n".join(canonical_refusals[:30]))
    # The generator must keep the sessions busy, or the comparison proves nothing.
    assert judged >= CASE_COUNT * 3 // 4
    assert compared >= 60_000
