// Building, checking and following JSON Pointers, with every refusal's exact error.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/frontend/ast.hpp"
#include "core/frontend/json_pointer.hpp"

namespace velquarix {
namespace {

// Parses with both budgets set to kUnlimitedAstBudget, records a nonfatal failure quoting the text
// when reading fails, and moves the tree out of the result.
SchemaAst parse(std::string_view text) {
  auto doc = parse_document(text, kUnlimitedAstBudget, kUnlimitedAstBudget);
  EXPECT_TRUE(doc.has_value()) << text;
  return std::move(doc->root);
}

// append_escaped_token writes no separator, so "b/c~d~1" joins "/a" as "ab~1c~0d~01": "/" becomes
// "~1", each "~" becomes "~0", and the "1" after the source "~" stays literal, so no character is
// escaped twice. An empty token leaves the buffer unchanged.
TEST(AppendEscapedToken, EscapesEachCharacterOnce) {
  std::string buffer = "/a";
  ASSERT_TRUE(append_escaped_token(buffer, "b/c~d~1"));
  EXPECT_EQ(buffer, "/ab~1c~0d~01");
  ASSERT_TRUE(append_escaped_token(buffer, ""));
  EXPECT_EQ(buffer, "/ab~1c~0d~01");
  // Agrees with json_pointer_child on random tokens.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 2000; ++i) {
    std::string token;
    // Tokens are 0..7 characters drawn only from 'a', '~', '/', '0' and '1', the bytes that make
    // or resemble escapes.
    for (auto n = rng() % 8; n-- > 0;) token.push_back("a~/01"[rng() % 5]);
    // The buffer starts with "/p/" because json_pointer_child inserts the "/" itself while
    // append_escaped_token does not.
    std::string built = "/p/";
    ASSERT_TRUE(append_escaped_token(built, token));
    ASSERT_EQ(built, json_pointer_child("/p", token));
  }
}

// join_pointer_token adds the "/" but copies the token verbatim: "a~1b" stays "a~1b" and is not
// escaped again. An empty token under "/x" yields "/x/", whose last token is empty.
TEST(JoinPointerToken, TakesTheTokenAsEscaped) {
  EXPECT_EQ(join_pointer_token("", "a~1b").value(), "/a~1b");
  EXPECT_EQ(join_pointer_token("/x", "").value(), "/x/");
  const auto joined = join_pointer_token("/properties", "a~0b");
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(*joined, "/properties/a~0b");
  EXPECT_EQ(joined->capacity() >= joined->size(), true);
}

// Each "~" must be followed by "0" or "1". "/~01" passes as "~0" and then a literal "1", and empty
// tokens ("/", "//x") pass. A trailing "~", "~2", "~/" and "~a" are refused.
TEST(CheckPointerEscapes, Table) {
  struct Case {
    std::string_view pointer;
    bool ok;
  };
  constexpr Case kCases[] = {
      {"/", true},     {"/a~0b~1c", true}, {"/~01", true},   {"//x", true},       {"/a~", false},
      {"/a~2", false}, {"/~/x", false},    {"/x/~a", false}, {"/a/b~1/~", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pointer);
    const auto got = check_pointer_escapes(c.pointer);
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) continue;
    const EngineError& e = got.error();
    EXPECT_EQ(e.code, ErrorCode::ReferenceResolution);
    EXPECT_EQ(e.stage, Stage::L1);
    EXPECT_EQ(e.message, "JSON Pointer contains an invalid escape");
    EXPECT_EQ(e.observed, std::string(c.pointer));
    // Only code, stage, message and observed (the whole pointer) are filled. The pointer, keyword
    // and limit fields stay empty.
    EXPECT_FALSE(e.pointer || e.keyword || e.limit);
  }
}

// Each reachable pointer is followed to the node whose canonical dump is given.
TEST(NavigateDocumentPointer, Table) {
  // The keys "a/b" and "m~n" must be written escaped, the "" key nests inside itself, "dup" is
  // repeated, "n" is null and "e" is an empty object.
  const SchemaAst doc =
      parse(R"({"items":[10,[],{"k":"v"}],"a/b":1,"m~n":2,"":{"":3,"x":4},"e":{},"s":"str",)"
            R"("dup":5,"dup":6,"n":null})");
  struct Case {
    std::string_view pointer;
    std::string_view want_text;  // the number or string text reached, or "" for a container
    // An empty error means the pointer must resolve to want_text.
    std::string_view error = "";
  };
  // "//" is the "" member of the "" member, so it reaches 3. "/a/b" is a missing key because the
  // key "a/b" must be spelled "a~1b". 18446744073709551615 reads as a number but is out of range,
  // while the 23-digit index is reported as invalid.
  const Case cases[] = {
      {"/items/0", "10"},
      {"/items/2/k", "v"},
      {"/a~1b", "1"},
      {"/m~0n", "2"},
      {"//", "3"},
      {"//x", "4"},
      {"/dup", "5"},  // the first member of a repeated key
      {"/s", "str"},
      {"items", "", "document pointer is not absolute"},
      {"#/items", "", "document pointer is not absolute"},
      {"/items/01", "", "document pointer array index has a leading zero"},
      {"/items/00", "", "document pointer array index has a leading zero"},
      {"/items/+1", "", "document pointer array index is invalid"},
      {"/items/-1", "", "document pointer array index is invalid"},
      {"/items/", "", "document pointer array index is invalid"},
      {"/items/1a", "", "document pointer array index is invalid"},
      {"/items/99999999999999999999999", "", "document pointer array index is invalid"},
      {"/items/18446744073709551615", "", "document pointer array index is out of range"},
      {"/items/3", "", "document pointer array index is out of range"},
      {"/items/1/0", "", "document pointer array index is out of range"},
      {"/a~2", "", "document pointer escape is invalid"},
      {"/a~", "", "document pointer escape is invalid"},
      {"/missing/~x", "", "document pointer escape is invalid"},  // checked before matching
      {"/missing", "", "document pointer object key is missing"},
      {"/e/x", "", "document pointer object key is missing"},
      {"/a/b", "", "document pointer object key is missing"},
      {"/s/0", "", "document pointer traverses a scalar"},
      {"/n/x", "", "document pointer traverses a scalar"},
      {"/items/0/0", "", "document pointer traverses a scalar"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pointer);
    const auto got = navigate_document_pointer(doc.root(), c.pointer);
    // Navigation refusals are Malformed at L1 with every optional field empty, unlike
    // check_pointer_escapes, which reports ReferenceResolution and fills observed.
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      const EngineError& e = got.error();
      EXPECT_EQ(e.code, ErrorCode::Malformed);
      EXPECT_EQ(e.stage, Stage::L1);
      EXPECT_EQ(e.message, c.error);
      EXPECT_FALSE(e.pointer || e.keyword || e.observed || e.limit);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error();
    // For a string, text() is compared without quotes, so "/s" reaches "str".
    EXPECT_EQ(got->text(), c.want_text);
  }
  // The empty pointer names the whole document. The result is compared by node identity.
  EXPECT_TRUE(navigate_document_pointer(doc.root(), "").value() == doc.root());
  const SchemaAst empty_array = parse("[]");
  // Index 0 of an empty array is out of range, not an invalid index.
  EXPECT_EQ(navigate_document_pointer(empty_array.root(), "/0").error().message,
            "document pointer array index is out of range");
  const SchemaAst scalar = parse("1");
  // A scalar root is refused before its token is looked at, even when the token is empty.
  EXPECT_EQ(navigate_document_pointer(scalar.root(), "/").error().message,
            "document pointer traverses a scalar");
}

// Every node of a document is reached by the pointer built for it with json_pointer_child.
TEST(NavigateDocumentPointer, ReachesEveryNodeByItsBuiltPointer) {
  const SchemaAst doc = parse(
      R"({"a":[1,{"x~y":[true,{"/":null}]}],"":{"":{"~1":"z"}},"b c":{"\u00e9":[[],[[0]]]}})");
  struct Item {
    AstNode node;
    std::string pointer;
  };
  // An explicit work stack, seeded with the root and the empty pointer, walks the tree depth-first
  // without recursion.
  std::vector<Item> work{{doc.root(), ""}};
  std::size_t visited = 0;
  while (!work.empty()) {
    const Item item = work.back();
    work.pop_back();
    ++visited;
    const auto got = navigate_document_pointer(doc.root(), item.pointer);
    ASSERT_TRUE(got.has_value()) << item.pointer;
    ASSERT_TRUE(*got == item.node) << item.pointer;
    for (std::size_t i = 0; i < item.node.size(); ++i) {
      // Array children are addressed by their decimal index and object members by their raw key,
      // which json_pointer_child escapes.
      const std::string token =
          item.node.is_array() ? std::to_string(i) : std::string(item.node.member(i).key);
      work.push_back({item.node.child(i), json_pointer_child(item.pointer, token)});
    }
  }
  // Each node is pushed once by its parent, so this equality shows that navigation was checked on
  // every node the tree counts.
  EXPECT_EQ(visited, doc.node_count());
}

// Navigation through the member index agrees with plain navigation: the same node (the first
// member with the key, duplicates included) or the same error, on random wide objects whose keys
// share prefixes, carry escapes and bytes above 0x7f.
TEST(NavigateDocumentPointer, MemberIndexAgreesWithScanning) {
  std::mt19937_64 rng(27);
  // The alphabet holds both escaped characters, a two-byte UTF-8 character and "0", and keys are
  // 0..3 pieces long, so prefixes, empty keys and repeats are common.
  const std::string alphabet[] = {"a", "b", "~", "/", "\u00e9", "0"};
  const auto random_key = [&] {
    std::string key;
    for (auto n = rng() % 4; n-- > 0;) key += alphabet[rng() % 6];
    return key;
  };
  for (int round = 0; round < 40; ++round) {
    // An outer object of 16..48 members (indexed), each an object that is wide or narrow.
    std::vector<std::string> keys;
    std::string text = "{";
    const auto outer = 16 + rng() % 33;
    for (std::size_t i = 0; i < outer; ++i) {
      keys.push_back(random_key());
      if (i > 0) text += ',';
      text += "\"" + keys.back() + "\":{";
      // About half of the members are wide (16..25 members) and half are narrow (0..3). Values are
      // i*100+j. Random keys repeat, so duplicates occur, and the first of them must win.
      const auto inner = rng() % 2 ? 16 + rng() % 10 : rng() % 4;
      for (std::size_t j = 0; j < inner; ++j) {
        keys.push_back(random_key());
        if (j > 0) text += ',';
        text += "\"" + keys.back() + "\":" + std::to_string(i * 100 + j);
      }
      text += "}";
    }
    text += "}";
    const SchemaAst doc = parse(text);
    // The index is declared per round, so a single index serves all 200 queries against this
    // round's document.
    PointerNavigationIndex index;
    for (int q = 0; q < 200; ++q) {
      std::string pointer;
      for (auto depth = 1 + rng() % 3; depth-- > 0;) {
        // Three tokens in four are keys taken from any level of the document, so many miss at the
        // level where they are used. The rest are fresh random keys.
        const std::string token = rng() % 4 ? keys[rng() % keys.size()] : random_key();
        pointer = json_pointer_child(pointer, token);
      }
      // About one pointer in sixteen ends in the invalid escape "~2", so error paths are compared
      // as well.
      if (rng() % 16 == 0) pointer += "~2";
      SCOPED_TRACE(pointer);
      const auto want = navigate_document_pointer(doc.root(), pointer);
      const auto got = navigate_document_pointer(doc.root(), pointer, index);
      ASSERT_EQ(got.has_value(), want.has_value());
      if (want) {
        // Both results must be the same node, compared by identity.
        EXPECT_TRUE(*got == *want);
      } else {
        EXPECT_EQ(got.error().message, want.error().message);
      }
    }
  }
}

}  // namespace
}  // namespace velquarix
