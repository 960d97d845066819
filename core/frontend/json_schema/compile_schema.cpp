#include "core/frontend/json_schema/compile_schema.hpp"

#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/frontend/json_schema/lower_local_schema.hpp"
#include "core/frontend/json_schema/preflight.hpp"
#include "core/frontend/resources/resource_entry.hpp"
#include "core/frontend/resources/schema_walk.hpp"

namespace velquarix {
namespace {

constexpr std::string_view kResourceRouting = "resource routing";

class SteadyClock final : public MonotonicClock {
 public:
  [[nodiscard]] std::chrono::nanoseconds now() const noexcept override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
  }
};

// Nanoseconds from `start` to `end`, or 0 when the clock went backwards.
[[nodiscard]] std::uint64_t elapsed_nanos(std::chrono::nanoseconds start,
                                          std::chrono::nanoseconds end) noexcept {
  if (end < start) return 0;
  return static_cast<std::uint64_t>(end.count()) - static_cast<std::uint64_t>(start.count());
}

// True when one member of the object, by its key and value, needs the resource machinery. In a
// draft-04 document a string "id" is an identifier as "$id" is elsewhere.
[[nodiscard]] bool needs_resources(const AstMember& m, bool draft04) noexcept {
  if (m.key == "$id" || m.key == "$anchor" || m.key == "$dynamicRef" || m.key == "$dynamicAnchor") {
    return true;
  }
  if (draft04 && m.key == "id" && m.value.is_string()) return true;
  if (m.key != "$ref" || !m.value.is_string()) return false;
  const std::string_view target = m.value.text();
  return target.empty() || target.front() != '#';
}

// The text as document 0 of an empty registry, without retrieval URI, under the default budgets.
Result<std::shared_ptr<const SchemaIR>> lower_on_resource_path(std::string_view text,
                                                               const LoweringOptions& options) {
  ResourceRegistry registry;
  registry.limits = default_resource_limits();
  return compile_schema_with_resources(text, std::nullopt, options, default_resource_limits(),
                                       std::move(registry));
}

}  // namespace

const MonotonicClock& steady_monotonic_clock() noexcept {
  // Leaked on purpose: never destroyed, so it outlives every caller.
  static const SteadyClock* const clock = new SteadyClock();
  return *clock;
}

Result<LoweringPath> choose_lowering_path(AstNode root) {
  // The identifier keyword the resource path's walk reads in this document.
  const auto schema_uri = find_schema_uri(root);
  const bool draft04 = schema_uri && identifier_rules_for_schema(*schema_uri).keyword == "id";
  std::vector<AstNode> stack;
  try {
    stack.push_back(root);
    while (!stack.empty()) {
      const AstNode node = stack.back();
      stack.pop_back();
      if (node.is_array()) {
        for (const AstNode element : node.elements()) stack.push_back(element);
      } else if (node.is_object()) {
        // All keys of an object are tested before any of its values is visited.
        for (const AstMember m : node.members()) {
          if (needs_resources(m, draft04)) return LoweringPath::Resource;
        }
        for (const AstMember m : node.members()) stack.push_back(m.value);
      }
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(
        EngineError::make(ErrorCode::InternalLimitExceeded, Stage::L1, kResourceRouting));
  } catch (const std::length_error&) {
    return std::unexpected(
        EngineError::make(ErrorCode::InternalLimitExceeded, Stage::L1, kResourceRouting));
  }
  return LoweringPath::Local;
}

Result<LoweredSchema> compile_schema(std::string_view text, const LoweringOptions& options) {
  return compile_schema(text, options, steady_monotonic_clock());
}

Result<LoweredSchema> compile_schema(std::string_view text, const LoweringOptions& options,
                                     const MonotonicClock& clock) {
  const auto read_start = clock.now();
  auto document = parse_document(text, kUnlimitedAstBudget, kUnlimitedAstBudget);
  if (!document) return std::unexpected(std::move(document.error()));
  LoweredSchema result;
  result.parse_nanos = elapsed_nanos(read_start, clock.now());
  const auto lower_start = clock.now();

  const AstNode root = document->root.root();
  auto finding = schema_preflight(root);
  if (!finding) return std::unexpected(std::move(finding.error()));
  LoweringPath path = LoweringPath::Local;
  if (!*finding) {
    auto chosen = choose_lowering_path(root);
    if (!chosen) return std::unexpected(std::move(chosen.error()));
    path = *chosen;
  }
  // The resource path reads the text again, under its budgets: the tree above served only the
  // preflight and the path choice.
  auto lowered = path == LoweringPath::Resource ? lower_on_resource_path(text, options)
                                                : lower_local_schema(root, options);
  if (!lowered) return std::unexpected(std::move(lowered.error()));
  result.ir = std::move(*lowered);
  result.lower_nanos = elapsed_nanos(lower_start, clock.now());
  return result;
}

}  // namespace velquarix
