#pragma once
// The product automaton: several ByteDfas (its branches) run in lockstep over one input.
//
// A product state is the tuple of the branches' current states; a `ProductMode` over the
// branches' accepting flags decides whether it accepts. The reachable part of the product is
// explored breadth-first from the tuple of start states, bytes in ascending order, pruned to the
// states that can reach acceptance and written as a `GraphSpec` (start 0, states in order of
// discovery); `from_graph_spec` turns it into a ByteDfa.
//
// Caps (InternalLimitExceeded at L3, "product cap", with a limit): at most 256 branches
// (ProductBranches), 65,536 reached tuples (ProductStates) and 1,048,576 transitions
// (ProductEdges). Reached tuples are counted before pruning, so tuples that can never accept
// count too. With `eager`, a product whose size estimate (the product of the branches' state
// counts, dead states included) is above 4,096 is refused before anything is allocated. Every
// call is refused just as early (ProductEdges, "product work estimate") when the bytes of the
// next tuples it may form, min(size estimate, 65,537) * joint byte classes * 4 * branches, pass
// kMaxProductWorkBytes: that is what the expansion writes and hashes, so it bounds the call's time
// where the state and edge caps, met only while building, do not.
// The call holds a 64 MiB permit of the automaton-build gate for its whole run.

#include <cstdint>
#include <span>

#include "core/automaton/byte_dfa.hpp"
#include "core/automaton/graph.hpp"
#include "core/diagnostics/engine_error.hpp"

namespace velquarix {

// Which tuples accept. A branch's dead state, and a component outside the branch's states,
// count as not accepting.
enum class ProductMode : std::uint8_t {
  All = 0,         // every component accepts
  Any = 1,         // at least one component accepts
  Single = 2,      // exactly one component accepts
  Difference = 3,  // the first component accepts and no other does
};

inline constexpr std::uint64_t kMaxProductBranches = 256;
inline constexpr std::uint64_t kMaxProductStates = 65'536;
inline constexpr std::uint64_t kMaxProductEdges = 1'048'576;
inline constexpr std::uint64_t kEagerProductEstimate = 4'096;
inline constexpr std::uint64_t kProductPermitBytes = 67'108'864;
inline constexpr std::uint64_t kMaxProductWorkBytes = std::uint64_t{1} << 29;

// min(state_estimate, 65,537) * joint_classes * 4 * branches, saturated: the bytes of the next
// tuples a product may form.
[[nodiscard]] std::uint64_t product_work_estimate(std::uint64_t state_estimate,
                                                  std::uint64_t joint_classes,
                                                  std::uint64_t branches) noexcept;

// The product of `branches` under `mode`: the byte strings on which the final tuple of branch
// states satisfies `mode`. Every state of the result lies on a path to an accepting state; an
// empty language is one non-accepting state without transitions. No branches is Malformed ("a
// product automaton needs at least one branch").
[[nodiscard]] Result<GraphSpec> product_automaton(std::span<const ByteDfa* const> branches,
                                                  ProductMode mode, bool eager);

// Whether the tuple of branch states `tuple` accepts under `mode`; component i is read from
// branch i (the shorter of the two spans decides how many are read).
[[nodiscard]] bool product_accepts(ProductMode mode, std::span<const std::uint32_t> tuple,
                                   std::span<const ByteDfa* const> branches) noexcept;

}  // namespace velquarix
