// Masks inside strings against the byte-DFA road, on o200k: for string schemas the byte-DFA road
// folds (length bounds, a large enumeration, escapes), the structured mask at each position of a
// token walk must be the row of the schema's one automaton there: a token is allowed exactly when
// the automaton walks all its bytes from its state. Positions stand inside characters, escapes and
// surrogate pairs, so the completion walkers and their range tests decide many of the bits.
// Patterns over decoded characters have no byte-DFA form (the road refuses them as needing the
// structured backend); the String frame's pattern handling is held to a decoding reference in
// string_frame_test.cpp instead.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/compile/compile_node.hpp"
#include "core/frontend/json_schema/compile_schema.hpp"
#include "core/structured/plan/compile_structured_plan.hpp"
#include "tests/core/structured/mask/mask_test_support.hpp"

namespace velquarix {
namespace {

using mask_test::has_bit;
using mask_test::mask_buffer;

struct OracleCase {
  const char* name;
  std::string schema;
  NodePlanKind want_root;
  std::vector<std::vector<std::string>> walks;
};

// 200 literals: plain words, and words with characters of every UTF-8 length and JSON escapes.
std::string large_enum_schema() {
  std::string s = R"({"enum":[)";
  for (int i = 0; i < 200; ++i) {
    if (i > 0) s += ',';
    s += "\"w" + std::to_string(i);
    switch (i % 5) {
      case 1: s += "\u00e9"; break;
      case 2: s += "\u20ac"; break;
      case 3: s += "\\ud83d\\ude00"; break;
      case 4: s += "\\n\\\""; break;
      default: break;
    }
    s += '"';
  }
  return s + "]}";
}

// Inside characters, escapes and surrogate pairs: the walks share these steps.
const std::vector<std::vector<std::string>> kStringWalks = {
    {"\"", "a", "b", "\\", "u00", "e", "9", "\xC3", "\xA9", "\"", " "},
    {" ", "\"", "\\", "u", "D83D", "\\u", "DE", "00", "\xE2", "\x82", "\xAC", "x"},
    {"\"", "\xF0", "\x9F", "\x98", "\x80", "\\ud83d", "\\", "n", "\\\"", "ab"},
    {"\"", "c", "\\", "u0062", "\\u", "20", "ac", "\xE2\x82", "\xAC\""},
};

const OracleCase kCases[] = {
    {"maxLength", R"({"type":"string","maxLength":6})", NodePlanKind::String, kStringWalks},
    {"one character", R"({"type":"string","maxLength":1})", NodePlanKind::String, kStringWalks},
    {"length bounds", R"({"type":"string","minLength":2,"maxLength":4})",
     NodePlanKind::String, kStringWalks},
    {"large enum", large_enum_schema(), NodePlanKind::StringEnum,
     {{"\"", "w", "1", "\xC3", "\xA9", "\""},
      {" ", "\"w", "1", "3", "\\u", "d83d", "\\", "ude", "00"},
      {"\"", "w", "2", "\xE2", "\x82", "\xAC"},
      {"\"w", "4", "\\n", "\\", "\"", "\""},
      {"\"w1", "9", "9\""}}},
};

// A string enumeration of this size still folds into one automaton, so its StringEnum plan is
// built here from the IR's literals, sorted bytewise as the planner sorts them.
std::shared_ptr<const StructuredPlanHandle> enum_plan_of(const SchemaIR& ir) {
  const auto* e = ir.nodes[ir.root].as<node::Enum>();
  EXPECT_NE(e, nullptr);
  std::vector<std::string> literals;
  for (std::uint32_t i = 0; e != nullptr && i < e->literals.count; ++i) {
    literals.push_back(ir.literals[e->literals.start + i].text);
  }
  std::sort(literals.begin(), literals.end());
  NodePlan::StringEnum payload;
  payload.literal_offsets.push_back(0);
  for (const std::string& l : literals) {
    payload.literal_bytes.insert(payload.literal_bytes.end(), l.begin(), l.end());
    payload.literal_offsets.push_back(static_cast<std::uint32_t>(payload.literal_bytes.size()));
  }
  auto plan = std::make_shared<StructuredPlan>();
  plan->nodes.push_back(NodePlan(std::move(payload)));
  plan->node_resources = {0};
  auto handle = std::make_shared<StructuredPlanHandle>();
  handle->plan = std::move(plan);
  return handle;
}

// The token ids the automaton allows from `state`.
std::vector<std::uint8_t> dfa_row(const ByteDfa& dfa, std::uint32_t state,
                                  const CanonicalVocabulary& vocabulary, std::size_t size) {
  std::vector<std::uint8_t> row(size, 0);
  for (std::uint32_t t = 0; t < vocabulary.mask_width(); ++t) {
    const auto bytes = lookup_token_bytes(vocabulary, t);
    if (!bytes || bytes->empty()) continue;
    if (dfa.walk(state, *bytes)) row[t / 8] |= static_cast<std::uint8_t>(1u << (t % 8));
  }
  return row;
}

TEST(StringMaskOracle, MasksInsideStringsEqualTheByteDfaRowsOnO200k) {
  VQ_O200K_BOUND_OR_SKIP(v);
  const CanonicalVocabulary& vocabulary = *v->handle.canonical;
  int positions = 0;
  for (const OracleCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto lowered = compile_schema(c.schema, LoweringOptions{});
    ASSERT_TRUE(lowered.has_value());
    const auto dfa = compile_regular_ir(*lowered->ir);
    ASSERT_TRUE(dfa.has_value()) << fmt_engine_error(dfa.error());
    auto built = compile_structured_plan(lowered->ir);
    ASSERT_TRUE(built.has_value()) << fmt_engine_error(built.error());
    std::shared_ptr<const StructuredPlanHandle> handle = *built;
    if (c.want_root == NodePlanKind::StringEnum) handle = enum_plan_of(*lowered->ir);
    const StructuredPlan& plan = *handle->plan;
    ASSERT_EQ(plan.node(plan.root).kind(), c.want_root);
    for (const auto& walk : c.walks) {
      auto session = mask_test::session_of(handle);
      std::uint32_t state = dfa->start();
      std::string prefix;
      for (const std::string& token : walk) {
        SCOPED_TRACE(prefix);
        const auto mask = mask_test::mask_of(session, *v);
        const auto row = dfa_row(*dfa, state, vocabulary, mask.size());
        ++positions;
        if (mask != row) {
          int shown = 0;
          for (std::uint32_t t = 0; t < vocabulary.mask_width() && shown < 8; ++t) {
            if (has_bit(mask, t) == has_bit(row, t)) continue;
            const auto bytes = lookup_token_bytes(vocabulary, t);
            ADD_FAILURE() << "token " << t << " \"" << std::string(bytes->begin(), bytes->end())
                          << "\": mask " << has_bit(mask, t) << ", automaton " << has_bit(row, t);
            ++shown;
          }
        }
        const auto next = dfa->walk(
            state, std::span(reinterpret_cast<const std::uint8_t*>(token.data()), token.size()));
        const bool taken = mask_test::commit_text(session, token);
        ASSERT_EQ(taken, next.has_value()) << token;
        if (!taken) break;
        state = *next;
        prefix += token;
      }
    }
  }
  EXPECT_GT(positions, 100);
}

}  // namespace
}  // namespace velquarix
