#include "core/structured/mask/pattern_closing.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>
#include <vector>

#include "core/index/slice.hpp"
#include "core/primitives/checked_math.hpp"
#include "core/primitives/fallible_reserve.hpp"
#include "core/primitives/utf8.hpp"
#include "core/structured/mask/detail/judged_trie_walk.hpp"
#include "core/structured/mask/detail/mask_walk_errors.hpp"
#include "core/structured/mask/incremental_walk.hpp"
#include "core/structured/mask/lexical_context.hpp"
#include "core/structured/mask/state_classes.hpp"
#include "core/structured/mask/trie_walk.hpp"
#include "core/structured/plan/mask_memo.hpp"
#include "core/structured/session/byte_step.hpp"
#include "core/structured/session/char_completion.hpp"
#include "core/structured/session/string_frame.hpp"
#include "core/structured/session/undo_log.hpp"
#include "core/vocab/json_string_decoder.hpp"

namespace velquarix {
namespace {

// The shared store's check number of a pattern state's content verdicts.
constexpr std::uint8_t kContentVerdictsCheck = 7;
constexpr std::uint64_t kContentEntryBytes = 48;

// One bit per content of `table` (its `prefixes`), set where the string frame takes the content
// and then its quote: from the decoder between characters, the pattern at `state`, `chars`
// characters so far and a minimum of `min_length`; then one word more, the index of the shortest
// content that passes (kNoClosingPrefix when none does). Depth first over the closing trie's
// content part, not past a backslash (those tokens are walked whole) nor past the quote. Empty
// when the trie and the table do not agree, the budget or the scratch does not allow the walk.
std::vector<std::uint64_t> content_verdicts(const ClosingSuffixTable& table,
                                            const ByteTrie& trie, const ByteDfa& pattern,
                                            std::uint32_t state, std::uint64_t chars,
                                            std::uint64_t min_length, std::uint64_t budget,
                                            std::uint64_t scratch_limit, std::uint64_t& work) {
  struct Entry {
    std::uint32_t node = 0;
    std::uint32_t state = 0;
    std::uint64_t chars = 0;
    JsonStringDecoder decoder;
  };
  static_assert(sizeof(Entry) <= kContentEntryBytes);
  std::vector<std::uint64_t> verdicts;
  std::vector<Entry> stack;
  const std::uint64_t slots = std::max<std::uint64_t>(trie.max_walk_stack(), 1);
  if (saturating_mul(slots, kContentEntryBytes) > scratch_limit ||
      !try_reserve(stack, static_cast<std::size_t>(slots)) ||
      !try_reserve(verdicts, (table.prefixes.size() + 63) / 64 + 1)) {
    return {};
  }
  verdicts.assign((table.prefixes.size() + 63) / 64, 0);
  std::uint64_t shortest = kNoClosingPrefix;
  const auto edges = trie.node_edge_offsets();
  const auto labels = trie.edge_labels();
  const auto targets = trie.edge_targets();
  if (trie.node_count() == 0 || table.prefix_of_node.size() != trie.node_count()) return {};
  stack.push_back({0, state, chars, JsonStringDecoder{}});
  while (!stack.empty()) {
    const Entry entry = stack.back();
    stack.pop_back();
    const std::uint64_t next = std::uint64_t{entry.node} + 1;
    if (entry.node >= trie.node_count() || next >= edges.size() ||
        edges[entry.node] > edges[next] || edges[next] > labels.size() ||
        edges[next] > targets.size()) {
      return {};
    }
    for (std::uint32_t e = edges[entry.node]; e < edges[next]; ++e) {
      if (work >= budget) return {};
      ++work;
      if (labels[e] > 255) return {};
      const auto byte = static_cast<std::uint8_t>(labels[e]);
      if (byte == '\\') continue;  // an escape: walked whole
      if (byte == '"') {
        // Only a quote between characters closes the string (elsewhere it is invalid).
        if (!entry.decoder.is_at_boundary()) continue;
        const std::uint32_t prefix =
            targets[e] < table.prefix_of_node.size() ? table.prefix_of_node[targets[e]]
                                                     : kNoClosingPrefix;
        if (prefix == kNoClosingPrefix || prefix >= table.prefixes.size()) return {};
        if (entry.chars >= min_length && pattern.is_accepting(entry.state)) {
          verdicts[prefix / 64] |= std::uint64_t{1} << (prefix % 64);
          if (shortest == kNoClosingPrefix ||
              table.prefixes[prefix].size() < table.prefixes[shortest].size()) {
            shortest = prefix;
          }
        }
        continue;
      }
      Entry child{targets[e], entry.state, entry.chars, entry.decoder};
      const std::uint32_t c = decode_string_byte(child.decoder, byte);
      if (c == JsonStringDecoder::invalid) continue;
      if (c != JsonStringDecoder::needs_more) {
        // A whole character steps the pattern as the frame steps it: by its encoding.
        std::uint8_t bytes[4];
        const std::size_t n = encode_utf8(c, bytes);
        const auto to = pattern.walk(child.state, std::span<const std::uint8_t>(bytes, n));
        if (!to) continue;
        child.state = *to;
        ++child.chars;
      }
      if (stack.size() == stack.capacity()) return {};  // beyond max_walk_stack
      stack.push_back(child);
    }
  }
  verdicts.push_back(shortest);
  return verdicts;
}

// The contents' verdicts for the string's state: from the plan's shared store where the minimum
// is met already (then the node and the pattern's state decide them), else walked.
std::shared_ptr<const std::vector<std::uint64_t>> remembered_content_verdicts(
    StructuredSession& session, const VocabularyHandle& vocabulary,
    const StructuredTokenCatalogue& catalogue, const ClosingSuffixTable& table,
    const Frame::String& string, const NodePlan::String& plan, const StructuredLimits& limits,
    std::uint64_t& work) {
  const std::uint64_t words = (table.prefixes.size() + 63) / 64 + 1;
  const bool met = string.char_count >= plan.min_length;
  SharedMaskStore* store = met ? shared_mask_store(session, limits) : nullptr;
  SharedMaskKey key{MaskMemoKey{vocabulary.fingerprint, string.node, string.pattern_state, 0,
                                kContentVerdictsCheck},
                    limits.mask_work, limits.mask_scratch_bytes};
  if (store != nullptr) {
    auto kept = store->find_bitset(key);
    if (kept == nullptr && plan.pattern) {
      // The verdicts depend on the pattern's state only as far as the strings it accepts from
      // there: a state not met yet reads those of an equivalent one, kept under the smallest.
      key.memo.state =
          detail::state_class(session, limits, *plan.pattern, string.pattern_state, work);
      if (key.memo.state != string.pattern_state) kept = store->find_bitset(key);
    }
    if (kept != nullptr && kept->size() == words) {
      // One unit for the lookup: the tokens it lets through are counted as they are set.
      if (work >= limits.mask_work) return nullptr;
      ++work;
      return kept;
    }
  }
  auto verdicts = content_verdicts(table, catalogue.closing_trie, *plan.pattern,
                                   string.pattern_state, string.char_count, plan.min_length,
                                   limits.mask_work, limits.mask_scratch_bytes, work);
  if (verdicts.size() != words) return nullptr;
  std::shared_ptr<const std::vector<std::uint64_t>> shared;
  try {
    shared = std::make_shared<const std::vector<std::uint64_t>>(std::move(verdicts));
  } catch (...) {
    return nullptr;
  }
  if (store != nullptr && saturating_mul(words, std::uint64_t{8}) <=
                              std::min(limits.mask_memo_bytes / 2, limits.mask_scratch_bytes)) {
    store->keep_bitset(key, shared);
  }
  return shared;
}

// The closing trie's nodes below which no token has an escape before its quote, those whose
// parent has one below it (ascending), and the deepest of their depths: what the exact walk of
// the escaped tokens leaves out. Kept per table on each thread.
struct EscapedSkip {
  std::weak_ptr<const ClosingSuffixTable> owner;
  std::vector<std::uint32_t> nodes;
  std::size_t depth = 0;
  bool ready = false;
};

const EscapedSkip* escaped_skip(const std::shared_ptr<const ClosingSuffixTable>& table,
                                const ByteTrie& trie) {
  static thread_local EscapedSkip skip;
  const bool same = !skip.owner.owner_before(table) && !table.owner_before(skip.owner);
  if (same && !skip.owner.expired()) return skip.ready ? &skip : nullptr;
  skip.owner.reset();
  skip.nodes.clear();
  skip.depth = 0;
  skip.ready = false;
  const auto& below = table->escaped_below;
  const auto edges = trie.node_edge_offsets();
  const auto targets = trie.edge_targets();
  if (below.size() != trie.node_count() || trie.node_count() == 0) return nullptr;
  try {
    std::vector<std::pair<std::uint32_t, std::size_t>> stack{{0, 0}};
    while (!stack.empty()) {
      const auto [node, depth] = stack.back();
      stack.pop_back();
      const std::uint64_t next = std::uint64_t{node} + 1;
      if (node >= trie.node_count() || next >= edges.size() || edges[node] > edges[next] ||
          edges[next] > targets.size() || stack.size() > trie.node_count()) {
        return nullptr;
      }
      for (std::uint32_t e = edges[node]; e < edges[next]; ++e) {
        const std::uint32_t target = targets[e];
        if (target >= below.size()) return nullptr;
        if (below[target] == 0) {
          skip.nodes.push_back(target);
          skip.depth = std::max(skip.depth, depth + 1);
        } else {
          stack.emplace_back(target, depth + 1);
        }
      }
    }
    std::sort(skip.nodes.begin(), skip.nodes.end());
  } catch (...) {
    skip.nodes.clear();
    return nullptr;
  }
  skip.owner = table;
  skip.ready = true;
  return &skip;
}

// The entries of the suffix trie whose content `verdicts` passes and whose suffix the session
// takes from the state after the quote, set in `out`. The caller rolls the session back.
StructuredResult<void> walk_passing_suffixes(SessionState& state, const ClosingSuffixTable& table,
                                             const std::vector<std::uint64_t>& verdicts,
                                             std::uint64_t width, std::span<std::uint8_t> out,
                                             const StructuredLimits& limits,
                                             std::uint64_t& work) {
  const auto& nodes = table.suffix_nodes;
  const auto& columns = table.suffix_columns;
  const std::uint64_t entries = std::min(columns.ids.size(), columns.prefixes.size());
  const auto visit = [&](const SuffixNode& node) -> StructuredResult<void> {
    for (std::uint64_t e = node.entries_begin; e < node.entries_end && e < entries; ++e) {
      const std::uint32_t prefix = columns.prefixes[e];
      if (prefix >= table.prefixes.size() || prefix / 64 >= verdicts.size() ||
          ((verdicts[prefix / 64] >> (prefix % 64)) & 1) == 0) {
        continue;
      }
      if (work >= limits.mask_work) {
        return detail::mask_limit_failure(LimitKind::MaskWork, limits.mask_work + 1,
                                          limits.mask_work);
      }
      ++work;
      const std::uint32_t id = columns.ids[e];
      if (id >= width || id / 8 >= out.size()) {
        return detail::mask_engine_failure(ErrorCode::ArtifactOutOfBounds,
                                           detail::kMaskWidthMismatch);
      }
      out[id >> 3] |= static_cast<std::uint8_t>(1u << (id & 7));
    }
    return {};
  };
  if (nodes.empty()) return {};
  if (auto r = visit(nodes[0]); !r) return r;
  std::vector<Checkpoint> path;
  if (saturating_mul(table.longest_suffix, std::uint64_t{sizeof(Checkpoint)}) >
          limits.mask_scratch_bytes ||
      !try_reserve(path, static_cast<std::size_t>(table.longest_suffix))) {
    return detail::mask_limit_failure(LimitKind::MaskScratchBytes, kNoCount,
                                      limits.mask_scratch_bytes);
  }
  const Checkpoint start = take_checkpoint(state);
  StructuredResult<void> result;
  std::size_t i = 1;
  while (result && i < nodes.size()) {
    const SuffixNode& node = nodes[i];
    if (node.depth == 0 || node.depth > path.capacity()) {
      result = detail::mask_engine_failure(ErrorCode::ArtifactOutOfBounds,
                                           detail::kTrieNodeOutOfRange);
      break;
    }
    while (path.size() >= node.depth) {
      rollback_to_checkpoint(state, path.back());
      path.pop_back();
    }
    const std::uint64_t units = byte_units(state);
    if (work > limits.mask_work || limits.mask_work - work < units) {
      result = detail::mask_limit_failure(LimitKind::MaskWork, limits.mask_work + 1,
                                          limits.mask_work);
      break;
    }
    work += units;
    const Checkpoint before = take_checkpoint(state);
    const auto step = step_byte(state, node.byte, false);
    if (!step || !*step) {
      // Refused, or a limit met (the token could not be committed either): none below.
      rollback_to_checkpoint(state, before);
      i = std::max<std::size_t>(i + 1, node.subtree_end);
      continue;
    }
    path.push_back(before);
    result = visit(node);
    ++i;
  }
  rollback_to_checkpoint(state, start);
  return result;
}

// The key of the open string `string` at its state, for the session's memo (see
// `PatternClosingMemo`). The frames the root holds, and a combinator's record on top (its live
// and held branches), join the key, so that nothing but the string's own state could tell two
// masks of one key apart.
PatternClosingEntry closing_memo_key(const SessionState& root, const ClosingSuffixTable& table,
                                     const Frame::String& string) {
  PatternClosingEntry key;
  key.table = table.fingerprint;
  key.frames = root.frames.size();
  if (const auto* combinator = std::get_if<Frame::Combinator>(&root.frames.back().value)) {
    // Fold the record's words into the frame count's upper bits: a mix, compared with the rest.
    std::uint64_t mix = 0x9E3779B97F4A7C15ull;
    for (const std::uint64_t w : combinator->record.alive) mix = (mix ^ w) * 0x100000001B3ull;
    for (const std::uint64_t w : combinator->record.held) mix = (mix ^ ~w) * 0x100000001B3ull;
    key.frames ^= mix << 16;
  }
  // The document's value itself (the root's one frame, or the one frame of the lone branch of the
  // root's one combinator, as the caller finds it) is the one string the session reads there: its
  // entries serve it whatever the lengths of its characters. Any other string is told apart by
  // the root's bytes less its characters.
  key.opened = root.frames.size() == 1 ? 0 : root.bytes_consumed - string.char_count;
  key.node = string.node;
  key.state = string.pattern_state;
  return key;
}

// ORs `taken` into `out`, eight bytes at a time.
void or_bytes_into(std::span<std::uint8_t> out, const std::vector<std::uint8_t>& taken) noexcept {
  const std::size_t n = std::min(out.size(), taken.size());
  std::uint8_t* __restrict to = out.data();
  const std::uint8_t* __restrict from = taken.data();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::memcpy(&a, to + i, 8);
    std::memcpy(&b, from + i, 8);
    a |= b;
    std::memcpy(to + i, &a, 8);
  }
  for (; i < n; ++i) to[i] |= from[i];
}

// The ids of the bits set in `taken` (a mask's bytes), ascending, into `ids`; false where `ids`
// cannot hold them or they would pass `most_bytes`.
bool ids_of_bytes(const std::vector<std::uint8_t>& taken, std::vector<std::uint32_t>& ids,
                  std::uint64_t most_bytes) noexcept {
  ids.clear();
  const std::size_t n = taken.size();
  std::size_t i = 0;
  const auto add = [&](std::uint64_t id) {
    if (saturating_mul(std::uint64_t{ids.size()} + 1, std::uint64_t{sizeof(std::uint32_t)}) >
            most_bytes ||
        id > UINT32_MAX ||
        (ids.size() == ids.capacity() &&
         !try_reserve(ids, std::max<std::size_t>(64, 2 * ids.capacity())))) {
      return false;
    }
    ids.push_back(static_cast<std::uint32_t>(id));
    return true;
  };
  // Eight bytes at a time: most of a mask's words are empty.
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, taken.data() + i, 8);
    if (word == 0) continue;
    for (std::size_t b = 0; b < 8; ++b) {
      for (unsigned bits = taken[i + b]; bits != 0; bits &= bits - 1) {
        if (!add(8 * (i + b) + static_cast<unsigned>(std::countr_zero(bits)))) return false;
      }
    }
  }
  for (; i < n; ++i) {
    for (unsigned bits = taken[i]; bits != 0; bits &= bits - 1) {
      if (!add(8 * i + static_cast<unsigned>(std::countr_zero(bits)))) return false;
    }
  }
  return true;
}

}  // namespace

bool pattern_escaped_tokens(const ByteTrie& trie, const NodePlan::String& plan,
                            const Frame::String& string, std::span<std::uint64_t> words,
                            std::uint64_t budget, std::uint64_t scratch_limit,
                            std::uint64_t& work) {
  if (!plan.pattern || string.pattern_present == 0 || !string.decoder.is_at_boundary()) {
    return false;
  }
  const ByteDfa& pattern = *plan.pattern;
  struct Entry {
    std::uint32_t node = 0;
    std::uint32_t state = 0;
    std::uint32_t partial = 0;
    JsonStringDecoder decoder;
  };
  static_assert(sizeof(Entry) <= kContentEntryBytes);
  std::vector<Entry> stack;
  const std::uint64_t slots = std::max<std::uint64_t>(trie.max_walk_stack(), 1);
  if (saturating_mul(slots, kContentEntryBytes) > scratch_limit ||
      !try_reserve(stack, static_cast<std::size_t>(slots)) || trie.node_count() == 0) {
    return false;
  }
  // Whether some completion of the partial character keeps the pattern alive from `state`.
  const auto completion_possible = [&](const JsonStringDecoder& decoder, std::uint32_t state) {
    const std::uint8_t answer = any_char_completion_string(decoder, pattern, state);
    if (answer != 2) return answer == 1;
    return completion_by_ranges(decoder, [&](std::uint32_t lo, std::uint32_t hi) {
             return pattern.any_code_point_live(state, lo, hi);
           }) != 0;
  };
  return detail::walk_judged_trie(
      trie, stack, Entry{0, string.pattern_state, string.pattern_partial, string.decoder}, words,
      budget, work, [&](const Entry& entry, std::uint8_t byte, Entry& child) {
        const std::uint32_t c = decode_string_byte(child.decoder, byte);
        if (c == JsonStringDecoder::invalid) return false;
        if (c == JsonStringDecoder::needs_more) {
          // A raw UTF-8 byte steps the partial state; an escape's bytes leave it.
          if (child.decoder.utf8_phase != 2) {
            const std::uint32_t from = entry.decoder.utf8_phase != 2 ? entry.partial : entry.state;
            child.partial = from != ByteDfa::kDead ? detail::pattern_step(plan, pattern, from, byte)
                                                   : ByteDfa::kDead;
          }
          if (!detail::first_completion_live_from(child.decoder, plan, &pattern, child.partial) &&
              !completion_possible(child.decoder, entry.state)) {
            return false;
          }
        } else {
          std::uint8_t bytes[4];
          const std::size_t n = encode_utf8(c, bytes);
          const auto to = pattern.walk(entry.state, std::span<const std::uint8_t>(bytes, n));
          if (!to) return false;
          child.state = *to;
        }
        return true;
      });
}

StructuredResult<bool> pattern_string_closing(
    StructuredSession& session, const VocabularyHandle& vocabulary,
    const StructuredTokenCatalogue& catalogue,
    const std::shared_ptr<const ClosingSuffixTable>& table, const Frame::String& string,
    const StructuredLimits& limits, std::span<std::uint8_t> out, std::uint64_t& work,
    bool* remembered) {
  SessionState& root = *session.root;
  if (table == nullptr || vocabulary.canonical == nullptr || root.frames.empty()) return false;
  // A nested state reads the root's plan: the node is the string's there too.
  const auto* string_plan =
      root.plan != nullptr ? root.plan->node(string.node).as<NodePlan::String>() : nullptr;
  if (string_plan == nullptr || !string_plan->pattern || string_plan->max_length ||
      string.opened == 0 || string.pattern_present == 0 || !string.decoder.is_at_boundary()) {
    return false;
  }
  // The checks that clear a walk of the longest closing token from the body's state: its limits
  // (document, undo log, session bytes) hold for every such token, whatever its content.
  WalkCheck check = root_walk_check(root, catalogue.closing_max_bytes);
  const std::uint64_t state_budget = check.state_budget;
  check.bound_allowed = false;
  std::vector<LexicalCursor>& cursors = session.cursor_list;
  cursors.clear();
  const bool blocked = incremental_walk_blocked(root, cursors, check);
  const bool lone = !blocked && cursors.size() == 1 && cursors[0].kind == kLivenessCursor &&
                    cursors[0].node == string.node && cursors[0].state == string.pattern_state;
  cursors.clear();
  if (!lone) return false;
  WalkCheck reserve;
  reserve.state_budget = state_budget;
  reserve.longest_token = catalogue.closing_max_bytes;
  if (!reserve_walk_capacity(root, reserve)) return false;
  std::uint64_t spent = work;
  const auto verdicts = remembered_content_verdicts(session, vocabulary, catalogue, *table,
                                                    string, *string_plan, limits, spent);
  if (verdicts == nullptr) return false;
  const std::uint64_t width = vocabulary.canonical->mask_width();
  // The memo of the steps below, where the minimum is met and a copy of the mask fits the
  // memo's and the scratch's bytes.
  PatternClosingMemo* memo = nullptr;
  PatternClosingEntry key;
  if (string.char_count >= string_plan->min_length &&
      out.size() <= std::min(limits.mask_memo_bytes / 2, limits.mask_scratch_bytes) &&
      root.bytes_consumed >= string.char_count) {
    if (session.pattern_closing_memo == nullptr) {
      try {
        auto made = std::make_shared<PatternClosingMemo>();
        // Reserved once: an entry is never moved while the mask holds it.
        if (try_reserve(made->entries, kPatternClosingEntries)) {
          session.pattern_closing_memo = std::move(made);
        }
      } catch (...) {
        session.pattern_closing_memo = nullptr;
      }
    }
    memo = session.pattern_closing_memo.get();
    if (memo != nullptr) key = closing_memo_key(root, *table, string);
  }
  PatternClosingEntry* entry = nullptr;
  if (memo != nullptr) {
    for (PatternClosingEntry& e : memo->entries) {
      if (e.same(key)) {
        entry = &e;
        break;
      }
    }
  }
  if (entry != nullptr && entry->kept && spent <= limits.mask_work &&
      limits.mask_work - spent >= entry->units) {
    for (const std::uint32_t id : entry->ids) {
      if (id >= width || id / 8 >= out.size()) {
        return detail::mask_engine_failure(ErrorCode::ArtifactOutOfBounds,
                                           detail::kMaskWidthMismatch);
      }
      out[id >> 3] |= static_cast<std::uint8_t>(1u << (id & 7));
    }
    work = spent + entry->units;
    if (remembered != nullptr) *remembered = true;
    return true;
  }
  // Met before: this time the steps are kept (into the memo's bytes, then ORed in). Met for the
  // first time: the state takes an entry, the oldest once all are taken.
  std::span<std::uint8_t> into = out;
  const std::uint64_t units_before = spent;
  bool keep = false;
  if (memo != nullptr) {
    if (entry == nullptr) {
      if (memo->entries.size() < kPatternClosingEntries) {
        memo->entries.emplace_back();
        entry = &memo->entries.back();
      } else {
        entry = &memo->entries[memo->next];
        memo->next = (memo->next + 1) % kPatternClosingEntries;
      }
      entry->ids = {};
      entry->table = key.table;
      entry->frames = key.frames;
      entry->opened = key.opened;
      entry->node = key.node;
      entry->state = key.state;
    } else if (try_resize(memo->taken, out.size())) {
      std::fill(memo->taken.begin(), memo->taken.end(), std::uint8_t{0});
      into = std::span<std::uint8_t>(memo->taken);
      keep = true;
    }
    // Nothing kept serves until it is filled.
    entry->kept = false;
    entry->units = 0;
  }
  // One content that passes, stepped with its quote: the state after it is every passing
  // content's. Where the session does not take it, the road declines.
  const std::uint64_t shortest = verdicts->back();
  const std::string* taken =
      shortest < table->prefixes.size() ? &table->prefixes[shortest] : nullptr;
  if (taken != nullptr) {
    const Checkpoint start = take_checkpoint(root);
    std::string bytes = *taken + '"';
    const std::uint64_t units = saturating_mul(byte_units(root), std::uint64_t{bytes.size()});
    if (spent > limits.mask_work || limits.mask_work - spent < units) {
      return detail::mask_limit_failure(LimitKind::MaskWork, limits.mask_work + 1,
                                        limits.mask_work);
    }
    spent += units;
    const auto stepped = step_bytes(
        root, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), false);
    if (!stepped || *stepped != bytes.size()) {
      rollback_to_checkpoint(root, start);
      return false;
    }
    auto walked = walk_passing_suffixes(root, *table, *verdicts, width, into, limits, spent);
    rollback_to_checkpoint(root, start);
    if (!walked) return std::unexpected(walked.error());
  }
  // The tokens with an escape before their quote, exactly (the whole trie where the table does
  // not mark them).
  const ByteTrie& closing = catalogue.closing_trie;
  const bool marked = table->escaped_below.size() == closing.node_count();
  if (closing.node_count() > 0 && (!marked || table->escaped_below[0] != 0)) {
    const EscapedSkip* skip = marked ? escaped_skip(table, closing) : nullptr;
    WalkSkip walk_skip;
    if (skip != nullptr) walk_skip = WalkSkip{skip->nodes, skip->depth, {}, {}};
    auto r = exact_trie_walk(session, *vocabulary.canonical, catalogue.closing_trie, into,
                             limits.mask_work, limits.mask_scratch_bytes, spent, walk_skip);
    if (!r) return std::unexpected(r.error());
  }
  if (keep) {
    or_bytes_into(out, memo->taken);
    // The ids of every entry together within half the memo's bytes: the others' are given up
    // where this one's would pass it.
    std::uint64_t held = 0;
    for (const PatternClosingEntry& e : memo->entries) {
      if (&e != entry) held = saturating_add(held, std::uint64_t{4} * e.ids.size());
    }
    const std::uint64_t most = limits.mask_memo_bytes / 2;
    if (ids_of_bytes(memo->taken, entry->ids, most)) {
      if (saturating_add(held, std::uint64_t{4} * entry->ids.size()) > most) {
        for (PatternClosingEntry& e : memo->entries) {
          if (&e == entry) continue;
          e.kept = false;
          e.ids = {};
        }
      }
      entry->units = spent - units_before;
      entry->kept = true;
    } else {
      entry->ids = {};
    }
  }
  work = spent;
  return true;
}

}  // namespace velquarix
