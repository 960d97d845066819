// The IR payload codec.
//
// In: a SchemaIR (writing) or untrusted bytes (reading). Out: the payload bytes, or the raw,
// unvalidated tables of one IR and the number of bytes they took. Entry points:
// encoded_payload_len / encode_ir_payload and decode_ir_payload; check_decoded_caps runs on the
// decoded tables before the validator sees them.
//
// Layout: the sixteen stored fields of SchemaIR in declared order. Integers are little-endian and
// fixed-width; an enumeration is a u32 variant number followed by that variant's fields; an
// option is a tag byte 0/1 followed by the value when 1; a boolean is one byte 0/1; a sequence is
// a u64 element count followed by the elements; the strings blob and literal texts are a u64
// length followed by raw bytes. Every value has exactly one encoding, so decoding and re-encoding
// a payload gives back its bytes.
//
// Reading is linear in the payload and fails at the first fault. What it may allocate is bounded
// by the decode budget: a running counter, limited to MAX_WIRE_PAYLOAD, to which every fixed-width
// read adds its width and every sequence length adds count x the per-record charge before any
// room is reserved; each element then gives its charge back and pays for its own reads. A length
// field therefore never makes the reader reserve beyond the budget, and reservations are further
// capped by what the remaining bytes could hold, so a claim the input cannot back costs nothing.

#include "core/wire/payload_codec.hpp"

#include <algorithm>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/ir/ir_caps.hpp"
#include "core/ir/json_string_patterns.hpp"
#include "core/primitives/checked_math.hpp"
#include "core/primitives/fallible_reserve.hpp"
#include "core/primitives/little_endian.hpp"
#include "core/primitives/utf8.hpp"

namespace velquarix {
namespace {

using u128 = unsigned __int128;

// Tags of the enumerations; a read tag above its maximum is a format failure.
constexpr std::uint32_t kMaxNodeTag = 20;
constexpr std::uint32_t kMaxLiteralTag = 4;
constexpr std::uint32_t kMaxCharsetTag = 2;
constexpr std::uint32_t kMaxItemsPolicyTag = 1;
constexpr std::uint32_t kMaxContainsPolicyTag = 2;
constexpr std::uint32_t kMaxObjectClosureTag = 3;
constexpr std::uint32_t kMaxAdditionalPolicyTag = 3;
constexpr std::uint32_t kMaxUnevaluatedKindTag = 1;
constexpr std::uint32_t kMaxUnsupportedReasonTag = 25;
// With a maximum of 0, the only accepted encoding of the unsupported policy is a zero tag; any
// other u32 fails.
constexpr std::uint32_t kMaxUnsupportedPolicyTag = 0;

// The fewest bytes one element of each sequence occupies on the wire.
constexpr std::size_t kMinWireNode = 4;
// The shortest literal is Null, which is its tag alone.
constexpr std::size_t kMinWireLiteral = 4;
// A prop is a string reference (offset and length, 8 bytes) followed by a u32 value.
constexpr std::size_t kMinWireProp = 12;
constexpr std::size_t kMinWireDependentRequired = 16;
constexpr std::size_t kMinWireWord = 8;
constexpr std::size_t kMinWireU32 = 4;
// 21 is a resource without a URI: option tag 1, root 4 and two runs of 8. With a URI it takes 29.
constexpr std::size_t kMinWireResource = 21;
constexpr std::size_t kMinWireAnchor = 16;
// 25 is a diagnostic without a span: node 4, two string references of 8, the span tag 1 and the
// reason tag 4. With a span it takes 33.
constexpr std::size_t kMinWireDiagnostic = 25;

// ---------------------------------------------------------------------------------------------
// Sizes

constexpr std::uint64_t opt_size(bool present, std::uint64_t value_bytes) {
  // An option costs its tag byte, plus the value's width when present: opt_size(true, 4) is 5 and
  // opt_size(false, 4) is 1.
  return present ? 1 + value_bytes : 1;
}

// Mirrors write_contains: option tag, policy tag, a NodeId only for the Schema policy,
// min_contains, then the max option. A Schema policy with a maximum gives 1 + 8 + 4 + 5 = 18
// bytes.
std::uint64_t contains_size(const std::optional<ContainsConstraint>& c) {
  if (!c) return 1;
  const std::uint64_t policy = c->policy == ContainsPolicy::Schema ? 8 : 4;
  return 1 + policy + 4 + opt_size(c->max_contains.has_value(), 4);
}

// Each case counts exactly what write_node emits for that kind, starting with its 4-byte tag. The
// two must change together, or encoded_payload_len stops matching what encode_ir_payload writes.
std::uint64_t node_size(const Node& n) {
  switch (n.kind()) {
    case NodeKind::Null:
    case NodeKind::Boolean:
    case NodeKind::Never:
      return 4;
    case NodeKind::StringConst:
    case NodeKind::NumberLexeme:
    case NodeKind::Enum:
    case NodeKind::Union:
    case NodeKind::Intersection:
    case NodeKind::ExactlyOne:
    case NodeKind::DynamicRef:
      // The tag plus 8 bytes: a string reference, a run, or for DynamicRef two u32s.
      return 12;
    case NodeKind::Not:
    case NodeKind::Ref:
      return 8;
    case NodeKind::Unevaluated:
    case NodeKind::Unsupported:
      // The tag plus 12: Unevaluated writes a kind tag and two u32s, and Unsupported writes a
      // string reference and a reason tag.
      return 16;
    case NodeKind::Object:
      // Tag, three runs, the two u32 halves of the required bits and the closure tag: 4 + 3 x 8 +
      // 8 + 4 = 40.
      return 40;
    case NodeKind::String: {
      const auto& s = *n.as<node::String>();
      // With both lengths present this is 4 + 8 + 5 + 5 + 4 = 26; with neither it is 18.
      return 4 + 8 + opt_size(s.min_length.has_value(), 4) + opt_size(s.max_length.has_value(), 4) +
             4;
    }
    case NodeKind::Integer: {
      const auto& i = *n.as<node::Integer>();
      // Each bound is an 8-byte option, so all three present give 4 + 3 x 9 = 31.
      return 4 + opt_size(i.minimum.has_value(), 8) + opt_size(i.maximum.has_value(), 8) +
             opt_size(i.multiple_of.has_value(), 8);
    }
    case NodeKind::Number: {
      const auto& x = *n.as<node::Number>();
      // integer_only is one byte. A bound carries a 16-byte mantissa, a u32 scale and a one-byte
      // exclusive flag (21), and a multiple carries a u64 mantissa and a u32 scale (12).
      return 4 + 1 + opt_size(x.minimum.has_value(), 21) + opt_size(x.maximum.has_value(), 21) +
             opt_size(x.multiple_of.has_value(), 12);
    }
    case NodeKind::Array: {
      const auto& a = *n.as<node::Array>();
      const std::uint64_t items = a.items.policy == ItemsPolicy::Schema ? 8 : 4;
      // The order follows write_node. With a non-schema items policy, no maximum and no contains,
      // this is 4 + 4 + 4 + 1 + 1 + 1 + 1 = 16.
      return 4 + items + 4 + opt_size(a.max_items.has_value(), 4) + 1 + contains_size(a.contains) +
             1;
    }
    case NodeKind::Tuple: {
      const auto& t = *n.as<node::Tuple>();
      // With nothing optional present this is 4 + 8 + 1 + 4 + 1 + 1 + 1 + 1 = 21, the last byte
      // being the absent contains tag.
      return 4 + 8 + opt_size(t.tail.has_value(), 4) + 4 + opt_size(t.max_items.has_value(), 4) +
             1 + 1 + contains_size(t.contains);
    }
    case NodeKind::OpenObject: {
      // Fixed part 4 + 3 x 8 + 2 x 8; the additional policy carries a NodeId only as a subschema.
      const auto& o = *n.as<node::OpenObject>();
      const std::uint64_t additional = o.additional.policy == AdditionalPolicy::Schema ? 8 : 4;
      // With a non-schema policy and all three options absent this is 4 + 24 + 4 + 3 + 16 = 51.
      return 4 + 8 + 8 + 8 + additional + opt_size(o.property_names.has_value(), 4) +
             opt_size(o.min_properties.has_value(), 4) + opt_size(o.max_properties.has_value(), 4) +
             8 + 8;
    }
  }
  // Reached only for a kind value that none of the cases names; it counts the tag alone, which is
  // all write_node writes for such a value.
  return 4;
}

// Str and Json add an 8-byte length and the raw text, so a 5-byte text costs 4 + 8 + 5 = 17.
std::uint64_t literal_size(const ScalarLit& l) {
  switch (l.kind) {
    case ScalarLitKind::Null:
      return 4;
    case ScalarLitKind::Bool:
      return 5;
    case ScalarLitKind::Int:
      return 12;
    case ScalarLitKind::Str:
    case ScalarLitKind::Json:
      return 12 + l.text.size();
  }
  return 4;
}

// ---------------------------------------------------------------------------------------------
// Writing

class Writer {
 public:
  // Holds a reference to the caller's vector and only appends to it, so encoding adds after
  // whatever the vector already holds, and the vector must outlive the Writer.
  explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}

  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v) { le(v, 2); }
  void u32(std::uint32_t v) { le(v, 4); }
  void u64(std::uint64_t v) { le(v, 8); }
  void i64(std::int64_t v) { le(static_cast<std::uint64_t>(v), 8); }
  // Writes the two's-complement bits low 64 first, then high 64, each little-endian, which is the
  // order Reader::i128 reassembles.
  void i128(__int128 v) {
    const auto bits = static_cast<u128>(v);
    u64(static_cast<std::uint64_t>(bits));
    u64(static_cast<std::uint64_t>(bits >> 64));
  }
  void boolean(bool v) { u8(v ? 1 : 0); }
  void tag(std::uint32_t v) { u32(v); }
  // Counts and byte lengths are always 8 bytes on the wire, whatever the width of size_t where the
  // payload is written.
  void len(std::size_t n) { u64(static_cast<std::uint64_t>(n)); }
  void bytes(std::string_view b) {
    len(b.size());
    out_.insert(out_.end(), b.begin(), b.end());
  }
  // Offset, then length, each a u32, 8 bytes in all.
  void str_ref(StrRef r) {
    u32(r.offset);
    u32(r.len);
  }
  void run(Run r) {
    u32(r.start);
    u32(r.count);
  }
  // The tag byte comes first, and `write` runs only for a present value, so an absent option is a
  // single zero byte.
  template <class T, class F>
  void opt(const std::optional<T>& v, F&& write) {
    u8(v ? 1 : 0);
    if (v) write(*v);
  }
  void opt_u32(const std::optional<std::uint32_t>& v) {
    opt(v, [&](std::uint32_t x) { u32(x); });
  }

 private:
  void le(std::uint64_t v, std::size_t n) { append_le(out_, v, n); }
  std::vector<std::uint8_t>& out_;
};

// Emits exactly what contains_size counts and read_contains reads back, in the same order.
void write_contains(Writer& w, const std::optional<ContainsConstraint>& c) {
  w.opt(c, [&](const ContainsConstraint& v) {
    w.tag(static_cast<std::uint32_t>(v.policy));
    if (v.policy == ContainsPolicy::Schema) w.u32(v.schema);
    w.u32(v.min_contains);
    w.opt_u32(v.max_contains);
  });
}

// A present bound takes 21 bytes: mantissa 16, scale 4, exclusive 1.
void write_bound(Writer& w, const std::optional<NumberBound>& b) {
  w.opt(b, [&](const NumberBound& v) {
    w.i128(v.mantissa);
    w.u32(v.scale);
    w.boolean(v.exclusive);
  });
}

// The kind's variant number goes first, then only that kind's fields. read_node must read the same
// fields in the same order, because nothing on the wire marks where a field ends.
void write_node(Writer& w, const Node& n) {
  w.tag(static_cast<std::uint32_t>(n.kind()));
  switch (n.kind()) {
    case NodeKind::Null:
    case NodeKind::Boolean:
    case NodeKind::Never:
      return;
    case NodeKind::StringConst:
      w.str_ref(n.as<node::StringConst>()->value);
      return;
    case NodeKind::String: {
      const auto& s = *n.as<node::String>();
      w.str_ref(s.pattern);
      w.opt_u32(s.min_length);
      w.opt_u32(s.max_length);
      w.tag(static_cast<std::uint32_t>(s.charset));
      return;
    }
    case NodeKind::Integer: {
      const auto& i = *n.as<node::Integer>();
      w.opt(i.minimum, [&](std::int64_t v) { w.i64(v); });
      w.opt(i.maximum, [&](std::int64_t v) { w.i64(v); });
      w.opt(i.multiple_of, [&](std::uint64_t v) { w.u64(v); });
      return;
    }
    case NodeKind::Number: {
      const auto& x = *n.as<node::Number>();
      w.boolean(x.integer_only);
      write_bound(w, x.minimum);
      write_bound(w, x.maximum);
      w.opt(x.multiple_of, [&](const DecimalMultiple& m) {
        w.u64(m.mantissa);
        w.u32(m.scale);
      });
      return;
    }
    case NodeKind::NumberLexeme:
      w.str_ref(n.as<node::NumberLexeme>()->pattern);
      return;
    case NodeKind::Enum:
      w.run(n.as<node::Enum>()->literals);
      return;
    case NodeKind::Array: {
      // Array order: contains sits between unique_items and items_keyword.
      const auto& a = *n.as<node::Array>();
      // The NodeId follows the policy tag only under ItemsPolicy::Schema, and read_node makes the
      // same test on the decoded tag.
      w.tag(static_cast<std::uint32_t>(a.items.policy));
      if (a.items.policy == ItemsPolicy::Schema) w.u32(a.items.schema);
      w.u32(a.min_items);
      w.opt_u32(a.max_items);
      w.boolean(a.unique_items);
      write_contains(w, a.contains);
      w.boolean(a.items_keyword);
      return;
    }
    case NodeKind::Tuple: {
      // Tuple order: contains comes after both flags.
      const auto& t = *n.as<node::Tuple>();
      w.run(t.prefix);
      w.opt(t.tail, [&](NodeId v) { w.u32(v); });
      w.u32(t.min_items);
      w.opt_u32(t.max_items);
      w.boolean(t.unique_items);
      w.boolean(t.items_keyword);
      write_contains(w, t.contains);
      return;
    }
    case NodeKind::Object: {
      const auto& o = *n.as<node::Object>();
      w.run(o.fields);
      // The required bit set goes out as two bare u32s: the first word index, then the bit count.
      w.u32(o.required.first_word);
      w.u32(o.required.bit_count);
      w.tag(static_cast<std::uint32_t>(o.closure));
      w.run(o.dependent_schemas);
      w.run(o.dependent_required);
      return;
    }
    case NodeKind::OpenObject: {
      const auto& o = *n.as<node::OpenObject>();
      w.run(o.properties);
      w.u32(o.required.first_word);
      w.u32(o.required.bit_count);
      w.run(o.pattern_properties);
      w.tag(static_cast<std::uint32_t>(o.additional.policy));
      if (o.additional.policy == AdditionalPolicy::Schema) w.u32(o.additional.schema);
      w.opt(o.property_names, [&](NodeId v) { w.u32(v); });
      w.opt_u32(o.min_properties);
      w.opt_u32(o.max_properties);
      w.run(o.dependent_schemas);
      w.run(o.dependent_required);
      return;
    }
    case NodeKind::Union:
      w.run(n.as<node::Union>()->branches);
      return;
    case NodeKind::Intersection:
      w.run(n.as<node::Intersection>()->branches);
      return;
    case NodeKind::ExactlyOne:
      w.run(n.as<node::ExactlyOne>()->branches);
      return;
    case NodeKind::Not:
      w.u32(n.as<node::Not>()->child);
      return;
    case NodeKind::Ref:
      w.u32(n.as<node::Ref>()->slot);
      return;
    case NodeKind::DynamicRef: {
      const auto& d = *n.as<node::DynamicRef>();
      w.u32(d.target);
      w.u32(d.anchor);
      return;
    }
    case NodeKind::Unevaluated: {
      const auto& u = *n.as<node::Unevaluated>();
      w.tag(static_cast<std::uint32_t>(u.kind));
      w.u32(u.inner);
      w.u32(u.schema);
      return;
    }
    case NodeKind::Unsupported: {
      const auto& u = *n.as<node::Unsupported>();
      w.str_ref(u.keyword);
      w.tag(static_cast<std::uint32_t>(u.reason));
      return;
    }
  }
}

// Null is its tag alone. Bool adds one byte, Int eight, and Str and Json a u64 length and the raw
// text.
void write_literal(Writer& w, const ScalarLit& l) {
  w.tag(static_cast<std::uint32_t>(l.kind));
  switch (l.kind) {
    case ScalarLitKind::Null:
      return;
    case ScalarLitKind::Bool:
      w.boolean(l.bool_value);
      return;
    case ScalarLitKind::Int:
      w.i64(l.int_value);
      return;
    case ScalarLitKind::Str:
    case ScalarLitKind::Json:
      w.bytes(l.text);
      return;
  }
}

// ---------------------------------------------------------------------------------------------
// Reading

// A cursor over the payload bytes with the decode budget. Failure is sticky: after the first
// fault every read returns a zero value and charges nothing, so decoding code reads fields in
// plain sequence and checks `failed()` once per record.
class Reader {
 public:
  // Keeps a non-owning view, so the caller's bytes must outlive the Reader.
  explicit Reader(std::span<const std::uint8_t> bytes) : data_(bytes.data()), size_(bytes.size()) {}

  [[nodiscard]] bool failed() const { return failure_.has_value(); }
  // Meaningful only once failed() is true, since it dereferences the stored failure.
  [[nodiscard]] DecodeFailure failure() const { return *failure_; }
  // Bytes read so far. When decoding succeeds, this also marks where the payload ended inside the
  // input.
  [[nodiscard]] std::uint64_t consumed() const { return pos_; }
  [[nodiscard]] std::size_t remaining() const { return size_ - pos_; }

  // Keeps only the first failure, so later faults that follow from zero values cannot replace the
  // real cause.
  void fail(DecodeFailure f) {
    if (!failure_) failure_ = f;
  }

  // Adds `n` to the budget counter; false once the counter would pass the budget.
  bool charge(std::uint64_t n) {
    // A failed reader charges nothing, so budget counting stops at the first fault.
    if (failed()) return false;
    const auto sum = checked_add(used_, n);
    // An overflow of the counter and a sum past MAX_WIRE_PAYLOAD are both Budget failures, and the
    // counter keeps its old value.
    if (!sum || *sum > MAX_WIRE_PAYLOAD) {
      fail(DecodeFailure::Budget);
      return false;
    }
    used_ = *sum;
    return true;
  }
  // Gives back one element's share of a sequence charge, just before the element is read.
  void refund(std::uint64_t n) { used_ -= n; }

  // Yields 0 when the reader has failed or no byte is left.
  std::uint8_t u8() {
    const auto* p = take(1);
    return p ? p[0] : 0;
  }
  std::uint16_t u16() { return static_cast<std::uint16_t>(le(2)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(le(4)); }
  std::uint64_t u64() { return le(8); }
  std::int64_t i64() { return static_cast<std::int64_t>(le(8)); }
  // Rebuilds the 16 bytes written by Writer::i128, with the second u64 as the upper half.
  __int128 i128() {
    const auto* p = take(16);
    if (p == nullptr) return 0;
    const u128 bits = (static_cast<u128>(load_le(p + 8, 8)) << 64) | load_le(p, 8);
    return static_cast<__int128>(bits);
  }
  // A boolean or option tag: 0 or 1, anything else a format failure.
  bool flag() {
    // Yields false for a failed read as well as for 0, so an option whose tag could not be read
    // comes back as absent.
    const std::uint8_t b = u8();
    if (b > 1) fail(DecodeFailure::Format);
    return b == 1 && !failed();
  }
  // A tag above `max` fails as Format and yields 0, so the enum casts in the read functions only
  // ever see values from 0 to `max`.
  std::uint32_t tag(std::uint32_t max) {
    const std::uint32_t t = u32();
    if (t > max) fail(DecodeFailure::Format);
    return failed() ? 0 : t;
  }
  StrRef str_ref() {
    StrRef r;
    r.offset = u32();
    r.len = u32();
    return r;
  }
  Run run() {
    Run r;
    r.start = u32();
    r.count = u32();
    return r;
  }
  template <class F>
  auto opt(F&& read) -> std::optional<decltype(read())> {
    if (!flag()) return std::nullopt;
    auto v = read();
    if (failed()) return std::nullopt;
    return v;
  }
  std::optional<std::uint32_t> opt_u32() {
    return opt([&] { return u32(); });
  }

  // A sequence length, charged at `per_element` for each element before any is read.
  std::uint64_t seq_len(std::uint64_t per_element) {
    // The count's own 8 bytes are charged by u64(). A count of 1,000 with a per-element charge c
    // then adds 1,000 c at once, and a product that overflows u64 fails as Budget.
    const std::uint64_t n = u64();
    if (failed()) return 0;
    const auto total = checked_mul(n, per_element);
    if (!total) {
      fail(DecodeFailure::Budget);
      return 0;
    }
    if (!charge(*total)) return 0;
    return n;
  }

  // A byte string or text into `out`: its length is charged once, then read in one piece.
  void bytes(std::string& out) {
    // u64() charges the 8-byte length and charge(n) charges the text. A claimed length beyond the
    // remaining input fails as Format before any room is reserved.
    const std::uint64_t n = u64();
    if (failed() || !charge(n)) return;
    if (remaining() < n) {
      fail(DecodeFailure::Format);
      return;
    }
    // A refused reservation is an Allocation failure, reported apart from Format and Budget.
    if (!try_reserve(out, static_cast<std::size_t>(n))) {
      fail(DecodeFailure::Allocation);
      return;
    }
    out.assign(reinterpret_cast<const char*>(data_ + pos_), static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
  }

 private:
  // The next `width` bytes, charged before they are looked at; nullptr on failure.
  const std::uint8_t* take(std::size_t width) {
    // The budget is checked before the bounds, so a read that would both pass the budget and run
    // past the end reports Budget.
    if (!charge(width)) return nullptr;
    if (remaining() < width) {
      fail(DecodeFailure::Format);
      return nullptr;
    }
    const std::uint8_t* p = data_ + pos_;
    pos_ += width;
    return p;
  }
  // Yields 0 for a failed read, which keeps the zero-value contract for every fixed-width integer.
  std::uint64_t le(std::size_t width) {
    const auto* p = take(width);
    return p == nullptr ? 0 : load_le(p, width);
  }

  const std::uint8_t* data_;
  std::size_t size_;
  // Never passes size_, since take and bytes advance it only after checking remaining().
  std::size_t pos_ = 0;
  // The decode budget counter, held at or below MAX_WIRE_PAYLOAD by charge.
  std::uint64_t used_ = 0;
  std::optional<DecodeFailure> failure_;
};

// Reads a sequence into `out`. Room is reserved once, after the charge was accepted, and never
// for more elements than the remaining bytes could hold; a valid payload always has that room,
// so the vector never grows while it is filled.
template <class T, class ReadOne>
void read_seq(Reader& r, std::vector<T>& out, std::uint64_t charge, std::size_t min_wire,
              ReadOne&& read_one) {
  const std::uint64_t n = r.seq_len(charge);
  if (r.failed()) return;
  // Example: a claim of 1,000 props with 120 bytes left and 12 bytes minimum each reserves
  // min(1000, 120 / 12) = 10. The eleventh element then runs out of bytes and fails as Format.
  const std::uint64_t backed = std::min<std::uint64_t>(n, r.remaining() / min_wire);
  if (!try_reserve(out, static_cast<std::size_t>(backed))) {
    r.fail(DecodeFailure::Allocation);
    return;
  }
  for (std::uint64_t i = 0; i < n; ++i) {
    // The element's share goes back just before it is read. While it reads its own fields, the
    // counter holds the shares of the elements still to come plus every byte already read.
    r.refund(charge);
    T value = read_one(r);
    // A partly read element is dropped, and the reader's failure is carried out of
    // decode_ir_payload.
    if (r.failed()) return;
    if (out.size() == out.capacity()) {  // unreachable: each element took at least min_wire
      r.fail(DecodeFailure::Format);
      return;
    }
    out.push_back(std::move(value));
  }
}

// The schema NodeId is read only for the Schema policy, matching write_contains. A tag that failed
// reads as variant 0.
std::optional<ContainsConstraint> read_contains(Reader& r) {
  return r.opt([&] {
    ContainsConstraint c;
    c.policy = static_cast<ContainsPolicy>(r.tag(kMaxContainsPolicyTag));
    if (c.policy == ContainsPolicy::Schema) c.schema = r.u32();
    c.min_contains = r.u32();
    c.max_contains = r.opt_u32();
    return c;
  });
}

// Reads the 21 bytes that write_bound wrote. Its exclusive flag refuses any byte above 1.
std::optional<NumberBound> read_bound(Reader& r) {
  return r.opt([&] {
    NumberBound b;
    b.mantissa = r.i128();
    b.scale = r.u32();
    b.exclusive = r.flag();
    return b;
  });
}

// Returns Node{} on a bad kind tag. Otherwise the fields are read in write_node's order, and a
// failure partway through leaves a node that read_seq never stores.
Node read_node(Reader& r) {
  const auto kind = static_cast<NodeKind>(r.tag(kMaxNodeTag));
  if (r.failed()) return Node{};
  switch (kind) {
    case NodeKind::Null:
      return node::Null{};
    case NodeKind::Boolean:
      return node::Boolean{};
    case NodeKind::Never:
      return node::Never{};
    case NodeKind::StringConst:
      return node::StringConst{r.str_ref()};
    case NodeKind::String: {
      node::String s;
      s.pattern = r.str_ref();
      s.min_length = r.opt_u32();
      s.max_length = r.opt_u32();
      s.charset = static_cast<Charset>(r.tag(kMaxCharsetTag));
      return s;
    }
    case NodeKind::Integer: {
      node::Integer i;
      i.minimum = r.opt([&] { return r.i64(); });
      i.maximum = r.opt([&] { return r.i64(); });
      i.multiple_of = r.opt([&] { return r.u64(); });
      return i;
    }
    case NodeKind::Number: {
      node::Number x;
      x.integer_only = r.flag();
      x.minimum = read_bound(r);
      x.maximum = read_bound(r);
      x.multiple_of = r.opt([&] {
        DecimalMultiple m;
        m.mantissa = r.u64();
        m.scale = r.u32();
        return m;
      });
      return x;
    }
    case NodeKind::NumberLexeme:
      return node::NumberLexeme{r.str_ref()};
    case NodeKind::Enum:
      return node::Enum{r.run()};
    case NodeKind::Array: {
      node::Array a;
      a.items.policy = static_cast<ItemsPolicy>(r.tag(kMaxItemsPolicyTag));
      if (a.items.policy == ItemsPolicy::Schema) a.items.schema = r.u32();
      a.min_items = r.u32();
      a.max_items = r.opt_u32();
      a.unique_items = r.flag();
      a.contains = read_contains(r);
      a.items_keyword = r.flag();
      return a;
    }
    case NodeKind::Tuple: {
      node::Tuple t;
      t.prefix = r.run();
      t.tail = r.opt([&] { return r.u32(); });
      t.min_items = r.u32();
      t.max_items = r.opt_u32();
      t.unique_items = r.flag();
      t.items_keyword = r.flag();
      t.contains = read_contains(r);
      return t;
    }
    case NodeKind::Object: {
      node::Object o;
      o.fields = r.run();
      o.required.first_word = r.u32();
      o.required.bit_count = r.u32();
      o.closure = static_cast<ObjectClosure>(r.tag(kMaxObjectClosureTag));
      o.dependent_schemas = r.run();
      o.dependent_required = r.run();
      return o;
    }
    case NodeKind::OpenObject: {
      node::OpenObject o;
      o.properties = r.run();
      o.required.first_word = r.u32();
      o.required.bit_count = r.u32();
      o.pattern_properties = r.run();
      o.additional.policy = static_cast<AdditionalPolicy>(r.tag(kMaxAdditionalPolicyTag));
      if (o.additional.policy == AdditionalPolicy::Schema) o.additional.schema = r.u32();
      o.property_names = r.opt([&] { return r.u32(); });
      o.min_properties = r.opt_u32();
      o.max_properties = r.opt_u32();
      o.dependent_schemas = r.run();
      o.dependent_required = r.run();
      return o;
    }
    case NodeKind::Union:
      return node::Union{r.run()};
    case NodeKind::Intersection:
      return node::Intersection{r.run()};
    case NodeKind::ExactlyOne:
      return node::ExactlyOne{r.run()};
    case NodeKind::Not:
      return node::Not{r.u32()};
    case NodeKind::Ref:
      return node::Ref{r.u32()};
    case NodeKind::DynamicRef: {
      node::DynamicRef d;
      d.target = r.u32();
      d.anchor = r.u32();
      return d;
    }
    case NodeKind::Unevaluated: {
      node::Unevaluated u;
      u.kind = static_cast<UnevaluatedKind>(r.tag(kMaxUnevaluatedKindTag));
      u.inner = r.u32();
      u.schema = r.u32();
      return u;
    }
    case NodeKind::Unsupported: {
      node::Unsupported u;
      u.keyword = r.str_ref();
      u.reason = static_cast<UnsupportedReason>(r.tag(kMaxUnsupportedReasonTag));
      return u;
    }
  }
  return Node{};
}

// After a bad kind tag the literal comes back with kind 0 and no payload, and read_seq drops it
// because the reader has failed.
ScalarLit read_literal(Reader& r) {
  ScalarLit l;
  l.kind = static_cast<ScalarLitKind>(r.tag(kMaxLiteralTag));
  if (r.failed()) return l;
  switch (l.kind) {
    case ScalarLitKind::Null:
      break;
    case ScalarLitKind::Bool:
      l.bool_value = r.flag();
      break;
    case ScalarLitKind::Int:
      l.int_value = r.i64();
      break;
    case ScalarLitKind::Str:
    case ScalarLitKind::Json:
      r.bytes(l.text);
      // Str and Json texts must be valid UTF-8. A text that is not fails as Format, after its
      // bytes were already charged and copied.
      if (!r.failed() && !is_valid_utf8(l.text)) r.fail(DecodeFailure::Format);
      break;
  }
  return l;
}

}  // namespace

// Adds, table by table, the exact bytes encode_ir_payload writes for each element on top of
// kEmptyPayloadBytes. Props take 12, dependent pairs 16 and anchors 16; resources take 21, or 29
// with a URI; diagnostics take 25, or 33 with a span.
std::uint64_t encoded_payload_len(const SchemaIR& ir) noexcept {
  std::uint64_t n = kEmptyPayloadBytes;
  for (const auto& node : ir.nodes) n += node_size(node);
  // Only the blob's content varies with the IR; its 8-byte length is written whatever the blob
  // holds.
  n += ir.strings.size();
  for (const auto& lit : ir.literals) n += literal_size(lit);
  n += 12 * static_cast<std::uint64_t>(ir.props.size());
  n += 16 * static_cast<std::uint64_t>(ir.dependent_required.size());
  n += 8 * static_cast<std::uint64_t>(ir.required_words.size());
  n += 4 * static_cast<std::uint64_t>(ir.node_refs.size());
  n += 4 * static_cast<std::uint64_t>(ir.def_targets.size());
  // A present retrieval URI adds its 8-byte reference. Its tag byte is written either way.
  if (ir.retrieval_uri) n += 8;
  for (const auto& res : ir.resources) n += res.uri ? 29 : 21;
  n += 16 * static_cast<std::uint64_t>(ir.anchors.size());
  n += 4 * static_cast<std::uint64_t>(ir.node_resources.size());
  for (const auto& d : ir.diagnostics) n += d.span ? 33 : 25;
  return n;
}

// Appends the sixteen fields to `out` in the order of the layout. decode_ir_payload reads them
// back in this same sequence, so any change of order or width must be made here, in the reader and
// in the size functions.
void encode_ir_payload(const SchemaIR& ir, std::vector<std::uint8_t>& out) {
  Writer w(out);
  w.u16(ir.ir_version);
  w.u32(ir.root);
  w.len(ir.nodes.size());
  for (const auto& n : ir.nodes) write_node(w, n);
  w.bytes(ir.strings);
  w.len(ir.literals.size());
  for (const auto& l : ir.literals) write_literal(w, l);
  w.len(ir.props.size());
  for (const auto& p : ir.props) {
    w.str_ref(p.name);
    w.u32(p.value);
  }
  w.len(ir.dependent_required.size());
  for (const auto& d : ir.dependent_required) {
    w.str_ref(d.trigger);
    w.str_ref(d.required_name);
  }
  w.len(ir.required_words.size());
  for (std::uint64_t word : ir.required_words) w.u64(word);
  w.len(ir.node_refs.size());
  for (NodeId id : ir.node_refs) w.u32(id);
  w.len(ir.def_targets.size());
  for (NodeId id : ir.def_targets) w.u32(id);
  w.opt(ir.retrieval_uri, [&](StrRef r) { w.str_ref(r); });
  w.len(ir.resources.size());
  for (const auto& res : ir.resources) {
    w.opt(res.uri, [&](StrRef r) { w.str_ref(r); });
    w.u32(res.root);
    w.run(res.static_anchors);
    w.run(res.dynamic_anchors);
  }
  w.len(ir.anchors.size());
  for (const auto& a : ir.anchors) {
    w.u32(a.resource);
    w.str_ref(a.name);
    w.u32(a.target);
  }
  w.len(ir.node_resources.size());
  for (std::uint32_t r : ir.node_resources) w.u32(r);
  // The policy block sits between node_resources and diagnostics: closure tag, format_assertion
  // byte, unsupported tag, max_diagnostics.
  w.tag(static_cast<std::uint32_t>(ir.policy.object_closure));
  w.boolean(ir.policy.format_assertion);
  w.tag(static_cast<std::uint32_t>(ir.policy.unsupported));
  w.u32(ir.policy.max_diagnostics);
  w.len(ir.diagnostics.size());
  for (const auto& d : ir.diagnostics) {
    w.u32(d.node);
    w.str_ref(d.keyword);
    w.str_ref(d.pointer);
    // A present span adds 8 bytes: start, then end.
    w.opt(d.span, [&](Span s) {
      w.u32(s.start);
      w.u32(s.end);
    });
    w.tag(static_cast<std::uint32_t>(d.reason));
  }
}

std::expected<DecodedPayload, DecodeFailure> decode_ir_payload(
    std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  DecodedPayload out;
  SchemaIR& ir = out.fields;

  // Reads every field in encode order without checking. After a fault, the Reader's sticky failure
  // turns each further read into a zero-value no-op, so one check at the end decides the result.
  ir.ir_version = r.u16();
  ir.root = r.u32();
  // Each sequence passes its per-record budget charge and its minimum wire size. The minimum caps
  // the reservation at what the remaining input can back.
  read_seq(r, ir.nodes, kDecodeChargeNode, kMinWireNode, read_node);
  // The strings blob is read as a byte string with no UTF-8 check, unlike literal texts.
  r.bytes(ir.strings);
  read_seq(r, ir.literals, kDecodeChargeLiteral, kMinWireLiteral, read_literal);
  read_seq(r, ir.props, kDecodeChargeProp, kMinWireProp, [](Reader& in) {
    PropRecord p;
    p.name = in.str_ref();
    p.value = in.u32();
    return p;
  });
  read_seq(r, ir.dependent_required, kDecodeChargeDependentRequired, kMinWireDependentRequired,
           [](Reader& in) {
             DependentRequiredPair d;
             d.trigger = in.str_ref();
             d.required_name = in.str_ref();
             return d;
           });
  read_seq(r, ir.required_words, kDecodeChargeRequiredWord, kMinWireWord,
           [](Reader& in) { return in.u64(); });
  read_seq(r, ir.node_refs, kDecodeChargeU32, kMinWireU32, [](Reader& in) { return in.u32(); });
  read_seq(r, ir.def_targets, kDecodeChargeU32, kMinWireU32, [](Reader& in) { return in.u32(); });
  ir.retrieval_uri = r.opt([&] { return r.str_ref(); });
  // A resource reads its URI option first, then root and the two anchor runs: 21 or 29 bytes.
  read_seq(r, ir.resources, kDecodeChargeResource, kMinWireResource, [](Reader& in) {
    IrResource res;
    res.uri = in.opt([&] { return in.str_ref(); });
    res.root = in.u32();
    res.static_anchors = in.run();
    res.dynamic_anchors = in.run();
    return res;
  });
  read_seq(r, ir.anchors, kDecodeChargeAnchor, kMinWireAnchor, [](Reader& in) {
    IrAnchor a;
    a.resource = in.u32();
    a.name = in.str_ref();
    a.target = in.u32();
    return a;
  });
  read_seq(r, ir.node_resources, kDecodeChargeU32, kMinWireU32,
           [](Reader& in) { return in.u32(); });
  // The policy fields are read after node_resources, as they were written. For the unsupported
  // policy, only tag 0 is accepted.
  ir.policy.object_closure = static_cast<ObjectClosure>(r.tag(kMaxObjectClosureTag));
  ir.policy.format_assertion = r.flag();
  ir.policy.unsupported = static_cast<UnsupportedPolicy>(r.tag(kMaxUnsupportedPolicyTag));
  ir.policy.max_diagnostics = r.u32();
  read_seq(r, ir.diagnostics, kDecodeChargeDiagnostic, kMinWireDiagnostic, [](Reader& in) {
    Diagnostic d;
    d.node = in.u32();
    d.keyword = in.str_ref();
    d.pointer = in.str_ref();
    d.span = in.opt([&] {
      Span s;
      s.start = in.u32();
      s.end = in.u32();
      return s;
    });
    d.reason = static_cast<UnsupportedReason>(in.tag(kMaxUnsupportedReasonTag));
    return d;
  });

  // A failed decode returns only the first fault, and the partly filled tables are dropped.
  if (r.failed()) return std::unexpected(r.failure());
  // consumed counts every byte read. Bytes after the last diagnostic are left unread, so comparing
  // consumed with the input size shows trailing data.
  out.consumed = r.consumed();
  return out;
}

// Budget and Allocation share a code and a message and differ only in the observed text. Format,
// and any value outside the switch, become Malformed "payload failed to decode".
EngineError decode_error_to_engine_error(DecodeFailure failure) {
  switch (failure) {
    case DecodeFailure::Budget:
      return EngineError::make(ErrorCode::InternalLimitExceeded, Stage::L2,
                               "decoded arena exceeds a cap")
          .with_observed("decode allocation");
    case DecodeFailure::Allocation:
      return EngineError::make(ErrorCode::InternalLimitExceeded, Stage::L2,
                               "decoded arena exceeds a cap")
          .with_observed("decode reservation");
    case DecodeFailure::Format:
      break;
  }
  return EngineError::make(ErrorCode::Malformed, Stage::L2, "payload failed to decode");
}

// Runs its checks in a fixed order and reports only the first one exceeded: the version
// (Malformed), then each table's count, then the total literal text bytes, then the reading-work
// estimate.
Result<void> check_decoded_caps(const SchemaIR& fields) {
  const auto arena_cap = [](std::string_view table) {
    return fail(EngineError::make(ErrorCode::InternalLimitExceeded, Stage::L2,
                                  "decoded arena exceeds a cap")
                    .with_observed(table));
  };
  if (fields.ir_version != IR_VERSION) {
    return fail(ErrorCode::Malformed, Stage::L2, "decoded ir_version mismatch");
  }
  if (fields.nodes.size() > kMaxNodes) return arena_cap("node count");
  if (fields.strings.size() > kMaxStringBlobBytes) return arena_cap("strings size");
  if (fields.literals.size() > kMaxLiterals) return arena_cap("literal count");
  if (fields.props.size() > kMaxProps) return arena_cap("prop count");
  if (fields.dependent_required.size() > kMaxDependentRequired) {
    // Reported as the validator reports the same cap.
    return fail(ErrorCode::Malformed, Stage::L2, "dependentRequired pair count exceeds cap");
  }
  if (fields.required_words.size() > kMaxRequiredWords) return arena_cap("required words");
  if (fields.node_refs.size() > kMaxNodeRefs) return arena_cap("node ref count");
  if (fields.def_targets.size() > kMaxDefSlots) return arena_cap("def target count");
  if (fields.resources.size() > kMaxResources) return arena_cap("resource count");
  if (fields.anchors.size() > kMaxAnchors) return arena_cap("anchor count");
  if (fields.node_resources.size() > kMaxNodes) return arena_cap("node resource count");
  if (fields.diagnostics.size() > kMaxDiagnostics) return arena_cap("diagnostic count");
  std::uint64_t literal_bytes = 0;
  for (const auto& l : fields.literals) {
    if (l.kind == ScalarLitKind::Str || l.kind == ScalarLitKind::Json) {
      // Saturating, so a sum past u64 still compares above the cap.
      literal_bytes = saturating_add<std::uint64_t>(literal_bytes, l.text.size());
    }
  }
  if (literal_bytes > kMaxLiteralTextBytes) return arena_cap("literal string bytes");
  try {
    // The work estimate walks every table and builds prefix-sum and key vectors, so it runs last,
    // after the count caps have bounded those tables.
    if (decoded_reading_work(fields) > kMaxDecodedReadingWork) return arena_cap("decode work");
  } catch (const std::bad_alloc&) {
    // The work count's own tables were refused: reported like any refused decode reservation.
    return fail(decode_error_to_engine_error(DecodeFailure::Allocation));
  }
  return {};
}

namespace {

// Prefix sums of per-element costs, so the cost of any run is two lookups.
class RunCost {
 public:
  // Builds arena.size() + 1 prefix sums, where prefix_[k] is the saturated cost of the first k
  // elements.
  template <class T, class F>
  RunCost(const std::vector<T>& arena, F&& element_cost) {
    prefix_.reserve(arena.size() + 1);
    prefix_.push_back(0);
    for (const T& e : arena) {
      prefix_.push_back(saturating_add<std::uint64_t>(prefix_.back(), element_cost(e)));
    }
  }
  [[nodiscard]] std::uint64_t of(Run run) const noexcept {
    const std::uint64_t n = prefix_.size() - 1;
    // Runs are clamped to the arena, not refused. With 5 elements, a run starting at 3 with count
    // 10 costs prefix_[5] - prefix_[3], and a run starting past the end costs 0.
    const std::uint64_t start = std::min<std::uint64_t>(run.start, n);
    // start is at most the arena size and count is a u32, so start + count cannot overflow u64.
    const std::uint64_t end = std::min<std::uint64_t>(start + run.count, n);
    return prefix_[end] - prefix_[start];
  }

 private:
  std::vector<std::uint64_t> prefix_;
};

// The bytes the validator's pattern scans read: the lengths of the distinct pattern texts, each
// (offset, length) counted once per kind of check. String patterns of charset 0 other than the
// canonical body are checked leniently, all other node patterns strictly, pattern-property regexes
// leniently; a text the validator would refuse is counted like any other.
std::uint64_t distinct_pattern_bytes(const SchemaIR& f) {
  // Packs (offset, length) into one u64 with the offset high, so equal references sort together
  // and the low 32 bits give back the length.
  const auto key = [](StrRef r) { return (static_cast<std::uint64_t>(r.offset) << 32) | r.len; };
  std::vector<std::uint64_t> strict;
  std::vector<std::uint64_t> lenient;
  // The props that some node names as a pattern property: marks from a difference array over the
  // prop arena, so overlapping runs cost no more than the arena.
  std::vector<std::int64_t> cover(f.props.size() + 1, 0);
  // Compared by length first: a long text is never read here, so the count stays linear.
  const auto is_canonical_body = [&](StrRef r) {
    return r.len == JSON_STRING_BODY_PATTERN.size() &&
           static_cast<std::uint64_t>(r.offset) + r.len <= f.strings.size() &&
           f.strings.compare(r.offset, r.len, JSON_STRING_BODY_PATTERN) == 0;
  };
  for (const Node& n : f.nodes) {
    if (const auto* s = n.as<node::String>()) {
      // A charset other than Body, or the canonical body text, goes to strict; any other Body
      // pattern goes to lenient.
      const bool canonical_body = s->charset == Charset::Body && is_canonical_body(s->pattern);
      (s->charset != Charset::Body || canonical_body ? strict : lenient).push_back(key(s->pattern));
    } else if (const auto* x = n.as<node::NumberLexeme>()) {
      strict.push_back(key(x->pattern));
    } else if (const auto* o = n.as<node::OpenObject>()) {
      const std::uint64_t start =
          std::min<std::uint64_t>(o->pattern_properties.start, f.props.size());
      const std::uint64_t end =
          std::min<std::uint64_t>(start + o->pattern_properties.count, f.props.size());
      // Difference array: +1 where a pattern-property run starts and -1 where it ends, both
      // clamped to the prop count.
      ++cover[start];
      --cover[end];
    }
  }
  std::int64_t depth = 0;
  // Example with 5 props and runs [1,3) and [2,4): cover is 0,1,1,-1,-1,0 and the running depth is
  // 0,1,2,1,0. Props 1 to 3 are each marked once, however many runs cover them.
  for (std::size_t i = 0; i < f.props.size(); ++i) {
    depth += cover[i];
    if (depth > 0) lenient.push_back(key(f.props[i].name));
  }
  std::uint64_t bytes = 0;
  // Each list is sorted and de-duplicated on its own, so a text counts once per kind of check. A
  // reference used both strictly and leniently counts twice, and one shared by ten String nodes
  // counts once.
  for (std::vector<std::uint64_t>* keys : {&strict, &lenient}) {
    std::sort(keys->begin(), keys->end());
    const auto last = std::unique(keys->begin(), keys->end());
    for (auto it = keys->begin(); it != last; ++it) bytes += *it & 0xFFFF'FFFFu;
  }
  return bytes;
}

}  // namespace

// Sums work units with saturation: kWorkPerNode plus each node's variable part, priced through the
// RunCost tables, then the top-level tables, then the distinct pattern scan bytes.
// check_decoded_caps compares the total with kMaxDecodedReadingWork.
std::uint64_t decoded_reading_work(const SchemaIR& f) {
  const auto text = [](StrRef r, std::uint64_t per_byte) {
    return saturating_mul<std::uint64_t>(r.len, per_byte);
  };
  const auto required_words = [&](RequiredBits b) {
    // A required bit set reads bit_count / 64 + 1 words, capped at the arena size plus one. 130
    // bits gives 2 + 1 = 3 words.
    return std::min<std::uint64_t>(static_cast<std::uint64_t>(b.bit_count) / 64 + 1,
                                   f.required_words.size() + 1);
  };
  // Fields, properties and dependentSchemas entries: a record, a child and a name.
  const RunCost members(f.props, [&](const PropRecord& p) {
    return kWorkPerRecord + kWorkPerChild + text(p.name, kWorkPerTextByte);
  });
  // Pattern properties: the name is a regex, hashed at each reference (its scan is counted once
  // per distinct text below).
  const RunCost patterns(f.props, [&](const PropRecord& p) {
    return kWorkPerRecord + kWorkPerChild + text(p.name, kWorkPerPatternRefByte);
  });
  const RunCost pairs(f.dependent_required, [&](const DependentRequiredPair& p) {
    return kWorkPerRecord + text(p.trigger, kWorkPerSortedTextByte) +
           text(p.required_name, kWorkPerSortedTextByte);
  });
  // Each node reference in a tuple prefix or a branch list costs one child.
  const RunCost refs(f.node_refs, [](NodeId) { return kWorkPerChild; });
  const RunCost literals(f.literals, [](const ScalarLit& l) {
    return kWorkPerRecord + saturating_mul<std::uint64_t>(l.text.size(), kWorkPerTextByte);
  });

  std::uint64_t work = 0;
  const auto add = [&](std::uint64_t units) { work = saturating_add(work, units); };
  for (const Node& n : f.nodes) {
    add(kWorkPerNode);
    // Null, Integer, Number, Array, Not, Ref and the other kinds not matched below add only
    // kWorkPerNode.
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, node::StringConst>) {
            add(text(v.value, kWorkPerTextByte));
          } else if constexpr (std::is_same_v<T, node::String> ||
                               std::is_same_v<T, node::NumberLexeme>) {
            // Patterns are charged per reference here, at the hashing rate. The scan of the text
            // itself is charged once per distinct text, through distinct_pattern_bytes.
            add(text(v.pattern, kWorkPerPatternRefByte));
          } else if constexpr (std::is_same_v<T, node::Enum>) {
            add(literals.of(v.literals));
          } else if constexpr (std::is_same_v<T, node::Tuple>) {
            add(refs.of(v.prefix));
          } else if constexpr (std::is_same_v<T, node::Object>) {
            add(members.of(v.fields));
            add(members.of(v.dependent_schemas));
            add(pairs.of(v.dependent_required));
            add(required_words(v.required));
          } else if constexpr (std::is_same_v<T, node::OpenObject>) {
            add(members.of(v.properties));
            // Pattern properties use the regex-reference rate for their names, while the other
            // member runs use the plain text rate.
            add(patterns.of(v.pattern_properties));
            add(members.of(v.dependent_schemas));
            add(pairs.of(v.dependent_required));
            add(required_words(v.required));
          } else if constexpr (std::is_same_v<T, node::Union> ||
                               std::is_same_v<T, node::Intersection> ||
                               std::is_same_v<T, node::ExactlyOne>) {
            add(refs.of(v.branches));
          } else if constexpr (std::is_same_v<T, node::Unsupported>) {
            add(text(v.keyword, kWorkPerTextByte));
          }
        },
        n.payload);
  }
  add(saturating_mul<std::uint64_t>(f.def_targets.size(), kWorkPerChild));
  add(saturating_mul<std::uint64_t>(f.node_resources.size(), 4));
  for (const IrResource& r : f.resources) {
    // A resource costs one record, plus its URI text when it has one.
    add(kWorkPerRecord + (r.uri ? text(*r.uri, kWorkPerTextByte) : 0));
  }
  for (const IrAnchor& a : f.anchors) add(kWorkPerRecord + text(a.name, kWorkPerTextByte));
  for (const Diagnostic& d : f.diagnostics) {
    add(kWorkPerRecord + text(d.keyword, kWorkPerTextByte) + text(d.pointer, kWorkPerTextByte));
  }
  if (f.retrieval_uri) add(text(*f.retrieval_uri, kWorkPerTextByte));
  // The distinct pattern bytes are charged at the scan rate, on top of the per-reference pattern
  // work counted per node above.
  add(distinct_pattern_bytes(f) * kWorkPerPatternScanByte);
  return work;
}

}  // namespace velquarix
