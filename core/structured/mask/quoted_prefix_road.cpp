#include "core/structured/mask/quoted_prefix_road.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "core/index/slice.hpp"
#include "core/primitives/checked_math.hpp"
#include "core/structured/mask/detail/mask_walk_errors.hpp"
#include "core/structured/mask/incremental_walk.hpp"
#include "core/structured/mask/lexical_context.hpp"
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
// Whitespace bytes a prefix may hold before its quote.
constexpr std::size_t kMaxPrefixSpaces = 8;
// Prefixes settled at most (their index keys the automata's verdicts).
constexpr std::size_t kMaxPrefixes = 64;
// The memo's check kind of "every settled rest of the prefix keeps the automaton live".
constexpr std::uint8_t kQuotedRestsLive = 12;

constexpr bool is_json_space(std::uint8_t b) noexcept {
  return b == ' ' || b == '\t' || b == '\n' || b == '\r';
}

// The length of the prefix of `bytes` (whitespace, then a quote) below which a string rest
// follows, or 0 when `bytes` is not so cut (no such prefix, or nothing after it, or a rest that
// does not read as string content); `rest` is the rest's class.
std::size_t quoted_prefix_length(std::span<const std::uint8_t> bytes,
                                 TokenClassification& rest) noexcept {
  std::size_t i = 0;
  while (i < bytes.size() && i < kMaxPrefixSpaces && is_json_space(bytes[i])) ++i;
  if (i >= bytes.size() || bytes[i] != '"' || i + 1 >= bytes.size()) return 0;
  rest = classify_token(bytes.subspan(i + 1));
  return rest.token_class == TokenClass::Plain || rest.token_class == TokenClass::Escaped ? i + 1
                                                                                          : 0;
}

struct QuotedPrefix {
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint64_t> settled;  // the ids of its settled tokens, bit t of word t / 64
  std::uint64_t tokens = 0;            // ids set in `settled`
  std::uint64_t longest_rest = 0;      // the longest rest after the prefix, in bytes
  std::uint64_t longest_escaped = 0;   // the longest escaped rest, in bytes
  std::uint64_t most_plain_chars = 0;  // the most characters of a plain rest
  // Under a character bound: the escaped rests, and the plain rests as (characters, id) by
  // characters ascending.
  std::vector<std::uint64_t> escaped;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> plain_by_chars;
  std::optional<ByteTrie> trie;   // its settled tokens whole
  std::optional<ByteTrie> rests;  // their rests after the prefix (for the automata's checks)
};

struct QuotedPrefixSplit {
  std::weak_ptr<const StructuredTokenCatalogue> owner;
  std::vector<QuotedPrefix> prefixes;
  std::optional<ByteTrie> rest;
  const ByteTrie* trie = nullptr;
  Digest32 fingerprint{};
  std::array<std::uint64_t, 4> shape{};
  bool ready = false;

  void clear() noexcept {
    owner.reset();
    prefixes.clear();
    rest.reset();
    trie = nullptr;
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

// Reads every token of `trie` (ids below `width`) into the split. False when the trie is not
// consistent (the exact walk of it then reports how) or a part cannot be built.
bool build_split(QuotedPrefixSplit& split, const ByteTrie& trie, std::uint64_t width) {
  const auto edges = trie.node_edge_offsets();
  const auto leaves = trie.node_leaf_offsets();
  const auto labels = trie.edge_labels();
  const auto targets = trie.edge_targets();
  const auto leaf_ids = trie.leaf_token_ids();
  const std::uint64_t words = (width + 63) / 64;
  // First pass: every token, with the prefix it would settle under (index into `found`, or -1).
  struct Token {
    std::array<std::uint64_t, 4> at;
    std::int64_t prefix;
  };
  RecordPool all;
  std::vector<Token> tokens;
  std::vector<QuotedPrefix> found;
  std::vector<std::uint8_t> path;
  struct Entry {
    std::uint32_t node;
    std::uint32_t depth;
    std::uint16_t label;
  };
  std::vector<Entry> stack;
  if (trie.node_count() > 0) stack.push_back({0, 0, 256});
  while (!stack.empty()) {
    const Entry e = stack.back();
    stack.pop_back();
    const std::uint64_t node = e.node;
    const std::uint64_t next = node + 1;
    if (node >= trie.node_count() || next >= edges.size() || next >= leaves.size() ||
        leaves[node] > leaves[next] || leaves[next] > leaf_ids.size() ||
        edges[node] > edges[next] || edges[next] > labels.size() ||
        edges[next] > targets.size() || e.depth > path.size() + 1 ||
        stack.size() + (edges[next] - edges[node]) > trie.node_count()) {
      return false;
    }
    if (e.depth > 0) {
      path.resize(e.depth - 1);
      path.push_back(static_cast<std::uint8_t>(e.label));
    }
    if (leaves[node] < leaves[next]) {
      for (std::uint32_t i = leaves[node]; i < leaves[next]; ++i) {
        if (leaf_ids[i] >= width) return false;
      }
      const std::span<const std::uint32_t> leaf(leaf_ids.data() + leaves[node],
                                                leaves[next] - leaves[node]);
      std::int64_t prefix = -1;
      TokenClassification rest_class;
      if (const std::size_t cut = quoted_prefix_length(path, rest_class); cut > 0) {
        const std::span<const std::uint8_t> head(path.data(), cut);
        auto it = std::find_if(found.begin(), found.end(), [&](const QuotedPrefix& p) {
          return std::equal(p.bytes.begin(), p.bytes.end(), head.begin(), head.end());
        });
        if (it == found.end()) {
          found.push_back({});
          it = found.end() - 1;
          it->bytes.assign(head.begin(), head.end());
          it->settled.assign(static_cast<std::size_t>(words), 0);
          it->escaped.assign(static_cast<std::size_t>(words), 0);
        }
        prefix = it - found.begin();
        const bool plain = rest_class.token_class == TokenClass::Plain;
        for (const std::uint32_t id : leaf) {
          std::uint64_t& word = it->settled[id / 64];
          if ((word >> (id % 64) & 1) == 0) ++it->tokens;
          word |= std::uint64_t{1} << (id % 64);
          if (plain) {
            it->plain_by_chars.emplace_back(rest_class.chars, id);
          } else {
            it->escaped[id / 64] |= std::uint64_t{1} << (id % 64);
          }
        }
        const std::uint64_t rest = path.size() - cut;
        it->longest_rest = std::max(it->longest_rest, rest);
        if (plain) {
          it->most_plain_chars = std::max<std::uint64_t>(it->most_plain_chars, rest_class.chars);
        } else {
          it->longest_escaped = std::max(it->longest_escaped, rest);
        }
      }
      const auto before = all.kept.size();
      all.add(path, leaf);
      tokens.push_back({all.kept[before], prefix});
    }
    for (std::uint32_t k = edges[next]; k > edges[node]; --k) {
      if (labels[k - 1] > 255) return false;
      stack.push_back({targets[k - 1], e.depth + 1, labels[k - 1]});
    }
  }
  // Second pass: the prefixes worth settling, their tries and the trie of everything else.
  std::vector<std::int64_t> slot(found.size(), -1);
  for (std::size_t p = 0; p < found.size(); ++p) {
    if (found[p].tokens < kMinSettledTokens || split.prefixes.size() == kMaxPrefixes) continue;
    slot[p] = static_cast<std::int64_t>(split.prefixes.size());
    std::sort(found[p].plain_by_chars.begin(), found[p].plain_by_chars.end());
    split.prefixes.push_back(std::move(found[p]));
  }
  std::vector<RecordPool> own(split.prefixes.size());
  std::vector<RecordPool> rests(split.prefixes.size());
  RecordPool rest;
  for (const Token& t : tokens) {
    const auto& [b0, b1, i0, i1] = t.at;
    const std::span<const std::uint8_t> bytes(all.blob.data() + b0, b1 - b0);
    const std::span<const std::uint32_t> ids(all.ids.data() + i0, i1 - i0);
    if (t.prefix >= 0 && slot[static_cast<std::size_t>(t.prefix)] >= 0) {
      const auto p = static_cast<std::size_t>(slot[static_cast<std::size_t>(t.prefix)]);
      own[p].add(bytes, ids);
      // The prefix's tokens come in bytewise order, and so do their rests.
      rests[p].add(bytes.subspan(split.prefixes[p].bytes.size()), ids);
    } else {
      rest.add(bytes, ids);
    }
  }
  for (std::size_t p = 0; p < split.prefixes.size(); ++p) {
    split.prefixes[p].trie = own[p].build(trie.fingerprint());
    split.prefixes[p].rests = rests[p].build(trie.fingerprint());
    if (!split.prefixes[p].trie || !split.prefixes[p].rests) return false;
  }
  split.rest = rest.build(trie.fingerprint());
  return split.rest.has_value();
}

// The split of `trie`, made once per trie on each thread and kept with the catalogue's control
// block, the trie's address and its shape (so that another catalogue or trie at the same address
// never reads a stale one). Null when it cannot be made or settles no prefix.
const QuotedPrefixSplit* quoted_prefix_split(
    const std::shared_ptr<const StructuredTokenCatalogue>& catalogue, const ByteTrie& trie,
    std::uint64_t width) {
  static thread_local QuotedPrefixSplit split;
  const std::array<std::uint64_t, 4> shape = {trie.node_count(), trie.edge_labels().size(),
                                              trie.leaf_token_ids().size(), width};
  const bool same = !split.owner.owner_before(catalogue) && !catalogue.owner_before(split.owner);
  if (!(same && !split.owner.expired() && split.trie == &trie &&
        split.fingerprint == trie.fingerprint() && split.shape == shape)) {
    split.clear();
    try {
      split.ready = build_split(split, trie, width);
    } catch (...) {
      split.clear();
    }
    if (!split.ready) split.clear();
    split.owner = catalogue;
    split.trie = &trie;
    split.fingerprint = trie.fingerprint();
    split.shape = shape;
  }
  return split.ready && !split.prefixes.empty() ? &split : nullptr;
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

}  // namespace

StructuredResult<bool> quoted_prefix_mask(StructuredSession& session,
                                          const VocabularyHandle& vocabulary,
                                          const ByteTrie& trie, const StructuredLimits& limits,
                                          std::span<std::uint8_t> out, std::uint64_t& work,
                                          std::uint32_t& settled) {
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
  outcomes.reserve(split->prefixes.size());
  std::uint32_t count = 0;
  for (const QuotedPrefix& prefix : split->prefixes) {
    bool fits = true;
    outcomes.push_back(judge_prefix(session, vocabulary, prefix,
                                    static_cast<std::uint8_t>(outcomes.size()), limits, spent,
                                    fits));
    if (!fits) return false;
    count += outcomes.back().outcome == PrefixOutcome::Settled ? 1 : 0;
  }
  if (count == 0) return false;
  std::fill(out.begin(), out.end(), std::uint8_t{0});
  if (auto r = exact_trie_walk(session, canonical, *split->rest, out, limits.mask_work,
                               limits.mask_scratch_bytes, spent);
      !r) {
    work = spent;
    return std::unexpected(r.error());
  }
  for (std::size_t p = 0; p < split->prefixes.size(); ++p) {
    const QuotedPrefix& prefix = split->prefixes[p];
    const PrefixJudgement& judged = outcomes[p];
    if (judged.outcome == PrefixOutcome::Walked) {
      if (auto r = exact_trie_walk(session, canonical, *prefix.trie, out, limits.mask_work,
                                   limits.mask_scratch_bytes, spent);
          !r) {
        work = spent;
        return std::unexpected(r.error());
      }
      continue;
    }
    if (judged.outcome != PrefixOutcome::Settled) continue;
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
  work = spent;
  settled = count;
  return true;
}

}  // namespace velquarix
