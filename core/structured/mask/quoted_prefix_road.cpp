#include "core/structured/mask/quoted_prefix_road.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "core/index/slice.hpp"
#include "core/primitives/checked_math.hpp"
#include "core/structured/mask/detail/mask_walk_errors.hpp"
#include "core/structured/mask/detail/thread_trie_split.hpp"
#include "core/structured/mask/incremental_walk.hpp"
#include "core/structured/mask/lexical_context.hpp"
#include "core/structured/mask/number_road.hpp"
#include "core/structured/mask/structured_mask.hpp"
#include "core/structured/mask/trie_walk.hpp"
#include "core/structured/plan/mask_memo.hpp"
#include "core/structured/session/byte_step.hpp"
#include "core/structured/session/session_footprint.hpp"
#include "core/structured/session/undo_log.hpp"
#include "core/vocab/token_class.hpp"

namespace velquarix {
namespace {

// A prefix settles only when it has this many tokens: fewer are as cheap to walk.
constexpr std::uint64_t kMinSettledTokens = 8;
// Bytes a prefix may hold before its quote.
constexpr std::size_t kMaxPrefixLead = 8;
// Prefixes settled at most (their index keys the automata's verdicts).
constexpr std::size_t kMaxPrefixes = 64;
// The memo's check kind of "every settled rest of the prefix keeps the automaton live".
constexpr std::uint8_t kQuotedRestsLive = 12;

// The bytes a prefix may hold before its quote: whitespace, and the brackets that open an array
// (whose first item the quote then opens).
constexpr bool leads_to_quote(std::uint8_t b) noexcept {
  return b == ' ' || b == '\t' || b == '\n' || b == '\r' || b == '[';
}

struct QuotedPrefix {
  std::vector<std::uint8_t> bytes;
  std::uint32_t node = 0;              // the prefix's node in the caller's trie
  std::vector<std::uint64_t> settled;  // the ids of its settled tokens, bit t of word t / 64
  std::uint64_t tokens = 0;            // ids set in `settled`
  std::uint64_t longest_rest = 0;      // the longest rest after the prefix, in bytes
  std::uint64_t longest_escaped = 0;   // the longest escaped rest, in bytes
  std::uint64_t most_plain_chars = 0;  // the most characters of a plain rest
  // Under a character bound: the escaped rests, and the plain rests as (characters, id) by
  // characters ascending.
  std::vector<std::uint64_t> escaped;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> plain_by_chars;
  std::optional<ByteTrie> others;  // the tokens below the node (its own included) not settled
  std::optional<ByteTrie> rests;   // the settled tokens' rests (for the automata's checks)
};

// The first byte of a number (a digit or `-`): the tokens below it that go on with number bytes
// alone are judged by the number road's readers (number_road.hpp), the others walked exactly.
constexpr bool starts_number(std::uint8_t b) noexcept { return b == '-' || (b >= '0' && b <= '9'); }

constexpr bool is_number_byte(std::uint8_t b) noexcept {
  return starts_number(b) || b == '.' || b == 'e' || b == 'E' || b == '+';
}

struct NumberStart {
  std::uint8_t byte = 0;
  std::uint32_t node = 0;          // the byte's node in the caller's trie
  std::uint64_t tokens = 0;        // tokens of number bytes alone below it, two bytes at least
  std::optional<ByteTrie> others;  // the tokens below the node (its own included) not those
};

struct QuotedPrefixSplit {
  std::vector<QuotedPrefix> prefixes;  // by node ascending
  std::vector<NumberStart> numbers;    // by node ascending
  std::size_t depth = 0;               // the longest prefix
  bool ready = false;

  void clear() noexcept {
    prefixes.clear();
    numbers.clear();
    depth = 0;
    ready = false;
  }
};

// Token records as offsets into two pools, in the trie's bytewise order.
struct RecordPool {
  std::vector<std::uint8_t> blob;
  std::vector<std::uint32_t> ids;
  std::vector<std::array<std::uint64_t, 4>> kept;  // byte begin, byte end, id begin, id end

  void add(std::span<const std::uint8_t> bytes, std::span<const std::uint32_t> leaf) {
    kept.push_back({blob.size(), blob.size() + bytes.size(), ids.size(), ids.size() + leaf.size()});
    blob.insert(blob.end(), bytes.begin(), bytes.end());
    ids.insert(ids.end(), leaf.begin(), leaf.end());
  }

  [[nodiscard]] std::optional<ByteTrie> build(const Digest32& fingerprint) const {
    std::vector<TrieRecord> records;
    records.reserve(kept.size());
    for (const auto& [b0, b1, i0, i1] : kept) {
      records.push_back({std::span<const std::uint8_t>(blob.data() + b0, b1 - b0),
                         std::span<const std::uint32_t>(ids.data() + i0, i1 - i0)});
    }
    auto built =
        build_byte_trie(records, fingerprint, kCatalogueTrieNodeFuel, kCatalogueTrieLeafLimit);
    if (!built) return std::nullopt;
    return std::move(*built);
  }
};

// Gathers the prefix at `node` (path `bytes`): its settled tokens, its other tokens and the
// settled ones' rests. False when the trie is not consistent or a part cannot be built.
bool gather_prefix(QuotedPrefix& prefix, const ByteTrie& trie, std::uint64_t width) {
  const std::uint64_t words = (width + 63) / 64;
  prefix.settled.assign(static_cast<std::size_t>(words), 0);
  prefix.escaped.assign(static_cast<std::size_t>(words), 0);
  RecordPool others;
  RecordPool rests;
  const std::size_t cut = prefix.bytes.size();
  const auto visit = [&](std::uint32_t, std::span<const std::uint8_t> path,
                         std::span<const std::uint32_t> leaf) {
    if (leaf.empty()) return;
    const std::span<const std::uint8_t> rest = path.subspan(cut);
    const TokenClassification read = rest.empty() ? TokenClassification{} : classify_token(rest);
    const bool plain = !rest.empty() && read.token_class == TokenClass::Plain;
    if (!plain && (rest.empty() || read.token_class != TokenClass::Escaped)) {
      others.add(path, leaf);
      return;
    }
    rests.add(rest, leaf);
    for (const std::uint32_t id : leaf) {
      std::uint64_t& word = prefix.settled[id / 64];
      if ((word >> (id % 64) & 1) == 0) ++prefix.tokens;
      word |= std::uint64_t{1} << (id % 64);
      if (plain) {
        prefix.plain_by_chars.emplace_back(read.chars, id);
      } else {
        prefix.escaped[id / 64] |= std::uint64_t{1} << (id % 64);
      }
    }
    prefix.longest_rest = std::max<std::uint64_t>(prefix.longest_rest, rest.size());
    if (plain) {
      prefix.most_plain_chars = std::max<std::uint64_t>(prefix.most_plain_chars, read.chars);
    } else {
      prefix.longest_escaped = std::max<std::uint64_t>(prefix.longest_escaped, rest.size());
    }
  };
  if (!detail::visit_subtree(trie, prefix.node, prefix.bytes, width, visit,
                             [](std::span<const std::uint8_t>) { return true; })) {
    return false;
  }
  std::sort(prefix.plain_by_chars.begin(), prefix.plain_by_chars.end());
  prefix.others = others.build(trie.fingerprint());
  prefix.rests = rests.build(trie.fingerprint());
  return prefix.others.has_value() && prefix.rests.has_value();
}

// Finds the prefixes of `trie` (the nodes reached by at most kMaxPrefixLead whitespace or `[`
// bytes and a quote) and gathers those worth settling. False when the trie is not consistent (the
// exact walk of it then reports how) or a part cannot be built.
bool build_split(QuotedPrefixSplit& split, const ByteTrie& trie, std::uint64_t width) {
  std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> found;
  const auto visit = [&](std::uint32_t node, std::span<const std::uint8_t> path,
                         std::span<const std::uint32_t>) {
    if (path.empty() || path.back() != '"') return;
    if (!std::all_of(path.begin(), path.end() - 1, leads_to_quote)) return;
    found.emplace_back(node, std::vector<std::uint8_t>(path.begin(), path.end()));
  };
  // From the root only whitespace and `[` lead on.
  const auto descend = [](std::span<const std::uint8_t> path) {
    return path.size() < kMaxPrefixLead + 1 &&
           std::all_of(path.begin(), path.end(), leads_to_quote);
  };
  if (!detail::visit_subtree(trie, 0, {}, width, visit, descend)) return false;
  for (auto& [node, bytes] : found) {
    QuotedPrefix prefix;
    prefix.node = node;
    prefix.bytes = std::move(bytes);
    if (!gather_prefix(prefix, trie, width)) return false;
    if (prefix.tokens < kMinSettledTokens) continue;
    if (split.prefixes.size() == kMaxPrefixes) break;
    split.depth = std::max(split.depth, prefix.bytes.size());
    split.prefixes.push_back(std::move(prefix));
  }
  std::sort(split.prefixes.begin(), split.prefixes.end(),
            [](const QuotedPrefix& a, const QuotedPrefix& b) { return a.node < b.node; });
  // The first bytes of numbers, each with its tokens of number bytes alone counted and the others
  // kept for the exact walk.
  std::vector<std::pair<std::uint32_t, std::uint8_t>> starts;
  const auto visit_root = [&](std::uint32_t node, std::span<const std::uint8_t> path,
                              std::span<const std::uint32_t>) {
    if (path.size() == 1 && starts_number(path.front())) starts.emplace_back(node, path.front());
  };
  if (!detail::visit_subtree(trie, 0, {}, width, visit_root,
                             [](std::span<const std::uint8_t> path) { return path.empty(); })) {
    return false;
  }
  for (const auto& [node, byte] : starts) {
    NumberStart start;
    start.byte = byte;
    start.node = node;
    RecordPool others;
    const auto visit = [&](std::uint32_t, std::span<const std::uint8_t> path,
                           std::span<const std::uint32_t> leaf) {
      if (leaf.empty()) return;
      if (path.size() >= 2 && std::all_of(path.begin(), path.end(), is_number_byte)) {
        start.tokens += leaf.size();
      } else {
        others.add(path, leaf);
      }
    };
    if (!detail::visit_subtree(trie, node, {byte}, width, visit,
                               [](std::span<const std::uint8_t>) { return true; })) {
      return false;
    }
    if (start.tokens < kMinSettledTokens) continue;
    start.others = others.build(trie.fingerprint());
    if (!start.others) return false;
    split.depth = std::max<std::size_t>(split.depth, 1);
    split.numbers.push_back(std::move(start));
  }
  std::sort(split.numbers.begin(), split.numbers.end(),
            [](const NumberStart& a, const NumberStart& b) { return a.node < b.node; });
  return true;
}

// The split of `trie`, made once per trie on each thread. Null when it cannot be made or settles
// no prefix.
const QuotedPrefixSplit* quoted_prefix_split(
    const std::shared_ptr<const StructuredTokenCatalogue>& catalogue, const ByteTrie& trie,
    std::uint64_t width) {
  const QuotedPrefixSplit* split =
      detail::thread_trie_split<QuotedPrefixSplit>(catalogue, trie, width, &build_split);
  return split != nullptr && !(split->prefixes.empty() && split->numbers.empty()) ? split : nullptr;
}

enum class PrefixOutcome : std::uint8_t { Refused, Settled, Walked };

struct PrefixJudgement {
  PrefixOutcome outcome = PrefixOutcome::Walked;
  // Settled under a character bound: a plain rest is taken exactly when its characters fit it.
  std::optional<std::uint64_t> room;
};

// Steps the prefix's bytes from the root and asks whether its settled tokens are taken there by
// their class alone; the root is rolled back before the answer. False in `fits` when the work
// counter cannot pay for the bytes (nothing stepped).
[[gnu::noinline]] PrefixJudgement judge_prefix(StructuredSession& session,
                                               const VocabularyHandle& vocabulary,
                                               const QuotedPrefix& prefix, std::uint8_t index,
                                               const StructuredLimits& limits,
                                               std::uint64_t& work, bool& fits) {
  const std::uint64_t mask_work = limits.mask_work;
  SessionState& root = *session.root;
  const std::uint64_t units =
      saturating_mul(byte_units(root), static_cast<std::uint64_t>(prefix.bytes.size()));
  fits = work <= mask_work && mask_work - work >= units;
  if (!fits) return {};
  work += units;
  const Checkpoint start = take_checkpoint(root);
  auto taken = step_bytes(root, prefix.bytes, false);
  // Capacity that other probes grew is no part of what a token's commit would meet: given back,
  // and the bytes stepped once more (as the exact walk retries).
  if (!taken && retry_after_give_back(root, session.footprint, taken.error())) {
    rollback_to_checkpoint(root, start);
    taken = step_bytes(root, prefix.bytes, false);
  }
  // A byte refused, or a limit met on the way: no token below the prefix could be committed.
  if (!taken || *taken != prefix.bytes.size()) {
    rollback_to_checkpoint(root, start);
    return {PrefixOutcome::Refused, std::nullopt};
  }
  // Every reader of the rest's bytes must be a string body or a key that takes any content (no
  // lexical cursor: no pattern, no automaton, no names to spell) with room for the longest rest.
  WalkCheck check = root_walk_check(root, prefix.longest_rest);
  check.string_mode = true;
  std::vector<LexicalCursor>& cursors = session.cursor_list;
  cursors.clear();
  const bool blocked = incremental_walk_blocked(root, cursors, check);
  PrefixJudgement judged;
  // A regular value's automaton (a string read whole as one lexeme) must stay live through every
  // settled rest: no unescaped quote ends the lexeme inside one, so the rest is then taken, as
  // the incremental walk takes a plain or escaped token its liveness records keep live. The
  // verdict is kept per vocabulary, node, state and prefix. Any other record declines.
  bool live = !blocked;
  for (std::size_t c = 0; live && c < cursors.size(); ++c) {
    const LexicalCursor cursor = cursors[c];
    const auto* regular = root.plan->node(cursor.node).as<NodePlan::Regular>();
    if (cursor.kind != kLivenessCursor || regular == nullptr) {
      live = false;
      break;
    }
    const MaskMemoKey key{vocabulary.fingerprint, cursor.node, cursor.state, index,
                          kQuotedRestsLive};
    std::uint64_t spent = 0;
    live = remembered_verdict(session, key, limits, spent, [&] {
             return trie_all_live(regular->automaton, cursor.state, *prefix.rests,
                                  limits.mask_work, limits.mask_scratch_bytes);
           }) == 1;
    work = saturating_add(work, spent);
  }
  if (live) {
    // A character bound (the readers' maxLength, joined by their frames' rule) takes every
    // escaped rest where it leaves a character for each of its bytes (a byte adds at most one
    // character, a cut one included), and a plain rest exactly when its characters fit.
    if (!check.char_bound_present) {
      judged.outcome = PrefixOutcome::Settled;
    } else if (check.char_bound >= prefix.longest_escaped) {
      judged.outcome = PrefixOutcome::Settled;
      judged.room = check.char_bound;
    }
  }
  cursors.clear();
  rollback_to_checkpoint(root, start);
  return judged;
}

// Steps the number's first byte from the root and asks the number road's readers which tokens
// going on with number bytes alone the tree takes (their ids appended to `taken`); the root is
// rolled back before the answer. Walked when the readers' form does not judge there. False in
// `fits` when the work counter cannot pay for the byte (nothing stepped).
[[gnu::noinline]] StructuredResult<PrefixOutcome> judge_number_start(
    StructuredSession& session, const VocabularyHandle& vocabulary, const ByteTrie& trie,
    const NumberStart& start, const StructuredLimits& limits, std::vector<std::uint32_t>& taken,
    std::uint64_t& work, bool& fits) {
  SessionState& root = *session.root;
  const std::uint64_t units = byte_units(root);
  fits = work <= limits.mask_work && limits.mask_work - work >= units;
  if (!fits) return PrefixOutcome::Walked;
  work += units;
  const Checkpoint before = take_checkpoint(root);
  const std::span<const std::uint8_t> first(&start.byte, 1);
  auto stepped = step_bytes(root, first, false);
  if (!stepped && retry_after_give_back(root, session.footprint, stepped.error())) {
    rollback_to_checkpoint(root, before);
    stepped = step_bytes(root, first, false);
  }
  // Refused, or a limit met: no token below the byte could be committed.
  if (!stepped || *stepped != 1) {
    rollback_to_checkpoint(root, before);
    return PrefixOutcome::Refused;
  }
  auto judged = number_rests_taken(session, vocabulary, trie, limits, start.byte, taken, work);
  rollback_to_checkpoint(root, before);
  if (!judged) return std::unexpected(judged.error());
  return *judged ? PrefixOutcome::Settled : PrefixOutcome::Walked;
}

}  // namespace

StructuredResult<bool> quoted_prefix_mask(StructuredSession& session,
                                          const VocabularyHandle& vocabulary,
                                          const ByteTrie& trie, const StructuredLimits& limits,
                                          std::span<std::uint8_t> out, std::uint64_t& work,
                                          std::uint32_t& settled, std::uint32_t& numbers) {
  SessionState& root = *session.root;
  if (root.frames.empty() || root.dead != 0 || root.value_complete != 0 ||
      retained_bytes(root) > root.limits.session_bytes) {
    return false;
  }
  const auto catalogue = get_or_build_structured_token_catalogue(vocabulary);
  if (catalogue == nullptr || vocabulary.canonical == nullptr) return false;
  const CanonicalVocabulary& canonical = *vocabulary.canonical;
  const QuotedPrefixSplit* split = quoted_prefix_split(catalogue, trie, canonical.mask_width());
  if (split == nullptr) return false;
  std::uint64_t spent = work;
  std::vector<PrefixJudgement> outcomes;
  std::vector<std::uint32_t> skipped;
  outcomes.reserve(split->prefixes.size());
  skipped.reserve(split->prefixes.size());
  std::uint32_t count = 0;
  for (const QuotedPrefix& prefix : split->prefixes) {
    bool fits = true;
    outcomes.push_back(judge_prefix(session, vocabulary, prefix,
                                    static_cast<std::uint8_t>(outcomes.size()), limits, spent,
                                    fits));
    if (!fits) {
      work = spent;
      return false;
    }
    const PrefixOutcome outcome = outcomes.back().outcome;
    count += outcome == PrefixOutcome::Settled ? 1 : 0;
    // A refused prefix refuses every token below it; a settled one's are taken here.
    if (outcome != PrefixOutcome::Walked) skipped.push_back(prefix.node);
  }
  // The first bytes of numbers: the tokens of number bytes alone that the readers judge, by
  // first byte (their ids in `digits`, from `bounds[n]` on).
  std::vector<PrefixOutcome> starts;
  std::vector<std::uint32_t> digits;
  std::vector<std::size_t> bounds;
  std::uint32_t judged_numbers = 0;
  for (const NumberStart& start : split->numbers) {
    bool fits = true;
    bounds.push_back(digits.size());
    auto outcome =
        judge_number_start(session, vocabulary, trie, start, limits, digits, spent, fits);
    if (!outcome || !fits) {
      work = spent;
      if (!outcome) return std::unexpected(outcome.error());
      return false;
    }
    starts.push_back(*outcome);
    judged_numbers += *outcome == PrefixOutcome::Settled ? 1 : 0;
    if (*outcome != PrefixOutcome::Walked) skipped.push_back(start.node);
  }
  bounds.push_back(digits.size());
  count += judged_numbers;
  std::sort(skipped.begin(), skipped.end());
  if (count == 0) {
    work = spent;
    return false;
  }
  std::fill(out.begin(), out.end(), std::uint8_t{0});
  const WalkSkip skip{skipped, split->depth};
  if (auto r = exact_trie_walk(session, canonical, trie, out, limits.mask_work,
                               limits.mask_scratch_bytes, spent, skip);
      !r) {
    work = spent;
    return std::unexpected(r.error());
  }
  for (std::size_t p = 0; p < split->prefixes.size(); ++p) {
    const QuotedPrefix& prefix = split->prefixes[p];
    const PrefixJudgement& judged = outcomes[p];
    if (judged.outcome != PrefixOutcome::Settled) continue;
    // The prefix's own token and the rests that close the string or break it, exactly.
    if (auto r = exact_trie_walk(session, canonical, *prefix.others, out, limits.mask_work,
                                 limits.mask_scratch_bytes, spent);
        !r) {
      work = spent;
      return std::unexpected(r.error());
    }
    // One unit a token, as the walks count a token taken.
    if (spent > limits.mask_work || limits.mask_work - spent < prefix.tokens) {
      work = spent;
      return detail::mask_limit_failure(LimitKind::MaskWork, limits.mask_work + 1,
                                        limits.mask_work);
    }
    if (!judged.room || *judged.room >= prefix.most_plain_chars) {
      spent += prefix.tokens;
      or_token_bitset_into_mask(out.data(), out.size(), prefix.settled.data(),
                                prefix.settled.size(), nullptr, 0);
      continue;
    }
    // The escaped rests whole, and the plain ones whose characters fit.
    or_token_bitset_into_mask(out.data(), out.size(), prefix.escaped.data(),
                              prefix.escaped.size(), nullptr, 0);
    std::uint64_t taken = prefix.tokens - prefix.plain_by_chars.size();
    for (const auto& [chars, id] : prefix.plain_by_chars) {
      if (chars > *judged.room) break;
      if (id / 8 >= out.size()) {
        work = spent;
        return detail::mask_engine_failure(ErrorCode::ArtifactOutOfBounds,
                                           detail::kMaskWidthMismatch);
      }
      out[id >> 3] |= static_cast<std::uint8_t>(1u << (id & 7));
      ++taken;
    }
    spent += taken;
  }
  for (std::size_t n = 0; n < split->numbers.size(); ++n) {
    if (starts[n] != PrefixOutcome::Settled) continue;
    // The byte's own token and those that leave the number (`1,`, `2]`, `3 `), exactly.
    if (auto r = exact_trie_walk(session, canonical, *split->numbers[n].others, out,
                                 limits.mask_work, limits.mask_scratch_bytes, spent);
        !r) {
      work = spent;
      return std::unexpected(r.error());
    }
    const std::size_t from = bounds[n];
    const std::size_t to = bounds[n + 1];
    // One unit a token, as the walks count a token taken.
    if (spent > limits.mask_work || limits.mask_work - spent < to - from) {
      work = spent;
      return detail::mask_limit_failure(LimitKind::MaskWork, limits.mask_work + 1,
                                        limits.mask_work);
    }
    spent += to - from;
    for (std::size_t i = from; i < to; ++i) {
      const std::uint32_t id = digits[i];
      if (id / 8 >= out.size()) {
        work = spent;
        return detail::mask_engine_failure(ErrorCode::ArtifactOutOfBounds,
                                           detail::kMaskWidthMismatch);
      }
      out[id >> 3] |= static_cast<std::uint8_t>(1u << (id & 7));
    }
  }
  work = spent;
  settled = count - judged_numbers;
  numbers = judged_numbers;
  return true;
}

void prepare_value_start_splits(const VocabularyHandle& vocabulary, const ByteTrie& trie) noexcept {
  prepare_number_token_split(vocabulary, trie);
  try {
    const auto catalogue = get_or_build_structured_token_catalogue(vocabulary);
    if (catalogue == nullptr || vocabulary.canonical == nullptr) return;
    (void)quoted_prefix_split(catalogue, trie, vocabulary.canonical->mask_width());
  } catch (...) {
  }
}

}  // namespace velquarix
