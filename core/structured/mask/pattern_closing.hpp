#pragma once
// The closing tokens of a pattern string read alone: a string body with a pattern and without a
// maximum, between characters, the top frame of the root or of the one live branch of a
// combinator on top, with nothing else hearing its bytes (the caller finds it).
//
// A closing token is content, an unescaped quote, then a suffix. For content without a
// backslash, what the string frame does is decided by its decoder, its pattern's state and its
// character count alone: each content byte must decode, each completed character keep the
// pattern live, and at the quote the string must meet its minimum and its pattern accept. Those
// verdicts are found by walking the content part of the catalogue's closing trie with the
// decoder and the automaton (no session step), one per distinct content, and are kept per plan
// node and pattern state in the plan's shared store. Once a string so closed has popped, nothing
// of its content is left in the session (the same checks that clear a walk of the longest closing
// token through the body's state hold its limits), so one content that passes is stepped with its
// quote through the session and the suffixes are walked from there once for all of them. The
// tokens with an escape before their quote are walked exactly.
//
// Units: one a trie edge the content walk examines, `byte_units` a byte stepped, one a token set;
// the exact walk counts its own. Ok(false): not served, `out` and `work` untouched.
//
// Within one open string the frames below it hear nothing of its content, and the closing tokens'
// steps meet no limit (the checks above), so what the tokens after the contents' verdicts take
// (the quote and suffixes, and the tokens with an escape) is decided by the string's node and
// pattern state alone once its minimum is met. A pattern state that stays the same from one mask
// to the next (a pattern that has matched and takes anything after) would walk the same steps
// again: the second mask at such a state keeps what they took, with the units they spent, in the
// session's `PatternClosingMemo`, and later masks at that state of that string set those tokens
// and charge those units instead of walking (or walk, where the budget cannot pay them, so as to
// fail where the walk fails). A search pattern comes back to a few states from one character to
// the next (a letter, a space, a part of its word), so the memo holds the states met lately, each
// one's tokens as their ids, within half the memo's bytes. The string is told apart from any other
// by the root's bytes less its characters: another string is read only after a closing quote, which
// that count does not take back, and a character of several bytes only moves it on (a new entry,
// never a wrong one). The document's value needs no telling apart: a session reads one, so its
// entries last through its characters of several bytes and its escapes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/structured/mask/closing_walk.hpp"
#include "core/structured/session/structured_session.hpp"
#include "core/vocab/canonical.hpp"

namespace velquarix {

struct StructuredLimits;
struct StructuredTokenCatalogue;

// One state of an open pattern string in the session's memo (see above).
struct PatternClosingEntry {
  Digest32 table{};  // the closing suffix table's fingerprint
  std::uint64_t frames = 0;
  std::uint64_t opened = 0;  // the root's bytes less the string's characters
  std::uint32_t node = 0;
  std::uint32_t state = 0;
  std::uint64_t units = 0;
  std::vector<std::uint32_t> ids;  // the tokens those steps set
  bool kept = false;               // `ids` and `units` serve the key; else it was met once

  [[nodiscard]] bool same(const PatternClosingEntry& other) const noexcept {
    return table == other.table && frames == other.frames && opened == other.opened &&
           node == other.node && state == other.state;
  }
};

// The states a session's memo holds at once.
inline constexpr std::size_t kPatternClosingEntries = 8;

// The session's memo of the closing tokens of an open pattern string (see above).
struct PatternClosingMemo {
  std::vector<PatternClosingEntry> entries;  // at most kPatternClosingEntries
  std::size_t next = 0;                      // the entry a new state replaces once full
  std::vector<std::uint8_t> taken;           // the mask's bytes the steps set, while kept
};

// ORs into `out` the closing tokens the session takes at the pattern string `string` (the top
// frame the caller found, see above). Errors as the exact walk's, MaskWork included.
// `remembered`, when given, is set when the session's memo served the steps after the verdicts.
[[nodiscard]] StructuredResult<bool> pattern_string_closing(
    StructuredSession& session, const VocabularyHandle& vocabulary,
    const StructuredTokenCatalogue& catalogue,
    const std::shared_ptr<const ClosingSuffixTable>& table, const Frame::String& string,
    const StructuredLimits& limits, std::span<std::uint8_t> out, std::uint64_t& work,
    bool* remembered = nullptr);

// Sets in `words` the tokens of `escaped_trie` (tokens that stay inside a string: an escape or a
// cut character among their bytes, no unescaped quote) that the pattern string `string` of
// `plan` takes from its state between characters, judging each byte as the string frame does
// (its decoder, its pattern's state, the partial character's completions), without a step of the
// session. The caller has cleared every limit those tokens could meet. One unit an edge, one a
// token set. False (words partly set) when the budget, the scratch or the trie does not allow it.
[[nodiscard]] bool pattern_escaped_tokens(const ByteTrie& escaped_trie,
                                          const NodePlan::String& plan,
                                          const Frame::String& string,
                                          std::span<std::uint64_t> words, std::uint64_t budget,
                                          std::uint64_t scratch_limit, std::uint64_t& work);

}  // namespace velquarix
