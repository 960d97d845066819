// Executable input keys: the digest's byte layout against golden values from a second BLAKE3, the
// resource key text (by hand, order-free, unsigned prefix-first sorting), and which requests share
// a key (a table of pairs checked by equality, digest and hash alike).

#include "core/runtime/executable_input_key.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/primitives/little_endian.hpp"

namespace velquarix {
namespace {

SharedBytes bytes(std::string_view text) {
  return std::make_shared<const std::vector<std::uint8_t>>(text.begin(), text.end());
}

std::string as_text(const SharedBytes& b) { return std::string(b->begin(), b->end()); }

std::string le64(std::uint64_t v) {
  std::vector<std::uint8_t> out;
  append_le(out, v, 8);
  return std::string(out.begin(), out.end());
}

// A u64 length, then the bytes.
std::string field(std::string_view b) { return le64(b.size()) + std::string(b); }

LoweringOptions closure(ObjectClosure c) {
  LoweringOptions o;
  o.object_closure = c;
  return o;
}

SharedBytes key_text(std::string_view schema, std::optional<std::string_view> uri,
                     const std::vector<ResourceDocument>& docs) {
  auto text = resource_key_text(schema, uri, docs);
  EXPECT_TRUE(text.has_value());
  return text ? *text : nullptr;
}

// The goldens are BLAKE3 of the layout written out by hand in Python and hashed by the `blake3`
// package from PyPI (blake3.blake3(m).hexdigest()):
//   m1 = b"velquarix-executable-input-v1" + b"\x00" + le64(18) + b'{"type":"boolean"}'
//        + b"\x01\x01\x00" + le32(8192) + b"\x00" + le32(5) + le32(1)      (72 = 54 + 18 bytes)
//   m2 = the domain + b"\x02" + le64(69) + the resource key text below + b"\x03\x00\x00"
//        + le32(8192) + b"\x01" + the sixteen default budgets (15 x le64, le32) + le32(5) + le32(1)
//                                                                           (247 = 178 + 69 bytes)
TEST(ExecutableInputKey, DigestLayoutMatchesASecondBlake3) {
  LoweringOptions closed = closure(ObjectClosure::Closed);
  closed.format_assertion = true;
  const ExecutableInputKey text_key{ExecutableInputKind::SchemaText, bytes(R"({"type":"boolean"})"),
                                    closed, std::nullopt};
  EXPECT_EQ(to_hex(executable_input_digest(text_key)),
            "f7b89158b8f22535cbd47c6858abeb219b7fb9cddf33f4bf43e1c2b0c0bbbd21");

  const std::vector<ResourceDocument> docs = {{"b", "{}"}, {"a", "true"}};
  const SharedBytes text = key_text(R"({"$ref":"b"})", std::nullopt, docs);
  const std::string by_hand = field(R"({"$ref":"b"})") + std::string(1, '\0') + le64(2) +
                              field("a") + field("true") + field("b") + field("{}");
  ASSERT_EQ(as_text(text), by_hand);
  EXPECT_EQ(text->size(), 69u);
  EXPECT_EQ(text->capacity(), text->size());  // one exact reservation
  const ExecutableInputKey resource_key{ExecutableInputKind::SchemaWithResources, text,
                                        LoweringOptions{}, default_resource_limits()};
  EXPECT_EQ(to_hex(executable_input_digest(resource_key)),
            "171d5a5c2a07b35f33a0263de26d3a7671d09b9051caeb3c79cc01795a760efa");
}

TEST(ExecutableInputKey, ResourceKeyText) {
  // Sorted by URI on unsigned bytes, a proper prefix first; the caller's order does not matter.
  const std::vector<ResourceDocument> scrambled = {
      {"z", "1"}, {"\xc3\xa9", "2"}, {"ab", "3"}, {"a", "4"}};
  const std::vector<ResourceDocument> ordered = {
      {"a", "4"}, {"ab", "3"}, {"z", "1"}, {"\xc3\xa9", "2"}};
  const SharedBytes text = key_text("{}", std::nullopt, scrambled);
  EXPECT_EQ(as_text(text), as_text(key_text("{}", std::nullopt, ordered)));
  EXPECT_EQ(as_text(text), field("{}") + std::string(1, '\0') + le64(4) + field("a") +
                               field("4") + field("ab") + field("3") + field("z") + field("1") +
                               field("\xc3\xa9") + field("2"));
  EXPECT_EQ(scrambled[0].uri, "z");  // the caller's list is left as it was

  // Retrieval URI: absent is one 0x00, present (even empty) is 0x01 and a field.
  EXPECT_EQ(as_text(key_text("{}", std::nullopt, {})),
            field("{}") + std::string(1, '\0') + le64(0));
  EXPECT_EQ(as_text(key_text("{}", "", {})), field("{}") + "\x01" + field("") + le64(0));
  EXPECT_EQ(as_text(key_text("{}", "u:x", {})), field("{}") + "\x01" + field("u:x") + le64(0));

  std::vector<std::uint8_t> buffer = {9};
  ASSERT_TRUE(append_exact_key_field(buffer, std::span<const std::uint8_t>()).has_value());
  const std::uint8_t abc[] = {'a', 'b', 'c'};
  ASSERT_TRUE(append_exact_key_field(buffer, abc).has_value());
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()),
            std::string(1, '\x09') + le64(0) + le64(3) + "abc");
}

TEST(ExecutableInputKey, WhichRequestsShareAKey) {
  const std::string schema = R"({"type":"object"})";
  const LoweringOptions open = closure(ObjectClosure::Open);
  const ExecutableInputKey text{ExecutableInputKind::SchemaText, bytes(schema), open, {}};
  ResourceLimits tighter = default_resource_limits();
  tighter.max_resource_depth = 7;
  LoweringOptions fewer = open;
  fewer.max_diagnostics = 1;
  LoweringOptions asserting = open;
  asserting.format_assertion = true;

  struct Case {
    const char* why;
    ExecutableInputKey a;
    ExecutableInputKey b;
    bool equal;
  };
  const Case cases[] = {
      {"the same text, a fresh copy", text,
       {ExecutableInputKind::SchemaText, bytes(schema), open, {}}, true},
      {"object_closure 1 against 3", text,
       {ExecutableInputKind::SchemaText, bytes(schema), closure(ObjectClosure::Closed), {}}, false},
      {"format_assertion", text, {ExecutableInputKind::SchemaText, bytes(schema), asserting, {}},
       false},
      {"max_diagnostics", text, {ExecutableInputKind::SchemaText, bytes(schema), fewer, {}}, false},
      {"the same bytes as schema text and as wire bytes", text,
       {ExecutableInputKind::IrWire, bytes(schema), open, {}}, false},
      {"a longer input with the same prefix", text,
       {ExecutableInputKind::SchemaText, bytes(schema + " "), open, {}}, false},
      {"schema text against the resource road with nothing registered", text,
       {ExecutableInputKind::SchemaWithResources, key_text(schema, std::nullopt, {}), open,
        default_resource_limits()},
       false},
      {"resources in another order",
       {ExecutableInputKind::SchemaWithResources,
        key_text(schema, std::nullopt, {{"a", "1"}, {"b", "2"}}), open, default_resource_limits()},
       {ExecutableInputKind::SchemaWithResources,
        key_text(schema, std::nullopt, {{"b", "2"}, {"a", "1"}}), open, default_resource_limits()},
       true},
      {"absent against empty retrieval URI",
       {ExecutableInputKind::SchemaWithResources, key_text(schema, std::nullopt, {}), open,
        default_resource_limits()},
       {ExecutableInputKind::SchemaWithResources, key_text(schema, "", {}), open,
        default_resource_limits()},
       false},
      {"one budget differs",
       {ExecutableInputKind::SchemaWithResources, key_text(schema, std::nullopt, {}), open,
        default_resource_limits()},
       {ExecutableInputKind::SchemaWithResources, key_text(schema, std::nullopt, {}), open,
        tighter},
       false},
      {"a tag differs", text, {ExecutableInputKind::SchemaText, bytes(schema), open, {}, 5, 2},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(c.a == c.b, c.equal);
    EXPECT_EQ(executable_input_digest(c.a) == executable_input_digest(c.b), c.equal);
    if (c.equal) {
      EXPECT_EQ(hash_executable_input_key(executable_input_digest(c.a)),
                hash_executable_input_key(executable_input_digest(c.b)));
    }
  }
}

}  // namespace
}  // namespace velquarix
