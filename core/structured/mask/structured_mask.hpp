#pragma once
// The structured token mask: which token ids of a bound vocabulary may come next at the current
// position of a `StructuredSession`. A token is allowed when every one of its bytes can be stepped
// through the session without a refusal; it need not complete a value. EOS is never set here.
//
// In: the session, the vocabulary handle, the vocabulary's byte trie, an output buffer of exactly
// 4 × ceil(mask_width / 32) bytes (little-endian 32-bit words; bit t is bit t mod 8 of byte t / 8).
// Out: the mask, and the session exactly as it was. Entry point: `compute_structured_mask`.
//
// Order: the output length (a wrong one leaves the buffer untouched), the buffer zeroed, the
// trie's fingerprint against the vocabulary's, then one work counter for everything below:
//   1. the incremental walk in string mode (incremental_walk.hpp);
//   2. else the lexical fast path, when the top frame is a string body, an open object's key or a
//      regular value (lexical_context.hpp): the plain tokens (within a maxLength's character
//      slice) wholesale once their automaton, if any, keeps every one of them live; inside a
//      pattern string or a key, where no byte ends the value, else those the automaton keeps
//      live (one shared bitset);
//   3. else, when that path's budget check is not safe, the incremental walk in plain mode.
// Before all of these, a position where every live cursor reads a number takes the number road
// (number_road.hpp): the number tokens judged on copies of the cursors, the rest walked exactly;
// a string body inside an escape or a character takes the escape road (escape_road.hpp): the
// plain tokens judged by the bytes that close it, the rest walked exactly; and a document whose
// value one automaton alone reads, at a position where it takes few bytes, is walked through that
// automaton (lone_automaton_road.hpp).
// A shortcut ORs its settled classes into the mask (`or_token_bitset_into_mask`) and walks only
// the rest exactly: the exit tokens (closing and invalid) or the tokens that are not plain (the
// invalid ones not at all where the top frame reads a string or a key between characters, since
// it refuses each of them), the closing tokens through the string's end (closing_walk.hpp), the long plain tokens under a
// character bound (chosen by count where that bound alone decides them). Without a shortcut (no catalogue, a validator the walk cannot model, a check
// that cannot clear the position) the whole trie is walked exactly (trie_walk.hpp), but for the
// tokens that open a string where a value or a key may begin, which are settled after their
// quote where every reader takes any content, and the tokens of number bytes after their first
// byte where the number road's readers judge them (quoted_prefix_road.hpp). Every road gives the
// same mask.

#include <cstdint>
#include <span>

#include "core/index/trie.hpp"
#include "core/structured/mask/incremental_walk.hpp"
#include "core/structured/session/structured_session.hpp"
#include "core/vocab/canonical.hpp"

namespace velquarix {

// Fails with Engine errors at L4Bind: a buffer of another length (ArtifactOutOfBounds,
// "structured mask output length does not match vocabulary width", nothing written); no trie, or
// one stamped with another fingerprint (ArtifactMismatch, "incremental structured matcher requires
// its bound byte trie"); and with the walk's errors (trie_walk.hpp), after which `out` holds a
// partial mask the caller discards.
[[nodiscard]] StructuredResult<void> compute_structured_mask(StructuredSession& session,
                                                             const VocabularyHandle& vocabulary,
                                                             const ByteTrie* trie,
                                                             std::span<std::uint8_t> out);

// Which road a mask computation took, for tests and benchmarks.
enum class MaskRoad : std::uint8_t {
  Exact,
  IncrementalString,
  LexicalFast,
  IncrementalPlain,
  Number,
  // The document's first mask, or the one after its opening `{"`, as another session of the plan
  // found it from the same start.
  Remembered,
  // The exact walk with the string tokens after a whitespace-and-quote prefix settled wholesale
  // (quoted_prefix_road.hpp).
  QuotedPrefix,
};
struct MaskTrace {
  MaskRoad road = MaskRoad::Exact;
  MaskShortcut::Kind kind = MaskShortcut::Kind::None;
  std::uint64_t work = 0;           // every unit spent
  std::uint64_t shortcut_work = 0;  // units spent by the shortcuts' checks
  bool closing_by_suffix = false;   // the closing tokens shared their steps after the quote
  // At a value start, the closing tokens of a settled quote prefix were walked by the
  // string-closing walk from the state after the prefix (what follows their quote reads the
  // content).
  bool closing_after_prefix = false;
  // A key's closing contents, or those of a string value side checks read, classed off their bytes.
  bool keys_classified = false;
  // The string-closing walk's contents shared their suffix walks by class after their quote.
  bool closing_classes = false;
  // Contents a value tree's classification left on their own joined a class after their quote
  // (their records and counts were the class's).
  bool closing_joined = false;
  bool filtered = false;            // the plain tokens were narrowed by one automaton's bitset
  // Under a character bound tighter than the longest escaped token: the escaped tokens taken by
  // the characters each starts.
  bool escapes_counted = false;
  // A pattern string's, or a pattern-keyed map's key's, escaped and invalid tokens by its state.
  bool escapes_remembered = false;
  // A regular value read alone (a whole array planned as one automaton, inside an item): its
  // escaped and invalid tokens by its automaton's state.
  bool regular_escapes = false;
  // Its closing tokens: those its automaton decides from its state, the rest walked exactly.
  bool regular_closing = false;
  bool closing_whole_remembered = false;  // closing tokens escaped before their quote, remembered
  // A pattern string's closing tokens: contents judged by its automaton, suffixes walked once.
  bool pattern_closing = false;
  // Those closing tokens' steps after their contents' verdicts served by the session's memo.
  bool pattern_closing_remembered = false;
  bool number_readers = false;  // the number road over a tree of readers (not one lone frame)
  // Whitespace bytes whose tokens of whitespace alone the number road settled without a walk.
  std::uint32_t number_space_leads = 0;
  // Inside an escape or a character: the plain tokens settled by the bytes that close it.
  bool escape_first_bytes = false;
  // Inside a key no shortcut settled: the plain tokens settled by their first bytes.
  bool key_first_bytes = false;
  std::uint32_t quoted_prefixes = 0;  // prefixes whose string tokens were settled wholesale
  // Of those, the prefixes whose rests a pattern read alone settled by its automaton.
  std::uint32_t pattern_prefixes = 0;
  // First number bytes whose tokens of number bytes alone the number road's readers settled.
  std::uint32_t number_starts = 0;
  // Settled prefixes and first number bytes whose own tokens were taken from their judgement,
  // without a walk (quoted_prefix_road.hpp).
  std::uint32_t own_tokens_taken = 0;
  // On the exact road: subtrees of whitespace tokens alone settled by their paths.
  std::uint32_t space_subtrees = 0;
  // The tokens led by whitespace settled from their rests (quoted_prefix_road.hpp).
  bool whitespace_leads = false;
  // A first whitespace byte moving the state: the tokens led by a space settled from the state
  // after it (quoted_prefix_road.hpp).
  bool whitespace_after_space = false;
  // Of those whitespace bytes, the ones whose tokens settled from the state after them while
  // prefixes they lead were left to the walk: the walk went down the paths to those prefixes alone.
  std::uint32_t walked_prefix_paths = 0;
  // Of the tokens led by whitespace, the rests that are tokens themselves took those tokens'
  // bits, the whitespace byte leaving the state as it was but for its count.
  bool whitespace_rests_shared = false;
  // The document's first mask copied from a plan of the same content (first_mask_content.hpp).
  bool first_by_content = false;
  // A mask inside a number copied from one kept at the same document bytes under a plan of the
  // same content (structured_mask.cpp).
  bool number_by_content = false;
  // A value-start mask (the quoted-prefix road's) copied the same way.
  bool value_start_by_content = false;
  // The document's value read by one automaton alone, walked through it (lone_automaton_road.hpp).
  bool lone_automaton = false;
};

namespace detail {
// compute_structured_mask, reporting its road into `trace` (may be null).
[[nodiscard]] StructuredResult<void> compute_structured_mask_traced(
    StructuredSession& session, const VocabularyHandle& vocabulary, const ByteTrie* trie,
    std::span<std::uint8_t> out, MaskTrace* trace);

// The string on top of `session` (or the one live branch of a combinator on top) whose pattern
// alone reads the bytes from here, between characters, with every limit met by a token of
// `longest` bytes (the walk's check finds that pattern's automaton the only lexical context):
// a plain token is then taken exactly when its bytes keep the pattern live from the string's
// pattern state. Null otherwise.
[[nodiscard]] const Frame::String* pattern_string_read_alone(StructuredSession& session,
                                                             std::uint64_t longest);

// The tokens of `trie` (escaped tokens: no unescaped quote) that the first key of an open map
// takes from `state` of its key automaton `keys`, the key's decoder `decoder` between characters,
// judged as the key step judges each byte, into `words`; one unit an edge and one a token set,
// added to `work`. False (words partly set) past `budget`, on a broken trie, or where the exact
// walk of `trie` (tokens of at most `longest` bytes) might not fit `scratch_limit`.
[[nodiscard]] bool open_key_escaped_tokens(const ByteTrie& trie, const ByteDfa& keys,
                                           std::uint32_t state, const JsonStringDecoder& decoder,
                                           std::uint64_t longest, std::span<std::uint64_t> words,
                                           std::uint64_t budget, std::uint64_t scratch_limit,
                                           std::uint64_t& work);
}  // namespace detail

// ORs words[i] (AND filter[i] when a filter is given, 0 beyond its words) into out[8i ...], least
// significant byte first, for i below min(word_count, ceil(out_length / 8)), stopping at the end
// of `out`.
void or_token_bitset_into_mask(std::uint8_t* out, std::uint64_t out_length,
                               const std::uint64_t* words, std::uint64_t word_count,
                               const std::uint64_t* filter, std::uint64_t filter_count) noexcept;

}  // namespace velquarix
