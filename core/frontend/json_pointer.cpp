/*
 * Builds, checks and follows JSON Pointer texts over the flat tree of ast.hpp. Escaping counts "~"
 * and "/" first so every output string can be reserved at its exact length before anything is
 * written. Following a pointer first checks every escape, then walks one token at a time: array
 * tokens are parsed as decimal indices, and object tokens are compared with keys while being
 * unescaped. An optional PointerNavigationIndex caches sorted member positions of large objects,
 * keyed by node identity, and scanning takes over whenever that cache cannot be built.
 */
#include "core/frontend/json_pointer.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

#include "core/primitives/fallible_reserve.hpp"

namespace velquarix {
namespace {

// Each "~" or "/" becomes two bytes, so the result is the length plus one per such byte; "a/b~"
// gives 4 + 2 = 6.
std::size_t escaped_size(std::string_view token) noexcept {
  std::size_t escapes = 0;
  for (const char c : token) escapes += (c == '~' || c == '/') ? 1 : 0;
  return token.size() + escapes;
}

// Grows `out` with no size check of its own; callers reserve `escaped_size` bytes first. "a/b" is
// written as "a", "~1", "b", giving "a~1b".
void append_escaped_unchecked(std::string& out, std::string_view token) {
  // Runs without "~" or "/" (all of most member names) are appended whole.
  std::size_t start = 0;
  for (std::size_t i = 0; i < token.size(); ++i) {
    const char c = token[i];
    if (c != '~' && c != '/') continue;
    out.append(token.data() + start, i - start);
    out.append(c == '~' ? "~0" : "~1", 2);
    start = i + 1;
  }
  out.append(token.data() + start, token.size() - start);
}

std::unexpected<EngineError> navigation_error(std::string_view message) {
  return fail(ErrorCode::Malformed, Stage::L1, message);
}

// Whether an escaped token ("~0"/"~1" already checked) equals the raw key.
bool token_equals_key(std::string_view token, std::string_view key) noexcept {
  std::size_t k = 0;
  for (std::size_t i = 0; i < token.size(); ++i, ++k) {
    char c = token[i];
    if (c == '~') c = token[++i] == '0' ? '~' : '/';
    if (k >= key.size() || key[k] != c) return false;
  }
  return k == key.size();
}

// Three-way bytewise comparison of the decoded form of a valid escaped token with a key, in the
// order `std::string_view::compare` gives.
int compare_token_key(std::string_view token, std::string_view key) noexcept {
  std::size_t k = 0;
  for (std::size_t i = 0; i < token.size(); ++i, ++k) {
    char c = token[i];
    if (c == '~') c = token[++i] == '0' ? '~' : '/';
    if (k >= key.size()) return 1;
    const auto a = static_cast<unsigned char>(c);
    const auto b = static_cast<unsigned char>(key[k]);
    if (a != b) return a < b ? -1 : 1;
  }
  return k == key.size() ? 0 : -1;
}

bool escapes_valid(std::string_view token) noexcept {
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (token[i] != '~') continue;
    // A trailing "~" or "~2" fails. Skipping the digit after a valid escape lets "~01" pass, since
    // it decodes to "~" followed by "1".
    if (i + 1 >= token.size() || (token[i + 1] != '0' && token[i + 1] != '1')) return false;
    ++i;
  }
  return true;
}

}  // namespace

std::string json_pointer_child(std::string_view parent, std::string_view token) {
  std::string out;
  // Reserving the exact final size before appending means later appends do not reallocate.
  out.reserve(parent.size() + 1 + escaped_size(token));
  out.append(parent);
  out.push_back('/');
  append_escaped_unchecked(out, token);
  return out;
}

bool append_escaped_token(std::string& buffer, std::string_view token) noexcept {
  const std::size_t extra = escaped_size(token);
  // Checked before reserving so `size() + extra` cannot wrap; on either failure nothing has been
  // appended yet.
  if (extra > buffer.max_size() - buffer.size()) return false;
  if (!try_reserve(buffer, buffer.size() + extra)) return false;
  // Within the reservation: cannot throw. A token without "~" or "/" is appended as it is.
  if (extra == token.size()) {
    buffer.append(token);
  } else {
    append_escaped_unchecked(buffer, token);
  }
  return true;
}

Result<std::string> join_pointer_token(std::string_view pointer, std::string_view escaped_token) {
  std::string out;
  // Using `>=` rather than `>` leaves room for the "/" byte, so pointer + 1 + token never exceeds
  // `max_size()`.
  if (escaped_token.size() >= out.max_size() - pointer.size() ||
      !try_reserve(out, pointer.size() + 1 + escaped_token.size())) {
    return fail(ErrorCode::InternalLimitExceeded, Stage::L1,
                "schema resource size overflow or allocation failure");
  }
  out.append(pointer);
  out.push_back('/');
  out.append(escaped_token);
  return out;
}

Result<void> check_pointer_escapes(std::string_view pointer) {
  // The first byte is taken to be the leading "/" and skipped; the empty pointer has no tokens and
  // passes.
  if (!escapes_valid(pointer.substr(pointer.empty() ? 0 : 1))) {
    return fail(EngineError::make(ErrorCode::ReferenceResolution, Stage::L1,
                                  "JSON Pointer contains an invalid escape")
                    .with_observed(pointer));
  }
  return {};
}

const std::vector<std::uint32_t>* PointerNavigationIndex::sorted_members(AstNode object) noexcept {
  const auto id = object.identity();
  if (const auto found = objects_.find(id); found != objects_.end()) return &found->second;
  const std::size_t n = object.size();
  // Positions are stored as uint32_t, so larger objects are not indexed and the caller scans them
  // instead.
  if (n > std::numeric_limits<std::uint32_t>::max()) return nullptr;
  std::vector<std::uint32_t> order;
  if (!try_reserve(order, n)) return nullptr;
  for (std::size_t i = 0; i < n; ++i) order.push_back(static_cast<std::uint32_t>(i));
  std::sort(order.begin(), order.end(), [object](std::uint32_t a, std::uint32_t b) {
    const int c = object.member(a).key.compare(object.member(b).key);
    // Ties are broken by position, so among duplicate keys the first member in the document sorts
    // first, which keeps lookup consistent with the scan's first-match rule.
    return c != 0 ? c < 0 : a < b;
  });
  try {
    // `std::map` nodes do not move on later inserts, so the returned pointer stays valid while the
    // index lives.
    return &objects_.emplace(id, std::move(order)).first->second;
  } catch (...) {
    return nullptr;
  }
}

namespace {

// The first member of `object` whose key is the decoded `token`, if any.
std::optional<AstNode> find_member(AstNode object, std::string_view token,
                                   PointerNavigationIndex* index) {
  const std::vector<std::uint32_t>* sorted = nullptr;
  if (index != nullptr && object.size() >= PointerNavigationIndex::kIndexedMembers) {
    sorted = index->sorted_members(object);
  }
  if (sorted == nullptr) {
    for (const AstMember m : object.members()) {
      if (token_equals_key(token, m.key)) return m.value;
    }
    return std::nullopt;
  }
  // Finds the first position whose key is not less than the token. With duplicates sorted in
  // document order, this lands on the first member with that key.
  const auto it = std::lower_bound(sorted->begin(), sorted->end(), token,
                                   [object](std::uint32_t m, std::string_view t) {
                                     return compare_token_key(t, object.member(m).key) > 0;
                                   });
  if (it == sorted->end() || compare_token_key(token, object.member(*it).key) != 0) {
    return std::nullopt;
  }
  return object.member(*it).value;
}

Result<AstNode> navigate(AstNode root, std::string_view pointer, PointerNavigationIndex* index) {
  // The empty pointer names the whole document; "/" by contrast names the member whose key is
  // empty.
  if (pointer.empty()) return root;
  if (pointer.front() != '/') return navigation_error("document pointer is not absolute");
  // Every token is checked before any is applied, so a bad escape late in the text is reported
  // as such even when an earlier token would fail to match.
  if (!escapes_valid(pointer.substr(1))) {
    return navigation_error("document pointer escape is invalid");
  }
  AstNode node = root;
  std::size_t start = 1;
  while (true) {
    const std::size_t slash = pointer.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? pointer.size() : slash;
    const std::string_view token = pointer.substr(start, end - start);
    if (node.is_array()) {
      if (token.empty()) return navigation_error("document pointer array index is invalid");
      // "0" is accepted but "00" and "01" are refused. A "-" or "+" fails in the digit loop below.
      if (token.size() >= 2 && token.front() == '0') {
        return navigation_error("document pointer array index has a leading zero");
      }
      std::uint64_t index = 0;
      for (const char c : token) {
        if (c < '0' || c > '9') return navigation_error("document pointer array index is invalid");
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Ensures that `index * 10 + digit` cannot exceed the uint64 maximum. An index that large
        // fails here as invalid rather than as out of range.
        if (index > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
          return navigation_error("document pointer array index is invalid");
        }
        index = index * 10 + digit;
      }
      if (index >= node.size()) {
        return navigation_error("document pointer array index is out of range");
      }
      node = node.child(static_cast<std::size_t>(index));
    } else if (node.is_object()) {
      const auto found = find_member(node, token, index);
      if (!found) return navigation_error("document pointer object key is missing");
      node = *found;
    } else {
      return navigation_error("document pointer traverses a scalar");
    }
    // The last token has been applied. Otherwise the next token starts after this slash, so a
    // trailing "/" yields one more, empty, token.
    if (slash == std::string_view::npos) return node;
    start = slash + 1;
  }
}

}  // namespace

Result<AstNode> navigate_document_pointer(AstNode root, std::string_view pointer) {
  return navigate(root, pointer, nullptr);
}

Result<AstNode> navigate_document_pointer(AstNode root, std::string_view pointer,
                                          PointerNavigationIndex& index) {
  return navigate(root, pointer, &index);
}

}  // namespace velquarix
