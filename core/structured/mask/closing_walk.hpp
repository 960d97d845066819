#pragma once
// The string-closing walk of the structured mask: inside a string whose content tokens were
// settled wholesale, which closing tokens (content, then an unescaped quote, then anything) the
// session takes.
//
// Depth first over the catalogue's closing trie, every byte stepped through the session as the
// exact walk does (refusals and limits prune, the session rolled back when a subtree is left), so
// contents that share their first bytes share those steps. The JSON string decoder follows the
// path to find its closing quote (and prunes a byte it calls invalid); its state after each byte
// is kept in the session's pending buffer. At a closing quote whose content the state after it
// depends on only through a small class (see `post_quote_class`: the member a key of an open
// object admits, or nothing at all once a string value is closed), the path is not walked on:
// after the trie, each class steps the longest of its contents and its quote once and walks the
// table's suffixes of all its members together, by `ClosingSuffixTable`. For a key of an object
// that takes any name, or of a union of such objects (combinators nested in the branches
// included), the contents are classed from the key's bytes without a step (by property name,
// duplicate and pattern set), and the trie is walked only for the contents with an escape.
// Every leaf costs one unit of the shared work counter (MaskWork past `mask_work`), every edge
// and every byte of the suffix walks `byte_units` (one, and the weight of each validator alive:
// see trie_walk.hpp), every token of the suffix walks one; the walk stack (40 bytes a
// slot) and the pending buffer share `mask_scratch_bytes`. The session is rolled back to where it
// started on every exit.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/automaton/byte_dfa.hpp"
#include "core/index/trie.hpp"
#include "core/structured/session/structured_session.hpp"
#include "core/vocab/canonical.hpp"

namespace velquarix {

// The closing tokens of a catalogue split at their closing quote, for positions where what the
// session does after the quote does not depend on the content before it (see
// `closing_content_insensitive`): each token whose content holds no backslash is kept as the
// bytes after its quote, sorted, so tokens that share those bytes share their steps (as a trie
// of the distinct suffixes); the others are kept whole, as a trie of their bytes.
struct ClosingSuffix {
  std::string suffix;
  std::uint32_t id = 0;
  std::uint32_t content_chars = 0;  // characters before the quote
  std::uint32_t prefix = 0;         // index of the content in `ClosingSuffixTable::prefixes`
  // Whether the suffix holds a comma with two quotes after it: the most a later key of the object
  // a key closes needs to close inside the token.
  bool later_key = false;
};

// The characters a closing token's content may hold at the position: [low, high]. The walk steps
// the quote once, after `low` plain characters of filler, so callers give a window whose readers
// count a content's characters and read nothing else of it.
struct ContentWindow {
  std::uint64_t low = 0;
  std::uint64_t high = UINT64_MAX;
};
// A node of the trie of the distinct suffixes, in preorder: the suffix that ends at it is the
// path's bytes, `byte` last; its entries are `by_suffix[entries_begin, entries_end)`.
struct SuffixNode {
  std::uint32_t subtree_end = 0;  // the first node after its subtree
  std::uint32_t entries_begin = 0;
  std::uint32_t entries_end = 0;
  std::uint32_t depth = 0;
  std::uint32_t fewest_chars = 0;  // the fewest content characters of an entry in its subtree
  // The fewest and the most content characters of its own entries (0 and 0 without any).
  std::uint32_t own_fewest_chars = 0;
  std::uint32_t own_most_chars = 0;
  std::uint32_t parent = 0;  // the root's is itself
  std::uint8_t byte = 0;
};
// The fields of a list of `ClosingSuffix` the walks read per entry, one array each, in the list's
// order: a node's entries are then read as a few contiguous runs of words.
struct ClosingEntryColumns {
  std::vector<std::uint32_t> ids;
  std::vector<std::uint32_t> prefixes;
  std::vector<std::uint32_t> content_chars;
  std::vector<std::uint8_t> later_keys;
  std::uint64_t id_bound = 0;  // one past the largest id
};
struct ClosingSuffixTable {
  Digest32 fingerprint{};
  std::vector<ClosingSuffix> by_suffix;  // sorted by suffix
  std::vector<SuffixNode> suffix_nodes;  // node 0: the empty suffix
  ClosingEntryColumns suffix_columns;    // of `by_suffix`
  std::vector<ClosingSuffix> whole;      // escaped content: the token's bytes, sorted
  std::vector<SuffixNode> whole_nodes;   // the trie of `whole`
  ClosingEntryColumns whole_columns;     // of `whole`
  std::uint64_t longest_suffix = 0;
  std::uint64_t longest_whole = 0;
  // The distinct contents (before the quote) of `by_suffix`, and for each node of the closing
  // trie the content whose quote enters it (kNoClosingPrefix for every other node).
  std::vector<std::string> prefixes;
  std::vector<std::uint32_t> prefix_of_node;
  std::vector<std::uint32_t> sorted_prefixes;  // indices into `prefixes`, by their bytes
  std::vector<std::uint32_t> later_keys;       // the entries of `by_suffix` with `later_key`
  // The entries of `by_suffix` whose suffix holds a closing bracket (`]` or `}`), which may end
  // the container the string lies in, and the same as one flag an entry.
  std::vector<std::uint32_t> bracket_entries;
  std::vector<std::uint8_t> bracket_suffix;
  // The node of `suffix_nodes` each entry of `by_suffix` ends at, and the entries of each
  // content: `prefix_entries[prefix_entry_offsets[k], prefix_entry_offsets[k + 1])` for
  // `prefixes[k]`. A class of a few contents walks only the branches that lead to its entries.
  std::vector<std::uint32_t> suffix_entry_nodes;
  std::vector<std::uint32_t> prefix_entry_offsets;
  std::vector<std::uint32_t> prefix_entries;
  // For each content k, `suffix_nodes.size()` flags from k times that many: 1 on the way to an
  // entry of k (empty when that would pass `kMaxPrefixBranchBytes`). A class of one content reads
  // its branches here instead of marking them at every mask.
  std::vector<std::uint8_t> prefix_branches;
  // For each node of `suffix_nodes`: the entries without `later_key` in its subtree.
  std::vector<std::uint32_t> earlier_key_entries_below;
  // The same count per content (k's row at k times `suffix_nodes.size()`), of the entries
  // without `later_key`; empty when it would pass `kMaxPrefixBranchBytes` or a count 65535.
  std::vector<std::uint16_t> prefix_earlier_key_entries_below;
  // For each node of the closing trie: 1 when a token of `whole` lies below it (or at it).
  std::vector<std::uint8_t> escaped_below;
};
inline constexpr std::uint32_t kNoClosingPrefix = 0xFFFF'FFFF;
inline constexpr std::uint64_t kMaxPrefixBranchBytes = 8u << 20;

// The table of `closing_trie`; null when it cannot be allocated.
[[nodiscard]] std::shared_ptr<const ClosingSuffixTable> build_closing_suffix_table(
    const ByteTrie& closing_trie) noexcept;

// The table of `closing_trie` from a small process-wide cache keyed by the trie's fingerprint
// (built there on first use); null when it cannot be built.
[[nodiscard]] std::shared_ptr<const ClosingSuffixTable> shared_closing_suffix_table(
    const ByteTrie& closing_trie) noexcept;

// Builds the shared table of `closing_trie` (above) where a structured schema is bound, holding a
// vocabulary-build permit of a bound on its size, so that no mask pays for it. Never fails
// outward: a refused permit leaves the table to its first use.
void prepare_closing_suffix_table(const ByteTrie& closing_trie) noexcept;

// Whether the session's state after a closing quote is the same whatever plain content comes
// before it, apart from its length: a string frame without pattern, or a regular value
// whose automaton returns to its state after every character (`regular_closure_is_self`), not
// the item of an array that looks at the element it closes (uniqueItems, contains).
// The window is what the string's minimum still wants and the room its maximum leaves (a string
// frame without pattern); a regular value takes any content.
// A string of any content read by an any-value cursor counts as such when its byte limit leaves
// room for `longest_content` more bytes (the longest closing token's). The walks a window serves
// step no content, so every state read must also have room for that many bytes within the
// document's limit and for their journal entries within `undo_entries`: else nothing.
[[nodiscard]] std::optional<ContentWindow> closing_content_insensitive(
    StructuredSession& session, std::uint64_t longest_content = UINT64_MAX);

// Every raw character of a JSON string brings `automaton` from `state` back to `state`.
[[nodiscard]] bool regular_closure_is_self(const ByteDfa& automaton, std::uint32_t state) noexcept;

// What the walk after the quote took inside one open string, and where: the root's frame count
// and bytes, the open string's content count (its characters, or its bytes when an any-value
// frame reads it), and along the way down from the root, for each combinator, its live branches
// and the branch followed. While the same string stays open and only single-byte characters are
// added to it, the state after its quote is the same (what follows the quote does not read the
// content, see `closing_content_insensitive`), so the entries taken then are taken now within the
// narrower window. Another string, or anything else read since, makes the root's bytes grow by
// more than the content count did: at least its two quotes more. Automata keep no content count:
// where the root's one frame is a regular value, or a combinator whose live branches are all
// automaton cursors, the path holds their nodes and states, and the content is the root's bytes;
// the states are then all the session holds of what was read, and the memo serves wherever they
// are the same.
struct ClosingSuffixMemo {
  const ClosingSuffixTable* table = nullptr;
  Digest32 fingerprint{};  // the table's, so that another table at the same address never serves
  std::uint64_t frames = 0;
  std::uint64_t root_bytes = 0;
  std::uint64_t content = 0;
  std::vector<std::uint64_t> path;
  ContentWindow window;
  std::vector<std::uint32_t> taken;  // entries of the table's `by_suffix`
  // Entries of the table's `whole` taken, each with the characters its content decodes to; kept
  // beside `taken` when the walk that recorded them had room for every closing token.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> whole_taken;
  bool whole_valid = false;
  bool valid = false;
  // The shared suffix walks of the classes of a string value read by side checks, inside the
  // open string the `tree_` fields name (its root's frames and bytes, and its content count as a
  // reader of the string counts it): each class's records and counts after its quote (the bytes
  // consumed left out), and what each node of the table's suffix trie did from there (0 not
  // reached, 1 taken, 2 refused). Within the same open string every content starts from the
  // state at its opening quote, as the contents of one mask start from the state at the mask, so
  // a later class whose records are alike, with no count a limit reads above the walk's, takes
  // and refuses every suffix byte as that walk did (see `walk_classes`).
  struct TreeClassWalk {
    std::vector<std::uint64_t> marks;
    std::vector<std::uint64_t> sizes;
    std::vector<std::uint8_t> steps;
  };
  const ClosingSuffixTable* tree_table = nullptr;
  Digest32 tree_fingerprint{};
  std::uint64_t tree_frames = 0;
  std::uint64_t tree_root_bytes = 0;
  std::uint64_t tree_content = 0;
  std::vector<TreeClassWalk> tree_walks;
};

// The string-closing walk by the table: the quote stepped once, the suffixes walked in order.
// The entries taken after the quote are remembered in the session's `closing_memo` and served
// from it at the next masks of the same open string (see `ClosingSuffixMemo`). The tokens with
// an escape before their quote are walked whole; where `closing_room` holds (the position was
// checked to have room for the longest closing token, so no limit refuses one of them), they are
// remembered too and served by the characters their content adds: within the same string the
// state after their quote is the same, and their content is taken exactly when it fits.
[[nodiscard]] StructuredResult<void> closing_walk_by_suffix(
    StructuredSession& session, const CanonicalVocabulary& vocabulary,
    const ClosingSuffixTable& table, ContentWindow window, std::span<std::uint8_t> out,
    std::uint64_t mask_work, std::uint64_t mask_scratch_bytes, std::uint64_t& work,
    bool closing_room = false, bool* whole_remembered = nullptr);

// The window of a string item of a uniqueItems array whose builder alone hears it (see
// `unique_item_builder_alone_watches`), as `closing_content_insensitive` gives it without the
// builder, or of one read by a combinator's live branches beside the builder (their one window,
// `unique_item_builder_watches_beside_branches`); nothing otherwise.
[[nodiscard]] std::optional<ContentWindow> unique_item_window(StructuredSession& session);

// The string-closing walk of such an item by the table: what follows the quote depends on the
// content only through the duplicate test at the quote (under a combinator, at the next byte past
// whitespace, which no content of the window fails but by a limit the longest meets first) and
// the value then held, which only a later item closed in the same token reads. The contents that
// complete a held string, and the entries whose suffix may close a later item, are stepped whole;
// the other contents of the window share one quote and one suffix walk. False (nothing but exact
// bits set) when the position is no such item or the shared steps meet a limit: the string-closing
// walk decides.
[[nodiscard]] StructuredResult<bool> closing_walk_unique_item(
    StructuredSession& session, const CanonicalVocabulary& vocabulary,
    const ClosingSuffixTable& table, ContentWindow window, std::span<std::uint8_t> out,
    std::uint64_t mask_work, std::uint64_t mask_scratch_bytes, std::uint64_t& work);

// The string-closing walk. `table` (the closing trie's, or null) lets contents of one class share
// their suffix walk; without it every path is walked on its own. `keys_classified`, when given,
// is set when the contents of a key were classed off its bytes without a step (an object that
// takes any name, or a union of such objects); `classes_shared`, when given, when some contents
// shared their suffix walk by class.
// `contents_joined`, when given, when a content of its own (one leading into a literal) was found
// to leave a class's records after its quote and shared that class's suffix walk.
[[nodiscard]] StructuredResult<void> string_closing_walk(
    StructuredSession& session, const CanonicalVocabulary& vocabulary, const ByteTrie& closing_trie,
    const ClosingSuffixTable* table, std::uint64_t closing_max_bytes, std::span<std::uint8_t> out,
    std::uint64_t mask_work, std::uint64_t mask_scratch_bytes, std::uint64_t& work,
    bool* keys_classified = nullptr, bool* classes_shared = nullptr,
    bool* contents_joined = nullptr);

}  // namespace velquarix
