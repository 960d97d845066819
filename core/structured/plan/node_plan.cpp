#include "core/structured/plan/node_plan.hpp"

namespace velquarix {

const NodePlan& NodePlan::unplanned_entry() noexcept {
  // Created on first use and never destroyed: sessions may look past a table during exit.
  static const NodePlan* const kUnplanned = new NodePlan();
  return *kUnplanned;
}

}  // namespace velquarix
