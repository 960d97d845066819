/*
 * Turns one node of a SchemaIR, together with every node it reaches, into one regex text, and
 * refuses the kinds and constraints a regex cannot carry. Lowering works in passes. It marks the
 * nodes reachable from the root, then measures each one's exact text length in ascending id order.
 * Last, it writes the texts the root really contains, in ascending id order, into buffers reserved
 * at those lengths, and drops a child's text once its last user is written. Measure and Write are
 * two sinks for the same templated writers, so a measured length matches the written text byte for
 * byte. Because a child's text is pasted into its parent's, every child must have a smaller id
 * than its parents.
 */
#include "core/compile/lower_to_regex.hpp"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <limits>
#include <vector>

#include "core/automaton/integer_range_regex.hpp"
#include "core/compile/detail/regex_text.hpp"
#include "core/compile/regex_literal.hpp"
#include "core/primitives/checked_math.hpp"
#include "core/primitives/fallible_reserve.hpp"

namespace velquarix {
namespace {

// The static_assert below pins these pattern lengths, because kBracketBytes and the tuple length
// arithmetic add them directly instead of measuring them.
constexpr std::string_view kW = kJsonWhitespacePattern;
constexpr std::string_view kS = kJsonSeparatorPattern;
static_assert(kW.size() == 19 && kS.size() == 39);
constexpr std::string_view kNumberText = R"(-?(?:0|[1-9][0-9]*)(?:\.[0-9]+)?(?:[eE][+-]?[0-9]+)?)";
static_assert(kNumberText.size() == 52);
// An empty byte class: nothing matches.
constexpr std::string_view kNeverText = R"([^\x00-\xff])";

using u64 = std::uint64_t;
// Marks a node that no written parent uses. lower_to_regex keeps node counts below this value, so
// it never equals a real id.
constexpr NodeId kNoUser = std::numeric_limits<NodeId>::max();

EngineError lowering_error(std::string_view message) {
  return EngineError::make(ErrorCode::InternalLimitExceeded, Stage::L2, message);
}

EngineError structured_refusal() {
  return EngineError::make(ErrorCode::Unsupported, Stage::L3,
                           unsupported_reason_text(UnsupportedReason::StructuredBackendRequired));
}

EngineError allocation_refused(std::string_view allocation) {
  return EngineError::make(ErrorCode::InternalLimitExceeded, Stage::L3, "compiler allocation limit")
      .with_observed(allocation);
}

// Widening to 64 bits keeps start + count from wrapping in 32 bits, so a run near the top of the
// range is refused instead of slipping through.
bool run_in(Run run, std::size_t size) noexcept {
  return static_cast<u64>(run.start) + run.count <= size;
}

// Example: 0 and 9 give 1, 10 gives 2, and the largest u64 gives 20.
u64 decimal_digits(u64 v) noexcept {
  u64 d = 1;
  while (v >= 10) {
    v /= 10;
    ++d;
  }
  return d;
}

// Two sinks for one set of writers: Measure counts what Write appends. Lengths saturate, so an
// absurd text fails its cap or its reservation instead of wrapping.
class Measure {
 public:
  explicit Measure(const std::vector<u64>& lengths) noexcept : lengths_(&lengths) {}
  void put(char) noexcept { add(1); }
  void put(std::string_view text) noexcept { add(text.size()); }
  // Reads the child's length from the table, which the measure pass fills in ascending id order
  // before any parent is measured.
  void frag(NodeId n) noexcept { add((*lengths_)[n]); }
  void num(u64 v) noexcept { add(decimal_digits(v)); }
  // The magnitude is a two's complement negation in unsigned arithmetic, so the lowest int64 is
  // counted without overflow. For example, -42 counts 1 for the sign plus 2 digits, 3 in all.
  void signed_num(std::int64_t v) noexcept {
    if (v < 0) add(1);
    num(v < 0 ? ~static_cast<u64>(v) + 1 : static_cast<u64>(v));
  }
  [[nodiscard]] u64 total() const noexcept { return total_; }

 private:
  void add(u64 k) noexcept { total_ = saturating_add(total_, k); }
  const std::vector<u64>* lengths_;
  u64 total_ = 0;
};

// Appends into a buffer already reserved at the measured length, so nothing here reallocates.
class Write {
 public:
  Write(std::string& out, const std::vector<std::string>& fragments) noexcept
      : out_(&out), fragments_(&fragments) {}
  void put(char byte) { out_->push_back(byte); }
  void put(std::string_view text) { out_->append(text); }
  void frag(NodeId n) { out_->append((*fragments_)[n]); }
  void num(u64 v) { append_number(v); }
  void signed_num(std::int64_t v) { append_number(v); }

 private:
  template <class T>
  void append_number(T v) {
    // 24 bytes hold any u64 (20 digits) or int64 (a sign and 19 digits), so to_chars cannot run
    // out of room and the appended count matches num's digit count.
    char buf[24];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out_->append(buf, end);
  }
  std::string* out_;
  const std::vector<std::string>* fragments_;
};

// A JSON array or object text: punctuation outside strings gets whitespace on both sides, a
// double quote starts or ends a string, and everything else is written regex-escaped.
template <class Out>
void put_json_text(Out& o, std::string_view text) {
  bool in_string = false;
  bool after_backslash = false;
  for (const char ch : text) {
    if (!in_string) {
      // Example: in [1,2] each bracket and the comma are written with W before and after them,
      // while the digits are copied as they are; no whitespace is ever added inside a string.
      switch (ch) {
        case ',':
        case ':':
        case '[':
        case ']':
        case '{':
        case '}':
          o.put(kW);
          detail::put_regex_escaped_byte(o, ch);
          o.put(kW);
          break;
        case '"':
          o.put(ch);
          in_string = true;
          break;
        default:
          detail::put_regex_escaped_byte(o, ch);
      }
      continue;
    }
    detail::put_regex_escaped_byte(o, ch);
    // The byte after a backslash is taken whatever it is, so an escaped quote such as \" keeps the
    // text inside the string.
    if (after_backslash) {
      after_backslash = false;
    } else if (ch == '"') {
      in_string = false;
    } else if (ch == '\\') {
      after_backslash = true;
    }
  }
}

// Int goes through signed_num so that Measure and Write agree on its digit count. Str gets JSON
// escaping and quotes, and Json is re-spaced between its tokens.
template <class Out>
void put_literal(Out& o, const ScalarLit& lit) {
  switch (lit.kind) {
    case ScalarLitKind::Null:
      o.put("null");
      break;
    case ScalarLitKind::Bool:
      o.put(lit.bool_value ? std::string_view("true") : std::string_view("false"));
      break;
    case ScalarLitKind::Int:
      o.signed_num(lit.int_value);
      break;
    case ScalarLitKind::Str:
      detail::put_quoted_json_string(o, lit.text);
      break;
    case ScalarLitKind::Json:
      put_json_text(o, lit.text);
      break;
  }
}

template <class Out>
void put_string_node(Out& o, const node::String& s, std::string_view pattern) {
  o.put('"');
  o.put("(?:");
  o.put(pattern);
  o.put(')');
  // A Body charset uses the pattern as the whole body, with no quantifier. Other charsets repeat
  // it by the length bounds: min 2 and max 5 give {2,5}, only min 2 gives {2,}, only max 5 gives
  // {0,5}, and no bounds give *.
  if (s.charset != Charset::Body) {
    if (s.min_length && s.max_length) {
      o.put('{');
      o.num(*s.min_length);
      o.put(',');
      o.num(*s.max_length);
      o.put('}');
    } else if (s.min_length) {
      o.put('{');
      o.num(*s.min_length);
      o.put(",}");
    } else if (s.max_length) {
      o.put("{0,");
      o.num(*s.max_length);
      o.put('}');
    } else {
      o.put('*');
    }
  }
  o.put('"');
}

// "\[" W body W "\]"
template <class Out, class Body>
void put_bracketed(Out& o, Body&& body) {
  o.put("\\[");
  o.put(kW);
  body();
  o.put(kW);
  o.put("\\]");
}
// Each escaped bracket takes two bytes, so this is 4 plus twice the whitespace length, which is 42
// with the asserted 19.
constexpr u64 kBracketBytes = 2 + kW.size() + kW.size() + 2;

template <class Out>
void put_array_body(Out& o, const node::Array& a) {
  const NodeId item = a.items.schema;
  const auto put_item = [&] {
    o.put("(?:");
    o.frag(item);
    o.put(')');
  };
  const std::uint32_t min = a.min_items;
  // Writes kNeverText so that no array at all matches. An empty body here would wrongly accept [].
  if (a.max_items && min > *a.max_items) {
    o.put(kNeverText);  // no count between the bounds: no array at all, not the empty one
    return;
  }
  // With a maximum of zero the body stays empty, so only "[" W W "]" matches. for_each_used_child
  // skips the item for this case too.
  if (a.max_items && *a.max_items == 0) return;
  // Example: min 2 and max 4 give item (S item){1,3}, which is one item followed by one to three
  // more.
  if (a.max_items && min >= 1) {
    put_item();
    o.put("(?:");
    o.put(kS);
    put_item();
    o.put("){");
    o.num(min - 1);
    o.put(',');
    o.num(*a.max_items - 1);
    o.put('}');
  } else if (a.max_items) {
    o.put("(?:");
    put_item();
    o.put("(?:");
    o.put(kS);
    put_item();
    o.put("){0,");
    o.num(*a.max_items - 1);
    o.put("})?");
  } else if (min >= 1) {
    put_item();
    o.put("(?:");
    o.put(kS);
    put_item();
    o.put("){");
    o.num(min - 1);
    o.put(",}");
  } else {
    o.put("(?:");
    put_item();
    o.put("(?:");
    o.put(kS);
    put_item();
    o.put(")*)?");
  }
}

// Which item counts a tuple's alternatives cover: seq(c) for c in first..last, then, when
// `closing`, seq(n) followed by a repetition of the tail.
struct TupleShape {
  std::int64_t first = 0;
  std::int64_t last = -1;
  bool closing = false;
  enum class Repeat : std::uint8_t { None, Bounded, AtLeast, Star } repeat = Repeat::None;
  u64 repeat_lo = 0;
  u64 repeat_hi = 0;
};

// Example: 2 prefix items, min 1, max 5 and a tail give first 1, last 1, closing, and a Bounded
// repeat of 0 to 3. That is seq(1) or seq(2) followed by up to three tail items. With a tail and
// max below the prefix length, the tail is never used.
TupleShape tuple_shape(const node::Tuple& t) noexcept {
  const std::int64_t n = t.prefix.count;
  const std::int64_t min = t.min_items;
  TupleShape s;
  s.first = min;
  if (!t.tail) {
    s.last = t.max_items ? std::min<std::int64_t>(n, *t.max_items) : n;
  } else if (t.max_items && *t.max_items < n) {
    s.last = *t.max_items;
  } else {
    s.last = n - 1;
    s.closing = true;
    if (!t.max_items) {
      s.repeat = min > n ? TupleShape::Repeat::AtLeast : TupleShape::Repeat::Star;
      s.repeat_lo = min > n ? static_cast<u64>(min - n) : 0;
    } else if (*t.max_items != n) {
      s.repeat = TupleShape::Repeat::Bounded;
      s.repeat_lo = min > n ? static_cast<u64>(min - n) : 0;
      s.repeat_hi = static_cast<u64>(*t.max_items - n);
    }
  }
  return s;
}

// The tail items after seq(prefix length). With no prefix items the first tail item follows the
// opening bracket, not a comma: it is written alone, the repetition covers the ones after it, and
// the whole is optional when no tail item is required.
template <class Out>
void put_tail_repeat(Out& o, const TupleShape& s, NodeId tail, bool no_prefix) {
  // Example with no prefix, no max and min 3: lo 3 becomes 2, giving (?:(?:T)(?:S(?:T)){2,}),
  // which is three or more items. With min 0 the group ends in )? so the array may be empty.
  if (s.repeat == TupleShape::Repeat::None) return;
  u64 lo = s.repeat_lo;
  u64 hi = s.repeat_hi;
  if (no_prefix) {
    o.put("(?:(?:");
    o.frag(tail);
    o.put(')');
    lo = lo == 0 ? 0 : lo - 1;
    hi = hi == 0 ? 0 : hi - 1;
  }
  o.put("(?:");
  o.put(kS);
  o.put("(?:");
  o.frag(tail);
  o.put("))");
  switch (s.repeat) {
    case TupleShape::Repeat::Bounded:
      o.put('{');
      o.num(lo);
      o.put(',');
      o.num(hi);
      o.put('}');
      break;
    case TupleShape::Repeat::AtLeast:
      o.put('{');
      o.num(lo);
      o.put(",}");
      break;
    case TupleShape::Repeat::Star:
      o.put('*');
      break;
    case TupleShape::Repeat::None:
      break;
  }
  // Tests the original repeat_lo, because the decrement may already have lowered lo to 0.
  if (no_prefix) o.put(s.repeat_lo == 0 ? ")?" : ")");
}

// seq(count): the first `count` item texts joined with the separator. Counts never pass the
// prefix length here (see tuple_shape).
template <class Out>
void put_sequence(Out& o, const SchemaIR& ir, const node::Tuple& t, u64 count) {
  // seq(0) writes nothing, which stands for an empty item list between the brackets.
  for (u64 i = 0; i < count; ++i) {
    if (i > 0) o.put(kS);
    o.put("(?:");
    o.frag(ir.node_refs[t.prefix.start + i]);
    o.put(')');
  }
}

struct TupleAlternative {
  u64 count = 0;  // items of seq
  bool with_repeat = false;
  u64 length = 0;
};

// One text per literal or alternative, with its length, for the longest-first stable order.
struct Ranked {
  std::uint32_t index = 0;
  u64 length = 0;
};

// The order only moves texts within the group. The group's total length does not depend on it, so
// measure and write agree whatever the order.
void sort_longest_first(std::vector<Ranked>& items) {
  // The index breaks ties, which keeps equal lengths in their original order without the
  // temporary buffer of a stable sort.
  std::sort(items.begin(), items.end(), [](const Ranked& a, const Ranked& b) {
    return a.length != b.length ? a.length > b.length : a.index < b.index;
  });
}

// "(?:" + alternatives joined by "|" + ")", the empty language standing in for no alternative.
u64 group_length(u64 alternatives, u64 text_bytes) noexcept {
  // Zero alternatives write "(?:" kNeverText ")". Otherwise there are 4 wrapper bytes plus one "|"
  // between each pair of texts: three texts of 5 bytes give 15 + 4 + 2 = 21.
  if (alternatives == 0) return 4 + kNeverText.size();
  return saturating_add(text_bytes, 4 + (alternatives - 1));
}

class Lowering {
 public:
  explicit Lowering(const SchemaIR& ir) noexcept : ir_(ir), count_(ir.node_count()) {}

  Result<std::string> run(NodeId root) {
    // A node without children is its own whole reachable set: measure and write it without the
    // per-node tables, so lowering one scalar of a large IR costs what the scalar costs.
    if (root < count_ && has_no_children(ir_.nodes[root].kind())) {
      auto len = measure(root);
      if (!len) return fail(std::move(len.error()));
      std::string out;
      // Reserving the measured length first means the write appends without reallocating. The
      // assert below checks that the two passes agree.
      if (!try_reserve(out, *len)) return fail(allocation_refused("regex fragment"));
      const std::vector<std::string> no_fragments;
      if (auto ok = write(root, out, no_fragments); !ok) return fail(std::move(ok.error()));
      assert(out.size() == *len);
      return out;
    }
    // Both tables are indexed by node id, so they cover the whole IR even when little of it is
    // reachable.
    if (!try_resize(state_, count_, State::Unmarked) || !try_resize(length_, count_, u64{0})) {
      return fail(allocation_refused("regex lowering node table"));
    }
    if (auto ok = mark_reachable(root); !ok) return fail(std::move(ok.error()));
    // Ascending order measures each child before its parent. A child with a larger id is still
    // only Marked when its parent checks it, so the parent fails with "child fragment missing".
    for (NodeId n = 0; n < count_; ++n) {
      if (state_[n] != State::Marked) continue;
      auto len = measure(n);
      if (!len) return fail(std::move(len.error()));
      length_[n] = *len;
      state_[n] = State::Measured;
    }
    // This also covers an out-of-range root: visit ignored it, so nothing was marked.
    if (root >= count_ || state_[root] != State::Measured) {
      return fail(lowering_error("root fragment missing"));
    }
    return write_from(root);
  }

 private:
  enum class State : std::uint8_t { Unmarked, Marked, Measured };

  // The kinds whose reachability step pushes nothing.
  static bool has_no_children(NodeKind kind) noexcept {
    switch (kind) {
      case NodeKind::Array:
      case NodeKind::Tuple:
      case NodeKind::Object:
      case NodeKind::OpenObject:
      case NodeKind::Union:
      case NodeKind::Intersection:
      case NodeKind::ExactlyOne:
      case NodeKind::Not:
      case NodeKind::DynamicRef:
      case NodeKind::Unevaluated:
        return false;
      default:
        return true;
    }
  }

  [[nodiscard]] bool has_fragment(NodeId n) const noexcept {
    return n < count_ && state_[n] == State::Measured;
  }

  // Pass 0: the nodes reachable from the root. A node is marked when pushed, so the stack holds
  // each node at most once.
  Result<void> mark_reachable(NodeId root) {
    std::vector<NodeId> stack;
    // count_ entries are always enough, because visit pushes each node at most once. So push_back
    // never reallocates during the walk.
    if (!try_reserve(stack, count_)) return fail(allocation_refused("regex lowering work stack"));
    const auto visit = [&](NodeId n) {
      if (n < count_ && state_[n] == State::Unmarked) {
        state_[n] = State::Marked;
        stack.push_back(n);
      }
    };
    const auto visit_refs = [&](Run run, std::string_view message) -> Result<void> {
      // The run's bounds are checked before any reference in it is read.
      if (!run_in(run, ir_.node_refs.size())) return fail(lowering_error(message));
      for (std::uint32_t k = 0; k < run.count; ++k) visit(ir_.node_refs[run.start + k]);
      return {};
    };
    const auto visit_props = [&](Run run, std::string_view message) -> Result<void> {
      if (!run_in(run, ir_.props.size())) return fail(lowering_error(message));
      // Object fields are walked here too, even though measure later refuses every object kind.
      for (std::uint32_t k = 0; k < run.count; ++k) visit(ir_.props[run.start + k].value);
      return {};
    };
    visit(root);
    while (!stack.empty()) {
      const NodeId n = stack.back();
      stack.pop_back();
      const Node& node = ir_.nodes[n];
      Result<void> ok;
      switch (node.kind()) {
        case NodeKind::Array: {
          const auto& a = *node.as<node::Array>();
          if (a.items.policy == ItemsPolicy::Schema) visit(a.items.schema);
          break;
        }
        case NodeKind::Tuple: {
          const auto& t = *node.as<node::Tuple>();
          ok = visit_refs(t.prefix, "tuple ref");
          if (ok && t.tail) visit(*t.tail);
          break;
        }
        case NodeKind::Object:
          ok = visit_props(node.as<node::Object>()->fields, "object ref");
          break;
        case NodeKind::OpenObject: {
          const auto& o = *node.as<node::OpenObject>();
          ok = visit_props(o.properties, "open object known ref");
          if (ok) ok = visit_props(o.pattern_properties, "open object pattern ref");
          if (ok && o.additional.policy == AdditionalPolicy::Schema) visit(o.additional.schema);
          if (ok && o.property_names) visit(*o.property_names);
          break;
        }
        case NodeKind::Union:
          ok = visit_refs(node.as<node::Union>()->branches, "branch ref");
          break;
        case NodeKind::Intersection:
          ok = visit_refs(node.as<node::Intersection>()->branches, "branch ref");
          break;
        case NodeKind::ExactlyOne:
          ok = visit_refs(node.as<node::ExactlyOne>()->branches, "branch ref");
          break;
        case NodeKind::Not:
          visit(node.as<node::Not>()->child);
          break;
        case NodeKind::DynamicRef:
          visit(node.as<node::DynamicRef>()->target);
          break;
        case NodeKind::Unevaluated: {
          const auto& u = *node.as<node::Unevaluated>();
          visit(u.inner);
          visit(u.schema);
          break;
        }
        default:
          break;
      }
      if (!ok) return ok;
    }
    return {};
  }

  // The literal order of an Enum: longest text first, literal order among equal lengths.
  Result<std::vector<Ranked>> enum_order(const node::Enum& e) const {
    std::vector<Ranked> order;
    if (!try_reserve(order, e.literals.count)) {
      return fail(allocation_refused("regex lowering enum order"));
    }
    for (std::uint32_t k = 0; k < e.literals.count; ++k) {
      // Each literal is measured on its own, and that one length serves both the sort and the
      // group's total.
      Measure m(length_);
      put_literal(m, ir_.literals[e.literals.start + k]);
      order.push_back({k, m.total()});
    }
    sort_longest_first(order);
    return order;
  }

  // A tuple's alternatives in output order and the length of its body. More alternatives than
  // the body cap has bytes cannot fit (each needs a separator), so they are refused before
  // anything is allocated for them.
  Result<std::pair<std::vector<TupleAlternative>, u64>> tuple_alternatives(
      const node::Tuple& t, const TupleShape& s) const {
    // Example: first 1 and last 3 give 3 ranged alternatives. A closing alternative makes the
    // count 4.
    const u64 ranged = s.last >= s.first ? static_cast<u64>(s.last - s.first) + 1 : 0;
    const u64 count = ranged + (s.closing ? 1 : 0);
    if (count > kMaxRegexBodyBytes) return fail(structured_refusal());
    u64 repeat_length = 0;
    // The tail repetition is measured once here, and its length is added only to the closing
    // alternative.
    if (s.closing && t.tail) {
      Measure m(length_);
      put_tail_repeat(m, s, *t.tail, t.prefix.count == 0);
      repeat_length = m.total();
    }
    std::vector<TupleAlternative> alternatives;
    std::vector<Ranked> order;
    if (!try_reserve(alternatives, count) || !try_reserve(order, count)) {
      return fail(allocation_refused("regex lowering tuple alternatives"));
    }
    // seq(c) = c wrapped items and c - 1 separators; the items' lengths accumulate as c grows.
    const u64 highest = s.closing ? t.prefix.count : (ranged == 0 ? 0 : static_cast<u64>(s.last));
    u64 items = 0;
    u64 total = 0;
    for (u64 c = 0; c <= highest; ++c) {
      if (c > 0) {
        // Example: items of length 10 and 20 give seq(1) = 14 and seq(2) = 14 + 24 + 39 = 77,
        // using 4 wrapper bytes per item and the asserted separator length.
        const u64 item = saturating_add(length_[ir_.node_refs[t.prefix.start + c - 1]], u64{4});
        items = saturating_add(items, c > 1 ? saturating_add(item, kS.size()) : item);
      }
      const bool in_range = ranged != 0 && static_cast<std::int64_t>(c) >= s.first &&
                            static_cast<std::int64_t>(c) <= s.last;
      // Alternatives are collected in ascending count, with the closing one last, and are
      // reordered only after their lengths are known.
      if (in_range) alternatives.push_back({c, false, items});
      if (s.closing && c == highest) {
        alternatives.push_back({c, true, saturating_add(items, repeat_length)});
      }
    }
    for (std::uint32_t k = 0; k < alternatives.size(); ++k) {
      order.push_back({k, alternatives[k].length});
      total = saturating_add(total, alternatives[k].length);
    }
    sort_longest_first(order);
    std::vector<TupleAlternative> sorted;
    if (!try_reserve(sorted, count)) {
      return fail(allocation_refused("regex lowering tuple alternatives"));
    }
    for (const Ranked& r : order) sorted.push_back(alternatives[r.index]);
    return std::pair{std::move(sorted), group_length(count, total)};
  }

  // Pass 1: a node's checks and the exact length of its text.
  Result<u64> measure(NodeId n) {
    const Node& node = ir_.nodes[n];
    Measure m(length_);
    switch (node.kind()) {
      case NodeKind::Null:
        return 4;
      case NodeKind::Boolean:
        return 14;
      case NodeKind::Never:
        return kNeverText.size();
      case NodeKind::StringConst: {
        const auto text = ir_.str_at(node.as<node::StringConst>()->value);
        if (!text) return fail(lowering_error("string ref"));
        detail::put_quoted_json_string(m, *text);
        return m.total();
      }
      case NodeKind::String: {
        const auto& s = *node.as<node::String>();
        const auto pattern = ir_.str_at(s.pattern);
        if (!pattern) return fail(lowering_error("pattern ref"));
        put_string_node(m, s, *pattern);
        return m.total();
      }
      case NodeKind::Integer: {
        const auto& i = *node.as<node::Integer>();
        if (i.multiple_of)
          return fail(lowering_error("multipleOf must use direct graph compilation"));
        // The range text is built here only for its size. write builds it again.
        return integer_range_regex(i.minimum, i.maximum).size();
      }
      case NodeKind::Number: {
        const auto& x = *node.as<node::Number>();
        if (x.integer_only || x.multiple_of || x.minimum || x.maximum) {
          return fail(structured_refusal());
        }
        return kNumberText.size();
      }
      case NodeKind::NumberLexeme: {
        const auto text = ir_.str_at(node.as<node::NumberLexeme>()->pattern);
        if (!text) return fail(lowering_error("lexical number pattern"));
        return text->size();
      }
      case NodeKind::Enum: {
        const auto& e = *node.as<node::Enum>();
        if (!run_in(e.literals, ir_.literals.size())) return fail(lowering_error("enum ref"));
        auto order = enum_order(e);
        if (!order) return fail(std::move(order.error()));
        u64 total = 0;
        for (const Ranked& r : *order) total = saturating_add(total, r.length);
        return group_length(e.literals.count, total);
      }
      case NodeKind::Array: {
        const auto& a = *node.as<node::Array>();
        if (a.unique_items || a.items.policy != ItemsPolicy::Schema || a.contains) {
          return fail(structured_refusal());
        }
        if (!has_fragment(a.items.schema)) return fail(lowering_error("child fragment missing"));
        put_array_body(m, a);
        // The cap applies to the body alone, and the 42 bracket bytes are added after the check.
        if (m.total() > kMaxRegexBodyBytes) return fail(structured_refusal());
        return m.total() + kBracketBytes;
      }
      case NodeKind::Tuple: {
        const auto& t = *node.as<node::Tuple>();
        if (t.unique_items || t.contains) return fail(structured_refusal());
        for (std::uint32_t k = 0; k < t.prefix.count; ++k) {
          if (!has_fragment(ir_.node_refs[t.prefix.start + k])) {
            return fail(lowering_error("child fragment missing"));
          }
        }
        if (t.tail && !has_fragment(*t.tail)) return fail(lowering_error("child fragment missing"));
        auto alternatives = tuple_alternatives(t, tuple_shape(t));
        if (!alternatives) return fail(std::move(alternatives.error()));
        // As for arrays, the cap covers only the alternatives group, not the brackets around it.
        if (alternatives->second > kMaxRegexBodyBytes) return fail(structured_refusal());
        return alternatives->second + kBracketBytes;
      }
      case NodeKind::Object: {
        const auto& o = *node.as<node::Object>();
        // Dependent keywords are a structured refusal. Any other object is sent back as an
        // internal error, because objects reach this code only by mistake.
        if (o.dependent_schemas.count != 0 || o.dependent_required.count != 0) {
          return fail(structured_refusal());
        }
        return fail(lowering_error("object must use direct graph compilation"));
      }
      case NodeKind::OpenObject:
      case NodeKind::Not:
      case NodeKind::Ref:
      case NodeKind::DynamicRef:
      case NodeKind::Unevaluated:
        return fail(structured_refusal());
      case NodeKind::Union:
        return fail(lowering_error("union must use direct graph compilation"));
      case NodeKind::Intersection:
        return fail(lowering_error("intersection must use direct graph compilation"));
      case NodeKind::ExactlyOne:
        return fail(lowering_error("oneOf must use direct graph compilation"));
      case NodeKind::Unsupported:
        return fail(lowering_error("unsupported node reached the compiler"));
    }
    // Reached only for a kind value outside the listed enumerators.
    return fail(lowering_error("unsupported node reached the compiler"));
  }

  // The children whose text a measured node's text contains (only arrays and tuples have any).
  template <class F>
  void for_each_used_child(NodeId n, F&& f) const {
    const Node& node = ir_.nodes[n];
    if (const auto* a = node.as<node::Array>()) {
      if (!(a->max_items && (*a->max_items == 0 || a->min_items > *a->max_items))) {
        f(a->items.schema);
      }
    } else if (const auto* t = node.as<node::Tuple>()) {
      const TupleShape s = tuple_shape(*t);
      // This mirrors the highest count in tuple_alternatives. A closing tuple uses every prefix
      // item, a non-closing one uses items up to last, and an empty range uses none.
      const u64 used = s.closing ? t->prefix.count : (s.last >= s.first ? s.last : 0);
      for (u64 k = 0; k < used; ++k) f(ir_.node_refs[t->prefix.start + k]);
      if (s.repeat != TupleShape::Repeat::None && t->tail) f(*t->tail);
    }
  }

  // Passes 2 and 3: find the texts the root's text contains and their last users, then write
  // them in ascending id order, releasing each child's text after its last user.
  Result<std::string> write_from(NodeId root) {
    std::vector<NodeId> last_user;
    std::vector<std::string> fragments;
    if (!try_resize(last_user, count_, kNoUser) || !try_resize(fragments, count_)) {
      return fail(allocation_refused("regex lowering fragment table"));
    }
    // The root is its own last user, so it is written and never released.
    last_user[root] = root;
    // Descending ids visit every parent before its smaller-id children, so the first parent to
    // claim a child has the highest id, which makes it the last one written in the ascending pass.
    // The start root + 1 cannot wrap, because of lower_to_regex's count check.
    for (NodeId n = root + 1; n-- > 0;) {
      if (last_user[n] == kNoUser) continue;
      for_each_used_child(n, [&](NodeId c) {
        if (last_user[c] == kNoUser) last_user[c] = n;
      });
    }
    // Ascending ids guarantee that every child's text already exists when its parent pastes it.
    for (NodeId n = 0; n <= root; ++n) {
      if (last_user[n] == kNoUser) continue;
      std::string& out = fragments[n];
      if (!try_reserve(out, length_[n])) return fail(allocation_refused("regex fragment"));
      auto ok = write(n, out, fragments);
      if (!ok) return fail(std::move(ok.error()));
      assert(out.size() == length_[n]);
      for_each_used_child(n, [&](NodeId c) {
        // Swapping with an empty string frees the buffer's memory, so at any time only the texts
        // still awaited are held.
        if (last_user[c] == n) std::string().swap(fragments[c]);
      });
    }
    return std::move(fragments[root]);
  }

  Result<void> write(NodeId n, std::string& out, const std::vector<std::string>& fragments) const {
    const Node& node = ir_.nodes[n];
    Write w(out, fragments);
    switch (node.kind()) {
      case NodeKind::Null:
        w.put("null");
        break;
      case NodeKind::Boolean:
        w.put("(?:true|false)");
        break;
      case NodeKind::Never:
        w.put(kNeverText);
        break;
      case NodeKind::StringConst:
        // str_at is dereferenced without a check, because the same lookup passed in measure and
        // only measured nodes are written.
        detail::put_quoted_json_string(w, *ir_.str_at(node.as<node::StringConst>()->value));
        break;
      case NodeKind::String: {
        const auto& s = *node.as<node::String>();
        put_string_node(w, s, *ir_.str_at(s.pattern));
        break;
      }
      case NodeKind::Integer: {
        const auto& i = *node.as<node::Integer>();
        w.put(integer_range_regex(i.minimum, i.maximum));
        break;
      }
      case NodeKind::Number:
        w.put(kNumberText);
        break;
      case NodeKind::NumberLexeme:
        w.put(*ir_.str_at(node.as<node::NumberLexeme>()->pattern));
        break;
      case NodeKind::Enum: {
        const auto& e = *node.as<node::Enum>();
        // Recomputed with the same lengths and tie-break, so this gives the order measure summed,
        // and the output length still matches.
        auto order = enum_order(e);
        if (!order) return fail(std::move(order.error()));
        w.put("(?:");
        if (order->empty()) w.put(kNeverText);
        for (std::size_t k = 0; k < order->size(); ++k) {
          if (k > 0) w.put('|');
          put_literal(w, ir_.literals[e.literals.start + (*order)[k].index]);
        }
        w.put(')');
        break;
      }
      case NodeKind::Array:
        put_bracketed(w, [&] { put_array_body(w, *node.as<node::Array>()); });
        break;
      case NodeKind::Tuple: {
        const auto& t = *node.as<node::Tuple>();
        const TupleShape s = tuple_shape(t);
        auto alternatives = tuple_alternatives(t, s);
        if (!alternatives) return fail(std::move(alternatives.error()));
        put_bracketed(w, [&] {
          w.put("(?:");
          // An empty list writes the never text, matching the 4 + never bytes that group_length
          // counted for zero alternatives.
          if (alternatives->first.empty()) w.put(kNeverText);
          bool first = true;
          for (const TupleAlternative& alt : alternatives->first) {
            if (!first) w.put('|');
            first = false;
            put_sequence(w, ir_, t, alt.count);
            if (alt.with_repeat) put_tail_repeat(w, s, *t.tail, t.prefix.count == 0);
          }
          w.put(')');
        });
        break;
      }
      default:
        // Every other kind failed its measure.
        break;
    }
    return {};
  }

  const SchemaIR& ir_;
  const NodeId count_;
  std::vector<State> state_;
  std::vector<u64> length_;
};

}  // namespace

Result<std::string> lower_to_regex(const SchemaIR& ir, NodeId root) {
  // Keeps every id, and root + 1, below the largest NodeId, so kNoUser never collides with a real
  // node and write_from's loop start cannot wrap.
  if (ir.node_count() > std::numeric_limits<NodeId>::max() - 1) {
    return fail(lowering_error("root fragment missing"));
  }
  return Lowering(ir).run(root);
}

// Joins the first count items with the separator, using the tail item for positions past the
// prefix. Prefix a, b with tail t and count 4 give a S b S t S t, and count 0 gives the empty
// text.
std::string tuple_prefix_sequence(std::span<const std::string_view> prefix_items,
                                  std::optional<std::string_view> tail_item,
                                  std::string_view separator, std::uint64_t count) {
  std::string out;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (i > 0) out.append(separator);
    if (i < prefix_items.size()) {
      out.append(prefix_items[i]);
    } else if (tail_item) {
      out.append(*tail_item);
    }
  }
  return out;
}

}  // namespace velquarix
