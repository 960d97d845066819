// The translation is one pass over code points with one flag, `in_class`. Each step looks at the
// character (and for an escape the next one) and appends a fixed piece of text; nothing looks
// back. The output grows through `Out`, which reserves fallibly and doubles, so a long pattern
// costs amortised linear time and a refused allocation is an error, not an abort.

#include "core/frontend/pattern/ecma_translate.hpp"

#include <algorithm>
#include <limits>

#include "core/ir/ecma_regex_scan.hpp"
#include "core/primitives/fallible_reserve.hpp"
#include "core/primitives/utf8.hpp"

namespace velquarix {
namespace {

constexpr std::string_view kSubsetMessage = "unsupported ECMA regex subset";
constexpr std::string_view kBudgetMessage =
    "ECMA regex pattern exceeds a layered compilation budget";
constexpr std::string_view kAllocationMessage = "regex assertion lowering allocation";

// "." outside a class: any character but the four ECMA-262 line terminators.
constexpr std::string_view kEcmaDot = "[^\\n\\r\\x{2028}\\x{2029}]";
constexpr std::string_view kAnyChar = "(?s:.)";
// "\s" and "\S" outside a class.
constexpr std::string_view kSpaceClass =
    "[\\x09-\\x0D\\x20\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}"
    "\\x{3000}\\x{FEFF}]";
constexpr std::string_view kNonSpaceClass =
    "[^\\x09-\\x0D\\x20\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}"
    "\\x{3000}\\x{FEFF}]";
static_assert(kSpaceClass.substr(1, kSpaceClass.size() - 2) == kEcmaWhitespaceList);
static_assert(kNonSpaceClass.substr(2, kNonSpaceClass.size() - 3) == kEcmaWhitespaceList);
static_assert(kEcmaWhitespaceList.size() == 92);
// A class that no character satisfies: the complement of every scalar value.
constexpr std::string_view kNoChar = "[^\\x{0}-\\x{10FFFF}]";

// The 24 characters whose escape means the same to ECMA-262 and to the engine, in and out of a
// class.
constexpr bool passes_escaped(char e) noexcept {
  return std::string_view("$()*+./?P[\\]^fnprtuvx{|}").find(e) != std::string_view::npos;
}

EngineError allocation_error() {
  return EngineError::make(ErrorCode::InternalLimitExceeded, Stage::L2, kAllocationMessage);
}

// Growable output whose every growth is a fallible reservation.
class Out {
 public:
  [[nodiscard]] bool append(std::string_view piece) noexcept {
    if (piece.size() > text_.capacity() - text_.size()) {
      const std::size_t need = text_.size() + piece.size();
      if (need < text_.size()) return false;
      const std::size_t doubled = text_.capacity() > std::numeric_limits<std::size_t>::max() / 2
                                      ? need
                                      : 2 * text_.capacity();
      if (!try_reserve(text_, std::max({need, doubled, std::size_t{64}}))) return false;
    }
    text_.append(piece);  // capacity suffices: cannot throw
    return true;
  }
  [[nodiscard]] std::string take() noexcept { return std::move(text_); }

 private:
  std::string text_;
};

// Value of four hexadecimal digits at text[pos], or -1.
long hex4(std::string_view text, std::size_t pos) noexcept {
  if (text.size() < pos + 4) return -1;
  long v = 0;
  for (std::size_t i = pos; i < pos + 4; ++i) {
    const char c = text[i];
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return -1;
    }
    v = v * 16 + d;
  }
  return v;
}

// The code point of a "\uHHHH\uHHHH" surrogate pair whose first backslash is at text[pos], or 0.
std::uint32_t surrogate_pair_at(std::string_view text, std::size_t pos) noexcept {
  if (text.size() < pos + 12 || text[pos + 6] != '\\' || text[pos + 7] != 'u') return 0;
  const long high = hex4(text, pos + 2);
  const long low = hex4(text, pos + 8);
  if (high < 0xD800 || high > 0xDBFF || low < 0xDC00 || low > 0xDFFF) return 0;
  return 0x10000 + ((static_cast<std::uint32_t>(high) - 0xD800) << 10) +
         (static_cast<std::uint32_t>(low) - 0xDC00);
}

// "\x{H...}" for a code point.
std::string_view braced_hex(std::uint32_t cp, char (&buf)[12]) noexcept {
  constexpr char kDigits[] = "0123456789ABCDEF";
  char digits[8];
  std::size_t n = 0;
  do {
    digits[n++] = kDigits[cp & 0xF];
    cp >>= 4;
  } while (cp != 0);
  std::size_t len = 0;
  buf[len++] = '\\';
  buf[len++] = 'x';
  buf[len++] = '{';
  while (n > 0) buf[len++] = digits[--n];
  buf[len++] = '}';
  return std::string_view(buf, len);
}

// The text an escape becomes, or the observed text of its refusal. `consumed` is 2 unless a
// surrogate pair took twelve characters.
struct EscapeStep {
  std::string_view text;
  std::string_view refusal;  // non-empty: refused
  std::size_t consumed = 2;
};

constexpr EscapeStep emit(std::string_view text, std::size_t consumed = 2) noexcept {
  return EscapeStep{text, {}, consumed};
}
constexpr EscapeStep refuse(std::string_view observed) noexcept {
  return EscapeStep{{}, observed, 2};
}

EscapeStep translate_escape(std::string_view pattern, std::size_t pos, bool in_class,
                            char (&buf)[12]) noexcept {
  if (pos + 1 >= pattern.size()) return refuse("trailing regex escape");
  const char e = pattern[pos + 1];
  if (static_cast<unsigned char>(e) >= 0x80) return refuse("non-ASCII identity escape");
  constexpr std::string_view kNegatedInClass = "negated shorthand inside a class";
  constexpr std::string_view kIdentity = "identity escape under Unicode pattern semantics";
  switch (e) {
    case 'd':
      return emit(in_class ? "0-9" : "[0-9]");
    case 'D':
      return in_class ? refuse(kNegatedInClass) : emit("[^0-9]");
    case 'w':
      return emit(in_class ? "0-9A-Z_a-z" : "[0-9A-Z_a-z]");
    case 'W':
      return in_class ? refuse(kNegatedInClass) : emit("[^0-9A-Z_a-z]");
    case 's':
      return emit(in_class ? kEcmaWhitespaceList : kSpaceClass);
    case 'S':
      return in_class ? refuse(kNegatedInClass) : emit(kNonSpaceClass);
    case 'b':
      // Inside a class ECMA-262 reads a backspace; the engine refuses "\b" there.
      return in_class ? emit("\\x08") : refuse("word-boundary assertion");
    case 'a':
      // The engine reads BEL, ECMA-262 in Unicode mode refuses the escape.
      return refuse(kIdentity);
    case 'u':
      // A pair of surrogate escapes is one character to ECMA-262; the engine would refuse each
      // half. A lone surrogate is left for the engine to refuse.
      if (const std::uint32_t cp = surrogate_pair_at(pattern, pos); cp != 0) {
        return emit(braced_hex(cp, buf), 12);
      }
      return emit(pattern.substr(pos, 2));
    default:
      break;
  }
  if (passes_escaped(e) || in_class) return emit(pattern.substr(pos, 2));
  return refuse(kIdentity);
}

// Byte length of the character at pattern[pos]; a byte that starts no well-formed sequence counts
// as one character (the engine refuses it later).
std::size_t char_length(std::string_view pattern, std::size_t pos) noexcept {
  const std::size_t len = utf8_sequence_length(pattern, pos);
  return len == 0 ? 1 : len;
}

}  // namespace

EngineError ecma_subset_error(std::string_view observed) {
  return EngineError::make(ErrorCode::Unsupported, Stage::L2, kSubsetMessage)
      .with_observed(observed);
}

Result<std::string> translate_ecma_regex_body(std::string_view pattern) {
  Out out;
  bool in_class = false;
  std::size_t pos = 0;
  const std::size_t n = pattern.size();
  while (pos < n) {
    std::string_view piece;
    std::size_t consumed = 1;
    char buf[12];
    const char c = pattern[pos];
    if (pattern.substr(pos).starts_with("[\\s\\S]")) {
      piece = kAnyChar;
      consumed = 6;
    } else if (c == '.') {
      piece = in_class ? std::string_view(".") : kEcmaDot;
    } else if (c == '[') {
      if (in_class) {
        piece = "\\[";  // the engine would open a nested class
      } else if (pattern.substr(pos).starts_with("[]")) {
        piece = kNoChar;  // the engine would read the "]" as a member
        consumed = 2;
      } else if (pattern.substr(pos).starts_with("[^]")) {
        piece = kAnyChar;
        consumed = 3;
      } else {
        piece = "[";
        in_class = true;
      }
    } else if (c == ']') {
      piece = "]";
      in_class = false;
    } else if (c == '\\') {
      const EscapeStep step = translate_escape(pattern, pos, in_class, buf);
      if (!step.refusal.empty()) return fail(ecma_subset_error(step.refusal));
      piece = step.text;
      consumed = step.consumed;
    } else {
      consumed = char_length(pattern, pos);
      piece = pattern.substr(pos, consumed);
    }
    if (!out.append(piece)) return fail(allocation_error());
    pos += consumed;
  }
  return out.take();
}

Result<std::string> translate_ecma_pattern(std::string_view pattern, bool no_tail) {
  std::string_view body = pattern;
  bool anchored_end = false;
  if (body.starts_with('^')) body.remove_prefix(1);
  // With a top-level "|" a final "$" belongs to the last alternative only; it stays in the body
  // as the engine's own end assertion.
  if (body.ends_with('$') && !has_top_level_alternation(body)) {
    std::size_t backslashes = 0;
    while (backslashes + 1 < body.size() && body[body.size() - 2 - backslashes] == '\\') {
      ++backslashes;
    }
    if (backslashes % 2 == 0) {
      body.remove_suffix(1);
      anchored_end = true;
    }
  }
  auto translated = translate_ecma_regex_body(body);
  if (!translated) return fail(std::move(translated.error()));
  Out out;
  const bool tail = !anchored_end && !no_tail;
  if (!out.append("(?:") || !out.append(*translated) || !out.append(")") ||
      (tail && !out.append(kAnyChar)) || (tail && !out.append("*"))) {
    return fail(allocation_error());
  }
  return out.take();
}

Result<void> check_ecma_pattern_budget(std::string_view pattern) {
  if (pattern.size() > kMaxEcmaPatternBytes) {
    return fail(
        EngineError::make(ErrorCode::InternalLimitExceeded, Stage::L2, kBudgetMessage)
            .with_limit(LimitKind::PatternInputBytes, pattern.size(), kMaxEcmaPatternBytes));
  }
  // At most 1 MiB of characters of weight at most 2: the sum cannot overflow.
  std::uint64_t weight = 1;
  for (std::size_t pos = 0; pos < pattern.size(); pos += char_length(pattern, pos)) {
    switch (pattern[pos]) {
      case '(':
      case ')':
      case '*':
      case '+':
      case '?':
      case '[':
      case ']':
      case '{':
      case '|':
      case '}':
        weight += 2;
        break;
      default:
        weight += 1;
        break;
    }
  }
  if (weight > kMaxEcmaPatternWeight) {
    return fail(EngineError::make(ErrorCode::InternalLimitExceeded, Stage::L2, kBudgetMessage)
                    .with_limit(LimitKind::PatternHirNodes, weight, kMaxEcmaPatternWeight));
  }
  return {};
}

Result<std::string> translate_ecma_body(std::string_view pattern) {
  if (auto budget = check_ecma_pattern_budget(pattern); !budget) {
    return fail(std::move(budget.error()));
  }
  auto translated = translate_ecma_regex_body(pattern);
  if (!translated) return fail(std::move(translated.error()));
  Out out;
  if (!out.append(kAnyChar) || !out.append("*?(?:") || !out.append(*translated) ||
      !out.append(")") || !out.append(kAnyChar) || !out.append("*")) {
    return fail(allocation_error());
  }
  return out.take();
}

}  // namespace velquarix
