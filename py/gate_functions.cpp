/*
 * Exposes the three shared memory gates and the shared trie cache to Python as module functions:
 * three configure calls, three gate-stats calls and one trie-cache stats call. The configure
 * functions differ only in the callable name shown in argument errors and the engine configure
 * function they forward to, so all three route through configure_gate; the gate-stats functions
 * likewise share gate_stats_tuple. Each body runs inside guarded with a null fallback value. The
 * entries are collected in kGateFunctions and handed out, in that order, by gate_function_defs.
 */
#include "py/gate_functions.hpp"

#include <cstdint>

#include "core/gates/process_gates.hpp"
#include "core/index/cache.hpp"
#include "py/arguments.hpp"
#include "py/boundary.hpp"
#include "py/errors.hpp"
#include "py/method_defs.hpp"

// All seven hold the interpreter lock throughout: each is a few atomic or briefly locked reads,
// or a configure call that never waits.

namespace velquarix {
namespace {

using Configure = GateConfigOutcome (*)(std::uint64_t, std::uint64_t);

// Keyword names in positional order; configure_gate asks match_arguments for exactly these two, so
// both must be given.
constexpr const char* kBudgetParameters[] = {"max_concurrent", "byte_budget"};

// Shared body of the three configure functions: matches two arguments, converts each to an
// unsigned 64-bit value, then maps the engine's outcome to None or a raised VelquarixError.
PyObject* configure_gate(const char* callable, Configure configure, PyObject* const* args,
                         Py_ssize_t nargs, PyObject* kwnames) {
  return guarded(
      [&]() -> PyObject* {
        PyObject* slots[2];
        const Parameters parameters{callable, kBudgetParameters, 2, 2};
        if (!match_arguments(parameters, args, nargs, kwnames, slots)) return nullptr;
        std::uint64_t max_concurrent = 0;
        std::uint64_t byte_budget = 0;
        // A failed conversion returns null with its error already set; because of
        // short-circuiting, byte_budget is not converted when max_concurrent fails.
        if (!argument_u64(slots[0], "max_concurrent", max_concurrent) ||
            !argument_u64(slots[1], "byte_budget", byte_budget)) {
          return nullptr;
        }
        // The switch has no default: GateAlreadyInitialized breaks out to the raise after it, and
        // any value outside the three enumerators reaches that same raise.
        switch (configure(max_concurrent, byte_budget)) {
          case GateConfigOutcome::Installed:
            Py_RETURN_NONE;
          case GateConfigOutcome::InvalidGateConfig:
            return raise_velquarix_error(
                gate_config_error_to_py(GateConfigError::InvalidGateConfig));
          case GateConfigOutcome::GateAlreadyInitialized:
            break;
        }
        return raise_velquarix_error(
            gate_config_error_to_py(GateConfigError::GateAlreadyInitialized));
      },
      nullptr);
}

// Takes one gate's stats reader and packs its counters as four unsigned ints (format K) in the
// order active_bytes, peak_bytes, peak_concurrent, rejected, the order the stats docstrings
// promise.
PyObject* gate_stats_tuple(GateStats (*read)()) {
  return guarded(
      [&]() -> PyObject* {
        const GateStats stats = read();
        return Py_BuildValue("(KKKK)", static_cast<unsigned long long>(stats.active_bytes),
                             static_cast<unsigned long long>(stats.peak_bytes),
                             static_cast<unsigned long long>(stats.peak_concurrent),
                             static_cast<unsigned long long>(stats.rejected));
      },
      nullptr);
}

PyObject* configure_vocab_build_budget(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames) {
  return configure_gate("configure_vocab_build_budget()", &configure_vocab_build_gate, args,
                        nargs, kwnames);
}

PyObject* configure_vocab_serving_budget(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                         PyObject* kwnames) {
  return configure_gate("configure_vocab_serving_budget()", &configure_vocab_serving_gate, args,
                        nargs, kwnames);
}

PyObject* configure_automaton_build_budget(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                           PyObject* kwnames) {
  return configure_gate("configure_automaton_build_budget()", &configure_automaton_build_gate,
                        args, nargs, kwnames);
}

PyObject* vocab_build_budget_stats(PyObject*, PyObject*) {
  return gate_stats_tuple(&vocab_build_gate_stats);
}

PyObject* vocab_serving_budget_stats(PyObject*, PyObject*) {
  return gate_stats_tuple(&vocab_serving_gate_stats);
}

PyObject* automaton_build_budget_stats(PyObject*, PyObject*) {
  return gate_stats_tuple(&automaton_build_gate_stats);
}

// Returns a 6-tuple: entry count, retained bytes, then the lifetime traffic counters hits, misses,
// evictions and oversized bypasses.
PyObject* trie_cache_stats(PyObject*, PyObject*) {
  return guarded(
      []() -> PyObject* {
        const TrieCache& cache = shared_trie_cache();  // created here when still missing
        const TrieCacheTraffic traffic = trie_cache_traffic(cache);
        const std::uint64_t entries = trie_cache_entry_count(cache);
        const std::uint64_t bytes = trie_cache_retained_bytes(cache);
        return Py_BuildValue("(KKKKKK)", static_cast<unsigned long long>(entries),
                             static_cast<unsigned long long>(bytes),
                             static_cast<unsigned long long>(traffic.hits),
                             static_cast<unsigned long long>(traffic.misses),
                             static_cast<unsigned long long>(traffic.evictions),
                             static_cast<unsigned long long>(traffic.oversized_bypasses));
      },
      nullptr);
}

// No null sentinel ends this array; its length reaches callers through the span. Configure entries
// use kFastCall so keywords work, and stats entries take no arguments.
PyMethodDef kGateFunctions[] = {
    {"trie_cache_stats", as_method(&trie_cache_stats), METH_NOARGS,
     "trie_cache_stats()\n--\n\n"
     "Returns shared trie cache retention and lifetime traffic counters."},
    {"configure_vocab_build_budget", as_method(&configure_vocab_build_budget), kFastCall,
     "configure_vocab_build_budget(max_concurrent, byte_budget)\n--\n\n"
     "Configures packed-build concurrency and memory before first use."},
    {"configure_vocab_serving_budget", as_method(&configure_vocab_serving_budget), kFastCall,
     "configure_vocab_serving_budget(max_concurrent, byte_budget)\n--\n\n"
     "Sets the shared lazy-serving memory gate's `(max_concurrent, byte_budget)` before the "
     "first\n`byte_trie_lazy` query. Same contract as `configure_vocab_build_budget`."},
    {"vocab_build_budget_stats", as_method(&vocab_build_budget_stats), METH_NOARGS,
     "vocab_build_budget_stats()\n--\n\n"
     "`(active_bytes, peak_bytes, peak_concurrent, rejected)` for the shared packed-build memory "
     "gate."},
    {"vocab_serving_budget_stats", as_method(&vocab_serving_budget_stats), METH_NOARGS,
     "vocab_serving_budget_stats()\n--\n\n"
     "`(active_bytes, peak_bytes, peak_concurrent, rejected)` for the shared lazy-serving memory "
     "gate."},
    {"configure_automaton_build_budget", as_method(&configure_automaton_build_budget), kFastCall,
     "configure_automaton_build_budget(max_concurrent, byte_budget)\n--\n\n"
     "Sets the shared automaton (regex/DFA) memory gate's `(max_concurrent, byte_budget)`."},
    {"automaton_build_budget_stats", as_method(&automaton_build_budget_stats), METH_NOARGS,
     "automaton_build_budget_stats()\n--\n\n"
     "`(active_bytes, peak_bytes, peak_concurrent, rejected)` for the shared automaton memory "
     "gate."},
};

}  // namespace

// The span covers exactly the seven entries; a caller needing a null-terminated method table must
// add the sentinel itself.
std::span<PyMethodDef> gate_function_defs() noexcept { return kGateFunctions; }

}  // namespace velquarix
