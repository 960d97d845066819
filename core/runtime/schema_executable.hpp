#pragma once
// SchemaExecutable: the compiled, vocabulary-independent form of one schema IR, shared read-only
// by everything made from that IR. It holds the backend (a byte automaton or a structured plan),
// the IR's wire envelope (its semantic bytes, the identity the caches key on) and the IR's
// canonical hash; it does not keep the IR itself.
//
// Routing. The root's route record decides the backend: `needs_structured` 0 compiles the whole
// IR to one ByteDfa (tag 0, Regular); any other value, or a root id outside the route table,
// builds a structured plan (tag 1 or 2, Structured, the tag keeping the root's routing value;
// consumers only ask whether the tag is 0). A root routed as foldable whose automaton then hits a
// compiler cap fails with that cap's error: there is no structured fallback, so the backend of an
// IR never depends on how close it came to a limit.
//
// Sizes. `executable_retained_size` is what the executable cache charges for keeping an
// executable: backend bytes + semantic bytes + 392 (the records' fixed parts: 56 + 176 + 160),
// saturating. Backend bytes are the automaton's record and arrays, or the plan's retained bytes
// plus what the plan handle's shared mask store may come to hold (its record and byte cap: it
// fills after the executable was sized). It reads lengths, capacities and the plan's own figure
// only, never walks the backend.
//
// Invariants of every executable built here:
//  1. `backend` is never null, and holds a non-null automaton (tag 0) or plan (tags 1, 2).
//  2. `semantic_bytes` is never null and is `encode_wire` of the IR the backend was built from;
//     the executable shares the caller's buffer rather than copying it.
//  3. `canonical_hash` is that IR's canonical hash.

#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "core/automaton/byte_dfa.hpp"
#include "core/diagnostics/engine_error.hpp"
#include "core/ir/schema_ir.hpp"
#include "core/primitives/blake3_digest.hpp"
#include "core/structured/plan/structured_plan.hpp"

namespace velquarix {

// An immutable byte string shared by atomic reference count.
using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// The executable's record sizes that its retained size counts on top of the backend and the
// semantic bytes.
inline constexpr std::uint64_t kExecutableFixedBytes = 56 + 176 + 160;

struct ExecutableBackend {
  // 0 Regular; 1 Structured, the root needs the structured backend and no child of it folds (or
  // the root has no route record); 2 Structured, every other structured root.
  std::uint64_t tag = 0;
  // Alternative 0 for tag 0, alternative 1 for tags 1 and 2.
  std::variant<std::shared_ptr<const ByteDfa>, std::shared_ptr<const StructuredPlanHandle>> payload;

  [[nodiscard]] bool is_regular() const noexcept { return tag == 0; }
  // The automaton of a Regular backend; null otherwise.
  [[nodiscard]] const std::shared_ptr<const ByteDfa>* dfa() const noexcept {
    return std::get_if<0>(&payload);
  }
  // The plan of a Structured backend; null otherwise.
  [[nodiscard]] const std::shared_ptr<const StructuredPlanHandle>* plan() const noexcept {
    return std::get_if<1>(&payload);
  }
};

struct SchemaExecutable {
  std::shared_ptr<const ExecutableBackend> backend;
  SharedBytes semantic_bytes;
  Digest32 canonical_hash{};
};

// Routes the IR by its root and builds the backend. Takes over the caller's share of the IR: it
// is released before returning on the byte-DFA road and handed to the plan compiler on the
// structured one. Errors are the called step's, unchanged: compile_regular_ir's (the first
// diagnostic, Unsupported L2; the compiler's caps) or compile_structured_plan's ("schema has
// unsupported diagnostics", Unsupported L3; the plan's caps); InternalLimitExceeded L3
// "schema executable allocation" when the shared record cannot be allocated.
[[nodiscard]] Result<std::shared_ptr<const ExecutableBackend>> build_executable_backend(
    std::shared_ptr<const SchemaIR> ir);

// The executable of `ir`, whose wire envelope the caller has already made (`semantic_bytes`, the
// buffer its cache key also shares). Computes the canonical hash, then the backend. Takes over
// the caller's share of the IR.
[[nodiscard]] Result<std::shared_ptr<const SchemaExecutable>> build_schema_executable(
    std::shared_ptr<const SchemaIR> ir, SharedBytes semantic_bytes);

// Backend bytes + length of the semantic bytes + 392, saturating at 2^64 - 1. Backend bytes: the
// automaton's arrays (detail/byte_dfa_retained_bytes.hpp) or the plan's `retained_bytes`.
[[nodiscard]] std::uint64_t executable_retained_size(const SchemaExecutable& executable) noexcept;

}  // namespace velquarix
