// The product automaton.
//
// In: 1 to 256 ByteDfas, a ProductMode and the eager flag. Out: a GraphSpec. Entry point:
// product_automaton.
//
//  1. Checks: branch count, then (eager) the size estimate, then the work estimate, before
//     anything is allocated.
//  2. Breadth-first expansion from the tuple of start states. Tuples are interned in a table
//     numbered by discovery, so a state's id is also its place in the expansion order and the
//     queue is just the next id to expand. A state is stepped once per joint byte class of the
//     branches (bytes that every branch treats alike), classes in order of their smallest byte,
//     which discovers tuples in exactly the order a byte-by-byte loop would; its row is expanded
//     to single bytes, ascending, when it is written. The next tuples of all joint classes are
//     filled together, one pass over each component's row, instead of one row search per
//     component and class.
//  3. Pruning: a backward breadth-first search from the accepting states over reversed rows.
//  4. Output: the live states in id order, renumbered, with their transitions to live states.
//
// Work: O(T * (C * B + R)) for T reached tuples, C joint classes, B branches and R transitions
// per state, with T <= 65,536 and all transitions together <= 1,048,576. The C * B term is the
// bytes of the next tuples formed: kMaxProductWorkBytes bounds min(estimate, 65,536) * C * 4B
// before anything is built, so that a call is refused at once rather than after seconds.

#include "core/automaton/product.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "core/automaton/detail/growth.hpp"
#include "core/automaton/detail/id_sequence_table.hpp"
#include "core/automaton/detail/joint_byte_classes.hpp"
#include "core/gates/process_gates.hpp"
#include "core/primitives/checked_math.hpp"
#include "core/primitives/fallible_reserve.hpp"

namespace velquarix {

namespace {

using detail::grow;

constexpr std::string_view kProductCap = "product cap";

std::unexpected<EngineError> cap_error(std::string_view observed) {
  return fail(EngineError::make(ErrorCode::InternalLimitExceeded, Stage::L3, kProductCap)
                  .with_observed(observed));
}

std::unexpected<EngineError> limit_error(std::string_view observed, LimitKind kind,
                                         std::uint64_t value, std::uint64_t maximum) {
  return fail(EngineError::make(ErrorCode::InternalLimitExceeded, Stage::L3, kProductCap)
                  .with_observed(observed)
                  .with_limit(kind, value, maximum));
}

// Where a reached state's transitions were written while it was expanded.
struct ProductRows {
  std::vector<std::uint32_t> offsets;  // state i owns transitions[offsets[i] .. offsets[i + 1])
  std::vector<SpecTransition> transitions;
};

// Copies the transitions of one row whose targets are live, renumbered, in byte order.
Result<void> collect_live_edges(std::span<const SpecTransition> row,
                                std::span<const std::uint32_t> new_id, StateSpec& out) {
  std::size_t kept = 0;
  for (const SpecTransition& t : row) kept += new_id[t.target] != 0 ? 1 : 0;
  if (!try_reserve(out.transitions, kept)) return cap_error("product final row allocation");
  for (const SpecTransition& t : row) {
    if (new_id[t.target] != 0) out.transitions.push_back({t.byte, new_id[t.target] - 1});
  }
  return {};
}

// The id of `tuple`, numbering it (and so queueing it: ids are expanded in order) when it is
// new. A new tuple beyond the state cap is not stored; its id, 65,536, tells the caller.
Result<std::uint32_t> intern_product_tuple(detail::IdSequenceTable& tuples,
                                           std::span<const std::uint32_t> tuple) {
  using Outcome = detail::IdSequenceTable::Outcome;
  const auto found = tuples.intern(tuple, tuples.size() < kMaxProductStates);
  switch (found.outcome) {
    case Outcome::Found:
    case Outcome::Added:
      return found.id;
    case Outcome::PoolRefused:
      return cap_error("product tuple storage");
    case Outcome::IndexRefused:
      return cap_error("product tuple key");
  }
  return cap_error("product state index");
}

}  // namespace

std::uint64_t product_work_estimate(std::uint64_t state_estimate, std::uint64_t joint_classes,
                                    std::uint64_t branches) noexcept {
  // One tuple past the cap is still formed before the cap refuses it.
  const std::uint64_t tuples = std::min(state_estimate, kMaxProductStates + 1);
  const std::uint64_t tuple_bytes = saturating_mul(branches, std::uint64_t{4});
  return saturating_mul(saturating_mul(tuples, joint_classes), tuple_bytes);
}

bool product_accepts(ProductMode mode, std::span<const std::uint32_t> tuple,
                     std::span<const ByteDfa* const> branches) noexcept {
  const std::size_t k = std::min(tuple.size(), branches.size());
  std::size_t accepting = 0;
  for (std::size_t i = 0; i < k; ++i) accepting += branches[i]->is_accepting(tuple[i]) ? 1 : 0;
  switch (mode) {
    case ProductMode::All:
      return accepting == k;
    case ProductMode::Any:
      return accepting > 0;
    case ProductMode::Single:
      return accepting == 1;
    case ProductMode::Difference:
      return k > 0 && branches[0]->is_accepting(tuple[0]) && accepting == 1;
  }
  return false;
}

Result<GraphSpec> product_automaton(std::span<const ByteDfa* const> branches, ProductMode mode,
                                    bool eager) {
  auto permit = acquire_memory_permit(automaton_build_gate(), kProductPermitBytes);
  if (!permit) return fail(std::move(permit.error()));

  const std::size_t k = branches.size();
  if (k == 0) {
    return fail(ErrorCode::Malformed, Stage::L3, "a product automaton needs at least one branch");
  }
  if (k > kMaxProductBranches) {
    return limit_error("product branch count", LimitKind::ProductBranches, k, kMaxProductBranches);
  }

  // The size estimate: the product of the state counts, saturated.
  std::uint64_t estimate = 1;
  bool overflow = false;
  for (const ByteDfa* b : branches) {
    const auto next = checked_mul<std::uint64_t>(estimate, b->state_count());
    if (!next) {
      overflow = true;
      break;
    }
    estimate = *next;
  }
  if (overflow) estimate = std::numeric_limits<std::uint64_t>::max();
  if (eager) {
    if (overflow || estimate > kMaxProductStates) {
      return limit_error("product state estimate", LimitKind::ProductStates, estimate,
                         kMaxProductStates);
    }
    if (estimate > kEagerProductEstimate) {
      return limit_error("product edge estimate", LimitKind::ProductEdges, estimate * 256,
                         kMaxProductEdges);
    }
  }

  // The work estimate: every tuple that may be reached forms one next tuple per joint class.
  detail::JointByteClasses joint;
  for (const ByteDfa* b : branches) joint.refine(*b);
  const std::uint64_t work = product_work_estimate(estimate, joint.count(), k);
  if (work > kMaxProductWorkBytes) {
    return limit_error("product work estimate", LimitKind::ProductEdges, work,
                       kMaxProductWorkBytes);
  }

  const std::size_t h = static_cast<std::size_t>(
      std::max<std::uint64_t>(std::min<std::uint64_t>(estimate, kMaxProductStates), 1));
  std::vector<std::uint32_t> current;
  if (!try_reserve(current, k)) return cap_error("product start allocation");
  for (const ByteDfa* b : branches) current.push_back(b->start());
  detail::IdSequenceTable tuples;
  // The pool grows by doubling past this first reservation, so a call whose estimate is large
  // but whose reachable part is small does not claim the whole bound at once.
  if (!tuples.reserve_entries(std::max<std::size_t>(h, 4),
                              std::min<std::size_t>(h * k, std::size_t{1} << 20))) {
    return cap_error("product state allocation");
  }
  if (!tuples.reserve_index(h)) return cap_error("product index allocation");
  if (auto start = intern_product_tuple(tuples, current); !start) {
    return fail(std::move(start.error()));
  }
  std::vector<std::uint8_t> accepting;
  if (!try_reserve(accepting, h)) return cap_error("product acceptance allocation");
  ProductRows rows;
  if (!try_reserve(rows.offsets, h + 1)) return cap_error("product edge-row allocation");
  rows.offsets.push_back(0);

  std::vector<detail::OperandJointClasses> operand_classes;
  if (!try_reserve(operand_classes, k)) return cap_error("product tuple allocation");
  for (const ByteDfa* b : branches) operand_classes.emplace_back(joint, *b);
  const std::uint32_t classes = joint.count();
  // The next tuple of joint class g is grid[g * k .. (g + 1) * k).
  std::vector<std::uint32_t> grid;
  std::vector<std::uint8_t> alive;
  if (!try_resize(grid, std::size_t{classes} * k) || !try_resize(alive, classes)) {
    return cap_error("product tuple allocation");
  }
  // Per expanded state: the joint classes that lead somewhere, with their targets.
  std::array<std::pair<std::uint16_t, std::uint32_t>, 256> class_targets{};

  std::uint64_t edge_total = 0;
  for (std::size_t id = 0; id < tuples.size(); ++id) {
    const auto tuple = tuples.at(static_cast<std::uint32_t>(id));
    current.assign(tuple.begin(), tuple.end());  // the table may move while this state grows
    if (!grow(accepting, accepting.size() + 1) || !grow(rows.offsets, rows.offsets.size() + 1)) {
      return cap_error("product row growth");
    }
    accepting.push_back(product_accepts(mode, current, branches) ? 1 : 0);
    // A missing transition, a component outside its branch's states (an empty row) and a class
    // outside the branch's classes (no joint class lies in it) all leave the dead state.
    std::fill(grid.begin(), grid.end(), ByteDfa::kDead);
    std::fill(alive.begin(), alive.end(), std::uint8_t{0});
    for (std::size_t i = 0; i < k; ++i) {
      if (current[i] == ByteDfa::kDead) continue;
      for (const ByteDfaEdge& e : branches[i]->row(current[i])) {
        for (const std::uint16_t g : operand_classes[i].of(e.class_id)) {
          grid[std::size_t{g} * k + i] = e.target;
          alive[g] = 1;
        }
      }
    }
    std::uint32_t targets = 0;
    std::uint64_t row_bytes = 0;
    int state_cap_byte = -1;  // the smallest byte of the class that found a tuple too many
    for (std::uint32_t g = 0; g < classes; ++g) {
      if (alive[g] == 0) continue;
      const auto found =
          intern_product_tuple(tuples, std::span(grid).subspan(std::size_t{g} * k, k));
      if (!found) return fail(std::move(found.error()));
      if (*found >= kMaxProductStates) {
        state_cap_byte = joint.smallest(g);
        break;
      }
      class_targets[targets++] = {static_cast<std::uint16_t>(g), *found};
      row_bytes += joint.members(g).size();
    }
    // Byte by byte, each new tuple is interned before its transition is counted. When this
    // state finds a tuple too many, the edge budget still fails first if the transitions on the
    // bytes below that tuple's first byte already pass it.
    if (state_cap_byte >= 0) {
      std::uint64_t below = 0;
      for (std::uint32_t t = 0; t < targets; ++t) {
        for (const std::uint8_t b : joint.members(class_targets[t].first)) {
          below += b < state_cap_byte ? 1 : 0;
        }
      }
      if (edge_total + below > kMaxProductEdges) {
        return limit_error("product edge budget", LimitKind::ProductEdges, kMaxProductEdges + 1,
                           kMaxProductEdges);
      }
      return limit_error("product state cap", LimitKind::ProductStates, kMaxProductStates + 1,
                         kMaxProductStates);
    }
    if (edge_total + row_bytes > kMaxProductEdges) {
      return limit_error("product edge budget", LimitKind::ProductEdges, kMaxProductEdges + 1,
                         kMaxProductEdges);
    }
    edge_total += row_bytes;
    const std::size_t row_begin = rows.transitions.size();
    if (!grow(rows.transitions, row_begin + row_bytes)) return cap_error("product row growth");
    for (std::uint32_t t = 0; t < targets; ++t) {
      for (const std::uint8_t b : joint.members(class_targets[t].first)) {
        rows.transitions.push_back({b, class_targets[t].second});
      }
    }
    if (targets > 1) {
      std::sort(rows.transitions.begin() + static_cast<std::ptrdiff_t>(row_begin),
                rows.transitions.end(),
                [](const SpecTransition& a, const SpecTransition& b) { return a.byte < b.byte; });
    }
    rows.offsets.push_back(static_cast<std::uint32_t>(rows.transitions.size()));
  }
  const std::size_t n = tuples.size();
  current = {};
  grid = {};
  tuples = {};

  // Pruning: reversed rows, then a backward search from the accepting states.
  std::vector<std::uint32_t> reverse_offsets;
  if (!try_resize(reverse_offsets, n + 1)) return cap_error("product predecessor allocation");
  for (const SpecTransition& t : rows.transitions) reverse_offsets[t.target + 1] += 1;
  for (std::size_t s = 0; s < n; ++s) reverse_offsets[s + 1] += reverse_offsets[s];
  std::vector<std::uint32_t> sources;
  if (!try_resize(sources, rows.transitions.size())) {
    return cap_error("product reverse allocation");
  }
  {
    std::vector<std::uint32_t> cursor;
    if (!try_reserve(cursor, n)) return cap_error("product reverse row allocation");
    cursor.assign(reverse_offsets.begin(), reverse_offsets.end() - 1);
    for (std::size_t s = 0; s < n; ++s) {
      for (std::uint32_t i = rows.offsets[s]; i < rows.offsets[s + 1]; ++i) {
        sources[cursor[rows.transitions[i].target]++] = static_cast<std::uint32_t>(s);
      }
    }
  }
  std::vector<std::uint32_t> new_id;  // new number + 1; 0 for a state that is not live
  if (!try_resize(new_id, n)) return cap_error("product live allocation");
  std::vector<std::uint32_t> queue;
  if (!try_reserve(queue, n)) return cap_error("product live queue allocation");
  for (std::size_t s = 0; s < n; ++s) {
    if (accepting[s] != 0) {
      new_id[s] = 1;
      queue.push_back(static_cast<std::uint32_t>(s));
    }
  }
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const std::uint32_t s = queue[head];
    for (std::uint32_t i = reverse_offsets[s]; i < reverse_offsets[s + 1]; ++i) {
      if (new_id[sources[i]] == 0) {
        new_id[sources[i]] = 1;
        queue.push_back(sources[i]);  // each state once, within the reservation
      }
    }
  }
  queue = {};
  sources = {};
  reverse_offsets = {};

  // Renumbering in id order; state 0 reaches every state, so it is live whenever any state is.
  std::uint32_t live = 0;
  for (std::size_t s = 0; s < n; ++s) {
    if (new_id[s] != 0) new_id[s] = ++live;
  }
  GraphSpec out;
  out.start = 0;
  if (live == 0) {
    if (!try_resize(out.states, 1)) return cap_error("product final allocation");
    return out;
  }
  if (!try_reserve(out.states, live)) return cap_error("product final allocation");
  for (std::size_t s = 0; s < n; ++s) {
    if (new_id[s] == 0) continue;
    out.states.emplace_back();  // within the reservation
    out.states.back().accepting = accepting[s] != 0;
    const auto row =
        std::span(rows.transitions).subspan(rows.offsets[s], rows.offsets[s + 1] - rows.offsets[s]);
    if (auto r = collect_live_edges(row, new_id, out.states.back()); !r) {
      return fail(std::move(r.error()));
    }
  }
  return out;
}

}  // namespace velquarix
