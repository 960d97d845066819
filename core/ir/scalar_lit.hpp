#pragma once
// IR literals (enum members) and their one total order: kind first, then value.

#include <compare>
#include <cstdint>
#include <string>
#include <variant>

namespace velquarix {

enum class ScalarLitKind : std::uint8_t { Null = 0, Bool = 1, Int = 2, Str = 3, Json = 4 };

struct ScalarLit {
  ScalarLitKind kind = ScalarLitKind::Null;
  bool bool_value = false;     // Bool
  std::int64_t int_value = 0;  // Int
  std::string text;  // Str: the string's characters; Json: compact JSON of an array/object

  [[nodiscard]] static ScalarLit null() { return {}; }
  [[nodiscard]] static ScalarLit boolean(bool v) {
    ScalarLit l;
    l.kind = ScalarLitKind::Bool;
    l.bool_value = v;
    return l;
  }
  [[nodiscard]] static ScalarLit integer(std::int64_t v) {
    ScalarLit l;
    l.kind = ScalarLitKind::Int;
    l.int_value = v;
    return l;
  }
  [[nodiscard]] static ScalarLit str(std::string v) {
    ScalarLit l;
    l.kind = ScalarLitKind::Str;
    l.text = std::move(v);
    return l;
  }
  [[nodiscard]] static ScalarLit json(std::string v) {
    ScalarLit l;
    l.kind = ScalarLitKind::Json;
    l.text = std::move(v);
    return l;
  }
};

// Null < Bool < Int < Str < Json; within a kind: false < true, signed integers, texts bytewise by
// unsigned bytes with a proper prefix first.
[[nodiscard]] std::strong_ordering scalar_lit_cmp(const ScalarLit& a, const ScalarLit& b) noexcept;

inline bool operator==(const ScalarLit& a, const ScalarLit& b) noexcept {
  return scalar_lit_cmp(a, b) == std::strong_ordering::equal;
}

}  // namespace velquarix
