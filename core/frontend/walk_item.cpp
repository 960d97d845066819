/*
 * Fills and drains the walk list and keeps queued_pointer_bytes equal to the summed pointer
 * capacities of its items. push_walk_item adds an item's bytes after placing it, and pop_walk_item
 * subtracts them after taking it out. The child helpers build an item from a parent's context
 * before it goes through the same push.
 */
#include "core/frontend/walk_item.hpp"

#include <algorithm>
#include <utility>

#include "core/frontend/json_pointer.hpp"
#include "core/frontend/resources/resource_errors.hpp"
#include "core/primitives/fallible_reserve.hpp"

namespace velquarix {
namespace {

// A list with room keeps its capacity, so the reserve does nothing. A full list doubles: 0 becomes
// 4, and a full 4 becomes 8.
std::size_t grown_capacity(const std::vector<WalkItem>& items) noexcept {
  if (items.size() < items.capacity()) return items.capacity();
  return std::max<std::size_t>(items.capacity() * 2, 4);
}

bool make_room(std::vector<WalkItem>& items) noexcept {
  return try_reserve(items, grown_capacity(items));
}

}  // namespace

std::size_t walk_list_capacity_after_push(const WalkList& list) noexcept {
  return grown_capacity(list.items);
}

Result<void> push_walk_item(WalkList& list, WalkItem item) {
  if (!make_room(list.items)) return resource_size_error();
  // The bytes are measured before the move, because the moved-from strings no longer hold their
  // buffers.
  const std::uint64_t bytes = walk_item_pointer_bytes(item);
  list.items.push_back(std::move(item));  // cannot throw: room was made
  list.queued_pointer_bytes += bytes;
  return {};
}

Result<WalkItem> make_child_location(AstNode child, std::string_view pointer,
                                     std::string_view relative_pointer,
                                     std::string_view escaped_token, const WalkContext& context) {
  // A failure in either join returns before anything is queued.
  auto child_pointer = join_pointer_token(pointer, escaped_token);
  if (!child_pointer) return fail(std::move(child_pointer.error()));
  auto child_relative = join_pointer_token(relative_pointer, escaped_token);
  if (!child_relative) return fail(std::move(child_relative.error()));
  WalkItem item;
  item.pointer = std::move(*child_pointer);
  item.relative_pointer = std::move(*child_relative);
  item.node = child;
  item.base_uri = context.base_uri;
  item.resource = context.resource;
  item.depth = context.depth;
  // Children are never registered roots, so the walk reads their own identifier.
  item.registered_root = false;
  item.rules = context.rules;
  return item;
}

Result<void> push_child_location(WalkList& list, AstNode child, std::string_view pointer,
                                 std::string_view relative_pointer, std::string_view escaped_token,
                                 const WalkContext& context) {
  auto item = make_child_location(child, pointer, relative_pointer, escaped_token, context);
  if (!item) return fail(std::move(item.error()));
  return push_walk_item(list, std::move(*item));
}

WalkItem pop_walk_item(WalkList& list) noexcept {
  WalkItem item = std::move(list.items.back());
  list.items.pop_back();
  // The popped item keeps the buffers it was pushed with, so this subtracts what the push added.
  list.queued_pointer_bytes -= walk_item_pointer_bytes(item);
  return item;
}

}  // namespace velquarix
