#include "platform/tokenizer/regex_cost.hpp"

#include <array>
#include <cstddef>
#include <limits>

namespace velquarix::tokenizer::detail {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) noexcept {
  return b > kMax - a ? kMax : a + b;
}

bool is_letter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// The position of the first `(?` followed by option letters (and '-') that include `letter`,
// wherever it stands; the pattern's length when there is none.
std::size_t first_option(std::string_view p, char letter) noexcept {
  for (std::size_t i = 0; i + 1 < p.size(); ++i) {
    if (p[i] != '(' || p[i + 1] != '?') continue;
    for (std::size_t j = i + 2; j < p.size() && (is_letter(p[j]) || p[j] == '-'); ++j) {
      if (p[j] == letter) return i;
    }
  }
  return p.size();
}

// One pass over a pattern; see regex_cost.hpp for what is charged and why each reading errs on
// the costly side.
class CostScan {
 public:
  explicit CostScan(std::string_view p) noexcept
      : p_(p), fold_from_(first_option(p, 'i')), extended_from_(first_option(p, 'x')) {}

  std::uint64_t run() noexcept {
    std::size_t i = 0;
    while (i < p_.size()) {
      const char c = p_[i];
      switch (c) {
        case '\\':
          i = escape(i);
          break;
        case '[':
          i = bracket_class(i);
          break;
        case '(':
          i = open_group(i);
          break;
        case ')':
          close_group();
          extend(i, 1);
          i += 1;
          break;
        case '|':
        case '*':
        case '+':
        case '?':
        case '.':
        case '^':
        case '$':
          cut();
          i += 1;
          break;
        case '{':
          i = interval_or_literal(i);
          break;
        case '#':
          if (i >= extended_from_) in_comment_ = true;
          extend(i, 1);
          i += 1;
          break;
        case '\n':
          in_comment_ = false;
          extend(i, 1);
          i += 1;
          break;
        default:
          extend(i, 1);
          i += 1;
          break;
      }
    }
    cut_always();
    return add_sat(total_, p_.size());
  }

 private:
  // Adds bytes [at, at + n) to the current literal run.
  void extend(std::size_t at, std::size_t n) noexcept {
    run_ += n;
    run_end_ = at + n;
  }
  void charge(std::uint64_t units) noexcept { total_ = add_sat(total_, units); }
  // Ends the current run where Oniguruma certainly ends its string node; not inside a comment.
  void cut() noexcept {
    if (!in_comment_) cut_always();
  }
  void cut_always() noexcept {
    // A run is case-insensitive when any of its bytes lies after the first `(?i`.
    if (run_ != 0 && run_end_ > fold_from_) {
      const std::uint64_t n = run_;
      charge(n > 0xFFFF'FFFFu ? kMax : n * n / kFoldRunDivisor);
    }
    run_ = 0;
  }
  bool folded(std::size_t at) const noexcept { return at >= fold_from_; }

  // A group's kind, kept for its closing parenthesis: capturing, look-around, atomic and absent
  // groups cut the run at both ends; non-capturing and option groups do not. Groups nested deeper
  // than the bits kept close without a cut.
  void push_group(bool cuts) noexcept {
    if (depth_ < kTrackedDepth) {
      auto& word = group_cuts_[depth_ / 64];
      const std::uint64_t bit = std::uint64_t{1} << (depth_ % 64);
      word = cuts ? (word | bit) : (word & ~bit);
    }
    depth_ += 1;
  }
  void close_group() noexcept {
    if (in_comment_ || depth_ == 0) return;
    depth_ -= 1;
    if (depth_ < kTrackedDepth && ((group_cuts_[depth_ / 64] >> (depth_ % 64)) & 1) != 0) cut();
  }

  std::size_t open_group(std::size_t i) noexcept {
    const std::size_t n = p_.size();
    if (in_comment_) {
      extend(i, 1);
      return i + 1;
    }
    if (i + 1 >= n || p_[i + 1] != '?') {
      cut();
      push_group(true);
      extend(i, 1);
      return i + 1;
    }
    if (i + 2 < n && p_[i + 2] == '#') {
      // A comment group ends at the first unescaped ')'; it joins the run around it.
      std::size_t j = i + 3;
      while (j < n && p_[j] != ')') j += p_[j] == '\\' ? 2 : 1;
      j = j < n ? j + 1 : n;
      extend(i, j - i);
      return j;
    }
    std::size_t j = i + 2;
    while (j < n && (is_letter(p_[j]) || p_[j] == '-')) ++j;
    if (j < n && p_[j] == ')' && j > i + 2) {  // (?imx-imx): options for the rest
      extend(i, j + 1 - i);
      return j + 1;
    }
    if (j < n && p_[j] == ':') {  // (?:...) and (?imx-imx:...)
      push_group(false);
      extend(i, j + 1 - i);
      return j + 1;
    }
    // Look-around, atomic, absent, named capture, conditional: a node of its own.
    cut();
    push_group(true);
    extend(i, 2);
    return i + 2;
  }

  // A well-formed interval {n}, {n,}, {,m} or {n,m} is a quantifier and cuts; anything else is a
  // literal '{'.
  std::size_t interval_or_literal(std::size_t i) noexcept {
    const std::size_t n = p_.size();
    std::size_t j = i + 1;
    std::size_t low = 0;
    std::size_t high = 0;
    while (j < n && is_digit(p_[j])) ++j, ++low;
    if (j < n && p_[j] == ',') {
      ++j;
      while (j < n && is_digit(p_[j])) ++j, ++high;
    }
    if (j < n && p_[j] == '}' && (low != 0 || high != 0)) {
      cut();
      return j + 1;
    }
    extend(i, 1);
    return i + 1;
  }

  // Skips a braced or bracketed tail: from `j`, when p_[j] is `open`, to just past `close`.
  std::size_t skip_delimited(std::size_t j, char open, char close) const noexcept {
    const std::size_t n = p_.size();
    if (j >= n || p_[j] != open) return j;
    while (j < n && p_[j] != close) ++j;
    return j < n ? j + 1 : n;
  }

  std::size_t escape(std::size_t i) noexcept {
    const std::size_t n = p_.size();
    if (i + 1 >= n) {
      extend(i, 1);
      return n;
    }
    std::size_t j = i + 2;
    switch (p_[i + 1]) {
      case 'p':
      case 'P':
        charge(kPropertyUnits);
        j = skip_delimited(j, '{', '}');
        break;
      case 'x':
        if (j < n && p_[j] == '{') {
          j = skip_delimited(j, '{', '}');
        } else {
          for (int k = 0; k < 2 && j < n && p_[j] != '\\'; ++k) ++j;
        }
        break;
      case 'u':
        for (int k = 0; k < 4 && j < n && p_[j] != '\\'; ++k) ++j;
        break;
      case 'C':
      case 'M':
        if (j < n && p_[j] == '-') j = control_operand(j + 1);
        break;
      case 'c':
        j = control_operand(j);
        break;
      case 'k':
      case 'g':
        // A back-reference or a subexpression call: its name or number, then a node of its own.
        cut();
        j = j < n && p_[j] == '\'' ? skip_delimited(j, '\'', '\'') : skip_delimited(j, '<', '>');
        extend(i, j - i);
        cut();
        return j;
      case 'b':
      case 'B':
      case 'A':
      case 'z':
      case 'Z':
      case 'G':
      case 'w':
      case 'W':
      case 's':
      case 'S':
      case 'd':
      case 'D':
      case 'h':
      case 'H':
      case 'X':
      case 'R':
      case 'N':
      case 'O':
      case 'K':
      case 'y':
      case 'Y':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        // Anchors, character types and back-references: never part of a string.
        cut();
        return j;
      default:
        break;  // an escaped literal
    }
    extend(i, j - i);
    return j;
  }

  // The character a control or meta escape applies to, itself possibly escaped.
  std::size_t control_operand(std::size_t j) const noexcept {
    const std::size_t n = p_.size();
    if (j >= n) return n;
    if (p_[j] == '\\') return j + 2 <= n ? j + 2 : n;
    return j + 1;
  }

  // A bracket class, nested classes and POSIX brackets included; its text stays in the run.
  std::size_t bracket_class(std::size_t i) noexcept {
    const std::size_t n = p_.size();
    const std::uint64_t class_units = folded(i) ? kFoldedClassUnits : kClassUnits;
    std::size_t depth = 0;
    std::size_t j = i;
    // Opens a class at j (p_[j] == '['): a leading '^', then a leading ']', are its members.
    const auto open = [&] {
      charge(class_units);
      if (j + 1 < n && p_[j + 1] == ':') charge(kPropertyUnits);
      depth += 1;
      j += 1;
      if (j < n && p_[j] == '^') ++j;
      if (j < n && p_[j] == ']') ++j;
    };
    open();
    while (j < n && depth != 0) {
      switch (p_[j]) {
        case '\\':
          if (j + 1 < n && (p_[j + 1] == 'p' || p_[j + 1] == 'P')) {
            charge(kPropertyUnits);
            j = skip_delimited(j + 2, '{', '}');
          } else {
            j += 2;
          }
          break;
        case '[':
          open();
          break;
        case ']':
          depth -= 1;
          j += 1;
          break;
        case '&':
          if (j + 1 < n && p_[j + 1] == '&') {
            charge(kClassIntersectionUnits);
            j += 2;
          } else {
            j += 1;
          }
          break;
        default:
          j += 1;
          break;
      }
    }
    if (j > n) j = n;
    extend(i, j - i);
    return j;
  }

  static constexpr std::size_t kTrackedDepth = 256;

  std::string_view p_;
  std::size_t fold_from_;
  std::size_t extended_from_;
  std::uint64_t total_ = 0;
  std::uint64_t run_ = 0;
  std::size_t run_end_ = 0;
  bool in_comment_ = false;
  std::size_t depth_ = 0;
  std::array<std::uint64_t, kTrackedDepth / 64> group_cuts_{};
};

}  // namespace

std::uint64_t regex_compile_cost(std::string_view pattern) noexcept {
  return CostScan(pattern).run();
}

}  // namespace velquarix::tokenizer::detail
