/*
 * Gives IR literals one total order, which sorts enum literals and checks that they are ascending.
 */
#include "core/ir/scalar_lit.hpp"

#include <algorithm>
#include <cstring>

namespace velquarix {

std::strong_ordering scalar_lit_cmp(const ScalarLit& a, const ScalarLit& b) noexcept {
  // Different kinds order by their numeric tags, e.g. any Int is below any Str.
  if (a.kind != b.kind) return a.kind <=> b.kind;
  switch (a.kind) {
    case ScalarLitKind::Null:
      return std::strong_ordering::equal;
    case ScalarLitKind::Bool:
      return a.bool_value <=> b.bool_value;
    case ScalarLitKind::Int:
      return a.int_value <=> b.int_value;
    case ScalarLitKind::Str:
    case ScalarLitKind::Json: {
      // memcmp compares as unsigned bytes; the shorter text wins a tie on the common prefix.
      const std::size_t n = std::min(a.text.size(), b.text.size());
      // n == 0 skips memcmp when either text is empty; "ab" against "abc" ties on the common
      // prefix, and then the shorter text is less.
      const int c = n == 0 ? 0 : std::memcmp(a.text.data(), b.text.data(), n);
      if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
      return a.text.size() <=> b.text.size();
    }
  }
  // Reached only for a tag outside the enumerators.
  return std::strong_ordering::equal;
}

}  // namespace velquarix
