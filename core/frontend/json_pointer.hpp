#pragma once
// JSON Pointer texts (RFC 6901): building them, checking their escapes and following one through a
// parsed document. A pointer is the empty text (the whole document) or a sequence of tokens each
// preceded by "/", with "~" written "~0" and "/" written "~1" inside a token. Array elements are
// named by their decimal index.
//
// Errors have stage L1 and no limit. Following a pointer allocates nothing: tokens are unescaped
// while they are compared.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/diagnostics/engine_error.hpp"
#include "core/frontend/ast.hpp"

namespace velquarix {

// parent + "/" + token, with every "~" of the token written "~0" and then every "/" written "~1"
// (so a "~1" made by the second step is never escaped again). Never fails.
[[nodiscard]] std::string json_pointer_child(std::string_view parent, std::string_view token);

// Appends `token` to `buffer` escaped as one pointer token ("/" as "~1", "~" as "~0"). False, with
// `buffer` unchanged, when the buffer cannot grow.
[[nodiscard]] bool append_escaped_token(std::string& buffer, std::string_view token) noexcept;

// pointer + "/" + token, the token taken as already escaped; the text is reserved at exactly its
// final length. A refused reservation fails with InternalLimitExceeded "schema resource size
// overflow or allocation failure".
[[nodiscard]] Result<std::string> join_pointer_token(std::string_view pointer,
                                                     std::string_view escaped_token);

// Checks that every "~" after the leading "/" is followed by "0" or "1"; otherwise
// ReferenceResolution "JSON Pointer contains an invalid escape", observed = the pointer.
[[nodiscard]] Result<void> check_pointer_escapes(std::string_view pointer);

// The node `pointer` names below `root` (the empty pointer names the root). Array indices are
// decimal without leading zeros or sign; object tokens name the first member with that key. Every
// failure is Malformed without pointer, keyword or observed text, with one of "document pointer is
// not absolute", "document pointer escape is invalid", "document pointer array index is invalid",
// "document pointer array index has a leading zero", "document pointer array index is out of
// range", "document pointer object key is missing", "document pointer traverses a scalar".
[[nodiscard]] Result<AstNode> navigate_document_pointer(AstNode root, std::string_view pointer);

// Key lookup for many navigations through the same large objects. An object with many members is
// indexed (its member positions sorted by key) the first time a navigation passes through it, so N
// pointers into N members of one object cost O(N log N) rather than N member scans. The index
// holds 4 bytes per member of each indexed object (the tree already holds far more per member)
// and is meant to live for one pass over one set of trees; it must not outlive them. When the
// index cannot be allocated, navigation falls back to scanning, with the same results.
class PointerNavigationIndex {
 public:
  PointerNavigationIndex() = default;
  PointerNavigationIndex(const PointerNavigationIndex&) = delete;
  PointerNavigationIndex& operator=(const PointerNavigationIndex&) = delete;

  // Objects with at least this many members are indexed; smaller ones are scanned.
  static constexpr std::size_t kIndexedMembers = 16;

  // The member positions of `object` (an Object of at least `kIndexedMembers` members) sorted by
  // key, ties in document order; null when the index cannot be built.
  [[nodiscard]] const std::vector<std::uint32_t>* sorted_members(AstNode object) noexcept;

 private:
  std::map<std::pair<const void*, std::uint32_t>, std::vector<std::uint32_t>> objects_;
};

// `navigate_document_pointer` with the same results, finding object members through `index`.
[[nodiscard]] Result<AstNode> navigate_document_pointer(AstNode root, std::string_view pointer,
                                                        PointerNavigationIndex& index);

}  // namespace velquarix
