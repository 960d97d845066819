#include "core/structured/mask/incremental_walk.hpp"
#include "core/structured/mask/known_live_states.hpp"
#include "core/structured/mask/state_classes.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "core/index/catalogue_row.hpp"
#include "core/index/joint_walk.hpp"
#include "core/mask/bitmask.hpp"
#include "core/primitives/bit_count.hpp"
#include "core/primitives/checked_math.hpp"
#include "core/primitives/fallible_reserve.hpp"
#include "core/primitives/utf8.hpp"
#include "core/structured/mask/lexical_context.hpp"
#include "core/structured/mask/plain_byte_ids.hpp"
#include "core/structured/plan/mask_memo.hpp"
#include "core/structured/session/key_scratch.hpp"
#include "core/vocab/json_string_decoder.hpp"

namespace velquarix {
namespace {

constexpr std::uint64_t kPairEntryBytes = 8;
// The key of an automaton's states found live (closure_with_known_states): a tag and a check no
// record of the process-wide automaton stores uses, so that no key of theirs is met again here.
constexpr std::uint8_t kKnownLiveStatesCheck = 16;
constexpr std::uint32_t kKnownLiveStatesTag = 5;
constexpr std::uint64_t kEscapeEntryBytes = 32;

std::uint32_t step_dead(const ByteDfa& automaton, std::uint32_t state, std::uint8_t byte) noexcept {
  return automaton.step(state, byte).value_or(ByteDfa::kDead);
}

bool state_live(const ByteDfa& automaton, std::uint32_t state) noexcept {
  return state != ByteDfa::kDead && state < automaton.state_count();
}

struct Pair {
  std::uint32_t node = 0;
  std::uint32_t state = 0;
};

// The edges and leaves of `node`, or nothing when the trie does not hold it.
struct NodeView {
  std::uint32_t edge_begin = 0;
  std::uint32_t edge_end = 0;
  std::uint32_t leaf_begin = 0;
  std::uint32_t leaf_end = 0;
};

// The checks push a node's children in edge order, the order the trie's max_walk_stack is
// measured for, so their stacks never outgrow it.
std::optional<NodeView> view_node(const ByteTrie& trie, std::uint32_t node) noexcept {
  const auto edges = trie.node_edge_offsets();
  const auto leaves = trie.node_leaf_offsets();
  const std::uint64_t next = std::uint64_t{node} + 1;
  if (node >= trie.node_count() || next >= edges.size() || next >= leaves.size()) {
    return std::nullopt;
  }
  NodeView view{edges[node], edges[next], leaves[node], leaves[next]};
  if (view.edge_begin > view.edge_end || view.edge_end > trie.edge_labels().size() ||
      view.edge_end > trie.edge_targets().size() || view.leaf_begin > view.leaf_end ||
      view.leaf_end > trie.leaf_token_ids().size()) {
    return std::nullopt;
  }
  return view;
}

// The pair stack of the three checks: capacity max(max_walk_stack, 1), within `scratch_limit`.
bool reserve_pairs(std::vector<Pair>& stack, const ByteTrie& trie,
                   std::uint64_t scratch_limit) noexcept {
  const std::uint64_t slots = std::max<std::uint64_t>(trie.max_walk_stack(), 1);
  if (saturating_mul(slots, kPairEntryBytes) > scratch_limit) return false;
  return try_reserve(stack, static_cast<std::size_t>(slots));
}

}  // namespace

LiveCheck trie_all_live(const ByteDfa& automaton, std::uint32_t state, const ByteTrie& trie,
                        std::uint64_t budget, std::uint64_t scratch_limit) noexcept {
  std::vector<Pair> stack;
  if (!reserve_pairs(stack, trie, scratch_limit)) return {};
  const auto labels = trie.edge_labels();
  const auto targets = trie.edge_targets();
  std::uint64_t work = 0;
  stack.push_back({0, state});
  while (!stack.empty()) {
    const Pair pair = stack.back();
    stack.pop_back();
    const auto view = view_node(trie, pair.node);
    if (!view) return {false, work};
    if (view->edge_begin == view->edge_end) continue;
    if (!state_live(automaton, pair.state)) return {false, work};
    for (std::uint32_t e = view->edge_begin + 1; e <= view->edge_end; ++e) {
      if (work >= budget) return {false, work};
      ++work;
      if (labels[e - 1] > 255) return {false, work};
      const std::uint32_t next =
          step_dead(automaton, pair.state, static_cast<std::uint8_t>(labels[e - 1]));
      if (next == ByteDfa::kDead) return {false, work};
      if (stack.size() == stack.capacity()) return {false, work};  // beyond max_walk_stack
      stack.push_back({targets[e - 1], next});
    }
  }
  return {true, work};
}

namespace {

// Whether no state the automaton reaches from `state` by bytes a plain token may hold (0x20 and
// up, but the quote and the backslash) accepts: then no plain token's path meets an accepting
// state either. A look at the automaton's states instead of the trie; false (ask the trie) past
// kGraphStates states or when its scratch cannot be had. `work` counts the edges looked at.
constexpr std::uint64_t kGraphStates = 1024;

bool plain_bytes_never_accept(const ByteDfa& automaton, std::uint32_t state,
                              std::uint64_t budget, std::uint64_t& work) noexcept {
  std::vector<std::uint32_t> seen;
  std::vector<std::uint32_t> stack;
  if (!try_reserve(seen, kGraphStates) || !try_reserve(stack, kGraphStates)) return false;
  const auto plain_class = [&](std::uint32_t c) {
    for (const std::uint8_t b : automaton.class_members(c)) {
      if (b >= 0x20 && b != '"' && b != '\\') return true;
    }
    return false;
  };
  stack.push_back(state);
  seen.push_back(state);
  while (!stack.empty()) {
    const std::uint32_t s = stack.back();
    stack.pop_back();
    if (!state_live(automaton, s) || automaton.is_accepting(s)) return false;
    for (const ByteDfaEdge& edge : automaton.row(s)) {
      if (work >= budget) return false;
      ++work;
      if (!plain_class(edge.class_id) || edge.target == ByteDfa::kDead) continue;
      if (std::find(seen.begin(), seen.end(), edge.target) != seen.end()) continue;
      if (seen.size() == kGraphStates) return false;
      seen.push_back(edge.target);
      stack.push_back(edge.target);
    }
  }
  return true;
}

// Whether no plain string (the characters of plain tokens: bytes 0x20 to 0x7F but the quote and
// the backslash, and well-formed UTF-8 sequences) leads the automaton from `state` into a dead
// state: then every prefix of every plain token is live, which is what the walk of the plain trie
// checks. A search over pairs of a state and a place in a character (a boundary, or the
// continuation bytes still due and the range the next one must fall in), stepping one byte of
// each class a range holds (bytes of a class step alike); false (ask the trie) when some plain
// string dies, past kPlainSearchPairs pairs, past the budget, or when scratch cannot be had. An
// unanchored pattern, which no character kills before or after its match, passes here in a few
// thousand steps where the trie walk takes every plain token's bytes.
constexpr std::uint64_t kPlainSearchPairs = 1u << 16;
constexpr std::uint64_t kPlainSearchStates = 1u << 16;

[[gnu::noinline]] bool plain_strings_stay_live(const ByteDfa& automaton, std::uint32_t state,
                                               std::uint64_t budget, std::uint64_t& work,
                                               KnownLiveStates* states) noexcept {
  if (!state_live(automaton, state) || automaton.state_count() > kPlainSearchStates) return false;
  const auto& classes = automaton.class_map();
  // The ranges a byte may fall in: 0 a boundary (plain ASCII, or a lead byte), then the first
  // continuation's ranges of the lead bytes and the plain continuation range 0x80 to 0xBF.
  constexpr std::array<std::pair<std::uint8_t, std::uint8_t>, 5> kRanges = {
      {{0x80, 0xBF}, {0xA0, 0xBF}, {0x80, 0x9F}, {0x90, 0xBF}, {0x80, 0x8F}}};
  const auto range_of = [&](std::uint8_t low, std::uint8_t high) -> std::uint32_t {
    for (std::uint32_t r = 0; r < kRanges.size(); ++r) {
      if (kRanges[r].first == low && kRanges[r].second == high) return r;
    }
    return 0;
  };
  // A place: 0 a boundary; 1 + 5 (due - 1) + range with `due` continuation bytes still to come.
  constexpr std::uint32_t kPlaces = 16;
  std::vector<std::uint8_t> boundary;  // one byte of each class, then each lead class
  std::vector<std::pair<std::uint8_t, std::uint32_t>> leads;  // (lead, place after it)
  std::array<std::vector<std::uint8_t>, kRanges.size()> continuations;
  std::vector<std::uint8_t> seen;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> stack;
  // The row of the state being expanded, spread over the classes: each of its steps is one load
  // instead of a search of the row (a large class such as a letter's has a hundred classes).
  std::vector<std::uint32_t> row;
  try {
    const auto one_of_each_class = [&](unsigned low, unsigned high, auto&& keep,
                                       std::vector<std::uint8_t>& out) {
      for (unsigned b = low; b <= high; ++b) {
        if (!keep(b)) continue;
        bool seen_class = false;
        for (const std::uint8_t r : out) seen_class = seen_class || classes[r] == classes[b];
        if (!seen_class) out.push_back(static_cast<std::uint8_t>(b));
      }
    };
    one_of_each_class(0x20, 0x7F, [](unsigned b) { return detail::kPlainAscii[b]; }, boundary);
    for (std::uint32_t r = 0; r < kRanges.size(); ++r) {
      one_of_each_class(
          kRanges[r].first, kRanges[r].second, [](unsigned) { return true; }, continuations[r]);
    }
    for (unsigned lead = 0xC2; lead <= 0xF4; ++lead) {
      const detail::Utf8Lead& u = detail::kUtf8Leads[lead];
      const std::uint32_t place = 1 + 5 * (u.continuations - 1u) + range_of(u.low, u.high);
      bool same = false;
      for (const auto& [r, p] : leads) same = same || (classes[r] == classes[lead] && p == place);
      if (!same) leads.emplace_back(static_cast<std::uint8_t>(lead), place);
    }
    seen.assign(static_cast<std::size_t>(automaton.state_count() * kPlaces), 0);
    row.assign(static_cast<std::size_t>(automaton.class_count()), ByteDfa::kDead);
  } catch (...) {
    return false;
  }
  std::uint64_t pairs = 0;
  const auto reach = [&](std::uint32_t s, std::uint32_t place) {
    // Between characters, a state known live has no plain string after it that dies.
    if (place == 0 && states != nullptr && states->holds(s)) return true;
    std::uint8_t& mark = seen[std::size_t{s} * kPlaces + place];
    if (mark != 0) return true;
    if (++pairs > kPlainSearchPairs) return false;
    mark = 1;
    try {
      stack.emplace_back(s, place);
    } catch (...) {
      return false;
    }
    return true;
  };
  // The step of `byte` from the state whose row is spread, as step_dead takes it.
  const auto step = [&](std::uint8_t byte, std::uint32_t& to) {
    if (work >= budget) return false;
    ++work;
    to = row[classes[byte]];
    return state_live(automaton, to);
  };
  // Rows of a checked automaton hold classes below the class count and targets in range.
  const auto spread = [&](std::uint32_t s, bool on) {
    for (const ByteDfaEdge& edge : automaton.row(s)) {
      row[edge.class_id] = on ? edge.target : ByteDfa::kDead;
    }
  };
  if (!reach(state, 0)) return false;
  while (!stack.empty()) {
    const auto [s, place] = stack.back();
    stack.pop_back();
    spread(s, true);
    const bool searched = [&] {
      std::uint32_t to = 0;
      if (place == 0) {
        for (const std::uint8_t b : boundary) {
          if (!step(b, to) || !reach(to, 0)) return false;
        }
        for (const auto& [lead, after] : leads) {
          if (!step(lead, to) || !reach(to, after)) return false;
        }
        return true;
      }
      const std::uint32_t due = 1 + (place - 1) / 5;
      const std::uint32_t range = (place - 1) % 5;
      const std::uint32_t then = due == 1 ? 0 : 1 + 5 * (due - 2);  // the next: 0x80 to 0xBF
      for (const std::uint8_t b : continuations[range]) {
        if (!step(b, to) || !reach(to, then)) return false;
      }
      return true;
    }();
    spread(s, false);
    if (!searched) return false;
  }
  if (states != nullptr && try_resize(states->found, (automaton.state_count() + 63) / 64)) {
    std::fill(states->found.begin(), states->found.end(), std::uint64_t{0});
    for (std::uint32_t s = 0; s < automaton.state_count(); ++s) {
      if (seen[std::size_t{s} * kPlaces] != 0)
        states->found[s / 64] |= std::uint64_t{1} << (s % 64);
    }
  }
  return true;
}

}  // namespace

LiveCheck live_paths_never_accept(const ByteDfa& automaton, std::uint32_t state,
                                  const ByteTrie& trie, std::uint64_t budget,
                                  std::uint64_t scratch_limit) noexcept {
  if (automaton.is_accepting(state)) return {};
  std::uint64_t graph = 0;
  if (plain_bytes_never_accept(automaton, state, budget, graph)) return {true, graph};
  std::vector<Pair> stack;
  if (!reserve_pairs(stack, trie, scratch_limit)) return {};
  const auto labels = trie.edge_labels();
  const auto targets = trie.edge_targets();
  std::uint64_t work = graph;  // the look at the automaton counts too
  stack.push_back({0, state});
  while (!stack.empty()) {
    const Pair pair = stack.back();
    stack.pop_back();
    const auto view = view_node(trie, pair.node);
    if (!view) return {false, work};
    for (std::uint32_t e = view->edge_begin + 1; e <= view->edge_end; ++e) {
      if (work >= budget) return {false, work};
      ++work;
      if (labels[e - 1] > 255) return {false, work};
      const std::uint32_t next =
          step_dead(automaton, pair.state, static_cast<std::uint8_t>(labels[e - 1]));
      if (!state_live(automaton, next)) continue;
      if (automaton.is_accepting(next)) return {false, work};
      if (stack.size() == stack.capacity()) return {false, work};
      stack.push_back({targets[e - 1], next});
    }
  }
  return {true, work};
}

namespace {

// Whether every string of whole plain characters (bytes 0x20 and up but the quote and the
// backslash, valid UTF-8) keeps `automaton` live from `state`: every (state, UTF-8 position) pair
// those bytes reach steps live on each byte that may come next. The pairs are explored once each,
// at most kKeyClosurePairs of them, one unit an edge; false when a step dies or a bound is met
// (the trie then decides).
constexpr std::size_t kKeyClosurePairs = 2048;

[[gnu::noinline]] bool plain_characters_keep_live(const ByteDfa& automaton, std::uint32_t state,
                                                  std::uint64_t budget,
                                                  std::uint64_t& work) noexcept {
  // Positions: 0 a character boundary, 1 to 3 continuation bytes to go (0x80 to 0xBF), 4 after
  // 0xE0 (0xA0 to 0xBF, then 1), 5 after 0xF0 (0x90 to 0xBF, then 2), 6 after 0xF4 (0x80 to
  // 0x8F, then 2), 7 after 0xED (0x80 to 0x9F, then 1).
  struct Pair {
    std::uint32_t state;
    std::uint8_t position;
  };
  std::vector<Pair> pairs;
  std::vector<std::uint64_t> seen;  // bit (state * 8 + position)
  const std::uint64_t bits =
      saturating_mul(std::uint64_t{automaton.state_count()}, std::uint64_t{8});
  if (!state_live(automaton, state) || bits > 64 * kKeyClosurePairs ||
      !try_reserve(pairs, 64) ||
      !try_reserve(seen, static_cast<std::size_t>((bits + 63) / 64))) {
    return false;
  }
  seen.assign(static_cast<std::size_t>((bits + 63) / 64), 0);
  const auto add = [&](std::uint32_t s, std::uint8_t position) {
    const std::uint64_t bit = std::uint64_t{s} * 8 + position;
    if ((seen[bit / 64] >> (bit % 64)) & 1) return true;
    if (pairs.size() == kKeyClosurePairs) return false;
    seen[bit / 64] |= std::uint64_t{1} << (bit % 64);
    if (pairs.size() == pairs.capacity() &&
        !try_reserve(pairs, std::min(2 * pairs.capacity(), kKeyClosurePairs))) {
      return false;
    }
    pairs.push_back(Pair{s, position});
    return true;
  };
  add(state, 0);
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    const Pair pair = pairs[k];
    const auto each = [&](unsigned low, unsigned high, std::uint8_t next) {
      for (unsigned b = low; b <= high; ++b) {
        if (b == '"' || b == '\\') continue;
        if (work >= budget) return false;
        ++work;
        const std::uint32_t to = step_dead(automaton, pair.state, static_cast<std::uint8_t>(b));
        if (!state_live(automaton, to) || !add(to, next)) return false;
      }
      return true;
    };
    if (!each_utf8_step(pair.position, 0x20, each)) return false;
  }
  return true;
}

}  // namespace

std::uint32_t twin_state(const ByteDfa& automaton, std::uint32_t state) noexcept {
  if (!state_live(automaton, state) || automaton.state_count() > kTwinSearchStates) return state;
  const auto row = automaton.row(state);
  const bool accepting = automaton.is_accepting(state);
  for (std::uint32_t t = 1; t < state; ++t) {
    if (automaton.is_accepting(t) == accepting && std::ranges::equal(automaton.row(t), row)) {
      return t;
    }
  }
  return state;
}

LiveCheck key_closure_live(const ByteDfa& automaton, std::uint32_t state,
                           const StructuredTokenCatalogue& catalogue, std::uint64_t budget,
                           std::uint64_t scratch_limit) noexcept {
  return key_closure_live(automaton, state, catalogue, budget, scratch_limit, nullptr);
}

LiveCheck content_closure_live(const ByteDfa& automaton, std::uint32_t state,
                               const StructuredTokenCatalogue& catalogue, std::uint64_t budget,
                               std::uint64_t scratch_limit) noexcept {
  return content_closure_live(automaton, state, catalogue, budget, scratch_limit, nullptr);
}

LiveCheck key_closure_live(const ByteDfa& automaton, std::uint32_t state,
                           const StructuredTokenCatalogue& catalogue, std::uint64_t budget,
                           std::uint64_t scratch_limit, KnownLiveStates* states) noexcept {
  std::uint64_t graph = 0;
  // A state known live keeps every string of plain characters live: the look below would pass.
  if (states == nullptr || !states->holds(state) || scratch_limit <= 511) {
    if (plain_characters_keep_live(automaton, state, budget, graph)) return {true, graph};
  }
  const LiveCheck walked = content_closure_live(
      automaton, state, catalogue, budget > graph ? budget - graph : 0, scratch_limit, states);
  return {walked.passes, saturating_add(graph, walked.work)};
}

LiveCheck content_closure_live(const ByteDfa& automaton, std::uint32_t state,
                               const StructuredTokenCatalogue& catalogue, std::uint64_t budget,
                               std::uint64_t scratch_limit, KnownLiveStates* states) noexcept {
  const ByteTrie& plain = catalogue.plain_trie;
  if (scratch_limit <= 511) return trie_all_live(automaton, state, plain, budget, scratch_limit);
  // Every plain string keeps a known state live, so every plain token does.
  if (states != nullptr && budget > 0 && state_live(automaton, state) && states->holds(state)) {
    return {true, 1};
  }
  // The catalogue-row judgment reads the automaton's states only: every plain token live (the
  // closure), a character bound (some plain tokens die: fails, exactly), or undecided.
  // Charged the checks it made, at least kClosureJudgeUnits, and held to the budget.
  std::uint64_t judged = 0;
  const PlainRowVerdict verdict =
      judge_plain_row(automaton, state, catalogue, nullptr, budget, judged);
  const std::uint64_t charge = std::max(judged, kClosureJudgeUnits);
  const std::uint64_t spent = std::min(budget, charge);
  if (verdict.road == PlainRowVerdict::Road::AllPlain) return {spent >= charge, spent};
  if (verdict.road == PlainRowVerdict::Road::CharBound &&
      verdict.chars_left < catalogue.plain_max_chars) {
    return {false, spent};
  }
  std::uint64_t searched = 0;
  if (plain_strings_stay_live(automaton, state, budget - spent, searched, states)) {
    return {true, spent + searched};
  }
  const LiveCheck walked =
      trie_all_live(automaton, state, plain, budget - spent - searched, scratch_limit);
  return {walked.passes, spent + searched + walked.work};
}

bool collect_live_tokens(const ByteDfa& automaton, std::uint32_t state, const ByteTrie& trie,
                         std::span<std::uint64_t> words, std::uint64_t& work, std::uint64_t budget,
                         std::uint64_t scratch_limit, bool until_accepting) noexcept {
  std::vector<Pair> stack;
  if (!reserve_pairs(stack, trie, scratch_limit)) return false;
  const auto labels = trie.edge_labels();
  const auto targets = trie.edge_targets();
  const auto ids = trie.leaf_token_ids();
  stack.push_back({0, state});
  while (!stack.empty()) {
    const Pair pair = stack.back();
    stack.pop_back();
    const auto view = view_node(trie, pair.node);
    if (!view) return false;
    for (std::uint32_t i = view->leaf_begin; i < view->leaf_end; ++i) {
      const std::uint32_t id = ids[i];
      if (id / 64 >= words.size()) return false;
      words[id / 64] |= std::uint64_t{1} << (id % 64);
    }
    const bool live = state_live(automaton, pair.state);
    for (std::uint32_t e = view->edge_begin + 1; e <= view->edge_end; ++e) {
      if (work >= budget) return false;
      ++work;
      if (!live) continue;
      if (labels[e - 1] > 255) return false;
      const std::uint32_t next =
          step_dead(automaton, pair.state, static_cast<std::uint8_t>(labels[e - 1]));
      if (!state_live(automaton, next)) continue;
      if (until_accepting && automaton.is_accepting(next)) return false;
      if (stack.size() == stack.capacity()) return false;
      stack.push_back({targets[e - 1], next});
    }
  }
  return true;
}

namespace {

// collect_live_tokens by the index's joint walk of the trie and the automaton (a step table and
// one pass over the trie's arrays in their order, several times faster than the walk above on a
// large trie). The same tokens; charged every edge of the trie, the most the walk above could
// examine. False, with nothing set or charged, when the budget left is below that or the scratch
// or the walk fails: the walk above then decides, as before.
[[gnu::noinline]] bool joint_collect_live_tokens(const ByteDfa& automaton, std::uint32_t state,
                                                 const ByteTrie& trie,
                                                 std::span<std::uint64_t> words,
                                                 std::uint64_t& work, std::uint64_t budget,
                                                 std::uint64_t scratch_limit) noexcept {
  const std::uint64_t edges = trie.edge_count();
  const std::uint64_t slots = std::max<std::uint64_t>(trie.max_walk_stack(), 1);
  if (work > budget || budget - work < edges ||
      saturating_add(saturating_mul(slots, std::uint64_t{sizeof(JointWalkEntry)}),
                     saturating_add(sizeof(JointWalkScratch),
                                    saturating_mul(std::uint64_t{words.size()},
                                                   std::uint64_t{8}))) > scratch_limit) {
    return false;
  }
  auto scratch = new_joint_walk_scratch(trie.max_walk_stack());
  if (!scratch) return false;
  auto mask = new_token_mask(std::uint64_t{words.size()} * 64);
  if (!mask || !joint_walk_state(trie, automaton, state, *scratch, *mask)) return false;
  for (std::size_t i = 0; i < mask->words.size() && i / 2 < words.size(); ++i) {
    words[i / 2] |= std::uint64_t{mask->words[i]} << (32 * (i % 2));
  }
  work += edges;
  return true;
}

// The states of an automaton whose live-token bitsets were collected, per automaton content,
// mode and check (a record that only grows): where another state keeps every byte string live
// exactly as one of them does, its bitset is theirs.
constexpr std::uint8_t kCollectedBitsetsCheck = 17;
constexpr std::uint32_t kCollectedBitsetsTag = 6;
// Earlier states compared with a state met anew, and the units one comparison may spend.
constexpr std::uint32_t kLiveTwinTries = 8;
constexpr std::uint64_t kLiveTwinUnits = std::uint64_t{1} << 16;

// The record of `record_key`, or null; and `state` added to it.
std::shared_ptr<const std::vector<std::uint64_t>> collected_states(
    const SharedMaskKey& record_key) noexcept;
void note_collected_state(const SharedMaskKey& record_key, const ByteDfa& automaton,
                          std::uint32_t state) noexcept;

// Whether every byte string walked from `a` and from `b` of `automaton` ends in a live state from
// both or in the dead state from both: then the same tokens keep each live. The pairs met are
// merged as found (each pair's rows must agree class by class on which lead to live states, and
// the states those lead to form the next pairs), so each state is merged at most once. A unit a
// pair and an edge, added to `work`; false where a row differs, past `budget`, or without memory.
bool live_alike(const ByteDfa& automaton, std::uint32_t a, std::uint32_t b, std::uint64_t budget,
                std::uint64_t& work) noexcept {
  if (!state_live(automaton, a) || !state_live(automaton, b)) return false;
  std::uint64_t spent = 0;
  bool alike = false;
  try {
    const auto n = static_cast<std::size_t>(automaton.state_count());
    std::vector<std::uint32_t> parent(n);
    for (std::size_t q = 0; q < n; ++q) parent[q] = static_cast<std::uint32_t>(q);
    const auto find = [&](std::uint32_t q) {
      while (parent[q] != q) q = parent[q] = parent[parent[q]];
      return q;
    };
    std::vector<std::uint32_t> to(static_cast<std::size_t>(automaton.class_count()),
                                  ByteDfa::kDead);
    struct Twins {
      std::uint32_t a = 0;
      std::uint32_t b = 0;
    };
    std::vector<Twins> pending;
    pending.push_back({a, b});
    alike = true;
    while (alike && !pending.empty()) {
      const Twins pair = pending.back();
      pending.pop_back();
      const std::uint32_t x = find(pair.a);
      const std::uint32_t y = find(pair.b);
      if (x == y) continue;
      parent[x] = y;
      const auto from = automaton.row(pair.a);
      const auto into = automaton.row(pair.b);
      spent = saturating_add(spent, 1 + from.size() + into.size());
      if (spent > budget) {
        alike = false;
        break;
      }
      std::size_t live_into = 0;
      for (const ByteDfaEdge& edge : into) {
        if (!state_live(automaton, edge.target)) continue;
        if (edge.class_id >= to.size()) {
          alike = false;
          break;
        }
        to[edge.class_id] = edge.target;
        ++live_into;
      }
      std::size_t matched = 0;
      for (const ByteDfaEdge& edge : from) {
        if (!alike || !state_live(automaton, edge.target)) continue;
        // Taken once: a class met twice in a row leaves the second without a partner.
        if (edge.class_id >= to.size() || to[edge.class_id] == ByteDfa::kDead) {
          alike = false;
          break;
        }
        pending.push_back({edge.target, to[edge.class_id]});
        to[edge.class_id] = ByteDfa::kDead;
        ++matched;
      }
      alike = alike && matched == live_into;
      for (const ByteDfaEdge& edge : into) {
        if (edge.class_id < to.size()) to[edge.class_id] = ByteDfa::kDead;
      }
    }
  } catch (...) {
    alike = false;
  }
  work = saturating_add(work, spent);
  return alike;
}

}  // namespace

LiveCheck escape_check(const ByteDfa& automaton, std::uint32_t state, const ByteTrie& invalid_trie,
                       std::uint64_t budget, std::uint64_t scratch_limit) noexcept {
  struct Entry {
    std::uint32_t node = 0;
    std::uint32_t state = 0;
    JsonStringDecoder decoder;
  };
  const std::uint64_t slots = std::max<std::uint64_t>(invalid_trie.max_walk_stack(), 1);
  if (saturating_mul(slots, kEscapeEntryBytes) > scratch_limit) return {};
  if (automaton.is_accepting(state)) return {};
  std::vector<Entry> stack;
  if (!try_reserve(stack, static_cast<std::size_t>(slots))) return {};
  const auto labels = invalid_trie.edge_labels();
  const auto targets = invalid_trie.edge_targets();
  std::uint64_t work = 0;
  stack.push_back({0, state, JsonStringDecoder{}});
  while (!stack.empty()) {
    const Entry entry = stack.back();
    stack.pop_back();
    const auto view = view_node(invalid_trie, entry.node);
    if (!view || view->leaf_begin != view->leaf_end) return {false, work};
    const bool dead = !state_live(automaton, entry.state);
    for (std::uint32_t e = view->edge_begin + 1; e <= view->edge_end; ++e) {
      if (work >= budget) return {false, work};
      ++work;
      if (labels[e - 1] > 255) return {false, work};
      const auto byte = static_cast<std::uint8_t>(labels[e - 1]);
      JsonStringDecoder decoder = entry.decoder;
      if (byte == '"' && decoder.is_at_boundary()) return {false, work};
      const bool invalid = decode_string_byte(decoder, byte) == JsonStringDecoder::invalid;
      if (dead) {
        if (!invalid) return {false, work};
        continue;
      }
      const std::uint32_t next = step_dead(automaton, entry.state, byte);
      if (invalid) {
        if (next != ByteDfa::kDead) return {false, work};
        continue;
      }
      if (next == ByteDfa::kDead || automaton.is_accepting(next)) return {false, work};
      if (stack.size() == stack.capacity()) return {false, work};
      stack.push_back({targets[e - 1], next, decoder});
    }
  }
  return {true, work};
}

SharedMaskStore* shared_mask_store(const StructuredSession& session,
                                   const StructuredLimits& limits) noexcept {
  if (limits.mask_memo_bytes < kMaskMemoEntryBytes || session.plan == nullptr ||
      session.root == nullptr) {
    return nullptr;
  }
  SharedMaskStore* store = session.plan->shared_masks.get();
  return store != nullptr && store->serves(session.root->plan) ? store : nullptr;
}

std::shared_ptr<const std::vector<std::uint64_t>> live_token_bitset(
    StructuredSession& session, const VocabularyHandle& vocabulary,
    const StructuredTokenCatalogue& catalogue, const StructuredLimits& limits,
    const MaskMemoKey& key, const ByteDfa& automaton, bool string_mode, std::uint64_t& work) {
  TokenBitsetCache& cache = session.bitset_cache;
  if (cache.kind == 0 && cache.key == key && cache.words) return cache.words;
  const std::uint64_t words = (vocabulary.canonical->mask_width() + 63) / 64;
  if (saturating_mul(words, std::uint64_t{8}) >
      std::min(limits.mask_memo_bytes / 2, limits.mask_scratch_bytes)) {
    return nullptr;
  }
  SharedMaskStore* store = shared_mask_store(session, limits);
  const SharedMaskKey shared_key{key, limits.mask_work, limits.mask_scratch_bytes};
  std::shared_ptr<const std::vector<std::uint64_t>> shared;
  if (store != nullptr) shared = store->find_bitset(shared_key);
  // Another plan may have collected it from an automaton built alike: the process-wide store,
  // keyed by the automaton's content.
  std::optional<SharedMaskKey> wide;
  if (shared == nullptr || shared->size() != words) {
    wide = detail::automaton_verdict_key(session, key, limits, automaton, 0, work);
    if (wide) shared = detail::automaton_bitset_store().find_bitset(*wide);
    if (shared != nullptr && shared->size() == words && store != nullptr) {
      store->keep_bitset(shared_key, shared);
    }
  }
  // An automaton's states seldom differ in what stays live where they differ in acceptance (a
  // pattern of letters before and after its first): a state met anew takes the bitset of a state
  // collected earlier that keeps every byte string live alike.
  std::optional<SharedMaskKey> record;
  if (wide) {
    const MaskMemoKey states{key.fingerprint, 0, 0, key.string_mode, kCollectedBitsetsCheck};
    record = detail::automaton_verdict_key(session, states, limits, automaton, kCollectedBitsetsTag,
                                           work);
  }
  if ((shared == nullptr || shared->size() != words) && record) {
    const auto collected = collected_states(*record);
    const std::uint64_t state_words = (automaton.state_count() + 63) / 64;
    std::uint32_t tries = 0;
    for (std::uint64_t i = 0; collected != nullptr && collected->size() == state_words &&
                              i < state_words && tries < kLiveTwinTries;
         ++i) {
      for (std::uint64_t left = (*collected)[i]; left != 0 && tries < kLiveTwinTries;
           left &= left - 1) {
        const auto other = static_cast<std::uint32_t>(i * 64 + std::countr_zero(left));
        if (other == wide->memo.state) continue;
        SharedMaskKey other_key = *wide;
        other_key.memo.state = other;
        auto kept = detail::automaton_bitset_store().find_bitset(other_key);
        if (kept == nullptr || kept->size() != words) continue;
        ++tries;
        const std::uint64_t budget = std::min(kLiveTwinUnits, limits.mask_work);
        if (!live_alike(automaton, other, key.state, budget, work)) continue;
        shared = std::move(kept);
        if (store != nullptr) store->keep_bitset(shared_key, shared);
        detail::automaton_bitset_store().keep_bitset(*wide, shared);
        break;
      }
      if (shared != nullptr && shared->size() == words) break;
    }
  }
  if (shared == nullptr || shared->size() != words) {
    std::vector<std::uint64_t> bits;
    if (!try_reserve(bits, static_cast<std::size_t>(words))) return nullptr;
    bits.assign(static_cast<std::size_t>(words), 0);
    std::uint64_t spent = 0;
    // A state whose plain tokens die exactly by holding one of a few ASCII bytes takes the
    // vocabulary's byte table instead of a walk over the whole plain trie.
    bool ok = false;
    if (const auto by_byte = find_plain_byte_ids(catalogue, words); by_byte != nullptr) {
      const auto dead = plain_dead_bytes(automaton, key.state, limits.mask_work, spent);
      if (dead) {
        const auto passes = std::uint64_t{bit_count((*dead)[0])} + bit_count((*dead)[1]) + 1;
        ok = saturating_add(spent, saturating_mul(words, passes)) <= limits.mask_work &&
             or_plain_tokens_without(*by_byte, catalogue.plain_ids, *dead, bits, spent);
      }
    }
    ok = ok ||
         joint_collect_live_tokens(automaton, key.state, catalogue.plain_trie, bits, spent,
                                   limits.mask_work, limits.mask_scratch_bytes) ||
         collect_live_tokens(automaton, key.state, catalogue.plain_trie, bits, spent,
                             limits.mask_work, limits.mask_scratch_bytes);
    if (ok && string_mode) {
      ok = collect_live_tokens(automaton, key.state, catalogue.escaped_trie, bits, spent,
                               limits.mask_work, limits.mask_scratch_bytes);
    }
    work = saturating_add(work, spent);
    if (!ok) return nullptr;
    try {
      shared = std::make_shared<const std::vector<std::uint64_t>>(std::move(bits));
    } catch (...) {
      return nullptr;
    }
    if (store != nullptr) store->keep_bitset(shared_key, shared);
    if (wide) detail::automaton_bitset_store().keep_bitset(*wide, shared);
    if (record) note_collected_state(*record, automaton, wide->memo.state);
  }
  const std::uint64_t held =
      saturating_add(saturating_mul(session.memo.capacity, kMaskMemoEntryBytes), 8 * words);
  if (held <= limits.mask_memo_bytes) cache = TokenBitsetCache{shared, words, key, 0};
  return shared;
}

namespace {

// Every plain token, and in string mode every escaped token, keeps `automaton` live from
// `key.state`: the verdict a liveness cursor asks under the same key, remembered alike.
[[gnu::noinline]] bool bitset_filters_nothing(StructuredSession& session,
                                              const StructuredTokenCatalogue& catalogue,
                                              const StructuredLimits& limits,
                                              const MaskMemoKey& key, const ByteDfa& automaton,
                                              bool string_mode, std::uint64_t& work) {
  return remembered_automaton_verdict(session, key, limits, work, automaton, 0, [&] {
           LiveCheck check = closure_with_known_states(session, key.fingerprint, limits, automaton,
                                                       key.state, catalogue, false);
           if (check.passes && string_mode) {
             const LiveCheck escaped =
                 trie_all_live(automaton, key.state, catalogue.escaped_trie,
                               limits.mask_work > check.work ? limits.mask_work - check.work : 0,
                               limits.mask_scratch_bytes);
             check = {escaped.passes, check.work + escaped.work};
           }
           return check;
         }) == 1;
}

}  // namespace

namespace detail {

std::vector<std::uint16_t> equivalent_states(const ByteDfa& automaton,
                                             std::uint64_t& work) noexcept {
  const std::uint64_t n = automaton.state_count();
  const std::uint64_t e = automaton.edge_count();
  if (n == 0 || n > 65'536) return {};
  try {
    // rep[q]: the smallest state of q's class so far. A class that splits keeps its smallest
    // state's part under that state, so a state's rep changes only when it leaves that part, and
    // only the states stepping into such a state need their signature again.
    std::vector<std::uint32_t> rep(n);
    std::uint32_t first_rejecting = 0;
    std::uint32_t first_accepting = 0;
    for (std::uint32_t q = 1; q < n; ++q) {
      std::uint32_t& first = automaton.is_accepting(q) ? first_accepting : first_rejecting;
      if (first == 0) first = q;
      rep[q] = first;
    }
    // The states stepping into each state (by target, as offsets into one array).
    std::vector<std::uint32_t> into(n + 1, 0);
    const auto edges = automaton.edges();
    for (const ByteDfaEdge& edge : edges) ++into[edge.target + 1];
    for (std::uint64_t q = 0; q < n; ++q) into[q + 1] += into[q];
    std::vector<std::uint32_t> from(e);
    {
      std::vector<std::uint32_t> at(into.begin(), into.end() - 1);
      for (std::uint32_t q = 0; q < n; ++q) {
        for (const ByteDfaEdge& edge : automaton.row(q)) from[at[edge.target]++] = q;
      }
    }
    std::uint64_t spent = 2 * e + n;
    const auto mix = [](std::uint64_t v) {
      v = (v ^ (v >> 30)) * 0xBF58476D1CE4E5B9ULL;
      v = (v ^ (v >> 27)) * 0x94D049BB133111EBULL;
      return v ^ (v >> 31);
    };
    // A sum of each edge's mix (a row holds a class once, so order needs no folding in).
    const auto signature = [&](std::uint32_t q) {
      const auto row = automaton.row(q);
      spent += row.size();
      std::uint64_t h = mix(row.size());
      for (const ByteDfaEdge& edge : row) {
        h += mix((std::uint64_t{edge.class_id} + 1) << 32 | rep[edge.target]);
      }
      return h;
    };
    std::vector<std::uint64_t> sig(n);
    for (std::uint32_t q = 0; q < n; ++q) sig[q] = signature(q);
    std::vector<std::uint32_t> next(n);
    std::vector<std::uint32_t> changed;
    std::vector<std::uint8_t> dirty(n, 0);
    // The first state of each key this round: an open-addressed table of twice the states,
    // its slots marked with the round that filled them, so that a round starts without a clear.
    std::uint64_t slots = 1;
    while (slots < 2 * n) slots *= 2;
    std::vector<std::uint64_t> slot_key(static_cast<std::size_t>(slots));
    std::vector<std::uint32_t> slot_state(static_cast<std::size_t>(slots));
    std::vector<std::uint32_t> slot_round(static_cast<std::size_t>(slots), 0);
    const auto first = [&](std::uint64_t key, std::uint32_t q, std::uint32_t mark) {
      for (std::uint64_t i = key & (slots - 1);; i = (i + 1) & (slots - 1)) {
        if (slot_round[i] != mark) {
          slot_round[i] = mark;
          slot_key[i] = key;
          slot_state[i] = q;
          return q;
        }
        if (slot_key[i] == key) return slot_state[i];
      }
    };
    bool stable = false;
    for (std::uint64_t round = 0; round < kStateClassRounds && !stable; ++round) {
      spent += n;
      changed.clear();
      const auto mark = static_cast<std::uint32_t>(round + 1);
      for (std::uint32_t q = 0; q < n; ++q) {
        const std::uint64_t key = mix(sig[q] ^ mix(rep[q]));
        next[q] = first(key, q, mark);
        if (next[q] != rep[q]) changed.push_back(q);
      }
      stable = changed.empty();
      rep.swap(next);
      for (const std::uint32_t q : changed) {
        spent += into[q + 1] - into[q];
        for (std::uint32_t k = into[q]; k < into[q + 1]; ++k) dirty[from[k]] = 1;
      }
      for (std::uint32_t q = 0; q < n; ++q) {
        if (dirty[q] != 0) {
          dirty[q] = 0;
          sig[q] = signature(q);
        }
      }
    }
    // The signatures are hashes: the classes stand only if every state agrees with its class's
    // smallest on acceptance and, class by class, on where its edges lead.
    spent += e;
    work = saturating_add(work, spent);
    if (!stable) return {};
    std::vector<std::uint16_t> classes(static_cast<std::size_t>(n));
    bool merged = false;
    for (std::uint32_t q = 0; q < n; ++q) {
      const std::uint32_t r = rep[q];
      classes[q] = static_cast<std::uint16_t>(r);
      if (r == q) continue;
      merged = true;
      if (r > q || rep[r] != r || (r == 0) != (q == 0) ||
          automaton.is_accepting(q) != automaton.is_accepting(r)) {
        return {};
      }
      const auto a = automaton.row(q);
      const auto b = automaton.row(r);
      if (a.size() != b.size()) return {};
      for (std::size_t k = 0; k < a.size(); ++k) {
        if (a[k].class_id != b[k].class_id || rep[a[k].target] != rep[b[k].target]) return {};
      }
    }
    if (!merged) return {};
    return classes;
  } catch (...) {
    return {};
  }
}

SharedMaskStore& automaton_verdict_store() noexcept {
  static SharedMaskStore store(std::weak_ptr<const StructuredPlan>{}, kAutomatonVerdictBytes);
  return store;
}

SharedMaskStore& automaton_bitset_store() noexcept {
  static SharedMaskStore store(std::weak_ptr<const StructuredPlan>{}, kAutomatonBitsetBytes);
  return store;
}

namespace {

// The classes of equivalent states of automata met lately, by digest: found (and charged) once
// per content, by whichever plan meets it first.
struct StateClasses {
  std::vector<std::uint16_t> classes;  // empty: every state stands alone
  std::uint64_t units = 0;
};

constexpr std::size_t kStateClassEntries = 64;  // of at most 8 KB each

class StateClassStore {
 public:
  [[nodiscard]] std::shared_ptr<const StateClasses> find(const Digest32& digest) const noexcept {
    const std::lock_guard lock(mutex_);
    for (const auto& [d, classes] : entries_) {
      if (d == digest) return classes;
    }
    return nullptr;
  }
  void keep(const Digest32& digest, std::shared_ptr<const StateClasses> classes) noexcept {
    const std::lock_guard lock(mutex_);
    if (entries_.size() < kStateClassEntries) {
      if (!try_reserve(entries_, entries_.size() + 1)) return;
      entries_.emplace_back(digest, std::move(classes));
      return;
    }
    entries_[next_] = {digest, std::move(classes)};
    next_ = (next_ + 1) % kStateClassEntries;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<Digest32, std::shared_ptr<const StateClasses>>> entries_;
  std::size_t next_ = 0;
};

// The classes of `automaton` (of digest `digest`), the units of finding them added to `work`
// when they are not kept yet; null where no two states are equivalent.
std::shared_ptr<const StateClasses> state_classes_of(const ByteDfa& automaton,
                                                     const Digest32& digest,
                                                     std::uint64_t& work) noexcept {
  static StateClassStore store;
  auto kept = store.find(digest);
  if (kept == nullptr ||
      (!kept->classes.empty() && kept->classes.size() != automaton.state_count())) {
    StateClasses found;
    found.classes = equivalent_states(automaton, found.units);
    work = saturating_add(work, found.units);
    try {
      kept = std::make_shared<const StateClasses>(std::move(found));
    } catch (...) {
      return nullptr;
    }
    store.keep(digest, kept);
  }
  return kept->classes.empty() ? nullptr : kept;
}

std::uint32_t class_in(const StateClasses* classes, std::uint32_t state) noexcept {
  return classes != nullptr && state < classes->classes.size() ? classes->classes[state] : state;
}

struct KnownAutomaton {
  std::weak_ptr<const StructuredPlan> owner;
  const ByteDfa* automaton = nullptr;
  Digest32 digest{};
  // Each state's smallest equivalent state (null: every state stands alone).
  std::shared_ptr<const StateClasses> classes;
};

// The digest and classes of `automaton` of the session's plan; null when the memo is off or the
// automaton is beyond kAutomatonDigestStates states. Finding them adds their units to `work`.
const KnownAutomaton* known_automaton(const StructuredSession& session,
                                      const StructuredLimits& limits, const ByteDfa& automaton,
                                      std::uint64_t& work) {
  // A memo below one entry keeps nothing, here as at the other levels.
  if (limits.mask_memo_bytes < kMaskMemoEntryBytes || session.plan == nullptr ||
      session.root == nullptr || session.root->plan == nullptr ||
      automaton.state_count() > kAutomatonDigestStates) {
    return nullptr;
  }
  // The digests of the automata of the plans met last on this thread, each tied to its plan's
  // control block (a weak reference), so that an automaton of another plan at the same address
  // never reads a stale digest.
  using Known = KnownAutomaton;
  constexpr std::size_t kKnown = 64;
  // Held through a pointer: a thread's static thread-local storage is taken from its stack, which
  // deeply nested states on a small stack need whole.
  static thread_local std::unique_ptr<std::array<Known, kKnown>> table;
  static thread_local std::size_t next = 0;
  if (table == nullptr) {
    table.reset(new (std::nothrow) std::array<Known, kKnown>());
    if (table == nullptr) return nullptr;
  }
  std::array<Known, kKnown>& known = *table;
  const std::shared_ptr<const StructuredPlan>& plan = session.root->plan;
  const Known* found = nullptr;
  for (const Known& k : known) {
    if (k.automaton == &automaton && !k.owner.expired() && !k.owner.owner_before(plan) &&
        !plan.owner_before(k.owner)) {
      found = &k;
      break;
    }
  }
  if (found == nullptr) {
    // Every state's acceptance and row, in state order: two automata with the same digest step
    // every byte alike from every state.
    Blake3Hasher hasher;
    // The values go to the hasher a few hundred at a time (the same bytes, so the same digest):
    // one call a value costs far more than the hashing. Each in 32 bits, which is what the
    // hashing costs: within kAutomatonDigestStates states a target fits 16 bits beside its
    // class, and a row (one edge a class, at most 256) its size beside the acceptance bit.
    static_assert(kAutomatonDigestStates <= 0xFFFF);
    std::array<std::uint32_t, 1024> batch;
    std::size_t held = 0;
    const auto flush = [&] {
      hasher.update(batch.data(), held * sizeof(std::uint32_t));
      held = 0;
    };
    const auto put = [&](std::uint32_t value) {
      batch[held++] = value;
      if (held == batch.size()) flush();
    };
    put(static_cast<std::uint32_t>(automaton.state_count()));
    put(static_cast<std::uint32_t>(automaton.class_count()));
    for (const std::uint16_t c : automaton.class_map()) put(c);
    for (std::uint32_t q = 0; q < automaton.state_count(); ++q) {
      const auto row = automaton.row(q);
      put((static_cast<std::uint32_t>(row.size()) << 1) | (automaton.is_accepting(q) ? 1u : 0u));
      for (const ByteDfaEdge& e : row) put((std::uint32_t{e.class_id} << 16) | e.target);
    }
    flush();
    work = saturating_add(work, automaton.state_count() + automaton.edge_count());
    Known& slot = known[next];
    next = (next + 1) % kKnown;
    const Digest32 digest = hasher.finalize();
    slot = Known{plan, &automaton, digest, state_classes_of(automaton, digest, work)};
    found = &slot;
  }
  return found;
}

}  // namespace

std::optional<SharedMaskKey> automaton_verdict_key(const StructuredSession& session,
                                                   const MaskMemoKey& key,
                                                   const StructuredLimits& limits,
                                                   const ByteDfa& automaton, std::uint32_t tag,
                                                   std::uint64_t& work) {
  const KnownAutomaton* found = known_automaton(session, limits, automaton, work);
  if (found == nullptr) return std::nullopt;
  Blake3Hasher joined;
  joined.update(key.fingerprint.data(), key.fingerprint.size());
  joined.update(found->digest.data(), found->digest.size());
  // Every check kept here reads nothing but the automaton from the state: an equivalent state
  // reads the same, so the records are kept under its class's smallest state.
  const std::uint32_t state = class_in(found->classes.get(), key.state);
  return SharedMaskKey{MaskMemoKey{joined.finalize(), tag, state, key.string_mode, key.check},
                       limits.mask_work, limits.mask_scratch_bytes};
}

std::uint32_t state_class(const StructuredSession& session, const StructuredLimits& limits,
                          const ByteDfa& automaton, std::uint32_t state, std::uint64_t& work) {
  const KnownAutomaton* found = known_automaton(session, limits, automaton, work);
  return found == nullptr ? state : class_in(found->classes.get(), state);
}

}  // namespace detail

namespace {

// The states found live per automaton (closure_with_known_states): a record that only grows, so
// an entry is replaced by its union with what a later search found. A few entries of a few words
// each; past kKnownLiveEntries automata nothing new is kept.
constexpr std::size_t kKnownLiveEntries = 256;

class KnownLiveStore {
 public:
  [[nodiscard]] std::shared_ptr<const std::vector<std::uint64_t>> find(
      const SharedMaskKey& key) const noexcept {
    const std::lock_guard lock(mutex_);
    for (const auto& [k, words] : entries_) {
      if (k == key) return words;
    }
    return nullptr;
  }
  void renew(const SharedMaskKey& key,
             const std::shared_ptr<const std::vector<std::uint64_t>>& words) noexcept {
    const std::lock_guard lock(mutex_);
    for (auto& [k, kept] : entries_) {
      if (k != key) continue;
      if (kept->size() == words->size()) kept = words;
      return;
    }
    if (entries_.size() < kKnownLiveEntries && try_reserve(entries_, entries_.size() + 1)) {
      entries_.emplace_back(key, words);
    }
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<SharedMaskKey, std::shared_ptr<const std::vector<std::uint64_t>>>> entries_;
};

KnownLiveStore& known_live_store() noexcept {
  static KnownLiveStore store;
  return store;
}

KnownLiveStore& collected_bitset_states() noexcept {
  static KnownLiveStore store;
  return store;
}

std::shared_ptr<const std::vector<std::uint64_t>> collected_states(
    const SharedMaskKey& record_key) noexcept {
  return collected_bitset_states().find(record_key);
}

void note_collected_state(const SharedMaskKey& record_key, const ByteDfa& automaton,
                          std::uint32_t state) noexcept {
  const std::uint64_t words = (automaton.state_count() + 63) / 64;
  if (state >= automaton.state_count()) return;
  KnownLiveStore& store = collected_bitset_states();
  const auto kept = store.find(record_key);
  try {
    std::vector<std::uint64_t> states(static_cast<std::size_t>(words), 0);
    if (kept != nullptr && kept->size() == words) states = *kept;
    states[state / 64] |= std::uint64_t{1} << (state % 64);
    store.renew(record_key, std::make_shared<const std::vector<std::uint64_t>>(std::move(states)));
  } catch (...) {
    // Nothing kept: a later state collects its own bitset.
  }
}

}  // namespace

LiveCheck closure_with_known_states(const StructuredSession& session, const Digest32& vocabulary,
                                    const StructuredLimits& limits, const ByteDfa& automaton,
                                    std::uint32_t state, const StructuredTokenCatalogue& catalogue,
                                    bool key_names) {
  const auto run = [&](KnownLiveStates* states) {
    return key_names ? key_closure_live(automaton, state, catalogue, limits.mask_work,
                                        limits.mask_scratch_bytes, states)
                     : content_closure_live(automaton, state, catalogue, limits.mask_work,
                                            limits.mask_scratch_bytes, states);
  };
  std::uint64_t spent = 0;
  const MaskMemoKey key{vocabulary, 0, 0, 0, kKnownLiveStatesCheck};
  const auto wide =
      detail::automaton_verdict_key(session, key, limits, automaton, kKnownLiveStatesTag, spent);
  if (!wide) return run(nullptr);
  KnownLiveStore& store = known_live_store();
  const std::uint64_t words = (automaton.state_count() + 63) / 64;
  auto kept = store.find(*wide);
  if (kept != nullptr && kept->size() != words) kept = nullptr;
  KnownLiveStates states;
  states.known = kept.get();
  LiveCheck found = run(&states);
  found.work = saturating_add(found.work, spent);
  if (found.passes && states.found.size() == words) {
    if (kept != nullptr) {
      for (std::uint64_t i = 0; i < words; ++i) states.found[i] |= (*kept)[i];
    }
    try {
      store.renew(*wide,
                  std::make_shared<const std::vector<std::uint64_t>>(std::move(states.found)));
    } catch (...) {
      // Nothing kept: a later check searches again.
    }
  }
  return found;
}

namespace detail {

MaskShortcut settle_lexical_cursors(StructuredSession& session, const VocabularyHandle& vocabulary,
                                    const StructuredTokenCatalogue& catalogue,
                                    const StructuredLimits& limits,
                                    std::span<const LexicalCursor> cursors, bool string_mode,
                                    MaskShortcut shortcut) {
  const StructuredPlan& plan = *session.root->plan;
  const std::uint8_t mode = string_mode ? 1 : 0;
  bool mode_flag = string_mode;
  bool bitset_seen = false;
  const auto decline = [&]() {
    shortcut.kind = MaskShortcut::Kind::None;
    shortcut.filter.reset();
    return shortcut;
  };
  for (const LexicalCursor& cursor : cursors) {
    const NodePlan& node = plan.node(cursor.node);
    const ByteDfa* automaton = nullptr;
    const ObjectPlan* keyed = nullptr;
    if (const auto* regular = node.as<NodePlan::Regular>()) {
      automaton = &regular->automaton;
    } else if (const auto* string = node.as<NodePlan::String>(); string && string->pattern) {
      automaton = &*string->pattern;
    } else if ((keyed = node.as<NodePlan::Object>()) != nullptr) {
      automaton = key_names_automaton(*keyed);
    }
    if (automaton == nullptr) return decline();
    MaskMemoKey content_key{vocabulary.fingerprint, cursor.node, cursor.state, mode, 0};
    if (keyed != nullptr) {
      // A key's automaton reads the decoded key: an escaped token's bytes are not what it sees,
      // so only plain tokens are settled by it. Where it keeps every plain token live it filters
      // nothing.
      if (string_mode || cursor.kind != kBitsetCursor) return decline();
      const std::uint8_t closure = remembered_automaton_verdict(
          session, content_key, limits, shortcut.work, *automaton, 1, [&] {
            return closure_with_known_states(session, vocabulary.fingerprint, limits, *automaton,
                                             cursor.state, catalogue, true);
          });
      if (closure == 1) continue;
      // The bitset is the same for a state with the same moves: an automaton built as a
      // product is seldom minimal, and its twins then share one collection.
      content_key.state = twin_state(*automaton, cursor.state);
    }
    if (cursor.kind == kBitsetCursor) {
      if (bitset_seen) return decline();
      bitset_seen = true;
      // A bitset that would hold every token it is collected from filters nothing: where the
      // automaton keeps them all live (a names schema of any string, say), the verdict decides.
      if (keyed == nullptr &&
          bitset_filters_nothing(session, catalogue, limits, content_key, *automaton,
                                 string_mode, shortcut.work)) {
        continue;
      }
      std::shared_ptr<const std::vector<std::uint64_t>> shared = live_token_bitset(
          session, vocabulary, catalogue, limits, content_key, *automaton, string_mode,
          shortcut.work);
      if (shared == nullptr) return decline();
      shortcut.filter = std::move(shared);
      continue;
    }
    const std::uint8_t verdict = remembered_automaton_verdict(
        session, content_key, limits, shortcut.work, *automaton, 0, [&] {
          LiveCheck check = closure_with_known_states(session, vocabulary.fingerprint, limits,
                                                      *automaton, cursor.state, catalogue, false);
          if (check.passes && string_mode) {
            const LiveCheck escaped =
                trie_all_live(*automaton, cursor.state, catalogue.escaped_trie,
                              limits.mask_work > check.work ? limits.mask_work - check.work : 0,
                              limits.mask_scratch_bytes);
            check = {escaped.passes, check.work + escaped.work};
          }
          return check;
        });
    if (verdict == 0) return decline();
    if (mode_flag) {
      const MaskMemoKey escape_key{vocabulary.fingerprint, cursor.node, cursor.state, mode, 1};
      const std::uint8_t escape =
          remembered_automaton_verdict(session, escape_key, limits, shortcut.work, *automaton, 0,
                                       [&] {
            return escape_check(*automaton, cursor.state, catalogue.invalid_trie,
                                limits.mask_work, limits.mask_scratch_bytes);
          });
      mode_flag = escape == 1;
    }
  }
  shortcut.kind = mode_flag ? MaskShortcut::Kind::StringBody : MaskShortcut::Kind::Content;
  shortcut.string_mode = string_mode;
  return shortcut;
}

}  // namespace detail

StructuredResult<MaskShortcut> incremental_trie_walk(StructuredSession& session,
                                                     const VocabularyHandle& vocabulary,
                                                     const StructuredLimits& limits,
                                                     bool string_mode) {
  MaskShortcut shortcut;
  shortcut.string_mode = string_mode;
  const auto catalogue = get_or_build_structured_token_catalogue(vocabulary);
  if (catalogue == nullptr || vocabulary.canonical == nullptr) return shortcut;
  SessionState& root = *session.root;
  std::vector<LexicalCursor>& cursors = session.cursor_list;
  cursors.clear();
  std::uint64_t longest = catalogue->plain_max_bytes;
  if (string_mode) {
    longest = std::max({longest, catalogue->escaped_max_bytes, catalogue->closing_max_bytes,
                        catalogue->invalid_max_bytes});
  }
  // A key's scratch copy from an earlier walk would count against the byte budget twice.
  drop_key_scratch_copies(root);
  WalkCheck check = root_walk_check(root, longest);
  const std::uint64_t state_budget = check.state_budget;
  check.string_mode = string_mode;
  // A candidate witness's records judged as below, on their own: the verdicts go to the memo, so
  // the records of the chosen one cost nothing again; bitset records are not judged apart.
  std::uint64_t judged_work = 0;
  const auto judge_records = [&](std::span<const LexicalCursor> records) {
    for (const LexicalCursor& record : records) {
      if (record.kind != kLivenessCursor) return false;
    }
    MaskShortcut alone;
    alone.string_mode = string_mode;
    alone = detail::settle_lexical_cursors(session, vocabulary, *catalogue, limits, records,
                                           string_mode, std::move(alone));
    judged_work = saturating_add(judged_work, alone.work);
    return alone.kind != MaskShortcut::Kind::None;
  };
  // Held by reference, so that the function holds one pointer in place rather than the
  // judgement's captures on the heap (a new block each mask).
  const std::function<bool(std::span<const LexicalCursor>)> judge =
      [&judge_records](std::span<const LexicalCursor> records) { return judge_records(records); };
  check.judge = &judge;
  const bool blocked = incremental_walk_blocked(root, cursors, check);
  shortcut.work = saturating_add(shortcut.work, judged_work);
  if (blocked) return shortcut;
  // In string mode the escaped tokens are settled wholesale where a character bound leaves room
  // for the longest of them (a token adds at most one character a byte, a cut one included), and
  // by the characters each starts under a tighter one (below). A bounded string no validator
  // watches, with that room, is the lexical fast path's.
  const bool count_escapes =
      string_mode && check.char_bound_present && check.char_bound < catalogue->escaped_max_bytes;
  if (string_mode && check.char_bound_present && !count_escapes &&
      !validators_watch_top_value(root)) {
    return shortcut;
  }
  if (check.char_bound_present) {
    const auto slice = select_catalogue_slice(*catalogue, longest, check.char_bound);
    if (!slice) return shortcut;
    shortcut.plain_selection = *slice;
    shortcut.long_plain = slice->partial;
  }
  shortcut = detail::settle_lexical_cursors(session, vocabulary, *catalogue, limits, cursors,
                                            string_mode, std::move(shortcut));
  if (shortcut.kind == MaskShortcut::Kind::None) return shortcut;
  // Every cursor keeps every plain token live and no filter narrows them: a plain token is
  // taken exactly when its characters fit the bound.
  if (check.char_bound_present && shortcut.filter == nullptr) {
    shortcut.plain_char_room = check.char_bound;
  }
  // Under a bound tighter than the longest escaped token, every reader keeps every escaped token
  // live (as every plain one) and refuses only a character past its room: a string frame refuses
  // a byte that completes or continues a character once its count has met its maximum, so an
  // escaped token is taken exactly when the characters it starts (a cut one at its end counted)
  // fit, the bounds joined as for plain tokens. A filter does not count characters: declined.
  if (count_escapes) {
    if (shortcut.filter != nullptr) {
      shortcut.kind = MaskShortcut::Kind::None;
      shortcut.filter.reset();
      return shortcut;
    }
    shortcut.escaped_char_room = check.char_bound;
  }
  WalkCheck reserve;
  reserve.state_budget = state_budget;
  reserve.longest_token = longest;
  reserve.string_mode = string_mode;
  if (auto r = reserve_walk_capacity(root, reserve); !r) {
    return std::unexpected(StructuredError{r.error()});
  }
  return shortcut;
}

}  // namespace velquarix
