#pragma once
// The byte-DFA compiler's entry: one node of a validated SchemaIR, or a whole IR, becomes one
// anchored ByteDfa accepting exactly the node's JSON texts, or a precise refusal.
//
// Two roads. Integers with multipleOf, enums of strings only, arrays and tuples without
// uniqueness or contains constraints (arrays with an items schema), closed objects without
// dependent keywords, and every union, intersection and exactly-one are composed directly from
// their children's automata (concatenation, union, repetition, product, the shuffle of object
// members, the string-enum and multipleOf automata). Every other node is lowered to regex text
// and compiled by the regex road. Whitespace (exactly 0x20, 0x09, 0x0A, 0x0D) stands around the
// outermost node and inside containers, around their punctuation; never inside a scalar.
//
// One call compiles every node it reaches once, however many parents share it (hash-consed IRs
// are DAGs), and drops a child's automaton as soon as its last parent is built. The walk uses an
// explicit stack; the nesting of directly composed nodes is bounded by kMaxCompositionDepth
// before anything is built, and the states built and read in all by kMaxCompositionWork, because
// every level that is not a plain concatenation determinises the automaton of everything below
// it again.
//
// Errors raised here: L2 for references into the IR that do not hold ("node id out of range",
// "branch ref", "tuple ref", "object ref", "field name"; InternalLimitExceeded, no limit); L3 for
// the compiler's own refused allocations ("compiler allocation limit", observed naming the
// allocation), the depth cap and the work bound (the same message, observed "composition depth"
// and "composition work") and the structural
// "tuple count exceeds closed tail" (Malformed). Everything the builders used report passes
// through unchanged.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/automaton/byte_dfa.hpp"
#include "core/automaton/compiler_allocation_error.hpp"
#include "core/automaton/product.hpp"
#include "core/diagnostics/engine_error.hpp"
#include "core/ir/schema_ir.hpp"

namespace velquarix {

// Directly composed nodes nested deeper than this are refused (InternalLimitExceeded, L3,
// "compiler allocation limit", observed "composition depth") before any automaton is built.
// Nested arrays with maxItems 1 at this depth compile in about half a second; routing alone
// admits 65,504 such levels, whose compilation would run for many minutes (the work grows with
// the square of the depth: 2,048 levels take about 9 s, 4,096 about 27 s).
inline constexpr std::uint32_t kMaxCompositionDepth = 512;

// The states one compile call may build and read back across all its compositions (each
// composed node counts the states of its operands and of its result). Past it the call is
// refused (InternalLimitExceeded, L3, "compiler allocation limit", observed "composition work").
// Every composed level determinises what lies below it again: 511 nested arrays of at most one
// item around a 52,000-state enum read 26 million states (9 s) where each level's own cap holds.
// At this bound a call stays well under a second of CPU.
inline constexpr std::uint64_t kMaxCompositionWork = 2'097'152;

// The compile step of the byte-DFA backend for a whole IR: the first diagnostic's error
// (Unsupported, L2) when there is one; the structured-backend refusal (Unsupported, L3, the text
// of UnsupportedReason::StructuredBackendRequired) when the root has no route record or needs
// the structured backend; otherwise compile_node of the root.
[[nodiscard]] Result<ByteDfa> compile_regular_ir(const SchemaIR& ir);

// The node's JSON text with optional whitespace before and after.
[[nodiscard]] Result<ByteDfa> compile_node(const SchemaIR& ir, NodeId node);

// The node's JSON text alone.
[[nodiscard]] Result<ByteDfa> compile_node_direct(const SchemaIR& ir, NodeId node);

// Whether the node is composed directly rather than lowered to regex text.
[[nodiscard]] bool composes_directly(const SchemaIR& ir, const Node& node) noexcept;

// "[", optional whitespace, min_items to max_items items (unbounded without a maximum) separated
// by commas with optional whitespace, optional whitespace, "]". A minimum above the maximum
// admits no text.
[[nodiscard]] Result<ByteDfa> compile_array(const SchemaIR& ir, NodeId item,
                                            std::uint32_t min_items,
                                            std::optional<std::uint32_t> max_items);

// The tuple of prefix run (start, length) in the node-reference arena and optional tail: k items
// for every k from min_items to the highest fixed count, item i matching prefix i, then the tail;
// with a tail and no maximum, every count from min_items on. Built as one chain of the items,
// linear in them.
[[nodiscard]] Result<ByteDfa> compile_tuple(const SchemaIR& ir, std::uint32_t prefix_start,
                                            std::uint32_t prefix_length, std::optional<NodeId> tail,
                                            std::uint32_t min_items,
                                            std::optional<std::uint32_t> max_items);

// Exactly `count` items separated by the separator pattern, without brackets: item i is
// prefix[i] while i is below the prefix length, then `tail` (Malformed, L3, "tuple count exceeds
// closed tail" when there is none).
[[nodiscard]] Result<ByteDfa> compile_item_sequence(std::span<const ByteDfa* const> prefix,
                                                    const ByteDfa* tail, std::uint32_t count);

// The product of the branches of run (start, length) in the node-reference arena under `mode`,
// refused by its size estimate (above 4,096 states) before it is built.
[[nodiscard]] Result<ByteDfa> compile_product_branches(const SchemaIR& ir,
                                                       std::uint32_t branch_start,
                                                       std::uint32_t branch_length,
                                                       ProductMode mode);

// concat_automata, then from_graph.
[[nodiscard]] Result<ByteDfa> concat_dfas(std::span<const ByteDfa* const> parts);

// References to the automata, in order.
[[nodiscard]] Result<std::vector<const ByteDfa*>> collect_dfa_refs(std::span<const ByteDfa> dfas);

// from_regex(prefix), the middle, from_regex(suffix), concatenated. The middle is consumed.
[[nodiscard]] Result<ByteDfa> wrap_dfa(ByteDfa middle, std::string_view prefix,
                                       std::string_view suffix);

}  // namespace velquarix
