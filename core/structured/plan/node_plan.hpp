#pragma once
// NodePlan: how a structured session treats one node of the IR, and the payload records of its
// twelve variants.
//
// A plan's node table holds one NodePlan per IR node and, after them, the plans that the
// recursion checks append, so a NodeId stored in a plan indexes the plan table and may exceed the
// IR's node count; readers bound it by the table length, and an id past the table reads as the
// one shared `NodePlan::Unplanned` entry (`NodePlan::unplanned_entry`). Payloads are plain
// records, immutable once the plan is built; automata are owned by the plan.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/automaton/byte_dfa.hpp"
#include "core/ir/ids.hpp"
#include "core/ir/node.hpp"
#include "core/structured/plan/number_bounds.hpp"
#include "core/structured/plan/plan_name_table.hpp"

namespace velquarix {

struct NumberLexemeTable;

// ---- Object plans -------------------------------------------------------------------------

struct PropertyEntry {
  NodeId value = 0;
  // False when `value` is a Never node; true otherwise, also when `value` is out of range.
  bool satisfiable = true;
};

struct PatternEntry {
  ByteDfa key_automaton;  // the member's ECMA-262 pattern over key texts
  NodeId value = 0;
  bool satisfiable = true;
};

// How keys outside `properties` are treated.
enum class AdditionalMode : std::uint32_t {
  Closed = 0,  // additionalProperties false: no other key
  Absent = 1,  // no additionalProperties keyword: other keys allowed
  Any = 2,     // additionalProperties true
  Schema = 3,  // other keys' values must match `node`
};

struct ObjectAdditional {
  AdditionalMode mode = AdditionalMode::Absent;
  NodeId node = 0;  // meaningful only for Schema
};

struct DependentRequiredGroup {
  std::uint32_t trigger = 0;  // name id
  std::uint32_t start = 0;    // into `required_ids`
  std::uint32_t count = 0;
};

struct DependentRequiredPlan {
  // Every name of the pairs to its id; ids dense from 0 in order of first appearance.
  PlanNameTable names;
  // One group per distinct trigger, ascending by trigger id.
  std::vector<DependentRequiredGroup> groups;
  // The required name ids of each group, ascending, without repeats.
  std::vector<std::uint32_t> required_ids;
  std::uint32_t name_count = 0;
};

struct ObjectPlan {
  std::vector<PropertyEntry> properties;         // property i is entry i
  std::vector<PatternEntry> pattern_properties;  // in the node's pattern order
  // Bit i % 64 of word i / 64 is set when property i is required.
  std::vector<std::uint64_t> required;
  std::optional<NodeId> property_names;
  std::optional<std::uint32_t> min_properties;
  std::optional<std::uint32_t> max_properties;
  ObjectAdditional additional;
  // Property name -> index in `properties`; a name that occurs twice maps to its later index.
  PlanNameTable names;
  PlanNameTable dependent_triggers;       // trigger name -> index in `dependent_schemas`
  std::vector<NodeId> dependent_schemas;  // distinct children, in order of first appearance
  // Only for a Closed object with a satisfiable pattern entry: the keys that match some
  // satisfiable pattern and no unsatisfiable one.
  std::optional<ByteDfa> closed_key_automaton;
  // Only for an object open to other keys with an unsatisfiable pattern entry: the keys no such
  // pattern matches, so that a key that can only end forbidden is refused as it is read.
  // Off the slot: most objects have none, and an inline automaton would grow every plan slot.
  std::shared_ptr<const ByteDfa> open_key_automaton;
  std::optional<DependentRequiredPlan> dependent_required;
};

// ---- Array plans --------------------------------------------------------------------------

enum class ItemsMode : std::uint32_t {
  Closed = 0,  // no position after the prefix
  Schema = 1,  // positions after the prefix match `node`
  Any = 2,     // positions after the prefix are free
};

struct ArrayItems {
  ItemsMode mode = ItemsMode::Any;
  NodeId node = 0;  // meaningful only for Schema
};

struct ContainsPlan {
  ContainsPolicy policy = ContainsPolicy::False;
  NodeId node = 0;  // the subschema for ContainsPolicy::Schema, else 0
  std::uint32_t min_contains = 1;
  std::optional<std::uint32_t> max_contains;
  // False when no position after the prefix can hold a value the subschema matches (their
  // schemas share no class of values): only the prefix is left to meet minContains.
  bool tail_may_match = true;
  // The value classes (value_cover.hpp) every value of which the subschema matches: an item
  // that begins with one of them is known to match from its first byte.
  std::uint8_t covered_classes = 0;
};

struct ArrayPlan {
  std::vector<NodeId> prefix;  // a Tuple's prefix; empty for an Array node
  ArrayItems items;
  std::uint32_t min_items = 0;
  std::optional<std::uint32_t> max_items;
  bool unique_items = false;
  // The positions after the prefix are governed by "items" (evaluated for unevaluatedItems).
  bool items_keyword = false;
  // For a uniqueItems Array whose item schema takes finitely many values: that count (of string
  // values, followed literal by literal, or an upper bound on values of any kind).
  std::optional<std::uint32_t> unique_bound;
  std::optional<ContainsPlan> contains;
};

// ---- Combinator plans ---------------------------------------------------------------------

// Numbered as ProductMode's first three values.
enum class CombinatorMode : std::uint8_t { All = 0, Any = 1, ExactlyOne = 2 };

struct CombinatorPlan {
  std::vector<NodeId> branches;
  CombinatorMode mode = CombinatorMode::All;
  // The anyOf of the six unconstrained readings (any_value_unions.hpp): it takes exactly the JSON
  // values, evaluates nothing, and a value placed under it is read by an any-value frame.
  bool any_value = false;
  // An enumeration read one branch per literal keeps the JSON text of the one value each branch
  // takes: branch i's is literal_bytes[literal_offsets[i] .. literal_offsets[i + 1]), empty for a
  // branch that takes several values. Both are empty for every other combinator.
  std::vector<char> literal_bytes = {};
  std::vector<std::uint32_t> literal_offsets = {};  // branch count + 1 entries, first 0
};

// ---- Unevaluated plans --------------------------------------------------------------------

struct FiniteKeyTrieNode {
  std::uint32_t edge_start = 0;
  std::uint32_t edge_count = 0;
  bool terminal = false;
};

struct FiniteKeyTrieEdge {
  std::uint8_t byte = 0;
  std::uint32_t target = 0;
};

// Every property name and pattern that can evaluate a key of the object, precompiled.
struct FiniteKeyScope {
  std::vector<ByteDfa> pattern_automata;
  std::vector<FiniteKeyTrieNode> trie_nodes;  // node 0 is the root
  std::vector<FiniteKeyTrieEdge> trie_edges;  // per node, ascending by byte
  std::vector<std::uint8_t> name_bytes;
  std::vector<std::uint32_t> name_offsets;  // name count + 1 entries, first 0
  // Row n (words n * words_per_row onwards): bit j set when trie node n lies on name j's path.
  std::vector<std::uint64_t> candidates;
  std::uint32_t words_per_row = 0;
};

struct UnevaluatedPlan {
  std::optional<FiniteKeyScope> finite_key_scope;
  NodeId applicator = 0;
  NodeId schema = 0;
  UnevaluatedKind kind = UnevaluatedKind::Properties;
  bool schema_is_never = false;
  // The subschema takes every JSON value (by the IR): a member's or item's verdict under it is
  // whether the value is whole, which an any-value state answers.
  bool schema_takes_every_value = false;
};

// ---- The node plan ------------------------------------------------------------------------

// The most cells (states x byte classes) of a string pattern's dense table: 64 KiB.
inline constexpr std::uint64_t kDensePatternCells = 16'384;
// Where a cell of that table keeps its count of sure continuation bytes, and the largest count.
inline constexpr std::uint32_t kPatternSureShift = 24;
inline constexpr std::uint8_t kPatternSureBytesMax = 3;

enum class NodePlanKind : std::uint8_t {
  Regular = 0,
  Object = 1,
  Array = 2,
  String = 3,
  StringEnum = 4,
  Number = 5,
  Reference = 6,
  DynamicReference = 7,
  Combinator = 8,
  Negation = 9,
  Unevaluated = 10,
  Unplanned = 11,
};

struct NodePlan {
  // The node's whole JSON text, optional JSON whitespace around it, as one automaton.
  struct Regular {
    ByteDfa automaton;
  };
  using Object = ObjectPlan;
  using Array = ArrayPlan;
  // A string value checked by character count and, when present, a pattern over its body.
  struct String {
    std::optional<std::uint32_t> max_length;
    std::optional<ByteDfa> pattern;
    std::uint32_t min_length = 0;
    // The pattern's transitions spread into one state x class table, when it has at most
    // kDensePatternCells cells: a string byte steps the pattern by one load. A cell holds the
    // target (0 for dead) in its low kPatternSureShift bits and above them how many continuation
    // bytes (0x80 to 0xBF), up to kPatternSureBytesMax, surely keep the target alive whichever
    // they are. Empty otherwise, and the automaton's rows serve.
    std::vector<std::uint32_t> pattern_table;
  };
  // A finite set of strings, followed byte by byte (see string_plan.hpp). Literal i is
  // literal_bytes[literal_offsets[i] .. literal_offsets[i + 1]); the literals are strictly
  // increasing bytewise, a proper prefix first, and there is at least one.
  struct StringEnum {
    std::vector<std::uint8_t> literal_bytes;
    std::vector<std::uint32_t> literal_offsets;  // literal count + 1 entries, first 0
  };
  // A JSON number checked by the session's number lexer; `lexeme` accepts one JSON number with
  // optional JSON whitespace around it.
  struct Number {
    std::optional<NumberBound> minimum;
    std::optional<NumberBound> maximum;
    std::optional<DecimalMultiple> multiple_of;
    bool integer_only = false;
    ByteDfa lexeme;
    // The process's table of `lexeme` when it is a copy of the shared number lexeme (the schema
    // road's plans); null otherwise. Not owned, never freed (number_lexeme_table.hpp).
    const NumberLexemeTable* lexeme_table = nullptr;
    // `minimum` and `maximum` as digits per sign, for the per-byte range test; a plan built
    // without it (not `ready`) has it worked out when asked.
    NumberBoundsSummary bounds = {};
  };
  struct Reference {
    NodeId target = 0;
  };
  struct DynamicReference {
    NodeId initial_target = 0;
    std::uint32_t anchor = 0;  // index into the IR's anchor records
  };
  using Combinator = CombinatorPlan;
  struct Negation {
    NodeId child = 0;
    // The value classes (value_cover.hpp) every value of which `child` accepts: a value of one of
    // them can only end matching the negated schema, so its first byte is refused.
    std::uint8_t covered_classes = 0;
  };
  using Unevaluated = UnevaluatedPlan;
  struct Unplanned {};

  // The alternatives in tag order: the variant index is the NodePlanKind.
  using Payload = std::variant<Regular, Object, Array, String, StringEnum, Number, Reference,
                               DynamicReference, Combinator, Negation, Unevaluated, Unplanned>;

  Payload payload{std::in_place_type<Unplanned>};

  NodePlan() = default;
  template <class T>
    requires std::is_constructible_v<Payload, T&&> && (!std::is_same_v<std::decay_t<T>, NodePlan>)
  NodePlan(T&& value) : payload(std::forward<T>(value)) {}  // NOLINT: implicit by design

  [[nodiscard]] NodePlanKind kind() const noexcept {
    return static_cast<NodePlanKind>(payload.index());
  }
  template <class T>
  [[nodiscard]] const T* as() const noexcept {
    return std::get_if<T>(&payload);
  }
  template <class T>
  [[nodiscard]] T* as() noexcept {
    return std::get_if<T>(&payload);
  }
  template <class T>
  [[nodiscard]] bool is() const noexcept {
    return std::holds_alternative<T>(payload);
  }

  // The one shared Unplanned entry that answers lookups past a plan's node table.
  [[nodiscard]] static const NodePlan& unplanned_entry() noexcept;
};
static_assert(std::variant_size_v<NodePlan::Payload> == 12);

}  // namespace velquarix
