#include "platform/regex/class_sets.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>

#include <unicode/uchar.h>
#include <unicode/uset.h>

#include "platform/regex/utf8.hpp"

namespace velquarix::regex::detail {

void normalize_ranges(std::vector<Range>& ranges, SyntaxMode mode) {
  std::sort(ranges.begin(), ranges.end(), [](const Range& x, const Range& y) {
    return x.lo < y.lo || (x.lo == y.lo && x.hi < y.hi);
  });
  std::size_t out = 0;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    const Range r = ranges[i];
    if (out > 0 && r.lo <= ranges[out - 1].hi + std::uint64_t{1}) {
      ranges[out - 1].hi = std::max(ranges[out - 1].hi, r.hi);
    } else {
      ranges[out++] = r;
    }
  }
  ranges.resize(out);
  if (mode != SyntaxMode::Unicode) return;
  // Surrogates are not scalar values: cut them out of any range that spans them.
  std::vector<Range> cut;
  bool touched = false;
  for (const Range& r : ranges) {
    if (r.hi >= kSurrogateLo && r.lo <= kSurrogateHi) touched = true;
  }
  if (!touched) return;
  cut.reserve(ranges.size() + 1);
  for (const Range& r : ranges) {
    if (r.hi < kSurrogateLo || r.lo > kSurrogateHi) {
      cut.push_back(r);
      continue;
    }
    if (r.lo < kSurrogateLo) cut.push_back({r.lo, kSurrogateLo - 1});
    if (r.hi > kSurrogateHi) cut.push_back({kSurrogateHi + 1, r.hi});
  }
  ranges.swap(cut);
}

void complement_ranges(std::vector<Range>& ranges, SyntaxMode mode) {
  const std::uint32_t top = mode == SyntaxMode::Unicode ? kMaxScalar : 0xFF;
  std::vector<Range> out;
  out.reserve(ranges.size() + 2);
  std::uint64_t next = 0;  // smallest unit not yet covered
  for (const Range& r : ranges) {
    if (r.lo > next) out.push_back({static_cast<std::uint32_t>(next), r.lo - 1});
    next = std::uint64_t{r.hi} + 1;
  }
  if (next <= top) out.push_back({static_cast<std::uint32_t>(next), top});
  normalize_ranges(out, mode);
  ranges.swap(out);
}

namespace {

struct USetCloser {
  void operator()(USet* set) const noexcept { uset_close(set); }
};
using USetPtr = std::unique_ptr<USet, USetCloser>;

// The ranges of an ICU set (its code points; it holds no strings), normalised.
std::vector<Range> ranges_of(const USet* set) {
  std::vector<Range> out;
  const std::int32_t n = uset_getRangeCount(set);
  out.reserve(static_cast<std::size_t>(n));
  for (std::int32_t i = 0; i < n; ++i) {
    UChar32 lo = 0, hi = 0;
    UErrorCode status = U_ZERO_ERROR;
    uset_getItem(set, i, &lo, &hi, nullptr, 0, &status);
    if (U_SUCCESS(status)) {
      out.push_back({static_cast<std::uint32_t>(lo), static_cast<std::uint32_t>(hi)});
    }
  }
  normalize_ranges(out, SyntaxMode::Unicode);
  return out;
}

// The Unicode Perl classes, as in Unicode Technical Standard #18: \d is General_Category Nd,
// \s is White_Space, \w is Alphabetic, Mark, Nd, Connector_Punctuation and Join_Control.
std::vector<Range> unicode_perl_class(char which) {
  USetPtr set(uset_openEmpty());
  UErrorCode status = U_ZERO_ERROR;
  switch (which) {
    case 'd':
      uset_applyIntPropertyValue(set.get(), UCHAR_GENERAL_CATEGORY_MASK, U_GC_ND_MASK, &status);
      break;
    case 's':
      uset_applyIntPropertyValue(set.get(), UCHAR_WHITE_SPACE, 1, &status);
      break;
    default: {
      uset_applyIntPropertyValue(set.get(), UCHAR_GENERAL_CATEGORY_MASK,
                                 U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK, &status);
      USetPtr more(uset_openEmpty());
      uset_applyIntPropertyValue(more.get(), UCHAR_ALPHABETIC, 1, &status);
      uset_addAll(set.get(), more.get());
      uset_applyIntPropertyValue(more.get(), UCHAR_JOIN_CONTROL, 1, &status);
      uset_addAll(set.get(), more.get());
      break;
    }
  }
  return ranges_of(set.get());
}

// Characters a property name or value may hold; anything else is not a property.
[[nodiscard]] bool is_name_char(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == ' ' ||
         c == '_' || c == '-' || c == '.';
}

}  // namespace

void append_perl_class(char which, SyntaxMode mode, std::vector<Range>& out) {
  if (mode == SyntaxMode::Unicode) {
    // Built once per process from the Unicode data and kept, read-only, for its lifetime.
    static const auto* const kDigit = new std::vector<Range>(unicode_perl_class('d'));
    static const auto* const kSpace = new std::vector<Range>(unicode_perl_class('s'));
    static const auto* const kWord = new std::vector<Range>(unicode_perl_class('w'));
    const std::vector<Range>& set = which == 'd' ? *kDigit : which == 's' ? *kSpace : *kWord;
    out.insert(out.end(), set.begin(), set.end());
    return;
  }
  switch (which) {
    case 'd':
      out.push_back({'0', '9'});
      break;
    case 'w':
      out.push_back({'0', '9'});
      out.push_back({'A', 'Z'});
      out.push_back({'_', '_'});
      out.push_back({'a', 'z'});
      break;
    default:  // 's': tab, line feed, vertical tab, form feed, carriage return, space
      out.push_back({0x09, 0x0D});
      out.push_back({0x20, 0x20});
      break;
  }
}

namespace {

// The properties of strings, by their long names.
[[nodiscard]] std::string_view string_property_refusal(UProperty property) noexcept {
  switch (property) {
    case UCHAR_BASIC_EMOJI:
      return "property of strings Basic_Emoji is not supported";
    case UCHAR_EMOJI_KEYCAP_SEQUENCE:
      return "property of strings Emoji_Keycap_Sequence is not supported";
    case UCHAR_RGI_EMOJI_MODIFIER_SEQUENCE:
      return "property of strings RGI_Emoji_Modifier_Sequence is not supported";
    case UCHAR_RGI_EMOJI_FLAG_SEQUENCE:
      return "property of strings RGI_Emoji_Flag_Sequence is not supported";
    case UCHAR_RGI_EMOJI_TAG_SEQUENCE:
      return "property of strings RGI_Emoji_Tag_Sequence is not supported";
    case UCHAR_RGI_EMOJI_ZWJ_SEQUENCE:
      return "property of strings RGI_Emoji_ZWJ_Sequence is not supported";
    case UCHAR_RGI_EMOJI:
      return "property of strings RGI_Emoji is not supported";
    default:
      return {};
  }
}

}  // namespace

PropertyResult append_unicode_property(std::string_view name, std::vector<Range>& out) {
  // "name=value" or "name:value" selects a value of a named property; a lone name is a general
  // category, a script, a binary property, or one of Any, ASCII and Assigned.
  std::size_t sep = std::string_view::npos;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '=' || name[i] == ':') {
      if (sep != std::string_view::npos) return {};
      sep = i;
    } else if (!is_name_char(name[i])) {
      return {};
    }
  }
  const std::string_view prop = name.substr(0, sep);
  const std::string_view value =
      sep == std::string_view::npos ? std::string_view{} : name.substr(sep + 1);
  if (prop.empty() || (sep != std::string_view::npos && value.empty())) {
    return {};
  }
  // A property of strings is refused by name, whatever value follows it.
  const std::string prop8(prop);
  const std::string_view refusal = string_property_refusal(u_getPropertyEnum(prop8.c_str()));
  if (!refusal.empty()) return {PropertyLookup::OfStrings, refusal};
  const std::u16string prop16(prop.begin(), prop.end());
  const std::u16string value16(value.begin(), value.end());
  USetPtr set(uset_openEmpty());
  UErrorCode status = U_ZERO_ERROR;
  uset_applyPropertyAlias(set.get(), prop16.data(), static_cast<std::int32_t>(prop16.size()),
                          value16.data(), static_cast<std::int32_t>(value16.size()), &status);
  if (U_FAILURE(status)) return {};
  // Any other set that holds strings is refused too rather than narrowed to its code points.
  if (uset_getItemCount(set.get()) != uset_getRangeCount(set.get())) {
    return {PropertyLookup::OfStrings, "property of strings is not supported"};
  }
  const std::vector<Range> ranges = ranges_of(set.get());
  out.insert(out.end(), ranges.begin(), ranges.end());
  return {PropertyLookup::Found, {}};
}

}  // namespace velquarix::regex::detail
