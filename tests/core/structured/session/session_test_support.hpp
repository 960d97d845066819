#pragma once
// A small hand-built plan, a session tree on it, and a digest of a state's observable contents
// for the session-state tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/automaton/regex_road.hpp"
#include "core/structured/plan/structured_plan.hpp"
#include "core/structured/session/any_frame.hpp"
#include "core/structured/session/cursor_slab.hpp"
#include "core/structured/session/frame_stack.hpp"
#include "core/structured/session/internal_fault.hpp"
#include "core/structured/session/key_set.hpp"
#include "core/structured/session/scope_table.hpp"
#include "core/structured/session/session_state.hpp"
#include "core/structured/session/undo_log.hpp"
#include "core/structured/session/validator_budget.hpp"

namespace velquarix::test {

inline constexpr std::uint64_t kMax = UINT64_MAX;

// Node ids of the test plan.
enum : NodeId {
  kObject = 0,       // two properties, the first required; poolable
  kRegular = 1,      // the text "1"
  kUniqueArray = 2,  // uniqueItems: a 264-byte set
  kRefToRegular = 3,
  kUnplanned = 4,
  kString = 5,
  kNumber = 6,
  kSelfRef = 7,         // a reference to itself
  kCombinator = 8,      // needs side validators
  kNamesObject = 9,     // 70 dependentRequired names: a 2-word heap set
  kOtherResource = 10,  // a Regular node in resource 1 (enters a scope when scopes are dynamic)
  kNodeCount = 11,
};

inline ByteDfa dfa(std::string_view regex) {
  auto built = from_regex(regex);
  EXPECT_TRUE(built.has_value());
  return std::move(*built);
}

inline std::shared_ptr<StructuredPlan> make_test_plan(bool dynamic_scopes = false) {
  auto plan = std::make_shared<StructuredPlan>();
  plan->nodes.resize(kNodeCount);
  ObjectPlan object;
  object.properties = {PropertyEntry{kRegular, true}, PropertyEntry{kString, true}};
  object.required = {1};
  plan->nodes[kObject] = NodePlan(std::move(object));
  plan->nodes[kRegular] = NodePlan(NodePlan::Regular{dfa("1")});
  ArrayPlan array;
  array.unique_items = true;
  plan->nodes[kUniqueArray] = NodePlan(std::move(array));
  plan->nodes[kRefToRegular] = NodePlan(NodePlan::Reference{kRegular});
  plan->nodes[kString] = NodePlan(NodePlan::String{});
  plan->nodes[kNumber] = NodePlan(NodePlan::Number{{}, {}, {}, false, dfa("[0-9]+")});
  plan->nodes[kSelfRef] = NodePlan(NodePlan::Reference{kSelfRef});
  plan->nodes[kCombinator] = NodePlan(CombinatorPlan{{kRegular, kString}, CombinatorMode::Any});
  ObjectPlan names;
  names.dependent_required.emplace();
  names.dependent_required->name_count = 70;
  plan->nodes[kNamesObject] = NodePlan(std::move(names));
  plan->nodes[kOtherResource] = NodePlan(NodePlan::Regular{dfa("2")});
  plan->node_resources.assign(kNodeCount, 0);
  plan->node_resources[kOtherResource] = 1;
  plan->uses_dynamic_scopes = dynamic_scopes;
  return plan;
}

// One session tree: plan, validator budget and scope table.
struct Tree {
  std::shared_ptr<const StructuredPlan> plan;
  std::shared_ptr<ValidatorBudget> budget;
  std::shared_ptr<ScopeTable> table;

  explicit Tree(std::shared_ptr<StructuredPlan> p, std::uint32_t scope_nodes = 64)
      : plan(std::move(p)),
        budget(std::make_shared<ValidatorBudget>()),
        table(try_new_scope_table(scope_nodes)) {
    budget->limit = plan->limits.active_validators;
  }

  [[nodiscard]] LimitResult<SessionState> state(NodeId node, std::uint64_t depth = 0) const {
    auto root = take_scope_node(table, 0, nullptr);
    EXPECT_TRUE(root.has_value());
    return new_session_state(plan, node, depth, budget, std::move(*root));
  }
};

inline std::uint32_t free_scope_nodes(const ScopeTable& table) {
  std::uint32_t n = 0;
  for (std::uint32_t i = table.free_head.load(); i != kNoScopeNode;
       i = table.nodes[i].next_free.load()) {
    ++n;
  }
  return n;
}

// The meter's bytes that are not capacity of a stack or pool: what a rollback must restore exactly
// (capacity grown meanwhile stays charged, as it should; the journal is not the meter's).
inline std::uint64_t logical_charge(const SessionState& s) {
  // (The pools of retired frame storage are not counted at all.)
  std::uint64_t structural =
      kFrameSlotBytes * s.frames.capacity() + kLeaseSlotBytes * s.leases.capacity();
  // The arena counts its names, not its capacity. Key buffers count their keys' lengths, key
  // sets their keys, and the any-object records those in use: all of them follow the state,
  // not its history, and stay in the charge.
  structural += s.key_arena.text.size() + 8 * s.key_arena.spans.size();
  return s.meter.current - structural;
}

// Everything a later byte could observe of a state, as text: frames with their payload fields,
// leases with their scope chains, flags, counters, the root annotation set and the meter's
// logical charge and exhausted flag. Test only.
inline std::string state_digest(const SessionState& s) {
  std::string out;
  const auto put = [&out](std::string_view name, std::uint64_t v) {
    out += name;
    out += '=';
    out += std::to_string(v);
    out += ' ';
  };
  put("frames", s.frames.size());
  // A cursor as a later byte sees it: its kind and automaton state, or its nested state's
  // position, flags and frame count.
  const auto cursor = [&put, &s](CursorRef c) {
    const CursorSlab& slab = s.slab;
    if (c.slot >= slab.entries.size() || c.slot >= slab.generations.size() ||
        slab.generations[c.slot] != c.generation) {
      put("stale", c.slot);
      return;
    }
    const CursorEntry& entry = slab.entries[c.slot];
    put("cursor", entry.kind);
    if (entry.kind == 0) put("dfa", entry.second);
    if (entry.kind == 1 && entry.first < slab.nested.size() && slab.nested[entry.first]) {
      const SessionState& nested = *slab.nested[entry.first];
      put("nconsumed", nested.bytes_consumed);
      put("nframes", nested.frames.size());
      put("naccepting", nested.accepting);
      put("ncomplete", nested.value_complete);
    }
  };
  for (const Frame& frame : s.frames) {
    put("variant", frame.value.index());
    std::visit(
        [&put, &cursor](const auto& f) {
          using T = std::decay_t<decltype(f)>;
          if constexpr (std::is_same_v<T, Frame::Regular>) {
            put("node", f.node);
            put("state", f.state);
          } else if constexpr (std::is_same_v<T, Frame::Object>) {
            put("node", f.node);
            put("phase", f.phase);
            put("props", f.property_count);
            for (auto w : f.required) put("req", w);
            for (auto w : f.seen) put("seen", w);
            put("names", static_cast<std::uint64_t>(f.present_names.kind));
            put("nwords", f.present_names.words.size());
            put("eval", static_cast<std::uint64_t>(f.evaluated.kind));
            put("keygen", f.key_generation);
            put("keylen", f.key.size());
            put("arena", f.arena_text_len);
            put("spans", f.arena_span_count);
          } else if constexpr (std::is_same_v<T, Frame::Array>) {
            put("node", f.node);
            put("unique", f.unique != nullptr);
            put("items", f.item_count);
          } else if constexpr (std::is_same_v<T, Frame::Number>) {
            put("node", f.node);
            put("state", f.state);
            const NumberLexer& l = f.lexer;
            put("lexbytes", l.byte_count);
            put("sig", l.significant_digits);
            put("pending", l.pending_zeros);
            put("frac", l.fraction_digits);
            put("exp", static_cast<std::uint64_t>(l.exponent));
            put("rem", l.remainder);
            put("kept", l.kept_count);
            put("flags", l.negative | l.point << 1 | l.exponent_seen << 2 |
                             l.exponent_negative << 3 | l.started << 4 | l.ended << 5);
          } else if constexpr (std::is_same_v<T, Frame::String>) {
            put("node", f.node);
          } else if constexpr (std::is_same_v<T, Frame::Negation>) {
            put("verdict", f.negated_dead);
            cursor(f.value_cursor);
            if (f.negated_dead != 2) cursor(f.negated_cursor);
          } else if constexpr (std::is_same_v<T, Frame::Obligation>) {
            for (const CursorRef c : f.cursors) cursor(c);
          } else if constexpr (std::is_same_v<T, Frame::Combinator>) {
            for (auto w : f.record.alive) put("alive", w);
          }
          if constexpr (std::is_same_v<T, Frame::Object>) {
            put("namescursor", f.property_names_installed);
            if (f.property_names_installed != 0) cursor(f.property_names);
            if (f.obligations != nullptr) {
              for (auto w : f.obligations->alive) put("alive", w);
              for (auto w : f.obligations->held) put("held", w);
              for (auto w : f.obligations->triggered) put("triggered", w);
              for (std::size_t d = 0; d < f.obligations->cursors.size(); ++d) {
                if (bit_is_set(f.obligations->held, d)) cursor(f.obligations->cursors[d]);
              }
            }
          }
        },
        frame.value);
  }
  put("leases", s.leases.size());
  for (const ScopeLease& lease : s.leases) {
    // The chain of scope ids and the count of every node on it.
    for (std::uint32_t i = lease.node(); i != kNoScopeNode; i = lease.table()->nodes[i].parent) {
      put("scope", lease.table()->nodes[i].scope_id);
      put("count", lease.table()->nodes[i].count.load());
    }
  }
  put("undo", s.undo.size());
  put("consumed", s.bytes_consumed);
  put("accepting", s.accepting);
  put("dead", s.dead);
  put("complete", s.value_complete);
  put("root", s.root_target.kind);
  put("rootset", static_cast<std::uint64_t>(s.root_target.set.kind));
  put("rootwords", s.root_target.set.words.size());
  put("charge", logical_charge(s));
  put("exhausted", s.meter.exhausted);
  return out;
}

// Turns a broken invariant into a catchable exception for the duration of a test.
struct FaultText {
  std::string text;
};

class FaultHook {
 public:
  FaultHook() : previous_(detail::set_internal_fault_hook(&FaultHook::raise)) {}
  ~FaultHook() { detail::set_internal_fault_hook(previous_); }
  FaultHook(const FaultHook&) = delete;
  FaultHook& operator=(const FaultHook&) = delete;

 private:
  static void raise(std::string_view text) { throw FaultText{std::string(text)}; }
  detail::InternalFaultHook previous_;
};

}  // namespace velquarix::test
