#pragma once
// One queued position of the schema location walk, and the one way children enter the walk list.
//
// The walk keeps its own stack instead of recursing, so a deeply nested document costs heap memory
// (charged to the build budget) and never call-stack depth. The list keeps a running total of the
// allocated sizes of its queued pointers, so charging the list after every item costs O(1)
// instead of a re-sum over every queued item.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/diagnostics/engine_error.hpp"
#include "core/frontend/ast.hpp"
#include "core/frontend/resources/shared_string.hpp"

namespace velquarix {

// Which member names a schema's identifier and how its fragment is read.
//   Current: "$id"; a non-empty fragment is refused.
//   Legacy rules ("id" for draft-04 documents, "$id" for draft-06 and draft-07 documents): a
//   fragment is allowed; an identifier whose fragment is non-empty opens no resource, and a
//   plain-name fragment declares a static anchor.
struct IdentifierRules {
  std::string_view keyword = "$id";
  bool legacy = false;
};

struct WalkItem {
  // JSON Pointer of the position within its document ("" for the document root).
  std::string pointer;
  // JSON Pointer of the position relative to the root of its resource ("" at a resource root).
  std::string relative_pointer;
  // The subschema: an object or a boolean.
  AstNode node;
  // The base URI inherited from the parent position; null when there is none.
  SharedString base_uri;
  // The resource the parent position belongs to.
  std::uint32_t resource = 0;
  // Resources opened by identifiers on the way from the walk's start.
  std::uint32_t depth = 0;
  // The root of a resource its caller already registered: its own identifier is not read.
  bool registered_root = false;
  // The identifier keyword and rules of the item's document.
  IdentifierRules rules;
};

// The walk's stack (last in, first out) with the running total of its queued pointers' allocated
// sizes. Items enter through `push_child_location` or `push_walk_item` and leave through
// `pop_walk_item`, which keep the total right.
struct WalkList {
  std::vector<WalkItem> items;
  std::uint64_t queued_pointer_bytes = 0;
};

// The allocated sizes of an item's two pointers, as the build estimate counts them.
[[nodiscard]] inline std::uint64_t walk_item_pointer_bytes(const WalkItem& item) noexcept {
  return static_cast<std::uint64_t>(item.pointer.capacity()) +
         static_cast<std::uint64_t>(item.relative_pointer.capacity());
}

// The context a parent position hands to its children.
struct WalkContext {
  SharedString base_uri;
  std::uint32_t resource = 0;
  std::uint32_t depth = 0;
  IdentifierRules rules;
};

// Appends an item as it is (a walk's starting position). Grows the list to the larger of twice its
// capacity and 4 when full; a refused growth fails with the size message and changes nothing.
[[nodiscard]] Result<void> push_walk_item(WalkList& list, WalkItem item);

// The child position {pointer + "/" + token, relative_pointer + "/" + token, child, the context's
// base URI, resource, depth and rules, not a registered root}, not yet queued, so that a caller
// can charge it first. `escaped_token` is taken as already escaped. Fails with the size message.
[[nodiscard]] Result<WalkItem> make_child_location(AstNode child, std::string_view pointer,
                                                   std::string_view relative_pointer,
                                                   std::string_view escaped_token,
                                                   const WalkContext& context);

// Appends the child position `make_child_location` makes. On failure (size message) the list is
// as it was.
[[nodiscard]] Result<void> push_child_location(WalkList& list, AstNode child,
                                               std::string_view pointer,
                                               std::string_view relative_pointer,
                                               std::string_view escaped_token,
                                               const WalkContext& context);

// The list's capacity once one more item is pushed: the push grows a full list.
[[nodiscard]] std::size_t walk_list_capacity_after_push(const WalkList& list) noexcept;

// Removes and returns the last item (the list must not be empty).
[[nodiscard]] WalkItem pop_walk_item(WalkList& list) noexcept;

}  // namespace velquarix
