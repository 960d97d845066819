// multipleOf automata.
//
// In: optional bounds and a modulus m. Out: a ByteDfa. Entry point: multiple_of_automaton.
//
//  1. The range automaton: integer_range_regex of the bounds through the regex road. It comes
//     first, so its failures win over every check of m.
//  2. m = 0 and m above 1,048,576 are refused.
//  3. The divisibility automaton D, by m:
//     - m = 1: sign, then digits.
//     - 2 .. 4,096: the residue automaton, written straight as flat graph rows: state 0 the
//       start, state 1 after "-", state 2 + r "the digits so far are r modulo m" (only r = 0
//       accepts). A digit d moves r to (10r + d) mod m. m + 2 states, 10 or 11 transitions each.
//     - 4,097 .. 1,048,576: m must be 2^a * 5^b. With k = max(a, b), 10^k is a multiple of m, so
//       an integer of at least k digits is a multiple exactly when its last k digits are, and a
//       shorter one must be a multiple itself. The 10^k / m multiples below 10^k are written
//       zero-padded to k digits (the padded endings) and, when below 10^(k-1), also plainly (the
//       short endings); D is sign, then a short ending or digits followed by a padded ending.
//       The lists are charged to the automaton-build gate before they exist.
//  4. The eager product of the two, every branch accepting.
//
// Work: the residue road O(m); the suffix road O(endings * k) for the lists plus what the trie,
// concatenation and union builders pay (each under its own caps); endings <= 65,536. The eager
// product refuses any pair of more than 4,096 tuples before building one.

#include "core/automaton/multiple_of.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "core/automaton/epsilon_nfa.hpp"
#include "core/automaton/graph.hpp"
#include "core/automaton/integer_range_regex.hpp"
#include "core/automaton/product.hpp"
#include "core/automaton/regex_road.hpp"
#include "core/automaton/string_trie.hpp"
#include "core/gates/process_gates.hpp"
#include "core/primitives/checked_math.hpp"
#include "core/primitives/fallible_reserve.hpp"

namespace velquarix {

namespace {

constexpr std::string_view kNeedsTwoOrFive = "multipleOf modulus needs a factor of 2 or 5";

std::unexpected<EngineError> cap_error(std::string_view observed) {
  return fail(multiple_of_cap_error(observed));
}

Result<ByteDfa> dfa_from_flat(const FlatGraphSpec& spec) {
  auto graph = AutomatonGraph::create(spec);
  if (!graph) return fail(std::move(graph.error()));
  return from_graph(*graph);
}

Result<ByteDfa> dfa_from_graph(Result<AutomatonGraph> graph) {
  if (!graph) return fail(std::move(graph.error()));
  return from_graph(*graph);
}

// The residue automaton of m (2 <= m <= 4,096) as flat rows; transitions of each state in the
// order "-" (start only), then "0" to "9".
Result<ByteDfa> residue_automaton(std::uint32_t m) {
  const std::size_t states = std::size_t{m} + 2;
  FlatGraphSpec spec;
  if (!try_reserve(spec.accepting, states) || !try_reserve(spec.row_offsets, states + 1)) {
    return cap_error("multipleOf state allocation");
  }
  if (!try_reserve(spec.transitions, states * 11)) return cap_error("multipleOf edge allocation");
  spec.start = 0;
  spec.row_offsets.push_back(0);
  for (std::size_t s = 0; s < states; ++s) {
    // The residue the digits read so far leave: none yet for the start and after the sign.
    const std::uint32_t r = s < 2 ? 0 : static_cast<std::uint32_t>(s - 2);
    spec.accepting.push_back(s == 2 ? 1 : 0);
    if (s == 0) spec.transitions.push_back({'-', 1});
    for (std::uint32_t d = 0; d < 10; ++d) {
      const std::uint32_t next = (10 * r + d) % m;  // r < 4,096: no overflow
      spec.transitions.push_back({static_cast<std::uint8_t>('0' + d), 2 + next});
    }
    spec.row_offsets.push_back(static_cast<std::uint32_t>(spec.transitions.size()));
  }
  return dfa_from_flat(spec);
}

// 10^k, or nothing when it does not fit 64 bits.
std::optional<std::uint64_t> power_of_ten(std::uint64_t k) {
  if (k > 19) return std::nullopt;
  std::uint64_t p = 1;
  for (std::uint64_t i = 0; i < k; ++i) {
    const auto next = checked_mul<std::uint64_t>(p, 10);
    if (!next) return std::nullopt;
    p = *next;
  }
  return p;
}

// The decimal-suffix road, 4,097 <= m <= 1,048,576.
Result<ByteDfa> suffix_divisibility_automaton(std::uint64_t m) {
  auto plan = detail::plan_decimal_suffix(m);
  if (!plan) return fail(std::move(plan.error()));
  const std::uint64_t k = plan->width;
  const std::uint64_t endings = plan->endings;
  auto permit = acquire_memory_permit(automaton_build_gate(), plan->permit_bytes);
  if (!permit) return fail(std::move(permit.error()));
  std::vector<std::string> padded;
  if (!try_reserve(padded, endings)) return cap_error("multipleOf padded ending allocation");
  std::vector<std::string> short_list;
  if (!try_reserve(short_list, endings)) return cap_error("multipleOf short ending allocation");
  // k >= 4 on this road (10^k >= m > 4,096); the test keeps k - 1 from wrapping regardless.
  const auto short_bound = k == 0 ? std::nullopt : power_of_ten(k - 1);
  if (!short_bound) return cap_error("multipleOf suffix width");
  for (std::uint64_t i = 0; i < endings; ++i) {
    const auto v = checked_mul<std::uint64_t>(i, m);
    if (!v) return cap_error("multipleOf ending value");
    auto text = zero_padded_decimal(*v, static_cast<std::uint32_t>(k));
    if (!text) return fail(std::move(text.error()));
    padded.push_back(std::move(*text));  // within the reservation
    if (*v < *short_bound) {
      auto plain = zero_padded_decimal(*v, 0);
      if (!plain) return fail(std::move(plain.error()));
      short_list.push_back(std::move(*plain));
    }
  }
  // The permit is given back on return, once the suffix automaton is built.
  return multiple_of_suffix_automaton(short_list, padded);
}

// Views of `texts`, for the trie builder.
Result<std::vector<std::string_view>> views_of(std::span<const std::string> texts,
                                               std::string_view allocation) {
  std::vector<std::string_view> views;
  if (!try_reserve(views, texts.size())) return cap_error(allocation);
  for (const std::string& t : texts) views.emplace_back(t);
  return views;
}

}  // namespace

namespace detail {

Result<DecimalSuffixPlan> plan_decimal_suffix(std::uint64_t m) {
  if (m == 0) return cap_error(kNeedsTwoOrFive);
  std::uint64_t rest = m;
  std::uint32_t twos = 0;
  std::uint32_t fives = 0;
  while (rest % 2 == 0) {
    rest /= 2;
    ++twos;
  }
  while (rest % 5 == 0) {
    rest /= 5;
    ++fives;
  }
  if (rest != 1) return cap_error(kNeedsTwoOrFive);
  DecimalSuffixPlan plan;
  plan.width = std::max(twos, fives);
  const auto scale = power_of_ten(plan.width);
  if (!scale) return cap_error(kNeedsTwoOrFive);
  plan.endings = *scale / m;  // exact: m divides 10^k
  if (plan.endings > kMaxMultipleOfEndings) return cap_error(kNeedsTwoOrFive);
  // endings <= 65,536 and k <= 19 here, so the charge cannot overflow.
  plan.permit_bytes =
      plan.endings * (2 * std::uint64_t{plan.width} + kMultipleOfEndingOverheadBytes);
  return plan;
}

}  // namespace detail

EngineError multiple_of_cap_error(std::string_view observed) {
  return EngineError::make(ErrorCode::InternalLimitExceeded, Stage::L2, "multipleOf cap")
      .with_observed(observed);
}

Result<std::string> zero_padded_decimal(std::uint64_t value, std::uint32_t width) {
  std::array<char, 20> digits{};  // 2^64 - 1 has 20 digits
  std::size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  const std::size_t length = std::max<std::size_t>(n, width);
  std::string text;
  if (!try_reserve(text, length)) return cap_error("multipleOf ending allocation");
  text.append(length - n, '0');
  for (std::size_t i = n; i > 0; --i) text.push_back(digits[i - 1]);
  return text;
}

Result<ByteDfa> sign_automaton() {
  GraphSpec spec;
  spec.states = {{true, {{'-', 1}}}, {true, {}}};
  spec.start = 0;
  return from_graph_spec(std::move(spec));
}

Result<ByteDfa> digits_automaton() {
  GraphSpec spec;
  spec.states.emplace_back();
  spec.states[0].accepting = true;
  for (std::uint8_t d = '0'; d <= '9'; ++d) spec.states[0].transitions.push_back({d, 0});
  spec.start = 0;
  return from_graph_spec(std::move(spec));
}

Result<ByteDfa> multiple_of_suffix_automaton(std::span<const std::string> short_endings,
                                             std::span<const std::string> padded_endings) {
  Result<ByteDfa> short_trie = [&]() -> Result<ByteDfa> {
    auto views = views_of(short_endings, "multipleOf short ending allocation");
    if (!views) return fail(std::move(views.error()));
    return dfa_from_graph(literal_trie_graph(*views));
  }();
  if (!short_trie) return fail(std::move(short_trie.error()));
  Result<ByteDfa> padded_trie = [&]() -> Result<ByteDfa> {
    auto views = views_of(padded_endings, "multipleOf padded ending allocation");
    if (!views) return fail(std::move(views.error()));
    return dfa_from_graph(literal_trie_graph(*views));
  }();
  if (!padded_trie) return fail(std::move(padded_trie.error()));
  auto digits = digits_automaton();
  if (!digits) return fail(std::move(digits.error()));
  const ByteDfa* long_parts[] = {&*digits, &*padded_trie};
  auto long_form = dfa_from_graph(concat_automata(long_parts, GraphEdges::ByClass));
  if (!long_form) return fail(std::move(long_form.error()));
  const ByteDfa* either[] = {&*short_trie, &*long_form};
  auto unsigned_form = dfa_from_graph(union_automata(either, GraphEdges::ByClass));
  if (!unsigned_form) return fail(std::move(unsigned_form.error()));
  auto sign = sign_automaton();
  if (!sign) return fail(std::move(sign.error()));
  const ByteDfa* signed_parts[] = {&*sign, &*unsigned_form};
  return dfa_from_graph(concat_automata(signed_parts, GraphEdges::ByClass));
}

Result<ByteDfa> multiple_of_automaton(std::optional<std::int64_t> minimum,
                                      std::optional<std::int64_t> maximum, std::uint64_t m) {
  auto range = from_regex(integer_range_regex(minimum, maximum));
  if (!range) return fail(std::move(range.error()));
  if (m == 0) return fail(ErrorCode::Malformed, Stage::L2, "multipleOf must be a positive integer");
  if (m > kMaxMultipleOf) return cap_error("multipleOf modulus");

  Result<ByteDfa> divisibility = [&]() -> Result<ByteDfa> {
    if (m == 1) {
      auto sign = sign_automaton();
      if (!sign) return fail(std::move(sign.error()));
      auto digits = digits_automaton();
      if (!digits) return fail(std::move(digits.error()));
      const ByteDfa* parts[] = {&*sign, &*digits};
      return dfa_from_graph(concat_automata(parts, GraphEdges::ByClass));
    }
    if (m <= kMaxResidueModulus) return residue_automaton(static_cast<std::uint32_t>(m));
    return suffix_divisibility_automaton(m);
  }();
  if (!divisibility) return fail(std::move(divisibility.error()));

  const ByteDfa* branches[] = {&*range, &*divisibility};
  auto spec = product_automaton(branches, ProductMode::All, true);
  if (!spec) return fail(std::move(spec.error()));
  return from_graph_spec(std::move(*spec));
}

}  // namespace velquarix
