/*
 * Compiles two schemas that differ only in the order of their two "allOf" references and prints,
 * for each, either the compile error's message or the dump of the lowered IR; it asserts nothing,
 * so it passes whatever the output. Both references name the same "x-target" subschema: one by a
 * pointer from the root, the other through the embedded "inner.json" resource, whose own "$defs"
 * also has a "t".
 */
#include <gtest/gtest.h>
#include <cstdio>
#include "core/frontend/json_schema/compile_schema.hpp"
#include "tests/core/frontend/json_schema/ir_dump.hpp"
namespace velquarix {
TEST(Scratch, Dump) {
  const char* texts[] = {
R"({"$id":"http://example.com/root.json","allOf":[{"$ref":"#/$defs/inner/x-target"},{"$ref":"inner.json#/x-target"}],"$defs":{"t":{"type":"string"},"inner":{"$id":"inner.json","$defs":{"t":{"type":"integer"}},"x-target":{"$ref":"#/$defs/t"}}}})",
R"({"$id":"http://example.com/root.json","allOf":[{"$ref":"inner.json#/x-target"},{"$ref":"#/$defs/inner/x-target"}],"$defs":{"t":{"type":"string"},"inner":{"$id":"inner.json","$defs":{"t":{"type":"integer"}},"x-target":{"$ref":"#/$defs/t"}}}})",
  };
  for (const char* t : texts) {
    // An empty options object; on failure only the message is printed and the loop goes on to the
    // next text.
    auto l = compile_schema(t, {});
    if (!l) { printf("ERR %s\n", std::string(l.error().message).c_str()); continue; }
    printf("%s\n", lowering_test::dump_ir(*l->ir).c_str());
  }
}
}
