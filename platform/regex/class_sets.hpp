#pragma once
// Sets of units (bytes, or Unicode scalar values) as sorted range lists: normalisation,
// complement within the mode's universe, and the named sets of the dialect (Perl classes,
// Unicode properties).

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/regex/ast.hpp"
#include "platform/regex/config.hpp"

namespace velquarix::regex::detail {

// Sorts, merges overlapping and adjacent ranges, and in Unicode mode removes surrogates.
void normalize_ranges(std::vector<Range>& ranges, SyntaxMode mode);

// Replaces normalised ranges by their complement within the mode's universe: bytes 0x00-0xFF,
// or every Unicode scalar value.
void complement_ranges(std::vector<Range>& ranges, SyntaxMode mode);

// Appends the normalised ranges of the Perl class \d, \w or \s (`which` is 'd', 'w' or 's').
// Byte mode uses the ASCII definitions; Unicode mode the Unicode ones.
void append_perl_class(char which, SyntaxMode mode, std::vector<Range>& out);

enum class PropertyLookup : std::uint8_t { Found = 0, Unknown = 1, OfStrings = 2 };

struct PropertyResult {
  PropertyLookup lookup = PropertyLookup::Unknown;
  // For `OfStrings`: a static text naming the property, for the failure.
  std::string_view refusal;
};

// Appends the normalised ranges of the Unicode property written between the braces of
// "\p{...}" (or the single letter of "\pL"). Names match loosely: case, spaces, "_" and "-"
// are ignored; "name=value" and "name:value" select a value of a named property.
//
// Accepted: properties of code points: general categories and their groups (L, Lu, LC, ...),
// scripts (a bare name, "sc=" and "scx="), binary properties (Alphabetic, White_Space, Emoji,
// ...), values of the other enumerated, numeric and name properties ("Block=Greek",
// "nv=0.5", "na=LATIN SMALL LETTER A", "age=3.0"), and Any, ASCII and Assigned. Refused
// (`OfStrings`): the properties of strings (Basic_Emoji, Emoji_Keycap_Sequence and the
// RGI_Emoji sets), whose members include sequences of several code points that a class of
// single code points cannot hold.
[[nodiscard]] PropertyResult append_unicode_property(std::string_view name,
                                                     std::vector<Range>& out);

}  // namespace velquarix::regex::detail
