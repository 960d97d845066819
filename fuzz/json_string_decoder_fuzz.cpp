// libFuzzer target for the JSON string character decoder, which reads model output byte by byte.
//
// Each input is taken as a string body s and checked against simdjson, a second JSON reader:
//  1. a fresh decoder takes every byte of s and ends at a character boundary exactly when
//     simdjson accepts the document "s" (s between two quotes);
//  2. then the characters the decoder returned, written as UTF-8, are the very bytes of
//     simdjson's string, and char_count is their number;
//  3. classify_token calls s plain or escaped exactly when the decoder takes every byte, and
//     plain exactly when, besides, s holds no backslash, ends at a boundary and has fewer than
//     65,536 characters.
//
// Build and run: fuzz/README.md. The entry point is a plain function, so the vocabulary unit tests
// also run it over seeds, their mutations and generated strings.

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "core/primitives/utf8.hpp"
#include "core/vocab/json_string_decoder.hpp"
#include "core/vocab/token_class.hpp"

namespace velquarix::json_string_fuzz {

struct DecoderRun {
  bool takes_all = false;    // no byte answered `invalid`
  bool at_boundary = false;  // and the decoder ended at a character boundary
  bool saw_backslash = false;
  std::uint64_t char_count = 0;
  std::string utf8;  // the returned characters, encoded
};

inline DecoderRun run_decoder(std::span<const std::uint8_t> s) {
  DecoderRun out;
  out.utf8.reserve(s.size());
  JsonStringDecoder d;
  for (const std::uint8_t b : s) {
    out.saw_backslash |= b == '\\';
    const std::uint32_t r = decode_string_byte(d, b);
    if (r == JsonStringDecoder::invalid) return out;
    if (r == JsonStringDecoder::needs_more) continue;
    std::uint8_t buf[4];
    out.utf8.append(reinterpret_cast<const char*>(buf), encode_utf8(r, buf));
  }
  out.takes_all = true;
  out.at_boundary = d.is_at_boundary();
  out.char_count = d.char_count;
  return out;
}

struct ReferenceRun {
  bool accepted = false;
  std::string text;  // the string simdjson decoded
};

inline ReferenceRun run_reference(std::span<const std::uint8_t> s) {
  static simdjson::dom::parser parser;
  std::string doc;
  doc.reserve(s.size() + 2);
  doc.push_back('"');
  doc.append(reinterpret_cast<const char*>(s.data()), s.size());
  doc.push_back('"');
  const simdjson::padded_string padded(doc);
  std::string_view text;
  ReferenceRun out;
  if (parser.parse(padded).get_string().get(text) == simdjson::SUCCESS) {
    out.accepted = true;
    out.text.assign(text);
  }
  return out;
}

inline std::uint64_t code_points(std::string_view utf8) {
  std::uint64_t n = 0;
  for (const char c : utf8) n += (static_cast<std::uint8_t>(c) & 0xC0) != 0x80;
  return n;
}

// Empty when the decoder agrees with the reference and the classifier; else what disagrees.
inline std::string_view check(std::span<const std::uint8_t> s) {
  const DecoderRun got = run_decoder(s);
  const ReferenceRun want = run_reference(s);
  const bool complete = got.takes_all && got.at_boundary;
  if (complete != want.accepted) return "acceptance differs from simdjson";
  if (complete) {
    if (got.utf8 != want.text) return "decoded characters differ from simdjson";
    if (got.char_count != code_points(want.text)) return "char_count differs from simdjson";
  }
  const TokenClass c = classify_token(s).token_class;
  const bool body = c == TokenClass::Plain || c == TokenClass::Escaped;
  if (body != got.takes_all) return "class disagrees with the decoder";
  const bool plain = got.takes_all && got.at_boundary && !got.saw_backslash &&
                     got.char_count < kPlainTokenCharLimit;
  if ((c == TokenClass::Plain) != plain) return "plain class disagrees with the decoder";
  return {};
}

}  // namespace velquarix::json_string_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!velquarix::json_string_fuzz::check({data, size}).empty()) __builtin_trap();
  return 0;
}
