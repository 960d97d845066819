#pragma once
// Our own schemas for the structured session's differential test and fuzz target: each one folds
// to one automaton on the byte-DFA road, so a session on its structural plan can be held to that
// automaton. A schema whose frames are not built yet is still listed: the harness skips it and
// says which frames it waits for. Sessions of later frame kinds add their schemas here.
//
// `dead_end` names, for a schema whose session may take a prefix that no completion accepts (its
// frame judges the value only at its end), why its masks may be wider than the automaton's rows;
// empty when the masks must be equal.

#include <string_view>

namespace velquarix::test_support {

struct CorpusSchema {
  std::string_view name;
  std::string_view schema;
  std::string_view dead_end;
};

inline constexpr std::string_view kNumberEndChecks =
    "the number frame judges bounds, multipleOf and integrality once the number ends";

// Object frames read a key in any JSON spelling (escapes decoded); the automaton matches the
// canonical spelling only, so the masks differ by tokens with a backslash, and only by them.
inline constexpr std::string_view kAnyKeySpelling =
    "the object frame takes a key in any JSON spelling, the automaton in the canonical one";

inline constexpr CorpusSchema kStructuredCorpus[] = {
    // Numbers: a frame of their own.
    {"number", R"({"type":"number"})", ""},
    {"integer", R"({"type":"integer"})", kNumberEndChecks},
    {"bounded integer", R"({"type":"integer","minimum":-5,"maximum":1000})", kNumberEndChecks},
    {"exclusive bounds", R"({"type":"integer","exclusiveMinimum":0,"exclusiveMaximum":10})",
     kNumberEndChecks},
    {"multiple of three", R"({"type":"integer","multipleOf":3})", kNumberEndChecks},
    {"small integer", R"({"type":"integer","minimum":10,"maximum":99})", kNumberEndChecks},
    // Scalars that stay one automaton.
    {"boolean", R"({"type":"boolean"})", ""},
    {"null", R"({"type":"null"})", ""},
    {"literal enum", R"({"enum":["two",null,true]})", ""},
    {"const object", R"({"const":{"a":[1,2]}})", ""},
    {"string format", R"({"type":"string","format":"date"})", ""},
    {"short string", R"({"type":"string","maxLength":3})", ""},
    {"string enum", R"({"enum":["red","green","blue"]})", ""},
    // Strings with length bounds: a String frame of their own.
    {"one character", R"({"type":"string","maxLength":1})", ""},
    {"string length bounds", R"({"type":"string","minLength":2,"maxLength":4})", ""},
    {"bounded string in a union", R"({"anyOf":[{"type":"string","maxLength":2},{"type":"null"}]})",
     ""},
    // Containers and combinators: planned structurally by the test switch.
    {"array of integers", R"({"type":"array","items":{"type":"integer"},"maxItems":3})", ""},
    // Arrays and tuples: Array frames (their documents have no repeated keys, which an automaton
    // cannot see).
    {"array of booleans",
     R"({"type":"array","items":{"type":"boolean"},"minItems":1,"maxItems":2})", ""},
    {"array of numbers", R"({"type":"array","items":{"type":"number"}})", ""},
    {"closed pair",
     R"({"type":"array","prefixItems":[{"type":"boolean"},{"type":"null"}],"items":false})", ""},
    {"tuple then strings",
     R"({"type":"array","prefixItems":[{"enum":["a","b"]}],)"
     R"("items":{"type":"string","maxLength":2},"minItems":2})",
     ""},
    {"nested arrays",
     R"({"type":"array","items":{"type":"array","items":{"type":"null"},"maxItems":2},)"
     R"("maxItems":2})",
     ""},
    {"closed object",
     R"({"type":"object","properties":{"a":{"type":"boolean"}},"additionalProperties":false})",
     kAnyKeySpelling},
    {"any of scalars", R"({"anyOf":[{"type":"null"},{"type":"integer","minimum":3}]})", ""},
    // oneOf branches judge integers by value: number frames that judge at the end.
    {"one of integers",
     R"({"oneOf":[{"type":"integer","maximum":5},{"type":"integer","minimum":10}]})",
     kNumberEndChecks},
    {"all of integers",
     R"({"allOf":[{"type":"integer","minimum":0},{"type":"integer","maximum":50}]})", ""},
    // Closed objects: key prefixes are refused as soon as no admissible name can follow.
    {"closed object, shared prefixes",
     R"({"type":"object","properties":{"ab":{"type":"integer"},"ac":{"type":"boolean"},)"
     R"("b":{"type":"null"}},"required":["ab"],"additionalProperties":false})",
     kAnyKeySpelling},
    {"closed object, string members",
     R"({"type":"object","properties":{"red":{"type":"string","maxLength":2},)"
     R"("green":{"enum":["a","b"]}},"additionalProperties":false})",
     kAnyKeySpelling},
    {"closed object, escaped name",
     R"({"type":"object","properties":{"\u00e9\"":{"type":"boolean"},"a":{"type":"null"}},)"
     R"("additionalProperties":false})",
     kAnyKeySpelling},
};

}  // namespace velquarix::test_support
