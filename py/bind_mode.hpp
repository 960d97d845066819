#pragma once
// The `bind_mode` argument of the compile functions and of vocabulary preparation, and the quoted
// form in which a refused text is shown back to the caller.
//
// Only the two public names are accepted, compared bytewise: "byte_trie" (packed rows) and
// "byte_trie_lazy" (rows on first request). Neither needs Python.h, so both are tested as plain
// C++; the caller holds the interpreter lock only to take the text out of its str.

#include <expected>
#include <string>
#include <string_view>

#include "core/index/bind_mode.hpp"
#include "py/error_args.hpp"

namespace velquarix {

// The text between double quotes, escaped so that every character of the message is visible:
// `"` and `\` behind a backslash; NUL, tab, CR and LF as \0, \t, \r and \n; any other control or
// non-printable character as \u{hex} (lower case). A single quote stays as it is. Non-printable
// beyond ASCII: the C1 controls, the format characters, every separator except the ASCII space,
// surrogates, private use and noncharacters; unassigned code points print as themselves. A byte
// that starts no well-formed UTF-8 sequence shows as \u{fffd}.
[[nodiscard]] std::string quoted_text(std::string_view text);

// "byte_trie" → Packed, "byte_trie_lazy" → Lazy; anything else is "Unsupported" at "L4Bind",
// observed = the text as given, message "unknown bind mode <quoted>; expected ...".
[[nodiscard]] std::expected<BindMode, EngineErrorArgs> parse_bind_mode(std::string_view text);

}  // namespace velquarix
