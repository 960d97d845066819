/*
 * Holds the three process-wide gates in leaked once-only cells and routes every accessor,
 * configure call, stats query and acquire through them. gate_in fills an empty cell from its
 * defaults, and configure fills it from caller values. stats_of only reads a cell, so a stats
 * query never fixes a gate's policy. Whichever of gate_in and configure fills a cell first decides
 * that gate's policy for the rest of the process.
 */
#include "core/gates/process_gates.hpp"

#include <memory>

#include "core/primitives/once_cell.hpp"

namespace velquarix {
namespace {

using GateCell = OnceCell<std::unique_ptr<BuildMemoryGate>>;

// The values a gate is created with; the stage always comes from the defaults, even when configure
// supplies the counts.
struct GatePolicy {
  std::uint64_t max_concurrent;
  std::uint64_t byte_budget;
  Stage stage;
};

constexpr GatePolicy kVocabBuildDefaults{kVocabBuildGatePermits, kVocabBuildGateBytes,
                                         Stage::L4Bind};
constexpr GatePolicy kVocabServingDefaults{kVocabServingGatePermits, kVocabServingGateBytes,
                                           Stage::L4Bind};
constexpr GatePolicy kAutomatonBuildDefaults{kAutomatonBuildGatePermits, kAutomatonBuildGateBytes,
                                             Stage::L3};

// Leaked on purpose: the cells, and the gates in them, live until the process ends.
GateCell& vocab_build_cell() {
  // A heap cell that is never deleted, reached through a function-local static so it is built on
  // the first call.
  static GateCell* cell = new GateCell();
  return *cell;
}
GateCell& vocab_serving_cell() {
  static GateCell* cell = new GateCell();
  return *cell;
}
GateCell& automaton_build_cell() {
  static GateCell* cell = new GateCell();
  return *cell;
}

std::unique_ptr<BuildMemoryGate> make_gate(std::uint64_t max_concurrent, std::uint64_t byte_budget,
                                           Stage stage) {
  return std::make_unique<BuildMemoryGate>(BuildMemoryGate::kDefaultWaitTimeout, max_concurrent,
                                           byte_budget, stage);
}

// The lambda builds a gate only when the cell is empty; otherwise the existing gate is returned,
// whatever policy it was given.
BuildMemoryGate& gate_in(GateCell& cell, const GatePolicy& defaults) {
  return *cell.get_or_init(
      [&] { return make_gate(defaults.max_concurrent, defaults.byte_budget, defaults.stage); });
}

GateConfigOutcome configure(GateCell& cell, Stage stage, std::uint64_t max_concurrent,
                            std::uint64_t byte_budget) {
  // Zero counts are refused before the cell is touched: zero slots would refuse every request, and
  // a zero budget would admit only zero-byte requests.
  if (max_concurrent == 0 || byte_budget == 0) return GateConfigOutcome::InvalidGateConfig;
  // Cheap refusal without building a gate that would be discarded.
  if (cell.get() != nullptr) return GateConfigOutcome::GateAlreadyInitialized;
  // Another thread can install between the get() test and this call; a false from try_set then
  // reports that installation as already initialized.
  return cell.try_set(make_gate(max_concurrent, byte_budget, stage))
             ? GateConfigOutcome::Installed
             : GateConfigOutcome::GateAlreadyInitialized;
}

GateStats stats_of(const GateCell& cell) {
  const auto* gate = cell.get();
  // get() gives null for an empty cell and otherwise a pointer to the stored unique_ptr, hence the
  // double dereference.
  return gate == nullptr ? GateStats{} : (*gate)->stats();
}

}  // namespace

BuildMemoryGate& vocab_build_gate() {
  return gate_in(vocab_build_cell(), kVocabBuildDefaults);
}
BuildMemoryGate& vocab_serving_gate() {
  return gate_in(vocab_serving_cell(), kVocabServingDefaults);
}
BuildMemoryGate& automaton_build_gate() {
  return gate_in(automaton_build_cell(), kAutomatonBuildDefaults);
}

GateConfigOutcome configure_vocab_build_gate(std::uint64_t max_concurrent,
                                             std::uint64_t byte_budget) {
  // Only the counts come from the caller; the stage passed is the default one.
  return configure(vocab_build_cell(), kVocabBuildDefaults.stage, max_concurrent, byte_budget);
}
GateConfigOutcome configure_vocab_serving_gate(std::uint64_t max_concurrent,
                                               std::uint64_t byte_budget) {
  return configure(vocab_serving_cell(), kVocabServingDefaults.stage, max_concurrent, byte_budget);
}
GateConfigOutcome configure_automaton_build_gate(std::uint64_t max_concurrent,
                                                 std::uint64_t byte_budget) {
  return configure(automaton_build_cell(), kAutomatonBuildDefaults.stage, max_concurrent,
                   byte_budget);
}

GateStats vocab_build_gate_stats() {
  return stats_of(vocab_build_cell());
}
GateStats vocab_serving_gate_stats() {
  return stats_of(vocab_serving_cell());
}
GateStats automaton_build_gate_stats() {
  return stats_of(automaton_build_cell());
}

Result<MemoryPermit> acquire_vocab_build_permit(std::uint64_t bytes) {
  return acquire_memory_permit(vocab_build_gate(), bytes);
}

// try_acquire_memory_permit has already counted the rejection; this branch only turns the empty
// optional into an error.
Result<MemoryPermit> try_acquire_serving_permit(std::uint64_t bytes) {
  BuildMemoryGate& gate = vocab_serving_gate();
  auto permit = try_acquire_memory_permit(gate, bytes);
  if (!permit) {
    return fail(ErrorCode::InternalLimitExceeded, gate.stage(),
                "serving memory budget is fully committed; try again shortly");
  }
  // Moving out leaves the optional holding a permit with a null gate, so destroying it does not
  // give the charge back a second time.
  return std::move(*permit);
}

}  // namespace velquarix
