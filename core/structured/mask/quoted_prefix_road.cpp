#include "core/structured/mask/quoted_prefix_road.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/index/slice.hpp"
#include "core/primitives/blake3_digest.hpp"
#include "core/primitives/checked_math.hpp"
#include "core/primitives/fallible_reserve.hpp"
#include "core/structured/mask/closing_walk.hpp"
#include "core/structured/mask/detail/mask_walk_errors.hpp"
#include "core/structured/mask/detail/thread_trie_split.hpp"
#include "core/structured/mask/incremental_walk.hpp"
#include "core/structured/mask/lexical_context.hpp"
#include "core/structured/mask/number_road.hpp"
#include "core/structured/mask/plain_byte_ids.hpp"
#include "core/structured/mask/space_road.hpp"
#include "core/structured/mask/structured_mask.hpp"
#include "core/structured/mask/trie_walk.hpp"
#include "core/structured/plan/mask_memo.hpp"
#include "core/structured/session/byte_dispatch.hpp"
#include "core/structured/session/byte_step.hpp"
#include "core/structured/session/cursor_slab.hpp"
#include "core/structured/session/nested_state.hpp"
#include "core/structured/session/object_frame.hpp"
#include "core/structured/session/session_footprint.hpp"
#include "core/structured/session/undo_log.hpp"
#include "core/vocab/token_class.hpp"

namespace velquarix {
namespace {

// A prefix settles only when it has this many tokens: fewer are as cheap to walk.
constexpr std::uint64_t kMinSettledTokens = 8;
// Bytes a prefix may hold before its quote.
constexpr std::size_t kMaxPrefixLead = 8;
// A whitespace byte's tokens settle from the state after it (where it moves the state) only when
// it leads this many: fewer are as cheap to walk as its judgement is to make.
constexpr std::uint64_t kMinFirstSpaceTokens = 32;
// Prefixes settled at most (their index keys the automata's verdicts).
constexpr std::size_t kMaxPrefixes = 64;
// The memo's check kind of "every settled rest of the prefix keeps the automaton live".
constexpr std::uint8_t kQuotedRestsLive = 12;
// The memo's check kind of "the automaton refuses every breaking rest of the prefix".
constexpr std::uint8_t kQuotedBreaksRefused = 13;
// Nested states looked through for readers that refuse the breaking rests.
constexpr int kBreakingDepth = 8;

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
  // The node's own tokens, where `others` holds them alone (else empty).
  std::vector<std::uint32_t> own;
  std::optional<ByteTrie> rests;   // the settled tokens' rests (for the automata's checks)
  // The settled tokens whose rest holds an escape, whole (for the exact walk where a pattern reads
  // the rests: it reads characters, not the escapes' bytes); null when there are none.
  std::optional<ByteTrie> escaped_tokens;
  // The tokens whose rest closes the string (content, an unescaped quote, anything): whole, for
  // the exact walk, and split at their quote after the prefix (`closing_suffixes`, null when it
  // cannot be built), for the closing walk from the state after the prefix.
  std::optional<ByteTrie> closing;
  std::shared_ptr<const ClosingSuffixTable> closing_suffixes;
  // The closing rests after the prefix, the trie `closing_suffixes` was built from (its own
  // fingerprint), for the string-closing walk from the state after the prefix.
  std::optional<ByteTrie> closing_rests;
  std::uint64_t longest_closing = 0;  // the longest closing rest, in bytes
  // The tokens whose rest breaks the string (a byte no JSON string takes, before any closing
  // quote), whole, and their rests (for the automata's checks).
  std::optional<ByteTrie> invalid;
  std::optional<ByteTrie> invalid_rests;
  // The ids of the closing and breaking tokens, bit t of word t / 64.
  std::vector<std::uint64_t> after_ids;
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
  // The byte's own tokens, where `others` holds them alone (else empty).
  std::vector<std::uint32_t> own;
};

constexpr bool is_whitespace(std::uint8_t b) noexcept {
  return b == ' ' || b == '\t' || b == '\n' || b == '\r';
}

// The bytes a value's rest may begin with after whitespace where JSON reads anything at all
// outside a string: a value's first byte and the punctuation around values. A token whose rest
// begins with another byte is refused there with that byte's own token (checked per mask).
constexpr bool may_follow_whitespace(std::uint8_t b) noexcept {
  return b == '"' || b == '{' || b == '[' || b == ']' || b == '}' || b == ',' || b == ':' ||
         starts_number(b) || b == 't' || b == 'f' || b == 'n';
}

// The literal a byte begins, or none.
constexpr std::string_view literal_of(std::uint8_t b) noexcept {
  return b == 't' ? "true" : b == 'f' ? "false" : b == 'n' ? "null" : "";
}

// The tokens led by whitespace, settled from what their rests do after one whitespace byte.
struct WhitespaceLeads {
  struct Led {
    std::uint32_t id = 0;
    std::uint32_t slot = 0;   // the rest's id in `rests`
    std::uint32_t lead = 0;   // the whitespace bytes before the rest
    std::uint64_t begin = 0;  // the token's bytes in `blob`
    std::uint64_t end = 0;
  };
  std::vector<std::uint32_t> roots;  // the whitespace bytes' nodes below the root, ascending
  std::vector<std::uint8_t> root_bytes;
  std::vector<std::uint32_t> others;  // every other node below the root, ascending
  std::vector<std::pair<std::uint32_t, std::uint32_t>> alone;  // whitespace only: (length, id)
  std::uint32_t most_alone_id = 0;                             // the largest id in `alone`
  std::uint64_t longest_lead = 0;          // the most whitespace bytes leading a token
  std::optional<ByteTrie> rests;           // the distinct rests, each id a slot
  std::uint32_t slots = 0;                 // how many: the bits a set of rests needs
  std::vector<std::uint32_t> rest_tokens;  // per node of `rests`: the token its path is, if any
  std::uint64_t longest_rest = 0;          // the longest rest, in bytes
  // The rests that are tokens themselves, as (slot, token), and the others as a trie of their
  // own (each id a slot) with the token each of its nodes spells, where one does: where a
  // whitespace byte leaves the state as it was but for its count, a rest that is a token is
  // taken after the byte exactly when the mask takes that token.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> token_rests;
  std::optional<ByteTrie> untokened_rests;
  std::vector<std::uint32_t> untokened_tokens;
  std::vector<Led> led;
  // The tokens of `led` behind a single whitespace byte, by slot (the ids of slot `s` are
  // `single_ids[single_from[s]..single_from[s + 1])`), and the positions in `led` of the longer
  // leads, ascending: a mask reads only the slots its rests walk took, not every token led.
  std::vector<std::uint32_t> single_from;
  std::vector<std::uint32_t> single_ids;
  std::vector<std::uint32_t> longer;
  std::uint32_t most_led_id = 0;  // the largest id in `led`
  std::vector<std::uint8_t> blob;
  // The tokens that refuse the rests left out of `rests`: a first byte JSON never takes after
  // whitespace, or the bytes of a literal's start up to the first that leaves it.
  std::vector<std::uint32_t> dropped;
  // Per whitespace byte of `root_bytes`: the bytes of the dropped tokens that refuse the rests
  // of the tokens it leads, for a state that must refuse them where the one before the
  // whitespace is not known to (the state after a first space that moved it). Each byte needs
  // only its own: a newline leads few rests, a space most of them.
  std::vector<std::optional<ByteTrie>> dropped_by_root;
  // Per whitespace byte of `root_bytes`: the distinct rests of the tokens it leads, each id the
  // rest's slot in `rests`.
  std::vector<std::optional<ByteTrie>> rests_by_root;
  std::vector<std::uint64_t> tokens_by_root;  // the tokens each leads, settled ones included
  bool ready = false;
};

struct QuotedPrefixSplit {
  std::vector<QuotedPrefix> prefixes;  // by node ascending
  std::vector<NumberStart> numbers;    // by node ascending
  std::size_t depth = 0;               // the longest prefix
  // The settled tokens of every prefix, bit t of word t / 64: the mask's first words where each
  // prefix takes its own whole.
  std::vector<std::uint64_t> settled_all;
  WhitespaceLeads spaces;
  bool ready = false;

  void clear() noexcept {
    prefixes.clear();
    numbers.clear();
    depth = 0;
    settled_all.clear();
    spaces = WhitespaceLeads{};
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
  prefix.after_ids.assign(static_cast<std::size_t>(words), 0);
  RecordPool others;
  RecordPool rests;
  RecordPool closing;
  RecordPool closing_rests;
  RecordPool invalid;
  RecordPool invalid_rests;
  RecordPool escaped_tokens;
  const std::size_t cut = prefix.bytes.size();
  std::uint64_t beside_own = 0;  // tokens left to the walk that are not the prefix's own
  const auto visit = [&](std::uint32_t, std::span<const std::uint8_t> path,
                         std::span<const std::uint32_t> leaf) {
    if (leaf.empty()) return;
    const std::span<const std::uint8_t> rest = path.subspan(cut);
    const TokenClassification read = rest.empty() ? TokenClassification{} : classify_token(rest);
    if (!rest.empty() &&
        (read.token_class == TokenClass::Closing || read.token_class == TokenClass::Invalid)) {
      if (read.token_class == TokenClass::Closing) {
        closing.add(path, leaf);
        closing_rests.add(rest, leaf);
        prefix.longest_closing = std::max<std::uint64_t>(prefix.longest_closing, rest.size());
      } else {
        invalid.add(path, leaf);
        invalid_rests.add(rest, leaf);
      }
      for (const std::uint32_t id : leaf) {
        prefix.after_ids[id / 64] |= std::uint64_t{1} << (id % 64);
      }
      return;
    }
    const bool plain = !rest.empty() && read.token_class == TokenClass::Plain;
    if (!plain && (rest.empty() || read.token_class != TokenClass::Escaped)) {
      others.add(path, leaf);
      if (rest.empty()) {
        prefix.own.assign(leaf.begin(), leaf.end());
      } else {
        ++beside_own;
      }
      return;
    }
    rests.add(rest, leaf);
    if (!plain) escaped_tokens.add(path, leaf);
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
  if (beside_own != 0) prefix.own.clear();
  prefix.others = others.build(trie.fingerprint());
  prefix.rests = rests.build(trie.fingerprint());
  if (!escaped_tokens.kept.empty()) {
    prefix.escaped_tokens = escaped_tokens.build(trie.fingerprint());
    if (!prefix.escaped_tokens) return false;
  }
  if (!invalid.kept.empty()) {
    prefix.invalid = invalid.build(trie.fingerprint());
    prefix.invalid_rests = invalid_rests.build(trie.fingerprint());
    if (!prefix.invalid || !prefix.invalid_rests) return false;
  }
  if (!closing.kept.empty()) {
    prefix.closing = closing.build(trie.fingerprint());
    if (!prefix.closing) return false;
    // The split's own fingerprint (the vocabulary's and the prefix's bytes): the closing walk
    // remembers what it took by table, and no other table may answer for this one.
    Blake3Hasher hasher;
    hasher.update(std::string_view("quoted prefix closing tokens"));
    hasher.update(std::span<const std::uint8_t>(trie.fingerprint()));
    hasher.update(std::span<const std::uint8_t>(prefix.bytes));
    prefix.closing_rests = closing_rests.build(hasher.finalize());
    if (prefix.closing_rests) {
      prefix.closing_suffixes = build_closing_suffix_table(*prefix.closing_rests);
    }
  }
  return prefix.others.has_value() && prefix.rests.has_value();
}

// The token whose bytes are `path` in `trie` (its first leaf), or kNoWalkToken.
std::uint32_t token_at(const ByteTrie& trie, std::span<const std::uint8_t> path) {
  const auto edges = trie.node_edge_offsets();
  const auto labels = trie.edge_labels();
  const auto targets = trie.edge_targets();
  std::uint32_t node = 0;
  for (const std::uint8_t b : path) {
    if (std::uint64_t{node} + 1 >= edges.size()) return kNoWalkToken;
    std::uint32_t next = kNoWalkToken;
    for (std::uint32_t e = edges[node]; e < edges[node + 1] && e < labels.size(); ++e) {
      if (labels[e] == b) {
        next = targets[e];
        break;
      }
    }
    if (next == kNoWalkToken) return kNoWalkToken;
    node = next;
  }
  const auto leaf = trie.leaf_ids(node);
  return leaf.empty() ? kNoWalkToken : leaf.front();
}

// A trie of (bytes, id) records, sorted, each distinct bytes once with the first id they sort
// with.
std::optional<ByteTrie> trie_of_records(std::vector<std::pair<std::string, std::uint32_t>>& records,
                                        const Digest32& fingerprint) {
  std::sort(records.begin(), records.end());
  RecordPool pool;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i > 0 && records[i - 1].first == records[i].first) continue;
    const std::string& bytes = records[i].first;
    pool.add(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
             std::span(&records[i].second, 1));
  }
  return pool.build(fingerprint);
}

// Gathers the tokens led by whitespace, but those a prefix led by whitespace settles (`owned`,
// bit t of word t / 64): those of whitespace alone by length, the others by their rest after the
// whitespace. False when the trie is not consistent or a part cannot be built.
bool gather_spaces(WhitespaceLeads& spaces, const ByteTrie& trie, std::uint64_t width,
                   const std::vector<std::uint64_t>& owned) {
  const auto visit_root = [&](std::uint32_t node, std::span<const std::uint8_t> path,
                              std::span<const std::uint32_t>) {
    if (path.size() != 1) return;
    if (is_whitespace(path.front())) {
      spaces.roots.push_back(node);
      spaces.root_bytes.push_back(path.front());
    } else {
      spaces.others.push_back(node);
    }
  };
  if (!detail::visit_subtree(trie, 0, {}, width, visit_root,
                             [](std::span<const std::uint8_t> path) { return path.empty(); })) {
    return false;
  }
  std::sort(spaces.others.begin(), spaces.others.end());
  std::vector<std::string> rest_of;  // the rest of each token in `led`
  std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint64_t, std::uint64_t>> led;
  // The one-byte tokens of the bytes JSON never takes after whitespace: the rests they begin
  // are left out (their subtrees not even visited).
  std::array<std::uint32_t, 256> single{};
  for (std::size_t b = 0; b < single.size(); ++b) {
    const auto byte = static_cast<std::uint8_t>(b);
    single[b] = may_follow_whitespace(byte) ? kNoWalkToken : token_at(trie, {&byte, 1});
  }
  std::array<bool, 256> dropped{};
  std::array<std::uint64_t, 256> alone_by_byte{};
  // Per root: the dropped tokens (bytes, id) its tokens' rests were left out for.
  std::vector<std::vector<std::pair<std::string, std::uint32_t>>> dropped_tokens(
      spaces.roots.size());
  for (std::size_t r = 0; r < spaces.roots.size(); ++r) {
    bool stop = false;
    const auto visit = [&](std::uint32_t, std::span<const std::uint8_t> path,
                           std::span<const std::uint32_t> leaf) {
      stop = false;
      std::size_t lead = 0;
      while (lead < path.size() && is_whitespace(path[lead])) ++lead;
      if (lead < path.size() && single[path[lead]] != kNoWalkToken) {
        // Below here every token's rest begins with a byte refused with its own token.
        stop = true;
        if (!dropped[path[lead]]) {
          dropped[path[lead]] = true;
          spaces.dropped.push_back(single[path[lead]]);
        }
        dropped_tokens[r].emplace_back(std::string(1, static_cast<char>(path[lead])),
                                       single[path[lead]]);
        return;
      }
      // A rest that leaves the literal its first byte begins (`th`, `fo`, `nu1`) is refused
      // with the token of its bytes up to the first that leaves it, where that is a token.
      if (lead < path.size()) {
        const std::string_view literal = literal_of(path[lead]);
        const std::span<const std::uint8_t> rest = path.subspan(lead);
        std::size_t same = 0;
        while (same < rest.size() && same < literal.size() &&
               rest[same] == static_cast<std::uint8_t>(literal[same])) {
          ++same;
        }
        if (!literal.empty() && same < rest.size() && same < literal.size()) {
          const std::uint32_t id = token_at(trie, rest.first(same + 1));
          if (id != kNoWalkToken) {
            stop = true;
            if (std::find(spaces.dropped.begin(), spaces.dropped.end(), id) ==
                spaces.dropped.end()) {
              spaces.dropped.push_back(id);
            }
            dropped_tokens[r].emplace_back(std::string(rest.begin(), rest.begin() + same + 1), id);
            return;
          }
        }
      }
      if (stop || leaf.empty()) return;
      spaces.longest_lead = std::max<std::uint64_t>(spaces.longest_lead, lead);
      if (lead == path.size()) {
        for (const std::uint32_t id : leaf) {
          spaces.alone.emplace_back(static_cast<std::uint32_t>(path.size()), id);
        }
        alone_by_byte[path.front()] += leaf.size();
        return;
      }
      const std::span<const std::uint8_t> rest = path.subspan(lead);
      const std::uint64_t begin = spaces.blob.size();
      spaces.blob.insert(spaces.blob.end(), path.begin(), path.end());
      for (const std::uint32_t id : leaf) {
        if (id / 64 < owned.size() && ((owned[id / 64] >> (id % 64)) & 1) != 0) continue;
        rest_of.emplace_back(rest.begin(), rest.end());
        led.emplace_back(id, static_cast<std::uint32_t>(lead), begin, spaces.blob.size());
      }
    };
    if (!detail::visit_subtree(trie, spaces.roots[r], {spaces.root_bytes[r]}, width, visit,
                               [&](std::span<const std::uint8_t>) { return !stop; })) {
      return false;
    }
  }
  // The distinct rests, each a slot.
  std::vector<std::size_t> order(rest_of.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return rest_of[a] < rest_of[b]; });
  RecordPool rests;
  std::vector<std::uint32_t> slot_of(rest_of.size());
  std::uint32_t slots = 0;
  for (std::size_t k = 0; k < order.size(); ++k) {
    const std::size_t i = order[k];
    if (k == 0 || rest_of[order[k - 1]] != rest_of[i]) {
      const std::uint32_t slot = slots++;
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(rest_of[i].data());
      rests.add(std::span(bytes, rest_of[i].size()), std::span<const std::uint32_t>(&slot, 1));
    }
    slot_of[i] = slots - 1;
  }
  if (slots > width) return false;
  spaces.slots = slots;
  for (std::size_t i = 0; i < led.size(); ++i) {
    const auto& [id, lead, begin, end] = led[i];
    spaces.led.push_back({id, slot_of[i], lead, begin, end});
  }
  spaces.single_from.assign(std::size_t{slots} + 1, 0);
  for (std::size_t i = 0; i < spaces.led.size(); ++i) {
    const WhitespaceLeads::Led& one = spaces.led[i];
    spaces.most_led_id = std::max(spaces.most_led_id, one.id);
    if (one.lead == 1) {
      ++spaces.single_from[one.slot + 1];
    } else {
      spaces.longer.push_back(static_cast<std::uint32_t>(i));
    }
  }
  for (std::size_t slot = 0; slot < slots; ++slot) {
    spaces.single_from[slot + 1] += spaces.single_from[slot];
  }
  spaces.single_ids.resize(spaces.single_from.back());
  {
    std::vector<std::uint32_t> next(spaces.single_from.begin(), spaces.single_from.end() - 1);
    for (const WhitespaceLeads::Led& one : spaces.led) {
      if (one.lead == 1) spaces.single_ids[next[one.slot]++] = one.id;
    }
  }
  std::sort(spaces.alone.begin(), spaces.alone.end());
  for (const auto& one : spaces.alone) {
    spaces.most_alone_id = std::max(spaces.most_alone_id, one.second);
  }
  spaces.rests = rests.build(trie.fingerprint());
  if (!spaces.rests) return false;
  // The token each node of the rests' trie spells, where one does.
  spaces.rest_tokens.assign(static_cast<std::size_t>(spaces.rests->node_count()), kNoWalkToken);
  const auto visit_rest = [&](std::uint32_t node, std::span<const std::uint8_t> path,
                              std::span<const std::uint32_t>) {
    if (!path.empty() && node < spaces.rest_tokens.size()) {
      spaces.rest_tokens[node] = token_at(trie, path);
    }
  };
  if (!detail::visit_subtree(*spaces.rests, 0, {}, width, visit_rest,
                             [](std::span<const std::uint8_t>) { return true; })) {
    return false;
  }
  // The rests that are tokens, and a trie of the others.
  RecordPool untokened;
  const auto split_rest = [&](std::uint32_t node, std::span<const std::uint8_t> path,
                              std::span<const std::uint32_t> leaf) {
    if (leaf.empty()) return;
    spaces.longest_rest = std::max<std::uint64_t>(spaces.longest_rest, path.size());
    const std::uint32_t token =
        node < spaces.rest_tokens.size() ? spaces.rest_tokens[node] : kNoWalkToken;
    if (token == kNoWalkToken) {
      untokened.add(path, leaf);
      return;
    }
    for (const std::uint32_t slot : leaf) spaces.token_rests.emplace_back(slot, token);
  };
  if (!detail::visit_subtree(*spaces.rests, 0, {}, width, split_rest,
                             [](std::span<const std::uint8_t>) { return true; })) {
    return false;
  }
  spaces.untokened_rests = untokened.build(trie.fingerprint());
  if (!spaces.untokened_rests) return false;
  spaces.untokened_tokens.assign(static_cast<std::size_t>(spaces.untokened_rests->node_count()),
                                 kNoWalkToken);
  const auto visit_untokened = [&](std::uint32_t node, std::span<const std::uint8_t> path,
                                   std::span<const std::uint32_t>) {
    if (!path.empty() && node < spaces.untokened_tokens.size()) {
      spaces.untokened_tokens[node] = token_at(trie, path);
    }
  };
  if (!detail::visit_subtree(*spaces.untokened_rests, 0, {}, width, visit_untokened,
                             [](std::span<const std::uint8_t>) { return true; })) {
    return false;
  }
  for (auto& own : dropped_tokens) {
    spaces.dropped_by_root.push_back(trie_of_records(own, trie.fingerprint()));
    if (!spaces.dropped_by_root.back()) return false;
  }
  for (const std::uint8_t root_byte : spaces.root_bytes) {
    std::vector<std::pair<std::string, std::uint32_t>> own;
    for (const WhitespaceLeads::Led& led : spaces.led) {
      if (spaces.blob[led.begin] != root_byte) continue;
      const auto* from = reinterpret_cast<const char*>(spaces.blob.data() + led.begin + led.lead);
      own.emplace_back(std::string(from, led.end - led.begin - led.lead), led.slot);
    }
    spaces.tokens_by_root.push_back(own.size() + alone_by_byte[root_byte]);
    spaces.rests_by_root.push_back(trie_of_records(own, trie.fingerprint()));
    if (!spaces.rests_by_root.back()) return false;
  }
  spaces.ready = !spaces.roots.empty();
  return true;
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
  for (const QuotedPrefix& prefix : split.prefixes) {
    if (split.settled_all.size() < prefix.settled.size()) {
      split.settled_all.resize(prefix.settled.size(), 0);
    }
    for (std::size_t w = 0; w < prefix.settled.size(); ++w) {
      split.settled_all[w] |= prefix.settled[w];
    }
  }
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
    std::uint64_t beside_own = 0;
    const auto visit = [&](std::uint32_t, std::span<const std::uint8_t> path,
                           std::span<const std::uint32_t> leaf) {
      if (leaf.empty()) return;
      if (path.size() >= 2 && std::all_of(path.begin(), path.end(), is_number_byte)) {
        start.tokens += leaf.size();
      } else {
        others.add(path, leaf);
        if (path.size() == 1) {
          start.own.assign(leaf.begin(), leaf.end());
        } else {
          ++beside_own;
        }
      }
    };
    if (!detail::visit_subtree(trie, node, {byte}, width, visit,
                               [](std::span<const std::uint8_t>) { return true; })) {
      return false;
    }
    if (start.tokens < kMinSettledTokens) continue;
    if (beside_own != 0) start.own.clear();
    start.others = others.build(trie.fingerprint());
    if (!start.others) return false;
    split.depth = std::max<std::size_t>(split.depth, 1);
    split.numbers.push_back(std::move(start));
  }
  std::sort(split.numbers.begin(), split.numbers.end(),
            [](const NumberStart& a, const NumberStart& b) { return a.node < b.node; });
  // The tokens led by whitespace; those a prefix led by whitespace settles are its own, and so
  // are its closing and breaking tokens (its own token is settled with the rest).
  std::vector<std::uint64_t> owned(static_cast<std::size_t>((width + 63) / 64), 0);
  for (const QuotedPrefix& prefix : split.prefixes) {
    if (!is_whitespace(prefix.bytes.front())) continue;
    for (std::size_t w = 0; w < owned.size() && w < prefix.settled.size(); ++w) {
      owned[w] |= prefix.settled[w];
    }
    for (std::size_t w = 0; w < owned.size() && w < prefix.after_ids.size(); ++w) {
      owned[w] |= prefix.after_ids[w];
    }
  }
  if (!gather_spaces(split.spaces, trie, width, owned)) split.spaces = WhitespaceLeads{};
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
  // Under a bound too short for some escaped rest: the escaped rests are walked exactly, whole.
  bool escaped_walked = false;
  // Settled under a pattern read alone (`by_pattern`): the settled tokens whose plain rest keeps
  // it live, the escaped ones left to the exact walk.
  bool by_pattern = false;
  std::vector<std::uint32_t> live;
};

// Whether a judged prefix's settled tokens are all taken, as one OR of its bitset: settled, not
// under a pattern read alone, and every plain rest's characters within the room.
bool takes_settled_whole(const PrefixJudgement& judged, const QuotedPrefix& prefix) noexcept {
  return judged.outcome == PrefixOutcome::Settled && !judged.by_pattern && !judged.escaped_walked &&
         (!judged.room || *judged.room >= prefix.most_plain_chars);
}

// The settled tokens of `prefix` whose rest is plain and keeps `automaton` live from `state`,
// appended to `taken` (each once: a token is one leaf of the rests' trie): the rests' trie walked
// through the automaton, a subtree left where it dies (or at a backslash: only escaped rests lie
// below). One unit an edge on `work`; false when the walk would pass `budget` or its stack and
// ids do not fit `scratch_limit`.
[[gnu::noinline]] bool plain_rests_kept_live(const ByteDfa& automaton, std::uint32_t state,
                                             const QuotedPrefix& prefix, std::uint64_t budget,
                                             std::uint64_t scratch_limit,
                                             std::vector<std::uint32_t>& taken,
                                             std::uint64_t& work) {
  if (!prefix.rests) return false;
  const ByteTrie& trie = *prefix.rests;
  struct Pair {
    std::uint32_t node = 0;
    std::uint32_t state = 0;
  };
  const std::uint64_t slots = std::max<std::uint64_t>(trie.max_walk_stack(), 1);
  std::vector<Pair> stack;
  // The stack and the ids are the walk's scratch.
  if (saturating_add(saturating_mul(slots, std::uint64_t{sizeof(Pair)}),
                     saturating_mul(prefix.tokens, std::uint64_t{sizeof(std::uint32_t)})) >
          scratch_limit ||
      !try_reserve(stack, static_cast<std::size_t>(slots)) ||
      !try_reserve(taken, static_cast<std::size_t>(prefix.tokens))) {
    return false;
  }
  taken.clear();
  const auto edges = trie.node_edge_offsets();
  const auto labels = trie.edge_labels();
  const auto targets = trie.edge_targets();
  const auto leaves = trie.leaf_token_ids();
  const auto leaf_offsets = trie.node_leaf_offsets();
  stack.push_back({0, state});
  while (!stack.empty()) {
    const Pair pair = stack.back();
    stack.pop_back();
    const std::uint64_t node = pair.node;
    if (node + 1 >= edges.size() || node + 1 >= leaf_offsets.size() ||
        edges[node] > edges[node + 1] || edges[node + 1] > labels.size() ||
        edges[node + 1] > targets.size() || leaf_offsets[node] > leaf_offsets[node + 1] ||
        leaf_offsets[node + 1] > leaves.size()) {
      return false;
    }
    for (std::uint32_t l = leaf_offsets[node]; l < leaf_offsets[node + 1]; ++l) {
      const std::uint32_t id = leaves[l];
      if (id / 64 >= prefix.escaped.size() || taken.size() >= prefix.tokens) return false;
      if ((prefix.escaped[id / 64] >> (id % 64) & 1) != 0) continue;
      taken.push_back(id);
    }
    for (std::uint32_t e = edges[node]; e < edges[node + 1]; ++e) {
      if (work >= budget) return false;
      ++work;
      if (labels[e] > 255) return false;
      const auto byte = static_cast<std::uint8_t>(labels[e]);
      if (byte == '\\') continue;
      const std::uint32_t next = automaton.step(pair.state, byte).value_or(ByteDfa::kDead);
      if (next == ByteDfa::kDead || next >= automaton.state_count()) continue;
      if (stack.size() == stack.capacity()) return false;  // beyond max_walk_stack
      stack.push_back({targets[e], next});
    }
  }
  return true;
}

// Steps the prefix's bytes from the root and asks whether its settled tokens are taken there by
// their class alone; the root is rolled back before the answer. False in `fits` when the work
// counter cannot pay for the bytes (nothing stepped).
[[gnu::noinline]] PrefixJudgement judge_prefix(StructuredSession& session,
                                               const VocabularyHandle& vocabulary,
                                               const QuotedPrefix& prefix, std::uint8_t index,
                                               const StructuredLimits& limits,
                                               const ByteSet* first_bytes, std::uint64_t& work,
                                               bool& fits) {
  const std::uint64_t mask_work = limits.mask_work;
  SessionState& root = *session.root;
  const std::uint64_t units =
      saturating_mul(byte_units(root), static_cast<std::uint64_t>(prefix.bytes.size()));
  fits = work <= mask_work && mask_work - work >= units;
  if (!fits) return {};
  work += units;
  // A first byte the frames refuse as they stand refuses every token below the prefix.
  if (first_bytes != nullptr && !first_bytes->contains(prefix.bytes.front())) {
    return {PrefixOutcome::Refused, std::nullopt, false, false, {}};
  }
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
    return {PrefixOutcome::Refused, std::nullopt, false, false, {}};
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
    live = remembered_automaton_verdict(session, key, limits, spent, regular->automaton, 0, [&] {
             return trie_all_live(regular->automaton, cursor.state, *prefix.rests,
                                  limits.mask_work, limits.mask_scratch_bytes);
           }) == 1;
    work = saturating_add(work, spent);
  }
  if (live) {
    // A character bound (the readers' maxLength, joined by their frames' rule) takes every
    // escaped rest where it leaves a character for each of its bytes (a byte adds at most one
    // character, a cut one included), and a plain rest exactly when its characters fit. Under a
    // shorter bound the plain rests are taken alike, and the escaped ones walked.
    if (!check.char_bound_present) {
      judged.outcome = PrefixOutcome::Settled;
    } else if (check.char_bound >= prefix.longest_escaped) {
      judged.outcome = PrefixOutcome::Settled;
      judged.room = check.char_bound;
    } else if (prefix.escaped_tokens) {
      judged.outcome = PrefixOutcome::Settled;
      judged.room = check.char_bound;
      judged.escaped_walked = true;
    }
  }
  cursors.clear();
  // A string whose pattern alone reads the rests (a string value with a pattern, or the one
  // branch of a typeless value that takes strings): between characters no byte of a plain rest
  // ends the value, so a plain rest is taken exactly when it keeps the pattern live, as the lone
  // pattern road takes a plain token inside such a string. The escaped rests (the pattern reads
  // their characters) are walked exactly.
  if (judged.outcome == PrefixOutcome::Walked &&
      (prefix.longest_escaped == 0 || prefix.escaped_tokens)) {
    if (const Frame::String* string =
            detail::pattern_string_read_alone(session, prefix.longest_rest);
        string != nullptr) {
      const auto* plan = root.plan->node(string->node).as<NodePlan::String>();
      std::uint64_t spent = 0;
      if (plan != nullptr && plan->pattern &&
          plain_rests_kept_live(*plan->pattern, string->pattern_state, prefix,
                                mask_work - std::min(mask_work, work), limits.mask_scratch_bytes,
                                judged.live, spent)) {
        judged.outcome = PrefixOutcome::Settled;
        judged.by_pattern = true;
      } else {
        judged.live.clear();
      }
      work = saturating_add(work, spent);
    }
  }
  rollback_to_checkpoint(root, start);
  return judged;
}

// Steps the number's first byte from the root and asks the number road's readers which tokens
// going on with number bytes alone the tree takes (their ids appended to `taken`); the root is
// rolled back before the answer. Walked when the readers' form does not judge there. False in
// `fits` when the work counter cannot pay for the byte (nothing stepped).
[[gnu::noinline]] StructuredResult<PrefixOutcome> judge_number_start(
    StructuredSession& session, const VocabularyHandle& vocabulary, const ByteTrie& trie,
    const NumberStart& start, const StructuredLimits& limits, const ByteSet* first_bytes,
    std::vector<std::uint32_t>& taken, std::uint64_t& work, bool& fits) {
  SessionState& root = *session.root;
  const std::uint64_t units = byte_units(root);
  fits = work <= limits.mask_work && limits.mask_work - work >= units;
  if (!fits) return PrefixOutcome::Walked;
  work += units;
  // A byte the frames refuse as they stand refuses every token below it.
  if (first_bytes != nullptr && !first_bytes->contains(start.byte)) return PrefixOutcome::Refused;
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

// One unit count `units` more on `work` within `mask_work`; false (nothing counted) past it.
bool charge(std::uint64_t& work, std::uint64_t units, std::uint64_t mask_work) noexcept {
  if (work > mask_work || mask_work - work < units) return false;
  work += units;
  return true;
}

// The own tokens of a prefix or of a number's first byte that its judgement settled, where they
// are all the walk would be left below it: the judgement stepped its bytes from this state as
// the walk of their chain would (a refusal, or a limit met, refused it instead), and a token is
// taken when every one of its bytes is. Charged what that walk charges: each byte what a byte
// examined here costs, and a unit a token.
StructuredResult<void> take_own_tokens(const SessionState& root, std::span<const std::uint32_t> own,
                                       std::uint64_t bytes, std::span<std::uint8_t> out,
                                       std::uint64_t mask_work, std::uint64_t& work) {
  const std::uint64_t units = saturating_add(saturating_mul(byte_units(root), bytes),
                                             static_cast<std::uint64_t>(own.size()));
  if (!charge(work, units, mask_work)) {
    return detail::mask_limit_failure(LimitKind::MaskWork, mask_work + 1, mask_work);
  }
  for (const std::uint32_t id : own) {
    if (id / 8 >= out.size()) {
      return detail::mask_engine_failure(ErrorCode::ArtifactOutOfBounds,
                                         detail::kMaskWidthMismatch);
    }
    out[id >> 3] |= static_cast<std::uint8_t>(1u << (id & 7));
  }
  return {};
}

enum class BytesTaken : std::uint8_t { Taken, Refused, Changed };

// Whether the entries `state` journalled from `from` on leave it as it was but for counts of
// bytes: branches kept at their bases (each counting the byte); snapshots of a Number frame that
// holds what it held (whitespace before a number) and states of a regular value's automaton
// that it is still in; cursors (of branches, negations, obligations, ...) whose mark holds what
// they hold now (an automaton in the same state; a nested state whose own entries since are of
// these kinds, that moved no flag and counted the byte). `depth` bounds the nesting looked
// through.
// `touched`, when given, gathers every nested state so stepped with the entries it journalled;
// `bases` is set where branches were kept at their bases (whose states are not listed), and
// `based`, when given, gathers each such combinator frame as (its state, its index).
using TouchedStates = std::vector<std::pair<const SessionState*, std::uint64_t>>;
bool kept_entries(const SessionState& state, std::uint64_t from, TouchedStates* touched,
                  bool& bases, TouchedStates* based = nullptr, int depth = 0) noexcept {
  constexpr int kMaxDepth = 16;
  for (std::uint64_t i = from; i < state.undo.size(); ++i) {
    const auto& value = state.undo[i].value;
    if (const auto* kept = std::get_if<UndoEntry::CombinatorBasesKept>(&value)) {
      bases = true;
      if (based != nullptr) {
        // A list that cannot grow answers as a state that moved: the whitespace is walked.
        try {
          based->emplace_back(&state, kept->frame);
        } catch (const std::bad_alloc&) {
          return false;
        } catch (const std::length_error&) {
          return false;
        }
      }
      continue;
    }
    if (const auto* snapshot = std::get_if<UndoEntry::NumberFrameSnapshot>(&value)) {
      const Frame::Number* number =
          snapshot->frame < state.frames.size()
              ? std::get_if<Frame::Number>(&state.frames[snapshot->frame].value)
              : nullptr;
      if (number == nullptr || !(snapshot->previous == *number)) return false;
      continue;
    }
    if (const auto* regular = std::get_if<UndoEntry::RegularState>(&value)) {
      const Frame::Regular* frame =
          regular->frame < state.frames.size()
              ? std::get_if<Frame::Regular>(&state.frames[regular->frame].value)
              : nullptr;
      if (frame == nullptr || frame->state != regular->state) return false;
      continue;
    }
    const UndoEntry::CursorRestore* mark = std::visit(
        [](const auto& entry) -> const UndoEntry::CursorRestore* {
          if constexpr (std::is_base_of_v<UndoEntry::CursorRestore,
                                          std::decay_t<decltype(entry)>>) {
            return &entry;
          } else {
            return nullptr;
          }
        },
        value);
    if (mark == nullptr) return false;
    auto now = snapshot_cursor(state.slab, mark->cursor);
    if (!now || now->kind != mark->mark.kind || now->value != mark->mark.value ||
        now->generation != mark->mark.generation || now->epoch != mark->mark.epoch) {
      return false;
    }
    if (now->kind == 0) continue;
    const Checkpoint& was = mark->mark.nested;
    const Checkpoint& is = now->nested;
    if (is.dead != was.dead || is.accepting != was.accepting ||
        is.meter_exhausted != was.meter_exhausted || is.bytes_consumed != was.bytes_consumed + 1) {
      return false;
    }
    const SessionState* inner = nested_state_of(state.slab, mark->cursor);
    if (inner == nullptr) return false;
    if (touched != nullptr) {
      // A list that cannot grow answers as a state that moved: the whitespace is walked.
      try {
        touched->emplace_back(inner, is.undo_len - was.undo_len);
      } catch (const std::bad_alloc&) {
        return false;
      } catch (const std::length_error&) {
        return false;
      }
    }
    if (is.undo_len == was.undo_len) continue;
    if (depth >= kMaxDepth || is.undo_len < was.undo_len ||
        !kept_entries(*inner, was.undo_len, touched, bases, based, depth + 1)) {
      return false;
    }
  }
  return true;
}

// Steps `bytes` from the root as a token's commit would (capacity other probes grew given back,
// as the exact walk retries); Refused when a byte is refused or a limit met. With `kept`, a byte
// taken must leave the state as it was but for the count of bytes consumed and at most one entry
// of branches kept at their bases (`entries` journalled on each), else Changed. The root is
// rolled back before the answer unless `keep` (then only on Refused or Changed). `touched` and
// `based` gather what `kept_entries` gathers for the last byte.
BytesTaken step_token(StructuredSession& session, std::span<const std::uint8_t> bytes, bool kept,
                      std::uint64_t* entries, bool keep = false, TouchedStates* touched = nullptr,
                      bool* bases = nullptr, TouchedStates* based = nullptr) {
  SessionState& root = *session.root;
  const Checkpoint start = take_checkpoint(root);
  for (std::size_t i = 0; i < (kept ? bytes.size() : 1); ++i) {
    const std::span<const std::uint8_t> part = kept ? bytes.subspan(i, 1) : bytes;
    const Checkpoint before = take_checkpoint(root);
    auto taken = step_bytes(root, part, false);
    if (!taken && retry_after_give_back(root, session.footprint, taken.error())) {
      rollback_to_checkpoint(root, before);
      taken = step_bytes(root, part, false);
    }
    if (!taken || *taken != part.size()) {
      rollback_to_checkpoint(root, start);
      return BytesTaken::Refused;
    }
    if (!kept) continue;
    const std::uint64_t added = root.undo.size() - before.undo_len;
    const bool same = root.bytes_consumed == before.bytes_consumed + 1 &&
                      root.dead == before.dead && root.accepting == before.accepting &&
                      root.meter.exhausted == before.meter_exhausted;
    bool kept_at_bases = false;
    if (touched != nullptr) touched->clear();
    if (based != nullptr) based->clear();
    if (!same || !kept_entries(root, before.undo_len, touched, kept_at_bases, based) ||
        (i > 0 && added != *entries)) {
      rollback_to_checkpoint(root, start);
      return BytesTaken::Changed;
    }
    *entries = added;
    if (bases != nullptr) *bases = *bases || kept_at_bases;
  }
  if (!keep) rollback_to_checkpoint(root, start);
  return BytesTaken::Taken;
}

// Whether a position past the document's start (the caller serves that one by
// `serves_unsettled_start`) where neither a quoted prefix nor a number's first byte settles may
// still be served for its tokens led by whitespace alone: with the whitespace split at hand,
// where the frames refuse every byte that begins a value (after a whole value, where the
// punctuation that follows it comes next; value starts are the prefixes' business). Those bytes are
// read off the frames as they stand (`first_bytes`) where that can be had, else each is stepped, at
// what the walk charges for an edge. There the exact walk steps every byte of the whitespace-led
// tokens through each validator alive, while the judgement below steps each whitespace byte twice
// and walks their rests once; where it does not hold, or the work counter cannot pay for the steps,
// the position is left to the exact walk.
bool whitespace_alone_may_settle(StructuredSession& session, const WhitespaceLeads& spaces,
                                 const ByteSet* first_bytes, const StructuredLimits& limits,
                                 std::uint64_t& work) {
  if (!spaces.ready) return false;
  const std::uint64_t per = byte_units(*session.root);
  for (const char c : std::string_view("\"{[-0123456789tfn")) {
    const auto byte = static_cast<std::uint8_t>(c);
    if (first_bytes != nullptr) {
      if (first_bytes->contains(byte)) return false;
      continue;
    }
    if (!charge(work, per, limits.mask_work) ||
        step_token(session, std::span(&byte, 1), false, nullptr) != BytesTaken::Refused) {
      return false;
    }
  }
  return true;
}

// The most journal room one byte asks of `state` at once beyond what the state already holds: a
// combinator asks an entry per branch, an obligation frame one per cursor, an object's dependent
// obligations one per live one, before any of them journals; every other frame at most three.
std::uint64_t journal_room_a_byte_asks(const SessionState& state) noexcept {
  std::uint64_t most = 3;
  for (const Frame& frame : state.frames) {
    std::uint64_t asked = 0;
    if (const auto* combinator = std::get_if<Frame::Combinator>(&frame.value)) {
      asked = combinator->record.branches.size();
    } else if (const auto* obligation = std::get_if<Frame::Obligation>(&frame.value)) {
      asked = obligation->cursors.size();
    } else if (const auto* object = std::get_if<Frame::Object>(&frame.value);
               object != nullptr && object->obligations != nullptr) {
      asked = object->obligations->cursors.size();
    }
    most = std::max(most, asked);
  }
  return most;
}

// Whether the tokens led by whitespace settle from what their rests do, and how many whitespace
// bytes the state takes in a row (`room`). Each whitespace byte must be taken leaving the state
// as it was but for its count of bytes (and the same one journal entry of branches kept at their
// bases, each of those counting the byte too): then the state after any run of whitespace refuses
// what the state refuses, and after one whitespace byte it is the same whichever byte it was.
// A run of whitespace meets only limits (the document's bytes, the journal's), so the longest
// run taken bounds every token's lead. False in `fits` when the work counter cannot pay.
//
// Branches kept at their bases journal nothing of their own: each byte of the run counts one
// byte in every live branch's state (against its document limit) and one entry in the state of
// their frame, which reserves room for an entry per branch before the byte (counted with what
// every frame asks, `journal_room_a_byte_asks`). `base_branches_far` asks the branches for room
// for the whole lead. A frame's state with observers of its bytes (an enclosing uniqueItems,
// contains or dependent-schema array or object) feeds each byte on to them: not judged here.
bool base_branches_far(const TouchedStates& based, std::uint64_t lead) {
  for (const auto& [state, frame] : based) {
    if (byte_observers_present(*state)) return false;
    const auto* combinator = frame < state->frames.size()
                                 ? std::get_if<Frame::Combinator>(&state->frames[frame].value)
                                 : nullptr;
    if (combinator == nullptr) return false;
    const CombinatorRecord& record = combinator->record;
    for (std::size_t i = 0; i < record.branches.size(); ++i) {
      if (!bit_is_set(record.alive, i)) continue;
      const SessionState* inner = nested_state_of(state->slab, record.branches[i]);
      if (inner == nullptr ||
          saturating_add(inner->bytes_consumed, lead) > inner->limits.document_bytes) {
        return false;
      }
    }
  }
  return true;
}

[[gnu::noinline]] bool judge_whitespace(StructuredSession& session, const WhitespaceLeads& spaces,
                                        const StructuredLimits& limits, std::uint64_t& work,
                                        std::uint64_t& room, bool& fits) {
  SessionState& root = *session.root;
  const std::uint64_t per = byte_units(root);
  std::uint64_t shape = 0;
  TouchedStates touched;
  TouchedStates all;
  TouchedStates based;
  TouchedStates all_based;
  bool bases = false;
  // Twice: branches that answer a byte from their bases learn it on its first step and journal
  // one entry for it from then on; the second round sees what every later byte journals.
  for (int round = 0; round < 2; ++round) {
    for (std::size_t r = 0; r < spaces.root_bytes.size(); ++r) {
      if (!charge(work, per, limits.mask_work)) {
        fits = false;
        return false;
      }
      std::uint64_t entries = 0;
      if (step_token(session, std::span(&spaces.root_bytes[r], 1), true, &entries, false, &touched,
                     &bases, &based) != BytesTaken::Taken ||
          (round == 1 && r > 0 && entries != shape)) {
        return false;
      }
      shape = entries;
      if (round == 1) {
        all.insert(all.end(), touched.begin(), touched.end());
        all_based.insert(all_based.end(), based.begin(), based.end());
      }
    }
  }
  // Where nothing but the root and the nested states listed moves, and none of them comes near
  // a limit within the longest lead (its document's bytes, its journal's entries, the tree's
  // journal allowance, twice what each log holds then), the run meets none.
  if (!bases || base_branches_far(all_based, spaces.longest_lead)) {
    const std::uint64_t lead = spaces.longest_lead;
    all.emplace_back(&root, shape);
    // Each whitespace byte touches the same states: each log is counted once, at the most any
    // byte journals in it.
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
      return std::less<const SessionState*>()(a.first, b.first);
    });
    std::size_t kept = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (kept > 0 && all[kept - 1].first == all[i].first) {
        all[kept - 1].second = std::max(all[kept - 1].second, all[i].second);
      } else {
        all[kept++] = all[i];
      }
    }
    all.resize(kept);
    std::uint64_t slots = root.journal_share.tree_total() / kUndoSlotBytes;
    bool far = true;
    for (const auto& [state, entries] : all) {
      // The last byte of the run asks room for more than it journals before it journals it (a
      // frame whose branches are kept at their bases an entry per branch, as any combinator).
      const std::uint64_t grown =
          saturating_add(saturating_add(state->undo.size(), saturating_mul(entries, lead)),
                         journal_room_a_byte_asks(*state));
      far = far && saturating_add(state->bytes_consumed, lead) <= state->limits.document_bytes &&
            grown <= state->limits.undo_entries;
      slots = saturating_add(slots, saturating_mul(grown, std::uint64_t{2}));
    }
    // Every frame whose branches are kept at their bases journals in a log counted above.
    for (const auto& [held, frame] : all_based) {
      far = far && std::any_of(all.begin(), all.end(),
                               [held](const auto& one) { return one.first == held; });
    }
    if (far && slots <= kJournalAllowanceSlots) {
      room = lead;
      return true;
    }
  }
  if (shape == 0 && all.size() == 1) {
    // Nothing journalled: only the document's count moves.
    room = std::min(spaces.longest_lead, root.limits.document_bytes > root.bytes_consumed
                                             ? root.limits.document_bytes - root.bytes_consumed
                                             : 0);
    return true;
  }
  // Each byte journals: the run is stepped, as long as the longest lead.
  const Checkpoint start = take_checkpoint(root);
  room = 0;
  const std::uint8_t space = spaces.root_bytes.front();
  bool settles = true;
  while (room < spaces.longest_lead) {
    if (!charge(work, per, limits.mask_work)) {
      fits = false;
      settles = false;
      break;
    }
    std::uint64_t entries = shape;
    const BytesTaken taken = step_token(session, std::span(&space, 1), true, &entries, true);
    if (taken == BytesTaken::Refused) break;
    if (taken == BytesTaken::Changed || entries != shape) {
      settles = false;
      break;
    }
    ++room;
  }
  rollback_to_checkpoint(root, start);
  return settles;
}

// The nodes a walk of the whitespace subtrees alone leaves out, ascending: every node below the
// root but the whitespace bytes' (`spaces.others`, kept ascending) and the nodes of `settled`
// (the settled and refused prefixes). Built only where that walk is taken: most masks never
// need it, and the others are as many as the root's bytes.
std::vector<std::uint32_t> every_node_but_whitespace(const WhitespaceLeads& spaces,
                                                     std::vector<std::uint32_t> settled) {
  std::sort(settled.begin(), settled.end());
  std::vector<std::uint32_t> nodes(spaces.others.size() + settled.size());
  std::merge(spaces.others.begin(), spaces.others.end(), settled.begin(), settled.end(),
             nodes.begin());
  return nodes;
}

// Sets token `id` in `out`, one unit of work (as the walks count a token taken).
StructuredResult<void> set_whitespace_token(std::span<std::uint8_t> out, std::uint32_t id,
                                            const StructuredLimits& limits, std::uint64_t& work) {
  if (!charge(work, 1, limits.mask_work)) {
    return detail::mask_limit_failure(LimitKind::MaskWork, limits.mask_work + 1, limits.mask_work);
  }
  if (id / 8 >= out.size()) {
    return detail::mask_engine_failure(ErrorCode::ArtifactOutOfBounds, detail::kMaskWidthMismatch);
  }
  out[id >> 3] |= static_cast<std::uint8_t>(1u << (id & 7));
  return {};
}

// Sets `led`'s token in `out`, its rest taken after one whitespace byte: a longer lead is first
// stepped whole (charged what the walk charges for each of its bytes) and left out where refused.
StructuredResult<void> take_led_token(StructuredSession& session, const WhitespaceLeads& spaces,
                                      const WhitespaceLeads::Led& led, std::uint64_t per,
                                      const StructuredLimits& limits, std::span<std::uint8_t> out,
                                      std::uint64_t& work) {
  if (led.lead > 1) {
    const std::span<const std::uint8_t> bytes(spaces.blob.data() + led.begin, led.end - led.begin);
    if (!charge(work, saturating_mul(per, static_cast<std::uint64_t>(bytes.size())),
                limits.mask_work)) {
      return detail::mask_limit_failure(LimitKind::MaskWork, limits.mask_work + 1,
                                        limits.mask_work);
    }
    if (step_token(session, bytes, false, nullptr) != BytesTaken::Taken) return {};
  }
  return set_whitespace_token(out, led.id, limits, work);
}

// Sets the tokens led by whitespace in `out`, which holds the final bits of every token not so
// led: whitespace alone by its length within `room`; a rest after one whitespace byte by the walk
// of the rests from there (a rest whose path is a token `out` refuses is not stepped: the state
// after whitespace refuses what the state refuses); a longer lead, where its rest is taken after
// one byte, stepped whole. False (nothing set) when a rest left out of the rests' trie begins
// with a byte the state takes: the caller walks the whitespace subtrees instead.
[[gnu::noinline]] StructuredResult<bool> settle_whitespace(
    StructuredSession& session, const CanonicalVocabulary& canonical, const WhitespaceLeads& spaces,
    const StructuredLimits& limits, std::uint64_t room, std::span<std::uint8_t> out,
    std::uint64_t& work, bool& shared) {
  shared = false;
  const auto bit = [](std::span<const std::uint8_t> bits, std::uint32_t id) {
    return id / 8 < bits.size() && ((bits[id / 8] >> (id % 8)) & 1) != 0;
  };
  for (const std::uint32_t id : spaces.dropped) {
    if (bit(out, id)) return false;
  }
  // Where the counter pays for every token within `room` and each id fits `out`, none can fail:
  // they are set in one pass, the same bits and units as one at a time.
  const auto within = static_cast<std::uint64_t>(
      std::upper_bound(spaces.alone.begin(), spaces.alone.end(), room,
                       [](std::uint64_t r, const auto& a) { return r < a.first; }) -
      spaces.alone.begin());
  if (spaces.most_alone_id / 8 < out.size() && charge(work, within, limits.mask_work)) {
    for (std::uint64_t i = 0; i < within; ++i) {
      const std::uint32_t id = spaces.alone[i].second;
      out[id >> 3] |= static_cast<std::uint8_t>(1u << (id & 7));
    }
  } else {
    for (const auto& [length, id] : spaces.alone) {
      if (length > room) break;
      if (auto r = set_whitespace_token(out, id, limits, work); !r) {
        return std::unexpected(r.error());
      }
    }
  }
  if (room == 0 || spaces.led.empty()) return true;
  SessionState& root = *session.root;
  const std::uint64_t per = byte_units(root);
  // The rests after one whitespace byte, each a slot of `taken`.
  thread_local std::vector<std::uint8_t> taken;
  // By slot, not by token: a space's rests are far fewer than the vocabulary's tokens.
  const std::size_t slot_bytes = (std::size_t{spaces.slots} + 7) / 8;
  if (auto grown = detail::grow_mask_scratch(*session.root, [&] { taken.assign(slot_bytes, 0); });
      !grown) {
    return std::unexpected(grown.error());
  }
  {
    if (!charge(work, per, limits.mask_work)) {
      return detail::mask_limit_failure(LimitKind::MaskWork, limits.mask_work + 1,
                                        limits.mask_work);
    }
    const Checkpoint start = take_checkpoint(root);
    std::uint64_t entries = 0;
    if (step_token(session, std::span(&spaces.root_bytes.front(), 1), true, &entries, true) !=
        BytesTaken::Taken) {
      return false;
    }
    if (retained_bytes(root) > root.limits.session_bytes) {
      rollback_to_checkpoint(root, start);
      return false;
    }
    // A byte that journalled nothing and left the flags as they were (the test the exact walk
    // keeps its classes of states by) left the state as it was but for the document's count of
    // bytes: where that count has room for the longest rest after it, a rest that is a token is
    // taken exactly when `out` takes that token, and only the other rests are walked.
    shared = entries == 0 && spaces.untokened_rests.has_value() &&
             root.bytes_consumed <= root.limits.document_bytes &&
             root.limits.document_bytes - root.bytes_consumed >= spaces.longest_rest;
    if (shared) {
      for (const auto& [slot, token] : spaces.token_rests) {
        if (bit(out, token) && slot / 8 < taken.size()) {
          taken[slot >> 3] |= static_cast<std::uint8_t>(1u << (slot & 7));
        }
      }
    }
    const WalkSkip skip{{}, 0, shared ? spaces.untokened_tokens : spaces.rest_tokens, out};
    auto walked =
        exact_trie_walk(session, canonical, shared ? *spaces.untokened_rests : *spaces.rests, taken,
                        limits.mask_work, limits.mask_scratch_bytes, work, skip);
    rollback_to_checkpoint(root, start);
    if (!walked) return std::unexpected(walked.error());
  }
  // Where the counter pays for every token a taken rest leads (and for the steps of the longer
  // leads) and every id fits `out`, no token can fail: the longer leads are stepped in their
  // order and the single ones set by the slots taken, the same bits and units as the loop below.
  const std::size_t slots = spaces.single_from.empty() ? 0 : spaces.single_from.size() - 1;
  if (spaces.most_led_id / 8 < out.size() && (slots + 7) / 8 <= taken.size()) {
    std::uint64_t singles = 0;
    for (std::size_t w = 0; w * 8 < slots; ++w) {
      for (std::uint8_t b = taken[w]; b != 0; b &= static_cast<std::uint8_t>(b - 1)) {
        const std::size_t slot = w * 8 + static_cast<std::size_t>(std::countr_zero(b));
        if (slot < slots) singles += spaces.single_from[slot + 1] - spaces.single_from[slot];
      }
    }
    std::uint64_t most = singles;
    for (const std::uint32_t i : spaces.longer) {
      const WhitespaceLeads::Led& led = spaces.led[i];
      if (led.lead > room || !bit(taken, led.slot)) continue;
      most = saturating_add(
          most, saturating_add(saturating_mul(per, led.end - led.begin), std::uint64_t{1}));
    }
    if (work <= limits.mask_work && limits.mask_work - work >= most) {
      for (const std::uint32_t i : spaces.longer) {
        const WhitespaceLeads::Led& led = spaces.led[i];
        if (led.lead > room || !bit(taken, led.slot)) continue;
        if (auto r = take_led_token(session, spaces, led, per, limits, out, work); !r) {
          return std::unexpected(r.error());
        }
      }
      work += singles;
      for (std::size_t w = 0; w * 8 < slots; ++w) {
        for (std::uint8_t b = taken[w]; b != 0; b &= static_cast<std::uint8_t>(b - 1)) {
          const std::size_t slot = w * 8 + static_cast<std::size_t>(std::countr_zero(b));
          if (slot >= slots) break;
          for (std::uint32_t k = spaces.single_from[slot]; k < spaces.single_from[slot + 1]; ++k) {
            const std::uint32_t id = spaces.single_ids[k];
            out[id >> 3] |= static_cast<std::uint8_t>(1u << (id & 7));
          }
        }
      }
      return true;
    }
  }
  for (const WhitespaceLeads::Led& led : spaces.led) {
    if (led.lead > room || !bit(taken, led.slot)) continue;
    if (auto r = take_led_token(session, spaces, led, per, limits, out, work); !r) {
      return std::unexpected(r.error());
    }
  }
  return true;
}

// Where the first whitespace byte moves the state (a branch that dies on it, an automaton that
// leaves its start) but the state it leaves stands under more whitespace, the tokens led by each
// whitespace byte are settled from the state it leaves: the byte is stepped once (its tokens all
// refused where it is), the state after it must keep every whitespace byte as `judge_whitespace`
// asks, and the distinct rests of the tokens it leads are walked once from there. A token of
// whitespace alone is then taken exactly when the bytes after its first fit the run the state
// lets through; a rest after the one byte exactly when the walk took it; a longer lead, where
// its rest is so taken, is stepped whole. The state after the byte is not the state the mask was
// asked for, so nothing refused before it may be taken as refused after it: the rests are walked
// without a skip, and the tokens that refuse the rests the split left out must be refused there
// too (walked from there), else the caller walks the byte's subtree.
struct FirstSpace {
  std::uint8_t byte = 0;            // the whitespace byte
  std::uint32_t node = 0;           // its node below the trie's root
  std::uint64_t room = 0;           // whitespace bytes the state after it takes in a row
  std::vector<std::uint8_t> taken;  // the rests taken right after it, by slot
  bool refused = false;             // the byte itself refused: none of its tokens
};

// Whether the tokens led by `byte` may settle from the state after it: the split has their rests.
// A prefix led by the byte that was left to the walk keeps its string tokens (they are its own,
// not the byte's rests): see `walked_prefix_paths`.
bool first_space_may_settle(const QuotedPrefixSplit& split,
                            const std::vector<PrefixJudgement>& outcomes) noexcept {
  return split.spaces.ready && outcomes.size() == split.prefixes.size() &&
         split.spaces.rests_by_root.size() == split.spaces.root_bytes.size();
}

// The child of `node` by `byte`, or kNoWalkToken.
std::uint32_t child_by(const ByteTrie& trie, std::uint32_t node, std::uint8_t byte) noexcept {
  const auto edges = trie.node_edge_offsets();
  const auto labels = trie.edge_labels();
  const auto targets = trie.edge_targets();
  if (std::uint64_t{node} + 1 >= edges.size()) return kNoWalkToken;
  for (std::uint32_t e = edges[node]; e < edges[node + 1] && e < labels.size(); ++e) {
    if (labels[e] == byte && e < targets.size()) return targets[e];
  }
  return kNoWalkToken;
}

// Where the tokens led by whitespace byte `byte` (its node `node`) settle from the state after it
// but prefixes it leads were left to the walk, the walk still enters the byte's subtree along the
// paths to those prefixes, and below them walks everything: the nodes it leaves out are every
// other child of the nodes on those paths (added to `skipped`; `depth` grows to the longest path).
// Every token off those paths is the byte's (settled from its rests, or refused there as the
// judgement checked); the tokens on them are walked exactly, and those a path node spells are
// set by both, alike. False (nothing added) where a path is not in the trie: the byte's subtree
// is then the walk's.
bool walked_prefix_paths(const ByteTrie& trie, const QuotedPrefixSplit& split,
                         const std::vector<PrefixJudgement>& outcomes, std::uint8_t byte,
                         std::uint32_t node, std::vector<std::uint32_t>& skipped,
                         std::size_t& depth, std::uint32_t& walked) {
  std::vector<std::uint32_t> on_paths;  // the nodes on the paths, the byte's own included
  std::vector<std::uint32_t> inner;     // those whose other children are left out
  std::size_t longest = 0;
  for (std::size_t p = 0; p < split.prefixes.size() && p < outcomes.size(); ++p) {
    const QuotedPrefix& prefix = split.prefixes[p];
    if (prefix.bytes.empty() || prefix.bytes.front() != byte ||
        outcomes[p].outcome != PrefixOutcome::Walked) {
      continue;
    }
    std::uint32_t at = node;
    on_paths.push_back(at);
    for (std::size_t i = 1; i < prefix.bytes.size(); ++i) {
      inner.push_back(at);
      at = child_by(trie, at, prefix.bytes[i]);
      if (at == kNoWalkToken) return false;
      on_paths.push_back(at);
    }
    if (at != prefix.node) return false;
    longest = std::max(longest, prefix.bytes.size());
  }
  if (on_paths.empty()) {
    skipped.push_back(node);
    return true;
  }
  std::sort(on_paths.begin(), on_paths.end());
  std::sort(inner.begin(), inner.end());
  inner.erase(std::unique(inner.begin(), inner.end()), inner.end());
  const auto edges = trie.node_edge_offsets();
  const auto targets = trie.edge_targets();
  const std::size_t before = skipped.size();
  for (const std::uint32_t at : inner) {
    if (std::uint64_t{at} + 1 >= edges.size()) {
      skipped.resize(before);
      return false;
    }
    for (std::uint32_t e = edges[at]; e < edges[at + 1] && e < targets.size(); ++e) {
      if (!std::binary_search(on_paths.begin(), on_paths.end(), targets[e])) {
        skipped.push_back(targets[e]);
      }
    }
  }
  depth = std::max(depth, longest);
  ++walked;
  return true;
}

[[gnu::noinline]] StructuredResult<std::optional<FirstSpace>> judge_first_space(
    StructuredSession& session, const CanonicalVocabulary& canonical, const WhitespaceLeads& spaces,
    std::size_t index, const StructuredLimits& limits, std::size_t out_bytes, std::uint64_t& work,
    bool& fits) {
  std::optional<FirstSpace> none;
  if (!spaces.ready || index >= spaces.rests_by_root.size() || !spaces.rests_by_root[index] ||
      index >= spaces.dropped_by_root.size() || !spaces.dropped_by_root[index]) {
    return none;
  }
  FirstSpace first;
  first.byte = spaces.root_bytes[index];
  first.node = spaces.roots[index];
  SessionState& root = *session.root;
  if (!charge(work, byte_units(root), limits.mask_work)) {
    fits = false;
    return none;
  }
  const Checkpoint start = take_checkpoint(root);
  if (step_token(session, std::span(&first.byte, 1), false, nullptr, true) != BytesTaken::Taken) {
    // Refused, or a limit met: no token below the byte could be committed.
    first.refused = true;
    return first;
  }
  const auto done = [&](std::optional<FirstSpace> answer) {
    rollback_to_checkpoint(root, start);
    return answer;
  };
  if (retained_bytes(root) > root.limits.session_bytes) return done(none);
  if (!judge_whitespace(session, spaces, limits, work, first.room, fits) || !fits) {
    return done(none);
  }
  first.taken.assign((std::size_t{spaces.slots} + 7) / 8, 0);
  if (auto walked = exact_trie_walk(session, canonical, *spaces.rests_by_root[index], first.taken,
                                    limits.mask_work, limits.mask_scratch_bytes, work);
      !walked) {
    rollback_to_checkpoint(root, start);
    return std::unexpected(walked.error());
  }
  // The walk sets no bit but those of the refusing trie's own tokens: only theirs are read, and
  // cleared again however the judgement ends, so the scratch is clear at every call without a
  // pass over the vocabulary's width.
  thread_local std::vector<std::uint8_t> dropped;
  if (dropped.size() != out_bytes) dropped.assign(out_bytes, 0);
  const ByteTrie& refusing = *spaces.dropped_by_root[index];
  struct Cleared {
    std::span<const std::uint32_t> ids;
    std::vector<std::uint8_t>& bits;
    ~Cleared() {
      for (const std::uint32_t id : ids) {
        if (id / 8 < bits.size()) bits[id / 8] = 0;
      }
    }
  } const cleared{refusing.leaf_token_ids(), dropped};
  if (auto walked = exact_trie_walk(session, canonical, refusing, dropped, limits.mask_work,
                                    limits.mask_scratch_bytes, work);
      !walked) {
    rollback_to_checkpoint(root, start);
    return std::unexpected(walked.error());
  }
  if (std::any_of(cleared.ids.begin(), cleared.ids.end(), [](std::uint32_t id) {
        return id / 8 < dropped.size() && ((dropped[id / 8] >> (id % 8)) & 1) != 0;
      })) {
    return done(none);
  }
  return done(std::move(first));
}

// Sets the tokens led by the whitespace byte that `first` settles (see above) in `out`; the
// session stands where the mask was asked.
[[gnu::noinline]] StructuredResult<void> settle_first_space(
    StructuredSession& session, const CanonicalVocabulary& canonical, const WhitespaceLeads& spaces,
    const FirstSpace& first, const StructuredLimits& limits, std::span<std::uint8_t> out,
    std::uint64_t& work) {
  if (first.refused) return {};
  const auto set = [&](std::uint32_t id) { return set_whitespace_token(out, id, limits, work); };
  for (const auto& [length, id] : spaces.alone) {
    if (length - 1 > first.room) break;
    const auto bytes = lookup_token_bytes(canonical, id);
    if (!bytes || bytes->empty() || bytes->front() != first.byte) continue;
    if (auto r = set(id); !r) return r;
  }
  const std::uint64_t per = byte_units(*session.root);
  for (const WhitespaceLeads::Led& led : spaces.led) {
    if (spaces.blob[led.begin] != first.byte || led.lead - 1 > first.room ||
        led.slot / 8 >= first.taken.size() ||
        ((first.taken[led.slot / 8] >> (led.slot % 8)) & 1) == 0) {
      continue;
    }
    if (auto r = take_led_token(session, spaces, led, per, limits, out, work); !r) return r;
  }
  return {};
}

// Whether `automaton` refuses every token of `trie` from `state`: each path dies at some byte,
// and none passes an accepting state first (where the value could end and another reader take
// the bytes). Work: one unit an edge.
LiveCheck trie_all_refused(const ByteDfa& automaton, std::uint32_t state, const ByteTrie& trie,
                           std::uint64_t budget, std::uint64_t scratch_limit) noexcept {
  const auto edges = trie.node_edge_offsets();
  const auto leaves = trie.node_leaf_offsets();
  const auto labels = trie.edge_labels();
  const auto targets = trie.edge_targets();
  std::vector<std::pair<std::uint32_t, std::uint32_t>> stack;
  const std::uint64_t room = trie.max_walk_stack() + 1;
  if (saturating_mul(room, std::uint64_t{8}) > scratch_limit || !try_reserve(stack, room)) {
    return {};
  }
  std::uint64_t work = 0;
  stack.emplace_back(0, state);
  while (!stack.empty()) {
    const auto [node, at] = stack.back();
    stack.pop_back();
    if (at == ByteDfa::kDead) continue;
    if (std::uint64_t{node} + 1 >= edges.size() || std::uint64_t{node} + 1 >= leaves.size() ||
        at >= automaton.state_count() || automaton.is_accepting(at) ||
        leaves[node] != leaves[node + 1] || edges[node + 1] > labels.size() ||
        edges[node + 1] > targets.size()) {
      return {false, work};
    }
    for (std::uint32_t e = edges[node]; e < edges[node + 1]; ++e) {
      if (work >= budget || labels[e] > 255 || stack.size() == stack.capacity()) {
        return {false, work};
      }
      ++work;
      stack.emplace_back(
          targets[e],
          automaton.step(at, static_cast<std::uint8_t>(labels[e])).value_or(ByteDfa::kDead));
    }
  }
  return {true, work};
}

// Whether the value on top of `state`, just opened by a prefix's quote, refuses every breaking
// rest of the prefix: a string or a key between characters (its decoder refuses the breaking
// byte), a string of any value alike, a regular value whose automaton refuses each rest (checked
// over the rests, the verdict kept per automaton and state), a combinator whose live branches
// all do, a negation or an unevaluated frame whose value or inner cursor does, or an obligation
// one of whose cursors does (nested states looked through to kBreakingDepth levels).
bool breaking_refused(StructuredSession& session, const SessionState& state,
                      const VocabularyHandle& vocabulary, const QuotedPrefix& prefix,
                      std::uint8_t index, const StructuredLimits& limits, std::uint64_t& work,
                      int depth) {
  if (state.frames.empty() || state.dead != 0 || state.value_complete != 0 ||
      state.plan == nullptr) {
    return false;
  }
  const auto regular_refuses = [&](std::uint32_t node, std::uint32_t at) {
    const auto* regular = state.plan->node(node).as<NodePlan::Regular>();
    if (regular == nullptr || !prefix.invalid_rests) return false;
    const MaskMemoKey key{vocabulary.fingerprint, node, at, index, kQuotedBreaksRefused};
    return remembered_automaton_verdict(session, key, limits, work, regular->automaton, 0, [&] {
             return trie_all_refused(regular->automaton, at, *prefix.invalid_rests,
                                     limits.mask_work, limits.mask_scratch_bytes);
           }) == 1;
  };
  const auto& top = state.frames.back().value;
  if (const auto* string = std::get_if<Frame::String>(&top)) {
    return string->opened != 0 && string->decoder.is_at_boundary();
  }
  if (const auto* object = std::get_if<Frame::Object>(&top)) {
    return object->phase == static_cast<std::uint8_t>(ObjectFramePhase::InKey) &&
           object->key_decoder.is_at_boundary();
  }
  if (const auto* any = std::get_if<Frame::AnyJson>(&top)) {
    return any->sub_kind == 3 && any->pending == 0 && any->decoder.is_at_boundary();
  }
  if (const auto* regular = std::get_if<Frame::Regular>(&top)) {
    return regular_refuses(regular->node, regular->state);
  }
  // A negation refuses a byte its value cursor refuses while that value is open, as an
  // unevaluated frame does one its inner cursor refuses: the rest's bytes before the breaking one
  // are content of the string the prefix opened, so no cursor that refuses it accepts before it.
  const auto cursor_refuses = [&](CursorRef cursor) {
    if (depth >= kBreakingDepth || cursor_is_accepting(state.slab, cursor)) return false;
    if (const SessionState* nested = nested_state_of(state.slab, cursor)) {
      return breaking_refused(session, *nested, vocabulary, prefix, index, limits, work, depth + 1);
    }
    const CursorEntry* entry = live_cursor_entry(state.slab, cursor);
    return entry != nullptr && entry->kind == 0 && regular_refuses(entry->first, entry->second);
  };
  if (const auto* negation = std::get_if<Frame::Negation>(&top)) {
    return cursor_refuses(negation->value_cursor);
  }
  if (const auto* unevaluated = std::get_if<Frame::Unevaluated>(&top)) {
    return cursor_refuses(unevaluated->inner_cursor);
  }
  // An obligation refuses a byte one of its cursors refuses while not all of them accept.
  if (const auto* obligation = std::get_if<Frame::Obligation>(&top)) {
    return std::any_of(obligation->cursors.begin(), obligation->cursors.end(), cursor_refuses);
  }
  const auto* combinator = std::get_if<Frame::Combinator>(&top);
  if (combinator == nullptr || depth >= kBreakingDepth || !combinator->record.pending.empty()) {
    return false;
  }
  const CombinatorRecord& record = combinator->record;
  bool live = false;
  for (std::size_t i = 0; i < record.branches.size(); ++i) {
    if (!bit_is_set(record.alive, i)) continue;
    live = true;
    if (const SessionState* nested = nested_state_of(state.slab, record.branches[i])) {
      if (!breaking_refused(session, *nested, vocabulary, prefix, index, limits, work, depth + 1)) {
        return false;
      }
      continue;
    }
    const CursorEntry* entry = live_cursor_entry(state.slab, record.branches[i]);
    if (entry == nullptr || entry->kind != 0 || !regular_refuses(entry->first, entry->second)) {
      return false;
    }
  }
  return live;
}

// Where what follows the closing quote depends on the content (an enumeration or a uniqueItems
// builder reads it, a length bound is not met yet), the closing tokens of a settled prefix are
// walked from the state after the prefix as inside a string just opened: by the string-closing
// walk over their rests, whose contents share the steps of their first bytes, and where side
// checks read the contents alike, their quote and suffix walk (a string item of a uniqueItems
// array first by its own road). The prefix was stepped once, as the exact walk of the whole
// tokens steps it once for all of them. False where the prefix's rests could not be built.
[[gnu::noinline]] StructuredResult<bool> closing_walk_after_prefix(
    StructuredSession& session, const CanonicalVocabulary& canonical, const QuotedPrefix& prefix,
    const StructuredLimits& limits, std::span<std::uint8_t> out, std::uint64_t& work) {
  if (!prefix.closing_rests || prefix.closing_suffixes == nullptr) return false;
  if (const auto unique = unique_item_window(session)) {
    auto served = closing_walk_unique_item(session, canonical, *prefix.closing_suffixes, *unique,
                                           out, limits.mask_work, limits.mask_scratch_bytes, work);
    if (!served) return std::unexpected(served.error());
    if (*served) return true;
  }
  auto walked = string_closing_walk(session, canonical, *prefix.closing_rests,
                                    prefix.closing_suffixes.get(), prefix.longest_closing, out,
                                    limits.mask_work, limits.mask_scratch_bytes, work);
  if (!walked) return std::unexpected(walked.error());
  return true;
}

// Sets in `out` the tokens of a settled prefix whose rest closes the string (content, an
// unescaped quote, anything) or breaks it (a byte no JSON string takes, before any quote) that
// the session takes. The prefix is stepped once: where the value it opens refuses every breaking
// rest (`breaking_refused`), the breaking tokens are refused without a step; where the state
// after a closing quote does not depend on the content before it but for its length
// (`closing_content_insensitive`), the closing split is walked by the closing walk, which steps
// the quote once and shares the steps of the bytes after it (true in `by_suffix`); otherwise,
// the prefix taken, by the string-closing walk from the state after it (true in `walked_after`,
// see `closing_walk_after_prefix`). Otherwise the tokens are walked whole from the root.
[[gnu::noinline]] StructuredResult<void> settle_after_prefix(
    StructuredSession& session, const VocabularyHandle& vocabulary, const QuotedPrefix& prefix,
    std::uint8_t index, const StructuredLimits& limits, std::span<std::uint8_t> out,
    std::uint64_t& work, bool& by_suffix, bool& walked_after) {
  const CanonicalVocabulary& canonical = *vocabulary.canonical;
  if (!prefix.closing && !prefix.invalid) return {};
  SessionState& root = *session.root;
  bool closed = !prefix.closing;
  bool refused = !prefix.invalid;
  {
    const std::uint64_t units =
        saturating_mul(byte_units(root), static_cast<std::uint64_t>(prefix.bytes.size()));
    if (!charge(work, units, limits.mask_work)) {
      return detail::mask_limit_failure(LimitKind::MaskWork, limits.mask_work + 1,
                                        limits.mask_work);
    }
    const Checkpoint start = take_checkpoint(root);
    auto taken = step_bytes(root, prefix.bytes, false);
    if (!taken && retry_after_give_back(root, session.footprint, taken.error())) {
      rollback_to_checkpoint(root, start);
      taken = step_bytes(root, prefix.bytes, false);
    }
    const bool stepped =
        taken && *taken == prefix.bytes.size() && retained_bytes(root) <= root.limits.session_bytes;
    refused = refused || (stepped && breaking_refused(session, root, vocabulary, prefix, index,
                                                      limits, work, 0));
    // The automata's checks count their edges: past the budget the mask fails as a walk would.
    if (work > limits.mask_work) {
      rollback_to_checkpoint(root, start);
      return detail::mask_limit_failure(LimitKind::MaskWork, limits.mask_work + 1,
                                        limits.mask_work);
    }
    const auto window = stepped && !closed && prefix.closing_suffixes != nullptr
                            ? closing_content_insensitive(session, prefix.longest_closing)
                            : std::nullopt;
    if (window) {
      auto walked = closing_walk_by_suffix(session, canonical, *prefix.closing_suffixes, *window,
                                           out, limits.mask_work, limits.mask_scratch_bytes, work);
      if (!walked) {
        rollback_to_checkpoint(root, start);
        return walked;
      }
      closed = true;
      by_suffix = true;
    } else if (stepped && !closed) {
      auto walked = closing_walk_after_prefix(session, canonical, prefix, limits, out, work);
      if (!walked) {
        rollback_to_checkpoint(root, start);
        return std::unexpected(walked.error());
      }
      closed = *walked;
      walked_after = walked_after || *walked;
    }
    rollback_to_checkpoint(root, start);
  }
  if (!closed) {
    if (auto r = exact_trie_walk(session, canonical, *prefix.closing, out, limits.mask_work,
                                 limits.mask_scratch_bytes, work);
        !r) {
      return r;
    }
  }
  if (!refused) {
    return exact_trie_walk(session, canonical, *prefix.invalid, out, limits.mask_work,
                           limits.mask_scratch_bytes, work);
  }
  return {};
}

// Where no prefix or number start settles, the road still serves the document's start: its
// refused prefixes and number starts prune their subtrees as the walk would, and the tokens led by
// whitespace, which are most of what the walk steps where no value kind settles (runs of
// whitespace and the few value starts after them, each byte through every validator waiting for
// the value), are settled from their rests or from the state after a first whitespace byte, as
// beside a settled prefix. Elsewhere the road declines there, and the caller walks the whole trie.
bool serves_unsettled_start(const SessionState& root) noexcept {
  return root.bytes_consumed == 0;
}

}  // namespace

namespace {

StructuredResult<bool> settle_quoted_prefixes(
    StructuredSession& session, const VocabularyHandle& vocabulary, const ByteTrie& trie,
    const StructuredLimits& limits, std::span<std::uint8_t> out, std::uint64_t& work,
    std::uint32_t& settled, std::uint32_t& by_pattern, std::uint32_t& numbers, bool& whitespace,
    bool& after_space, std::uint32_t& space_subtrees, bool& closing_by_suffix, bool& closing_walked,
    bool& rests_shared, std::uint32_t& own_taken, std::uint32_t& walked_paths) {
  rests_shared = false;
  walked_paths = 0;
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
  // The first bytes the frames take as they stand (as the exact walk filters its first level):
  // a prefix or a number's first byte outside them is refused without a step.
  ByteSet first_bytes;
  const ByteSet* first_filter =
      walk_bytes_worth_stepping(root, first_bytes, trie.edge_labels().size()) ? &first_bytes
                                                                              : nullptr;
  std::vector<PrefixJudgement> outcomes;
  std::vector<std::uint32_t> skipped;
  outcomes.reserve(split->prefixes.size());
  skipped.reserve(split->prefixes.size());
  std::uint32_t count = 0;
  std::uint32_t patterned = 0;
  std::uint32_t owned = 0;
  for (const QuotedPrefix& prefix : split->prefixes) {
    bool fits = true;
    outcomes.push_back(judge_prefix(session, vocabulary, prefix,
                                    static_cast<std::uint8_t>(outcomes.size()), limits,
                                    first_filter, spent, fits));
    if (!fits) {
      work = spent;
      return false;
    }
    const PrefixOutcome outcome = outcomes.back().outcome;
    count += outcome == PrefixOutcome::Settled ? 1 : 0;
    patterned += outcome == PrefixOutcome::Settled && outcomes.back().by_pattern ? 1 : 0;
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
    auto outcome = judge_number_start(session, vocabulary, trie, start, limits, first_filter,
                                      digits, spent, fits);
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
  // Where nothing settles, the road goes on at the document's start (its refused prefixes still
  // prune their tokens) and where whitespace alone may settle; elsewhere the whole trie is walked.
  const bool at_start = count == 0 && serves_unsettled_start(root);
  const bool spaces_alone =
      count == 0 && !at_start &&
      whitespace_alone_may_settle(session, split->spaces, first_filter, limits, spent);
  if (count == 0 && !at_start && !spaces_alone) {
    work = spent;
    return false;
  }
  // The tokens led by whitespace, settled from their rests where a prefix led by whitespace was
  // not left to the walk (its tokens are then the walk's).
  const WhitespaceLeads& spaces = split->spaces;
  bool spaces_settle = spaces.ready;
  for (std::size_t p = 0; spaces_settle && p < split->prefixes.size(); ++p) {
    spaces_settle = !(is_whitespace(split->prefixes[p].bytes.front()) &&
                      outcomes[p].outcome == PrefixOutcome::Walked);
  }
  std::uint64_t room = 0;
  if (spaces_settle) {
    bool fits = true;
    spaces_settle = judge_whitespace(session, spaces, limits, spent, room, fits);
    if (!fits) {
      work = spent;
      return false;
    }
  }
  // Served for its whitespace alone, the position needs that whitespace settled.
  if (spaces_alone && !spaces_settle) {
    work = spent;
    return false;
  }
  // Settled and refused prefixes, for a walk of the whitespace subtrees alone (where the
  // settlement below leaves them to it).
  std::vector<std::uint32_t> not_spaces;
  if (spaces_settle) {
    not_spaces = skipped;
    skipped.insert(skipped.end(), spaces.roots.begin(), spaces.roots.end());
  }
  std::sort(skipped.begin(), skipped.end());

  // Where every prefix takes its settled tokens whole (the commonest value start), the mask begins
  // as their union, kept with the split: one write of `out` instead of zeroing it and an OR for
  // each prefix after the walks. Only bits are set from here on, and no walk reads a settled
  // token's bit (the whitespace settlement reads `out` after every prefix is in), so the bits,
  // the units and the order of every check are as before.
  bool from_settled = std::endian::native == std::endian::little && !split->prefixes.empty();
  for (std::size_t p = 0; from_settled && p < split->prefixes.size(); ++p) {
    from_settled = takes_settled_whole(outcomes[p], split->prefixes[p]);
  }
  if (from_settled) {
    const std::size_t bytes =
        std::min(out.size(), split->settled_all.size() * sizeof(std::uint64_t));
    std::memcpy(out.data(), split->settled_all.data(), bytes);
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(bytes), out.end(), std::uint8_t{0});
  } else {
    std::fill(out.begin(), out.end(), std::uint8_t{0});
  }
  // Where whitespace is not settled with its rests (a first whitespace byte moves the state: an
  // automaton read as one value, a branch that dies on it), the subtrees of whitespace alone may
  // still be settled by their paths: the states those leave may stand under more whitespace.
  std::size_t depth = split->depth;
  std::uint32_t subtrees = 0;
  bool closing_split = false;
  bool closing_after = false;
  if (!spaces_settle) {
    const std::size_t before = skipped.size();
    std::size_t space_depth = 0;
    if (auto r = settle_space_subtrees(session, vocabulary, trie, limits, out, spent, skipped,
                                       space_depth);
        !r) {
      work = spent;
      return std::unexpected(r.error());
    }
    subtrees = static_cast<std::uint32_t>(skipped.size() - before);
    depth = std::max(depth, space_depth);
  }
  // Where the first whitespace byte moves the state and no subtree of whitespace alone settled
  // by its path (where one does, the walk of the rest of the byte's tokens costs what their
  // judgement would), the tokens each whitespace byte leads may still be settled from the state
  // it leaves (unless a prefix it leads was left to the walk).
  std::vector<FirstSpace> first_spaces;
  for (std::size_t r = 0; !spaces_settle && subtrees == 0 && r < spaces.root_bytes.size(); ++r) {
    // A byte that leads few tokens is cheaper walked than judged.
    if (r >= spaces.tokens_by_root.size() || spaces.tokens_by_root[r] < kMinFirstSpaceTokens ||
        !first_space_may_settle(*split, outcomes)) {
      continue;
    }
    bool fits = true;
    auto judged = judge_first_space(session, canonical, spaces, r, limits, out.size(), spent, fits);
    if (!judged || !fits) {
      work = spent;
      if (!judged) return std::unexpected(judged.error());
      return false;
    }
    if (!*judged) continue;
    if (!walked_prefix_paths(trie, *split, outcomes, (*judged)->byte, (*judged)->node, skipped,
                             depth, walked_paths)) {
      continue;
    }
    first_spaces.push_back(std::move(**judged));
  }
  if (!first_spaces.empty()) std::sort(skipped.begin(), skipped.end());
  const auto settled_after_itself = [&](std::uint8_t byte) {
    return std::any_of(first_spaces.begin(), first_spaces.end(),
                       [byte](const FirstSpace& first) { return first.byte == byte; });
  };
  const WalkSkip skip{skipped, depth, {}, {}};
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
    // The prefix's own token, exactly (led by whitespace, it is settled with the other
    // whitespace-led tokens); the rests that close or break the string after the prefix.
    if (!(spaces_settle && is_whitespace(prefix.bytes.front())) &&
        !settled_after_itself(prefix.bytes.front())) {
      owned += prefix.own.empty() ? 0 : 1;
      if (auto r = !prefix.own.empty()
                       ? take_own_tokens(root, prefix.own, prefix.bytes.size(), out,
                                         limits.mask_work, spent)
                       : exact_trie_walk(session, canonical, *prefix.others, out, limits.mask_work,
                                         limits.mask_scratch_bytes, spent);
          !r) {
        work = spent;
        return std::unexpected(r.error());
      }
    }
    if (auto r = settle_after_prefix(session, vocabulary, prefix, static_cast<std::uint8_t>(p),
                                     limits, out, spent, closing_split, closing_after);
        !r) {
      work = spent;
      return std::unexpected(r.error());
    }
    if (judged.by_pattern) {
      // Under a pattern: the escaped tokens exactly, and the plain ones that keep it live.
      if (prefix.escaped_tokens) {
        if (auto r = exact_trie_walk(session, canonical, *prefix.escaped_tokens, out,
                                     limits.mask_work, limits.mask_scratch_bytes, spent);
            !r) {
          work = spent;
          return std::unexpected(r.error());
        }
      }
      if (!charge(spent, judged.live.size(), limits.mask_work)) {
        work = spent;
        return detail::mask_limit_failure(LimitKind::MaskWork, limits.mask_work + 1,
                                          limits.mask_work);
      }
      for (const std::uint32_t id : judged.live) {
        if (id / 8 >= out.size()) {
          work = spent;
          return detail::mask_engine_failure(ErrorCode::ArtifactOutOfBounds,
                                             detail::kMaskWidthMismatch);
        }
        out[id >> 3] |= static_cast<std::uint8_t>(1u << (id & 7));
      }
      continue;
    }
    // One unit a token, as the walks count a token taken.
    if (spent > limits.mask_work || limits.mask_work - spent < prefix.tokens) {
      work = spent;
      return detail::mask_limit_failure(LimitKind::MaskWork, limits.mask_work + 1,
                                        limits.mask_work);
    }
    if (judged.escaped_walked) {
      if (auto r = exact_trie_walk(session, canonical, *prefix.escaped_tokens, out,
                                   limits.mask_work, limits.mask_scratch_bytes, spent);
          !r) {
        work = spent;
        return std::unexpected(r.error());
      }
      if (spent > limits.mask_work || limits.mask_work - spent < prefix.plain_by_chars.size()) {
        work = spent;
        return detail::mask_limit_failure(LimitKind::MaskWork, limits.mask_work + 1,
                                          limits.mask_work);
      }
    } else if (!judged.room || *judged.room >= prefix.most_plain_chars) {
      spent += prefix.tokens;
      if (!from_settled) {
        or_token_bitset_into_mask(out.data(), out.size(), prefix.settled.data(),
                                  prefix.settled.size(), nullptr, 0);
      }
      continue;
    }
    // The escaped rests whole (unless walked), and the plain ones whose characters fit.
    std::uint64_t taken = 0;
    if (!judged.escaped_walked) {
      or_token_bitset_into_mask(out.data(), out.size(), prefix.escaped.data(),
                                prefix.escaped.size(), nullptr, 0);
      taken = prefix.tokens - prefix.plain_by_chars.size();
    }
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
    const NumberStart& start = split->numbers[n];
    owned += start.own.empty() ? 0 : 1;
    if (auto r = !start.own.empty()
                     ? take_own_tokens(root, start.own, 1, out, limits.mask_work, spent)
                     : exact_trie_walk(session, canonical, *start.others, out, limits.mask_work,
                                       limits.mask_scratch_bytes, spent);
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

  if (spaces_settle) {
    auto done =
        settle_whitespace(session, canonical, spaces, limits, room, out, spent, rests_shared);
    if (!done) {
      work = spent;
      return std::unexpected(done.error());
    }
    spaces_settle = *done;
    if (!*done) {
      // A rest the split left out may be taken: the whitespace subtrees are walked.
      not_spaces = every_node_but_whitespace(spaces, std::move(not_spaces));
      const WalkSkip rest{not_spaces, split->depth, {}, {}};
      if (auto r = exact_trie_walk(session, canonical, trie, out, limits.mask_work,
                                   limits.mask_scratch_bytes, spent, rest);
          !r) {
        work = spent;
        return std::unexpected(r.error());
      }
      // The others of the settled prefixes led by whitespace, left above to the settlement.
      for (std::size_t p = 0; p < split->prefixes.size(); ++p) {
        const QuotedPrefix& prefix = split->prefixes[p];
        if (outcomes[p].outcome != PrefixOutcome::Settled || !is_whitespace(prefix.bytes.front())) {
          continue;
        }
        owned += prefix.own.empty() ? 0 : 1;
        if (auto r = !prefix.own.empty()
                         ? take_own_tokens(root, prefix.own, prefix.bytes.size(), out,
                                           limits.mask_work, spent)
                         : exact_trie_walk(session, canonical, *prefix.others, out,
                                           limits.mask_work, limits.mask_scratch_bytes, spent);
            !r) {
          work = spent;
          return std::unexpected(r.error());
        }
      }
    }
  }

  for (const FirstSpace& first : first_spaces) {
    if (auto r = settle_first_space(session, canonical, spaces, first, limits, out, spent); !r) {
      work = spent;
      return std::unexpected(r.error());
    }
  }

  work = spent;
  settled = count - judged_numbers;
  by_pattern = patterned;
  numbers = judged_numbers;
  whitespace = spaces_settle;
  after_space = !first_spaces.empty();
  space_subtrees = subtrees;
  closing_by_suffix = closing_split;
  closing_walked = closing_after;
  own_taken = owned;
  return true;
}

}  // namespace

StructuredResult<bool> quoted_prefix_mask(
    StructuredSession& session, const VocabularyHandle& vocabulary, const ByteTrie& trie,
    const StructuredLimits& limits, std::span<std::uint8_t> out, std::uint64_t& work,
    std::uint32_t& settled, std::uint32_t& by_pattern, std::uint32_t& numbers, bool& whitespace,
    bool& after_space, std::uint32_t& space_subtrees, bool& closing_by_suffix, bool& closing_walked,
    bool& rests_shared, std::uint32_t& own_taken, std::uint32_t& walked_paths) {
  // The judgements, skipped subtrees and number starts of the mask grow by throwing appends.
  return detail::guarded_mask_road(*session.root, [&] {
    return settle_quoted_prefixes(session, vocabulary, trie, limits, out, work, settled, by_pattern,
                                  numbers, whitespace, after_space, space_subtrees,
                                  closing_by_suffix, closing_walked, rests_shared, own_taken,
                                  walked_paths);
  });
}

void prepare_value_start_splits(const VocabularyHandle& vocabulary, const ByteTrie& trie) noexcept {
  prepare_number_token_split(vocabulary, trie);
  try {
    const auto catalogue = get_or_build_structured_token_catalogue(vocabulary);
    if (catalogue == nullptr || vocabulary.canonical == nullptr) return;
    (void)quoted_prefix_split(catalogue, trie, vocabulary.canonical->mask_width());
    prepare_plain_byte_ids(*catalogue, vocabulary.canonical->mask_width());
    prepare_closing_suffix_table(catalogue->closing_trie);
  } catch (...) {
  }
}

}  // namespace velquarix
