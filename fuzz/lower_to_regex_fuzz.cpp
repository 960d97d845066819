// libFuzzer target for lower_to_regex, over validated IRs that the input describes.
//
// The input is read as a small program for the IR builder: each step takes an operation byte and
// its operands (bounds, texts, earlier node ids) from the following bytes and pushes one node of
// any kind the lowering meets: scalars, enums with every literal kind, arrays and tuples of
// earlier nodes, and the kinds it must refuse (unions, objects, bounded numbers). Every byte
// string is a program, and an exhausted input reads as zeros, so random inputs give deep, shared
// and nested shapes rather than decoding failures. Programs whose IR fails validation (a minimum
// above a maximum, say) end there.
//
// Oracles besides the sanitizers (and, in builds with assertions, the lowering's own check that
// every text is written at its measured length): lowering a node twice gives the same outcome; a
// failure is the structured-backend refusal (Unsupported, L3, its fixed text) or a lowering
// error (InternalLimitExceeded, L2), with no pointer, keyword, observed text or limit; and a text
// of up to 4 KiB compiles with from_regex, failing at most on a size limit, never as malformed.
//
// Build and run: fuzz/README.md. The entry point is a plain function, so the compile unit tests
// also run it over seeds and random programs.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/automaton/regex_road.hpp"
#include "core/compile/lower_to_regex.hpp"
#include "core/diagnostics/engine_error.hpp"
#include "core/ir/finish_ir.hpp"
#include "core/ir/ir_builder.hpp"

namespace {

using namespace velquarix;

void require(bool ok) {
  if (!ok) __builtin_trap();
}

// Reads the input front to back; past its end every read is 0.
class Program {
 public:
  explicit Program(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  [[nodiscard]] bool done() const { return pos_ >= bytes_.size(); }
  std::uint8_t byte() { return pos_ < bytes_.size() ? bytes_[pos_++] : 0; }
  std::uint32_t small() { return byte() % 6; }
  std::optional<std::uint32_t> maybe_small() {
    const std::uint8_t b = byte();
    return b % 3 == 0 ? std::nullopt : std::optional<std::uint32_t>(b % 6);
  }
  std::int64_t integer() {
    static constexpr std::int64_t kValues[] = {
        0, 1, -1, 9, -9, 10, -10, 99, 100, 12345, -12345, INT64_MIN, INT64_MAX, 7, -37, 42};
    return kValues[byte() % 16];
  }
  // Up to five characters: ASCII (controls and regex metacharacters included) or one of three
  // multi-byte characters. IR texts are UTF-8 (the wire decoder refuses literals that are not).
  std::string text() {
    static constexpr const char* kWide[] = {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"};
    std::string out;
    for (std::uint32_t n = byte() % 6; n > 0; --n) {
      const std::uint8_t b = byte();
      if (b < 0x80) {
        out.push_back(static_cast<char>(b));
      } else {
        out += kWide[b % 3];
      }
    }
    return out;
  }
  NodeId pick(const std::vector<NodeId>& ids) { return ids[byte() % ids.size()]; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

ScalarLit literal(Program& p) {
  static constexpr const char* kJson[] = {"[1,2]", R"({"a:b":[true,null]})", R"(["x\"]",{}])",
                                          "[]"};
  switch (p.byte() % 5) {
    case 0:
      return ScalarLit::null();
    case 1:
      return ScalarLit::boolean(p.byte() % 2 != 0);
    case 2:
      return ScalarLit::integer(p.integer());
    case 3:
      return ScalarLit::str(p.text());
    default:
      return ScalarLit::json(kJson[p.byte() % 4]);
  }
}

Result<NodeId> push_step(IrBuilder& b, Program& p, const std::vector<NodeId>& ids) {
  const std::uint8_t op = p.byte() % 14;
  // Operations that need children fall back to a Null until there is a node to point at.
  if (ids.empty() && op >= 8) return b.push_node(node::Null{});
  switch (op) {
    case 0:
      return b.push_node(node::Null{});
    case 1:
      return b.push_node(node::Boolean{});
    case 2:
      return b.push_node(node::Never{});
    case 3: {
      auto ref = b.intern_str(p.text());
      if (!ref) return std::unexpected(ref.error());
      return b.push_node(node::StringConst{*ref});
    }
    case 4: {
      const std::uint8_t shape = p.byte();
      std::optional<std::int64_t> lo;
      std::optional<std::int64_t> hi;
      if (shape & 1) lo = p.integer();
      if (shape & 2) hi = p.integer();
      if (lo && hi && *lo > *hi) std::swap(lo, hi);
      const std::optional<std::uint64_t> multiple =
          (shape & 4) ? std::optional<std::uint64_t>(3) : std::nullopt;
      return b.push_integer_node(lo, hi, multiple);
    }
    case 5: {
      node::Number n;
      if (p.byte() % 4 == 0) n.minimum = NumberBound{1, 0, false};
      return b.push_node(n);
    }
    case 6: {
      std::vector<ScalarLit> lits;
      for (std::uint32_t k = 1 + p.small(); k > 0; --k) {
        ScalarLit lit = literal(p);
        // The builder refuses repeated values.
        if (std::find(lits.begin(), lits.end(), lit) == lits.end()) lits.push_back(std::move(lit));
      }
      return b.push_enum_node(std::move(lits));
    }
    case 7: {
      static constexpr const char* kPatterns[] = {"[a-z]", "(?:ab|c)*", "[0-9]{2}"};
      const std::uint8_t pick = p.byte();
      const Charset charset = pick % 2 ? Charset::PerChar : Charset::Body;
      const std::optional<std::uint32_t> min = p.maybe_small();
      std::optional<std::uint32_t> max = p.maybe_small();
      if (min && max) *max += *min;
      return b.push_string_node(kPatterns[pick % 3], min, max, charset);
    }
    case 8:
    case 9: {
      node::Array a;
      a.items = {ItemsPolicy::Schema, p.pick(ids)};
      a.min_items = p.small();
      a.max_items = p.maybe_small();
      if (a.max_items) *a.max_items += a.min_items;
      a.unique_items = p.byte() % 8 == 0;
      return b.push_node(a);
    }
    case 10:
    case 11: {
      std::vector<NodeId> prefix;
      for (std::uint32_t k = 1 + p.small(); k > 0; --k) prefix.push_back(p.pick(ids));
      const std::optional<NodeId> tail =
          p.byte() % 2 ? std::optional<NodeId>(p.pick(ids)) : std::nullopt;
      std::uint32_t min = p.small();
      if (!tail && min > prefix.size()) min = static_cast<std::uint32_t>(prefix.size());
      std::optional<std::uint32_t> max = p.maybe_small();
      if (max) *max += min;
      return b.push_tuple_node(prefix, tail, min, max, false, std::nullopt, false);
    }
    case 12: {
      const NodeId branches[] = {p.pick(ids), p.pick(ids)};
      return b.push_union_node(branches);
    }
    default:
      return b.push_object_node({{"k", p.pick(ids)}}, {true}, ObjectClosure::Closed, {}, {});
  }
}

void check_lowering(const SchemaIR& ir, NodeId id) {
  const auto first = lower_to_regex(ir, id);
  const auto second = lower_to_regex(ir, id);
  require(first.has_value() == second.has_value());
  if (!first) {
    const EngineError& e = first.error();
    require(e == second.error());
    require(!e.pointer && !e.keyword && !e.observed && !e.limit);
    if (e.code == ErrorCode::Unsupported) {
      require(e.stage == Stage::L3 &&
              e.message ==
                  unsupported_reason_text(UnsupportedReason::StructuredBackendRequired));
    } else {
      require(e.code == ErrorCode::InternalLimitExceeded && e.stage == Stage::L2);
    }
    return;
  }
  require(*first == *second);
  if (first->size() <= 4096) {
    const auto dfa = from_regex(*first);
    require(dfa.has_value() || dfa.error().code == ErrorCode::InternalLimitExceeded);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Program p(std::span<const std::uint8_t>(data, size));
  IrBuilder builder;
  std::vector<NodeId> ids;
  while (!p.done() && ids.size() < 48) {
    auto id = push_step(builder, p, ids);
    if (!id) return 0;
    ids.push_back(*id);
  }
  if (ids.empty()) return 0;
  std::vector<IrResourceInput> resources(1);
  resources[0].root = ids.back();
  auto ir = finish_ir(std::move(builder), ids.back(), std::nullopt, std::move(resources));
  if (!ir) return 0;
  for (NodeId id = 0; id < (*ir)->node_count(); ++id) check_lowering(**ir, id);
  check_lowering(**ir, static_cast<NodeId>((*ir)->node_count()));
  return 0;
}
