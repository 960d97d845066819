// The shuffle construction: items and configurations, the estimate and the caps, a small object
// written out, and two differential tests: the construction against a slow byte-by-byte
// construction from the public step and closure, and the accepted language against a reference
// that splits the input at separators.

#include "core/automaton/shuffle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "automaton_test_support.hpp"
#include "core/automaton/graph.hpp"
#include "core/automaton/regex_road.hpp"
#include "core/gates/process_gates.hpp"

namespace velquarix {
namespace {

using testing_support::trie_spec;

#ifdef __SANITIZE_ADDRESS__
constexpr int kRounds = 40;
#else
constexpr int kRounds = 300;
#endif

ByteDfa literal(const std::string& word) {
  auto dfa = from_graph_spec(trie_spec({word}));
  EXPECT_TRUE(dfa.has_value());
  return std::move(*dfa);
}

ByteDfa regex(std::string_view text) {
  return testing_support::regex_dfa(text);
}
using testing_support::pointers;

ByteDfa to_dfa(const FlatGraphSpec& spec) {
  auto graph = AutomatonGraph::create(spec);
  EXPECT_TRUE(graph.has_value());
  auto dfa = from_graph(*graph);
  EXPECT_TRUE(dfa.has_value());
  return std::move(*dfa);
}

TEST(ShuffleItem, OnlySignificantFieldsCount) {
  using K = ShuffleItemKind;
  // Insignificant fields differ: still equal, equal hashes, neither orders before the other.
  const ShuffleItem pairs[][2] = {
      {{K::MemberDone, 0, 5, 0}, {K::MemberDone, 7, 5, 99}},
      {{K::AfterSeparator, 0, 5, 0}, {K::AfterSeparator, 3, 5, 1}},
      {{K::InSeparator, 0, 5, 2}, {K::InSeparator, 9, 5, 2}},
  };
  for (const auto& p : pairs) {
    EXPECT_EQ(p[0], p[1]);
    EXPECT_EQ(shuffle_item_hash(p[0]), shuffle_item_hash(p[1]));
    EXPECT_EQ(std::hash<ShuffleItem>{}(p[0]), std::hash<ShuffleItem>{}(p[1]));
    EXPECT_FALSE(p[0] < p[1] || p[1] < p[0]);
  }
  // Significant fields differ: unequal.
  EXPECT_NE(ShuffleItem::in_separator(5, 2), ShuffleItem::in_separator(5, 3));
  EXPECT_NE(ShuffleItem::in_member(1, 5, 2), ShuffleItem::in_member(2, 5, 2));
  EXPECT_NE(ShuffleItem::in_member(1, 5, 2), ShuffleItem::in_member(1, 5, 3));
  EXPECT_NE(ShuffleItem::member_done(1), ShuffleItem::member_done(2));
  // Order: kind, mask, field, state.
  const std::vector<ShuffleItem> sorted = {
      ShuffleItem::member_done(0),     ShuffleItem::member_done(3),
      ShuffleItem::in_separator(1, 9), ShuffleItem::in_separator(2, 1),
      ShuffleItem::in_separator(2, 4), ShuffleItem::after_separator(1),
      ShuffleItem::in_member(5, 0, 9), ShuffleItem::in_member(1, 1, 9),
      ShuffleItem::in_member(2, 1, 0), ShuffleItem::in_member(2, 1, 4),
  };
  EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end()));
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
}

TEST(ShuffleClosure, AddsCompletionsAndCanonicalises) {
  const std::vector<ByteDfa> members = {literal("a"), literal("bc")};
  const auto ms = pointers(members);
  const ByteDfa sep = literal(",");
  const std::uint32_t a_end = *members[0].walk(members[0].start(), "a");
  const std::uint32_t b_mid = *members[1].walk(members[1].start(), "b");
  const std::uint32_t sep_end = *sep.walk(sep.start(), ",");
  auto closed =
      shuffle_closure({ShuffleItem::in_member(1, 4, b_mid), ShuffleItem::in_member(0, 2, a_end),
                       ShuffleItem::in_separator(1, sep_end), ShuffleItem::in_member(0, 2, a_end)},
                      ms, sep);
  ASSERT_TRUE(closed.has_value());
  const std::vector<ShuffleItem> want = {
      ShuffleItem::member_done(3), ShuffleItem::in_separator(1, sep_end),
      ShuffleItem::after_separator(1), ShuffleItem::in_member(0, 2, a_end),
      ShuffleItem::in_member(1, 4, b_mid)};
  EXPECT_EQ(closed->items, want);

  // Stepping: the start reads any member's first byte; a finished member reads the separator.
  auto step = shuffle_step(ShuffleConfig{{ShuffleItem::member_done(0)}}, ms, sep, 'b');
  ASSERT_TRUE(step.has_value());
  EXPECT_EQ(*step, std::vector<ShuffleItem>{ShuffleItem::in_member(1, 0, b_mid)});
  step = shuffle_step(ShuffleConfig{{ShuffleItem::member_done(1)}}, ms, sep, ',');
  ASSERT_TRUE(step.has_value());
  EXPECT_EQ(*step, std::vector<ShuffleItem>{ShuffleItem::in_separator(1, sep_end)});
  // After a separator only the members whose bit is clear start.
  step = shuffle_step(ShuffleConfig{{ShuffleItem::after_separator(2)}}, ms, sep, 'b');
  ASSERT_TRUE(step.has_value());
  EXPECT_TRUE(step->empty());

  // A mask holds 32 members: more are refused rather than read past the mask.
  const std::vector<const ByteDfa*> many(33, &members[0]);
  const EngineError too_many =
      shuffle_limit_error(LimitKind::ShuffleFields, 33, 32, "shuffle field count");
  EXPECT_EQ(shuffle_step(ShuffleConfig{{ShuffleItem::member_done(0)}}, many, sep, 'a').error(),
            too_many);
  EXPECT_EQ(shuffle_closure({ShuffleItem::in_member(32, 0, a_end)}, many, sep).error(), too_many);
}

TEST(ShuffleTables, InternNumbersByFirstSight) {
  ShuffleTables tables;
  const ShuffleConfig a{{ShuffleItem::member_done(0)}};
  const ShuffleConfig b{{ShuffleItem::member_done(1), ShuffleItem::in_separator(1, 2)}};
  EXPECT_EQ(intern_shuffle_config(a, tables), 0u);
  EXPECT_EQ(intern_shuffle_config(b, tables), 1u);
  EXPECT_EQ(intern_shuffle_config(a, tables), 0u);
  // Insignificant fields do not make a new configuration.
  const ShuffleConfig b2{{ShuffleItem{ShuffleItemKind::MemberDone, 4, 1, 77},
                          ShuffleItem{ShuffleItemKind::InSeparator, 9, 1, 2}}};
  EXPECT_EQ(intern_shuffle_config(b2, tables), 1u);
  EXPECT_EQ(tables.size(), 2u);
  EXPECT_EQ(tables.config(1), b);
  auto missing = tables.config(2);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), shuffle_cap_error("shuffle state index"));
}

// Members "a" and "b", a required, separator ",".
TEST(ShuffleConstruction, TwoMembersOneRequired) {
  const std::vector<ByteDfa> members = {literal("a"), literal("b")};
  const ByteDfa sep = literal(",");
  const std::uint8_t required[] = {1, 0};
  auto spec = shuffle_construction(pointers(members), required, sep);
  ASSERT_TRUE(spec.has_value()) << spec.error();
  EXPECT_EQ(spec->state_count(), 8u);
  EXPECT_EQ(spec->start, 0u);
  const ByteDfa dfa = to_dfa(*spec);
  for (const std::string_view t : {"a", "a,b", "b,a"}) EXPECT_TRUE(dfa.matches(t)) << t;
  for (const std::string_view t : {"", "b", "a,a", ",a", "a,", "a,,b", "ab", "b,a,b"}) {
    EXPECT_FALSE(dfa.matches(t)) << t;
  }
}

TEST(ShuffleConstruction, NoMembersAcceptsOnlyTheEmptyText) {
  const ByteDfa sep = literal(",");
  auto spec = shuffle_construction({}, {}, sep);
  ASSERT_TRUE(spec.has_value());
  ASSERT_EQ(spec->state_count(), 1u);
  EXPECT_EQ(spec->accepting[0], 1);
  EXPECT_TRUE(spec->transitions.empty());
}

struct EstimateCase {
  std::size_t fields;
  std::size_t literal_length;  // state count = length + 2 (the dead state included)
  std::optional<LimitKind> kind;
  std::uint64_t observed;
  std::string_view observed_text;
};

TEST(ShuffleConstruction, EstimateDecidesBeforeAnyTable) {
  const EstimateCase kCases[] = {
      {9, 6, std::nullopt, 0, ""},
      {13, 6, LimitKind::ShuffleEdges, 16'777'216, "shuffle edge estimate"},
      {14, 6, LimitKind::ShuffleStates, 131'072, "shuffle state estimate"},
      {1, 2'046, std::nullopt, 0, ""},
      {1, 2'047, LimitKind::ShuffleEdges, 1'049'088, "shuffle edge estimate"},
      {10, 2, std::nullopt, 0, ""},
      // The member cap comes before any estimate, however large it would be.
      {33, 3'000, LimitKind::ShuffleFields, 33, "shuffle field count"},
  };
  const ByteDfa sep = literal(",");
  for (const EstimateCase& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.fields << " fields of " << c.literal_length);
    std::vector<ByteDfa> members;
    for (std::size_t i = 0; i < c.fields; ++i) {
      // Distinct first bytes, so the members do not overlap.
      std::string word(c.literal_length, 'x');
      word[0] = static_cast<char>('A' + i);
      members.push_back(literal(word));
      ASSERT_EQ(members.back().state_count(), c.literal_length + 2);
    }
    const std::vector<std::uint8_t> required(c.fields, 0);
    auto spec = shuffle_construction(pointers(members), required, sep);
    if (!c.kind) {
      EXPECT_TRUE(spec.has_value()) << spec.error();
      continue;
    }
    ASSERT_FALSE(spec.has_value());
    const std::uint64_t maximum = *c.kind == LimitKind::ShuffleFields   ? 32
                                  : *c.kind == LimitKind::ShuffleStates ? 65'536
                                                                        : 1'048'576;
    EXPECT_EQ(spec.error(), shuffle_limit_error(*c.kind, c.observed, maximum, c.observed_text));
  }
  // Every path gives the permit back.
  EXPECT_EQ(automaton_build_gate_stats().active_bytes, 0u);
}

TEST(ShuffleConstruction, CountMismatch) {
  const std::vector<ByteDfa> members = {literal("a"), literal("b")};
  const ByteDfa sep = literal(",");
  const std::uint8_t required[] = {1};
  auto spec = shuffle_construction(pointers(members), required, sep);
  ASSERT_FALSE(spec.has_value());
  EXPECT_EQ(spec.error(), EngineError::make(ErrorCode::Malformed, Stage::L3,
                                            "shuffle field count does not match required flags"));
}

// Two members whose readings overlap: "a" then any run of `cls`, and exactly k bytes of `cls`.
// Every comma read inside the first may also end it, start a separator and so start the second
// there, so a configuration remembers the commas among the last k bytes: about 2^k states from
// members of k + 3 states.
std::vector<ByteDfa> window_members(std::string_view cls, int k) {
  std::vector<ByteDfa> out;
  out.push_back(regex(std::string("a") + std::string(cls) + "*"));
  out.push_back(regex(std::string(cls) + "{" + std::to_string(k) + "}"));
  return out;
}

TEST(ShuffleConstruction, StateAndEdgeCaps) {
  const ByteDfa sep = literal(",");
  const std::uint8_t required[] = {0, 0};
  {
    const auto members = window_members("[a,]", 14);
    auto spec = shuffle_construction(pointers(members), required, sep);
    ASSERT_FALSE(spec.has_value());
    EXPECT_EQ(spec.error(),
              shuffle_limit_error(LimitKind::ShuffleStates, 65'537, 65'536, "shuffle state cap"));
  }
  {
    // 128 bytes per class: the transitions pass their budget long before the states do.
    const auto members = window_members("[\\x00-\\x7f]", 11);
    auto spec = shuffle_construction(pointers(members), required, sep);
    ASSERT_FALSE(spec.has_value());
    EXPECT_EQ(spec.error(), shuffle_limit_error(LimitKind::ShuffleEdges, 1'048'577, 1'048'576,
                                                "shuffle edge budget"));
  }
}

// Members that overlap each other and the separator make configurations of very many items;
// their storage is bounded by what the permit pays for, and passing it is a refused storage.
TEST(ShuffleConstruction, StoredItemsBound) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "stores two million items before it fails: too slow under the sanitizers";
#endif
  const ByteDfa sep = literal(",");
  std::vector<ByteDfa> members;
  for (int i = 0; i < 3; ++i) members.push_back(regex("[a,]{1,200}"));
  const std::vector<std::uint8_t> required(members.size(), 0);
  auto spec = shuffle_construction(pointers(members), required, sep);
  ASSERT_FALSE(spec.has_value());
  EXPECT_EQ(spec.error(), shuffle_cap_error("shuffle config storage"));
}

// The slow construction: every byte 0..255 of every state through the public step and closure,
// configurations numbered by first sight in an ordered map.
FlatGraphSpec byte_by_byte(const std::vector<const ByteDfa*>& members,
                           const std::vector<std::uint8_t>& required, const ByteDfa& sep) {
  std::uint32_t required_mask = 0;
  for (std::size_t i = 0; i < required.size(); ++i) required_mask |= required[i] ? 1u << i : 0u;
  std::map<std::vector<ShuffleItem>, std::uint32_t> ids;
  std::vector<ShuffleConfig> configs;
  auto start = shuffle_closure({ShuffleItem::member_done(0)}, members, sep);
  EXPECT_TRUE(start.has_value());
  ids.emplace(start->items, 0);
  configs.push_back(*start);
  FlatGraphSpec out;
  out.row_offsets.push_back(0);
  for (std::size_t id = 0; id < configs.size(); ++id) {
    const ShuffleConfig config = configs[id];
    bool accepting = false;
    for (const ShuffleItem& item : config.items) {
      accepting = accepting || (item.kind == ShuffleItemKind::MemberDone &&
                                (item.mask & required_mask) == required_mask);
    }
    out.accepting.push_back(accepting ? 1 : 0);
    for (int b = 0; b < 256; ++b) {
      auto step = shuffle_step(config, members, sep, static_cast<std::uint8_t>(b));
      EXPECT_TRUE(step.has_value());
      if (step->empty()) continue;
      auto closed = shuffle_closure(std::move(*step), members, sep);
      EXPECT_TRUE(closed.has_value());
      const auto [it, added] =
          ids.emplace(closed->items, static_cast<std::uint32_t>(configs.size()));
      if (added) configs.push_back(*closed);
      out.transitions.push_back({static_cast<std::uint8_t>(b), it->second});
    }
    out.row_offsets.push_back(static_cast<std::uint32_t>(out.transitions.size()));
  }
  return out;
}

TEST(ShuffleConstruction, MatchesByteByByteConstruction) {
  // Members with classes of many sizes, some overlapping each other or the separator.
  const std::vector<std::string_view> pool = {
      "a",          "ab", "[a-c]x",         "b[0-9]*",    R"("k":[0-9]+)", "x,",
      "[a-z]{1,3}", ",a", "[\\x80-\\xff]b", "(?:ab|a)c?", "[^,]",          "\"[^\"]{0,2}\"",
  };
  const std::vector<std::string_view> separators = {",", "[ ]*,[ ]*", ",,?"};
  std::mt19937 rng(1234);
  int compared = 0;
  for (int round = 0; round < kRounds / 4; ++round) {
    const std::size_t n = rng() % 5;
    std::vector<ByteDfa> members;
    std::vector<std::uint8_t> required;
    for (std::size_t i = 0; i < n; ++i) {
      members.push_back(regex(pool[rng() % pool.size()]));
      required.push_back(static_cast<std::uint8_t>(rng() % 2));
    }
    const ByteDfa sep = regex(separators[rng() % separators.size()]);
    const auto ms = pointers(members);
    auto fast = shuffle_construction(ms, required, sep);
    if (!fast.has_value()) {
      // Only the estimate may refuse these; the reference has no caps to compare.
      EXPECT_EQ(fast.error().message, "shuffle cap");
      continue;
    }
    const FlatGraphSpec slow = byte_by_byte(ms, required, sep);
    SCOPED_TRACE(round);
    ASSERT_EQ(fast->accepting, slow.accepting);
    ASSERT_EQ(fast->row_offsets, slow.row_offsets);
    ASSERT_EQ(fast->transitions.size(), slow.transitions.size());
    for (std::size_t i = 0; i < slow.transitions.size(); ++i) {
      ASSERT_EQ(fast->transitions[i].byte, slow.transitions[i].byte) << i;
      ASSERT_EQ(fast->transitions[i].target, slow.transitions[i].target) << i;
    }
    // Edges by joint class give the very same automaton.
    auto by_class = shuffle_graph(ms, required, sep);
    ASSERT_TRUE(by_class.has_value()) << fmt_engine_error(by_class.error());
    auto by_class_dfa = from_graph(*by_class);
    ASSERT_TRUE(by_class_dfa.has_value());
    testing_support::expect_identical_dfa(*by_class_dfa, to_dfa(*fast), "shuffle by class");
    // And so does the ByteDfa entry, which reads the rows without the graph.
    auto direct = shuffle_dfa(ms, required, sep);
    ASSERT_TRUE(direct.has_value()) << fmt_engine_error(direct.error());
    testing_support::expect_identical_dfa(*direct, *by_class_dfa, "shuffle dfa");
    compared += 1;
  }
  EXPECT_GE(compared, kRounds / 8);
}

// The reference language: split at every separator; each piece must be a distinct member and
// every required member must occur. The empty text is the object without members.
bool splitter_accepts(std::string_view text, const std::vector<std::string>& words,
                      const std::vector<std::uint8_t>& required) {
  std::vector<bool> used(words.size(), false);
  if (!text.empty()) {
    std::size_t begin = 0;
    while (true) {
      const std::size_t comma = text.find(',', begin);
      const std::string_view piece = text.substr(
          begin, comma == std::string_view::npos ? std::string_view::npos : comma - begin);
      const auto it = std::find(words.begin(), words.end(), piece);
      if (it == words.end()) return false;
      const std::size_t i = static_cast<std::size_t>(it - words.begin());
      if (used[i]) return false;
      used[i] = true;
      if (comma == std::string_view::npos) break;
      begin = comma + 1;
    }
  }
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (required[i] && !used[i]) return false;
  }
  return true;
}

TEST(ShuffleConstruction, LiteralMembersAgainstSplitter) {
  std::mt19937 rng(42);
  const ByteDfa sep = literal(",");
  const auto random_word = [&](std::size_t max_length) {
    std::string w;
    const std::size_t length = 1 + rng() % max_length;
    for (std::size_t i = 0; i < length; ++i) w.push_back("ab"[rng() % 2]);
    return w;
  };
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::string> words;
    const std::size_t n = rng() % 5;
    while (words.size() < n) {
      std::string w = random_word(3);
      if (std::find(words.begin(), words.end(), w) == words.end()) words.push_back(w);
    }
    std::vector<std::uint8_t> required;
    for (std::size_t i = 0; i < n; ++i) required.push_back(static_cast<std::uint8_t>(rng() % 2));
    std::vector<ByteDfa> members;
    for (const std::string& w : words) members.push_back(literal(w));
    auto spec = shuffle_construction(pointers(members), required, sep);
    ASSERT_TRUE(spec.has_value()) << spec.error();
    const ByteDfa dfa = to_dfa(*spec);
    SCOPED_TRACE(testing::Message() << "round " << round);
    // Random texts over the members' bytes and the separator.
    for (int t = 0; t < 60; ++t) {
      std::string text;
      const std::size_t length = rng() % 10;
      for (std::size_t i = 0; i < length; ++i) text.push_back("ab,"[rng() % 3]);
      ASSERT_EQ(dfa.matches(text), splitter_accepts(text, words, required)) << text;
    }
    // Joined selections of the members, in random order, sometimes with a repeat or a stray
    // comma.
    for (int t = 0; t < 30; ++t) {
      std::vector<std::string> pick;
      for (const std::string& w : words) {
        if (rng() % 3 != 0) pick.push_back(w);
      }
      if (!words.empty() && rng() % 6 == 0) pick.push_back(words[rng() % words.size()]);
      std::shuffle(pick.begin(), pick.end(), rng);
      std::string text;
      for (std::size_t i = 0; i < pick.size(); ++i) text += (i > 0 ? "," : "") + pick[i];
      if (rng() % 8 == 0) {
        const std::size_t at = rng() % (text.size() + 1);
        text = text.substr(0, at) + "," + text.substr(at);
      }
      ASSERT_EQ(dfa.matches(text), splitter_accepts(text, words, required)) << text;
    }
  }
}

}  // namespace
}  // namespace velquarix
