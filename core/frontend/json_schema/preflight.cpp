#include "core/frontend/json_schema/preflight.hpp"

#include <array>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/frontend/json_pointer.hpp"
#include "core/primitives/fallible_reserve.hpp"

namespace velquarix {
namespace {

constexpr std::string_view kSchemaKeyword = "$schema";
constexpr std::string_view kPreflightError = "schema preflight";

constexpr std::array<std::string_view, 3> kKnownHttpDialects = {
    "http://json-schema.org/draft-04/schema",
    "http://json-schema.org/draft-06/schema",
    "http://json-schema.org/draft-07/schema",
};
constexpr std::array<std::string_view, 2> kKnownHttpsDialects = {
    "https://json-schema.org/draft/2019-09/schema",
    "https://json-schema.org/draft/2020-12/schema",
};
static_assert(kKnownHttpDialects[0].size() == 38 && kKnownHttpsDialects[0].size() == 44);

// Meta-schema addresses without their scheme, in the order they are compared.
constexpr std::string_view kDraft07Address = "json-schema.org/draft-07/schema";
constexpr std::array<std::string_view, 3> kLegacyAddresses = {
    "json-schema.org/draft-03/schema",
    "json-schema.org/draft-04/schema",
    "json-schema.org/draft-06/schema",
};
static_assert(kDraft07Address.size() == 31);

[[nodiscard]] std::string_view strip_trailing_hashes(std::string_view text) noexcept {
  while (!text.empty() && text.back() == '#') text.remove_suffix(1);
  return text;
}

[[nodiscard]] EngineError preflight_error() {
  return EngineError::make(ErrorCode::InternalLimitExceeded, Stage::L1, kPreflightError);
}

// An open container of the walk and the position of its next child to visit. A frame stack is
// as deep as the document (at most the reader's nesting cap plus one), whatever its width.
struct WalkFrame {
  AstNode node;
  std::uint32_t next = 0;
};

// The pointer of the object being visited: one token per open container, the child last taken.
[[nodiscard]] std::string pointer_of(const std::vector<WalkFrame>& frames) {
  std::string pointer;
  for (const WalkFrame& f : frames) {
    const std::size_t i = f.next - 1;
    if (f.node.is_array()) {
      pointer = json_pointer_child(pointer, std::to_string(i));
    } else {
      pointer = json_pointer_child(pointer, f.node.member(i).key);
    }
  }
  return pointer;
}

// True when the node is an object whose first "$schema" is a string naming an unknown dialect.
[[nodiscard]] bool declares_unknown_dialect(AstNode node) noexcept {
  const auto uri = find_schema_uri(node);
  return uri && !is_known_dialect_uri(*uri);
}

}  // namespace

bool is_known_dialect_uri(std::string_view text) noexcept {
  const std::string_view rest = strip_trailing_hashes(text);
  if (rest.size() == 38) {
    for (const auto known : kKnownHttpDialects) {
      if (rest == known) return true;
    }
  } else if (rest.size() == 44) {
    for (const auto known : kKnownHttpsDialects) {
      if (rest == known) return true;
    }
  }
  return false;
}

std::optional<std::string_view> find_schema_uri(AstNode node) noexcept {
  if (!node.is_object()) return std::nullopt;
  for (const AstMember m : node.members()) {
    if (m.key != kSchemaKeyword) continue;
    if (!m.value.is_string()) return std::nullopt;
    return m.value.text();
  }
  return std::nullopt;
}

DraftFlags classify_legacy_draft(std::string_view text) noexcept {
  std::string_view rest = strip_trailing_hashes(text);
  if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  } else if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  }
  if (rest == kDraft07Address) return {.ref_overrides_siblings = true, .no_conditionals = false};
  for (const auto legacy : kLegacyAddresses) {
    if (rest == legacy) {
      return {.ref_overrides_siblings = true,
              .no_conditionals = true,
              .integer_by_spelling = legacy != kLegacyAddresses.back()};
    }
  }
  return {};
}

Result<std::optional<PreflightFinding>> schema_preflight(AstNode root) {
  // Depth-first, pre-order, document order. Instead of pushing every child with its own pointer,
  // each open container keeps a cursor to its next child: the visiting order is the same, memory
  // stays proportional to the depth, and a pointer text is built only for the one finding. (Owned
  // pointers per pending child would cost width times pointer length: a long key path above a
  // wide object would make that quadratic in the document's size.)
  try {
    const auto finding = [](std::string pointer) -> std::optional<PreflightFinding> {
      pointer.append("/").append(kSchemaKeyword);
      return PreflightFinding{std::move(pointer), std::string(kSchemaKeyword),
                              UnsupportedReason::UnsupportedKeyword};
    };
    if (declares_unknown_dialect(root)) return finding(std::string());
    std::vector<WalkFrame> frames;
    if (!try_reserve(frames, 4)) return std::unexpected(preflight_error());
    if (root.size() != 0) frames.push_back({root, 0});
    while (!frames.empty()) {
      WalkFrame& top = frames.back();
      if (top.next == top.node.size()) {
        frames.pop_back();
        continue;
      }
      const AstNode child = top.node.child(top.next++);
      if (declares_unknown_dialect(child)) return finding(pointer_of(frames));
      if (child.size() != 0) {
        if (frames.size() == frames.capacity() && !try_reserve(frames, frames.size() * 2)) {
          return std::unexpected(preflight_error());
        }
        frames.push_back({child, 0});
      }
    }
    return std::optional<PreflightFinding>{};
  } catch (const std::bad_alloc&) {
    return std::unexpected(preflight_error());
  } catch (const std::length_error&) {
    return std::unexpected(preflight_error());
  }
}

}  // namespace velquarix
