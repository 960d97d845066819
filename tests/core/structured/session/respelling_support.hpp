#pragma once
// Other spellings of one JSON value, for the tests that hold the structured session to judging
// values: numbers written as a model emits them or in other notations, strings and keys with
// escapes (short ones, \u forms of ASCII, surrogate pairs for astral characters), and objects
// with their members in another order. Every function here keeps the value: a validator that
// reads the parsed document cannot tell the texts apart (from draft 6 on, where 1.0 is an
// integer; a draft-4 caller keeps integers as they are).

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/frontend/ast.hpp"
#include "core/frontend/json_schema/lowering_helpers.hpp"

namespace velquarix::test_support {

// A JSON number as a model emits it: an integral value as a plain integer ("1.0" and "1e2" are
// "1" and "100"), every other value as written.
inline std::string emitted_number(std::string_view text) {
  std::size_t i = 0;
  const bool negative = i < text.size() && text[i] == '-';
  if (negative) ++i;
  std::string digits;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') digits.push_back(text[i++]);
  long exponent = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      digits.push_back(text[i++]);
      --exponent;
    }
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool minus = false;
    if (text[i] == '+' || text[i] == '-') minus = text[i++] == '-';
    const std::string_view e = text.substr(i);
    if (e.size() > 6) return std::string(text);
    long value = 0;
    for (const char c : e) value = value * 10 + (c - '0');
    exponent += minus ? -value : value;
  }
  const std::size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return "0";
  digits.erase(0, first);
  while (digits.back() == '0') {
    digits.pop_back();
    ++exponent;
  }
  if (exponent < 0 || exponent > 400) return std::string(text);
  return (negative ? "-" : "") + digits + std::string(static_cast<std::size_t>(exponent), '0');
}

// Every number of a JSON text (outside strings) as `emitted_number` writes it.
inline std::string with_emitted_numbers(std::string_view text) {
  std::string out;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (in_string) {
      out.push_back(c);
      if (c == '\\' && i + 1 < text.size()) {
        out.push_back(text[i + 1]);
        i += 2;
        continue;
      }
      if (c == '"') in_string = false;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = true;
      out.push_back(c);
      ++i;
      continue;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t j = i + 1;
      while (j < text.size() &&
             std::string_view("0123456789.eE+-").find(text[j]) != std::string_view::npos) {
        ++j;
      }
      out += emitted_number(text.substr(i, j - i));
      i = j;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

// The re-spellings the transform may choose.
struct Respelling {
  bool numbers = true;   // non-integral values with another exponent
  bool integers = true;  // integral values as 1.0, 1e0, 10E-1 forms (never in draft 4)
  bool strings = true;   // escapes in strings and keys
  bool members = true;   // members in another order
};

namespace respelling_detail {

inline void put_hex4(std::string& out, std::uint32_t unit, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(digits[(unit >> shift) & 0xF]);
}

// The decoded UTF-8 `text` as a JSON string body in which each character is written in one of its
// spellings, chosen by `rng`.
inline void put_string(std::string_view text, std::mt19937_64& rng, bool respell,
                       std::string& out) {
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<std::uint8_t>(text[i]);
    const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    std::uint32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < n && i + k < text.size(); ++k) {
      cp = (cp << 6) | (static_cast<std::uint8_t>(text[i + k]) & 0x3F);
    }
    const bool must_escape = cp < 0x20 || cp == '"' || cp == '\\';
    const unsigned pick = respell ? static_cast<unsigned>(rng() % 3) : 0;
    if (pick == 0 && !must_escape) {
      out.append(text.substr(i, n));
    } else if (pick == 1 && (cp == '"' || cp == '\\' || cp == '/' || cp == '\b' || cp == '\f' ||
                             cp == '\n' || cp == '\r' || cp == '\t')) {
      out.push_back('\\');
      constexpr std::string_view kFrom = "\b\f\n\r\t";
      constexpr std::string_view kTo = "bfnrt";
      const std::size_t named = kFrom.find(static_cast<char>(cp));
      out.push_back(named == std::string_view::npos ? static_cast<char>(cp) : kTo[named]);
    } else {
      const bool upper = (rng() & 1) != 0;
      if (cp >= 0x10000) {
        const std::uint32_t v = cp - 0x10000;
        put_hex4(out, 0xD800 + (v >> 10), upper);
        put_hex4(out, 0xDC00 + (v & 0x3FF), upper);
      } else {
        put_hex4(out, cp, upper);
      }
    }
    i += n;
  }
  out.push_back('"');
}

// A number in another notation of the same value.
inline std::string put_number(std::string_view text, std::mt19937_64& rng, bool integers) {
  const std::string plain = emitted_number(text);
  const bool integral = plain.find_first_of(".eE") == std::string::npos;
  if (integral && !integers) return std::string(text);
  std::string sign;
  std::string digits = plain;
  if (integral) {
    if (!digits.empty() && digits[0] == '-') {
      sign = "-";
      digits.erase(0, 1);
    }
    switch (rng() % 4) {
      case 0:
        return sign + digits + ".0";
      case 1:
        return sign + digits + "e0";
      case 2:
        return sign + (digits == "0" ? "0" : digits + "0") + "E-1";
      default:
        return sign + digits + ".000e+0";
    }
  }
  // A non-integral value: "1.5" becomes "1.50e0"; one with an exponent keeps its text.
  return std::string(text) + (text.find_first_of("eE") == std::string_view::npos ? "0e0" : "");
}

inline void put_value(AstNode node, std::mt19937_64& rng, const Respelling& how,
                      std::string& out) {
  switch (node.tag()) {
    case AstTag::Null:
      out += "null";
      return;
    case AstTag::Bool:
      out += node.bool_value() ? "true" : "false";
      return;
    case AstTag::Number:
      out += how.numbers ? put_number(node.text(), rng, how.integers) : emitted_number(node.text());
      return;
    case AstTag::String:
      put_string(node.text(), rng, how.strings, out);
      return;
    case AstTag::Array: {
      out.push_back('[');
      for (std::size_t i = 0; i < node.size(); ++i) {
        if (i > 0) out.push_back(',');
        put_value(node.child(i), rng, how, out);
      }
      out.push_back(']');
      return;
    }
    case AstTag::Object: {
      std::vector<std::size_t> order(node.size());
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
      if (how.members) std::shuffle(order.begin(), order.end(), rng);
      out.push_back('{');
      for (std::size_t k = 0; k < order.size(); ++k) {
        if (k > 0) out.push_back(',');
        const AstMember m = node.member(order[k]);
        put_string(m.key, rng, how.strings, out);
        out.push_back(':');
        put_value(m.value, rng, how, out);
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace respelling_detail

// `node` written in another spelling of the same value, chosen by `rng`.
inline std::string respelled(AstNode node, std::mt19937_64& rng, const Respelling& how = {}) {
  std::string out;
  respelling_detail::put_value(node, rng, how, out);
  return out;
}

}  // namespace velquarix::test_support
