#include "platform/regex/nfa.hpp"

// Fragment shapes (c is the operand's fragment, E a fresh Empty exit, U a Union):
//
//   Empty, Look          one state, its own exit
//   Bytes b1..bn         a chain of n ByteRange states; the last is the exit
//   Class                its class program: one ByteRange or Sparse state (the exit), a Fail
//                        state for the empty class, or the program's nodes plus E
//   Concat               operands chained exit to entry
//   Alternation of k     U -> each operand -> E                         states: sum + 2
//   r{0}                 one Empty state
//   r{n}                 n copies chained                               states: n c
//   r{0,}                U -> c -> U, U -> E                            states: c + 2
//   r{n,}, n >= 1        n - 1 copies, then c -> U, U -> c | E          states: n c + 2
//   r{n,m}, m > n        n copies, then per optional copy U -> c | E    states: m c + (m - n) + 1
//
// `measure_nfa` applies exactly these counts bottom-up over the post-ordered arena, so the
// size check runs before emission and emission reserves every table once.

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "platform/regex/class_program.hpp"

namespace velquarix::regex::detail {
namespace {

constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();

[[nodiscard]] constexpr std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) noexcept {
  return a > kSaturated - b ? kSaturated : a + b;
}

[[nodiscard]] constexpr std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) noexcept {
  if (a == 0 || b == 0) return 0;
  return a > kSaturated / b ? kSaturated : a * b;
}

[[nodiscard]] NfaSize add(NfaSize x, NfaSize y) noexcept {
  return {sat_add(x.states, y.states), sat_add(x.transitions, y.transitions),
          sat_add(x.alternates, y.alternates)};
}

[[nodiscard]] NfaSize times(NfaSize x, std::uint64_t k) noexcept {
  return {sat_mul(x.states, k), sat_mul(x.transitions, k), sat_mul(x.alternates, k)};
}

[[nodiscard]] NfaSize program_size(const ClassProgram& p) noexcept {
  const std::uint32_t n = p.node_count();
  if (n == 0) return {1, 0, 0};
  NfaSize s{n + (n > 1 ? 1u : 0u), 0, 0};
  for (std::uint32_t j = 0; j < n; ++j) {
    const std::uint32_t edges = p.node_first[j + 1] - p.node_first[j];
    if (edges >= 2) s.transitions += edges;
  }
  return s;
}

// The per-node sizes and the class programs of one tree.
struct Plan {
  std::vector<NfaSize> sizes;
  std::vector<ClassProgram> programs;
  std::vector<std::uint32_t> program_of;  // per node; meaningful for Class nodes
  NfaSize total;
  // The class programs alone passed the byte limit; planning stopped there.
  bool programs_over_limit = false;
};

// One program per distinct class: the parser stores equal sets once, so nodes with the same
// range offset share a program. Programs are working data of the NFA build; their bytes are
// held to the NFA limit as they are made.
Plan make_plan(const Ast& ast, std::uint64_t byte_limit) {
  Plan plan;
  const std::size_t n = ast.nodes.size();
  plan.sizes.resize(n);
  plan.program_of.assign(n, 0);
  std::unordered_map<std::uint64_t, std::uint32_t> program_at;  // (offset, count) -> program
  std::uint64_t program_bytes = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const Node& node = ast.nodes[i];
    NfaSize s;
    switch (node.kind) {
      case NodeKind::Empty:
      case NodeKind::LookStart:
      case NodeKind::LookEnd:
        s = {1, 0, 0};
        break;
      case NodeKind::Bytes:
        s = {node.b, 0, 0};
        break;
      case NodeKind::Class: {
        const std::uint64_t where = (std::uint64_t{node.a} << 32) | node.b;
        const auto [it, fresh] =
            program_at.try_emplace(where, static_cast<std::uint32_t>(plan.programs.size()));
        if (fresh) {
          plan.programs.push_back(
              build_class_program(ast.ranges.data() + node.a, node.b, ast.mode));
          const ClassProgram& p = plan.programs.back();
          program_bytes +=
              p.edges.size() * sizeof(ClassEdge) + p.node_first.size() * sizeof(std::uint32_t);
          if (program_bytes > byte_limit) {
            plan.programs_over_limit = true;
            return plan;
          }
        }
        plan.program_of[i] = it->second;
        s = program_size(plan.programs[it->second]);
        break;
      }
      case NodeKind::Concat:
        for (std::uint32_t k = 0; k < node.b; ++k) s = add(s, plan.sizes[ast.children[node.a + k]]);
        break;
      case NodeKind::Alternation:
        for (std::uint32_t k = 0; k < node.b; ++k) s = add(s, plan.sizes[ast.children[node.a + k]]);
        s = add(s, {2, 0, node.b});
        break;
      case NodeKind::Repeat: {
        const NfaSize c = plan.sizes[node.a];
        const std::uint64_t min = node.b, max = node.c;
        if (node.unbounded) {
          s = add(times(c, std::max<std::uint64_t>(min, 1)), {2, 0, 2});
        } else if (max == 0) {
          s = {1, 0, 0};
        } else if (min == max) {
          s = times(c, max);
        } else {
          s = add(times(c, max), {max - min + 1, 0, 2 * (max - min)});
        }
        break;
      }
    }
    plan.sizes[i] = s;
  }
  plan.total = add(plan.sizes[ast.root], {1, 0, 0});  // and the Match state
  return plan;
}

class Emitter {
 public:
  Emitter(const Ast& ast, const Plan& plan, Nfa& nfa) : ast_(ast), plan_(plan), nfa_(nfa) {}

  void run() {
    struct Frame {
      std::uint32_t node;
      std::uint32_t step;   // operands (or copies) compiled so far
      std::uint32_t start;  // entry of the chain built so far
      std::uint32_t end;    // exit of the chain built so far
      std::uint32_t aux;    // Alternation: its Union; bounded Repeat: the common exit
    };
    std::vector<Frame> stack;
    stack.push_back({ast_.root, 0, kNoState, kNoState, kNoState});
    std::uint32_t rs = kNoState, re = kNoState;  // entry and exit of the fragment just finished
    const auto link = [&](Frame& f, std::uint32_t s, std::uint32_t e) {
      if (f.start == kNoState) {
        f.start = s;
      } else {
        patch(f.end, s);
      }
      f.end = e;
    };

    while (!stack.empty()) {
      Frame& f = stack.back();
      const Node& node = ast_.nodes[f.node];
      switch (node.kind) {
        case NodeKind::Empty:
          rs = re = add_state({NfaKind::Empty});
          stack.pop_back();
          break;
        case NodeKind::LookStart:
          rs = re = add_state({NfaKind::LookStart});
          stack.pop_back();
          break;
        case NodeKind::LookEnd:
          rs = re = add_state({NfaKind::LookEnd});
          stack.pop_back();
          break;
        case NodeKind::Bytes: {
          rs = static_cast<std::uint32_t>(nfa_.states.size());
          for (std::uint32_t k = 0; k < node.b; ++k) {
            const std::uint8_t b = ast_.bytes[node.a + k];
            const std::uint32_t id = add_state({NfaKind::ByteRange, b, b});
            if (k > 0) nfa_.states[id - 1].next = id;
          }
          re = static_cast<std::uint32_t>(nfa_.states.size() - 1);
          stack.pop_back();
          break;
        }
        case NodeKind::Class:
          emit_program(plan_.programs[plan_.program_of[f.node]], rs, re);
          stack.pop_back();
          break;
        case NodeKind::Concat:
          if (f.step > 0) link(f, rs, re);
          if (f.step < node.b) {
            const std::uint32_t child = ast_.children[node.a + f.step];
            ++f.step;
            stack.push_back({child, 0, kNoState, kNoState, kNoState});
          } else {
            rs = f.start;
            re = f.end;
            stack.pop_back();
          }
          break;
        case NodeKind::Alternation:
          if (f.step == 0) {
            f.aux = add_union(node.b);
            f.end = add_state({NfaKind::Empty});
          } else {
            nfa_.alternates[nfa_.states[f.aux].first + f.step - 1] = rs;
            patch(re, f.end);
          }
          if (f.step < node.b) {
            const std::uint32_t child = ast_.children[node.a + f.step];
            ++f.step;
            stack.push_back({child, 0, kNoState, kNoState, kNoState});
          } else {
            rs = f.aux;
            re = f.end;
            stack.pop_back();
          }
          break;
        case NodeKind::Repeat: {
          const std::uint32_t min = node.b, max = node.c;
          if (!node.unbounded && max == 0) {
            rs = re = add_state({NfaKind::Empty});
            stack.pop_back();
            break;
          }
          const std::uint32_t copies = node.unbounded ? std::max<std::uint32_t>(min, 1) : max;
          const bool optional_tail = !node.unbounded && max > min;
          if (f.step == 0 && optional_tail) f.aux = add_state({NfaKind::Empty});
          if (f.step > 0) {
            const std::uint32_t i = f.step;  // 1-based index of the copy just compiled
            if (node.unbounded && i == copies) {
              const std::uint32_t exit = add_state({NfaKind::Empty});
              const std::uint32_t loop = add_union(2);
              nfa_.alternates[nfa_.states[loop].first] = rs;
              nfa_.alternates[nfa_.states[loop].first + 1] = exit;
              patch(re, loop);
              if (min == 0) {
                f.start = loop;
              } else if (f.start == kNoState) {
                f.start = rs;
              } else {
                patch(f.end, rs);
              }
              f.end = exit;
            } else if (i <= min) {
              link(f, rs, re);
            } else {
              const std::uint32_t skip = add_union(2);
              nfa_.alternates[nfa_.states[skip].first] = rs;
              nfa_.alternates[nfa_.states[skip].first + 1] = f.aux;
              link(f, skip, re);
            }
          }
          if (f.step < copies) {
            ++f.step;
            const std::uint32_t child = node.a;
            stack.push_back({child, 0, kNoState, kNoState, kNoState});
          } else {
            if (optional_tail) {
              patch(f.end, f.aux);
              f.end = f.aux;
            }
            rs = f.start;
            re = f.end;
            stack.pop_back();
          }
          break;
        }
      }
    }
    nfa_.match = add_state({NfaKind::Match});
    patch(re, nfa_.match);
    nfa_.start = rs;
  }

 private:
  std::uint32_t add_state(NfaState s) {
    nfa_.states.push_back(s);
    return static_cast<std::uint32_t>(nfa_.states.size() - 1);
  }

  std::uint32_t add_union(std::uint32_t count) {
    const auto first = static_cast<std::uint32_t>(nfa_.alternates.size());
    nfa_.alternates.resize(nfa_.alternates.size() + count, kNoState);
    return add_state({NfaKind::Union, 0, 0, kNoState, first, count});
  }

  // Points the single way out of a fragment's exit state at `target`.
  void patch(std::uint32_t id, std::uint32_t target) {
    NfaState& s = nfa_.states[id];
    switch (s.kind) {
      case NfaKind::Sparse:
        for (std::uint32_t k = 0; k < s.count; ++k) nfa_.transitions[s.first + k].next = target;
        break;
      case NfaKind::ByteRange:
      case NfaKind::Empty:
      case NfaKind::LookStart:
      case NfaKind::LookEnd:
        s.next = target;
        break;
      case NfaKind::Fail:
      case NfaKind::Union:
      case NfaKind::Match:
        break;
    }
  }

  void emit_program(const ClassProgram& p, std::uint32_t& entry, std::uint32_t& exit) {
    const std::uint32_t n = p.node_count();
    if (n == 0) {
      entry = exit = add_state({NfaKind::Fail});
      return;
    }
    const auto base = static_cast<std::uint32_t>(nfa_.states.size());
    const std::uint32_t join = n > 1 ? base + n : kNoState;
    for (std::uint32_t j = 0; j < n; ++j) {
      const std::uint32_t first = p.node_first[j], last = p.node_first[j + 1];
      const auto target = [&](std::uint32_t t) { return t == kClassExit ? join : base + t; };
      if (last - first == 1) {
        const ClassEdge& e = p.edges[first];
        add_state({NfaKind::ByteRange, e.lo, e.hi, target(e.target)});
      } else {
        const auto tfirst = static_cast<std::uint32_t>(nfa_.transitions.size());
        for (std::uint32_t k = first; k < last; ++k) {
          nfa_.transitions.push_back({p.edges[k].lo, p.edges[k].hi, target(p.edges[k].target)});
        }
        add_state({NfaKind::Sparse, 0, 0, kNoState, tfirst, last - first});
      }
    }
    if (n > 1) {
      add_state({NfaKind::Empty});
      entry = base + p.root;
      exit = join;
    } else {
      entry = exit = base;
    }
  }

  const Ast& ast_;
  const Plan& plan_;
  Nfa& nfa_;
};

}  // namespace

std::uint64_t NfaSize::bytes() const noexcept {
  return sat_add(
      sat_add(sat_mul(states, sizeof(NfaState)), sat_mul(transitions, sizeof(NfaTransition))),
      sat_mul(alternates, sizeof(std::uint32_t)));
}

NfaSize measure_nfa(const Ast& ast) {
  return make_plan(ast, std::numeric_limits<std::uint64_t>::max()).total;
}

Result<Nfa> compile_nfa(const Ast& ast, const Limits& limits) {
  const Plan plan = make_plan(ast, limits.nfa_bytes);
  // Ids are 32-bit and kNoState is reserved, whatever limit a caller sets.
  if (plan.programs_over_limit || plan.total.bytes() > limits.nfa_bytes ||
      plan.total.states >= kNoState || plan.total.transitions >= kNoState ||
      plan.total.alternates >= kNoState) {
    return std::unexpected(
        BuildError(ErrorKind::NfaSizeLimit, Phase::CompileNfa, "", 0, limits.nfa_bytes));
  }
  Nfa nfa;
  nfa.states.reserve(plan.total.states);
  nfa.transitions.reserve(plan.total.transitions);
  nfa.alternates.reserve(plan.total.alternates);
  Emitter(ast, plan, nfa).run();
  return nfa;
}

}  // namespace velquarix::regex::detail
