#pragma once
// The object compiler: a closed Object node (no dependentSchemas, no dependentRequired) as one
// ByteDfa from "{" to "}".
//
// Each field becomes one member automaton: its key in canonical JSON form (named escapes for
// \b \t \n \f \r \" \\, lower-case "\u00XX" for other controls, every other character as its
// UTF-8 bytes), optional whitespace, ":", optional whitespace, the field's value. The shuffle
// construction interleaves the members: any order, each at most once, separated by a comma with
// optional whitespace, every required field present; no member at all is accepted exactly when
// nothing is required. Whitespace may follow "{" and precede "}".

#include <cstdint>

#include "core/automaton/byte_dfa.hpp"
#include "core/diagnostics/engine_error.hpp"
#include "core/ir/schema_ir.hpp"

namespace velquarix {

// The object of field run (start, length) in the property arena, field i required when bit i of
// the required bits starting at `first_required_word` is set and i is below
// `required_bit_count`. A run outside the arena is InternalLimitExceeded at L2, "object ref"; a
// field name outside the blob or not UTF-8 the same with "field name".
[[nodiscard]] Result<ByteDfa> shuffle_automaton(const SchemaIR& ir, std::uint32_t field_start,
                                                std::uint32_t field_length,
                                                std::uint32_t first_required_word,
                                                std::uint32_t required_bit_count);

}  // namespace velquarix
