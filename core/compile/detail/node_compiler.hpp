#pragma once
// The working parts of one compile call, shared by the node compiler and the object compiler.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "core/automaton/byte_dfa.hpp"
#include "core/diagnostics/engine_error.hpp"
#include "core/ir/schema_ir.hpp"

namespace velquarix::detail {

// The automata of the fixed punctuation texts, each built by the regex road on its first use in
// the process and shared by every later call, so a hundred arrays need one separator automaton,
// not a hundred. The pointers stay valid for the life of the process.
class FixedAutomata {
 public:
  enum Text : std::uint8_t {
    Empty,        // ""
    Whitespace,   // W
    Separator,    // W "," W
    ArrayOpen,    // "[" W
    ArrayClose,   // W "]"
    ObjectOpen,   // "{" W
    ObjectClose,  // W "}"
    // The same with the whitespace around a value outside: W "[" W, W "]" W, W "{" W, W "}" W.
    OuterArrayOpen,
    OuterArrayClose,
    OuterObjectOpen,
    OuterObjectClose,
    kTextCount,
  };
  [[nodiscard]] Result<const ByteDfa*> get(Text text);

 private:
  std::array<const ByteDfa*, kTextCount> built_{};  // this call's look-ups
};

// `prefix`, then `middle`, then `suffix`, as one automaton.
[[nodiscard]] Result<ByteDfa> wrap_between(const ByteDfa& middle, const ByteDfa& prefix,
                                           const ByteDfa& suffix);

// The array body over an already compiled item, bracketed; with `outer`, whitespace may also
// stand before the opening and after the closing bracket (a root value wrapped in one step).
[[nodiscard]] Result<ByteDfa> compose_array(const ByteDfa& item, std::uint32_t min_items,
                                            std::optional<std::uint32_t> max_items,
                                            FixedAutomata& fixed, bool outer = false);
// The tuple over already compiled prefix items and tail, bracketed (`outer` as above).
[[nodiscard]] Result<ByteDfa> compose_tuple(std::span<const ByteDfa* const> prefix,
                                            const ByteDfa* tail, std::uint32_t min_items,
                                            std::optional<std::uint32_t> max_items,
                                            FixedAutomata& fixed, bool outer = false);
// compile_item_sequence with the call's separator.
[[nodiscard]] Result<ByteDfa> item_sequence(std::span<const ByteDfa* const> prefix,
                                            const ByteDfa* tail, std::uint32_t count,
                                            FixedAutomata& fixed);

// Object members: the head (key, whitespace, colon, whitespace) of one field, and the object
// over finished members.
[[nodiscard]] Result<ByteDfa> object_member_head(const SchemaIR& ir, const PropRecord& field);
[[nodiscard]] Result<ByteDfa> compose_object(std::span<const ByteDfa> members,
                                             std::span<const std::uint8_t> required,
                                             FixedAutomata& fixed, bool outer = false);
// The members given as heads and values that read apart; each concatenated only where the object
// cannot be built from the pairs.
[[nodiscard]] Result<ByteDfa> compose_object_pairs(std::span<const ByteDfa> heads,
                                                   std::span<const ByteDfa* const> values,
                                                   std::span<const std::uint8_t> required,
                                                   FixedAutomata& fixed, bool outer = false);
// Each head concatenated with its value, in order.
[[nodiscard]] Result<std::vector<ByteDfa>> concat_object_members(
    std::span<const ByteDfa> heads, std::span<const ByteDfa* const> values);

// Compiles nodes of one IR without whitespace around them, each reachable node once.
//
// `plan` is told every node the caller will ask for; it walks what they reach, counts how many
// parents (and requests) use each node, and refuses nesting deeper than kMaxCompositionDepth.
// `direct` then compiles a planned node (and whatever it reaches and is not yet built) with an
// explicit stack, in the order a recursive compiler would: a node's own checks on entry, children
// in order, the node's automaton after its last child. A node's automaton is dropped once every
// parent that uses it is built; requested nodes are kept until the compiler is dropped.
class NodeCompiler {
 public:
  explicit NodeCompiler(const SchemaIR& ir) noexcept : ir_(ir) {}

  [[nodiscard]] Result<void> plan(std::span<const NodeId> requests);
  // The automaton of `id`, which must have been planned; valid while the compiler lives.
  [[nodiscard]] Result<ByteDfa*> direct(NodeId id);
  [[nodiscard]] FixedAutomata& fixed() noexcept { return fixed_; }
  // Builds the array, tuple or object `id` with the value's surrounding whitespace outside its
  // brackets, which saves a whole pass over the root's automaton.
  void set_outer(NodeId id) noexcept { outer_ = id; }

 private:
  enum class Mark : std::uint8_t { InProgress, Done };
  using Parts = std::vector<std::shared_ptr<const ByteDfa>>;
  struct Entry {
    std::uint32_t uses = 0;   // parents' references and requests not yet served
    std::uint32_t depth = 0;  // directly composed nodes on the longest chain from here down
    Mark mark = Mark::InProgress;
    std::shared_ptr<ByteDfa> dfa;
    // A node that is one fixed sequence of parts (an array of exactly one item, a tuple of one
    // count), kept as its parts until a parent needs one automaton: a parent that is such a
    // sequence too splices them into its own, so nesting these determinises the inside once,
    // at the top, instead of once per level.
    Parts parts;
    [[nodiscard]] bool built() const noexcept { return dfa || !parts.empty(); }
  };
  struct Frame;

  [[nodiscard]] Result<Entry*> entry(NodeId id);
  [[nodiscard]] Result<void> enter(NodeId id, std::vector<Frame>& stack);
  [[nodiscard]] Result<void> before_child(Frame& frame);
  [[nodiscard]] Result<ByteDfa> finish(Frame& frame);
  [[nodiscard]] Result<ByteDfa> leaf(NodeId id);
  // The parts of `frame`'s node when it is one fixed sequence of them; nothing otherwise (or
  // when the parts would outnumber what one concatenation takes).
  [[nodiscard]] Result<std::optional<Parts>> sequence_parts(const Frame& frame);
  // The one automaton of a built entry, concatenating its parts when it has no other.
  [[nodiscard]] Result<ByteDfa*> materialise(Entry& entry);
  // Adds states built or read to the call's work; refused past kMaxCompositionWork.
  [[nodiscard]] Result<void> charge(std::uint64_t states);
  void release_children(NodeId id);

  const SchemaIR& ir_;
  FixedAutomata fixed_;
  std::unordered_map<NodeId, Entry> entries_;
  bool planned_ = false;
  std::optional<NodeId> outer_;
  std::uint64_t work_ = 0;
};

}  // namespace velquarix::detail
