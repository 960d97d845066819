/*
 * Tests of the IR payload codec, in four parts. The first part pins the encoder's sizes and byte
 * layout against RawPayload, which writes payload bytes by hand, independently of the encoder. The
 * second round-trips sample IRs and random IRs, and requires any mutated payload that still
 * decodes to encode back to exactly the bytes it consumed. The third checks that bad tags,
 * booleans, UTF-8 and truncations fail with DecodeFailure::Format. The fourth probes the exact
 * boundaries of the decode budget and of each cap in check_decoded_caps. payload_of and decode are
 * the only routes into the codec, so every test goes through the same encode and decode calls.
 */
#include "core/wire/payload_codec.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

#include "core/ir/ir_caps.hpp"
#include "tests/core/wire/raw_payload.hpp"
#include "tests/core/wire/sample_irs.hpp"

namespace velquarix {
namespace {

using wire_test::Bytes;
using wire_test::Raw;
using wire_test::RawPayload;

// Starts from an empty buffer, so the result holds only this IR's bytes and its size can be
// compared with encoded_payload_len.
Bytes payload_of(const SchemaIR& ir) {
  Bytes out;
  encode_ir_payload(ir, out);
  return out;
}

// Wraps the vector in a span. A success carries the decoded tables and the count of bytes
// consumed; a failure carries Format, Budget or Allocation.
std::expected<DecodedPayload, DecodeFailure> decode(const Bytes& bytes) {
  return decode_ir_payload(std::span<const std::uint8_t>(bytes));
}

// ---------------------------------------------------------------------------------------------
// Sizes and layout

TEST(PayloadSize, EmptyFieldsAre116BytesAnd124WithRetrievalUri) {
  // Default IR: every table is empty and there is no retrieval_uri.
  SchemaIR ir;
  EXPECT_EQ(encoded_payload_len(ir), 116u);
  EXPECT_EQ(payload_of(ir).size(), 116u);
  // The independent writer lays out the same 116 bytes.
  EXPECT_EQ(payload_of(ir), RawPayload{}.bytes());
  // Decoding the empty payload consumes all 116 bytes, and its empty tables pass every cap.
  auto decoded = decode(payload_of(ir));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->consumed, 116u);
  EXPECT_TRUE(check_decoded_caps(decoded->fields).has_value());

  // The 116 bytes already include the one-byte tag of the absent option, so a present StrRef adds
  // only its eight bytes: 116 + 8 = 124.
  ir.retrieval_uri = StrRef{0, 0};
  EXPECT_EQ(encoded_payload_len(ir), 124u);
  EXPECT_EQ(payload_of(ir).size(), 124u);
}

TEST(PayloadSize, EveryNodeShapeMatchesItsFieldEncodings) {
  // Expected sizes count tag (4) plus each field's encoding: u32 4, StrRef/run/RequiredBits 8,
  // option 1 (+value), boolean 1, enumeration 4 (+its NodeId), NumberBound 21.
  node::Array array_max;
  // array_max fills every optional field. From bare 16: an items NodeId under the Schema policy
  // adds 4, max_items adds 4, and a contains with a NodeId and a max adds 4 + 4 + 4 + 1 + 4,
  // giving 41.
  array_max.items = {ItemsPolicy::Schema, 0};
  array_max.max_items = 1;
  array_max.contains = ContainsConstraint{ContainsPolicy::Schema, 0, 1, 2};
  // From bare 21 (tag, prefix run, tail option, min_items, max option, two flags, contains
  // option): a tail adds 4, max_items adds 4 and contains adds 17, giving 46.
  node::Tuple tuple_max;
  tuple_max.tail = 0;
  tuple_max.max_items = 1;
  tuple_max.contains = ContainsConstraint{ContainsPolicy::Schema, 0, 1, 2};
  node::OpenObject open_max;
  open_max.additional = {AdditionalPolicy::Schema, 0};
  open_max.property_names = 0;
  open_max.min_properties = 0;
  open_max.max_properties = 0;
  // Bare Number is 8: tag, flag and three absent options. Two NumberBounds (16 + 4 + 1 each) add
  // 42 and a DecimalMultiple (8 + 4) adds 12, giving 62.
  node::Number number_max{true, NumberBound{}, NumberBound{}, DecimalMultiple{}};
  struct Case {
    std::string_view what;
    Node node;
    std::uint64_t bytes;
  };
  const Case cases[] = {
      {"Null", node::Null{}, 4},
      {"Boolean", node::Boolean{}, 4},
      {"Never", node::Never{}, 4},
      {"StringConst", node::StringConst{}, 12},
      {"String bare", node::String{}, 18},
      {"String bounded", node::String{{}, 1, 2, Charset::PerChar}, 26},
      {"Integer bare", node::Integer{}, 7},
      {"Integer full", node::Integer{1, 2, 3}, 31},
      {"Number bare", node::Number{}, 8},
      {"Number full", number_max, 62},
      {"NumberLexeme", node::NumberLexeme{}, 12},
      {"Enum", node::Enum{}, 12},
      {"Array bare", node::Array{}, 16},
      {"Array full", array_max, 41},
      {"Tuple bare", node::Tuple{}, 21},
      {"Tuple full", tuple_max, 46},
      {"Object", node::Object{}, 40},
      // 4 + three runs/bits (24) + additional (4) + three absent options (3) + two runs (16).
      {"OpenObject bare", node::OpenObject{}, 51},
      {"OpenObject full", open_max, 67},
      {"Union", node::Union{}, 12},
      {"Intersection", node::Intersection{}, 12},
      {"ExactlyOne", node::ExactlyOne{}, 12},
      {"Not", node::Not{}, 8},
      {"Ref", node::Ref{}, 8},
      {"DynamicRef", node::DynamicRef{}, 12},
      {"Unevaluated", node::Unevaluated{}, 16},
      {"Unsupported", node::Unsupported{}, 16},
  };
  // The node count is a fixed eight-byte length, so one node adds exactly its own encoding to the
  // empty payload; encoded_payload_len and the real write must agree on that.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SchemaIR ir;
    ir.nodes.push_back(c.node);
    EXPECT_EQ(encoded_payload_len(ir), kEmptyPayloadBytes + c.bytes);
    EXPECT_EQ(payload_of(ir).size(), kEmptyPayloadBytes + c.bytes);
  }
}

TEST(PayloadSize, LiteralsResourcesAndDiagnostics) {
  SchemaIR ir;
  ir.literals = {ScalarLit::null(), ScalarLit::boolean(true), ScalarLit::integer(-1),
                 ScalarLit::str("abc"), ScalarLit::json("[]")};
  // The second resource differs only by a present uri StrRef, which is where 21 becomes 29. The
  // second diagnostic differs only by a present Span, so 25 becomes 33.
  ir.resources = {IrResource{}, IrResource{StrRef{}, 0, {}, {}}};
  ir.diagnostics = {Diagnostic{}, Diagnostic{0, {}, {}, Span{1, 2}, {}}};
  // Literals 4 + 5 + 12 + (12 + 3) + (12 + 2); resources 21 + 29; diagnostics 25 + 33.
  const std::uint64_t want = kEmptyPayloadBytes + 50 + 50 + 58;
  EXPECT_EQ(encoded_payload_len(ir), want);
  EXPECT_EQ(payload_of(ir).size(), want);
}

// Both nodes have the same contains, so any difference in the bytes comes only from where each
// kind places it. The contains policy here takes no NodeId, so its schema field is not written.
TEST(PayloadLayout, ArrayAndTupleWriteContainsInTheirOwnPlaces) {
  const ContainsConstraint contains{ContainsPolicy::True, 0, 1, std::nullopt};
  node::Array a;
  a.min_items = 2;
  a.unique_items = true;
  a.contains = contains;
  a.items_keyword = true;
  node::Tuple t;
  t.prefix = velquarix::Run{0, 1};
  t.min_items = 2;
  t.unique_items = true;
  t.items_keyword = true;
  t.contains = contains;

  // Written by hand from the layout: Array puts contains between unique_items and
  // items_keyword, Tuple after both flags.
  RawPayload want_array;
  want_array.node_count = 1;
  // Tag 9, items policy (no NodeId follows), min_items 2, max absent, unique, contains present,
  // policy, min 1, max absent, items_keyword.
  want_array.nodes.u32(9).u32(1).u32(2).u8(0).u8(1).u8(1).u32(1).u32(1).u8(0).u8(1);
  RawPayload want_tuple;
  want_tuple.node_count = 1;
  // Tag 10, prefix run {0,1}, tail absent, min_items 2, max absent, unique, items_keyword,
  // contains present, policy, min 1, max absent.
  want_tuple.nodes.u32(10).u32(0).u32(1).u8(0).u32(2).u8(0).u8(1).u8(1).u8(1).u32(1).u32(1).u8(0);

  SchemaIR ir_a;
  ir_a.nodes.push_back(a);
  EXPECT_EQ(payload_of(ir_a), want_array.bytes());
  SchemaIR ir_t;
  ir_t.nodes.push_back(t);
  EXPECT_EQ(payload_of(ir_t), want_tuple.bytes());

  // Decoding the hand-written bytes must give the same nodes, so the layout is checked in both
  // directions.
  auto back_a = decode(want_array.bytes());
  auto back_t = decode(want_tuple.bytes());
  ASSERT_TRUE(back_a && back_t);
  EXPECT_EQ(back_a->fields.nodes.at(0), Node(a));
  EXPECT_EQ(back_t->fields.nodes.at(0), Node(t));
}

TEST(PayloadLayout, SignedAndWideIntegersAreLittleEndianTwosComplement) {
  node::Number x;
  x.minimum = NumberBound{-2, 7, true};
  node::Integer i{std::numeric_limits<std::int64_t>::min(), -1, std::nullopt};
  SchemaIR ir;
  ir.nodes = {x, i};
  RawPayload want;
  want.node_count = 2;
  // -2 as 128 bits: low half 0xFF..FE, high half all ones.
  want.nodes.u32(6).u8(0).u8(1).u64(0xFFFF'FFFF'FFFF'FFFEull).u64(~0ull).u32(7).u8(1).u8(0).u8(0);
  // Integer: tag 5. The minimum INT64_MIN is written as 0x8000…0, the maximum -1 as all ones, and
  // the multiple is absent.
  want.nodes.u32(5).u8(1).u64(0x8000'0000'0000'0000ull).u8(1).u64(~0ull).u8(0);
  EXPECT_EQ(payload_of(ir), want.bytes());
}

// ---------------------------------------------------------------------------------------------
// Round trips

TEST(PayloadRoundTrip, SampleIrs) {
  // For each sample: the predicted size matches the write, the whole buffer is consumed, the
  // fields match, the bytes re-encode identically and the caps pass.
  for (const auto& sample : wire_test::kSampleIrs) {
    SCOPED_TRACE(sample.name);
    const SchemaIR ir = sample.make();
    const Bytes bytes = payload_of(ir);
    EXPECT_EQ(bytes.size(), encoded_payload_len(ir));
    auto decoded = decode(bytes);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->consumed, bytes.size());
    EXPECT_TRUE(wire_test::same_fields(decoded->fields, ir));
    EXPECT_EQ(payload_of(decoded->fields), bytes);
    EXPECT_TRUE(check_decoded_caps(decoded->fields).has_value());
  }
}

// Random tables of every shape, valid or not: the codec writes and reads any field values.
class RandomIr {
 public:
  // All values come from rng_, so one seed always yields the same sequence of IRs.
  explicit RandomIr(std::uint64_t seed) : rng_(seed) {}

  // Fields are drawn in a fixed order, and table lengths are small (pick(12) gives 0 to 11 nodes).
  // The IRs are not meant to validate; they only need to decode. In one IR out of four the
  // ir_version is a random 16-bit value.
  SchemaIR make() {
    SchemaIR ir;
    ir.ir_version = pick(4) == 0 ? static_cast<std::uint16_t>(u32()) : IR_VERSION;
    ir.root = u32();
    for (int i = pick(12); i > 0; --i) ir.nodes.push_back(node());
    for (int i = pick(40); i > 0; --i) ir.strings.push_back(static_cast<char>(pick(256)));
    for (int i = pick(8); i > 0; --i) ir.literals.push_back(literal());
    for (int i = pick(5); i > 0; --i) ir.props.push_back({ref(), u32()});
    for (int i = pick(5); i > 0; --i) ir.dependent_required.push_back({ref(), ref()});
    for (int i = pick(4); i > 0; --i) ir.required_words.push_back(rng_());
    for (int i = pick(6); i > 0; --i) ir.node_refs.push_back(u32());
    for (int i = pick(3); i > 0; --i) ir.def_targets.push_back(u32());
    if (coin()) ir.retrieval_uri = ref();
    for (int i = pick(4); i > 0; --i) {
      ir.resources.push_back({coin() ? std::optional(ref()) : std::nullopt, u32(), run(), run()});
    }
    for (int i = pick(4); i > 0; --i) ir.anchors.push_back({u32(), ref(), u32()});
    for (int i = pick(6); i > 0; --i) ir.node_resources.push_back(u32());
    // UnsupportedPolicy is fixed because only one of its values decodes (see the UnsupportedPolicy
    // case in InvalidTagsAndBooleansFail).
    ir.policy = {static_cast<ObjectClosure>(pick(4)), coin(), UnsupportedPolicy::Diagnose, u32()};
    for (int i = pick(4); i > 0; --i) {
      ir.diagnostics.push_back({u32(), ref(), ref(),
                                coin() ? std::optional(Span{u32(), u32()}) : std::nullopt,
                                static_cast<UnsupportedReason>(pick(26))});
    }
    return ir;
  }

 private:
  // Returns a value in [0, n); n must be positive.
  int pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint64_t>(n)); }
  bool coin() { return pick(2) == 1; }
  std::uint32_t u32() {
    // Half the time a full 32-bit value and half the time 0 to 7, so small values that fall inside
    // the tiny tables turn up as often as arbitrary ones.
    return coin() ? static_cast<std::uint32_t>(rng_()) : static_cast<std::uint32_t>(pick(8));
  }
  std::int64_t i64() { return static_cast<std::int64_t>(rng_()); }
  StrRef ref() { return {u32(), u32()}; }
  Run run() { return {u32(), u32()}; }
  template <class T>
  std::optional<T> maybe(T v) {
    return coin() ? std::optional<T>(v) : std::nullopt;
  }
  std::optional<NumberBound> bound() {
    // A signed high half shifted over an unsigned low half covers the whole i128 range, negatives
    // included.
    const i128 m = (static_cast<i128>(i64()) << 64) | static_cast<i128>(rng_());
    return maybe(NumberBound{m, u32(), coin()});
  }
  std::optional<ContainsConstraint> contains() {
    return maybe(
        ContainsConstraint{static_cast<ContainsPolicy>(pick(3)), u32(), u32(), maybe(u32())});
  }
  std::string text() {
    // Every piece is valid UTF-8: ASCII, a quote, two-, three- and four-byte sequences, empty and
    // braces. Random Str and Json literals therefore always pass the decoder's UTF-8 check, which
    // the round-trip assertions require.
    static const std::string_view kPieces[] = {
        "a", "Z", "\"", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "", "{}"};
    std::string s;
    for (int i = pick(6); i > 0; --i) s += kPieces[pick(8)];
    return s;
  }
  ScalarLit literal() {
    switch (pick(5)) {
      case 0:
        return ScalarLit::null();
      case 1:
        return ScalarLit::boolean(coin());
      case 2:
        return ScalarLit::integer(i64());
      case 3:
        return ScalarLit::str(text());
      default:
        return ScalarLit::json(text());
    }
  }
  Node node() {
    // Every enumeration is drawn only within the range the decoder accepts. For example Charset
    // uses pick(3), matching good 2 and bad 3 in the tag cases, so a random IR always decodes. The
    // fields are filled in declaration order.
    switch (static_cast<NodeKind>(pick(kNodeKindCount))) {
      case NodeKind::Null:
        return node::Null{};
      case NodeKind::Boolean:
        return node::Boolean{};
      case NodeKind::Never:
        return node::Never{};
      case NodeKind::StringConst:
        return node::StringConst{ref()};
      case NodeKind::String:
        return node::String{ref(), maybe(u32()), maybe(u32()), static_cast<Charset>(pick(3))};
      case NodeKind::Integer:
        return node::Integer{maybe(i64()), maybe(i64()), maybe<std::uint64_t>(rng_())};
      case NodeKind::Number:
        return node::Number{coin(), bound(), bound(), maybe(DecimalMultiple{rng_(), u32()})};
      case NodeKind::NumberLexeme:
        return node::NumberLexeme{ref()};
      case NodeKind::Enum:
        return node::Enum{run()};
      case NodeKind::Array:
        return node::Array{ItemsSpec{static_cast<ItemsPolicy>(pick(2)), u32()},
                           u32(),
                           maybe(u32()),
                           coin(),
                           contains(),
                           coin()};
      case NodeKind::Tuple:
        return node::Tuple{run(), maybe(u32()), u32(), maybe(u32()), coin(), coin(), contains()};
      case NodeKind::Object:
        return node::Object{run(), RequiredBits{u32(), u32()}, static_cast<ObjectClosure>(pick(4)),
                            run(), run()};
      case NodeKind::OpenObject:
        return node::OpenObject{
            run(),        RequiredBits{u32(), u32()},
            run(),        AdditionalSpec{static_cast<AdditionalPolicy>(pick(4)), u32()},
            maybe(u32()), maybe(u32()),
            maybe(u32()), run(),
            run()};
      case NodeKind::Union:
        return node::Union{run()};
      case NodeKind::Intersection:
        return node::Intersection{run()};
      case NodeKind::ExactlyOne:
        return node::ExactlyOne{run()};
      case NodeKind::Not:
        return node::Not{u32()};
      case NodeKind::Ref:
        return node::Ref{u32()};
      case NodeKind::DynamicRef:
        return node::DynamicRef{u32(), u32()};
      case NodeKind::Unevaluated:
        return node::Unevaluated{static_cast<UnevaluatedKind>(pick(2)), u32(), u32()};
      case NodeKind::Unsupported:
        return node::Unsupported{ref(), static_cast<UnsupportedReason>(pick(26))};
    }
    return node::Null{};
  }

  // The only state; every helper advances it, so the order of calls in make fixes the output.
  std::mt19937_64 rng_;
};

// Normalises the fields that carry no wire bytes (a NodeId under a policy that has none), so an
// IR can be compared with its decoded form.
SchemaIR wire_visible(SchemaIR ir) {
  // A contains NodeId is written only under ContainsPolicy::Schema, so a decoded contains under
  // any other policy has schema 0.
  auto clear_contains = [](std::optional<ContainsConstraint>& c) {
    if (c && c->policy != ContainsPolicy::Schema) c->schema = 0;
  };
  // Tuple has no items spec, so only its contains is normalised.
  for (auto& n : ir.nodes) {
    if (auto* a = n.as<node::Array>()) {
      if (a->items.policy != ItemsPolicy::Schema) a->items.schema = 0;
      clear_contains(a->contains);
    } else if (auto* t = n.as<node::Tuple>()) {
      clear_contains(t->contains);
    } else if (auto* o = n.as<node::OpenObject>()) {
      if (o->additional.policy != AdditionalPolicy::Schema) o->additional.schema = 0;
    }
  }
  return ir;
}

TEST(PayloadRoundTrip, RandomTablesRoundTripAndSizeExactly) {
  RandomIr gen(0x5eed'0001);
  // ASSERT stops at the first bad iteration, and the trace names that iteration.
  for (int iter = 0; iter < 2000; ++iter) {
    SCOPED_TRACE(iter);
    const SchemaIR ir = gen.make();
    const Bytes bytes = payload_of(ir);
    ASSERT_EQ(bytes.size(), encoded_payload_len(ir));
    auto decoded = decode(bytes);
    ASSERT_TRUE(decoded.has_value());
    ASSERT_EQ(decoded->consumed, bytes.size());
    // The comparison uses the wire-visible form because the decoder cannot restore NodeIds that
    // were never written.
    ASSERT_TRUE(wire_test::same_fields(decoded->fields, wire_visible(ir)));
    // Re-encoding matches even without normalising, because those fields never reached the bytes.
    ASSERT_EQ(payload_of(decoded->fields), bytes);
  }
}

// Whatever the bytes, the decoder either fails or returns tables that encode back to exactly the
// bytes it consumed: the format has one encoding per value.
TEST(PayloadRoundTrip, MutatedPayloadsFailOrReencodeToTheirBytes) {
  RandomIr gen(0x5eed'0002);
  std::mt19937_64 rng(7);
  int decoded_count = 0;
  for (int iter = 0; iter < 3000; ++iter) {
    // One payload in three starts from the kitchen-sink IR and the rest from random IRs. The
    // generator and the mutation stream use separate seeds.
    Bytes bytes = payload_of(iter % 3 == 0 ? wire_test::kitchen_sink_ir() : gen.make());
    wire_test::mutate(bytes, rng, 4, wire_test::Shorten::Truncate);
    auto decoded = decode(bytes);
    if (!decoded) continue;
    ++decoded_count;
    // consumed may fall short of the buffer, because trailing bytes are left unread (see
    // TrailingBytesAreLeftUnconsumed).
    ASSERT_LE(decoded->consumed, bytes.size());
    const Bytes again = payload_of(decoded->fields);
    // Only the consumed prefix is compared. A match shows that a decodable mutation is never a
    // second spelling of the same value.
    ASSERT_EQ(again,
              Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(decoded->consumed)));
  }
  EXPECT_GT(decoded_count, 100);  // the property was exercised, not only the failures
}

// ---------------------------------------------------------------------------------------------
// Format failures

struct TagCase {
  // make builds a payload with v at the tested position; good is an accepted value and bad a
  // rejected one of the same width. For most cases good is the largest accepted value and bad the
  // next, for example 25 and 26 for UnsupportedReason.
  std::string_view what;
  std::function<RawPayload(std::uint64_t)> make;
  std::uint64_t good;
  std::uint64_t bad;
};

// One node whose bytes the caller writes. Every other table is as in RawPayload{}, which equals
// the empty IR's payload.
RawPayload with_node(const std::function<void(Raw&)>& write) {
  RawPayload p;
  p.node_count = 1;
  write(p.nodes);
  return p;
}

// One literal whose bytes the caller writes, with the other tables as in RawPayload{}.
RawPayload with_literal(const std::function<void(Raw&)>& write) {
  RawPayload p;
  p.literal_count = 1;
  write(p.literals);
  return p;
}

TEST(PayloadDecode, InvalidTagsAndBooleansFail) {
  const TagCase cases[] = {
      {"node tag",  // the fields of an Unsupported node follow
       [](auto v) { return with_node([&](Raw& r) { r.u32(v).u64(0).u32(0); }); }, 20, 21},
      {"node tag max", [](auto v) { return with_node([&](Raw& r) { r.u32(v); }); }, 0, 0xFFFF'FFFF},
      {"literal tag", [](auto v) { return with_literal([&](Raw& r) { r.u32(v); }); }, 0, 5},
      {"Bool literal byte", [](auto v) { return with_literal([&](Raw& r) { r.u32(1).u8(v); }); }, 1,
       2},
      {"String min_length option tag",
       [](auto v) { return with_node([&](Raw& r) { r.u32(4).u64(0).u8(v).u8(0).u32(0); }); }, 0, 2},
      {"Charset",
       [](auto v) { return with_node([&](Raw& r) { r.u32(4).u64(0).u8(0).u8(0).u32(v); }); }, 2, 3},
      {"Integer minimum option tag",
       [](auto v) { return with_node([&](Raw& r) { r.u32(5).u8(v).u8(0).u8(0); }); }, 0, 2},
      {"Number integer_only",
       [](auto v) { return with_node([&](Raw& r) { r.u32(6).u8(v).u8(0).u8(0).u8(0); }); }, 1, 2},
      {"NumberBound exclusive",
       [](auto v) {
         // Number with its minimum present: flag 0, option 1, the i128 as two u64s, u32, then the
         // exclusive byte v, then absent maximum and multiple.
         return with_node(
             [&](Raw& r) { r.u32(6).u8(0).u8(1).u64(0).u64(0).u32(0).u8(v).u8(0).u8(0); });
       },
       1, 2},
      {"ItemsPolicy",
       [](auto v) {
         // Array with items policy v. The control value 1 takes no NodeId, so the bytes keep the
         // same length for 1 and 2.
         return with_node([&](Raw& r) { r.u32(9).u32(v).u32(0).u8(0).u8(0).u8(0).u8(0); });
       },
       1, 2},
      {"Array unique_items",
       [](auto v) {
         return with_node([&](Raw& r) { r.u32(9).u32(1).u32(0).u8(0).u8(v).u8(0).u8(0); });
       },
       1, 2},
      {"Array items_keyword",
       [](auto v) {
         return with_node([&](Raw& r) { r.u32(9).u32(1).u32(0).u8(0).u8(0).u8(0).u8(v); });
       },
       1, 2},
      {"ContainsPolicy",
       [](auto v) {
         // Array with contains present under policy v, then min 0, max absent and items_keyword.
         // The range 0 to 2 is valid, so 3 is the first bad value.
         return with_node(
             [&](Raw& r) { r.u32(9).u32(1).u32(0).u8(0).u8(0).u8(1).u32(v).u32(0).u8(0).u8(0); });
       },
       1, 3},
      {"Tuple items_keyword",
       [](auto v) {
         return with_node([&](Raw& r) { r.u32(10).u64(0).u8(0).u32(0).u8(0).u8(0).u8(v).u8(0); });
       },
       1, 2},
      {"Tuple tail option tag",
       [](auto v) {
         return with_node([&](Raw& r) { r.u32(10).u64(0).u8(v).u32(0).u8(0).u8(0).u8(0).u8(0); });
       },
       0, 2},
      {"ObjectClosure in Object",
       [](auto v) {
         // Object: run, RequiredBits, the closure as the third field, then two runs. Closure
         // values 0 to 3 are valid.
         return with_node([&](Raw& r) { r.u32(11).u64(0).u64(0).u32(v).u64(0).u64(0); });
       },
       3, 4},
      {"AdditionalPolicy",
       [](auto v) {
         // OpenObject: three eight-byte fields, the additional policy v, three absent options and
         // two runs.
         return with_node([&](Raw& r) {
           r.u32(12).u64(0).u64(0).u64(0).u32(v).u8(0).u8(0).u8(0).u64(0).u64(0);
         });
       },
       3, 4},
      {"UnevaluatedKind",
       [](auto v) { return with_node([&](Raw& r) { r.u32(19).u32(v).u32(0).u32(0); }); }, 1, 2},
      {"UnsupportedReason in node",
       [](auto v) { return with_node([&](Raw& r) { r.u32(20).u64(0).u32(v); }); }, 25, 26},
      {"retrieval_uri option tag",
       [](auto v) {
         RawPayload p;
         // The retrieval_uri option tag on its own. The control 0 is absent, so no StrRef follows;
         // only tags 0 and 1 are valid.
         p.retrieval_uri = Raw{}.u8(v);
         return p;
       },
       0, 2},
      {"resource uri option tag",
       [](auto v) {
         RawPayload p;
         p.resource_count = 1;
         p.resources.u8(v).u32(0).u64(0).u64(0);
         return p;
       },
       0, 2},
      {"policy object_closure",
       [](auto v) {
         RawPayload p;
         // Policy layout: closure u32, format_assertion byte, unsupported policy u32, then a u32.
         p.policy = Raw{}.u32(v).u8(0).u32(0).u32(1);
         return p;
       },
       3, 4},
      {"format_assertion",
       [](auto v) {
         RawPayload p;
         p.policy = Raw{}.u32(3).u8(v).u32(0).u32(1);
         return p;
       },
       1, 2},
      {"UnsupportedPolicy",
       [](auto v) {
         RawPayload p;
         p.policy = Raw{}.u32(3).u8(0).u32(v).u32(1);
         return p;
       },
       0, 1},
      {"diagnostic span option tag",
       [](auto v) {
         RawPayload p;
         p.diagnostic_count = 1;
         // Diagnostic: u32, two StrRefs, the span option tag v, then the reason u32.
         p.diagnostics.u32(0).u64(0).u64(0).u8(v).u32(0);
         return p;
       },
       0, 2},
      {"UnsupportedReason in diagnostic",
       [](auto v) {
         RawPayload p;
         p.diagnostic_count = 1;
         p.diagnostics.u32(0).u64(0).u64(0).u8(0).u32(v);
         return p;
       },
       25, 26},
  };
  // The control must decode in full and the bad payload must have the same length, so the Format
  // failure comes from the value alone and not from truncation.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes good = c.make(c.good).bytes();
    auto ok = decode(good);
    ASSERT_TRUE(ok.has_value()) << "the control payload must decode";
    EXPECT_EQ(ok->consumed, good.size());
    const Bytes bad = c.make(c.bad).bytes();
    ASSERT_EQ(bad.size(), good.size());
    auto failed = decode(bad);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), DecodeFailure::Format);
  }
}

TEST(PayloadDecode, LiteralTextMustBeUtf8WhileTheBlobIsRaw) {
  struct Case {
    std::string_view what;
    std::string_view bytes;
    bool utf8;
  };
  const Case cases[] = {
      {"ascii", "abc", true},
      {"two-byte", "\xc3\xa9", true},
      {"four-byte", "\xf0\x9f\x98\x80", true},
      {"lone continuation", "\x80", false},
      {"cut sequence", "a\xc3", false},
      {"overlong", "\xc0\xaf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false},
      {"0xFF", "\xff", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Literal tags 3 and 4 are the Str and Json texts. The literal tag range 0 to 4 comes from the
    // "literal tag" case.
    for (std::uint32_t tag : {3u, 4u}) {  // Str and Json
      auto lit = decode(with_literal([&](Raw& r) { r.u32(tag).text(c.bytes); }).bytes());
      EXPECT_EQ(lit.has_value(), c.utf8);
      if (!lit) {
        EXPECT_EQ(lit.error(), DecodeFailure::Format);
      }
    }
    // The same bytes in the strings blob decode without any UTF-8 check and come back byte for
    // byte.
    RawPayload blob;
    blob.strings = c.bytes;
    auto in_blob = decode(blob.bytes());
    ASSERT_TRUE(in_blob.has_value());
    EXPECT_EQ(in_blob->fields.strings, c.bytes);
  }
}

TEST(PayloadDecode, EveryTruncationFails) {
  for (const auto& sample : wire_test::kSampleIrs) {
    SCOPED_TRACE(sample.name);
    const Bytes bytes = payload_of(sample.make());
    // Every proper prefix fails, from cut 0 up, and always with Format, never Budget. A prefix
    // that decoded would be a shorter valid payload.
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
      auto got = decode_ir_payload(std::span<const std::uint8_t>(bytes.data(), cut));
      ASSERT_FALSE(got.has_value()) << "cut at " << cut;
      ASSERT_EQ(got.error(), DecodeFailure::Format) << "cut at " << cut;
    }
  }
}

TEST(PayloadDecode, TrailingBytesAreLeftUnconsumed) {
  const SchemaIR ir = wire_test::kitchen_sink_ir();
  Bytes bytes = payload_of(ir);
  const std::size_t n = bytes.size();
  // One extra byte: decoding still succeeds, and consumed marks where the payload ends.
  bytes.push_back(0);
  auto got = decode(bytes);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->consumed, n);
  EXPECT_TRUE(wire_test::same_fields(got->fields, ir));
}

// ---------------------------------------------------------------------------------------------
// Decode budget

// The bytes that precede the first node: ir_version (2), root (4), the nodes length (8).
constexpr std::uint64_t kCountedBeforeNodes = 14;

// Only the 14 counted header bytes, with node count n and no nodes. Any n that passes the budget
// then fails as Format on the missing bytes.
Bytes nodes_claim(std::uint64_t n) {
  return Raw{}.u16(6).u32(0).u64(n).b;
}

// If decode succeeds, the EXPECT has already reported it, and Format is returned only to avoid
// calling error() on a value.
DecodeFailure failure_of(const Bytes& bytes) {
  auto got = decode(bytes);
  EXPECT_FALSE(got.has_value());
  return got ? DecodeFailure::Format : got.error();
}

TEST(DecodeBudget, NodeCountBoundary) {
  // The largest count whose 96-byte charges fit: 14 + 96 n <= 64 MiB, n = 699,050.
  const std::uint64_t fits = (MAX_WIRE_PAYLOAD - kCountedBeforeNodes) / kDecodeChargeNode;
  ASSERT_EQ(fits, 699'050u);
  // At the budget the claim is accepted and the missing nodes fail the decode; one more is the
  // budget failure, although the node cap would refuse either.
  EXPECT_EQ(failure_of(nodes_claim(fits)), DecodeFailure::Format);
  EXPECT_EQ(failure_of(nodes_claim(fits + 1)), DecodeFailure::Budget);
  EXPECT_EQ(failure_of(nodes_claim(std::uint64_t{1} << 40)), DecodeFailure::Budget);
  // 96 n overflows 64 bits.
  EXPECT_EQ(failure_of(nodes_claim(~std::uint64_t{0})), DecodeFailure::Budget);
  // 2^59 × 96 = 3 × 2^64, which wraps to exactly 0. A wrapping multiply would charge nothing and
  // accept the claim.
  EXPECT_EQ(failure_of(nodes_claim(std::uint64_t{1} << 59)), DecodeFailure::Budget);
}

TEST(DecodeBudget, ByteStringAndLiteralTextClaims) {
  // strings length L after no nodes: 14 + 8 + L <= 64 MiB.
  const std::uint64_t blob_fits = MAX_WIRE_PAYLOAD - kCountedBeforeNodes - 8;
  // 14 + 8 = 22 bytes are counted before the blob's own length. At blob_fits the claim is accepted
  // and then fails on the missing blob bytes.
  EXPECT_EQ(failure_of(Raw{}.u16(6).u32(0).u64(0).u64(blob_fits).b), DecodeFailure::Format);
  EXPECT_EQ(failure_of(Raw{}.u16(6).u32(0).u64(0).u64(blob_fits + 1).b), DecodeFailure::Budget);

  // One Str literal after an empty blob: 22 counted, + 8 (count) + 32 (charge) - 32 (refund)
  // + 4 (tag) + 8 (text length) = 42, then the text's own length.
  const std::uint64_t text_fits = MAX_WIRE_PAYLOAD - 42;
  auto literal_claim = [](std::uint64_t len) {
    // Header, zero nodes, empty blob, one literal, tag 3 (Str), text length len, and no text
    // bytes.
    return Raw{}.u16(6).u32(0).u64(0).u64(0).u64(1).u32(3).u64(len).b;
  };
  EXPECT_EQ(failure_of(literal_claim(text_fits)), DecodeFailure::Format);
  EXPECT_EQ(failure_of(literal_claim(text_fits + 1)), DecodeFailure::Budget);
}

TEST(DecodeBudget, ElementsGiveTheirChargeBack) {
  // 100,000 real Null nodes (4 bytes each, charged 96 each while outstanding). Once read, only
  // their bytes stay counted, so a following blob claim may use everything else.
  constexpr std::uint64_t kNodes = 100'000;
  Raw prefix;
  prefix.u16(6).u32(0).u64(kNodes);
  for (std::uint64_t i = 0; i < kNodes; ++i) prefix.u32(0);
  // 14 + 400,000 node bytes + 8 for the blob length = 400,022. Without the refund, the 9.6 million
  // bytes of node charges would shrink the room left for the blob.
  const std::uint64_t counted = kCountedBeforeNodes + 4 * kNodes + 8;
  Raw at = prefix;
  at.u64(MAX_WIRE_PAYLOAD - counted);
  Raw over = prefix;
  over.u64(MAX_WIRE_PAYLOAD - counted + 1);
  EXPECT_EQ(failure_of(at.b), DecodeFailure::Format);
  EXPECT_EQ(failure_of(over.b), DecodeFailure::Budget);
}

TEST(DecodeBudget, FailuresMapToEngineErrors) {
  // The budget failure is reported as "decode allocation", which is distinct from the "decode
  // work" bound.
  const EngineError budget = decode_error_to_engine_error(DecodeFailure::Budget);
  EXPECT_EQ(budget, EngineError::make(ErrorCode::InternalLimitExceeded, Stage::L2,
                                      "decoded arena exceeds a cap")
                        .with_observed("decode allocation"));
  const EngineError format = decode_error_to_engine_error(DecodeFailure::Format);
  EXPECT_EQ(format, EngineError::make(ErrorCode::Malformed, Stage::L2, "payload failed to decode"));
  const EngineError alloc = decode_error_to_engine_error(DecodeFailure::Allocation);
  EXPECT_EQ(alloc.code, ErrorCode::InternalLimitExceeded);
  EXPECT_EQ(alloc.stage, Stage::L2);
  // None of the three errors names a pointer, keyword or limit.
  for (const EngineError* e : {&budget, &format, &alloc}) {
    EXPECT_FALSE(e->pointer || e->keyword || e->limit);
  }
}

// ---------------------------------------------------------------------------------------------
// Decoded caps

struct CapCase {
  std::string_view what;
  // grow sets the table to n entries; cap is the largest size accepted.
  std::function<void(SchemaIR&, std::size_t)> grow;
  std::size_t cap;
  ErrorCode code;
  std::string_view message;
  std::optional<std::string_view> observed;
};

// Str and Json texts of `total` bytes in all, split over two literals.
void literal_text_bytes(SchemaIR& ir, std::size_t total) {
  // The list is resized only when shorter, so in the combined test the earlier "literals" case
  // keeps its kMaxLiterals count. A total of 5 gives 2 'a' bytes and 3 '[' bytes.
  if (ir.literals.size() < 2) ir.literals.resize(2);
  ir.literals[0] = ScalarLit::str(std::string(total / 2, 'a'));
  ir.literals[1] = ScalarLit::json(std::string(total - total / 2, '['));
}

const std::vector<CapCase>& cap_cases() {
  // Built once and shared by both loops of EachCapAtAndPastItsLimit.
  static const std::vector<CapCase> cases = {
      {"nodes", [](SchemaIR& ir, std::size_t n) { ir.nodes.resize(n); }, kMaxNodes,
       ErrorCode::InternalLimitExceeded, "decoded arena exceeds a cap", "node count"},
      {"strings", [](SchemaIR& ir, std::size_t n) { ir.strings.resize(n); }, kMaxStringBlobBytes,
       ErrorCode::InternalLimitExceeded, "decoded arena exceeds a cap", "strings size"},
      {"literals", [](SchemaIR& ir, std::size_t n) { ir.literals.resize(n); }, kMaxLiterals,
       ErrorCode::InternalLimitExceeded, "decoded arena exceeds a cap", "literal count"},
      {"props", [](SchemaIR& ir, std::size_t n) { ir.props.resize(n); }, kMaxProps,
       ErrorCode::InternalLimitExceeded, "decoded arena exceeds a cap", "prop count"},
      {"dependent_required", [](SchemaIR& ir, std::size_t n) { ir.dependent_required.resize(n); },
       kMaxDependentRequired, ErrorCode::Malformed, "dependentRequired pair count exceeds cap",
       std::nullopt},
      {"required_words", [](SchemaIR& ir, std::size_t n) { ir.required_words.resize(n); },
       kMaxRequiredWords, ErrorCode::InternalLimitExceeded, "decoded arena exceeds a cap",
       "required words"},
      {"node_refs", [](SchemaIR& ir, std::size_t n) { ir.node_refs.resize(n); }, kMaxNodeRefs,
       ErrorCode::InternalLimitExceeded, "decoded arena exceeds a cap", "node ref count"},
      {"def_targets", [](SchemaIR& ir, std::size_t n) { ir.def_targets.resize(n); }, kMaxDefSlots,
       ErrorCode::InternalLimitExceeded, "decoded arena exceeds a cap", "def target count"},
      {"resources", [](SchemaIR& ir, std::size_t n) { ir.resources.resize(n); }, kMaxResources,
       ErrorCode::InternalLimitExceeded, "decoded arena exceeds a cap", "resource count"},
      {"anchors", [](SchemaIR& ir, std::size_t n) { ir.anchors.resize(n); }, kMaxAnchors,
       ErrorCode::InternalLimitExceeded, "decoded arena exceeds a cap", "anchor count"},
      {"node_resources", [](SchemaIR& ir, std::size_t n) { ir.node_resources.resize(n); },
       kMaxNodes, ErrorCode::InternalLimitExceeded, "decoded arena exceeds a cap",
       "node resource count"},
      {"diagnostics", [](SchemaIR& ir, std::size_t n) { ir.diagnostics.resize(n); },
       kMaxDiagnostics, ErrorCode::InternalLimitExceeded, "decoded arena exceeds a cap",
       "diagnostic count"},
      {"literal text bytes", literal_text_bytes, kMaxLiteralTextBytes,
       ErrorCode::InternalLimitExceeded, "decoded arena exceeds a cap", "literal string bytes"},
  };
  return cases;
}

TEST(DecodedCaps, EachCapAtAndPastItsLimit) {
  // Every table at its cap at once passes.
  SchemaIR full;
  // Each grow is applied to one IR, so every table sits at its cap at the same time; no combined
  // limit refuses this.
  for (const auto& c : cap_cases()) c.grow(full, c.cap);
  EXPECT_TRUE(check_decoded_caps(full).has_value());

  for (const auto& c : cap_cases()) {
    SCOPED_TRACE(c.what);
    SchemaIR ir;
    // One table one past its cap. The error must match exactly, including its code, message and
    // observed field; dependent_required alone reports Malformed with no observed field.
    c.grow(ir, c.cap + 1);
    auto got = check_decoded_caps(ir);
    ASSERT_FALSE(got.has_value());
    EngineError want = EngineError::make(c.code, Stage::L2, c.message);
    if (c.observed) want.observed.emplace(*c.observed);
    EXPECT_EQ(got.error(), want);
  }
}

TEST(DecodedCaps, VersionFirstThenTableOrder) {
  SchemaIR ir;
  ir.nodes.resize(kMaxNodes + 1);
  ir.diagnostics.resize(kMaxDiagnostics + 1);
  // Both nodes and diagnostics are over their caps, and the one reported is the node count, the
  // earlier table.
  EXPECT_EQ(check_decoded_caps(ir).error().observed, "node count");
  // A wrong ir_version is reported ahead of both table caps.
  ir.ir_version = 5;
  EXPECT_EQ(check_decoded_caps(ir).error(),
            EngineError::make(ErrorCode::Malformed, Stage::L2, "decoded ir_version mismatch"));
}

}  // namespace
}  // namespace velquarix
