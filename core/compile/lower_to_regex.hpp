#pragma once
// IR lowering to regex text: the JSON text one node of a validated SchemaIR allows, written in the
// byte-mode syntax of the regex road.
//
// Null, booleans, plain numbers, string constants and patterned strings, integer ranges without
// multipleOf, enumerations, and arrays and tuples of such items are expressed here. Kinds the
// direct road composes (objects, unions, intersections, exactly-one, integers with multipleOf)
// must never arrive and fail with an internal error (InternalLimitExceeded, L2); kinds this
// compiler leaves to the structured backend (open objects, negation, references, unevaluated
// keywords, bounded or integer-only numbers, objects with dependent keywords, arrays and tuples
// with uniqueness or contains constraints, array and tuple bodies above 65,536 bytes) fail with
// the structured-backend refusal (Unsupported, L3, the text of
// UnsupportedReason::StructuredBackendRequired). No failure carries a pointer, keyword, observed
// text or limit, except a refused allocation: InternalLimitExceeded, L3, "compiler allocation
// limit", observed naming the allocation.
//
// Texts match the JSON value alone, with no whitespace around it; inside arrays, tuples and
// JSON-text literals the whitespace pattern stands around brackets, commas, colons and braces. A
// text carries no anchors, and every text that could hold a top-level alternation is wrapped in a
// non-capturing group, so a text concatenates as one unit (a NumberLexeme's text is copied as the
// IR holds it).
//
// The call runs without recursion, in three passes over the nodes reachable from the root (an
// explicit stack, marked when pushed, at most one entry per node):
//  1. Measure, in ascending id order (children have smaller ids, so they come first): each node's
//     checks and the exact length of its text, written by the same code that later writes it but
//     into a counter; array and tuple bodies are measured arithmetically and refused above the cap
//     before any of their text exists. The first failure ends the call, so the smallest failing id
//     decides the error, and nothing has been written yet.
//  2. Find the nodes whose text the root's text actually contains (an array with at most 0 items
//     does not contain its item; a tuple does not contain the positions its maximum cuts off) and,
//     for each, its last user.
//  3. Write those nodes in ascending id order, each into a buffer reserved at its exact length, and
//     release a child's text once its last user has copied it. The texts held at any moment occupy
//     disjoint places in the root's text, so the working texts never exceed the result's size,
//     whatever the shape of the IR.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/diagnostics/engine_error.hpp"
#include "core/ir/schema_ir.hpp"

namespace velquarix {

// The JSON whitespace pattern and the separator between items (W "," W).
inline constexpr std::string_view kJsonWhitespacePattern = R"([\x20\x09\x0A\x0D]*)";
inline constexpr std::string_view kJsonSeparatorPattern =
    R"([\x20\x09\x0A\x0D]*,[\x20\x09\x0A\x0D]*)";

// Array and tuple bodies longer than this are left to the structured backend: every array text
// holds its item twice, so nested arrays double per level.
inline constexpr std::uint64_t kMaxRegexBodyBytes = 65'536;

[[nodiscard]] Result<std::string> lower_to_regex(const SchemaIR& ir, NodeId root);

// The first `count` items of a tuple joined with `separator`: item i is prefix_items[i] while i is
// below the prefix length, then the tail item (the empty text without a tail). The items are
// already wrapped ("(?:" text ")"); a count of 0 gives the empty text.
[[nodiscard]] std::string tuple_prefix_sequence(std::span<const std::string_view> prefix_items,
                                                std::optional<std::string_view> tail_item,
                                                std::string_view separator, std::uint64_t count);

}  // namespace velquarix
