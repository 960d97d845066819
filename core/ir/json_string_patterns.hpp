#pragma once
// The two canonical regex texts of JSON strings, recognised elsewhere by exact byte comparison.

#include <string_view>

namespace velquarix {

// Any JSON string body (the characters between the quotes, JSON-escaped). 334 bytes.
inline constexpr std::string_view JSON_STRING_BODY_PATTERN =
    R"RE((?:[\x20-\x21\x23-\x5b\x5d-\x7f]|[\xc2-\xdf][\x80-\xbf]|\xe0[\xa0-\xbf][\x80-\xbf]|[\xe1-\xec][\x80-\xbf][\x80-\xbf]|\xed[\x80-\x9f][\x80-\xbf]|[\xee-\xef][\x80-\xbf][\x80-\xbf]|\xf0[\x90-\xbf][\x80-\xbf][\x80-\xbf]|[\xf1-\xf3][\x80-\xbf][\x80-\xbf][\x80-\xbf]|\xf4[\x80-\x8f][\x80-\xbf][\x80-\xbf]|\\(?:["\\/bfnrt]|u[0-9a-fA-F]{4}))*)RE";

// Exactly one JSON string character; refuses lone surrogate escapes. 449 bytes.
inline constexpr std::string_view JSON_STRING_CHAR_PATTERN =
    R"RE((?:[\x20\x21\x23-\x5b\x5d-\x7f]|\\["\\/bfnrt]|\\u(?:[0-9a-ceA-CE][0-9a-fA-F]{3}|[fF][0-9a-fA-F]{3}|[dD][0-7][0-9a-fA-F]{2})|\\u[dD][89abAB][0-9a-fA-F]{2}\\u[dD][c-fC-F][0-9a-fA-F]{2}|[\xc2-\xdf][\x80-\xbf]|\xe0[\xa0-\xbf][\x80-\xbf]|[\xe1-\xec][\x80-\xbf][\x80-\xbf]|\xed[\x80-\x9f][\x80-\xbf]|[\xee-\xef][\x80-\xbf][\x80-\xbf]|\xf0[\x90-\xbf][\x80-\xbf][\x80-\xbf]|[\xf1-\xf3][\x80-\xbf][\x80-\xbf][\x80-\xbf]|\xf4[\x80-\x8f][\x80-\xbf][\x80-\xbf]))RE";

static_assert(JSON_STRING_BODY_PATTERN.size() == 334);
static_assert(JSON_STRING_CHAR_PATTERN.size() == 449);

}  // namespace velquarix
