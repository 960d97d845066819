/*
 * Parses URI references into views over the input, checks each component's characters (RFC 3986,
 * plus RFC 3987 non-ASCII characters), and writes URIs in a normal form. parse_uri_reference
 * splits off the scheme, then the fragment, then the query, and last the authority and path,
 * validating each one as it goes; parse_absolute_uri also demands a scheme. normalize_parsed_uri
 * lower-cases the scheme and host, normalises percent-encodings, drops a default port and removes
 * dot segments. resolve_uri builds a target view from a base and a reference and then normalises
 * it. classify_canonical_uri runs the same tests without building a string.
 */
#include "core/primitives/uri_normalize.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/primitives/utf8.hpp"

// One linear pass per component for parsing and for the canonical-form test; normalisation adds
// one pass for dot-segment removal. Parsing and classification only take views of the input.

namespace velquarix {
namespace {

constexpr bool is_alpha(unsigned char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool is_digit(unsigned char c) noexcept {
  return c >= '0' && c <= '9';
}
constexpr bool is_hex(unsigned char c) noexcept {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr bool is_upper(unsigned char c) noexcept {
  return c >= 'A' && c <= 'Z';
}
// Only the ASCII letters A to Z change; bytes at or above 0x80 pass through unchanged, so UTF-8 in
// a host keeps its case.
constexpr char to_lower(unsigned char c) noexcept {
  return static_cast<char>(is_upper(c) ? c + ('a' - 'A') : c);
}
// Assumes a hexadecimal digit: any other byte falls through to the upper-case branch.
constexpr unsigned hex_value(unsigned char c) noexcept {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
constexpr bool is_unreserved(unsigned char c) noexcept {
  return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
constexpr bool is_sub_delim(unsigned char c) noexcept {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}

// ASCII characters a component admits besides unreserved, sub-delims and percent-encodings.
enum Extra : unsigned {
  // Bit flags that are combined into per-component masks; the value 16 that kAsciiClass uses for
  // unreserved and sub-delim characters must stay clear of all of them.
  kNone = 0,
  kColon = 1,
  kAt = 2,
  kSlash = 4,
  kQuestion = 8,
};
// Paths admit ':', '@' and '/', and queries and fragments also admit '?'. Userinfo admits only ':'
// and a registered-name host admits none of them.
constexpr unsigned kPathExtras = kColon | kAt | kSlash;
constexpr unsigned kQueryExtras = kPathExtras | kQuestion;

bool is_ucschar(std::uint32_t cp) noexcept {
  if (cp >= 0xA0 && cp <= 0xD7FF) return true;
  if (cp >= 0xF900 && cp <= 0xFDCF) return true;
  if (cp >= 0xFDF0 && cp <= 0xFFEF) return true;
  // Planes 1 to 14 minus each plane's last two code points and the start of plane 14.
  if (cp >= 0x10000 && cp <= 0xEFFFD) {
    // Rejects the last two code points of each plane, e.g. 0x1FFFE and 0x1FFFF; the line after it
    // excludes 0xE0000 to 0xE0FFF.
    if ((cp & 0xFFFF) > 0xFFFD) return false;
    return cp < 0xE0000 || cp >= 0xE1000;
  }
  return false;
}

bool is_iprivate(std::uint32_t cp) noexcept {
  return (cp >= 0xE000 && cp <= 0xF8FF) || (cp >= 0xF0000 && cp <= 0xFFFFD) ||
         (cp >= 0x100000 && cp <= 0x10FFFD);
}

// `len` comes from a nonzero utf8_sequence_length, and any length other than 2 or 3 is decoded as
// four bytes. Example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
std::uint32_t decode_code_point(std::string_view s, std::size_t pos, std::size_t len) noexcept {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  switch (len) {
    case 2:
      return (std::uint32_t{b(0)} & 0x1F) << 6 | (b(1) & 0x3F);
    case 3:
      return (std::uint32_t{b(0)} & 0x0F) << 12 | (std::uint32_t{b(1)} & 0x3F) << 6 | (b(2) & 0x3F);
    default:
      return (std::uint32_t{b(0)} & 0x07) << 18 | (std::uint32_t{b(1)} & 0x3F) << 12 |
             (std::uint32_t{b(2)} & 0x3F) << 6 | (b(3) & 0x3F);
  }
}

// For each ASCII character: bit 4 when it is unreserved or a sub-delim, else the `Extra` bit
// naming it (0 for a character no component admits bare). One table load per character instead
// of a chain of comparisons.
constexpr std::array<std::uint8_t, 128> kAsciiClass = [] {
  std::array<std::uint8_t, 128> table{};
  for (unsigned c = 0; c < 128; ++c) {
    const auto u = static_cast<unsigned char>(c);
    if (is_unreserved(u) || is_sub_delim(u)) {
      // 16 is a bit above every Extra flag, so one mask test covers both the always-allowed
      // characters and the extras.
      table[c] = 16;
    } else if (c == ':') {
      table[c] = kColon;
    } else if (c == '@') {
      table[c] = kAt;
    } else if (c == '/') {
      table[c] = kSlash;
    } else if (c == '?') {
      table[c] = kQuestion;
    }
  }
  return table;
}();

// Whether every character of `s` is allowed: unreserved, sub-delims, the extras, well-formed
// percent-encodings, and non-ASCII characters from RFC 3987's ucschar (plus iprivate in queries).
bool valid_component(std::string_view s, unsigned extras, bool allow_private) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // A '%' needs two characters after it: "ab%4" fails here, before any index past the end is
      // read.
      if (s.size() - i < 3) return false;
      if (!is_hex(static_cast<unsigned char>(s[i + 1])) ||
          !is_hex(static_cast<unsigned char>(s[i + 2]))) {
        return false;
      }
      i += 3;
      continue;
    }
    if (c < 0x80) {
      // ':' has class kColon, so it passes in a path but fails in a host, whose mask is 16 only;
      // characters such as space, '#' or '[' have class 0 and fail everywhere.
      if ((kAsciiClass[c] & (16 | extras)) == 0) return false;
      ++i;
      continue;
    }
    // Non-ASCII bytes must form valid UTF-8 whose code point is a ucschar, or a private-use
    // character where the caller allows it.
    const std::size_t len = utf8_sequence_length(s, i);
    if (len == 0) return false;
    const std::uint32_t cp = decode_code_point(s, i, len);
    if (!is_ucschar(cp) && !(allow_private && is_iprivate(cp))) return false;
    i += len;
  }
  return true;
}

bool valid_scheme(std::string_view s) noexcept {
  // The first character must be a letter, which also rejects an empty scheme such as the one in
  // ":x".
  if (s.empty() || !is_alpha(static_cast<unsigned char>(s[0]))) return false;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// dec-octet of RFC 3986: no leading zeros, at most 255.
bool valid_dec_octet(std::string_view s) noexcept {
  if (s.empty() || s.size() > 3) return false;
  for (const char c : s) {
    if (!is_digit(static_cast<unsigned char>(c))) return false;
  }
  // "0" passes and "01" fails; with at most three digits, v stays at or below 999 and cannot
  // overflow.
  if (s.size() > 1 && s[0] == '0') return false;
  unsigned v = 0;
  for (const char c : s) v = v * 10 + static_cast<unsigned>(c - '0');
  return v <= 255;
}

bool valid_ipv4(std::string_view s) noexcept {
  // Exactly four octets separated by three dots: "1.2.3" fails at the third part, which has no
  // dot, and "1.2.3.4.5" fails at the fourth, which still has one.
  for (int part = 0; part < 4; ++part) {
    const std::size_t dot = s.find('.');
    if (part < 3) {
      if (dot == std::string_view::npos || !valid_dec_octet(s.substr(0, dot))) return false;
      s.remove_prefix(dot + 1);
    } else if (dot != std::string_view::npos || !valid_dec_octet(s)) {
      return false;
    }
  }
  return true;
}

// IPv6address of RFC 3986: eight 16-bit groups, or fewer with exactly one "::" standing for at
// least one group; the last 32 bits may be written as an IPv4 address.
bool valid_ipv6(std::string_view s) noexcept {
  std::size_t i = 0;
  int groups = 0;
  bool compressed = false;
  // A leading "::" counts as the one compression, and "::" alone is a complete address.
  if (s.starts_with("::")) {
    compressed = true;
    i = 2;
    if (i == s.size()) return true;
  }
  while (true) {
    std::size_t end = s.find(':', i);
    if (end == std::string_view::npos) end = s.size();
    const std::string_view token = s.substr(i, end - i);
    // Empty tokens reject a single leading colon (":1") and a third colon (":::").
    if (token.empty()) return false;
    if (token.find('.') != std::string_view::npos) {
      // An IPv4 tail ends the address and counts as two groups.
      if (end != s.size() || !valid_ipv4(token)) return false;
      groups += 2;
      break;
    }
    if (token.size() > 4) return false;
    for (const char c : token) {
      if (!is_hex(static_cast<unsigned char>(c))) return false;
    }
    ++groups;
    if (groups > 8) return false;
    if (end == s.size()) break;
    // A second "::" fails, as in "1::2::3".
    if (end + 1 < s.size() && s[end + 1] == ':') {
      if (compressed) return false;
      compressed = true;
      i = end + 2;
      if (i == s.size()) break;
    } else {
      i = end + 1;
      // A single trailing colon, as in "1:", fails.
      if (i == s.size()) return false;
    }
  }
  return compressed ? groups <= 7 : groups == 8;
}

// IP-literal content: IPv6address or IPvFuture ("v" 1*HEXDIG "." 1*( unreserved / sub-delims /
// ":" )).
bool valid_ip_literal(std::string_view s) noexcept {
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) {
    const std::size_t dot = s.find('.');
    // "v" must be followed by at least one hex digit (dot >= 2), a dot and at least one more
    // character.
    if (dot == std::string_view::npos || dot < 2 || dot + 1 == s.size()) return false;
    for (std::size_t i = 1; i < dot; ++i) {
      if (!is_hex(static_cast<unsigned char>(s[i]))) return false;
    }
    for (std::size_t i = dot + 1; i < s.size(); ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (!is_unreserved(c) && !is_sub_delim(c) && c != ':') return false;
    }
    return true;
  }
  return valid_ipv6(s);
}

bool all_digits(std::string_view s) noexcept {
  for (const char c : s) {
    if (!is_digit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Fills the authority fields of `u` as it goes. On a false return they are partly set, and the
// caller discards `u`.
bool parse_authority(std::string_view a, UriView& u) noexcept {
  u.authority = a;
  std::string_view host_port = a;
  // Userinfo ends at the first '@'. A later '@' stays in the host part, where validation with no
  // extras rejects it.
  if (const std::size_t at = a.find('@'); at != std::string_view::npos) {
    u.userinfo = a.substr(0, at);
    if (!valid_component(*u.userinfo, kColon, false)) return false;
    host_port = a.substr(at + 1);
  }
  if (!host_port.empty() && host_port[0] == '[') {
    const std::size_t close = host_port.find(']');
    if (close == std::string_view::npos) return false;
    if (!valid_ip_literal(host_port.substr(1, close - 1))) return false;
    // The host keeps its brackets, so a normalised IP literal is written back as it was, apart
    // from case.
    u.host = host_port.substr(0, close + 1);
    const std::string_view after = host_port.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      u.port = after.substr(1);
    }
  } else {
    // The last colon separates the port: in "h:1:2" the host "h:1" then fails, because a host
    // admits no colon.
    const std::size_t colon = host_port.rfind(':');
    if (colon == std::string_view::npos) {
      u.host = host_port;
    } else {
      u.host = host_port.substr(0, colon);
      u.port = host_port.substr(colon + 1);
    }
    if (!valid_component(u.host, kNone, false)) return false;
  }
  return !u.port || all_digits(*u.port);
}

// A port equal to the registered default port of the scheme, compared by value.
bool is_default_port(std::string_view scheme, std::string_view port) noexcept {
  if (port.empty()) return false;
  while (port.size() > 1 && port[0] == '0') port.remove_prefix(1);
  std::string_view want;
  const auto scheme_is = [&](std::string_view name) {
    if (scheme.size() != name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
      // The scheme is compared without regard to case, so "HTTP" with port 80 is a default port
      // too.
      if (to_lower(static_cast<unsigned char>(scheme[i])) != name[i]) return false;
    }
    return true;
  };
  if (scheme_is("http") || scheme_is("ws")) {
    want = "80";
  } else if (scheme_is("https") || scheme_is("wss")) {
    want = "443";
  } else if (scheme_is("ftp")) {
    want = "21";
  } else {
    return false;
  }
  return port == want;
}

// Appends `s` with percent-encodings normalised (upper-case digits; unreserved ASCII decoded) and,
// for hosts, ASCII letters in lower case.
void append_pct_normalized(std::string& out, std::string_view s, bool lower) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // A '%' with fewer than two characters after it is copied as plain text.
    if (c == '%' && s.size() - i >= 3) {
      const auto v =
          static_cast<unsigned char>(hex_value(static_cast<unsigned char>(s[i + 1])) * 16 +
                                     hex_value(static_cast<unsigned char>(s[i + 2])));
      // "%7e" becomes "~" and "%2f" becomes "%2F"; in a host, "%41" is decoded to 'A' and then
      // lowered to 'a'.
      if (is_unreserved(v)) {
        out.push_back(lower ? to_lower(v) : static_cast<char>(v));
      } else {
        out.push_back('%');
        out.push_back(kHex[v >> 4]);
        out.push_back(kHex[v & 0xF]);
      }
      i += 3;
      continue;
    }
    out.push_back(lower ? to_lower(c) : static_cast<char>(c));
    ++i;
  }
}

// Whether append_pct_normalized would reproduce `s` unchanged.
bool pct_normalized(std::string_view s, bool lower) noexcept {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '%' && s.size() - i >= 3) {
      const auto d1 = static_cast<unsigned char>(s[i + 1]);
      const auto d2 = static_cast<unsigned char>(s[i + 2]);
      // Lower-case hex digits, as in "%2f", are not normalised.
      if ((!is_digit(d1) && !is_upper(d1)) || (!is_digit(d2) && !is_upper(d2))) return false;
      if (is_unreserved(static_cast<unsigned char>(hex_value(d1) * 16 + hex_value(d2)))) {
        return false;
      }
      // Together with the loop's ++i this skips all three characters of the encoding.
      i += 2;
      continue;
    }
    if (lower && is_upper(c)) return false;
  }
  return true;
}

// RFC 3986 5.2.4.
std::string remove_dot_segments(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  const auto pop_segment = [&out] {
    const std::size_t slash = out.rfind('/');
    // Drops the last '/' and all after it; output without a slash becomes empty.
    out.resize(slash == std::string::npos ? 0 : slash);
  };
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      // Removes two characters so that the "/" before the next segment stays in the input.
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../")) {
      in.remove_prefix(3);
      pop_segment();
    } else if (in == "/..") {
      in = "/";
      pop_segment();
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // Copies the next segment together with its leading '/', up to but not including the
      // following '/'.
      const std::size_t end = in.find('/', in[0] == '/' ? 1 : 0);
      const std::size_t take = end == std::string_view::npos ? in.size() : end;
      out.append(in.substr(0, take));
      in.remove_prefix(take);
    }
  }
  return out;
}

bool has_dot_segment(std::string_view path) noexcept {
  std::size_t start = 0;
  // `<=` also checks the empty segment after a trailing slash: "a/." is true and "a/.b" is false.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view seg = path.substr(start, end - start);
    if (seg == "." || seg == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

std::optional<UriView> parse_uri_reference(std::string_view text) noexcept {
  UriView u;
  std::string_view rest = text;
  // "a:b" has scheme "a", "./a:b" has none because '/' comes first, and "1a:b" is rejected, since
  // a colon in the first segment would be read as ending a scheme.
  if (const std::size_t k = text.find_first_of(":/?#");
      k != std::string_view::npos && text[k] == ':') {
    // A colon before any "/", "?" or "#" ends a scheme; a relative reference may not have one in
    // its first segment.
    if (!valid_scheme(text.substr(0, k))) return std::nullopt;
    u.scheme = text.substr(0, k);
    rest = text.substr(k + 1);
  }
  // The fragment is split off before the query, so a '?' after '#' stays in the fragment.
  if (const std::size_t h = rest.find('#'); h != std::string_view::npos) {
    u.fragment = rest.substr(h + 1);
    if (!valid_component(*u.fragment, kQueryExtras, false)) return std::nullopt;
    rest = rest.substr(0, h);
  }
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    u.query = rest.substr(q + 1);
    // Only the query admits private-use characters.
    if (!valid_component(*u.query, kQueryExtras, true)) return std::nullopt;
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    const std::string_view after = rest.substr(2);
    const std::size_t slash = after.find('/');
    // Query and fragment are already removed, so the authority runs up to the first '/' and no
    // further. The path keeps that '/', and with no slash the path is empty.
    if (!parse_authority(after.substr(0, slash), u)) return std::nullopt;
    u.path = slash == std::string_view::npos ? std::string_view{} : after.substr(slash);
  } else {
    u.path = rest;
  }
  if (!valid_component(u.path, kPathExtras, false)) return std::nullopt;
  return u;
}

std::optional<UriView> parse_absolute_uri(std::string_view text) noexcept {
  auto u = parse_uri_reference(text);
  if (!u || !u->scheme) return std::nullopt;
  return u;
}

// Percent-encodings are normalised before dot segments are removed, so "/a/%2E%2E/b" becomes
// "/a/../b" and then "/b". Dot segments are removed only when there is a scheme; a relative
// reference keeps them.
std::string normalize_parsed_uri(const UriView& uri) {
  std::string out;
  if (uri.scheme) {
    for (const char c : *uri.scheme) out.push_back(to_lower(static_cast<unsigned char>(c)));
    out.push_back(':');
  }
  if (uri.authority) {
    out.append("//");
    if (uri.userinfo) {
      append_pct_normalized(out, *uri.userinfo, false);
      out.push_back('@');
    }
    append_pct_normalized(out, uri.host, true);
    if (uri.port && !(uri.scheme && is_default_port(*uri.scheme, *uri.port))) {
      out.push_back(':');
      out.append(*uri.port);
    }
  }
  std::string path;
  append_pct_normalized(path, uri.path, false);
  if (uri.scheme) path = remove_dot_segments(path);
  // Without an authority a path may not begin with "//": "/." keeps the first segment a segment.
  if (!uri.authority && path.starts_with("//")) out.append("/.");
  out.append(path);
  if (uri.query) {
    out.push_back('?');
    append_pct_normalized(out, *uri.query, false);
  }
  if (uri.fragment) {
    out.push_back('#');
    append_pct_normalized(out, *uri.fragment, false);
  }
  return out;
}

// Yields nothing when the text is not an absolute URI.
std::optional<std::string> normalize_uri(std::string_view text) {
  const auto u = parse_absolute_uri(text);
  if (!u) return std::nullopt;
  return normalize_parsed_uri(*u);
}

std::optional<std::string> resolve_uri(const UriView& base, const UriView& reference) {
  if (!base.scheme) return std::nullopt;
  const UriView& r = reference;
  const bool bare = !r.scheme && !r.authority && r.path.empty() && !r.query;
  // A base without authority and with a path that does not start with '/', such as "mailto:a@b",
  // only accepts a reference that has a fragment at most or is empty.
  if (!r.scheme && !base.authority && !base.path.starts_with('/') && !bare) return std::nullopt;

  UriView t;
  std::string path;
  if (r.scheme) {
    // A reference with a scheme is taken whole, whatever the base's scheme; only its dot segments
    // are removed.
    t = r;
    path = remove_dot_segments(r.path);
  } else {
    if (r.authority) {
      t.authority = r.authority;
      t.userinfo = r.userinfo;
      t.host = r.host;
      t.port = r.port;
      path = remove_dot_segments(r.path);
      t.query = r.query;
    } else {
      if (r.path.empty()) {
        path = base.path;
        // An empty reference path keeps the base path, and keeps the base query unless the
        // reference has one.
        t.query = r.query ? r.query : base.query;
      } else if (r.path.starts_with('/')) {
        path = remove_dot_segments(r.path);
        t.query = r.query;
      } else {
        // Merge (RFC 3986 5.2.3), then remove dot segments.
        std::string merged;
        if (base.authority && base.path.empty()) {
          merged = "/";
        } else if (const std::size_t slash = base.path.rfind('/');
                   slash != std::string_view::npos) {
          merged = base.path.substr(0, slash + 1);
        }
        merged.append(r.path);
        path = remove_dot_segments(merged);
        t.query = r.query;
      }
      t.authority = base.authority;
      t.userinfo = base.userinfo;
      t.host = base.host;
      t.port = base.port;
    }
    t.scheme = base.scheme;
  }
  // The base's fragment is never carried over.
  t.fragment = r.fragment;
  // t.path views the local string `path`, which stays alive until normalize_parsed_uri has copied
  // it into its result.
  t.path = path;
  return normalize_parsed_uri(t);
}

UriCanonicalForm classify_canonical_uri(std::string_view text) noexcept {
  const auto u = parse_absolute_uri(text);
  if (!u) return UriCanonicalForm::NotAbsolute;
  // Any fragment, even an empty one, makes the text not canonical.
  if (u->fragment) return UriCanonicalForm::NotCanonical;
  for (const char c : *u->scheme) {
    if (is_upper(static_cast<unsigned char>(c))) return UriCanonicalForm::NotCanonical;
  }
  if (u->authority) {
    if (u->userinfo && !pct_normalized(*u->userinfo, false)) return UriCanonicalForm::NotCanonical;
    if (!pct_normalized(u->host, true)) return UriCanonicalForm::NotCanonical;
    if (u->port && is_default_port(*u->scheme, *u->port)) return UriCanonicalForm::NotCanonical;
  }
  if (!pct_normalized(u->path, false)) return UriCanonicalForm::NotCanonical;
  // The normal form of a path without authority that starts with "/.//" keeps that "/." (see
  // normalize_parsed_uri); any other dot segment would be removed.
  const std::string_view path =
      !u->authority && u->path.starts_with("/.//") ? u->path.substr(2) : u->path;
  if (has_dot_segment(path)) return UriCanonicalForm::NotCanonical;
  // The query is checked only for percent-encodings; letter case is kept there, as in
  // normalisation.
  if (u->query && !pct_normalized(*u->query, false)) return UriCanonicalForm::NotCanonical;
  return UriCanonicalForm::Canonical;
}

}  // namespace velquarix
