"""The JSON Schema front end and the byte-DFA compiler against an independent validator.

A seeded generator writes small schemas that mix "const"/"enum" with the other keywords of their
branch, required names without property schemas, pairs of bounds (satisfiable or not), "not", and
"$ref" with sibling keywords, each with random instances. The engine's side (the schema_verdicts
executable, built with the tests) compiles every schema through the schema entry; where the root
takes the byte-DFA road, the automaton's verdict on every instance must equal the verdict of
Python's jsonschema, the validator class chosen from the schema's "$schema". Schemas off that road
are counted, not judged; a schema the engine refuses with an error fails the test, since every
generated schema is valid.

Instances are written as a model emits them: compact, integral numbers as integers, object members
in sorted order (the generated "const"/"enum" objects are sorted too, since an object literal is
matched by its text).

The executable is found through VQ_SCHEMA_VERDICTS, else in build/release of this checkout.
"""

import json
import os
import pathlib
import random
import subprocess

import jsonschema
import pytest

SEED = 20_251_237
CASE_COUNT = 700

ROOT = pathlib.Path(__file__).resolve().parents[2]

DIALECTS = (
    "https://json-schema.org/draft/2020-12/schema",
    "https://json-schema.org/draft/2019-09/schema",
)

STRINGS = ("", "a", "b", "ab", "ba", "abc", "é", "ée", "xa", "aaa", "bb", "abab", "x y")
PATTERNS = ("^a", "b$", "ab", "^[ab]*$", "é", "^.{2}$", "a|x", "^(?=.*b)a")


def text(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"), sort_keys=True)


class Generator:
    def __init__(self, seed):
        self.rng = random.Random(seed)

    def chance(self, p):
        return self.rng.random() < p

    def pick(self, items):
        return self.rng.choice(items)

    def some(self, items, low, high):
        return self.rng.sample(list(items), self.rng.randint(low, min(high, len(items))))

    def random_string(self):
        if self.chance(0.6):
            return self.pick(STRINGS)
        return "".join(self.pick("abé x") for _ in range(self.rng.randint(0, 4)))

    # Each family returns (schema members without "$schema", instance values).

    def length_bounds(self, schema):
        if self.chance(0.5):
            schema["minLength"] = self.rng.randint(0, 3)
        if self.chance(0.5):
            schema["maxLength"] = self.rng.randint(0, 3)

    def string_family(self):
        schema = {"type": self.pick(["string", "string", ["string", "integer"], ["string", "null"]])}
        if self.chance(0.6):
            values = [self.random_string() for _ in range(self.rng.randint(1, 4))]
            if self.chance(0.4):
                schema["const"] = values[0]
            else:
                schema["enum"] = values
        self.length_bounds(schema)
        if self.chance(0.4):
            schema["pattern"] = self.pick(PATTERNS)
        if self.chance(0.1):
            schema["format"] = "date"
        instances = [self.random_string() for _ in range(8)]
        instances += schema.get("enum", [schema.get("const", "a")])
        instances += [3, None, [], {}]
        return schema, instances

    def integer_bounds(self, schema, decimal):
        for key in ("minimum", "maximum", "exclusiveMinimum", "exclusiveMaximum"):
            if self.chance(0.35):
                value = self.rng.randint(-3, 8)
                schema[key] = value + 0.5 if decimal and self.chance(0.3) else value

    def integer_family(self):
        schema = {"type": "integer"}
        self.integer_bounds(schema, decimal=False)
        if self.chance(0.35):
            schema["multipleOf"] = self.pick([2, 3, 5])
        if self.chance(0.25):
            values = [self.rng.randint(-4, 12) for _ in range(self.rng.randint(1, 4))]
            if self.chance(0.5):
                schema["const"] = values[0]
            else:
                schema["enum"] = values
        instances = [self.rng.randint(-5, 14) for _ in range(10)] + [2.5, "1", None]
        return schema, instances

    def number_family(self):
        schema = {"type": self.pick(["number", ["number", "string"]])}
        self.integer_bounds(schema, decimal=True)
        if self.chance(0.3):
            schema["enum"] = [self.pick([0.5, 1, 1.5, 2, 7, "a"]) for _ in range(3)]
        instances = [self.pick([-1, 0, 0.5, 1, 1.5, 2, 2.5, 3, 7, 8.5]) for _ in range(8)]
        instances += ["a", None]
        return schema, instances

    def array_family(self):
        schema = {"type": "array"}
        if self.chance(0.7):
            schema["items"] = self.pick(
                [{"type": "integer"}, {"type": "string", "maxLength": 1}, {"enum": [1, "a"]}]
            )
        if self.chance(0.5):
            schema["minItems"] = self.rng.randint(0, 3)
        if self.chance(0.5):
            schema["maxItems"] = self.rng.randint(0, 3)
        if self.chance(0.3):
            schema["enum"] = [self.random_array() for _ in range(3)]
        instances = [self.random_array() for _ in range(8)] + schema.get("enum", []) + [{}, "a"]
        return schema, instances

    def random_array(self):
        return [self.pick([1, 2, "a", "bc"]) for _ in range(self.rng.randint(0, 3))]

    def random_object(self):
        keys = self.some(["a", "b", "d"], 0, 3)
        return {key: self.pick([1, "x", "yz"]) for key in sorted(keys)}

    def object_family(self):
        properties = {}
        for key, sub in (("a", {"type": "integer"}), ("b", {"type": "string"})):
            if self.chance(0.5):
                properties[key] = sub
        schema = {"type": "object"}
        if properties:
            schema["properties"] = properties
        if self.chance(0.8):
            schema["required"] = self.some(["a", "b", "d"], 1, 3)
        schema["additionalProperties"] = self.pick(
            [False, False, False, True, {"type": "string"}, {"type": "integer"}]
        )
        if self.chance(0.25):
            schema["minProperties"] = self.rng.randint(0, 3)
            schema["maxProperties"] = self.rng.randint(0, 3)
        if self.chance(0.3):
            literals = [self.random_object() for _ in range(3)]
            if self.chance(0.5):
                schema["const"] = literals[0]
            else:
                schema["enum"] = literals
        instances = [self.random_object() for _ in range(10)]
        instances += schema.get("enum", [schema.get("const", {})]) + [[], "a"]
        return schema, instances

    def untyped_family(self):
        schema = {}
        self.length_bounds(schema)
        if self.chance(0.5):
            schema["enum"] = [self.random_string(), 1, None, [1], {"a": 1}]
        instances = [self.random_string() for _ in range(4)] + [1, None, [1], {"a": 1}]
        return schema, instances

    FAMILIES = ("string", "integer", "number", "array", "object", "untyped")

    def family(self, name):
        return getattr(self, name + "_family")()

    def schema_case(self):
        shape = self.pick(["plain"] * 6 + ["not", "ref", "ref"])
        body, instances = self.family(self.pick(self.FAMILIES))
        if shape == "not":
            body = {"not": body}
        elif shape == "ref":
            # The reference's target is one family's schema; its siblings are another set of
            # keywords of the same kind, which apply beside the reference in these dialects.
            siblings = {}
            for key in ("minLength", "maxLength", "maximum", "minItems", "required", "enum"):
                if key in body and self.chance(0.5):
                    siblings[key] = body.pop(key)
            if "type" in body and self.chance(0.7):
                siblings["type"] = body["type"]
            body = {"$defs": {"t": body}, "$ref": "#/$defs/t", **siblings}
        schema = {"$schema": self.pick(DIALECTS), **body}
        return schema, instances


def engine_verdicts(cases):
    binary = os.environ.get("VQ_SCHEMA_VERDICTS") or str(ROOT / "build" / "release" / "schema_verdicts")
    if not os.access(binary, os.X_OK):
        pytest.fail(f"the schema_verdicts executable is not built at {binary} (set VQ_SCHEMA_VERDICTS)")
    lines = []
    for schema, instances in cases:
        lines.append(text(schema))
        lines.append(str(len(instances)))
        lines.extend(text(i) for i in instances)
    run = subprocess.run(
        [binary], input="\n".join(lines) + "\n", capture_output=True, text=True, check=True, timeout=300
    )
    out = run.stdout.splitlines()
    assert len(out) == len(cases), run.stderr
    return out


def test_byte_dfa_road_agrees_with_jsonschema():
    generator = Generator(SEED)
    cases = [generator.schema_case() for _ in range(CASE_COUNT)]
    results = engine_verdicts(cases)
    judged = compared = 0
    judged_by_shape = {}
    skipped = {}
    disagreements = []
    for (schema, instances), result in zip(cases, results):
        if result.startswith("skip "):
            reason = result[5:].split(" ")[0]
            assert reason != "error", f"{text(schema)}: {result}"
            skipped[reason] = skipped.get(reason, 0) + 1
            continue
        judged += 1
        shape = "not" if "not" in schema else "ref" if "$ref" in schema else "plain"
        judged_by_shape[shape] = judged_by_shape.get(shape, 0) + 1
        validator = jsonschema.validators.validator_for(schema)(schema)
        assert len(result) == len(instances)
        for instance, verdict in zip(instances, result):
            compared += 1
            want = validator.is_valid(instance)
            if want != (verdict == "1"):
                disagreements.append(f"{text(schema)} on {text(instance)}: jsonschema {want}")
    print(f"seed {SEED}: {judged} of {len(cases)} schemas on the byte-DFA road, "
          f"{compared} instances compared, by shape {judged_by_shape}, skipped {skipped}")
    assert not disagreements, f"{len(disagreements)} disagreements:\n" + "\n".join(disagreements[:40])
    # The generator must keep the road busy, or the comparison proves nothing.
    assert judged >= len(cases) // 3
    assert judged_by_shape.get("ref", 0) >= 20
    assert compared >= 3000
