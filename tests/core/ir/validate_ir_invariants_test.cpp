// Random edits of every id, run, text reference and bound of a valid IR, checked against a second,
// deliberately plain statement of what a validated IR guarantees: whatever the validator accepts
// must satisfy every invariant, and nothing it is fed may make it (or the hash) read out of bounds.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "core/ir/canonical_hash.hpp"
#include "core/ir/decimal.hpp"
#include "core/ir/validate_ir.hpp"
#include "tests/core/ir/ir_fixture.hpp"

namespace velquarix {
namespace {

using namespace testing_ir;  // NOLINT

// ---- the reference: the invariants of a validated IR, checked the slow and obvious way ---------

class Invariants {
 public:
  // Holds only a reference, so the IR must outlive this object; the test builds a fresh Invariants
  // for each mutated IR and calls broken() once.
  explicit Invariants(const SchemaIR& ir) : ir_(ir) {}

  // The first broken invariant, or empty when all hold.
  std::string broken() {
    // Each check returns a short tag rather than a message; only emptiness matters to the test,
    // and the tag is printed when an accepted IR fails. The order is whole-IR fields, then
    // resources and anchors, then nodes by id, then def targets, then diagnostics.
    if (ir_.ir_version != 6) return "version";
    if (ir_.policy.max_diagnostics == 0) return "max_diagnostics";
    // With an empty node table every root value fails here, so an IR with no nodes never passes.
    if (ir_.root >= ir_.nodes.size()) return "root";
    if (ir_.resources.empty()) return "resources";
    // node_resources runs parallel to nodes. This check comes before resources(), which indexes
    // node_resources by resource roots and anchor targets.
    if (ir_.node_resources.size() != ir_.nodes.size()) return "node_resources length";
    for (const auto owner : ir_.node_resources) {
      if (owner >= ir_.resources.size()) return "node owner";
    }
    // Only readability of the retrieval URI is required here; its form is left to the validator,
    // which may refuse more.
    if (ir_.retrieval_uri && !ir_.str_at(*ir_.retrieval_uri)) return "retrieval uri";
    if (auto why = resources(); !why.empty()) return why;
    for (std::size_t n = 0; n < ir_.nodes.size(); ++n) {
      // Nodes are visited in id order, and the first failing node is reported with its id.
      if (auto why = node(static_cast<NodeId>(n)); !why.empty()) {
        return "node " + std::to_string(n) + ": " + why;
      }
    }
    for (const NodeId t : ir_.def_targets) {
      if (t >= ir_.nodes.size()) return "def target";
    }
    // max_diagnostics is already known to be non-zero here, so an empty diagnostic list always
    // fits.
    if (ir_.diagnostics.size() > ir_.policy.max_diagnostics) return "diagnostic count";
    for (const Diagnostic& d : ir_.diagnostics) {
      if (d.node >= ir_.nodes.size()) return "diagnostic node";
      // as<> yields null for any other kind, so a diagnostic on a non-Unsupported node fails the
      // agreement check.
      const auto* u = ir_.nodes[d.node].as<node::Unsupported>();
      // The keyword is compared as a StrRef (offset and length), not by bytes, so equal text at
      // another offset counts as a disagreement.
      if (u == nullptr || !(u->keyword == d.keyword) || u->reason != d.reason) {
        return "diagnostic agreement";
      }
      if (!ir_.str_at(d.keyword) || !ir_.str_at(d.pointer)) return "diagnostic texts";
      // An absent span passes, and start equal to end (an empty span) is allowed.
      if (d.span && d.span->start > d.span->end) return "diagnostic span";
    }
    return {};
  }

 private:
  // The sum is taken in 64 bits so it cannot wrap. For example start 0xFFFFFFFF and count 2 give
  // 0x100000001, which is above any table length, whereas a 32-bit sum would give 1.
  bool in(Run r, std::size_t len) const { return std::uint64_t{r.start} + r.count <= len; }
  // A text reference is valid exactly when str_at yields a view: it must fit the blob and must not
  // cut a UTF-8 sequence.
  bool text(StrRef r) const { return ir_.str_at(r).has_value(); }

  std::string resources() {
    // The anchor runs must tile the anchor table in order: resource 0's static run, then its
    // dynamic run, then resource 1's, and so on. cursor is where the next run must start.
    std::size_t cursor = 0;
    std::optional<std::string> last_uri;
    for (std::size_t r = 0; r < ir_.resources.size(); ++r) {
      const IrResource& res = ir_.resources[r];
      // The range test short-circuits before node_resources is indexed with res.root.
      if (res.root >= ir_.nodes.size() || ir_.node_resources[res.root] != r) return "res root";
      if (res.uri) {
        const auto uri = ir_.str_at(*res.uri);
        if (!uri || !check_resource_uri(*uri)) return "res uri";
        // URIs must be strictly ascending by bytes, which refuses both duplicates and descending
        // pairs. A proper prefix sorts first.
        if (last_uri && !(*last_uri < *uri)) return "res uri order";
        last_uri = std::string(*uri);
      } else if (r != 0) {
        return "anonymous resource";
      }
      std::set<std::string> static_names;
      // The static run is walked before the dynamic one. static_names, filled on the first pass,
      // is read on the second to find collisions.
      for (const Run run : {res.static_anchors, res.dynamic_anchors}) {
        if (run.start != cursor || !in(run, ir_.anchors.size())) return "anchor run";
        std::optional<std::string> prev;
        // in() has already bounded start + count by the table size, so indexing anchors here stays
        // in range.
        for (std::size_t a = run.start; a < run.start + std::size_t{run.count}; ++a) {
          const IrAnchor& an = ir_.anchors[a];
          // An anchor must name the resource whose run holds it, and its target must be a node
          // owned by that same resource.
          if (an.resource != r || an.target >= ir_.nodes.size() ||
              ir_.node_resources[an.target] != r) {
            return "anchor owner";
          }
          const auto name = ir_.str_at(an.name);
          // Names must be strictly ascending within each run on its own. prev is reset per run, so
          // a dynamic name may sort before a static one.
          if (!name || (prev && !(*prev < *name))) return "anchor name";
          prev = std::string(*name);
          // Run values are compared, not identities. The dynamic run can equal the static run only
          // when both are empty at the same start, and then this loop body never runs.
          if (run == res.static_anchors) {
            static_names.insert(*prev);
          } else if (static_names.contains(*prev)) {
            return "anchor collision";
          }
        }
        cursor = run.start + std::size_t{run.count};
      }
    }
    // Every anchor record must lie in some run; leftover records at the end are refused.
    if (cursor != ir_.anchors.size()) return "unclaimed anchors";
    return {};
  }

  std::string children(NodeId n, Run r) {
    // Child runs must be non-empty and within node_refs.
    if (!in(r, ir_.node_refs.size()) || r.count == 0) return "child run";
    for (std::size_t i = r.start; i < r.start + std::size_t{r.count}; ++i) {
      // Every child id must be below its parent's id. This back-edge rule makes the node graph
      // acyclic, with children stored earlier.
      if (ir_.node_refs[i] >= n) return "child run back-edge";
    }
    return {};
  }

  // Member runs may be empty. unique is false only for pattern properties, where repeated regex
  // keys are allowed. Names are compared by bytes through string_view, so two different references
  // to equal text still collide.
  std::string members(NodeId n, Run r, bool unique) {
    if (!in(r, ir_.props.size())) return "prop run";
    std::set<std::string_view> names;
    for (std::size_t i = r.start; i < r.start + std::size_t{r.count}; ++i) {
      const auto name = ir_.str_at(ir_.props[i].name);
      if (!name) return "prop name";
      if (unique && !names.insert(*name).second) return "prop duplicate";
      if (ir_.props[i].value >= n) return "prop back-edge";
    }
    return {};
  }

  // The width must equal the field count, and the words must be ceil(fields / 64). For example 65
  // fields need 2 words, and bits 65..127 are padding that must be zero; 64 fields need exactly
  // one word with no padding; 0 fields need no word.
  std::string required(RequiredBits b, std::uint32_t fields) {
    if (b.bit_count != fields) return "required width";
    const std::uint64_t words = (std::uint64_t{fields} + 63) / 64;
    // first_word is widened by adding a 64-bit word count, so the end cannot wrap.
    if (b.first_word + words > ir_.required_words.size()) return "required range";
    for (std::uint64_t bit = fields; bit < words * 64; ++bit) {
      // Field or padding bit i lives in word first_word + i / 64 at position i % 64.
      if ((ir_.required_words[b.first_word + bit / 64] >> (bit % 64)) & 1) return "padding";
    }
    return {};
  }

  // Both strings of each pair must be readable, and no (trigger, required name) pair may repeat.
  // Order is not required, and the same name may play both roles in different pairs.
  std::string pairs(Run r) {
    if (!in(r, ir_.dependent_required.size())) return "pair run";
    std::set<std::pair<std::string_view, std::string_view>> seen;
    for (std::size_t i = r.start; i < r.start + std::size_t{r.count}; ++i) {
      const auto t = ir_.str_at(ir_.dependent_required[i].trigger);
      const auto q = ir_.str_at(ir_.dependent_required[i].required_name);
      if (!t || !q || !seen.insert({*t, *q}).second) return "pair";
    }
    return {};
  }

  // The stored schema id matters only under the Schema policy; with any other policy it is
  // ignored.
  static bool contains_ok(const std::optional<ContainsConstraint>& c, NodeId n) {
    return !c || c->policy != ContainsPolicy::Schema || c->schema < n;
  }

  // first keeps only the earliest failure inside a node; later checks still run but cannot
  // overwrite it.
  std::string node(NodeId n) {
    std::string why;
    const auto first = [&](std::string w) {
      if (why.empty()) why = std::move(w);
    };
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, node::StringConst>) {
            if (!text(x.value)) first("const text");
          } else if constexpr (std::is_same_v<T, node::String>) {
            if (!text(x.pattern)) first("pattern text");
            // Each length bound is optional, and the order is checked only when both are present.
            // Equal bounds pass.
            if (x.min_length && x.max_length && *x.max_length < *x.min_length) first("length");
          } else if constexpr (std::is_same_v<T, node::Integer>) {
            if (x.minimum && x.maximum && *x.maximum < *x.minimum) first("int bounds");
            if (x.multiple_of && *x.multiple_of == 0) first("int multiple");
          } else if constexpr (std::is_same_v<T, node::Number>) {
            // compare_decimals orders mantissa/scale pairs (negative, zero, positive). Equal
            // bounds are refused when either side is exclusive, since the range would then be
            // empty.
            if (x.minimum && x.maximum) {
              const auto o = compare_decimals(x.minimum->mantissa, x.minimum->scale,
                                              x.maximum->mantissa, x.maximum->scale);
              if (o > 0 || (o == 0 && (x.minimum->exclusive || x.maximum->exclusive))) {
                first("number bounds");
              }
            }
            // A zero mantissa means a zero multiple, whatever the scale.
            if (x.multiple_of && x.multiple_of->mantissa == 0) first("number multiple");
          } else if constexpr (std::is_same_v<T, node::NumberLexeme>) {
            if (!text(x.pattern)) first("lexeme text");
          } else if constexpr (std::is_same_v<T, node::Enum>) {
            // A bad or empty run takes the else-less path, so the ordering loop below never reads
            // outside literals.
            if (!in(x.literals, ir_.literals.size()) || x.literals.count == 0) {
              first("enum run");
            } else {
              // Neighbouring literals must compare strictly ascending under scalar_lit_cmp, which
              // makes the run both sorted and free of duplicates.
              for (std::size_t i = x.literals.start + 1; i < x.literals.start + x.literals.count;
                   ++i) {
                if (!(scalar_lit_cmp(ir_.literals[i - 1], ir_.literals[i]) < 0)) first("order");
              }
            }
          } else if constexpr (std::is_same_v<T, node::Array>) {
            // An item schema counts only under the Schema policy. The None policy ignores whatever
            // id is stored.
            if (x.items.policy == ItemsPolicy::Schema && x.items.schema >= n) first("items");
            if (x.max_items && *x.max_items < x.min_items) first("array bounds");
            if (!contains_ok(x.contains, n)) first("contains");
          } else if constexpr (std::is_same_v<T, node::Tuple>) {
            first(children(n, x.prefix));
            if (x.tail && *x.tail >= n) first("tail");
            if (x.max_items && *x.max_items < x.min_items) first("tuple bounds");
            // Without a tail the tuple holds no more than its prefix, so minItems above the prefix
            // count cannot be met.
            if (!x.tail && x.min_items > x.prefix.count) first("closed tuple");
            if (!contains_ok(x.contains, n)) first("contains");
          } else if constexpr (std::is_same_v<T, node::Object>) {
            first(members(n, x.fields, true));
            // The required bitset is sized by the field count, not by the run's start.
            first(required(x.required, x.fields.count));
            first(members(n, x.dependent_schemas, true));
            first(pairs(x.dependent_required));
          } else if constexpr (std::is_same_v<T, node::OpenObject>) {
            first(members(n, x.properties, true));
            first(required(x.required, x.properties.count));
            // Pattern property keys may repeat, so uniqueness is not checked here.
            first(members(n, x.pattern_properties, false));
            if (x.additional.policy == AdditionalPolicy::Schema && x.additional.schema >= n) {
              first("additional");
            }
            if (x.property_names && *x.property_names >= n) first("property names");
            if (x.min_properties && x.max_properties && *x.max_properties < *x.min_properties) {
              first("property bounds");
            }
            first(members(n, x.dependent_schemas, true));
            first(pairs(x.dependent_required));
          } else if constexpr (std::is_same_v<T, node::Union> ||
                               std::is_same_v<T, node::Intersection> ||
                               std::is_same_v<T, node::ExactlyOne>) {
            // All three branch kinds share the same non-empty, back-edge child rule.
            first(children(n, x.branches));
          } else if constexpr (std::is_same_v<T, node::Not>) {
            if (x.child >= n) first("not");
          } else if constexpr (std::is_same_v<T, node::Ref>) {
            // Only the slot range is checked here; what each def target points at is checked later
            // in broken().
            if (x.slot >= ir_.def_targets.size()) first("slot");
          } else if constexpr (std::is_same_v<T, node::DynamicRef>) {
            // The early return matters because the lines below index anchors and nodes with these
            // ids.
            if (x.target >= ir_.nodes.size() || x.anchor >= ir_.anchors.size()) {
              first("dynamic ref range");
              return;
            }
            const IrAnchor& a = ir_.anchors[x.anchor];
            // This relies on resources() having passed: every anchor then sits in the run of the
            // resource it names, so a.resource is in range.
            const Run dy = ir_.resources[a.resource].dynamic_anchors;
            // The anchor must fall inside its own resource's dynamic run; the end is computed in
            // 64 bits.
            if (x.anchor < dy.start || x.anchor >= dy.start + std::uint64_t{dy.count}) {
              first("dynamic ref anchor");
            }
            // The target may be the anchor's node itself, or a Ref whose def slot resolves to that
            // node. Such a Ref may have any id.
            const auto* ref = std::get_if<node::Ref>(&ir_.nodes[x.target].payload);
            const bool via_ref = ref != nullptr && ref->slot < ir_.def_targets.size() &&
                                 ir_.def_targets[ref->slot] == a.target;
            if (x.target != a.target && !via_ref) first("dynamic ref target");
          } else if constexpr (std::is_same_v<T, node::Unevaluated>) {
            // Both children must be back-edges.
            if (x.inner >= n || x.schema >= n) first("unevaluated");
          } else if constexpr (std::is_same_v<T, node::Unsupported>) {
            if (!text(x.keyword)) first("keyword");
          }
        },
        ir_.nodes[n].payload);
    return why;
  }

  const SchemaIR& ir_;
};

// ---- the mutator --------------------------------------------------------------------------------

class Mutator {
 public:
  // A fixed seed makes every run draw the same edits, so a failing iteration number can be
  // reproduced.
  explicit Mutator(std::uint64_t seed) : rng_(seed) {}

  // Near-valid values are common so that some edits survive; extremes probe the arithmetic.
  std::uint32_t value() {
    // rng_() % 4 splits the draws: one quarter fully random 32-bit values, one quarter below 40,
    // and half from this table of small and 32-bit boundary values.
    static constexpr std::uint32_t kPicks[] = {
        0, 1, 2, 3, 4, 5, 23, 24, 25, 64, 65, 0x7FFFFFFF, 0x80000000u, 0xFFFFFFFEu, 0xFFFFFFFFu};
    switch (rng_() % 4) {
      case 0:
        return static_cast<std::uint32_t>(rng_());
      case 1:
        return static_cast<std::uint32_t>(rng_() % 40);
      default:
        return kPicks[rng_() % std::size(kPicks)];
    }
  }
  bool coin() { return rng_() % 2 == 0; }
  template <class V>
  auto& pick(V& v) {
    // v must not be empty, because rng_() % 0 is undefined.
    return v[rng_() % v.size()];
  }

  void id(std::uint32_t& x) { x = value(); }
  // Only one of offset or len changes per call, so many edited references stay close to valid.
  void ref(StrRef& s) { (coin() ? s.offset : s.len) = value(); }
  void run(Run& r) { (coin() ? r.start : r.count) = value(); }
  void opt(std::optional<std::uint32_t>& o) {
    if (coin()) {
      o.reset();
    } else {
      o = value();
    }
  }
  // One quarter of calls removes the constraint. Otherwise a default one is created if absent, and
  // one of policy, schema or max_contains changes.
  void contains(std::optional<ContainsConstraint>& c) {
    if (rng_() % 4 == 0) {
      c.reset();
      return;
    }
    if (!c) c = ContainsConstraint{};
    switch (rng_() % 3) {
      case 0:
        c->policy = static_cast<ContainsPolicy>(rng_() % 3);
        break;
      case 1:
        c->schema = value();
        break;
      default:
        opt(c->max_contains);
        break;
    }
  }

  // Picks one field per kind to change. Kinds with no case here (for example Null or Boolean) are
  // left as they are.
  void node(Node& n) {
    std::visit(
        [&](auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, node::StringConst>) {
            ref(x.value);
          } else if constexpr (std::is_same_v<T, node::String>) {
            switch (rng_() % 4) {
              case 0:
                ref(x.pattern);
                break;
              case 1:
                opt(x.min_length);
                break;
              case 2:
                opt(x.max_length);
                break;
              default:
                x.charset = static_cast<Charset>(rng_() % 3);
                break;
            }
          } else if constexpr (std::is_same_v<T, node::Integer>) {
            if (coin()) {
              // The cast wraps large values to negatives, for example 0xFFFFFFFF becomes -1, so
              // both signs of maximum are tried.
              x.maximum = static_cast<std::int32_t>(value());
            } else {
              // Draws 0, 1 or 2, so a zero multiple appears about a third of the time.
              x.multiple_of = rng_() % 3;
            }
          } else if constexpr (std::is_same_v<T, node::Number>) {
            if (coin()) {
              // A random 64-bit mantissa shifted right by 0..63 bits spreads magnitudes from tiny
              // to huge, which exercises the decimal comparison.
              x.maximum =
                  NumberBound{static_cast<std::int64_t>(rng_()) >> (rng_() % 64), value(), coin()};
            } else {
              x.multiple_of = DecimalMultiple{rng_() % 3, value()};
            }
          } else if constexpr (std::is_same_v<T, node::NumberLexeme>) {
            ref(x.pattern);
          } else if constexpr (std::is_same_v<T, node::Enum>) {
            run(x.literals);
          } else if constexpr (std::is_same_v<T, node::Array>) {
            switch (rng_() % 4) {
              case 0:
                // Only two item policies are drawn.
                x.items = {static_cast<ItemsPolicy>(rng_() % 2), value()};
                break;
              case 1:
                x.min_items = value();
                break;
              case 2:
                opt(x.max_items);
                break;
              default:
                contains(x.contains);
                break;
            }
          } else if constexpr (std::is_same_v<T, node::Tuple>) {
            switch (rng_() % 4) {
              case 0:
                run(x.prefix);
                break;
              case 1:
                opt(x.tail);
                break;
              case 2:
                x.min_items = value();
                break;
              default:
                contains(x.contains);
                break;
            }
          } else if constexpr (std::is_same_v<T, node::Object>) {
            switch (rng_() % 4) {
              case 0:
                run(x.fields);
                break;
              case 1:
                (coin() ? x.required.first_word : x.required.bit_count) = value();
                break;
              case 2:
                run(x.dependent_schemas);
                break;
              default:
                run(x.dependent_required);
                break;
            }
          } else if constexpr (std::is_same_v<T, node::OpenObject>) {
            switch (rng_() % 7) {
              case 0:
                run(x.properties);
                break;
              case 1:
                (coin() ? x.required.first_word : x.required.bit_count) = value();
                break;
              case 2:
                run(x.pattern_properties);
                break;
              case 3:
                // The additional policy is drawn from four values, and its schema id is drawn
                // independently.
                x.additional = {static_cast<AdditionalPolicy>(rng_() % 4), value()};
                break;
              case 4:
                opt(x.property_names);
                break;
              case 5:
                run(x.dependent_schemas);
                break;
              default:
                run(x.dependent_required);
                break;
            }
          } else if constexpr (std::is_same_v<T, node::Union> ||
                               std::is_same_v<T, node::Intersection> ||
                               std::is_same_v<T, node::ExactlyOne>) {
            run(x.branches);
          } else if constexpr (std::is_same_v<T, node::Not>) {
            id(x.child);
          } else if constexpr (std::is_same_v<T, node::Ref>) {
            id(x.slot);
          } else if constexpr (std::is_same_v<T, node::DynamicRef>) {
            // The conditional yields an lvalue, so exactly one of the two fields is replaced.
            id(coin() ? x.target : x.anchor);
          } else if constexpr (std::is_same_v<T, node::Unevaluated>) {
            id(coin() ? x.inner : x.schema);
          } else if constexpr (std::is_same_v<T, node::Unsupported>) {
            ref(x.keyword);
          }
        },
        n.payload);
  }

  // Fourteen edit kinds are available. Node payloads get three of them, so they are edited three
  // times as often as any other table.
  void edit(SchemaIR& ir) {
    switch (rng_() % 14) {
      case 0:
        id(ir.root);
        break;
      case 1:
      case 2:
      case 3:
        node(pick(ir.nodes));
        break;
      case 4: {
        auto& p = pick(ir.props);
        if (coin()) {
          ref(p.name);
        } else {
          id(p.value);
        }
        break;
      }
      case 5:
        id(pick(ir.node_refs));
        break;
      case 6: {
        auto& d = pick(ir.dependent_required);
        ref(coin() ? d.trigger : d.required_name);
        break;
      }
      case 7:
        // Flips one bit, which may land on a required field or on a padding bit.
        pick(ir.required_words) ^= std::uint64_t{1} << (rng_() % 64);
        break;
      case 8:
        id(pick(ir.def_targets));
        break;
      case 9: {
        auto& r = pick(ir.resources);
        switch (rng_() % 4) {
          case 0:
            id(r.root);
            break;
          case 1:
            run(r.static_anchors);
            break;
          case 2:
            run(r.dynamic_anchors);
            break;
          default:
            // When the URI is absent, or on the other coin side, the resource becomes anonymous;
            // this breaks the rule for any resource other than 0.
            if (r.uri && coin()) {
              ref(*r.uri);
            } else {
              r.uri.reset();
            }
            break;
        }
        break;
      }
      case 10: {
        auto& a = pick(ir.anchors);
        switch (rng_() % 3) {
          case 0:
            id(a.resource);
            break;
          case 1:
            id(a.target);
            break;
          default:
            ref(a.name);
            break;
        }
        break;
      }
      case 11:
        id(pick(ir.node_resources));
        break;
      case 12: {
        auto& d = pick(ir.diagnostics);
        switch (rng_() % 3) {
          case 0:
            id(d.node);
            break;
          case 1:
            ref(coin() ? d.keyword : d.pointer);
            break;
          default:
            // Both ends are drawn independently, so backward spans are common.
            d.span = Span{value(), value()};
            break;
        }
        break;
      }
      default:
        // The two picks may name the same element, which makes the swap a no-op; otherwise the
        // enum order usually breaks.
        std::swap(pick(ir.literals), pick(ir.literals));
        break;
    }
  }

 private:
  std::mt19937_64 rng_;
};

// Each iteration copies the base and applies one to three edits. When the validator accepts, the
// reference must find nothing broken. Refusals are not compared with the reference, because the
// validator checks more, such as regex and URI form and size caps.
TEST(ValidateIrInvariants, AcceptedIrsSatisfyEveryInvariant) {
  Mutator m(0x5eed);
  const SchemaIR base = rich_ir();
  // The base must pass the reference, so that every broken invariant comes from the edits.
  ASSERT_EQ(Invariants(base).broken(), "");
  int accepted = 0;
  int refused = 0;
  for (int iter = 0; iter < 10'000; ++iter) {
    SchemaIR ir = base;
    // Cycles through one, two and three edits, based on the iteration number.
    const int edits = 1 + iter % 3;
    for (int e = 0; e < edits; ++e) m.edit(ir);
    const auto got = validate_ir(ir);
    const std::string why = Invariants(ir).broken();
    (void)detail::compute_canonical_hash_uncached(ir);  // total on anything
    if (got) {
      ++accepted;
      // ASSERT stops the test at the first accepted IR that breaks an invariant, with its
      // iteration number.
      ASSERT_EQ(why, "") << "accepted an IR that breaks an invariant (iteration " << iter << ")";
    } else {
      ++refused;
      // Every refusal must come from the L2 stage, whatever the edit.
      EXPECT_EQ(got.error().stage, Stage::L2);
    }
  }
  // Both outcomes must be well represented for the comparison to mean anything.
  EXPECT_GT(accepted, 500) << accepted;
  // These floors keep the seed and the edit mix from drifting into all-accept or all-refuse
  // outcomes, where the comparison would prove little.
  EXPECT_GT(refused, 5'000) << refused;
}

}  // namespace
}  // namespace velquarix
