// Finite-key probes over real scopes: which code points, ranges and partial characters can still
// lead to an admitted key the object has not used, read through a syntax cursor.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/structured/session/cursor_slab.hpp"
#include "core/structured/session/finite_key_probe.hpp"
#include "core/structured/session/key_scratch.hpp"
#include "core/structured/session/key_set.hpp"
#include "core/structured/session/nested_state.hpp"
#include "session_test_support.hpp"
#include "tests/core/structured/plan/plan_compile_support.hpp"

namespace velquarix {
namespace {

// The plan of `schema` and the finite-key scope of its unevaluatedProperties.
struct ScopedPlan {
  std::shared_ptr<const StructuredPlan> plan;
  const FiniteKeyScope* scope = nullptr;
  NodeId applicator = 0;  // a node whose state holds the syntax cursor

  explicit ScopedPlan(std::string_view schema) {
    auto built = testing::build(testing::lower(schema));
    EXPECT_TRUE(built.has_value());
    if (!built) return;
    plan = (*built)->plan;
    for (const NodePlan& node : plan->nodes) {
      const auto* u = node.as<NodePlan::Unevaluated>();
      if (u != nullptr && u->finite_key_scope.has_value()) {
        scope = &*u->finite_key_scope;
        applicator = u->applicator;
      }
    }
    EXPECT_NE(scope, nullptr) << schema;
  }
};

// A syntax cursor fed `text`, and the probe context of the object it reads.
struct Reader {
  test::Tree tree;
  LimitResult<SessionState> held;
  SessionState& state;
  CursorRef cursor;

  Reader(const ScopedPlan& p, std::string_view text)
      : tree(std::const_pointer_cast<StructuredPlan>(p.plan)),
        held(tree.state(p.applicator)),
        state(held.value()) {
    cursor = install_syntax_cursor(state, 1).value();
    for (const char byte : text) {
      EXPECT_NE(step_cursor(state, cursor, static_cast<std::uint8_t>(byte)).value(), kCursorDead)
          << text;
    }
  }
  [[nodiscard]] KeyProbeContext context(const FiniteKeyScope& scope) const {
    const SessionState* nested = nested_state_of(state.slab, cursor);
    const auto& any = std::get<Frame::AnyJson>(nested->frames.front().value);
    const AnyObjectRecord& record = nested->any_objects[any.record];
    return KeyProbeContext{nested, &record, current_key_bytes(*nested, 0), &scope};
  }
  [[nodiscard]] const JsonStringDecoder& decoder() const {
    const SessionState* nested = nested_state_of(state.slab, cursor);
    const auto& any = std::get<Frame::AnyJson>(nested->frames.front().value);
    return nested->any_objects[any.record].key_decoder;
  }
  [[nodiscard]] std::uint8_t allowed(const FiniteKeyScope& scope) const {
    return cursor_key_allowed(state.slab, cursor, scope).value();
  }
};

TEST(FiniteKeyProbe, UsedNamesAreExcluded) {
  const ScopedPlan p(R"({"properties":{"ab":{},"ac":{}},"unevaluatedProperties":false})");
  ASSERT_NE(p.scope, nullptr);
  const Reader r(p, R"({"ab":1,"a)");
  const KeyProbeContext c = r.context(*p.scope);
  EXPECT_TRUE(key_seen(*c.state, *c.record, std::span<const std::uint8_t>(
                                                 reinterpret_cast<const std::uint8_t*>("ab"), 2)));
  EXPECT_TRUE(probe_char_set(c, 'c'));
  EXPECT_FALSE(probe_char_set(c, 'b'));
  EXPECT_FALSE(probe_char_set(c, 'd'));
  EXPECT_EQ(probe_char_literal(c, 'a', 'b'), 0);
  EXPECT_EQ(probe_char_literal(c, 'a', 'c'), 1);
  EXPECT_EQ(r.allowed(*p.scope), 1);
  struct Case {
    std::string_view text;
    std::uint8_t want;
  };
  const Case cases[] = {
      {R"({"ab":1,"ab)", 0},   // the only name below "ab" is used
      {R"({"ab":1,"ac")", 1},  // closed on an unused name
      {R"({"ab":1,"x)", 0},    // off the trie, no pattern
      {R"({"ab":1,)", 1},      // after the comma: ac is left
      {R"({"ab":1,"ac":2,)", 0},
      {R"({)", 2},  // "}" may still close it: the question does not apply
      {R"({"ab":1)", 2},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    EXPECT_EQ(Reader(p, k.text).allowed(*p.scope), k.want);
  }
}

TEST(FiniteKeyProbe, PatternCountsItsUsedStrings) {
  // The pattern takes exactly x1 and x2.
  const ScopedPlan p(R"({"patternProperties":{"^x[12]$":{}},"unevaluatedProperties":false})");
  ASSERT_NE(p.scope, nullptr);
  {
    const Reader r(p, R"({"x1":1,"x)");
    const KeyProbeContext c = r.context(*p.scope);
    EXPECT_EQ(used_pattern_count(c, {}), 1u);
    EXPECT_TRUE(probe_char_set(c, '2'));
    EXPECT_FALSE(probe_char_set(c, '1'));
    EXPECT_FALSE(probe_char_set(c, '3'));
    EXPECT_EQ(r.allowed(*p.scope), 1);
  }
  const Reader r(p, R"({"x1":1,"x2":1,"x)");
  const KeyProbeContext c = r.context(*p.scope);
  EXPECT_EQ(used_pattern_count(c, {}), 2u);
  for (std::uint32_t cp = 0; cp < 0x800; ++cp) {
    ASSERT_FALSE(probe_char_set(c, cp)) << cp;
  }
  EXPECT_EQ(r.allowed(*p.scope), 0);
  // The range part of the probe does not see used keys.
  EXPECT_EQ(probe_char_literal(c, '0', '9'), 1);
  EXPECT_EQ(probe_char_literal(c, '0', '9', /*patterns_undecided=*/true), 2);
}

// The used-pattern count by the definition: every seen key of the record, in table order.
std::uint64_t counted_by_scan(const KeyProbeContext& c, std::span<const std::uint8_t> extra) {
  std::uint64_t used = 0;
  const KeyArena& arena = c.state->key_arena;
  for_each_key_span(c.record->keys, [&](std::uint32_t span) {
    const KeySpan s = arena.spans[span];
    const std::string_view key(reinterpret_cast<const char*>(arena.text.data()) + s.offset,
                               s.length);
    const std::string_view want =
        std::string_view(reinterpret_cast<const char*>(c.prefix.data()), c.prefix.size());
    const std::string_view more(reinterpret_cast<const char*>(extra.data()), extra.size());
    if (!key.starts_with(want) || !key.substr(want.size()).starts_with(more)) return;
    for (const ByteDfa& dfa : c.scope->pattern_automata) {
      const auto at = dfa.walk(dfa.start(), std::span<const std::uint8_t>(
                                                 arena.text.data() + s.offset, s.length));
      if (at && dfa.is_accepting(*at)) {
        ++used;
        return;
      }
    }
  });
  return used;
}

TEST(FiniteKeyProbe, ByteOrderedKeysCountAsTheDefinitionDoes) {
  // Pattern-only scopes (no names): the probe is the pattern verdict alone, so it must equal the
  // verdict over the count of every seen key. One finite pattern (a count that decides), two
  // overlapping patterns (any used key decides), keys inside and outside the patterns, in an
  // order that is not the byte order.
  const std::string_view schemas[] = {
      R"({"patternProperties":{"^k[0-9]{1,2}$":{}},"unevaluatedProperties":false})",
      R"({"patternProperties":{"^k[0-9]$":{},"^k[0-9]?1$":{}},"unevaluatedProperties":false})",
  };
  std::string keys = "{";
  for (const int i : {7, 3, 31, 1, 11, 0, 99, 30, 5, 19, 2, 10}) {
    keys += "\"k" + std::to_string(i) + "\":0,\"kz" + std::to_string(i) + "\":0,";
  }
  for (const std::string_view schema : schemas) {
    const ScopedPlan p(schema);
    ASSERT_NE(p.scope, nullptr);
    for (const std::string_view open : {"\"", "\"k", "\"k1", "\"k3", "\"kz"}) {
      const std::string text = keys + std::string(open);
      const Reader r(p, text);
      const KeyProbeContext c = r.context(*p.scope);
      for (std::uint32_t cp = 0x20; cp < 0x80; ++cp) {
        SCOPED_TRACE(std::string(schema) + " " + text + " " + static_cast<char>(cp));
        const std::uint8_t e[1] = {static_cast<std::uint8_t>(cp)};
        const std::uint64_t want = counted_by_scan(c, e);
        ASSERT_EQ(used_pattern_count(c, e), want);
        ASSERT_EQ(probe_char_set(c, cp), pattern_verdict(c, e, want));
      }
      EXPECT_EQ(used_pattern_count(c, {}), counted_by_scan(c, {}));
    }
  }
}

TEST(FiniteKeyProbe, EmptyScopeAdmitsNothing) {
  const FiniteKeyScope empty;
  const KeyProbeContext c{nullptr, nullptr, {}, &empty};
  EXPECT_FALSE(probe_char_set(c, 'a'));
  EXPECT_EQ(probe_char_literal(c, 0, 0x7F), 0);
  EXPECT_EQ(probe_char_literal(c, 0x10000, 0x10FFFF), 0);
}

TEST(FiniteKeyProbe, PartialCharactersAreBounded) {
  // U+00FF, U+1F600 and U+20000 as names.
  const ScopedPlan p(
      R"({"properties":{"\u00ff":{},"\ud83d\ude00":{},"\ud840\udc00":{}},"unevaluatedProperties":false})");
  ASSERT_NE(p.scope, nullptr);
  // `want`: the cursor's answer; `walked`: the walker's own, which leaves too many candidates
  // undecided (2) where the cursor's answer falls back on range tests over them.
  struct Case {
    const char* why;
    std::string_view text;
    std::uint8_t want;
    std::uint8_t walked;
  };
  const Case cases[] = {
      {"after \\u00: the 256 code points 0x00..0xFF, the last one a name", R"({"\u00)", 1, 1},
      {"after \\u01: none", R"({"\u01)", 0, 0},
      {"after \\u alone: 65,536 candidates, range tests find the names", R"({"\u)", 1, 2},
      {"after \\uD83D\\u: the 1,024 code points D83D begins", R"({"\uD83D\u)", 1, 1},
      {"after \\uD83D\\uDE0: 16 of them", R"({"\uD83D\uDE0)", 1, 1},
      {"after \\uD83D\\uDE1: none of them a name", R"({"\uD83D\uDE1)", 0, 0},
      {"after \\uD83D alone", R"({"\uD83D)", 1, 1},
      {"after \\uD83E alone", R"({"\uD83E)", 0, 0},
      {"after \\uD8: high surrogates of both supplementary names", R"({"\uD8)", 1, 1},
      {"after a backslash: every code point", R"({"\)", 1, 1},
      {"after the lead byte 0xC3", "{\"\xC3", 1, 1},
      {"after the lead byte 0xC4", "{\"\xC4", 0, 0},
      {"after 0xF0 0x9F: 4,096 candidates", "{\"\xF0\x9F", 1, 1},
      {"after 0xF1: 262,144 candidates, no name among them", "{\"\xF1", 0, 2},
      {"after 0xF0: 196,608 candidates, two names among them", "{\"\xF0", 1, 2},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.why);
    const Reader r(p, k.text);
    EXPECT_EQ(r.allowed(*p.scope), k.want);
    const bool some = any_char_completion_set(r.decoder(), r.context(*p.scope));
    if (k.walked != 2) {
      EXPECT_EQ(some, k.walked == 1);
    }
  }
  // Once the only name behind a backslash is used, a pattern cannot answer yes after it.
  const ScopedPlan q(R"({"patternProperties":{"^a$":{}},"unevaluatedProperties":false})");
  ASSERT_NE(q.scope, nullptr);
  EXPECT_EQ(Reader(q, R"({"\)").allowed(*q.scope), 1);
  EXPECT_EQ(Reader(q, R"({"a":1,"\)").allowed(*q.scope), 2);
}

// A key cut inside a character: a run of candidates that no unused name continues and no
// automaton keeps live is refused whole, a run an automaton keeps live is probed one by one (the
// keys it admits may be used up). Each answer against the probes of every candidate.
TEST(FiniteKeyProbe, RunsOfCandidatesAnswerAsTheirProbes) {
  struct Case {
    const char* schema;
    std::string_view text;
    std::uint32_t lo, hi;  // the code points that complete the cut character
    std::uint8_t want;
  };
  constexpr const char* kNames =
      R"({"properties":{"title":{},"bo\u00e9":{}},"unevaluatedProperties":false})";
  constexpr const char* kPattern =
      R"({"patternProperties":{"^(\u00e9|a)$":{}},"unevaluatedProperties":false})";
  const Case cases[] = {
      {kNames, "{\"bo\xC3", 0xC0, 0xFF, 1},
      {kNames, "{\"bo\xC4", 0x100, 0x13F, 0},
      {kNames, "{\"bo\xE2\x82", 0x2080, 0x20BF, 0},
      {kNames, "{\"bo\xC3\xA9\":1,\"bo\xC3", 0xC0, 0xFF, 0},
      {kNames, "{\"ti\\u00", 0x00, 0xFF, 1},
      {kNames, "{\"ti\\u01", 0x100, 0x1FF, 0},
      {kPattern, "{\"\xC3", 0xC0, 0xFF, 1},
      // The automaton is live on U+00E9, which is used.
      {kPattern, "{\"\xC3\xA9\":1,\"\xC3", 0xC0, 0xFF, 0},
      {kPattern, "{\"\xC3\xA9\":1,\"\\u00e", 0xE0, 0xEF, 0},
      {kPattern, "{\"\xC3\xA9\":1,\"\\u006", 0x60, 0x6F, 1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.schema) + " " + std::string(k.text));
    const ScopedPlan p(k.schema);
    ASSERT_NE(p.scope, nullptr);
    const Reader r(p, k.text);
    const KeyProbeContext c = r.context(*p.scope);
    std::uint8_t probed = 0;
    for (std::uint32_t cp = k.lo; cp <= k.hi && probed == 0; ++cp) {
      probed = probe_char_set(c, cp) ? 1 : 0;
    }
    EXPECT_EQ(probed, k.want);
    EXPECT_EQ(r.allowed(*p.scope), k.want);
    EXPECT_EQ(any_char_completion_set(r.decoder(), c), k.want == 1);
  }
}

TEST(FiniteKeyProbe, StaleHandleAndAutomatonCursor) {
  const ScopedPlan p(R"({"properties":{"a":{}},"unevaluatedProperties":false})");
  ASSERT_NE(p.scope, nullptr);
  const Reader r(p, "{");
  const CursorRef stale{r.cursor.slot, r.cursor.generation + 1};
  auto e = cursor_key_allowed(r.state.slab, stale, *p.scope);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error(), (StructuredRuntimeError{LimitKind::ActiveValidators, test::kMax,
                                               p.plan->limits.active_validators}));
}

}  // namespace
}  // namespace velquarix
