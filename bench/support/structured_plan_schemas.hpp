#pragma once
// Schemas of the structured-plan benchmarks, shared with the golden plan tests so that the figures
// measured and the plans checked are of the same schemas.

#include <string>
#include <string_view>

namespace velquarix::bench_schemas {

// 12 properties, closed, some required: length bounds, patterns, enums, integer ranges, numbers,
// a nested closed object and a uniqueItems array.
inline constexpr std::string_view kApiObject = R"({
  "type": "object", "additionalProperties": false, "required": ["id", "name", "status"],
  "properties": {
    "id": {"type": "integer", "minimum": 1, "maximum": 1000000},
    "name": {"type": "string", "maxLength": 64},
    "email": {"type": "string", "pattern": "^[a-z0-9.]+@[a-z0-9.]+$"},
    "status": {"enum": ["active", "suspended", "deleted"]},
    "age": {"type": "integer", "minimum": 0, "maximum": 150},
    "balance": {"type": "number", "minimum": 0},
    "verified": {"type": "boolean"},
    "created": {"type": "string", "maxLength": 32},
    "address": {"type": "object", "additionalProperties": false, "required": ["city"],
      "properties": {"street": {"type": "string", "maxLength": 128},
                     "city": {"type": "string", "maxLength": 64},
                     "zip": {"type": "string", "pattern": "^[0-9]{5}$"}}},
    "tags": {"type": "array", "uniqueItems": true, "maxItems": 8,
             "items": {"type": "string", "maxLength": 16}},
    "role": {"enum": ["admin", "user", "guest"]},
    "score": {"type": "number", "minimum": 0, "maximum": 100}
  }
})";

// A tree through a recursive reference.
inline constexpr std::string_view kTree = R"({
  "$ref": "#/$defs/node",
  "$defs": {"node": {"type": "object", "additionalProperties": false, "required": ["value"],
    "properties": {"value": {"type": "integer"},
                   "label": {"type": "string", "maxLength": 32},
                   "children": {"type": "array", "items": {"$ref": "#/$defs/node"}}}}}
})";

// Three closed objects told apart by the const of their "kind".
inline constexpr std::string_view kOneOf = R"({"oneOf": [
  {"type": "object", "additionalProperties": false, "required": ["kind", "radius"],
   "properties": {"kind": {"const": "circle"}, "radius": {"type": "number", "minimum": 0}}},
  {"type": "object", "additionalProperties": false, "required": ["kind", "side"],
   "properties": {"kind": {"const": "square"}, "side": {"type": "number", "minimum": 0}}},
  {"type": "object", "additionalProperties": false, "required": ["kind", "width", "height"],
   "properties": {"kind": {"const": "rect"}, "width": {"type": "number", "minimum": 0},
                  "height": {"type": "number", "minimum": 0}}}
]})";

// 100 properties of five kinds in turn, each with its own bounds or values (so no two share a
// node), closed, every tenth required.
inline std::string wide100() {
  std::string properties;
  std::string required;
  for (int i = 0; i < 100; ++i) {
    const std::string n = std::to_string(i);
    const std::string name = "field_" + n;
    std::string schema;
    switch (i % 5) {
      case 0:
        schema =
            R"({"type": "integer", "minimum": 0, "maximum": )" + std::to_string(1000 + i) + "}";
        break;
      case 1:
        schema = R"({"type": "string", "maxLength": )" + std::to_string(8 + i) + "}";
        break;
      case 2:
        schema = R"({"type": "number", "minimum": )" + n + "}";
        break;
      case 3:
        schema = R"({"type": "boolean"})";
        break;
      default:
        schema = R"({"enum": ["red_)" + n + R"(", "green_)" + n + R"(", "blue_)" + n + R"("]})";
        break;
    }
    if (i != 0) properties += ", ";
    properties += "\"" + name + "\": " + schema;
    if (i % 10 == 0) required += (required.empty() ? "\"" : ", \"") + name + "\"";
  }
  return R"({"type": "object", "additionalProperties": false, "required": [)" + required +
         R"(], "properties": {)" + properties + "}}";
}

}  // namespace velquarix::bench_schemas
