// Building a schema executable: the route decision, the backend, and the record around it. The
// essay on routing and sizes is in the header.

#include "core/runtime/schema_executable.hpp"

#include <new>
#include <utility>

#include "core/compile/compile_node.hpp"
#include "core/ir/canonical_hash.hpp"
#include "core/primitives/checked_math.hpp"
#include "core/routing/routing.hpp"
#include "core/runtime/detail/byte_dfa_retained_bytes.hpp"
#include "core/structured/plan/compile_structured_plan.hpp"

namespace velquarix {

namespace {

constexpr std::string_view kExecutableAllocation = "schema executable allocation";

EngineError allocation_error(std::string_view what) {
  return EngineError::make(ErrorCode::InternalLimitExceeded, Stage::L3, kExecutableAllocation)
      .with_observed(what);
}

// The root's routing value: its record's needs_structured, or 1 when the root has no record.
std::uint8_t root_route(const SchemaIR& ir) {
  const std::vector<RouteRecord>& routes = compute_routes(ir);
  return ir.root < routes.size() ? routes[ir.root].needs_structured : 1;
}

}  // namespace

Result<std::shared_ptr<const ExecutableBackend>> build_executable_backend(
    std::shared_ptr<const SchemaIR> ir) {
  const std::uint8_t route = root_route(*ir);
  try {
    if (route == 0) {
      Result<ByteDfa> dfa = compile_regular_ir(*ir);
      ir.reset();
      if (!dfa) return std::unexpected(std::move(dfa.error()));
      auto shared = std::make_shared<const ByteDfa>(std::move(*dfa));
      return std::make_shared<const ExecutableBackend>(ExecutableBackend{0, std::move(shared)});
    }
    auto plan = compile_structured_plan(std::move(ir));
    if (!plan) return std::unexpected(std::move(plan.error()));
    return std::make_shared<const ExecutableBackend>(
        ExecutableBackend{route == 1 ? std::uint64_t{1} : std::uint64_t{2}, std::move(*plan)});
  } catch (const std::bad_alloc&) {
    return std::unexpected(allocation_error("executable backend"));
  }
}

Result<std::shared_ptr<const SchemaExecutable>> build_schema_executable(
    std::shared_ptr<const SchemaIR> ir, SharedBytes semantic_bytes) {
  const Digest32 hash = compute_canonical_hash(*ir);
  auto backend = build_executable_backend(std::move(ir));
  if (!backend) return std::unexpected(std::move(backend.error()));
  try {
    return std::make_shared<const SchemaExecutable>(
        SchemaExecutable{std::move(*backend), std::move(semantic_bytes), hash});
  } catch (const std::bad_alloc&) {
    return std::unexpected(allocation_error("schema executable"));
  }
}

std::uint64_t executable_retained_size(const SchemaExecutable& executable) noexcept {
  using U = std::uint64_t;
  U backend = 0;
  if (executable.backend != nullptr) {
    if (const auto* dfa = executable.backend->dfa(); dfa != nullptr && *dfa != nullptr) {
      backend = detail::byte_dfa_retained_bytes(**dfa);
    } else if (const auto* plan = executable.backend->plan();
               plan != nullptr && *plan != nullptr && (*plan)->plan != nullptr) {
      backend = (*plan)->plan->retained_bytes;
      // The handle's shared mask store fills after the executable is sized, up to its cap:
      // the cache counts what it may come to hold.
      if ((*plan)->shared_masks != nullptr) {
        backend = saturating_add<U>(backend, (*plan)->shared_masks->retained_bound());
      }
    }
  }
  const U semantic = executable.semantic_bytes ? executable.semantic_bytes->size() : 0;
  return saturating_add<U>(saturating_add<U>(backend, semantic), kExecutableFixedBytes);
}

}  // namespace velquarix
