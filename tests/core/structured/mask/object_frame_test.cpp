// Object frames on sessions: punctuation, duplicate keys, closed objects and their key probes,
// the object-level rules at the closing brace, the limits, the evaluated sets, pooling, and the
// faults of key storage across one token.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/automaton/regex_road.hpp"
#include "core/frontend/json_schema/compile_schema.hpp"
#include "core/mask/bitmask.hpp"
#include "core/structured/mask/structured_mask.hpp"
#include "core/structured/plan/compile_structured_plan.hpp"
#include "core/structured/session/byte_step.hpp"
#include "core/structured/session/evaluated_set.hpp"
#include "core/structured/session/object_frame.hpp"
#include "core/structured/session/structured_session.hpp"
#include "tests/core/structured/session/session_test_support.hpp"
#include "tests/support/small_vocabulary.hpp"

namespace velquarix {
namespace {

std::shared_ptr<const StructuredPlanHandle> object_plan(std::string_view schema,
                                                        const StructuredLimits& limits = {}) {
  auto lowered = compile_schema(schema, LoweringOptions{});
  EXPECT_TRUE(lowered.has_value()) << schema;
  if (!lowered) return nullptr;
  auto plan = detail::compile_structured_plan(lowered->ir, limits, detail::PlanBuildOptions{true});
  EXPECT_TRUE(plan.has_value()) << schema << ": " << (plan ? "" : fmt_engine_error(plan.error()));
  if (!plan) return nullptr;
  return *plan;
}

StructuredSession session_on(const std::shared_ptr<const StructuredPlanHandle>& plan) {
  auto s = new_structured_session(plan);
  EXPECT_TRUE(s.has_value());
  return std::move(*s);
}

StructuredResult<bool> commit(StructuredSession& s, std::string_view text) {
  return commit_token_bytes(s, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// Takes `text` in tokens of `step` bytes (0: one token): nothing on an error, else whether every
// token was taken and the value is complete.
std::optional<bool> run(const std::shared_ptr<const StructuredPlanHandle>& plan,
                        std::string_view text, std::size_t step = 1) {
  StructuredSession s = session_on(plan);
  if (step == 0) step = text.size();
  for (std::size_t at = 0; at < text.size(); at += step) {
    const auto r = commit(s, text.substr(at, step));
    if (!r) {
      ADD_FAILURE() << text << ": " << fmt_structured_error(r.error());
      return std::nullopt;
    }
    if (!*r) return false;
  }
  return s.root->value_complete != 0 && s.root->accepting != 0;
}

// The index of the first byte refused when `text` is fed a byte a token; -1 when all are taken.
StructuredRuntimeError limit_of(const StructuredError& e) {
  return e.is_limit() ? std::get<StructuredRuntimeError>(e.value) : StructuredRuntimeError{};
}

int refused_at(const std::shared_ptr<const StructuredPlanHandle>& plan, std::string_view text) {
  StructuredSession s = session_on(plan);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto r = commit(s, text.substr(i, 1));
    EXPECT_TRUE(r.has_value()) << text;
    if (!r || !*r) return static_cast<int>(i);
  }
  return -1;
}

TEST(ObjectFrame, DocumentsUnderTheirSchemas) {
  struct Case {
    const char* schema;
    const char* text;
    bool valid;
  };
  const Case cases[] = {
      {R"({"type":"object","properties":{"a":{"type":"integer"}},"required":["a"]})", "{}", false},
      {R"({"type":"object","properties":{"a":{"type":"integer"}},"required":["a"]})", R"({"a":1})",
       true},
      {R"({"type":"object","properties":{"a":{"type":"integer"}}})", "{ }", true},
      {R"({"type":"object","properties":{"a":{"type":"integer"}}})", R"({"a":1,})", false},
      {R"({"type":"object","properties":{"a":{"type":"integer"}}})", R"({"a":1,"a":2})", false},
      {R"({"type":"object","properties":{"a":{"type":"integer"}}})", R"({"b":1,"b":2})", false},
      {R"({"type":"object","properties":{"a":{"type":"integer"}}})", R"({"b":1,"c":[true]})", true},
      {R"({"type":"object","properties":{"a":{"type":"integer"}}})", R"({"a":"x"})", false},
      {R"({"type":"object","properties":{"a":{"type":"integer"},"b":{"type":"integer"}},)"
       R"("additionalProperties":false})",
       R"({"b":2, "a":1})", true},
      {R"({"type":"object","properties":{"a":{"type":"integer"},"b":{"type":"integer"}},)"
       R"("additionalProperties":false})",
       R"({"c":1})", false},
      {R"({"type":"object","maxProperties":2,"properties":{"a":{"type":"integer"}}})",
       R"({"a":1,"b":2})", true},
      {R"({"type":"object","maxProperties":2,"properties":{"a":{"type":"integer"}}})",
       R"({"a":1,"b":2,"c":3})", false},
      {R"({"type":"object","minProperties":2,"properties":{"a":{"type":"integer"}}})", R"({"a":1})",
       false},
      {R"({"type":"object","properties":{"a":{"type":"integer"}},"dependentRequired":{"a":["b"]}})",
       R"({"a":1})", false},
      {R"({"type":"object","properties":{"a":{"type":"integer"}},"dependentRequired":{"a":["b"]}})",
       R"({"a":1,"b":2})", true},
      {R"({"type":"object","properties":{"a":{"type":"integer"}},"dependentRequired":{"a":["b"]}})",
       R"({"b":1})", true},
      {R"({"type":"object","patternProperties":{"^x":{"type":"integer"}},)"
       R"("properties":{"a":{"type":"integer"}}})",
       R"({"xy":1,"z":"s"})", true},
      {R"({"type":"object","patternProperties":{"^x":{"type":"integer"}},)"
       R"("properties":{"a":{"type":"integer"}}})",
       R"({"xy":"s"})", false},
      {R"({"type":"object","properties":{"a":{"type":"integer"}},)"
       R"("additionalProperties":{"type":"string"}})",
       R"({"a":1,"b":"s"})", true},
      {R"({"type":"object","properties":{"a":{"type":"integer"}},)"
       R"("additionalProperties":{"type":"string"}})",
       R"({"b":1})", false},
      {R"({"type":"object","properties":{"\u00e9t\u00e9":{"type":"integer"}},)"
       R"("additionalProperties":false})",
       R"({"\u00e9t\u00e9":1})", true},
  };
  for (const Case& c : cases) {
    const auto plan = object_plan(c.schema);
    ASSERT_NE(plan, nullptr);
    ASSERT_EQ(plan->plan->node(plan->plan->root).kind(), NodePlanKind::Object) << c.schema;
    for (const std::size_t step : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
      EXPECT_EQ(run(plan, c.text, step), std::optional<bool>(c.valid))
          << c.schema << "\n  " << c.text << " in tokens of " << step;
    }
  }
}

TEST(ObjectFrame, DeadEndsAreRefusedAtTheirFirstByte) {
  struct Case {
    const char* schema;
    const char* text;
    int refused;
  };
  const Case cases[] = {
      // No admissible name begins with c.
      {R"({"type":"object","properties":{"a":{"type":"integer"},"b":{"type":"integer"}},)"
       R"("additionalProperties":false})",
       R"({"c)", 2},
      // Both names used: no further member.
      {R"({"type":"object","properties":{"a":{"type":"integer"},"b":{"type":"integer"}},)"
       R"("additionalProperties":false})",
       R"({"a":1,"b":2,)", 12},
      {R"({"type":"object","maxProperties":2,"properties":{"a":{"type":"integer"}}})",
       R"({"a":1,"b":2,)", 12},
      // maxProperties 0: the quote would lead nowhere.
      {R"({"type":"object","maxProperties":0,"properties":{"a":{"type":"integer"}}})", R"({")", 1},
      // A name whose schema is false is never offered, nor one a false pattern matches.
      {R"({"type":"object","properties":{"ab":false,"ac":{"type":"integer"}},)"
       R"("additionalProperties":false})",
       R"({"ab)", 3},
      {R"({"type":"object","properties":{"ab":{"type":"integer"},"ac":{"type":"integer"}},)"
       R"("patternProperties":{"^ab$":false},)"
       R"("additionalProperties":false})",
       R"({"ab)", 3},
      // Repeated names are refused at their closing quote.
      {R"({"type":"object","properties":{"a":{"type":"integer"}}})", R"({"a":1,"a")", 9},
      {R"({"type":"object","properties":{"a":{"type":"integer"}}})", R"({"b":1,"b")", 9},
  };
  for (const Case& c : cases) {
    const auto plan = object_plan(c.schema);
    ASSERT_NE(plan, nullptr);
    EXPECT_EQ(refused_at(plan, c.text), c.refused) << c.schema << "\n  " << c.text;
  }
  const auto empty =
      object_plan(R"({"type":"object","maxProperties":0,"properties":{"a":{"type":"integer"}}})");
  EXPECT_EQ(run(empty, "{}"), std::optional<bool>(true));
}

// The session of `schema` after `text`; the object frame is frame 0.
struct Probed {
  std::shared_ptr<const StructuredPlanHandle> plan;
  std::optional<StructuredSession> session;
  Probed(std::string_view schema, std::string_view text) : plan(object_plan(schema)) {
    session.emplace(session_on(plan));
    const auto r = commit(*session, text);
    EXPECT_TRUE(r.has_value() && *r) << text;
  }
  SessionState& state() { return *session->root; }
  std::uint8_t probe(std::string_view prefix, std::uint32_t c) {
    return probe_char_key(state(), 0,
                          {reinterpret_cast<const std::uint8_t*>(prefix.data()), prefix.size()}, c);
  }
};

TEST(ObjectKeyProbes, KnownNamesPatternsAndPartialCharacters) {
  constexpr const char* kAbAc =
      R"({"type":"object","properties":{"ab":{"type":"integer"},"ac":{"type":"integer"}},)"
      R"("additionalProperties":false})";
  {
    Probed p(kAbAc, "{");
    EXPECT_EQ(p.probe("a", 'b'), 1);
    EXPECT_EQ(p.probe("a", 'd'), 0);
    EXPECT_EQ(key_range_viable(p.state(), 0, {}, 'a', 'a'), 1);
    EXPECT_EQ(key_range_viable(p.state(), 0, {}, 'b', 'z'), 0);
  }
  {
    Probed p(kAbAc, R"({"ab":1,)");
    EXPECT_EQ(p.probe("a", 'b'), 0);
    EXPECT_EQ(p.probe("a", kNoCodePoint), 1);
  }
  {
    Probed p(R"({"type":"object","properties":{"a":{"type":"integer"}}})", "{");
    EXPECT_EQ(p.probe("zz", 'q'), 2);  // other keys are admitted
  }
  // Ten names for a closed pattern: the tenth used closes the object.
  const auto digits =
      object_plan(R"({"type":"object","patternProperties":{"^x[0-9]$":{"type":"integer"}},)"
                  R"("additionalProperties":false})");
  std::string text = "{";
  for (int i = 0; i < 10; ++i) {
    text += (i ? ",\"x" : "\"x") + std::to_string(i) + "\":1";
    if (i == 8) {
      EXPECT_EQ(refused_at(digits, text + ","), -1);
    }
  }
  EXPECT_EQ(refused_at(digits, text + ","), static_cast<int>(text.size()));
  EXPECT_EQ(run(digits, text + "}"), std::optional<bool>(true));
  // A used name is refused as soon as its last character is typed again.
  EXPECT_EQ(refused_at(digits, R"({"x1":1,"x1")"), 10);
  EXPECT_EQ(refused_at(digits, R"({"x1":1,"x12)"), 10);
  EXPECT_EQ(refused_at(digits, R"({"x1":1,"x2":1})"), -1);

  // A pending high surrogate: the 1,024 low halves are tried.
  const auto emoji = object_plan(
      R"({"type":"object","properties":{"\ud83d\ude00":{"type":"integer"},"a":{"type":"integer"}},)"
      R"("additionalProperties":false})");
  EXPECT_EQ(refused_at(emoji, R"({"\ud83d\ude00":1})"), -1);
  EXPECT_EQ(refused_at(emoji, R"({"\ud83d\ude01)"), 13);
  {
    Probed p(R"({"type":"object","properties":{"\ud83d\ude00":{"type":"integer"},)"
             R"("a":{"type":"integer"}},)"
             R"("additionalProperties":false})",
             R"({"\ud83d)");
    EXPECT_EQ(key_can_continue(p.state(), 0), 1);
  }
  EXPECT_EQ(
      refused_at(object_plan(R"({"type":"object","properties":{"\ud83d\ude00x":{"type":"integer"},)"
                             R"("\u00e9":{"type":"integer"}},"additionalProperties":false})"),
                 R"({"\ud83c)"),
      7);
  // After a backslash an escape can still produce the next character, also when the only name
  // is already present: the duplicate is refused at its closing quote.
  constexpr const char* kAb =
      R"({"type":"object","properties":{"ab":{"type":"integer"}},"additionalProperties":false})";
  {
    Probed p(kAb, R"({"a\)");
    EXPECT_EQ(key_can_continue(p.state(), 0), 1);
  }
  EXPECT_EQ(refused_at(object_plan(kAb), R"({"ab":1,)"), 7);
  EXPECT_EQ(refused_at(object_plan(kAb), R"({"a\u0062":1})"), -1);
  EXPECT_EQ(refused_at(object_plan(kAb), R"({"a\u0063)"), 8);
}

// A key cut inside a character under a closed pattern-keyed object: the candidates that complete
// it are judged as runs (refused whole when no known name and no live automaton path continues
// the key; taken whole when the automaton is live and no known name or present key begins with
// the key), and one by one where the automaton is live otherwise, since the names it accepts may
// all be used up. Each case against the probes of every candidate, and against the byte's
// verdict.
TEST(ObjectKeyProbes, PartialCharactersUnderPatternKeysAnswerAsTheirProbes) {
  const auto closed = [](std::string_view pattern, std::string_view properties = "") {
    return std::string(R"({"type":"object","properties":{)") + std::string(properties) +
           R"(},"patternProperties":{")" + std::string(pattern) +
           R"(":{"type":"integer"}},"additionalProperties":false})";
  };
  struct Case {
    std::string schema;
    std::string text;      // up to the key's cut character
    std::uint32_t lo, hi;  // the code points that complete it
    std::uint8_t verdict;
  };
  const std::vector<Case> cases = {
      // Some e-acute completes the 0xC3 lead byte.
      {closed("^[a-z\\u00e9]+$"), "{\"a\xC3", 0xC0, 0xFF, 1},
      // No completion keeps the automaton live.
      {closed("^[a-z_]+$"), "{\"a\xC3", 0xC0, 0xFF, 0},
      {closed("^[a-z_]+$"), "{\"first_name\":1,\"home\xE2", 0x2000, 0x2FFF, 0},
      // Live, but the one name of the run the pattern admits is taken ("a" is still open).
      {closed("^(\\u00e9|a)$"), "{\"\xC3\xA9\":1,\"\xC3", 0xC0, 0xFF, 0},
      {closed("^(\\u00e9|a)$"), "{\"\xC3", 0xC0, 0xFF, 1},
      // Live, but the one name of the run the pattern admits is a known name no value satisfies.
      {closed("^(\\u00e9|a)$", R"("\u00e9":false)"), "{\"\xC3", 0xC0, 0xFF, 0},
      // A known name continues where the pattern does not.
      {closed("^[a-z]+$", R"("a\u00e9":{"type":"integer"})"), "{\"a\xC3", 0xC0, 0xFF, 1},
      // Three hex digits of an escape: 16 candidates.
      {closed("^(\\u00e9|a)$"), "{\"\xC3\xA9\":1,\"\\u00e", 0xE0, 0xEF, 0},
      {closed("^[a-z_]+$"), "{\"\\u006", 0x60, 0x6F, 1},
  };
  for (const Case& c : cases) {
    const auto plan = object_plan(c.schema);
    ASSERT_NE(plan, nullptr) << c.schema;
    const std::string prefix = c.text.substr(0, c.text.find_last_of('"') + 1);
    std::string head;  // the key's characters before the cut one
    for (std::size_t i = prefix.size(); i < c.text.size(); ++i) {
      const auto b = static_cast<unsigned char>(c.text[i]);
      if (b == '\\' || b >= 0xC0) break;
      head.push_back(c.text[i]);
    }
    {
      Probed p(c.schema, prefix + head);
      std::uint8_t any = 0;
      for (std::uint32_t cp = c.lo; cp <= c.hi && any == 0; ++cp) {
        any = p.probe(head, cp) != 0 ? 1 : 0;
      }
      EXPECT_EQ(any, c.verdict) << c.schema << "\n  " << c.text;
    }
    EXPECT_EQ(refused_at(plan, c.text), c.verdict == 1 ? -1 : static_cast<int>(c.text.size()) - 1)
        << c.schema << "\n  " << c.text;
  }
}

// Key bytes narrow the sorted names by searching; a scan of every open name is the reference. On
// closed objects of many names that share prefixes (one of them already present), the mask at
// random key prefixes holds exactly the tokens that keep the key a prefix of an open name, or end
// it on one with the quote.
TEST(ObjectKeyProbes, ManyNamesNarrowExactlyAsAScanWould) {
  std::mt19937_64 rng(49);
  const std::string alphabet = "abc";
  const auto random_text = [&](std::size_t max_length) {
    std::string t;
    const std::size_t n = 1 + rng() % max_length;
    for (std::size_t i = 0; i < n; ++i) t.push_back(alphabet[rng() % alphabet.size()]);
    return t;
  };
  for (int round = 0; round < 12; ++round) {
    std::vector<std::string> names;
    const std::size_t count = 2 + rng() % 40;
    while (names.size() < count) {
      std::string n = random_text(5);
      if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
    }
    std::string schema = R"({"type":"object","additionalProperties":false,"properties":{)";
    for (std::size_t i = 0; i < names.size(); ++i) {
      schema += (i == 0 ? "\"" : ",\"") + names[i] + "\":{\"type\":\"integer\"}";
    }
    schema += "}}";
    const auto plan = object_plan(schema);
    ASSERT_NE(plan, nullptr);
    std::vector<std::string> tokens;
    while (tokens.size() < 60) {
      std::string t = random_text(3);
      if (rng() % 3 == 0) t += '"';
      if (std::find(tokens.begin(), tokens.end(), t) == tokens.end()) tokens.push_back(t);
    }
    const auto v = test_support::small_vocabulary(tokens);
    ASSERT_TRUE(v.has_value());
    const std::string present = names[rng() % names.size()];
    for (int trial = 0; trial < 8; ++trial) {
      // A prefix of some name, so the key position is reachable.
      const std::string& target = names[rng() % names.size()];
      const std::string prefix = target.substr(0, rng() % target.size());
      StructuredSession s = session_on(plan);
      const std::string head = "{\"" + present + "\":1,\"" + prefix;
      if (target == present && prefix.empty()) continue;
      const auto taken = commit(s, head);
      ASSERT_TRUE(taken.has_value());
      const bool open_prefix = std::any_of(names.begin(), names.end(), [&](const std::string& n) {
        return n != present && n.compare(0, prefix.size(), prefix) == 0;
      });
      ASSERT_EQ(*taken, open_prefix) << schema << " " << head;
      if (!*taken) continue;
      std::vector<std::uint8_t> out(4 * mask_words_for_width(v->handle.canonical->mask_width()));
      ASSERT_TRUE(compute_structured_mask(s, v->handle, v->trie.get(), out).has_value());
      for (std::size_t i = 0; i < tokens.size(); ++i) {
        const bool closes = tokens[i].back() == '"';
        const std::string key = prefix + tokens[i].substr(0, tokens[i].size() - (closes ? 1 : 0));
        const bool want = std::any_of(names.begin(), names.end(), [&](const std::string& n) {
          if (n == present) return false;
          return closes ? n == key : n.compare(0, key.size(), key) == 0;
        });
        const bool got = ((out[i / 8] >> (i % 8)) & 1) != 0;
        EXPECT_EQ(got, want) << schema << " after " << head << ", token " << tokens[i];
      }
    }
  }
}

// The printable bytes worth stepping in a key of a closed object with pattern names are those
// its key automaton stays live on, whatever another object's automaton with the same live classes
// but other bytes in them answered just before: asked in turn of objects whose patterns begin
// with different letters, at the key's start and then after its first letter, each printable
// byte but the quote and the backslash is in the set exactly where the object takes it.
TEST(ObjectKeyProbes, PrintableKeyBytesFollowEachObjectsOwnAutomaton) {
  const std::string_view schemas[] = {
      R"({"type":"object","patternProperties":{"^a":{}},"additionalProperties":false})",
      R"({"type":"object","patternProperties":{"^b":{}},"additionalProperties":false})",
      R"({"type":"object","patternProperties":{"^[a-c]x":{}},"additionalProperties":false})",
      R"({"type":"object","patternProperties":{"^\\d":{}},"additionalProperties":false})",
  };
  const std::string_view prefixes[] = {"{\"", "{\"a", "{\"b", "{\"5"};
  for (const std::string_view prefix : prefixes) {
    for (const int i : {0, 1, 0, 2, 1, 3, 2, 0, 3}) {
      const auto plan = object_plan(schemas[i]);
      ASSERT_NE(plan, nullptr);
      StructuredSession s = session_on(plan);
      const auto taken = commit(s, prefix);
      ASSERT_TRUE(taken.has_value());
      if (!*taken) continue;
      ByteSet bytes;
      ASSERT_TRUE(object_bytes_worth_stepping(*s.root, bytes)) << schemas[i] << " " << prefix;
      for (std::uint32_t b = 0x20; b < 0x80; ++b) {
        if (b == '"' || b == '\\') continue;
        const std::string next = std::string(prefix) + static_cast<char>(b);
        EXPECT_EQ(bytes.contains(b), refused_at(plan, next) == -1)
            << schemas[i] << " after " << prefix << ", byte " << b;
      }
    }
  }
}

TEST(ObjectFrame, Limits) {
  StructuredLimits limits;
  limits.key_bytes = 4;
  const auto plan =
      object_plan(R"({"type":"object","properties":{"a":{"type":"integer"}}})", limits);
  EXPECT_EQ(run(plan, R"({"abcd":1})"), std::optional<bool>(true));
  StructuredSession s = session_on(plan);
  ASSERT_TRUE(commit(s, R"({"abcd)").value_or(false));
  const auto over = commit(s, "e");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(limit_of(over.error()).kind, LimitKind::KeyBytes);
  EXPECT_EQ(limit_of(over.error()).observed, 5u);

  StructuredLimits work;
  work.mask_work = 5;
  const auto patterns = object_plan(
      R"({"type":"object","patternProperties":{"^a":{"type":"integer"},"b":{"type":"integer"}},)"
      R"("properties":{"q":{"type":"integer"}}})",
      work);
  EXPECT_EQ(run(patterns, R"({"ab":1})"), std::optional<bool>(true));  // 2 × 2
  StructuredSession p = session_on(patterns);
  ASSERT_TRUE(commit(p, R"({"abc")").value_or(false));
  const auto mask = commit(p, ":");
  ASSERT_FALSE(mask.has_value());
  EXPECT_EQ(limit_of(mask.error()), (StructuredRuntimeError{LimitKind::MaskWork, 6, 5}));
}

TEST(ObjectFrame, PropertyCountLimit) {
  const auto plan = object_plan(R"({"type":"object","properties":{"a":{"type":"integer"}}})");
  StructuredSession s = session_on(plan);
  const std::uint64_t limit = StructuredLimits{}.property_count;
  ASSERT_TRUE(commit(s, "{").value_or(false));
  for (std::uint64_t i = 0; i < limit; ++i) {
    const std::string member = (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
    ASSERT_TRUE(commit(s, member).value_or(false)) << i;
  }
  const auto over = commit(s, ",\"x\":0");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(limit_of(over.error()).kind, LimitKind::PropertyCount);
  EXPECT_EQ(limit_of(over.error()).observed, limit + 1);
  EXPECT_TRUE(commit(s, "}").value_or(false));
}

TEST(ObjectFrame, KeyStorageAcrossOneToken) {
  // One token holding a whole member and the closing brace of a root object: the key's buffer,
  // saved when the key began, is freed with the frame. The meter must end where a byte-a-token
  // run ends.
  const auto root = object_plan(R"({"type":"object","properties":{"a":{"type":"integer"}}})");
  const auto array = object_plan(R"({"type":"array","items":{"type":"object","properties":)"
                                 R"({"a":{"type":"integer"}}}})");
  struct Case {
    std::shared_ptr<const StructuredPlanHandle> plan;
    std::vector<std::string> tokens;
  };
  const Case cases[] = {
      {root, {R"({"a":1})"}},
      {root, {R"({"abc":1,"b":2})"}},
  };
  for (const Case& c : cases) {
    StructuredSession whole = session_on(c.plan);
    std::string text;
    for (const std::string& t : c.tokens) {
      ASSERT_TRUE(commit(whole, t).value_or(false)) << t;
      text += t;
    }
    StructuredSession bytes = session_on(c.plan);
    for (std::size_t i = 0; i < text.size(); ++i) {
      ASSERT_TRUE(commit(bytes, text.substr(i, 1)).value_or(false)) << text << " at " << i;
    }
    EXPECT_TRUE(whole.root->value_complete);
    EXPECT_FALSE(whole.root->meter.exhausted);
    // What stays charged apart from the stacks' capacity.
    const auto held = [](const SessionState& st) {
      return st.meter.current - kFrameSlotBytes * st.frames.capacity() -
             kLeaseSlotBytes * st.leases.capacity() -
             st.key_arena.text.capacity() - st.key_scratch.bytes.capacity();
    };
    EXPECT_EQ(held(*whole.root), held(*bytes.root)) << text;
  }
  // Closing one object and reading the next one's key in one token, many times over: the arena
  // is cut back for the closed objects and nothing stays charged per object.
  StructuredSession s = session_on(array);
  ASSERT_TRUE(commit(s, R"([{"a":1)").value_or(false));
  std::uint64_t warm = 0;
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(commit(s, R"(},{"b":)").value_or(false));
    ASSERT_TRUE(commit(s, "2").value_or(false));
    if (i == 4) warm = s.root->meter.current;
  }
  EXPECT_EQ(s.root->meter.current, warm);
  EXPECT_LE(s.root->key_arena.text.size(), 2u);
  EXPECT_TRUE(commit(s, "}]").value_or(false));
}

TEST(ObjectFrame, SiblingObjectsReuseThePooledFrame) {
  const auto plan = object_plan(R"({"type":"array","items":{"type":"object","properties":)"
                                R"({"a":{"type":"integer"},"b":{"type":"string"}}}})");
  StructuredSession s = session_on(plan);
  ASSERT_TRUE(commit(s, "[").value_or(false));
  std::uint64_t warm = 0;
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(
        commit(s, i ? R"(,{"a":1,"b":"x","c":2})" : R"({"a":1,"b":"x","c":2})").value_or(false));
    if (i == 3) warm = s.root->meter.current;
    EXPECT_LE(s.root->object_pool.size(), 1u);
  }
  EXPECT_EQ(s.root->meter.current, warm);
  EXPECT_TRUE(commit(s, "]").value_or(false));
}

// A hand plan: node 0 an object with property "a" (node 1, the text 1), annotation-tracked.
std::shared_ptr<const StructuredPlanHandle> tracked_plan(AdditionalMode mode) {
  auto plan = std::make_shared<StructuredPlan>();
  ObjectPlan object;
  object.properties = {PropertyEntry{1, true}};
  object.required = {0};
  const PlanNameTable::Input names[] = {{"a", 0}};
  object.names = *PlanNameTable::build(names, 1);
  object.additional.mode = mode;
  plan->nodes.push_back(NodePlan(std::move(object)));
  plan->nodes.push_back(NodePlan(NodePlan::Regular{test::dfa("1")}));
  plan->node_resources.assign(2, 0);
  plan->annotation_nodes = {1};
  auto handle = std::make_shared<StructuredPlanHandle>();
  handle->plan = std::move(plan);
  return handle;
}

TEST(EvaluatedMembers, MarkedOnlyWhenSomeSchemaEvaluatesTheMember) {
  for (const AdditionalMode mode : {AdditionalMode::Absent, AdditionalMode::Any}) {
    StructuredSession s = session_on(tracked_plan(mode));
    ASSERT_TRUE(commit(s, R"({"z":true,"a":1)").value_or(false));
    const EvaluatedSet& set = std::get<Frame::Object>(s.root->frames[0].value).evaluated;
    EXPECT_EQ(evaluated_contains(set, 0), mode == AdditionalMode::Any);
    EXPECT_TRUE(evaluated_contains(set, 1));
    ASSERT_TRUE(commit(s, "}").value_or(false));
    // The closed root hands its set to the root target.
    EXPECT_EQ(s.root->root_target.kind, 1u);
    EXPECT_TRUE(evaluated_contains(s.root->root_target.set, 1));
  }
}

TEST(EvaluatedMembers, SetsGrowInlineThenToPowersOfTwo) {
  test::Tree tree(test::make_test_plan());
  auto state = tree.state(test::kObject);
  ASSERT_TRUE(state.has_value());
  const AnnotationTarget target{AnnotationTarget::Kind::ObjectFrame, 0};
  const Checkpoint start = take_checkpoint(*state);
  // Heap bytes: the meter (the journal draws on an allowance of its own).
  const auto heap = [&] { return state->meter.current; };
  const std::uint64_t meter = heap();
  struct Step {
    std::uint64_t position;
    EvaluatedSet::Kind kind;
    std::size_t words;
  };
  for (const Step step :
       {Step{63, EvaluatedSet::Kind::Inline, 0}, Step{64, EvaluatedSet::Kind::Heap, 2},
        Step{200, EvaluatedSet::Kind::Heap, 4}, Step{1000, EvaluatedSet::Kind::Heap, 16}}) {
    ASSERT_TRUE(mark_evaluated(*state, target, step.position).has_value());
    const std::uint64_t entries = state->undo.size();
    ASSERT_TRUE(mark_evaluated(*state, target, step.position).has_value());
    EXPECT_EQ(state->undo.size(), entries) << "a second mark journals nothing";
    const EvaluatedSet& set = evaluated_set_at(*state, target);
    EXPECT_EQ(set.kind, step.kind);
    EXPECT_EQ(set.words.size(), step.words);
    EXPECT_TRUE(evaluated_contains(set, step.position));
    EXPECT_TRUE(evaluated_contains(set, 63));
  }
  EXPECT_EQ(heap(), meter + 8 * 16 + 8 * 4 + 8 * 2);
  rollback_to_checkpoint(*state, start);
  EXPECT_EQ(evaluated_set_at(*state, target), EvaluatedSet{});
  EXPECT_EQ(heap(), meter);

  ASSERT_TRUE(mark_all_evaluated(*state, target).has_value());
  EXPECT_TRUE(evaluated_contains(evaluated_set_at(*state, target), 12345));
  auto kind = ensure_root_target(*state, true);
  ASSERT_TRUE(kind.has_value());
  EXPECT_EQ(*kind, AnnotationTarget::Kind::RootObject);
  EXPECT_FALSE(ensure_root_target(*state, false).has_value());
  rollback_to_checkpoint(*state, start);
  EXPECT_EQ(state->root_target.kind, 0u);
}

TEST(CandidateLists, FourInlineThenTheHeapUpToTheValidatorLimit) {
  CandidateList list;
  for (const NodeId node : {7u, 3u, 7u, 9u, 1u, 3u}) {
    ASSERT_TRUE(push_candidate_node(list, node, 6, 1000).has_value());
  }
  EXPECT_EQ(list.state, CandidateList::State::List);
  EXPECT_EQ(list.inline_count, 4);
  EXPECT_TRUE(list.heap.empty()) << "a node found twice is listed once";
  ASSERT_TRUE(push_candidate_node(list, 11, 6, 1000).has_value());
  EXPECT_EQ(list.heap, std::vector<std::uint32_t>{11});
  ASSERT_TRUE(push_candidate_node(list, 12, 6, 1000).has_value());  // six in all: the limit
  const auto over = push_candidate_node(list, 13, 6, 1000);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), (StructuredRuntimeError{LimitKind::ActiveValidators, 7, 6}));
  EXPECT_TRUE(push_candidate_node(list, 11, 6, 1000).has_value());
}

}  // namespace
}  // namespace velquarix
