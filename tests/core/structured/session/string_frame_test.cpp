// String and StringEnum frames: the edge cases byte by byte, the completion walkers' bounds, the
// frames against a reference that decodes first (simdjson), enum probes and the contains rule,
// and the journal (rollback equals a twin that never saw the bytes).

#include <gtest/gtest.h>
#include <simdjson.h>

#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/automaton/regex_road.hpp"
#include "core/frontend/json_schema/compile_schema.hpp"
#include "core/structured/plan/compile_structured_plan.hpp"
#include "core/structured/session/byte_dispatch.hpp"
#include "core/structured/session/byte_step.hpp"
#include "core/structured/session/char_completion.hpp"
#include "core/structured/session/string_frame.hpp"
#include "core/structured/session/structured_session.hpp"
#include "core/structured/session/undo_log.hpp"
#include "tests/core/structured/session/session_test_support.hpp"

namespace velquarix {
namespace {

using Literals = std::vector<std::string>;

ByteDfa pattern_dfa(std::string_view regex) {
  auto built = from_regex_unicode(regex);
  EXPECT_TRUE(built.has_value()) << regex;
  return std::move(*built);
}

NodePlan string_node(std::optional<std::uint32_t> max_length, std::string_view pattern = {},
                     std::uint32_t min_length = 0) {
  NodePlan::String s;
  s.max_length = max_length;
  s.min_length = min_length;
  if (!pattern.empty()) s.pattern.emplace(pattern_dfa(pattern));
  return NodePlan(std::move(s));
}

NodePlan::StringEnum enum_payload(const Literals& literals) {
  NodePlan::StringEnum e;
  e.literal_offsets.push_back(0);
  for (const std::string& l : literals) {
    e.literal_bytes.insert(e.literal_bytes.end(), l.begin(), l.end());
    e.literal_offsets.push_back(static_cast<std::uint32_t>(e.literal_bytes.size()));
  }
  return e;
}

// A plan whose root is `root`, followed by `others`.
std::shared_ptr<const StructuredPlanHandle> plan_with(NodePlan root,
                                                      std::vector<NodePlan> others = {},
                                                      const StructuredLimits& limits = {}) {
  auto plan = std::make_shared<StructuredPlan>();
  plan->nodes.push_back(std::move(root));
  for (NodePlan& n : others) plan->nodes.push_back(std::move(n));
  plan->node_resources.assign(plan->nodes.size(), 0);
  plan->limits = limits;
  auto handle = std::make_shared<StructuredPlanHandle>();
  handle->limits = limits;
  handle->plan = std::move(plan);
  return handle;
}

StructuredSession session_on(const std::shared_ptr<const StructuredPlanHandle>& plan) {
  auto s = new_structured_session(plan);
  EXPECT_TRUE(s.has_value());
  return std::move(*s);
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Commits `text` one byte per token: the index of the first refused byte (-1 when every byte is
// taken) and whether the value is then complete.
struct ByteRun {
  int refused_at = -1;
  bool complete = false;
};

ByteRun run_bytes(const std::shared_ptr<const StructuredPlanHandle>& plan, std::string_view text) {
  auto session = session_on(plan);
  ByteRun run;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto r = commit_token_bytes(session, bytes_of(text.substr(i, 1)));
    EXPECT_TRUE(r.has_value()) << (r ? "" : fmt_structured_error(r.error()));
    if (!r || !*r) {
      run.refused_at = static_cast<int>(i);
      break;
    }
  }
  run.complete = session.root->value_complete != 0 && session.root->accepting != 0;
  return run;
}

TEST(StringFrame, EdgeCasesByteByByte) {
  const auto plain = plan_with(string_node(std::nullopt));
  const auto one = plan_with(string_node(1));
  const auto two = plan_with(string_node(2));
  const auto abc = plan_with(string_node(std::nullopt, "[a-c]+"));
  const auto ab_abc = plan_with(NodePlan(enum_payload({"ab", "abc"})));
  struct Case {
    const char* name;
    const std::shared_ptr<const StructuredPlanHandle>* plan;
    std::string text;
    int refused_at;
    bool complete;
  };
  const Case cases[] = {
      {"a surrogate pair is one character", &one, R"("\uD83D\uDE00")", -1, true},
      // Refused at its second digit: no code point written "\uDE.." is a character alone.
      {"a lone low surrogate", &plain, R"("\uDE00")", 4, false},
      {"a high surrogate before a letter", &plain, R"("\uD83Dx")", 7, false},
      {"a high surrogate before a non-surrogate escape", &plain, R"("\uD83D\u0041")", 9, false},
      {"a high surrogate before the quote", &plain, R"("\uD83D")", 7, false},
      {"raw control byte", &plain, "\"a\x01\"", 2, false},
      {"raw line feed", &plain, "\"\n\"", 1, false},
      {"escaped NUL is a character", &one, R"("\u0000")", -1, true},
      {"maxLength 2: a third letter", &two, R"("abc")", 3, false},
      {"maxLength 2: a third character's lead byte", &two, "\"ab\xC3\xA9\"", 3, false},
      {"maxLength 2: a third character's escape", &two, R"("ab\n")", 3, false},
      {"maxLength 2: two characters close", &two, "\"a\xC3\xA9\"", -1, true},
      {"pattern sees the escaped letter", &abc, R"("\u0062")", -1, true},
      {"pattern: no completion of 0xC3 is live", &abc, "\"\xC3\xA9\"", 1, false},
      {"pattern: an empty string", &abc, R"("")", 1, false},
      {"pattern: a backslash that can still become b", &abc, R"("a\u0064")", 7, false},
      {"pattern: a four-byte lead, judged by the range test", &abc, "\"\xF1", 1, false},
      {"pattern: after \\u a digit no letter begins", &abc, R"("\u1")", 3, false},
      {"enum: ab closes", &ab_abc, R"("ab")", -1, true},
      {"enum: a is no literal", &ab_abc, R"("a")", 2, false},
      {"enum: abcd", &ab_abc, R"("abcd")", 4, false},
      {"enum: escaped letter narrows", &ab_abc, R"("a\u0062c")", -1, true},
      {"enum: whitespace before the quote", &ab_abc, " \t\n\r\"ab\"", -1, true},
      {"enum: a letter before the quote", &ab_abc, " x", 1, false},
      {"whitespace before the quote", &plain, "  \"\"", -1, true},
      {"a letter before the quote", &plain, "a", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ByteRun got = run_bytes(*c.plan, c.text);
    EXPECT_EQ(got.refused_at, c.refused_at);
    EXPECT_EQ(got.complete, c.complete);
  }
}

// Decoders after each prefix, fed to a fresh decoder.
JsonStringDecoder decoder_after(std::string_view body) {
  JsonStringDecoder d;
  for (const char c : body) {
    const std::uint32_t r = decode_string_byte(d, static_cast<std::uint8_t>(c));
    EXPECT_NE(r, JsonStringDecoder::invalid) << body;
  }
  return d;
}

// The decoder after `body` when every byte of it leaves a character unfinished.
std::optional<JsonStringDecoder> partial_decoder(std::string_view body) {
  JsonStringDecoder d;
  for (const char ch : body) {
    if (decode_string_byte(d, static_cast<std::uint8_t>(ch)) != JsonStringDecoder::needs_more) {
      return std::nullopt;
    }
  }
  return d;
}

TEST(CharCompletion, ProbeBounds) {
  struct Case {
    const char* name;
    std::string body;
    std::uint8_t answer;  // with a probe that accepts nothing and ranges that are dead
    std::uint64_t probes;
    std::uint64_t ranges;
  };
  const Case cases[] = {
      {"at a boundary", "a", 0, 0, 0},
      {"after 0xC3", "\xC3", 0, 64, 0},
      {"after 0xE0: its first continuation is bounded", "\xE0", 0, 2'048, 0},
      {"after 0xE2", "\xE2", 0, 4'096, 0},
      {"after 0xED: no surrogates", "\xED", 0, 2'048, 0},
      {"after 0xF0 0x90", "\xF0\x90", 0, 4'096, 0},
      {"after 0xF0: too many", "\xF0", 2, 0, 0},
      {"after 0xF1: too many", "\xF1", 2, 0, 0},
      {"after 0xF4 0x8F 0xBF", "\xF4\x8F\xBF", 0, 64, 0},
      {"after a backslash: five ranges", "\\", 0, 0, 5},
      {"after \\u: too many", "\\u", 2, 0, 0},
      {"after \\u00", "\\u00", 0, 256, 0},
      {"after \\uD: its non-surrogates and its high half", "\\uD", 0, 2'048, 1},
      {"after \\uDB: high surrogates only", "\\uDB", 0, 0, 1},
      {"after a high surrogate", "\\uD83D", 0, 1'024, 0},
      {"after a high surrogate and \\u", "\\uD83D\\u", 0, 1'024, 0},
      {"after a high surrogate and \\uDE", "\\uD83D\\uDE", 0, 256, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint64_t probes = 0;
    std::uint64_t ranges = 0;
    const auto answer = any_char_completion(
        decoder_after(c.body),
        [&](std::uint32_t cp) {
          EXPECT_FALSE(cp >= 0xD800 && cp <= 0xDFFF) << cp;
          ++probes;
          return false;
        },
        [&](std::uint32_t, std::uint32_t) {
          ++ranges;
          return std::uint8_t{0};
        });
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(probes, c.probes);
    EXPECT_EQ(ranges, c.ranges);
  }
  // Escapes that can hold no character at all: the decoder refuses the digit that leads there,
  // and the walker, asked about such a state all the same, finds no candidate.
  struct Unreachable {
    const char* name;
    std::string_view body;
    JsonStringDecoder state;
  };
  JsonStringDecoder low_only;
  low_only.escape_phase = 2;
  low_only.hex_digits = 2;
  low_only.hex_value = 0xDC;
  JsonStringDecoder no_low = low_only;
  no_low.hex_digits = 1;
  no_low.hex_value = 0;
  no_low.pending_high = 1;
  no_low.high_surrogate = 0xD83D;
  const Unreachable unreachable[] = {
      {"after \\uDC: low surrogates only", "\\uDC", low_only},
      {"after a high surrogate and \\u0", "\\uD83D\\u0", no_low},
  };
  for (const Unreachable& c : unreachable) {
    SCOPED_TRACE(c.name);
    JsonStringDecoder d = decoder_after(c.body.substr(0, c.body.size() - 1));
    EXPECT_EQ(decode_string_byte(d, static_cast<std::uint8_t>(c.body.back())),
              JsonStringDecoder::invalid);
    std::uint64_t calls = 0;
    const auto answer = any_char_completion(
        c.state,
        [&](std::uint32_t) {
          ++calls;
          return true;
        },
        [&](std::uint32_t, std::uint32_t) {
          ++calls;
          return std::uint8_t{1};
        });
    EXPECT_EQ(answer, 0);
    EXPECT_EQ(calls, 0u);
  }
  // The candidates are exactly the characters that complete the prefix; the first accepted ends
  // the walk.
  std::vector<std::uint32_t> seen;
  const auto first_euro = any_char_completion(
      decoder_after("\xE2\x82"),
      [&](std::uint32_t cp) {
        seen.push_back(cp);
        return cp == 0x20AC;
      },
      [](std::uint32_t, std::uint32_t) { return std::uint8_t{0}; });
  EXPECT_EQ(first_euro, 1);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), 0x2080u);
  EXPECT_EQ(seen.back(), 0x20ACu);
  // A surrogate pair's candidates from its digits: U+1F600 is D83D DE00.
  std::uint32_t pair = 0;
  EXPECT_EQ(any_char_completion(
                decoder_after("\\uD83D\\uDE0"),
                [&](std::uint32_t cp) {
                  pair = cp;
                  return true;
                },
                [](std::uint32_t, std::uint32_t) { return std::uint8_t{0}; }),
            1);
  EXPECT_EQ(pair, 0x1F600u);
}

TEST(CharCompletion, StringWalkerOnPatterns) {
  const ByteDfa letters = pattern_dfa("[a-c]+");
  const ByteDfa euro = pattern_dfa("a*\u20AC");
  const ByteDfa emoji = pattern_dfa("\U0001F600");
  const ByteDfa any = pattern_dfa("(?s:.)*");
  struct Case {
    const ByteDfa* dfa;
    std::string body;
    std::uint8_t want;
  };
  const Case cases[] = {
      {&letters, "\xC3", 0},     {&letters, "\\", 1},         {&letters, "\\u00", 1},
      {&letters, "\\u01", 0},    {&letters, "\\uD83D", 0},    {&euro, "\xE2", 1},
      {&euro, "\xE2\x82", 1},    {&euro, "\xE2\x83", 0},      {&euro, "\xC3", 0},
      {&emoji, "\\uD83D", 1},    {&emoji, "\\uD83D\\uDE0", 1}, {&emoji, "\\uD83D\\uDE1", 0},
      {&emoji, "\\uD83", 1},     {&emoji, "\\uDB", 0},       {&emoji, "\\", 1},
      {&emoji, "\xF0", 2},      {&any, "\xF1", 2},
      {&any, "\\u", 2},          {&any, "\\uDB", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(any_char_completion_string(decoder_after(c.body), *c.dfa, c.dfa->start()), c.want);
  }
}

// The string walker decides runs of candidates by the automaton's range test; it must answer
// exactly what probing every candidate would, at every partial character (each lead byte and
// its continuations, escapes, hex prefixes, surrogate halves) from every state of patterns that
// cut the runs in different places, and it must spare the probes where the test decides.
TEST(CharCompletion, StringWalkerRunTestEqualsProbes) {
  const ByteDfa dfas[] = {pattern_dfa("[0-9]{5}"),
                          pattern_dfa("[a-c\u00E9]*"),
                          pattern_dfa("a*\u20AC"),
                          pattern_dfa("[\u0800-\u0FFF\u4E00-\u4E10x]+"),
                          pattern_dfa("[^<>]*"),
                          pattern_dfa("\u00FF\u07FFz|\uFFFD|\U0001F600|\U00010000"),
                          pattern_dfa("[\u0100-\u0101\uD7FF\uE000\U0010FFFF]+"),
                          pattern_dfa("(?s:.)*")};
  std::vector<std::string> bodies;
  for (int lead = 0xC2; lead <= 0xF4; ++lead) {
    bodies.push_back(std::string(1, static_cast<char>(lead)));
    for (int c = 0x80; c <= 0xBF; c += 5) {
      bodies.push_back(std::string{static_cast<char>(lead), static_cast<char>(c)});
      if (lead >= 0xF0) {
        bodies.push_back(std::string{static_cast<char>(lead), static_cast<char>(c), '\x8F'});
      }
    }
  }
  const char* const escapes[] = {
      "\\",      "\\u",     "\\u0",   "\\u00",  "\\u01",       "\\u07",
      "\\u08",   "\\u4E0",  "\\uD",   "\\uD7F", "\\uDB",       "\\uE00",
      "\\uF",    "\\uFFF",  "\\uD83D", "\\uDBFF", "\\uD83D\\u", "\\uD83D\\uD",
      "\\uD800\\uDC", "\\uD83D\\uDE0"};
  for (const char* e : escapes) bodies.emplace_back(e);
  int live_runs = 0;  // runs probed past their first code point, by the probes' answer
  int dead_runs = 0;
  for (const ByteDfa& dfa : dfas) {
    for (std::uint32_t state = 1; state < dfa.state_count(); ++state) {
      for (const std::string& body : bodies) {
        const auto partial = partial_decoder(body);
        if (!partial) continue;
        const JsonStringDecoder& d = *partial;
        std::uint64_t probes = 0;
        const auto probed = any_char_completion(
            d,
            [&](std::uint32_t cp) {
              ++probes;
              return probe_char_dfa(dfa, state, cp);
            },
            [&](std::uint32_t lo, std::uint32_t hi) {
              return dfa.any_code_point_live(state, lo, hi);
            });
        EXPECT_EQ(any_char_completion_string(d, dfa, state), probed)
            << "state " << state << " body " << body;
        if (probes > 1) ++(probed == 1 ? live_runs : dead_runs);
      }
    }
  }
  EXPECT_GT(live_runs, 40);
  EXPECT_GT(dead_runs, 100);
}

// ---- the frames against a reference that decodes first ----

std::optional<std::string> simdjson_decoded(std::string_view json) {
  static simdjson::dom::parser parser;
  const simdjson::padded_string padded(json);
  std::string_view text;
  if (parser.parse(padded).get_string().get(text) != simdjson::SUCCESS) return std::nullopt;
  return std::string(text);
}

std::uint64_t code_points(std::string_view utf8) {
  std::uint64_t n = 0;
  for (const char c : utf8) n += (static_cast<std::uint8_t>(c) & 0xC0) != 0x80;
  return n;
}

// Pieces of string bodies: plain and escaped characters of every UTF-8 length, surrogate pairs,
// and broken material (a lone surrogate, a raw control byte, a bad continuation, a truncation).
constexpr std::string_view kPieces[] = {
    "a", "b", "c", "d", " ", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF",
    "\\n", "\\\"", "\\\\", "\\/", "\\u0062", "\\u00e9", "\\u20AC", "\\uD83D\\uDE00",
    "\\uDBFF\\uDFFF", "\\u0000", "\\uD83D", "\\uDE00", "\x01", "\xC3", "\xE2\x82", "\xC3\x28",
    "\xED\xA0\x80", "\\x", "\\u12", "\xC0\xAF",
};
constexpr std::string_view kPatterns[] = {
    "",      "[a-c]+",  "a.*",     ".*\u00E9.*", "[^a]*",  "(ab)*c?", ".*\U0001F600",
    "[a-d ]*", ".?.?.?", "\u20AC+|b*",
};

TEST(StringFrame, MatchesADecodingReference) {
  std::mt19937 rng(0x57a1'0047);
  std::vector<std::shared_ptr<const StructuredPlanHandle>> plans;
  struct Spec {
    std::optional<std::uint32_t> max;
    std::uint32_t min;
    std::string_view pattern;
  };
  std::vector<Spec> specs;
  for (int i = 0; i < 60; ++i) {
    Spec s;
    s.min = rng() % 3 == 0 ? rng() % 4 : 0;
    if (rng() % 2 == 0) s.max = s.min + rng() % 5;
    s.pattern = kPatterns[rng() % std::size(kPatterns)];
    auto node = string_node(s.max, s.pattern, s.min);
    if (!s.pattern.empty() && !node.as<NodePlan::String>()->pattern) continue;
    specs.push_back(s);
    plans.push_back(plan_with(std::move(node)));
  }
  int accepted = 0;
  int refused = 0;
  for (int round = 0; round < 4'000; ++round) {
    const std::size_t which = rng() % plans.size();
    const Spec& spec = specs[which];
    std::string body;
    const int pieces = static_cast<int>(rng() % 6);
    // Mostly well-formed bodies, so the bounds and patterns decide.
    const std::size_t valid_pieces = 19;
    for (int k = 0; k < pieces; ++k) {
      body += kPieces[rng() % 10 == 0 ? rng() % std::size(kPieces) : rng() % valid_pieces];
    }
    const std::string text = "\"" + body + "\"";
    bool want = false;
    if (const auto decoded = simdjson_decoded(text)) {
      const std::uint64_t n = code_points(*decoded);
      const auto& pattern = plans[which]->plan->nodes[0].as<NodePlan::String>()->pattern;
      want = n >= spec.min && (!spec.max || n <= *spec.max) &&
             (!pattern || pattern->matches(*decoded));
    }
    // Random token boundaries, so tokens split characters and escapes.
    auto session = session_on(plans[which]);
    bool taken = true;
    for (std::size_t at = 0; taken && at < text.size();) {
      const std::size_t len = std::min<std::size_t>(1 + rng() % 4, text.size() - at);
      const auto r = commit_token_bytes(session, bytes_of(std::string_view(text).substr(at, len)));
      ASSERT_TRUE(r.has_value());
      taken = *r;
      at += len;
    }
    const bool got = taken && session.root->value_complete != 0;
    ASSERT_EQ(got, want) << "text " << text << " min " << spec.min << " max "
                         << (spec.max ? std::to_string(*spec.max) : "-") << " pattern "
                         << spec.pattern;
    (got ? accepted : refused) += 1;
  }
  EXPECT_GT(accepted, 500);
  EXPECT_GT(refused, 500);
}

// ---- enum probes, limits and the contains rule ----

TEST(StringEnumFrame, RangeLivenessAndProbes) {
  const NodePlan::StringEnum e = enum_payload({"ab", "abz", "ab\xC3\xA9", "ab\xE2\x82\xAC"});
  auto handle = plan_with(NodePlan(e));
  auto session = session_on(handle);
  const SessionState& state = *session.root;
  // After "ab": the literal that ends there has no character to offer.
  const EnumProbeContext after_ab{&state, 0, &e, 0, 4, 2};
  struct Case {
    std::uint32_t low, high;
    std::uint8_t want;
  };
  const Case ranges[] = {
      {0x0, 0x7F, 1},       {0x0, 0x79, 0},       {0x7A, 0x7A, 1},      {0x80, 0x7FF, 1},
      {0xE9, 0xE9, 1},      {0xEA, 0x7FF, 0},     {0x800, 0xD7FF, 1},   {0xE000, 0xFFFF, 0},
      {0x10000, 0x10FFFF, 0},
  };
  for (const Case& c : ranges) {
    SCOPED_TRACE(c.low);
    EXPECT_EQ(enum_code_point_range_live(after_ab, c.low, c.high), c.want);
  }
  // A range holding only the literal that ends: nothing can follow.
  const EnumProbeContext only_ab{&state, 0, &e, 0, 1, 2};
  EXPECT_EQ(enum_code_point_range_live(only_ab, 0, 0x10FFFF), 0);
  EXPECT_TRUE(probe_char_enum(after_ab, 0xE9));
  EXPECT_TRUE(probe_char_enum(after_ab, 0x20AC));
  EXPECT_FALSE(probe_char_enum(after_ab, 0x20AD));
  EXPECT_FALSE(probe_char_enum(after_ab, 'y'));
  const EnumProbeContext at_max{&state, 0, &e, 0, 4, UINT32_MAX};
  EXPECT_FALSE(probe_char_enum(at_max, 'z'));
  // Through the frame: "ab\" can still become "ab\u00e9"; a lone literal "ab" cannot go on.
  EXPECT_EQ(run_bytes(handle, "\"ab\\u00e9\"").refused_at, -1);
  EXPECT_EQ(run_bytes(handle, "\"ab\xE2\x82\xAC\"").refused_at, -1);
  EXPECT_EQ(run_bytes(handle, "\"ab\xE2\x83").refused_at, 4);
  EXPECT_EQ(run_bytes(plan_with(NodePlan(enum_payload({"ab"}))), "\"ab\\").refused_at, 3);
}

TEST(StringEnumFrame, StringBytesLimit) {
  StructuredLimits limits;
  limits.string_bytes = 3;
  const auto handle = plan_with(NodePlan(enum_payload({"abc", "abcd"})), {}, limits);
  auto session = session_on(handle);
  ASSERT_TRUE(*commit_token_bytes(session, bytes_of("\"abc")));
  const auto r = commit_token_bytes(session, bytes_of("d"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(std::get<StructuredRuntimeError>(r.error().value),
            (StructuredRuntimeError{LimitKind::StringBytes, 4, 3}));
  EXPECT_TRUE(*commit_token_bytes(session, bytes_of("\"")));
  EXPECT_NE(session.root->value_complete, 0);
}

// The JSON texts of the strings "x", a line feed and U+0001.
constexpr std::string_view kXText = R"re("(x|\\n|\\u0001)")re";

TEST(StringEnumFrame, LiteralRefusedAtMaxContains) {
  // Node 0: an array whose contains is node 2 (at most 1); 1: an enum of "x"; 2: a reference to
  // 1; 3: a Regular node of the JSON texts of "x", a line feed and U+0001; 4: an array whose
  // contains is node 3 (at most 2).
  const auto array_of = [](NodeId contains, std::uint32_t max) {
    ArrayPlan array;
    array.contains = ContainsPlan{ContainsPolicy::Schema, contains, 0, max};
    return NodePlan(std::move(array));
  };
  auto handle = plan_with(array_of(2, 1),
                          {NodePlan(enum_payload({"x"})), NodePlan(NodePlan::Reference{1}),
                           NodePlan(NodePlan::Regular{test::dfa(kXText)}), array_of(3, 2)});
  const StructuredPlan& plan = *handle->plan;
  const auto lit = [](std::string_view s) { return bytes_of(s); };
  EXPECT_TRUE(literal_refused_at_max_contains(plan, 0, 1, lit("x")));
  EXPECT_FALSE(literal_refused_at_max_contains(plan, 0, 1, lit("y")));
  EXPECT_FALSE(literal_refused_at_max_contains(plan, 0, 1, lit("xx")));
  EXPECT_FALSE(literal_refused_at_max_contains(plan, 0, 0, lit("x")));  // below the maximum
  EXPECT_FALSE(literal_refused_at_max_contains(plan, 1, 1, lit("x")));  // not an array
  // The Regular contains node matches the literal's JSON text, escapes as a writer writes them.
  EXPECT_TRUE(literal_refused_at_max_contains(plan, 4, 2, lit("x")));
  EXPECT_TRUE(literal_refused_at_max_contains(plan, 4, 2, lit("\n")));
  EXPECT_TRUE(literal_refused_at_max_contains(plan, 4, 2, lit("\x01")));
  EXPECT_FALSE(literal_refused_at_max_contains(plan, 4, 2, lit("y")));
  // The two fixed policies.
  for (const auto policy : {ContainsPolicy::False, ContainsPolicy::True}) {
    ArrayPlan a;
    a.contains = ContainsPlan{policy, 0, 0, 3};
    auto h = plan_with(NodePlan(std::move(a)));
    EXPECT_EQ(literal_refused_at_max_contains(*h->plan, 0, 3, lit("x")),
              policy == ContainsPolicy::True);
  }
}

// A compiled String plan steps its pattern through the dense table, sure-continuation counts
// included; the same plan without the table steps the automaton's rows and asks the walkers.
// Both must take and refuse the same bytes, byte by byte under probes rolled back and token by
// token, on text that splits characters, escapes and ill-formed sequences anywhere.
TEST(StringFrame, DenseTableStepsAsTheAutomatonRows) {
  const std::string_view schemas[] = {
      R"({"type":"string","pattern":"^[^<>]*$"})",
      R"({"type":"string","pattern":"^[a-c\u00e9]*$","maxLength":4})",
      R"({"type":"string","pattern":"\u00e9"})",
      R"({"type":"string","pattern":"^(\u20ac|b)*$","minLength":1})",
      R"({"type":"string","pattern":"^[\u0400-\u04ff ]*$"})",
      R"({"type":"string","pattern":"^[a-z\u4e00-\u9fff]{0,3}$"})",
      R"({"type":"string","pattern":"\ud83d\ude00$","maxLength":3})",
      R"({"type":"string","pattern":"^[^\u0100-\uffff]*$"})",
  };
  const std::string_view pieces[] = {
      "a", "b", "z", " ", "<", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
      "\xF4\x8F\xBF\xBF", "\xD0\xB0", "\xE4\xB8\xAD", "\xF1\x80\x80\x80", "\\n",
      "\\u00e9", "\\uD83D\\uDE00", "\\u4E2D", "\x80", "\xC3", "\xE4\xB8", "\xF0\x9F",
      "\xED\xA0\x80", "\xC0\xAF", "\xF5", "\"",
  };
  std::mt19937 rng(0xde45'e047);
  int tables = 0;
  for (const std::string_view schema : schemas) {
    const auto lowered = compile_schema(schema, {});
    ASSERT_TRUE(lowered.has_value()) << schema;
    const auto compiled = compile_structured_plan(lowered->ir);
    ASSERT_TRUE(compiled.has_value()) << schema;
    const StructuredPlan& plan = *(*compiled)->plan;
    const auto* string = plan.node(plan.root).as<NodePlan::String>();
    ASSERT_NE(string, nullptr) << schema;
    ASSERT_TRUE(string->pattern.has_value()) << schema;
    tables += string->pattern_table.empty() ? 0 : 1;
    // Every cell: the automaton's target for each byte of its class, and above it how many
    // continuation bytes in a row surely keep that target alive, counted by brute force.
    const ByteDfa& dfa = *string->pattern;
    const auto sure = [&](auto& self, std::uint32_t state, int k) -> bool {
      if (k == 0) return state != ByteDfa::kDead;
      for (std::uint32_t b = 0x80; b <= 0xBF; ++b) {
        const auto next = dfa.step(state, static_cast<std::uint8_t>(b));
        if (!next || !self(self, *next, k - 1)) return false;
      }
      return true;
    };
    for (std::uint32_t state = 0; state < dfa.state_count(); ++state) {
      for (std::uint32_t b = 0; b < 256; ++b) {
        const std::uint32_t cell =
            string->pattern_table[state * dfa.class_count() + dfa.class_map()[b]];
        const std::uint32_t target = cell & ((1u << kPatternSureShift) - 1);
        ASSERT_EQ(target, dfa.step(state, static_cast<std::uint8_t>(b)).value_or(0)) << schema;
        int count = 0;
        while (count < kPatternSureBytesMax && sure(sure, target, count + 1)) ++count;
        ASSERT_EQ(cell >> kPatternSureShift, static_cast<std::uint32_t>(count)) << schema;
      }
    }
    NodePlan::String rows = *string;
    rows.pattern_table.clear();
    const auto by_rows = plan_with(NodePlan(std::move(rows)));
    for (int round = 0; round < 300; ++round) {
      std::string text = "\"";
      const int n = static_cast<int>(rng() % 8);
      for (int k = 0; k < n; ++k) text += pieces[rng() % std::size(pieces)];
      if (rng() % 2 == 0) text += "\"";
      auto a = new_structured_session(*compiled);
      auto b = session_on(by_rows);
      ASSERT_TRUE(a.has_value());
      for (std::size_t at = 0; at < text.size();) {
        const std::size_t len = std::min<std::size_t>(1 + rng() % 5, text.size() - at);
        const auto token = bytes_of(std::string_view(text).substr(at, len));
        // The token probed byte by byte and rolled back, then committed.
        const auto probe = [&](SessionState& state) {
          const Checkpoint cp = take_checkpoint(state);
          std::vector<bool> steps;
          for (const std::uint8_t byte : token) {
            const auto r = step_byte(state, byte, false);
            EXPECT_TRUE(r.has_value());
            steps.push_back(r.has_value() && *r);
            if (!steps.back()) break;
          }
          rollback_to_checkpoint(state, cp);
          return steps;
        };
        ASSERT_EQ(probe(*a->root), probe(*b.root)) << schema << " text " << text << " at " << at;
        const auto ra = commit_token_bytes(*a, token);
        const auto rb = commit_token_bytes(b, token);
        ASSERT_TRUE(ra.has_value() && rb.has_value());
        ASSERT_EQ(*ra, *rb) << schema << " text " << text << " at " << at;
        if (!*ra) break;
        at += len;
      }
      EXPECT_EQ(a->root->value_complete, b.root->value_complete) << schema << " " << text;
    }
  }
  EXPECT_EQ(tables, static_cast<int>(std::size(schemas)));
}

// ---- the journal ----

TEST(StringFrame, RefusedTokensLeaveTheStateAsATwin) {
  const auto handles = {plan_with(string_node(5, "[a-c\u00E9]*")),
                        plan_with(NodePlan(enum_payload({"a\xC3\xA9", "ab", "abc"})))};
  const std::vector<std::string> tokens = {"\"", "a", "b", "\\u00", "e9", "\xC3", "\xA9", "c\"",
                                           "\\", "u0062", "x", "\"", " ", "\xE2", "\\uD83D"};
  std::mt19937 rng(47);
  for (const auto& handle : handles) {
    for (int walk = 0; walk < 200; ++walk) {
      auto session = session_on(handle);
      auto twin = session_on(handle);
      for (int step = 0; step < 8; ++step) {
        const std::string& t = tokens[rng() % tokens.size()];
        const auto r = commit_token_bytes(session, bytes_of(t));
        ASSERT_TRUE(r.has_value());
        if (*r) {
          ASSERT_TRUE(*commit_token_bytes(twin, bytes_of(t)));
        }
        ASSERT_EQ(test::state_digest(*session.root), test::state_digest(*twin.root));
        const auto& a = session.root->frames;
        const auto& b = twin.root->frames;
        ASSERT_EQ(a.size(), b.size());
        if (!a.empty()) {
          if (const auto* s = std::get_if<Frame::String>(&a[0].value)) {
            const auto& t2 = std::get<Frame::String>(b[0].value);
            EXPECT_EQ(s->char_count, t2.char_count);
            EXPECT_EQ(s->pattern_state, t2.pattern_state);
            EXPECT_EQ(s->decoder.char_count, t2.decoder.char_count);
            EXPECT_EQ(s->opened, t2.opened);
          } else {
            const auto& e1 = std::get<Frame::StringEnum>(a[0].value);
            const auto& e2 = std::get<Frame::StringEnum>(b[0].value);
            EXPECT_EQ(e1.low, e2.low);
            EXPECT_EQ(e1.high, e2.high);
            EXPECT_EQ(e1.position, e2.position);
          }
        }
      }
    }
  }
}

// ---- the short roads against the general ones ----

// The first completing code point of a raw UTF-8 sequence is asked directly before the walker;
// that is sound only if the walker answers yes whenever it keeps the pattern alive and the run is
// small enough for the walker to probe. Every lead byte and first continuation, on patterns and
// states that cut the runs in different places.
TEST(CharCompletion, FirstUtf8CompletionAgreesWithTheWalker) {
  const ByteDfa dfas[] = {pattern_dfa("[a-c\u00E9]*"), pattern_dfa("a*\u20AC"),
                          pattern_dfa("[\u0800-\u0FFF\u4E00-\u4E10x]+"), pattern_dfa("(?s:.)*"),
                          pattern_dfa("[^<>]*"), pattern_dfa("\u00FF\u07FFz|\uFFFD")};
  int checked = 0;
  for (const ByteDfa& dfa : dfas) {
    std::vector<std::uint32_t> states = {dfa.start()};
    if (const auto s = dfa.step(dfa.start(), 'a')) states.push_back(*s);
    for (const std::uint32_t state : states) {
      for (int lead = 0xC2; lead <= 0xF4; ++lead) {
        std::vector<std::string> bodies = {std::string(1, static_cast<char>(lead))};
        for (int c = 0x80; c <= 0xBF && lead >= 0xE0; c += 7) {
          bodies.push_back(std::string{static_cast<char>(lead), static_cast<char>(c)});
        }
        for (const std::string& body : bodies) {
          const auto partial = partial_decoder(body);
          if (!partial) continue;
          const JsonStringDecoder& d = *partial;
          const auto run = detail::utf8_completion_run(d);
          ASSERT_TRUE(run.has_value());
          if (run->hi - run->lo + 1 > kMaxCompletionCandidates) continue;
          if (run->lo >= 0xD800 && run->lo <= 0xDFFF) continue;
          if (!probe_char_dfa(dfa, state, run->lo)) continue;
          ++checked;
          EXPECT_EQ(any_char_completion_string(d, dfa, state), 1) << std::hex << lead;
        }
      }
    }
  }
  EXPECT_GT(checked, 100);
}

// `step_byte` hands a byte inside a string straight to the string road; the dispatcher's road,
// under the same checkpoint discipline, must answer and change the state alike, byte for byte.
TEST(StringFrame, StepByteMatchesTheDispatcherRoad) {
  const auto handles = {plan_with(string_node(std::nullopt, "[^<>]*")),
                        plan_with(string_node(6, "[a-c\u00E9\u20AC]*", 1)),
                        plan_with(string_node(std::nullopt)),
                        plan_with(NodePlan(
                            enum_payload({"a\xC3\xA9", "ab", "abc", "\xE2\x82\xAC"})))};
  const std::vector<std::string> pieces = {"\"", "a", "b", "c", "<", " ", "\\", "u", "0", "e",
                                           "9", "\xC3", "\xA9", "\xE2", "\x82", "\xAC", "\xF0",
                                           "\x9F", "\x98", "\x80", "\xFF", "\n", "n", "D", "8"};
  std::mt19937 rng(4747);
  for (const auto& handle : handles) {
    for (int walk = 0; walk < 300; ++walk) {
      auto direct = session_on(handle);
      auto reference = session_on(handle);
      for (int step = 0; step < 24; ++step) {
        const std::string& piece = pieces[rng() % pieces.size()];
        for (const char ch : piece) {
          const auto byte = static_cast<std::uint8_t>(ch);
          const auto a = step_byte(*direct.root, byte, true);
          SessionState& ref = *reference.root;
          const Checkpoint cp = take_checkpoint(ref);
          ref.bytes_consumed += 1;
          auto b = dispatch_byte(ref, byte);
          if (!b || !*b || ref.dead != 0) {
            rollback_to_checkpoint(ref, cp);
          } else {
            accepting_test(ref);
          }
          ASSERT_EQ(a.has_value(), b.has_value());
          if (a) {
            ASSERT_EQ(*a, *b && ref.dead == 0);
          }
          ASSERT_EQ(test::state_digest(*direct.root), test::state_digest(ref));
          ASSERT_EQ(direct.root->undo.size(), ref.undo.size());
        }
        if (rng() % 4 == 0) {
          commit_checkpoint(*direct.root);
          commit_checkpoint(*reference.root);
        }
      }
    }
  }
}

// `step_bytes` takes a run of raw string content at once, journalled in one entry. Token by
// token it must take the same bytes, leave the same state (the String frame field by field) and
// fail with the same error at the same byte as `step_byte` one byte at a time, and a rollback
// must return both to the same state. Dense tables and automaton rows, length bounds at the
// edge of a burst, a document limit inside a run, and a uniqueItems array whose observer hears
// every byte.
TEST(StringFrame, StepBytesMatchesByteByByte) {
  const std::string_view schemas[] = {
      R"({"type":"string","pattern":"^[^<>]*$"})",
      R"({"type":"string","pattern":"^[a-c\u00e9 ]*$","maxLength":5})",
      R"({"type":"string","maxLength":3,"minLength":1})",
      R"({"type":"string"})",
      R"({"type":"string","pattern":"^(ab|c)*$","maxLength":6})",
      R"({"type":"string","pattern":"^[a-z\u4e00-\u9fff]{0,7}$"})",
      R"({"type":"array","items":{"type":"string","pattern":"^[a-c]*$"},"uniqueItems":true})",
  };
  const std::string_view pieces[] = {
      "a",        "b",          "c",          "abcab",        "cab c", " ",      "<",
      "\\xC3\\xA9", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xE4\xB8\xAD", "\xC3",
      "\xA9",     "\\n",        "\\u00e9",    "\\uD83D\\uDE00", "\"",    "\", \"", "\x01",
      "\xFF",     "zzzz",       "\xE0\xA4\xB9", "\xE0\xA4",   "\xED\x9F\xBF", "\xC3\xA8",
      "\xF4\x8F\xBF\xBF",
  };
  const auto frame_fields = [](const SessionState& s) {
    std::vector<std::uint64_t> out;
    for (const Frame& frame : s.frames) {
      const auto* f = std::get_if<Frame::String>(&frame.value);
      if (f == nullptr) continue;
      const JsonStringDecoder& d = f->decoder;
      out.insert(out.end(), {f->pattern_present, f->pattern_state, f->node, f->char_count,
                             f->opened, f->pattern_partial, d.char_count, d.utf8_value,
                             d.utf8_remaining, d.utf8_low, d.utf8_high, d.utf8_phase,
                             d.escape_phase, d.hex_digits, d.hex_value, d.pending_high,
                             d.high_surrogate});
    }
    out.push_back(s.bytes_consumed);
    out.push_back(s.accepting);
    return out;
  };
  // The state digest but the journal's length, which the run keeps shorter.
  const auto digest = [](const SessionState& s) {
    std::string d = test::state_digest(s);
    const std::size_t at = d.find(" undo=");
    if (at != std::string::npos) d.erase(at, d.find(' ', at + 1) - at);
    return d;
  };
  std::mt19937 rng(0x47'5e17);
  int runs = 0;
  int limit_errors = 0;
  for (const std::string_view schema : schemas) {
    const auto lowered = compile_schema(schema, {});
    ASSERT_TRUE(lowered.has_value()) << schema;
    const auto compiled = compile_structured_plan(lowered->ir);
    ASSERT_TRUE(compiled.has_value()) << schema;
    NodePlan::String rows;
    const auto* root = (*compiled)->plan->node((*compiled)->plan->root).as<NodePlan::String>();
    const bool array = root == nullptr;
    std::vector<std::shared_ptr<const StructuredPlanHandle>> handles = {*compiled};
    if (root != nullptr && root->pattern.has_value()) {
      rows = *root;
      rows.pattern_table.clear();
      handles.push_back(plan_with(NodePlan(std::move(rows))));
    }
    for (const auto& base : handles) {
      for (int round = 0; round < 150; ++round) {
        auto one = new_structured_session(base);
        auto two = new_structured_session(base);
        ASSERT_TRUE(one.has_value() && two.has_value());
        SessionState& a = *one->root;
        SessionState& b = *two->root;
        // Now and then a document limit that falls inside the text.
        if (rng() % 3 == 0) a.limits.document_bytes = b.limits.document_bytes = 2 + rng() % 12;
        std::string text = array ? "[\"" : "\"";
        const int n = static_cast<int>(2 + rng() % 8);
        for (int k = 0; k < n; ++k) text += pieces[rng() % std::size(pieces)];
        const bool want_accepting = rng() % 2 == 0;
        for (std::size_t at = 0; at < text.size();) {
          const std::size_t len = std::min<std::size_t>(1 + rng() % 9, text.size() - at);
          const auto token = bytes_of(std::string_view(text).substr(at, len));
          const Checkpoint ca = take_checkpoint(a);
          const Checkpoint cb = take_checkpoint(b);
          const auto got = step_bytes(a, token, want_accepting);
          std::optional<StructuredRuntimeError> error;
          std::uint64_t taken = 0;
          for (; taken < token.size(); ++taken) {
            const auto r = step_byte(b, token[taken], want_accepting);
            if (!r) error = r.error();
            if (!r || !*r) break;
          }
          const std::string where = std::string(schema) + " text " + text + " at " +
                                    std::to_string(at);
          ASSERT_EQ(got.has_value(), !error.has_value()) << where;
          if (got) {
            ASSERT_EQ(*got, taken) << where;
            runs += *got > 1 ? 1 : 0;
          } else {
            ASSERT_EQ(got.error().kind, error->kind) << where;
            ASSERT_EQ(got.error().observed, error->observed) << where;
            limit_errors += 1;
          }
          ASSERT_EQ(frame_fields(a), frame_fields(b)) << where;
          ASSERT_EQ(digest(a), digest(b)) << where;
          ASSERT_LE(a.undo.size(), b.undo.size()) << where;
          const bool whole = got && *got == token.size();
          if (!whole || rng() % 3 == 0) {
            rollback_to_checkpoint(a, ca);
            rollback_to_checkpoint(b, cb);
            ASSERT_EQ(frame_fields(a), frame_fields(b)) << where;
            ASSERT_EQ(digest(a), digest(b)) << where;
            if (!whole) break;
            continue;
          }
          if (rng() % 2 == 0) {
            ASSERT_TRUE(check_end_of_token(a).has_value()) << where;
            ASSERT_TRUE(check_end_of_token(b).has_value()) << where;
            commit_checkpoint(a);
            commit_checkpoint(b);
          }
          at += len;
        }
      }
    }
  }
  EXPECT_GT(runs, 300);
  EXPECT_GT(limit_errors, 20);
}

}  // namespace
}  // namespace velquarix
