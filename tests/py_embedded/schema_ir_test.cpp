// PySchemaIR's diagnostics on pointers the wire decoder would not let through: a range past the
// string blob (its end wrapping 32 bits included) and bytes that are not UTF-8 read as "".

#include "tests/py_embedded/interpreter.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "core/api/bind_steps.hpp"
#include "core/frontend/json_schema/compile_schema.hpp"
#include "py/registered_classes.hpp"

namespace velquarix {
namespace {

TEST(SchemaIrHandle, DiagnosticPointersOutsideTheBlobOrNotUtf8ReadEmpty) {
  auto lowered = compile_schema(R"({"properties":{"a":{"$recursiveRef":"#"}}})",
                                binding_lowering_options(false));
  ASSERT_TRUE(lowered.has_value());
  SchemaIR ir(*lowered->ir);
  ASSERT_FALSE(ir.diagnostics.empty());
  const Diagnostic good = ir.diagnostics.front();
  const auto blob = static_cast<std::uint32_t>(ir.strings.size());
  ir.strings += "\xff\xfe";
  ir.diagnostics = {good, good, good, good};
  ir.diagnostics[1].pointer = StrRef{0xFFFF'FFFFu, 2};  // the end wraps in 32 bits
  ir.diagnostics[2].pointer = StrRef{blob, 3};          // one past the blob's end
  ir.diagnostics[3].pointer = StrRef{blob, 2};          // not UTF-8

  PyRef handle(PySchemaIRClass::create(std::make_shared<const SchemaIR>(std::move(ir))));
  ASSERT_TRUE(handle);
  PyRef pairs(PyObject_CallMethod(handle.get(), "diagnostics", nullptr));
  ASSERT_TRUE(pairs) << testing::take_raised().text;
  EXPECT_EQ(testing::text_of(pairs.get()),
            "[('UnsupportedKeyword', '/properties/a/$recursiveRef'), "
            "('UnsupportedKeyword', ''), ('UnsupportedKeyword', ''), ('UnsupportedKeyword', '')]");
}

}  // namespace
}  // namespace velquarix
