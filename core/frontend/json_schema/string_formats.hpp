#pragma once
// The regexes of the string formats the engine asserts, each matched against the whole string
// body when format assertion is on.
//
// Dates accept February 29 only in leap years (divisible by 4 and not by 100, or by 400); times
// accept a seconds value of 60 at any hour and minute; offsets are "Z" or a signed
// hours-and-minutes offset; "date-time" joins date and time with an upper-case "T". Addresses are
// dotted-quad IPv4 without leading zeros and UUIDs in either letter case.

#include <string_view>

namespace velquarix {

inline constexpr std::string_view kDateTimeFormatRegex =
    R"RE((?:(?:(?:[0-9]{2}(?:0[48]|[2468][048]|[13579][26])|(?:[02468][048]|[13579][26])00)-02-29)|(?:[0-9]{4}-(?:(?:0[13578]|1[02])-(?:0[1-9]|[12][0-9]|3[01])|(?:0[469]|11)-(?:0[1-9]|[12][0-9]|30)|02-(?:0[1-9]|1[0-9]|2[0-8]))))T(?:[01][0-9]|2[0-3]):[0-5][0-9]:(?:[0-5][0-9]|60)(?:\.[0-9]+)?(?:Z|[+-](?:[01][0-9]|2[0-3]):[0-5][0-9]))RE";

inline constexpr std::string_view kDateFormatRegex =
    R"RE((?:(?:[0-9]{2}(?:0[48]|[2468][048]|[13579][26])|(?:[02468][048]|[13579][26])00)-02-29)|(?:[0-9]{4}-(?:(?:0[13578]|1[02])-(?:0[1-9]|[12][0-9]|3[01])|(?:0[469]|11)-(?:0[1-9]|[12][0-9]|30)|02-(?:0[1-9]|1[0-9]|2[0-8]))))RE";

inline constexpr std::string_view kTimeFormatRegex =
    R"RE((?:[01][0-9]|2[0-3]):[0-5][0-9]:(?:[0-5][0-9]|60)(?:\.[0-9]+)?(?:Z|[+-](?:[01][0-9]|2[0-3]):[0-5][0-9]))RE";

inline constexpr std::string_view kUuidFormatRegex =
    R"RE([0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12})RE";

inline constexpr std::string_view kIpv4FormatRegex =
    R"RE((?:25[0-5]|2[0-4][0-9]|1[0-9]{2}|[1-9]?[0-9])(?:\.(?:25[0-5]|2[0-4][0-9]|1[0-9]{2}|[1-9]?[0-9])){3})RE";

static_assert(kDateTimeFormatRegex.size() == 323);
static_assert(kDateFormatRegex.size() == 215);
static_assert(kTimeFormatRegex.size() == 103);
static_assert(kUuidFormatRegex.size() == 75);
static_assert(kIpv4FormatRegex.size() == 99);

}  // namespace velquarix
