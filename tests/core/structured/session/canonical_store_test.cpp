// The canonical value store: number forms, member order, equality and hashing, the value set, and
// the builder's journal rolled back to a mark.

#include "core/structured/session/canonical_store.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace velquarix {
namespace {

// Passed as the limit to every push, charge, equality and hash call. At 32 MiB, only the tests
// that hand in a count above it on purpose ever reach it.
constexpr std::uint64_t kBudget = 33'554'432;

// The helpers build values the way a parser would. Raw bytes, element indexes or member records go
// into the store's side arrays first. Then a value record refers to them by first offset and
// count, so the referenced data must exist before the value is pushed.
struct Fixture {
  CanonicalStore store;
  CanonicalBuilder builder;

  std::string_view text(std::uint32_t offset, std::uint32_t length) const {
    return {store.bytes.data() + offset, length};
  }
  // Appends the spelling, then parses everything from `start` to the end of the bytes. The
  // returned fields point at the canonical digits and exponent that the parse itself appends. On
  // failure the test is marked failed and a default number comes back, so the caller can go on.
  CanonicalNumber raw_number(std::string_view raw) {
    const std::uint64_t start = store.bytes.size();
    EXPECT_TRUE(canonical_push_bytes(store, store.meter, kBudget, raw));
    auto number = canonical_push_number(store, store.meter, kBudget, start);
    EXPECT_TRUE(number) << raw;
    return number.value_or(CanonicalNumber{});
  }
  // Only the parsed fields reach the value record; the raw spelling stays in the bytes
  // unreferenced.
  std::uint32_t number(std::string_view raw) {
    const CanonicalNumber n = raw_number(raw);
    return push({CanonicalKind::Number, n.negative, n.exponent_negative, n.digits_offset,
                 n.digits_length, n.exponent_offset, n.exponent_length});
  }
  // The text is taken as already decoded, so it is stored verbatim. The exponent fields are zero
  // because strings have none.
  std::uint32_t string(std::string_view decoded) {
    const auto offset = static_cast<std::uint32_t>(store.bytes.size());
    EXPECT_TRUE(canonical_push_bytes(store, store.meter, kBudget, decoded));
    return push({CanonicalKind::String, false, false, offset,
                 static_cast<std::uint32_t>(decoded.size()), 0, 0});
  }
  // Items must be indexes of values pushed earlier. The array records only where its run starts in
  // `elements` and how long it is.
  std::uint32_t array(const std::vector<std::uint32_t>& items) {
    const auto first = static_cast<std::uint32_t>(store.elements.size());
    EXPECT_TRUE(canonical_push_u32s(store, store.meter, kBudget, items));
    return push({CanonicalKind::Array, false, false, first,
                 static_cast<std::uint32_t>(items.size()), 0, 0});
  }
  // Keys are copied into the bytes before the member run is pushed. Sorting the run from `first`
  // afterwards gives every object the same member order, whatever the insertion order was.
  std::uint32_t object(const std::vector<std::pair<std::string_view, std::uint32_t>>& members) {
    std::vector<CanonicalMember> records;
    for (const auto& [key, value] : members) {
      const auto offset = static_cast<std::uint32_t>(store.bytes.size());
      EXPECT_TRUE(canonical_push_bytes(store, store.meter, kBudget, key));
      records.push_back({offset, static_cast<std::uint32_t>(key.size()), value});
    }
    const auto first = static_cast<std::uint32_t>(store.members.size());
    EXPECT_TRUE(canonical_push_members(store, store.meter, kBudget, records));
    sort_canonical_members(store, first);
    return push({CanonicalKind::Object, false, false, first,
                 static_cast<std::uint32_t>(records.size()), 0, 0});
  }
  // A refused push records a test failure and yields index 0, which keeps later calls running on a
  // valid index.
  std::uint32_t push(const CanonicalValue& value) {
    auto index = canonical_push_value(store, store.meter, kBudget, value);
    EXPECT_TRUE(index);
    return index.value_or(0);
  }
  // The 0 passed in is the builder's byte count, the other half of the budget. Hashes are compared
  // only for equal values, because unequal values may share a hash.
  bool equal(std::uint32_t a, std::uint32_t b) {
    auto eq = canonical_equal(store, 0, kBudget, a, b);
    EXPECT_TRUE(eq);
    auto ha = canonical_hash(store, 0, kBudget, a);
    auto hb = canonical_hash(store, 0, kBudget, b);
    EXPECT_TRUE(ha && hb);
    if (eq.value_or(false)) {
      EXPECT_EQ(*ha, *hb) << "equal values must hash equally";
    }
    return eq.value_or(false);
  }
};

// Each inner list holds spellings of a single value. Every pair inside a group must compare equal
// and every pair across groups unequal, and each comparison also checks the hashes. Exponents
// wider than 64 bits are included, so the exponent cannot be kept as a machine integer:
// "10e99999999999999999999" must land on the same form as "1e100000000000000000000".
TEST(CanonicalNumber, SpellingsOfOneValueShareOneForm) {
  const std::vector<std::vector<std::string_view>> groups = {
      {"1", "1.0", "10e-1", "0.1E+1", "100e-2", "0.001e3", "1000E-3"},
      {"-0", "0", "0.0e7", "0.000e5", "-0.0E-3"},
      {"2e-1", "20e-2", "0.2", "0.0002e3"},
      {"-12.5", "-125e-1", "-0.125E2"},
      {"1e99999999999999999999"},
      {"1e100000000000000000000", "10e99999999999999999999", "0.1e100000000000000000001"},
      {"1e-99999999999999999999", "0.1e-99999999999999999998", "100e-100000000000000000001"},
      {"12.5"},
      {"100"},
  };
  Fixture f;
  std::vector<std::vector<std::uint32_t>> ids;
  for (const auto& group : groups) {
    ids.emplace_back();
    for (const auto raw : group) ids.back().push_back(f.number(raw));
  }
  // Runs over all ordered pairs, self-pairs included, so both symmetry and reflexivity are
  // checked.
  for (std::size_t g = 0; g < ids.size(); ++g) {
    for (std::size_t h = 0; h < ids.size(); ++h) {
      for (std::size_t i = 0; i < ids[g].size(); ++i) {
        for (std::size_t j = 0; j < ids[h].size(); ++j) {
          EXPECT_EQ(f.equal(ids[g][i], ids[h][j]), g == h)
              << groups[g][i] << " vs " << groups[h][j];
        }
      }
    }
  }
}

TEST(CanonicalNumber, DigitsAndExponentFields) {
  struct Case {
    std::string_view raw;
    bool negative;
    std::string_view digits;
    bool exponent_negative;
    std::string_view exponent;
  };
  // Zero keeps no digits and no sign. Otherwise leading and trailing zeros are stripped and the
  // exponent is adjusted by the decimal point and by the trailing zeros removed. For example,
  // "-123.4500" keeps the digits 12345 with exponent -2, since 12345e-2 is 123.45. Likewise
  // "1000e-100000000000000000000" drops three zeros, and its exponent becomes
  // -99999999999999999997.
  const Case cases[] = {
      {"0", false, "", false, ""},          {"-0.0e-7", false, "", false, ""},
      {"1", false, "1", false, ""},         {"100e-2", false, "1", false, ""},
      {"-123.4500", true, "12345", true, "2"},
      {"1200", false, "12", false, "2"},   {"5e-0003", false, "5", true, "3"},
      {"0.05E+2", false, "5", false, ""},  {"25e-1", false, "25", true, "1"},
      {"1e100000000000000000000", false, "1", false, "100000000000000000000"},
      {"1000e-100000000000000000000", false, "1", true, "99999999999999999997"},
  };
  // A fresh fixture per case keeps one case's bytes from being read as part of the next spelling.
  for (const Case& c : cases) {
    Fixture f;
    const CanonicalNumber n = f.raw_number(c.raw);
    EXPECT_EQ(n.negative, c.negative) << c.raw;
    EXPECT_EQ(f.text(n.digits_offset, n.digits_length), c.digits) << c.raw;
    EXPECT_EQ(n.exponent_negative, c.exponent_negative) << c.raw;
    EXPECT_EQ(f.text(n.exponent_offset, n.exponent_length), c.exponent) << c.raw;
  }
}

// Includes the empty spelling, a bare sign, a dangling point or exponent, and trailing junk. Every
// one is refused under the byte limit kind, with no observed count, and with the budget as the
// limit.
TEST(CanonicalNumber, TextThatIsNoNumberFails) {
  for (const std::string_view raw : {"", "-", "1.", ".5", "1e", "1e+", "1x", "--1", "1.2.3"}) {
    Fixture f;
    ASSERT_TRUE(canonical_push_bytes(f.store, f.store.meter, kBudget, raw));
    auto n = canonical_push_number(f.store, f.store.meter, kBudget, 0);
    ASSERT_FALSE(n) << raw;
    EXPECT_EQ(n.error(), (StructuredRuntimeError{LimitKind::CanonicalBytes, kNoCount, kBudget}));
  }
}

// The difference is appended after the existing 'x', not written over it. It carries no leading
// zeros, so "1000" minus "999" gives "1". A zero result is empty, and an empty subtrahend counts
// as zero.
TEST(CanonicalNumber, DecimalSubDigits) {
  struct Case {
    std::string_view minuend, subtrahend, difference;
  };
  const Case cases[] = {{"100", "1", "99"},   {"1000", "999", "1"}, {"5", "5", ""},
                        {"20", "", "20"},     {"123456789012345678901234", "1", "123456789012345678901233"},
                        {"10", "10", ""},     {"900", "899", "1"}};
  for (const Case& c : cases) {
    std::vector<char> out = {'x'};
    out.reserve(64);
    decimal_sub_digits(out, c.minuend, c.subtrahend);
    EXPECT_EQ(std::string(out.begin(), out.end()), "x" + std::string(c.difference))
        << c.minuend << " - " << c.subtrahend;
  }
}

// Keys are ordered by their raw bytes. A prefix sorts before its extensions, and the byte 0xC3
// sorts after ASCII "b", so bytes compare as unsigned.
TEST(CanonicalMembers, SortedByKeyBytesPrefixFirst) {
  Fixture f;
  const std::uint32_t one = f.number("1");
  const std::uint32_t obj = f.object({{"b", one}, {"ab", one}, {"a", one}, {"\xC3\xA9", one}});
  const CanonicalValue& v = f.store.values[obj];
  std::vector<std::string_view> keys;
  for (std::uint32_t i = 0; i < v.count; ++i) {
    const CanonicalMember& m = f.store.members[v.first + i];
    keys.push_back(f.text(m.key_offset, m.key_length));
  }
  EXPECT_EQ(keys, (std::vector<std::string_view>{"a", "ab", "b", "\xC3\xA9"}));

  // A long run takes the merge sort: same order.
  std::vector<std::string> names;
  // The keys "k39" down to "k0" arrive in descending order and are all distinct, so each neighbour
  // pair must be strictly increasing. The comparison is by bytes, so "k10" sorts before "k2".
  for (int i = 40; i-- > 0;) names.push_back("k" + std::to_string(i));
  std::vector<std::pair<std::string_view, std::uint32_t>> members;
  for (const auto& name : names) members.emplace_back(name, one);
  const std::uint32_t big = f.object(members);
  const CanonicalValue& bv = f.store.values[big];
  for (std::uint32_t i = 1; i < bv.count; ++i) {
    const CanonicalMember& a = f.store.members[bv.first + i - 1];
    const CanonicalMember& b = f.store.members[bv.first + i];
    EXPECT_LT(f.text(a.key_offset, a.key_length), f.text(b.key_offset, b.key_length));
  }

  // Several merge rounds with repeated keys in scrambled order: sorted, and members under one key
  // keep their document order (the value field records it here).
  for (const int count : {21, 41, 97, 300}) {
    std::vector<std::string> scrambled;
    // Since 37 and 23 share no factor, (i*37+11) mod 23 runs through all 23 residues before any
    // repeats. A count of 21 therefore gives distinct keys, while 41, 97 and 300 repeat each key
    // in scrambled positions.
    for (int i = 0; i < count; ++i) scrambled.push_back("r" + std::to_string((i * 37 + 11) % 23));
    std::vector<std::pair<std::string_view, std::uint32_t>> repeated;
    for (int i = 0; i < count; ++i) {
      // The value field is the member's position in the document, so increasing values under one
      // key prove the sort is stable.
      repeated.emplace_back(scrambled[static_cast<std::size_t>(i)], static_cast<std::uint32_t>(i));
    }
    const std::uint32_t sorted = f.object(repeated);
    const CanonicalValue& sv = f.store.values[sorted];
    // Members under a duplicate key are kept side by side; the count is not reduced.
    ASSERT_EQ(sv.count, static_cast<std::uint32_t>(count));
    for (std::uint32_t i = 1; i < sv.count; ++i) {
      const CanonicalMember& a = f.store.members[sv.first + i - 1];
      const CanonicalMember& b = f.store.members[sv.first + i];
      const auto ka = f.text(a.key_offset, a.key_length);
      const auto kb = f.text(b.key_offset, b.key_length);
      ASSERT_LE(ka, kb) << count;
      if (ka == kb) {
        ASSERT_LT(a.value, b.value) << count << " " << ka;
      }
    }
  }
}

// Numbers compare by value and arrays by position. Objects compare as key sets, with values
// matched per key. A number never equals a string with the same text, and an empty array never
// equals an empty object.
TEST(CanonicalEquality, ValuesByContentNotSpelling) {
  Fixture f;
  const std::uint32_t n1 = f.number("1"), n1b = f.number("1.0"), n2 = f.number("2");
  const std::uint32_t s1 = f.string("1"), sa = f.string("A"), sa2 = f.string("A");
  const std::uint32_t arr12 = f.array({n1, n2}), arr21 = f.array({n2, n1b});
  const std::uint32_t arr12b = f.array({n1b, n2});
  const std::uint32_t oab = f.object({{"a", n1}, {"b", n2}});
  const std::uint32_t oba = f.object({{"b", n2}, {"a", n1b}});
  const std::uint32_t oa = f.object({{"a", n1}});
  const std::uint32_t oac = f.object({{"a", n1}, {"c", n2}});
  // The field after the kind holds the boolean; `{Bool}` leaves it false.
  const std::uint32_t t = f.push({CanonicalKind::Bool, true}), fl = f.push({CanonicalKind::Bool});
  const std::uint32_t nul = f.push({CanonicalKind::Null});
  const std::uint32_t nested1 = f.array({arr12, oab}), nested2 = f.array({arr12b, oba});
  EXPECT_TRUE(f.equal(n1, n1b));
  EXPECT_FALSE(f.equal(n1, s1));
  EXPECT_TRUE(f.equal(sa, sa2));
  EXPECT_FALSE(f.equal(arr12, arr21));
  EXPECT_TRUE(f.equal(arr12, arr12b));
  EXPECT_TRUE(f.equal(oab, oba));
  EXPECT_FALSE(f.equal(oab, oa));
  EXPECT_FALSE(f.equal(oab, oac));
  EXPECT_FALSE(f.equal(t, fl));
  EXPECT_FALSE(f.equal(nul, fl));
  EXPECT_TRUE(f.equal(nested1, nested2));
  EXPECT_FALSE(f.equal(f.array({}), f.object({})));
}

TEST(CanonicalEquality, DeepNestingNeedsNoRecursion) {
  Fixture f;
  std::uint32_t a = f.push({CanonicalKind::Null}), b = f.push({CanonicalKind::Null});
  // Each level wraps the previous index, so both chains have identical shape but entirely separate
  // indexes. Equality and hashing each have to descend 100000 levels.
  for (int depth = 0; depth < 100000; ++depth) {
    a = f.array({a});
    b = f.array({b});
  }
  EXPECT_TRUE(f.equal(a, b));
}

// Buckets are keyed by the 64-bit key the caller supplies. A bucket keeps every inserted index in
// insertion order, even unequal values.
TEST(CanonicalSet, CollidingKeysKeepEveryValue) {
  Fixture f;
  const std::uint32_t x = f.string("x"), y = f.string("y"), x2 = f.string("x");
  const std::uint32_t z = f.number("3");
  constexpr std::uint64_t kSame = 42;
  ASSERT_TRUE(canonical_set_insert(f.store, 0, kSame, x, kBudget));
  ASSERT_TRUE(canonical_set_insert(f.store, 0, kSame, y, kBudget));
  ASSERT_TRUE(canonical_set_insert(f.store, 0, 7, z, kBudget));
  EXPECT_EQ(f.store.value_set.at(kSame), (std::vector<std::uint32_t>{x, y}));
  // A string is looked up in the bucket of its own key, which is the value's hash.
  Fixture g;
  const std::uint32_t gx = g.string("x"), g3 = g.number("3");
  // Gives the key a string value with these bytes would hash to. A raw string can then be looked
  // up without building a value first.
  const std::uint64_t key_x = canonical_string_key(g.store, "x");
  EXPECT_EQ(canonical_hash(g.store, 0, kBudget, gx), key_x);
  ASSERT_TRUE(canonical_set_insert(g.store, 0, key_x, gx, kBudget));
  ASSERT_TRUE(canonical_set_insert(g.store, 0, *canonical_hash(g.store, 0, kBudget, g3), g3,
                                   kBudget));
  EXPECT_TRUE(canonical_set_contains_string(g.store, "x"));
  // The number 3 is in the set, but a string lookup compares only string values, so "3" is not
  // found.
  EXPECT_FALSE(canonical_set_contains_string(g.store, "3"));
  EXPECT_FALSE(canonical_set_contains_string(g.store, "xy"));
  // Lookup is by content: x2 is a different index that equals x. The unequal z shares no bucket
  // here, and an unknown key finds nothing.
  EXPECT_EQ(canonical_set_find_equal(f.store, 0, kBudget, kSame, x2), true);
  EXPECT_EQ(canonical_set_find_equal(f.store, 0, kBudget, kSame, z), false);
  EXPECT_EQ(canonical_set_find_equal(f.store, 0, kBudget, 99, x2), false);
  // A lower bound only, since the meter also holds the bytes and values pushed earlier. Each
  // stored index costs 4 bytes, and a new bucket costs a set slot.
  EXPECT_GE(f.store.meter.current, 3 * 4 + kCanonicalSetSlot);

  // The builder's bytes are the other side of the budget.
  auto over = canonical_set_insert(f.store, kBudget + 1, 5, x, kBudget);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(),
            (StructuredRuntimeError{LimitKind::CanonicalBytes, kBudget + 1, kBudget}));
}

TEST(CanonicalGrowth, ShortfallThenSmallStepsNearTheLimit) {
  CanonicalStore store;
  constexpr std::uint64_t kLimit = 100;
  // The meter tracks reserved capacity, and the first growth reserves exactly the 60 bytes needed.
  ASSERT_TRUE(canonical_push_bytes(store, store.meter, kLimit, std::string(60, 'a')));
  EXPECT_EQ(store.meter.current, 60u);
  // 90 needed: doubling would pass the limit, so the capacity stops at it.
  ASSERT_TRUE(canonical_push_bytes(store, store.meter, kLimit, std::string(30, 'b')));
  // Reaching 90 bytes would normally double the capacity to 120, which is over the limit of 100,
  // so the capacity is clamped to 100.
  EXPECT_EQ(store.bytes.capacity(), 100u);
  EXPECT_EQ(store.meter.current, 100u);
  const ChargeMeter before = store.meter;
  auto refused = canonical_push_bytes(store, store.meter, kLimit, std::string(20, 'c'));
  ASSERT_FALSE(refused);
  // 110 bytes would be needed against a capacity of 100. The error reports the 10 extra bytes
  // asked for, and the meter and the byte count are left as they were.
  EXPECT_EQ(refused.error(), (StructuredRuntimeError{LimitKind::CanonicalBytes, 10, kLimit}));
  EXPECT_EQ(store.meter, before);
  EXPECT_EQ(store.bytes.size(), 90u);

  // A meter exhausted earlier refuses every later growth.
  CanonicalStore spent;
  // The flag is set by hand. Even a budget far above the meter's count cannot get past it.
  spent.meter.exhausted = true;
  EXPECT_FALSE(canonical_push_value(spent, spent.meter, kBudget, {}));
  EXPECT_FALSE(canonical_reserve_u32_slot(spent, 0, kBudget));
}

TEST(CanonicalBuilder, FinishAndKeyStateRules) {
  Fixture f;
  CanonicalOpen scalar;
  f.builder.open.push_back(std::move(scalar));
  // A default frame is a scalar, which takes no children. The refusal therefore carries no
  // observed count, unlike a budget refusal.
  auto on_scalar = canonical_finish_container(f.builder, 0, kBudget, 0);
  ASSERT_FALSE(on_scalar);
  EXPECT_EQ(on_scalar.error().observed, kNoCount);
  EXPECT_FALSE(canonical_mark_top(f.builder, 0, kBudget, 0, 1));

  f.builder.open.back().kind = CanonicalOpen::Kind::Object;
  // A member needs a complete key.
  EXPECT_FALSE(canonical_finish_container(f.builder, 0, kBudget, 0));
  // Records the key as offset 3 and length 2. The key state moves to 1, which means the key has
  // started.
  ASSERT_TRUE(canonical_mark_top(f.builder, 0, kBudget, 3, 2));
  EXPECT_EQ(f.builder.open.back().key_state, 1);
  // The test sets state 2 by hand to stand for a completed key, which finishing a member requires.
  f.builder.open.back().key_state = 2;
  ASSERT_TRUE(canonical_finish_container(f.builder, 0, kBudget, 9));
  // Finishing an object member pairs the pending key with the value index, then resets the key
  // state for the next member.
  EXPECT_EQ(f.builder.open.back().members, (std::vector<CanonicalMember>{{3, 2, 9}}));
  EXPECT_EQ(f.builder.open.back().key_state, 0);

  // The second argument is the store's byte count; a count above the budget is refused and
  // reported as observed.
  auto store_over = canonical_finish_container(f.builder, kBudget + 5, kBudget, 9);
  ASSERT_FALSE(store_over);
  EXPECT_EQ(store_over.error().observed, kBudget + 5);
}

TEST(CanonicalRollback, ForgetsEverythingAfterTheMark) {
  Fixture f;
  const std::uint32_t kept = f.number("7");
  const CanonicalMark mark = canonical_mark(f.builder, f.store);
  const std::uint64_t bytes = f.store.bytes.size();

  // Open an array after the mark, fill it, close it into the root.
  CanonicalOpen array;
  array.kind = CanonicalOpen::Kind::Array;
  f.builder.open.push_back(std::move(array));
  CanonicalJournalEntry opened;
  opened.kind = CanonicalJournalKind::Opened;
  // The Opened entry goes into the journal right after the frame, so a rollback past it pops the
  // frame again.
  ASSERT_TRUE(canonical_journal_push(f.builder, 0, kBudget, std::move(opened)));
  const std::uint32_t a = f.number("1.5"), b = f.string("s");
  ASSERT_TRUE(canonical_finish_container(f.builder, 0, kBudget, a));
  ASSERT_TRUE(canonical_finish_container(f.builder, 0, kBudget, b));
  EXPECT_EQ(f.builder.open.back().elements, (std::vector<std::uint32_t>{a, b}));

  // Closing the array hands it to the journal, to be reopened on rollback.
  CanonicalJournalEntry reopen;
  reopen.kind = CanonicalJournalKind::Reopen;
  // The closed frame is moved into the journal entry, so a rollback can put it back with its
  // elements.
  reopen.saved = std::make_unique<CanonicalOpen>(std::move(f.builder.open.back()));
  f.builder.open.pop_back();
  ASSERT_TRUE(canonical_journal_push(f.builder, 0, kBudget, std::move(reopen)));
  const std::uint32_t arr = f.array({a, b});
  ASSERT_TRUE(canonical_finish_container(f.builder, 0, kBudget, arr));
  // With no frame left open, a finished value becomes the root. The root word holds the index
  // together with the done flag.
  EXPECT_EQ(f.builder.root, kCanonicalRootDone | arr);

  // A refused growth after the mark exhausts the store's meter...
  ASSERT_FALSE(f.store.meter.charge(kBudget, kBudget, LimitKind::CanonicalBytes));
  ASSERT_TRUE(f.store.meter.exhausted);

  // An intermediate rollback reopens the array with both elements.
  CanonicalMark inner = canonical_mark(f.builder, f.store);
  // The mark is copied from the current state, and then its root and journal length are wound
  // back. Entries from the fourth on are undone: the root assignment and the Reopen, which pushes
  // the saved array frame back.
  inner.root = 0;
  inner.journal = 3;
  canonical_rollback(f.builder, f.store, inner);
  ASSERT_EQ(f.builder.open.size(), 1u);
  EXPECT_EQ(f.builder.open.back().elements, (std::vector<std::uint32_t>{a, b}));
  EXPECT_EQ(f.builder.root, 0u);

  // Rolling back to the first mark truncates the values to those pushed before it, keeping `kept`.
  // It also truncates the bytes and the elements, and restores both meters' state.
  canonical_rollback(f.builder, f.store, mark);
  EXPECT_TRUE(f.builder.open.empty());
  EXPECT_TRUE(f.builder.journal.empty());
  EXPECT_EQ(f.builder.root, 0u);
  EXPECT_EQ(f.store.values.size(), std::size_t{kept} + 1);
  EXPECT_EQ(f.store.bytes.size(), bytes);
  EXPECT_TRUE(f.store.elements.empty());
  EXPECT_FALSE(f.store.meter.exhausted) << "the mark's exhausted flag comes back";
  EXPECT_FALSE(f.builder.meter.exhausted);
}

// Members of an open object live in the frame rather than in the store. The journal therefore has
// to restore the frame's member list, key state and key offset.
TEST(CanonicalRollback, KeyStateAndMembersComeBack) {
  Fixture f;
  CanonicalOpen object;
  object.kind = CanonicalOpen::Kind::Object;
  f.builder.open.push_back(std::move(object));
  const CanonicalMark mark = canonical_mark(f.builder, f.store);
  ASSERT_TRUE(canonical_mark_top(f.builder, 0, kBudget, 1, 1));
  f.builder.open.back().key_state = 2;
  ASSERT_TRUE(canonical_finish_container(f.builder, 0, kBudget, 4));
  ASSERT_TRUE(canonical_mark_top(f.builder, 0, kBudget, 5, 2));
  canonical_rollback(f.builder, f.store, mark);
  ASSERT_EQ(f.builder.open.size(), 1u);
  EXPECT_TRUE(f.builder.open.back().members.empty());
  EXPECT_EQ(f.builder.open.back().key_state, 0);
  EXPECT_EQ(f.builder.open.back().key_offset, 0u);
}

}  // namespace
}  // namespace velquarix
