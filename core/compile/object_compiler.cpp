// The object compiler: member automata (key head and value) for each field of a closed object,
// interleaved by the shuffle construction and bracketed by braces.
//
// The field values are compiled by one NodeCompiler for the whole object, so a value shared by
// several fields is compiled once. The member automata, the separator and the final graph are
// built outside the shuffle construction, which holds its own permit of the automaton-build gate
// only while it runs.

#include "core/compile/object_compiler.hpp"

#include <string>
#include <utility>
#include <vector>

#include "core/automaton/bracketed_shuffle.hpp"
#include "core/automaton/compiler_allocation_error.hpp"
#include "core/automaton/graph.hpp"
#include "core/automaton/regex_road.hpp"
#include "core/automaton/shuffle.hpp"
#include "core/compile/compile_node.hpp"
#include "core/compile/detail/member_head_dfa.hpp"
#include "core/compile/detail/node_compiler.hpp"
#include "core/compile/lower_to_regex.hpp"
#include "core/compile/regex_literal.hpp"
#include "core/primitives/fallible_reserve.hpp"
#include "core/routing/child_ids.hpp"

namespace velquarix {
namespace {

EngineError l2_reference_error(std::string_view message) {
  return EngineError::make(ErrorCode::InternalLimitExceeded, Stage::L2, message);
}

}  // namespace

namespace detail {

Result<ByteDfa> object_member_head(const SchemaIR& ir, const PropRecord& field) {
  const auto name = ir.str_at(field.name);
  if (!name) return fail(l2_reference_error("field name"));
  // The key in its canonical JSON form, matched byte for byte, then W ":" W.
  return member_head_dfa(*name);
}

Result<ByteDfa> compose_object(std::span<const ByteDfa> members,
                               std::span<const std::uint8_t> required, FixedAutomata& fixed,
                               bool outer) {
  auto refs = collect_dfa_refs(members);
  if (!refs) return fail(std::move(refs.error()));
  auto separator = fixed.get(FixedAutomata::Separator);
  if (!separator) return fail(std::move(separator.error()));
  {
    // The braces walked together with the shuffle: one determinisation instead of two, the
    // same automaton. Where that road declines, the two steps run and give their own outcome.
    auto open = fixed.get(outer ? FixedAutomata::OuterObjectOpen : FixedAutomata::ObjectOpen);
    auto close = fixed.get(outer ? FixedAutomata::OuterObjectClose : FixedAutomata::ObjectClose);
    if (open && close) {
      if (auto whole = bracketed_shuffle_dfa(*refs, required, **separator, **open, **close)) {
        return std::move(*whole);
      }
    }
  }
  auto body = shuffle_dfa(*refs, required, **separator);
  if (!body) return fail(std::move(body.error()));
  auto open = fixed.get(outer ? FixedAutomata::OuterObjectOpen : FixedAutomata::ObjectOpen);
  if (!open) return fail(std::move(open.error()));
  auto close = fixed.get(outer ? FixedAutomata::OuterObjectClose : FixedAutomata::ObjectClose);
  if (!close) return fail(std::move(close.error()));
  return wrap_between(*body, **open, **close);
}

Result<std::vector<ByteDfa>> concat_object_members(std::span<const ByteDfa> heads,
                                                   std::span<const ByteDfa* const> values) {
  std::vector<ByteDfa> members;
  if (!try_reserve(members, heads.size())) {
    return fail(compiler_allocation_error("field engine allocation"));
  }
  for (std::size_t i = 0; i < heads.size() && i < values.size(); ++i) {
    const ByteDfa* const parts[] = {&heads[i], values[i]};
    auto member = concat_dfas(parts);
    if (!member) return fail(std::move(member.error()));
    members.push_back(std::move(*member));
  }
  return members;
}

Result<ByteDfa> compose_object_pairs(std::span<const ByteDfa> heads,
                                     std::span<const ByteDfa* const> values,
                                     std::span<const std::uint8_t> required, FixedAutomata& fixed,
                                     bool outer) {
  auto separator = fixed.get(FixedAutomata::Separator);
  auto open = fixed.get(outer ? FixedAutomata::OuterObjectOpen : FixedAutomata::ObjectOpen);
  auto close = fixed.get(outer ? FixedAutomata::OuterObjectClose : FixedAutomata::ObjectClose);
  std::vector<ShuffleMember> pairs;
  if (separator && open && close && heads.size() == values.size() &&
      try_reserve(pairs, heads.size())) {
    for (std::size_t i = 0; i < heads.size(); ++i) pairs.push_back({&heads[i], values[i]});
    if (auto whole = bracketed_shuffle_dfa(pairs, required, **separator, **open, **close)) {
      return std::move(*whole);
    }
  }
  auto members = concat_object_members(heads, values);
  if (!members) return fail(std::move(members.error()));
  return compose_object(*members, required, fixed, outer);
}

}  // namespace detail

Result<ByteDfa> shuffle_automaton(const SchemaIR& ir, std::uint32_t field_start,
                                  std::uint32_t field_length, std::uint32_t first_required_word,
                                  std::uint32_t required_bit_count) {
  const Run fields{field_start, field_length};
  if (!run_in_range(fields, ir.props.size())) return fail(l2_reference_error("object ref"));
  std::vector<ByteDfa> members;
  if (!try_reserve(members, field_length)) {
    return fail(compiler_allocation_error("field engine allocation"));
  }
  std::vector<std::uint8_t> required;
  if (!try_reserve(required, field_length)) {
    return fail(compiler_allocation_error("field flag allocation"));
  }
  std::vector<NodeId> values;
  if (!try_reserve(values, field_length)) {
    return fail(compiler_allocation_error("field engine allocation"));
  }
  for (std::uint32_t i = 0; i < field_length; ++i)
    values.push_back(ir.props[field_start + i].value);

  detail::NodeCompiler compiler(ir);
  if (auto planned = compiler.plan(values); !planned) return fail(std::move(planned.error()));
  const RequiredBits bits{first_required_word, required_bit_count};
  for (std::uint32_t i = 0; i < field_length; ++i) {
    auto head = detail::object_member_head(ir, ir.props[field_start + i]);
    if (!head) return fail(std::move(head.error()));
    auto value = compiler.direct(values[i]);
    if (!value) return fail(std::move(value.error()));
    const ByteDfa* const parts[] = {&*head, *value};
    auto member = concat_dfas(parts);
    if (!member) return fail(std::move(member.error()));
    members.push_back(std::move(*member));
    required.push_back(is_required_field(ir, bits, i) ? 1 : 0);
  }
  return detail::compose_object(members, required, compiler.fixed());
}

}  // namespace velquarix
