#include "core/frontend/pattern/ecma_pattern_dfa.hpp"

#include <utility>
#include <vector>

#include "core/automaton/graph.hpp"
#include "core/automaton/product.hpp"
#include "core/automaton/regex_road.hpp"
#include "core/frontend/pattern/ecma_translate.hpp"
#include "core/ir/ecma_regex_scan.hpp"
#include "core/primitives/fallible_reserve.hpp"

namespace velquarix {
namespace {

EngineError list_allocation_error() {
  return EngineError::make(ErrorCode::InternalLimitExceeded, Stage::L2,
                           "regex assertion lowering allocation");
}

// Translates `text` as anchored at the start and builds it.
Result<ByteDfa> build_anchored(std::string_view text, bool no_tail) {
  auto translated = translate_ecma_pattern(text, no_tail);
  if (!translated) return fail(std::move(translated.error()));
  return from_regex_unicode(*translated);
}

Result<ByteDfa> build_without_lookaheads(std::string_view pattern) {
  if (auto budget = check_ecma_pattern_budget(pattern); !budget) {
    return fail(std::move(budget.error()));
  }
  // With a top-level "|" only the first alternative is anchored: the search form is needed.
  const bool anchored = pattern.starts_with('^') && !has_top_level_alternation(pattern);
  auto translated =
      anchored ? translate_ecma_pattern(pattern, false) : translate_ecma_body(pattern);
  if (!translated) return fail(std::move(translated.error()));
  return from_regex_unicode(*translated);
}

// The product of `members` under `mode`, eager estimate off, as a ByteDfa. The members stay
// owned by the caller, which drops them as soon as this returns.
Result<ByteDfa> product_of(const std::vector<ByteDfa>& members, ProductMode mode) {
  std::vector<const ByteDfa*> refs;
  if (!try_reserve(refs, members.size())) return fail(list_allocation_error());
  for (const ByteDfa& m : members) refs.push_back(&m);
  auto spec = product_automaton(refs, mode, /*eager=*/false);
  if (!spec) return fail(std::move(spec.error()));
  return from_graph_spec(std::move(*spec));
}

// Intersects the positive automata (the body first), then subtracts the negative ones. Each
// list is released as soon as its product is built, so at most one list and one product are
// alive at a time.
Result<ByteDfa> combine_lookahead_automata(std::vector<ByteDfa> positive,
                                           std::vector<ByteDfa> negative) {
  Result<ByteDfa> combined = positive.size() == 1 ? Result<ByteDfa>(std::move(positive.front()))
                                                  : product_of(positive, ProductMode::All);
  positive = {};
  if (!combined || negative.empty()) return combined;
  // The combined automaton leads the Difference list.
  std::vector<ByteDfa> members;
  if (!try_reserve(members, negative.size() + 1)) return fail(list_allocation_error());
  members.push_back(std::move(*combined));
  for (ByteDfa& n : negative) members.push_back(std::move(n));
  negative = {};
  return product_of(members, ProductMode::Difference);
}

Result<ByteDfa> build_with_lookaheads(const LookaheadSplit& split) {
  // The body opens the positive list; at most eight assertions follow, one list each.
  std::vector<ByteDfa> positive;
  std::vector<ByteDfa> negative;
  if (!try_reserve(positive, kMaxLeadingLookaheads + 1) ||
      !try_reserve(negative, kMaxLeadingLookaheads)) {
    return fail(list_allocation_error());
  }
  auto body = build_anchored(split.body, split.anchored_end);
  if (!body) return fail(std::move(body.error()));
  positive.push_back(std::move(*body));
  for (std::size_t i = 0; i < split.count && i < kMaxLeadingLookaheads; ++i) {
    // An assertion holds when the subject starts with a match of it: anchored, open end.
    auto dfa = build_anchored(split.assertion_text(i), false);
    if (!dfa) return fail(std::move(dfa.error()));
    (split.assertions[i] && split.assertions[i]->negated ? negative : positive)
        .push_back(std::move(*dfa));
  }
  return combine_lookahead_automata(std::move(positive), std::move(negative));
}

}  // namespace

Result<ByteDfa> compile_ecma_pattern_dfa(std::string_view pattern) {
  const EcmaRegexScan scan = scan_ecma_regex(pattern, /*allow_dotall_group=*/false);
  switch (scan.kind) {
    case EcmaScanKind::Supported:
      return build_without_lookaheads(pattern);
    case EcmaScanKind::SupportedWithLookaheads:
      return build_with_lookaheads(scan.split);
    case EcmaScanKind::UnsupportedConstruct:
    case EcmaScanKind::MalformedSyntax:
      break;
  }
  return fail(EngineError::make(ErrorCode::Unsupported, Stage::L2, "unsupported regex construct")
                  .with_observed(scan.text));
}

}  // namespace velquarix
