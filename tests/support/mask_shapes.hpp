#pragma once
// The schema shapes whose mask positions real schemas make slow, each with a valid instance: string
// values and keys under side validators, keys of maps, string items of arrays, a bounded string
// shared by many branches, a number under oneOf. Shared by the mask shape benchmark and the mask
// shortcut tests. Not part of the engine.

#include <string>
#include <vector>

namespace velquarix::test_support {

struct ShapeCase {
  const char* name;
  std::string schema;
  std::string instance;
};

// anyOf of `n` objects told apart by a "kind" constant, each with a maxLength 64 string. Such a
// union is planned as one object; with `apart` each branch also holds its own "tag" constant, so
// that the branches differ in two members and stay branches of the union.
inline std::string bounded_string_branches(int n, bool apart = false) {
  std::string schema = R"({"anyOf":[)";
  for (int i = 0; i < n; ++i) {
    if (i > 0) schema += ",";
    schema += R"({"type":"object","properties":{"kind":{"const":"k)" + std::to_string(i) + R"("},)";
    if (apart) schema += R"("tag":{"const":)" + std::to_string(i) + "},";
    schema += R"("text":{"type":"string","maxLength":64}},"required":["kind"]})";
  }
  return schema + "]}";
}

inline const std::vector<ShapeCase>& shape_cases() {
  static const std::vector<ShapeCase> cases = {
      {"oneOf4Objects",
       R"({"oneOf":[)"
       R"({"type":"object","properties":{"kind":{"const":"user"},"name":{"type":"string"},)"
       R"("email":{"type":"string"}},"required":["kind","name"]},)"
       R"({"type":"object","properties":{"kind":{"const":"team"},"title":{"type":"string"},)"
       R"("size":{"type":"integer"}},"required":["kind","title"]},)"
       R"({"type":"object","properties":{"kind":{"const":"note"},"text":{"type":"string"}},)"
       R"("required":["kind","text"]},)"
       R"({"type":"object","properties":{"kind":{"const":"link"},"url":{"type":"string"},)"
       R"("label":{"type":"string"}},"required":["kind","url"]}]})",
       R"({"kind":"user","name":"Ada Lovelace, Countess of Lovelace",)"
       R"("email":"ada@example.org"})"},
      {"patternPropertiesMap",
       R"({"type":"object","patternProperties":{"^[a-z_]+$":{"type":"string"}},)"
       R"("additionalProperties":false})",
       R"({"first_name":"Grace Brewster Hopper","home_town":"New York City, New York"})"},
      {"additionalPropertiesKey",
       R"({"type":"object","properties":{"id":{"type":"integer"}},)"
       R"("additionalProperties":{"type":"object","properties":{"v":{"type":"integer"}}}})",
       R"({"id":7,"some longer key name":{"v":1},"another key here":{"v":2}})"},
      {"arrayStrings",
       R"({"type":"array","items":{"type":"string"}})",
       R"(["the first item of the list","a second, longer item with more words in it"])"},
      {"arrayStringsMaxItems",
       R"({"type":"array","items":{"type":"string"},"maxItems":8})",
       R"(["the first item of the list","a second, longer item with more words in it"])"},
      {"arrayStringsUnique",
       R"({"type":"array","items":{"type":"string"},"uniqueItems":true})",
       R"(["the first item of the list","a second, longer item with more words in it"])"},
      {"anyOf8BoundedString", bounded_string_branches(8),
       R"({"text":"a bounded text of some forty characters","kind":"k3"})"},
      {"anyOf64BoundedString", bounded_string_branches(64),
       R"({"text":"a bounded text of some forty characters","kind":"k3"})"},
      {"propertyNamesPattern",
       R"({"type":"object","propertyNames":{"pattern":"^[a-z][a-z0-9_]*$"},)"
       R"("additionalProperties":{"type":"string"}})",
       R"({"first_key_name":"some value text","second_key_2":"other value"})"},
      {"unevaluatedPropertiesFalse",
       R"({"type":"object","properties":{"title":{"type":"string"},"body":{"type":"string"}},)"
       R"("unevaluatedProperties":false})",
       R"({"title":"A title of a few words",)"
       R"("body":"The body of the text, longer than its title."})"},
      {"orderObject",
       R"({"type":"object","properties":{"id":{"type":"integer","minimum":1,"maximum":99999},)"
       R"("status":{"enum":["pending","shipped","delivered","cancelled"]},)"
       R"("customer":{"type":"string","maxLength":16},)"
       R"("quantity":{"type":"integer","minimum":1,"maximum":50},"express":{"type":"boolean"},)"
       R"("tags":{"type":"array","items":{"type":"string","maxLength":8},"maxItems":3}},)"
       R"("required":["id","status","customer","quantity"],"additionalProperties":false})",
       R"({"id":4711,"status":"shipped","customer":"Ada Lovelace","quantity":3,)"
       R"("express":true,"tags":["gift","fragile"]})"},
      {"numberUnderOneOf",
       R"({"type":"object","properties":{"x":{"oneOf":[{"type":"integer","minimum":0},)"
       R"({"type":"number","maximum":-1}]}}})",
       R"({"x":-12345.678})"},
  };
  return cases;
}

}  // namespace velquarix::test_support
