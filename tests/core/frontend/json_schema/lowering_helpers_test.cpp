// Keyword readers and helpers of the local lowering: the location index, dependency lists, count
// keywords, the exact number readers (against a slow digit-string reference), literals, the
// canonical JSON writer (a fixed point), digit groups, "$ref" collection and deep copies, and the
// tree walks at the reader's deepest nesting on a 512 KiB thread stack.

#include "core/frontend/json_schema/lowering_helpers.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/automaton/regex_road.hpp"
#include "core/frontend/ast.hpp"
#include "tests/core/frontend/ast_test_support.hpp"
#include "tests/core/frontend/json_generator.hpp"

namespace velquarix {
namespace {

// Parses with both budgets unlimited. A parse failure is recorded as a non-fatal test failure that
// shows the text, and a default-constructed SchemaAst is returned so the caller's own checks then
// fail.
SchemaAst parse(std::string_view text) {
  auto doc = parse_document(text, kUnlimitedAstBudget, kUnlimitedAstBudget);
  EXPECT_TRUE(doc.has_value()) << text;
  if (!doc) return {};
  return std::move(doc->root);
}

// Writes the node into a fresh string. A writer error is recorded as a test failure, and whatever
// was written so far is returned.
std::string canonical(AstNode node) {
  std::string out;
  EXPECT_TRUE(write_canonical_json(node, out).has_value());
  return out;
}

// Pointer and keyword are compared as present strings, so an expected pointer of "" means a
// present, empty pointer, not an absent one. Observed and limit must both be unset for a malformed
// error.
void expect_malformed(const EngineError& e, std::string_view message, std::string_view pointer,
                      std::string_view keyword) {
  EXPECT_EQ(e.code, ErrorCode::Malformed);
  EXPECT_EQ(e.stage, Stage::L1);
  EXPECT_EQ(e.message, message);
  EXPECT_EQ(e.pointer, std::string(pointer));
  EXPECT_EQ(e.keyword, std::string(keyword));
  EXPECT_FALSE(e.observed || e.limit);
}

TEST(MalformedError, CarriesPresentPointerAndKeyword) {
  // An empty pointer argument still yields a present pointer whose text is empty.
  const EngineError e = malformed_error("", "minLength", "count must be a number");
  expect_malformed(e, "count must be a number", "", "minLength");
}

// ---- location index
// ------------------------------------------------------------------------------

TEST(BuildLocationIndex, PointersAnchorsAndIdentifiers) {
  // One document together with the keys the index must hold for it.
  struct Case {
    std::string_view document;
    // Each index key with the canonical text of the node it maps to; nothing else is indexed.
    std::vector<std::pair<std::string_view, std::string_view>> pointers;
  };
  // Keys are listed without the leading "/". In member names "~" is written as "~0" and "/" as
  // "~1". The members of the root member "" are reached through a second slash, so its member x is
  // looked up as "//x".
  const Case cases[] = {
      {R"({"a":[{"x~y":1}]})",
       {{"a", R"([{"x~y":1}])"}, {"a/0", R"({"x~y":1})"}, {"a/0/x~0y", "1"}}},
      {R"([true,{"a/b":null}])", {{"0", "true"}, {"1", R"({"a/b":null})"}, {"1/a~1b", "null"}}},
      {"3", {}},
      // ---- former fault: the children of the root member "" took the root's own keys ----
      {R"({"":{"x":1},"x":2})", {{"x", "2"}, {"/x", "1"}}},
      {R"({"":{"":{"":0}}})", {{"/", R"({"":0})"}, {"//", "0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    const SchemaAst doc = parse(c.document);
    LocationIndex index;
    // Indexes from the root with an empty base pointer; the lookups below add the leading "/"
    // themselves.
    ASSERT_TRUE(build_location_index(doc.root(), "", index).has_value());
    for (const auto& [key, text] : c.pointers) {
      SCOPED_TRACE(key);
      const auto found = index.pointers.find("/" + std::string(key));
      ASSERT_TRUE(found.has_value());
      EXPECT_EQ(canonical(*found), text);
    }
    // Neither the empty fragment nor "/" resolves, even in the documents whose root has a member
    // named "".
    EXPECT_FALSE(index.pointers.find("").has_value());
    EXPECT_FALSE(index.pointers.find("/").has_value());
  }

  // $id and $anchor are gathered at every depth, inside objects and arrays alike.
  const SchemaAst doc = parse(
      R"({"$id":"r","$anchor":"top","d":{"a":{"$id":"s","$anchor":"inner"},"b":[{"$id":"t"}]}})");
  LocationIndex index;
  ASSERT_TRUE(build_location_index(doc.root(), "", index).has_value());
  EXPECT_EQ(index.identifiers, (SchemaTextSet{"r", "s", "t"}));
  ASSERT_EQ(index.anchors.size(), 2u);
  // An anchor maps to the object that declares it: "inner" is the same node that the pointer
  // "/d/a" finds.
  EXPECT_TRUE(index.anchors.at("top") == doc.root());
  EXPECT_TRUE(index.anchors.at("inner") == index.pointers.find("/d/a"));
}

// The index as it was, kept as the oracle: every node's whole pointer, without its leading "/",
// copied as a key (but the root's and the root member ""'s, whose keys would be empty).
std::map<std::string, AstNode> pointer_keys_oracle(AstNode root) {
  // Explicit stack instead of recursion. Each frame keeps the length the shared pointer string had
  // when its node was entered, so truncating to it restores the parent's pointer before the next
  // token is appended.
  struct Frame {
    AstNode node;
    std::size_t next = 0;
    std::size_t pointer_length = 0;
  };
  std::map<std::string, AstNode> keys;
  std::string pointer;
  std::vector<Frame> stack;
  // Records the key, then pushes only nodes that have children, so leaves never reach the stack.
  // For {"":{"x":1}} the member "" has the pointer "/" and is skipped, and its child x gets the
  // key "/x".
  auto enter = [&](AstNode node) {
    if (!pointer.empty() && pointer != "/") keys.emplace(pointer.substr(1), node);
    if (node.size() > 0) stack.push_back({node, 0, pointer.size()});
  };
  enter(root);
  while (!stack.empty()) {
    // This reference is not used after enter(), whose push_back may reallocate the stack.
    Frame& top = stack.back();
    if (top.next == top.node.size()) {
      stack.pop_back();
      continue;
    }
    // The cursor advances before the child is entered, so the frame resumes at the next child once
    // the child's frames are popped.
    const std::size_t i = top.next++;
    // Drops the previous sibling's token.
    pointer.resize(top.pointer_length);
    pointer.push_back('/');
    const AstNode child = top.node.child(i);
    if (top.node.is_array()) {
      pointer.append(std::to_string(i));
    } else {
      // Member keys are escaped as pointer tokens; array children use their decimal index instead.
      EXPECT_TRUE(append_escaped_token(pointer, child.member_key()));
    }
    enter(child);
  }
  return keys;
}

// Random documents whose keys and tokens are the ones pointers get wrong (escapes, slashes, the
// empty key, digits with leading zeros, objects wide enough for the sorted member order), each
// indexed both ways: every key the oracle holds resolves to its node, and every probe (each key
// with a token changed, and random token sequences) resolves alike in both.
TEST(BuildLocationIndex, ResolvesWhatWholePointerKeysResolved) {
  // Tokens that stress pointer handling. Each one also goes raw into the JSON text as a key, which
  // works because none of them needs a JSON escape.
  static constexpr std::string_view kTokens[] = {"",  "a",  "b",   "~",  "/",  "~0", "~1",
                                                 "0", "1",  "01",  "10", "-",  "a/b", "a~b",
                                                 "~01", "$ref", "%25", "x y", "2"};
  // Fixed seed, so every run generates the same 150 documents.
  std::mt19937_64 rng(0x3204);
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  std::string text;
  const auto value = [&](auto&& self, int depth) -> void {
    // From depth 4 on only scalars are drawn (kinds 0 and 1), which bounds the nesting. Above
    // that, kinds 3 and 4 both produce objects.
    const std::size_t kind = depth >= 4 ? pick(2) : pick(5);
    if (kind == 0) {
      text += "1";
    } else if (kind == 1) {
      text += "\"s\"";
    } else if (kind == 2) {
      text += "[";
      // Arrays hold 0 to 12 elements.
      for (std::size_t i = 0, n = pick(13); i < n; ++i) {
        text += i == 0 ? "" : ",";
        self(self, depth + 1);
      }
      text += "]";
    } else {
      // Distinct keys (a key twice is refused by the index); sometimes more than 16.
      std::vector<std::string> keys;
      // 19 tokens plus k0 to k9 give 29 distinct keys.
      for (const auto t : kTokens) keys.emplace_back(t);
      for (int i = 0; i < 10; ++i) keys.push_back("k" + std::to_string(i));
      std::shuffle(keys.begin(), keys.end(), rng);
      // Half of the objects keep 0 to 28 keys and the rest keep 0 to 3. The inner pick(2) is drawn
      // first.
      keys.resize(pick(pick(2) == 0 ? keys.size() : 4));
      text += "{";
      for (std::size_t i = 0; i < keys.size(); ++i) {
        text += (i == 0 ? "\"" : ",\"") + keys[i] + "\":";
        self(self, depth + 1);
      }
      text += "}";
    }
  };
  const auto escaped = [](std::string_view token) {
    std::string out;
    EXPECT_TRUE(append_escaped_token(out, token));
    return out;
  };
  // Each round builds one document, indexes it, and compares the index with the oracle on every
  // oracle key and on every probe.
  for (int round = 0; round < 150; ++round) {
    text.clear();
    value(value, 0);
    SCOPED_TRACE(text);
    const SchemaAst doc = parse(text);
    ASSERT_TRUE(doc.has_value());
    LocationIndex index;
    ASSERT_TRUE(build_location_index(doc.root(), "", index).has_value());
    const auto oracle = pointer_keys_oracle(doc.root());
    // Fixed probes: the root forms, a member "" under the root member "", an index with a leading
    // zero, and malformed escapes.
    std::vector<std::string> probes = {"", "/", "//", "/0", "/00", "/~", "/~2", "~0"};
    for (const auto& [key, node] : oracle) {
      // Index lookups take the leading "/" that oracle keys omit.
      const auto found = index.pointers.find("/" + key);
      ASSERT_TRUE(found.has_value()) << key;
      EXPECT_TRUE(*found == node) << key;
      // The key with its last token replaced, raw or escaped.
      const std::size_t cut = key.rfind('/') == std::string::npos ? 0 : key.rfind('/') + 1;
      const std::string_view token = kTokens[pick(std::size(kTokens))];
      probes.push_back("/" + key.substr(0, cut) + std::string(token));
      probes.push_back("/" + key.substr(0, cut) + escaped(token));
      // Also probes a made-up child beneath each indexed node.
      probes.push_back("/" + key + "/" + escaped(token));
    }
    for (int i = 0; i < 50; ++i) {
      std::string probe;
      // Adds 1 to 4 tokens, each taken raw or escaped at random.
      for (std::size_t n = 1 + pick(4); n-- > 0;) {
        const std::string_view token = kTokens[pick(std::size(kTokens))];
        probe += "/" + (pick(2) == 0 ? escaped(token) : std::string(token));
      }
      probes.push_back(std::move(probe));
    }
    for (const std::string& probe : probes) {
      SCOPED_TRACE(probe);
      // The old index was looked up with the fragment's leading "/" removed; a fragment without
      // one was no pointer.
      const auto it = probe.starts_with('/') ? oracle.find(probe.substr(1)) : oracle.end();
      const auto found = index.pointers.find(probe);
      // Presence must agree both ways: the index finds no pointer the oracle lacks, and misses
      // none it has.
      ASSERT_EQ(found.has_value(), it != oracle.end());
      if (found) {
        EXPECT_TRUE(*found == it->second);
      }
    }
  }
}

TEST(BuildLocationIndex, Errors) {
  struct Case {
    std::string_view document;
    std::string_view message, pointer, keyword;
  };
  // For duplicate members the pointer names the second occurrence with its key escaped. For $id
  // and $anchor errors the pointer is the base passed in, and the keyword is the one at fault.
  constexpr Case kCases[] = {
      {R"({"a":1,"a":2})", "duplicate schema keyword", "/a", "a"},
      {R"({"p":{"q":[{"a/b":1,"a/b":1}]}})", "duplicate schema keyword", "/p/q/0/a~1b", "a/b"},
      {R"({"":{"k":1,"k":1}})", "duplicate schema keyword", "//k", "k"},
      {R"({"$id":"a","x":{"$id":"a"}})", "duplicate $id", "", "$id"},
      {R"({"x":{"$id":1}})", "$id must be a string", "", "$id"},
      {R"({"$anchor":"a","x":[{"$anchor":"a"}]})", "duplicate $anchor", "", "$anchor"},
      {R"({"$anchor":{}})", "$anchor must be a string", "", "$anchor"},
      // The duplicate key is found before the $id of the same object is judged.
      {R"({"$id":1,"$id":1})", "duplicate schema keyword", "/$id", "$id"},
      // Document order: the first offending object wins.
      {R"({"a":{"$id":2},"b":{"c":1,"c":1}})", "$id must be a string", "", "$id"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.document);
    const SchemaAst doc = parse(c.document);
    LocationIndex index;
    const auto got = build_location_index(doc.root(), "", index);
    ASSERT_FALSE(got.has_value());
    expect_malformed(got.error(), c.message, c.pointer, c.keyword);
  }
}

TEST(FindMember, FirstMatchByteForByte) {
  // Lookup is byte-exact and the first match wins: "a" finds 2, never 3, and "Items" does not
  // count as "items".
  const SchemaAst doc = parse(R"({"items":1,"a":2,"a":3,"Items":4})");
  EXPECT_EQ(find_member(doc.root().members(), "a")->text(), "2");
  EXPECT_FALSE(find_member(doc.root().members(), "b").has_value());
  EXPECT_TRUE(has_items_member(doc.root().members()));
  const SchemaAst no_items = parse(R"({"Items":[],"prefixItems":[]})");
  // Neither "Items" nor "prefixItems" counts as an items member.
  EXPECT_FALSE(has_items_member(no_items.root().members()));
}

// ---- dependency lists
// ----------------------------------------------------------------------------

std::string dump_pairs(const DependencyPairs& pairs) {
  std::string out;
  for (const auto& p : pairs) {
    out += p.trigger + ":";
    for (const auto& n : p.names) out += n + ",";
    out += ";";
  }
  return out;
}

TEST(ReadDependentRequired, Table) {
  struct Case {
    std::string_view document;
    std::string_view want;  // dump, or the error message
    std::string_view pointer = "";
    bool error = false;
  };
  // Triggers with empty lists produce no pair ("d" is dropped). A repeated dependentRequired
  // member is read only the first time, so the later 5 is never checked. A name may repeat across
  // triggers but not within one. Error pointers name the offending entry or element, with its
  // token escaped.
  const Case cases[] = {
      {R"({})", ""},
      {R"({"dependentRequired":{}})", ""},
      {R"({"dependentRequired":{"a":[]}})", ""},
      {R"({"dependentRequired":{"a":["b","c"],"d":[],"e":["a"]}})", "a:b,c,;e:a,;"},
      {R"({"dependentRequired":{"a":["b"]},"dependentRequired":5})", "a:b,;"},
      {R"({"dependentRequired":[]})", "dependentRequired must be an object", "/dependentRequired",
       true},
      {R"({"dependentRequired":{"a":[],"b":["c","c"]}})", "duplicate dependency name",
       "/dependentRequired/b/1", true},
      {R"({"dependentRequired":{"a":[],"a":[]}})", "duplicate dependency trigger",
       "/dependentRequired/a", true},
      {R"({"dependentRequired":{"x/y":"z"}})", "dependency entry must be an array",
       "/dependentRequired/x~1y", true},
      {R"({"dependentRequired":{"a":["b",1]}})", "dependency names must be strings",
       "/dependentRequired/a/1", true},
      {R"({"dependentRequired":{"a":["b"],"c":["b"]}})", "a:b,;c:b,;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    const SchemaAst doc = parse(c.document);
    // The empty base pointer makes error pointers start at "/dependentRequired".
    const auto got = read_dependent_required(doc.root().members(), "");
    if (c.error) {
      ASSERT_FALSE(got.has_value());
      expect_malformed(got.error(), c.want, c.pointer, "dependentRequired");
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(dump_pairs(*got), c.want);
  }
  // The keyword is passed through; the pointer grows from the caller's.
  const SchemaAst doc = parse(R"({"a":[1]})");
  // This reader takes the members of the keyword's value directly, together with the keyword's
  // full pointer, and reports errors under the keyword name it is given.
  const auto got = read_dependency_pairs("dependencies", doc.root().members(), "/x/dependencies");
  ASSERT_FALSE(got.has_value());
  expect_malformed(got.error(), "dependency names must be strings", "/x/dependencies/a/0",
                   "dependencies");
}

TEST(ReadDependencyPairs, PairCapCountsNamesOverAllTriggers) {
  // 262,144 names in all pass; one more fails without pointer or keyword.
  for (const std::size_t extra : {0, 1}) {
    std::string text = "{";
    // 4 triggers of 65,536 names each make 262,144 names, exactly at the cap. The optional "u"
    // entry adds the 262,145th.
    const std::size_t per = 65536;
    for (int t = 0; t < 4; ++t) {
      text += (t ? ",\"t" : "\"t") + std::to_string(t) + "\":[";
      // Names are the decimal strings "0" to "65535". They are distinct within a trigger and
      // repeat across triggers, which is allowed.
      for (std::size_t i = 0; i < per; ++i) text += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
      text += "]";
    }
    if (extra) text += ",\"u\":[\"x\"]";
    text += "}";
    const SchemaAst doc = parse(text);
    const auto got = read_dependency_pairs("dependentRequired", doc.root().members(), "/d");
    if (!extra) {
      ASSERT_TRUE(got.has_value());
      // With no extra entry the read succeeds and yields one pair per trigger.
      EXPECT_EQ(got->size(), 4u);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    const EngineError& e = got.error();
    EXPECT_EQ(e.code, ErrorCode::InternalLimitExceeded);
    EXPECT_EQ(e.stage, Stage::L1);
    EXPECT_EQ(e.message, "dependentRequired exceeds the pair cap");
    EXPECT_FALSE(e.pointer || e.keyword || e.observed || e.limit);
  }
}

// ---- counts
// --------------------------------------------------------------------------------------

TEST(ParseCountKeyword, Table) {
  using K = CountValue::Kind;
  struct Case {
    std::string_view value;  // JSON text of the keyword's value
    CountValue want;
    std::string_view error = "";
  };
  // A count is the exact value after the exponent is applied: 50e-1 is 5. Values up to 4294967295
  // are counts and larger integral values are TooLarge. Sign is judged before integrality, so -0.5
  // reports non-negative. Zero is a count whatever its sign or exponent.
  const Case cases[] = {
      {"5", {K::Count, 5}},
      {"5.0", {K::Count, 5}},
      {"50e-1", {K::Count, 5}},
      {"4294967295", {K::Count, 4294967295u}},
      {"4294967296", {K::TooLarge, 0}},
      {"1e30", {K::TooLarge, 0}},
      {"1e1001", {K::TooLarge, 0}},
      {"123456789012345678901234567890", {K::TooLarge, 0}},
      {"-0", {K::Count, 0}},
      {"-0.0e-3", {K::Count, 0}},
      {"-1", {}, "count must be non-negative"},
      {"-0.5", {}, "count must be non-negative"},
      {"-1e1001", {}, "count must be non-negative"},
      {"-1e-1001", {}, "count must be non-negative"},
      {"2.5", {}, "count must be an integer"},
      {"1e-1001", {}, "count must be an integer"},
      {"\"3\"", {}, "count must be a number"},
      {"null", {}, "count must be a number"},
      {"[1]", {}, "count must be a number"},
      // ---- former faults: zero was "too large" past the exponent bound, and leading zeros
      // counted towards the digit bound ----
      {"0e1001", {K::Count, 0}},
      {"-0e1001", {K::Count, 0}},
      {"0.000000000000000000005e21", {K::Count, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The value is wrapped as the minLength member of an object so it can be read from the
    // members.
    const std::string text = "{\"minLength\":" + std::string(c.value) + "}";
    const SchemaAst doc = parse(text);
    // The base "/properties/p" grows by the keyword name in error pointers.
    const auto got = parse_count_keyword(doc.root().members(), "minLength", "/properties/p");
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      expect_malformed(got.error(), c.error, "/properties/p/minLength", "minLength");
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, c.want);
  }
  // With minLength repeated, the first value, 2, is read and the later string is never judged.
  const SchemaAst doc = parse(R"({"maxLength":1,"minLength":2,"minLength":"x"})");
  EXPECT_EQ(parse_count_keyword(doc.root().members(), "minLength", "").value(),
            (CountValue{K::Count, 2}));
  // An absent keyword is no error; it yields a value-initialised CountValue.
  EXPECT_EQ(parse_count_keyword(doc.root().members(), "minItems", "").value(), CountValue{});
}

// ---- number readers
// ------------------------------------------------------------------------------

TEST(ParseIntegerNumber, Table) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> want;
  };
  // Exact int64 reads. The exponent is applied exactly, so 100e-2 is 1 and 1.5 is refused. Written
  // exponents beyond ±1000 are refused unless the value is zero. Leading zeros do not count toward
  // any bound.
  const Case cases[] = {
      {"1.0", 1},
      {"1e2", 100},
      {"100e-2", 1},
      {"1.5", std::nullopt},
      {"-0", 0},
      {"9e18", 9'000'000'000'000'000'000},
      {"1e19", std::nullopt},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775808", INT64_MIN},
      {"-9223372036854775809", std::nullopt},
      {"1e1001", std::nullopt},
      {"1e1000", std::nullopt},
      {"1e-1001", std::nullopt},
      {"10000e-1000", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {"1x", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"1.2.3", std::nullopt},
      {"12E+1", 120},
      {"0.000", 0},
      // ---- former faults ----
      {"0e1001", 0},
      {"-0e1001", 0},
      {"0e99999999999999999999999", 0},
      {"0.000000000000000000005e21", 5},
      {"000000000000000000000000012", 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_integer_number(c.text), c.want);
  }
}

// Prints the mantissa in decimal, then "s" and the scale. The negation is done in unsigned 128-bit
// arithmetic, so no signed negation overflows, and the do-while prints "0" for a zero mantissa.
std::string dec(const std::optional<DecimalNumber>& d) {
  if (!d) return "none";
  const bool negative = d->mantissa < 0;
  unsigned __int128 m = negative ? -static_cast<unsigned __int128>(d->mantissa)
                                 : static_cast<unsigned __int128>(d->mantissa);
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
    m /= 10;
  } while (m != 0);
  return (negative ? "-" : "") + digits + "s" + std::to_string(d->scale);
}

TEST(ParseDecimalNumber, Table) {
  struct Case {
    std::string_view text;
    std::string_view want;  // mantissa "s" scale, or "none"
  };
  // The value equals mantissa × 10^-scale. Trailing zeros are stripped while the scale is
  // positive, and a negative scale is folded into the mantissa, giving scale 0. The mantissa must
  // stay within 2^127−1 and the scale within 4294967295. For 1.25e-3 the digits are 125 with 2
  // fraction digits, so the scale is 2 − (−3) = 5.
  constexpr Case kCases[] = {
      {"1.50", "15s1"},
      {"2.000", "2s0"},
      {"0.0", "0s0"},
      {"12e3", "12000s0"},
      {"1.25e-3", "125s5"},
      {"-0.10", "-1s1"},
      {"1e39", "none"},
      {"1e38", "100000000000000000000000000000000000000s0"},
      {"2e38", "none"},  // 39 digits, but above the largest 128-bit mantissa
      {"170141183460469231731687303715884105727", "170141183460469231731687303715884105727s0"},
      {"170141183460469231731687303715884105728", "none"},
      {"1234567890123456789012345678901234567890", "none"},
      {"5e-4294967295", "5s4294967295"},
      {"5e-4294967296", "none"},
      {"1e-9223372036854775808", "none"},  // the scale overflows
      {"1e9223372036854775807", "none"},
      {"1e9223372036854775808", "none"},  // the exponent overflows
      {"1e-1001", "1s1001"},              // exponents are read as 64-bit values
      {"1e", "none"},
      // ---- former faults ----
      {"0e1001", "0s0"},
      {"-0e99999999999999999999", "0s0"},
      {"0.000000000000000000005e21", "5s0"},
      {"0.000000000000000000000000000000000000000000012345", "12345s48"},
      {"00000000000000000000000000000000000000001e38", "100000000000000000000000000000000000000s0"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(dec(parse_decimal_number(c.text)), c.want);
  }
}

TEST(IsIntegralNumber, Table) {
  struct Case {
    std::string_view text;
    bool want;
  };
  // Exact integrality at any exponent size; malformed text is not integral.
  constexpr Case kCases[] = {
      {"3.000", true},
      {"3.001", false},
      {"0.0e-5", true},
      {"1e-1", false},
      {"1e400", true},
      {"-3", true},
      {"30e-1", true},
      {"31e-1", false},
      {"1e99999999999999999999", true},
      {"1e-99999999999999999999", false},
      {"0e-99999999999999999999", true},
      {"x", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_integral_number(c.text), c.want);
  }
}

// A slow reference on digit strings. The exact value of a number text is kept as a digit string
// without leading zeros and a power of ten; each reader's answer follows from it by the rules the
// readers document.
struct Exact {
  bool negative = false;
  std::string digits;        // all mantissa digits, leading zeros removed (empty for zero)
  __int128 exponent = 0;     // the exponent as written
  std::size_t fraction = 0;  // fraction digits as written
  std::size_t int_digits = 0;
};

// Expects well-formed number text, as random_number produces. The exponent is accumulated in 128
// bits, which holds the at most 22 digits generated.
Exact exact_of(const std::string& text) {
  Exact x;
  std::string_view t = text;
  if (t.front() == '-') x.negative = true, t.remove_prefix(1);
  const std::size_t e = t.find_first_of("eE");
  const std::string_view mantissa = t.substr(0, e);
  const std::size_t dot = mantissa.find('.');
  const std::string int_part(mantissa.substr(0, dot));
  const std::string frac_part(dot == std::string_view::npos ? "" : mantissa.substr(dot + 1));
  // int_digits and fraction count digits as written, leading and trailing zeros included.
  x.int_digits = int_part.size();
  x.fraction = frac_part.size();
  if (e != std::string_view::npos) {
    std::string_view exp = t.substr(e + 1);
    bool neg = false;
    if (exp.front() == '+' || exp.front() == '-') neg = exp.front() == '-', exp.remove_prefix(1);
    for (const char c : exp) x.exponent = x.exponent * 10 + (c - '0');
    if (neg) x.exponent = -x.exponent;
  }
  const std::string all = int_part + frac_part;
  const std::size_t lead = all.find_first_not_of('0');
  // The integer and fraction digits are joined and their leading zeros removed, so a zero value
  // leaves digits empty.
  x.digits = lead == std::string::npos ? "" : all.substr(lead);
  return x;
}

// Decimal text of an unsigned value held in a digit string, compared as strings.
bool digits_at_most(const std::string& d, std::string_view max) {
  // For digit strings without leading zeros, a shorter string is smaller, and strings of equal
  // length compare as numbers when compared lexicographically.
  return d.size() < max.size() || (d.size() == max.size() && d <= max);
}

std::optional<std::int64_t> reference_integer(const Exact& x) {
  // Zero is accepted before the exponent bound is applied, so 0e1001 reads as 0.
  if (x.digits.empty()) return 0;
  if (x.exponent > 1000 || x.exponent < -1000) return std::nullopt;
  // For 100e-2 the digits are "100" and the shift is −2. The last two digits are zeros and are
  // cut, leaving 1.
  const __int128 shift = x.exponent - static_cast<__int128>(x.fraction);  // value = digits·10^shift
  std::string d = x.digits;
  if (shift >= 0) {
    d.append(static_cast<std::size_t>(shift), '0');
  } else {
    const auto cut = static_cast<std::size_t>(-shift);
    // Cutting more digits than exist leaves a non-zero digit after the point.
    if (cut > d.size()) return std::nullopt;  // a non-zero digit after the point
    if (d.find_first_not_of('0', d.size() - cut) != std::string::npos) return std::nullopt;
    d.resize(d.size() - cut);
  }
  // Twenty or more digits exceed every int64 magnitude.
  if (d.size() >= 20) return std::nullopt;
  // A negative value may reach one more than the positive maximum.
  const std::string_view max = x.negative ? "9223372036854775808" : "9223372036854775807";
  if (!digits_at_most(d, max)) return std::nullopt;
  const unsigned long long magnitude = std::stoull(d);
  // The negation goes through 128 bits, so the magnitude of INT64_MIN does not overflow.
  if (x.negative) return static_cast<std::int64_t>(-static_cast<__int128>(magnitude));
  return static_cast<std::int64_t>(magnitude);
}

std::string reference_decimal(const Exact& x) {
  // Zero is "0s0" whatever its sign or exponent.
  if (x.digits.empty()) return "0s0";
  if (x.exponent > INT64_MAX || x.exponent < INT64_MIN) return "none";
  // scale = fraction digits − exponent, so 1.25e-3 gives 2 − (−3) = 5.
  const __int128 scale = static_cast<__int128>(x.fraction) - x.exponent;
  if (scale > INT64_MAX || scale < INT64_MIN) return "none";
  std::string d = x.digits;
  constexpr std::string_view kMax = "170141183460469231731687303715884105727";
  // The significant digits must fit the 128-bit mantissa before any shift.
  if (d.size() > 39 || !digits_at_most(d, kMax)) return "none";
  if (scale < 0) {
    // A negative scale appends zeros to the mantissa. For 2e38 that makes 39 digits, which are
    // allowed, but the value exceeds 2^127−1 and the check below refuses it.
    if (static_cast<__int128>(d.size()) - scale > 39) return "none";
    d.append(static_cast<std::size_t>(-scale), '0');
    if (!digits_at_most(d, kMax)) return "none";
    return (x.negative ? "-" : "") + d + "s0";
  }
  // The scale bound applies before trailing zeros are stripped, so 5e-4294967296 is refused even
  // though its mantissa is 5.
  if (scale > UINT32_MAX) return "none";
  auto s = static_cast<std::uint64_t>(scale);
  while (s > 0 && d.back() == '0') d.pop_back(), --s;
  return (x.negative ? "-" : "") + d + "s" + std::to_string(s);
}

bool reference_integral(const Exact& x) {
  if (x.digits.empty()) return true;
  // Counts the trailing zeros among the significant digits.
  const std::size_t trailing = x.digits.size() - 1 - x.digits.find_last_not_of('0');
  // The value is integral when exponent − fraction digits + trailing zeros ≥ 0. For 30e-1 that is
  // −1 − 0 + 1 = 0, true; for 31e-1 it is −1, false.
  return x.exponent - static_cast<__int128>(x.fraction) + static_cast<__int128>(trailing) >= 0;
}

std::string random_number(std::mt19937_64& rng) {
  // Draws 1 to max_len digits. With zeros set, about a third of the draws are forced to '0',
  // giving runs of zeros and trailing zeros.
  auto digits = [&](std::size_t max_len, bool zeros) {
    std::string s;
    const std::size_t n = 1 + rng() % max_len;
    for (std::size_t i = 0; i < n; ++i) {
      s.push_back(static_cast<char>('0' + (zeros && rng() % 3 == 0 ? 0 : rng() % 10)));
    }
    return s;
  };
  std::string t;
  if (rng() % 2) t += '-';
  // Leading zeros and long runs of zeros reach the digit bounds from both sides.
  if (rng() % 4 == 0) t += std::string(rng() % 25, '0');
  // The integer part is 1 to 45 digits a third of the time and 1 to 12 otherwise.
  t += digits(rng() % 3 == 0 ? 45 : 12, true);
  if (rng() % 2) {
    t += '.';
    t += digits(rng() % 3 == 0 ? 45 : 8, true);
  }
  if (rng() % 2) {
    t += rng() % 2 ? 'e' : 'E';
    const auto sign = rng() % 3;
    if (sign == 1) t += '+';
    if (sign == 2) t += '-';
    // Exponents are 1 to 22 digits, or 995 to 1004, or 0 to 44, optionally signed with '+' or '-'.
    const auto kind = rng() % 8;
    if (kind == 0) {
      t += digits(22, false);  // beyond 64 bits at times
    } else if (kind == 1) {
      t += std::to_string(995 + rng() % 10);  // around the integer reader's exponent bound
    } else {
      t += std::to_string(rng() % 45);
    }
  }
  return t;
}

TEST(NumberReaders, AgreeWithASlowDigitStringReference) {
  // Fixed seed. The loop is shortened under AddressSanitizer, whose checks slow each parse.
  std::mt19937_64 rng(0x5eed'd1c);
#ifdef __SANITIZE_ADDRESS__
  constexpr int kIterations = 40'000;
#else
  constexpr int kIterations = 200'000;
#endif
  for (int i = 0; i < kIterations; ++i) {
    const std::string text = random_number(rng);
    SCOPED_TRACE(text);
    const Exact x = exact_of(text);
    // All three readers see the same text and must each match their reference; the first mismatch
    // stops the test with the text traced.
    ASSERT_EQ(parse_integer_number(text), reference_integer(x));
    ASSERT_EQ(dec(parse_decimal_number(text)), reference_decimal(x));
    ASSERT_EQ(is_integral_number(text), reference_integral(x));
  }
}

// ---- literals and the canonical writer ---------------------------------------------------------

TEST(AstToLiteral, Table) {
  struct Case {
    std::string_view document;
    AstLiteralTag tag;
    ScalarLit value;
  };
  // Numbers become Integer only when integral and within int64; other numbers are
  // NotRepresentable. Strings keep embedded NUL bytes. Arrays and objects become Json literals in
  // canonical text, with member order and duplicate members kept as in the source.
  const Case cases[] = {
      {"null", AstLiteralTag::Null, ScalarLit::null()},
      {"true", AstLiteralTag::Bool, ScalarLit::boolean(true)},
      {"false", AstLiteralTag::Bool, ScalarLit::boolean(false)},
      {"-12", AstLiteralTag::Integer, ScalarLit::integer(-12)},
      {"1.2e1", AstLiteralTag::Integer, ScalarLit::integer(12)},
      {"0e1001", AstLiteralTag::Integer, ScalarLit::integer(0)},
      {"3.5", AstLiteralTag::NotRepresentable, ScalarLit::null()},
      {"1e20", AstLiteralTag::NotRepresentable, ScalarLit::null()},
      {R"("a\u0000b")", AstLiteralTag::String, ScalarLit::str(std::string("a\0b", 3))},
      {R"([1, {"b": 2, "a": "x\ny"}])", AstLiteralTag::Json,
       ScalarLit::json(R"([1,{"b":2,"a":"x\ny"}])")},
      {R"({ "k" : [ ] , "k" : { } })", AstLiteralTag::Json, ScalarLit::json(R"({"k":[],"k":{}})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    const SchemaAst doc = parse(c.document);
    const auto got = ast_to_literal(doc.root());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->tag, c.tag);
    // For NotRepresentable numbers only the tag is checked, not the value.
    if (c.tag != AstLiteralTag::NotRepresentable) {
      EXPECT_EQ(got->value, c.value);
      // For the other tags the literal's kind has the same numeric value as its tag.
      EXPECT_EQ(static_cast<int>(got->value.kind), static_cast<int>(c.tag));
    }
  }
}

TEST(WriteJsonString, EscapesExactly) {
  struct Case {
    std::string_view text, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"\"\\", R"("\"\\")"},
      {std::string_view("\0\x01\x1f\x0b", 4), R"("\u0000\u0001\u001f\u000b")"},
      {"/\x7f\xC3\xA9\xF0\x9F\x98\x80", "\"/\x7f\xC3\xA9\xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) {
    // The output starts with "x" to show the writer appends and leaves earlier content alone.
    std::string out = "x";
    ASSERT_TRUE(write_json_string(c.text, out).has_value());
    EXPECT_EQ(std::string_view(out).substr(1), c.want);
    EXPECT_EQ(out.front(), 'x');
  }
}

TEST(WriteCanonicalJson, IsAFixedPointOnGeneratedDocuments) {
  std::mt19937_64 rng(0xcafe);
  // Canonical text must re-parse to the same tree, and writing that tree again must give identical
  // text.
  for (int i = 0; i < 400; ++i) {
    ast_test::JsonGenerator gen(rng, ast_test::GenOptions{});
    const std::string source = gen.document();
    SCOPED_TRACE(source);
    const SchemaAst doc = parse(source);
    const std::string once = canonical(doc.root());
    const SchemaAst reread = parse(once);
    ASSERT_TRUE(ast_test::same_tree(reread.root(), doc.root()));
    ASSERT_EQ(canonical(reread.root()), once);
  }
}

// ---- digit groups ------------------------------------------------------------------------------

TEST(DigitGroupRegex, Table) {
  // The whole group is optional. Bounds render as {min,max}, as {n} when the two are equal, and as
  // {min,} when there is no maximum.
  EXPECT_EQ(digit_group_regex("\\.", {2, 5}), "(?:\\.[0-9]{2,5})?");
  EXPECT_EQ(digit_group_regex("\\.", {3, std::nullopt}), "(?:\\.[0-9]{3,})?");
  EXPECT_EQ(digit_group_regex("\\.", {1, 1}), "(?:\\.[0-9]{1})?");
  EXPECT_EQ(digit_group_regex(kExponentDigitPrefix, {0, 4294967295u}),
            "(?:[eE][+-]?[0-9]{0,4294967295})?");
}

// Former fault: the exponent prefix required a sign, so a group meant for "1e5" refused it.
TEST(DigitGroupRegex, ExponentPrefixTakesAnOptionalSign) {
  std::string regex(1, '1');
  regex += digit_group_regex(kExponentDigitPrefix, {1, 2});
  const auto dfa = from_regex(regex);
  ASSERT_TRUE(dfa.has_value()) << dfa.error();
  // With at most 2 exponent digits, 1e555 fails. The group cannot match without its "e", so 1+5
  // fails too.
  for (const std::string_view ok : {"1", "1e5", "1E+5", "1e-55"}) EXPECT_TRUE(dfa->matches(ok));
  for (const std::string_view bad : {"1e", "1e+", "1e555", "1+5"}) EXPECT_FALSE(dfa->matches(bad));
  const auto fraction = from_regex(
      std::string(1, '1').append(digit_group_regex(kFractionDigitPrefix, {2, std::nullopt})));
  ASSERT_TRUE(fraction.has_value());
  // A fraction group of at least 2 digits refuses 1.2. 1x25 shows the prefix matches only a
  // literal dot.
  EXPECT_TRUE(fraction->matches("1.25"));
  EXPECT_FALSE(fraction->matches("1.2"));
  EXPECT_FALSE(fraction->matches("1x25"));
}

// ---- "$ref" collection -------------------------------------------------------------------------

TEST(CollectRefStrings, Table) {
  struct Case {
    std::string_view document;
    std::vector<std::string> want;
  };
  // "$ref" strings are collected from schema positions in document order. Values under definitions
  // and $defs at schema level are skipped, as are data keywords (default, examples, enum, const),
  // non-string "$ref" values and anything inside a "$ref" value. Names under properties,
  // patternProperties and dependentSchemas are property names, so their values are schemas even
  // when named like keywords. Under dependencies, object values are schemas and arrays are not.
  const Case cases[] = {
      {R"({"$ref":"#/a","definitions":{"b":{"$ref":"#/c"}},"items":{"$ref":"#/d"}})",
       {"#/a", "#/d"}},
      {R"({"$defs":{"x":{"$ref":"#/c"}},"allOf":[{"$ref":"1"},{"not":{"$ref":"2"}}]})", {"1", "2"}},
      {R"({"$ref":5,"anyOf":[{"$ref":{"$ref":"#/x"}}]})", {}},
      {R"([{"$ref":"a"},[{"$ref":"b"}]])", {"a", "b"}},
      {R"({"default":{"$ref":"#/x"},"examples":[{"$ref":"#/y"}],"enum":[{"$ref":"#/z"}]})", {}},
      {R"({"properties":{"$ref":"#/p"}})", {}},  // a property named "$ref", not a reference
      {R"({"patternProperties":{"^a":{"$ref":"#/pp"}},"dependentSchemas":{"$defs":{"$ref":"#/ds"}}})",
       {"#/pp", "#/ds"}},
      {R"({"dependencies":{"enum":{"$ref":"#/dep"},"x":["a"]}})", {"#/dep"}},
      {R"({"properties":{"p":{"properties":{"definitions":{"definitions":{"$ref":"#/no"}}}}}})",
       {}},
      // ---- former faults: definitions were skipped as property names, and references
      // inside data were collected ----
      {R"({"properties":{"definitions":{"$ref":"#"}}})", {"#"}},
      {R"({"const":{"$ref":"#/x"}})", {}},
      {R"({"properties":{"const":{"$ref":"#/c"},"$defs":{"$ref":"#/d"}}})", {"#/c", "#/d"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    const SchemaAst doc = parse(c.document);
    // The vector starts with a sentinel so the test checks that references are appended after
    // existing entries.
    std::vector<std::string> got{"kept"};
    ASSERT_TRUE(collect_ref_strings(doc.root(), got).has_value());
    std::vector<std::string> want{"kept"};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(got, want);
  }
}

// ---- clones
// --------------------------------------------------------------------------------------

TEST(CloneAstNode, DeepCopiesOutliveTheirSource) {
  std::mt19937_64 rng(0xc10e);
  for (int i = 0; i < 200; ++i) {
    ast_test::JsonGenerator gen(rng, ast_test::GenOptions{});
    const std::string source = gen.document();
    SCOPED_TRACE(source);
    // Held in an optional so the source can be destroyed while its clones are still in use.
    std::optional<SchemaAst> doc(parse(source));
    AstNode sub = doc->root();
    while (sub.size() > 0 && rng() % 2) sub = sub.child(rng() % sub.size());
    const std::string want = canonical(sub);
    auto whole = clone_ast_node(doc->root());
    auto part = clone_ast_node(sub);
    ASSERT_TRUE(whole.has_value() && part.has_value());
    ASSERT_TRUE(ast_test::same_tree(whole->root(), doc->root()));
    // A clone of a subtree holds no more nodes than the whole document.
    EXPECT_LE(part->node_count(), doc->node_count());
    // Destroying the source first shows the clones own their storage.
    doc.reset();
    EXPECT_EQ(canonical(part->root()), want);
    // The cloned subtree's root carries no member key, even when it was an object member in the
    // source.
    EXPECT_TRUE(part->root().member_key().empty());
  }
}

// ---- depth
// ---------------------------------------------------------------------------------------

// Runs `body` on a thread with a 512 KiB stack, as a host thread might give us.
template <class F>
void on_small_stack(F body) {
  // The stack size must be set on the attributes before the thread is created.
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 512 * 1024), 0);
  pthread_t thread;
  // A captureless lambda converts to the plain function pointer pthread_create needs; it calls the
  // body through the pointer passed as arg.
  auto trampoline = [](void* arg) -> void* {
    (*static_cast<F*>(arg))();
    return nullptr;
  };
  // The body is passed by address, which is sound because the thread is joined before this
  // function returns and body goes out of scope.
  ASSERT_EQ(pthread_create(&thread, &attr, trampoline, &body), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(TreeWalks, DeepestNestingOnASmallStack) {
  // 1,023 levels alternating objects and arrays around a reference object: exactly as deep as
  // the reader allows.
  std::string open, close;
  // Even levels open an object member "a" and odd levels open an array, and each closer is
  // recorded in opening order. With the reference object inside, the document reaches
  // kMaxJsonNestingDepth levels.
  for (std::uint32_t i = 0; i + 1 < kMaxJsonNestingDepth; ++i) {
    open += i % 2 ? "[" : "{\"a\":";
    close.push_back(i % 2 ? ']' : '}');
  }
  // Reversing the closers makes them match their openers innermost first.
  std::reverse(close.begin(), close.end());
  const std::string text = open + R"({"$ref":"#/deep"})" + close;
  std::string deepest;
  // The pointer to the innermost "$ref" follows the same alternation: "/a" for object levels and
  // "/0" for array levels.
  for (std::uint32_t i = 0; i + 1 < kMaxJsonNestingDepth; ++i) deepest += i % 2 ? "/0" : "/a";
  deepest += "/$ref";
  auto doc = parse_document(text, kUnlimitedAstBudget, kUnlimitedAstBudget);
  ASSERT_TRUE(doc.has_value()) << doc.error();
  const AstNode root = doc->root.root();
  bool ok = false;
  // Every tree walk runs on the small stack. ok is written on that thread and read only after the
  // join.
  on_small_stack([&] {
    LocationIndex index;
    std::string out;
    std::vector<std::string> refs;
    auto copy = clone_ast_node(root);
    // The input has no whitespace and each object has one member, so its canonical text must equal
    // the input byte for byte.
    ok = build_location_index(root, "", index).has_value() &&
         write_canonical_json(root, out).has_value() && out == text &&
         collect_ref_strings(root, refs).has_value() && refs.size() == 1 && copy.has_value() &&
         ast_test::same_tree(copy->root(), root) &&
         index.pointers.find(deepest).has_value();
  });
  EXPECT_TRUE(ok);
}

}  // namespace
}  // namespace velquarix
