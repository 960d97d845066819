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

enum class PropertyLookup : std::uint8_t { Found = 0, Unknown = 1 };

// Appends the normalised ranges of the Unicode property written between the braces of
// "\p{...}" (or the single letter of "\pL"). Names match loosely: case, spaces, "_" and "-"
// are ignored; "name=value" and "name:value" select a value of a named property.
[[nodiscard]] PropertyLookup append_unicode_property(std::string_view name,
                                                     std::vector<Range>& out);

}  // namespace velquarix::regex::detail
