// A mask leaves the session as it found it: the bytes it retains, and so what it accepts next.
// Decoding loops ask for a mask before every token; the probes of a mask step long tokens through
// every nested state and grow their undo logs, which used to stay charged and refuse valid
// documents later on.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/structured/mask/trie_walk.hpp"
#include "tests/core/structured/mask/mask_test_support.hpp"
#include "tests/support/repeat_join.hpp"
#include "tests/support/trie_tokens.hpp"

namespace velquarix {
namespace {

using mask_test::has_bit;
using mask_test::mask_buffer;
using test_support::BoundVocabulary;

struct Outcome {
  bool accepted = false;  // every token taken
  bool complete = false;  // and the document accepted as it stands
  std::string error;      // what stopped it
  std::uint64_t retained = 0;
};

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Commits `pieces` one by one, with a mask before every piece when `masks` (the piece's own bit
// must then be set when it is one token of the vocabulary, `ids[i]`, or any id < 0 skips that).
Outcome drive(StructuredSession& session, const BoundVocabulary& v,
              const std::vector<std::string>& pieces, const std::vector<std::int64_t>& ids,
              bool masks) {
  Outcome run;
  auto out = mask_buffer(v);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (masks) {
      auto m = compute_structured_mask(session, v.handle, v.trie.get(), out);
      if (!m) {
        run.error = "mask before piece " + std::to_string(i) + ": " + fmt_structured_error(m.error());
        return run;
      }
      if (i < ids.size() && ids[i] >= 0 && !has_bit(out, static_cast<std::uint64_t>(ids[i]))) {
        run.error = "piece " + std::to_string(i) + " (" + pieces[i] + ") not in its mask";
        return run;
      }
    }
    auto r = commit_token_bytes(session, bytes_of(pieces[i]));
    if (!r) {
      run.error = "piece " + std::to_string(i) + " (" + pieces[i] + "): " +
                  fmt_structured_error(r.error());
      return run;
    }
    if (!*r) {
      run.error = "piece " + std::to_string(i) + " (" + pieces[i] + ") refused";
      return run;
    }
  }
  run.accepted = true;
  run.complete = session.root->accepting != 0;
  run.retained = retained_bytes(*session.root);
  return run;
}

// `document` cut by greedy longest match over the vocabulary.
Outcome drive_greedy(const std::shared_ptr<const StructuredPlanHandle>& plan,
                     const BoundVocabulary& v, const std::string& document, bool masks) {
  const auto ids = test_support::greedy_tokenize(*v.trie, document);
  const auto texts = test_support::token_texts_of(*v.trie, v.handle.canonical->mask_width());
  std::vector<std::string> pieces;
  std::vector<std::int64_t> piece_ids;
  for (const std::uint32_t id : ids) {
    pieces.push_back(texts[id]);
    piece_ids.push_back(id);
  }
  auto session = mask_test::session_of(plan);
  return drive(session, v, pieces, piece_ids, masks);
}

using test_support::repeat_join;

struct Shape {
  const char* name;
  std::string schema;
  std::string document;
  bool wide = false;  // dozens of branch states: an o200k mask takes tens of seconds
};

// The shapes whose valid documents masks used to refuse, with a mask before every o200k token.
std::vector<Shape> refused_after_masks() {
  const auto s = [](int i) { return std::to_string(i); };
  std::vector<Shape> shapes;
  shapes.push_back({"anyOf of 65 objects",
                    R"({"anyOf":[)" + repeat_join(65, ",", [&](int i) {
                      return R"({"properties":{"k":{"const":)" + s(i) + R"(}},"required":["k"]})";
                    }) + "]}",
                    R"({"k": 5})", true});
  shapes.push_back({"string allOf of 32 patterns",
                    R"({"type":"string","allOf":[)" + repeat_join(32, ",", [&](int i) {
                      return R"({"pattern":"^[a-z ]*)" + std::string(1, char('a' + i % 26)) +
                             R"([a-z ]*$"})";
                    }) + "]}",
                    R"("the quick brown fox jumps over a lazy dog and very big whales")", true});
  shapes.push_back(
      {"allOf of 32 refs under unevaluatedProperties",
       R"({"$defs":{)" + repeat_join(32, ",", [&](int i) {
         return R"("d)" + s(i) + R"(":{"properties":{"a)" + s(i) + R"(":{"type":"integer"}}})";
       }) + R"(},"allOf":[)" + repeat_join(32, ",", [&](int i) {
         return R"({"$ref":"#/$defs/d)" + s(i) + R"("})";
       }) + R"(],"unevaluatedProperties":false})",
       R"({"a0": 1, "a7": 2, "a31": 3})"});
  shapes.push_back({"recursive arrays 120 deep",
                    R"({"$defs":{"a":{"anyOf":[{"type":"integer"},{"type":"array","items":{"$ref":"#/$defs/a"}}]}},"$ref":"#/$defs/a"})",
                    std::string(120, '[') + "1" + std::string(120, ']')});
  return shapes;
}

// Every printable ASCII byte as a token, and long runs of spaces and letters as o200k has them:
// the tokens whose probes grow every branch state.
const BoundVocabulary* ascii_with_long_runs() {
  static const std::optional<BoundVocabulary> vocabulary = [] {
    std::vector<std::string> tokens;
    for (char c = 0x20; c < 0x7F; ++c) tokens.emplace_back(1, c);
    for (const std::size_t n : {2, 4, 8, 16, 32, 64, 128}) {
      tokens.emplace_back(n, ' ');
      tokens.emplace_back(n, 'a');
      tokens.push_back("\"" + std::string(n, 'e'));
    }
    tokens.push_back(R"({"k": )");
    return test_support::small_vocabulary(tokens);
  }();
  return vocabulary ? &*vocabulary : nullptr;
}

TEST(MaskFootprint, ValidDocumentsAcceptedWithAMaskBeforeEveryToken) {
  VQ_O200K_BOUND_OR_SKIP(o200k);
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "a mask over dozens of branch states takes minutes under the sanitizers";
#endif
  const BoundVocabulary* ascii = ascii_with_long_runs();
  ASSERT_NE(ascii, nullptr);
  for (const Shape& shape : refused_after_masks()) {
    SCOPED_TRACE(shape.name);
    // The widest shapes take the small vocabulary with o200k's long runs: an o200k mask over 65
    // branch states takes tens of seconds (the mask-speed benchmarks measure that).
    const BoundVocabulary& vocabulary = shape.wide ? *ascii : *o200k;
    const auto plan = mask_test::structural(shape.schema);
    ASSERT_NE(plan, nullptr);
    const Outcome plain = drive_greedy(plan, vocabulary, shape.document, false);
    ASSERT_TRUE(plain.accepted && plain.complete) << plain.error;
    const Outcome masked = drive_greedy(plan, vocabulary, shape.document, true);
    EXPECT_TRUE(masked.accepted && masked.complete) << masked.error;
    // What the masks grew is given back: nothing near an undo log's worth stays.
    EXPECT_LE(masked.retained, plain.retained + 4096)
        << masked.retained << " retained with masks, " << plain.retained << " without";
  }
}

// One 32,000-byte token in the vocabulary, walked at a key: its probe grows the undo log and the
// key scratch for all its bytes, which the next commit must not pay for.
TEST(MaskFootprint, OneHugeTokenWalkedAtAKeyLeavesNothingBehind) {
  std::vector<std::string> tokens = {"{", "}", "\"", ":", ",", " ", "1", "k", "x", "\"k\"",
                                     std::string(32'000, 'x')};
  const auto v = test_support::small_vocabulary(tokens);
  ASSERT_TRUE(v.has_value());
  const auto plan = mask_test::structural(
      R"({"type":"object","properties":{"k":{"type":"integer"}},"additionalProperties":{"type":"integer"}})");
  ASSERT_NE(plan, nullptr);
  const std::vector<std::string> pieces = {"{\"", "x", "x", "\"", ":", "1", ",", "\"k\"", ":",
                                           "1", "}"};
  auto plain_session = mask_test::session_of(plan);
  const Outcome plain = drive(plain_session, *v, pieces, {}, false);
  ASSERT_TRUE(plain.accepted && plain.complete) << plain.error;

  auto session = mask_test::session_of(plan);
  auto out = mask_buffer(*v);
  ASSERT_TRUE(mask_test::commit_text(session, "{\""));
  const std::uint64_t before = retained_bytes(*session.root);
  ASSERT_TRUE(compute_structured_mask(session, v->handle, v->trie.get(), out));
  EXPECT_TRUE(has_bit(out, 8)) << "a key byte";
  EXPECT_EQ(retained_bytes(*session.root), before);
  const std::vector<std::string> rest(pieces.begin() + 1, pieces.end());
  const Outcome masked = drive(session, *v, rest, {}, true);
  EXPECT_TRUE(masked.accepted && masked.complete) << masked.error;
  EXPECT_EQ(masked.retained, plain.retained);
}

// In deep recursive shapes the probes install branch cursors in every nested state, open objects
// of any content and add keys: the slots, nested states, records, key sets and arena growth they
// leave when rolled back are given back too, to the byte.
TEST(MaskFootprint, AMaskLeavesTheBytesItFoundInDeepShapes) {
  const auto v = test_support::small_vocabulary(
      {"{", "}", "[", "]", ",", ":", "\"", " ", "1", "x", "k", "\"x\":", std::string(40, '['),
       std::string(48, 'a'), "{\"x\":[", "{\"x\":{\"x\":"});
  ASSERT_TRUE(v.has_value());
  const std::string recursive =
      R"({"$defs":{"r":{"anyOf":[{"type":"integer"},{"type":"array","items":{"$ref":"#/$defs/r"}},{"type":"object","additionalProperties":{"$ref":"#/$defs/r"}}]}},)";
  const struct {
    std::string schema;
    std::string document;
  } cases[] = {
      {recursive + R"("oneOf":[{"properties":{"k":{"const":1}},"required":["k"]},{"type":"array"}]})",
       [] {
         std::string d;
         for (int i = 0; i < 30; ++i) d += R"({"x":)";
         return d;
       }()},
      {recursive + R"("anyOf":[{"$ref":"#/$defs/r"},{"not":{"type":"string"}}]})",
       std::string(60, '[')},
      {recursive + R"("allOf":[{"$ref":"#/$defs/r"},{"not":{"$ref":"#/$defs/r"}}]})",
       R"([{"x":[{"x":[{"x":[)"},
      // Items under a negation keep parked states for the next item; a probe's item takes one's
      // slot, and the mask must put the parked state back.
      {recursive + R"("anyOf":[{"not":{"$ref":"#/$defs/r"}},{"type":"array","contains":{"const":1}}]})",
       "[1, 1, 1, [1, 1], 1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema + "  " + c.document);
    const auto plan = mask_test::structural(c.schema);
    ASSERT_NE(plan, nullptr);
    auto session = mask_test::session_of(plan);
    auto out = mask_buffer(*v);
    for (std::size_t at = 0; at < c.document.size(); ++at) {
      const std::uint64_t before = retained_bytes(*session.root);
      ASSERT_TRUE(compute_structured_mask(session, v->handle, v->trie.get(), out));
      ASSERT_EQ(retained_bytes(*session.root), before) << "mask at " << at;
      auto r = commit_token_bytes(session, bytes_of(c.document.substr(at, 1)));
      ASSERT_TRUE(r.has_value() && *r) << "at " << at;
    }
  }
}

// A key read after others in the same object grows the object's key set (its slots, and the
// byte-ordered list beside them) as it goes in at its `:`, and a long key grows the object's key
// buffers. A mask's probe puts the key in and takes it out again, and so does a token refused
// after its `:`: the object must be left as it was, charge and all, whether it is the top frame,
// one below that the token reaches by closing the values above it, or a new object. A table left grown kept its
// slots charged, and the next insertion then used a slot without growing the list beside it, so
// the count drifted by a few bytes with every mask, and the session met its budget elsewhere
// than a twin that never saw the mask or the token.
TEST(MaskFootprint, AKeyProbedOrRefusedLeavesItsObjectAsItFoundIt) {
  const std::string long_key = "\"" + std::string(40, 'e') + "\"";
  const std::vector<std::string> tokens = {":", " ", "1", "2", "{", "}", ",", "\"", "]", "\"f\"",
                                           "}," + long_key + ":", "{" + long_key + ":"};
  const auto v = test_support::small_vocabulary(tokens);
  ASSERT_TRUE(v.has_value());
  const std::string nested = R"({"a":{},"b":{},"c":{},"g":{"d":1)";
  const struct {
    std::string schema;
    std::vector<std::string> prefix;
    std::size_t probed;   // a token the masks must allow (a vocabulary index)
    std::string refused;  // its bytes and a byte the session refuses
    std::vector<std::string> rest;
  } cases[] = {
      {R"({"type":"object","additionalProperties":{"type":"integer"}})",
       {"{\"a\":1,", "\"b\""}, 0, ": x",
       {":", "2", ",", "\"c\"", " ", ":", "1", "}"}},
      {R"({"type":"object","properties":{"a":{"type":"integer"}},"patternProperties":{"^a":{"minimum":5},"b":{"maxLength":1}}})",
       {"{\"a\":7, \"xy\":1,", "\"ccc", "\""}, 0, ": x",
       {" ", ":", "1", ",", "\"d\"", ":", "2", "}"}},
      // Objects of any content keep their keys in records of their own.
      {R"({"type":"array"})", {"[{\"a\":1,", "\"b\""}, 0, ": x",
       {":", "2", ",", "\"c\"", ":", "1", "}", "]"}},
      // The fifth key of the object below the top, and a long one.
      {R"({"type":"object","additionalProperties":{"type":"object"}})", {nested}, 10,
       "}," + long_key + ": x", {"}", ",", "\"f\"", ":", "{", "}", "}"}},
      {R"({"type":"array"})", {"[" + nested}, 10, "}," + long_key + ": x",
       {"}", ",", "\"f\"", ":", "{", "}", "}", "]"}},
      // A closed object's record waits, free, for the next object, which takes it with the
      // storage its keys grew.
      {R"({"type":"array"})", {R"([{"a":1,"b":2,"c":3}, )"}, 11, "{" + long_key + ": x",
       {"{", "\"f\"", ":", "1", "}", "]"}},
  };
  for (const bool structural : {true, false}) {
    for (const bool masks : {true, false}) {
      for (const auto& c : cases) {
        SCOPED_TRACE(c.schema + "  " + c.refused + (structural ? " structural" : " folded") +
                     (masks ? ", masks" : ", no masks"));
        const auto plan = mask_test::plan_of(c.schema, StructuredLimits{}, structural);
        ASSERT_NE(plan, nullptr);
        auto session = mask_test::session_of(plan);
        auto twin = mask_test::session_of(plan);
        for (const std::string& piece : c.prefix) {
          ASSERT_TRUE(commit_token_bytes(session, bytes_of(piece)).value_or(false)) << piece;
          ASSERT_TRUE(commit_token_bytes(twin, bytes_of(piece)).value_or(false)) << piece;
        }
        auto out = mask_buffer(*v);
        const std::uint64_t before = retained_bytes(*session.root);
        for (int mask = 0; masks && mask < 3; ++mask) {
          ASSERT_TRUE(compute_structured_mask(session, v->handle, v->trie.get(), out));
          EXPECT_TRUE(has_bit(out, c.probed)) << tokens[c.probed];
          EXPECT_EQ(retained_bytes(*session.root), before) << "after mask " << mask;
        }
        const auto refused = commit_token_bytes(session, bytes_of(c.refused));
        ASSERT_TRUE(refused.has_value() && !*refused);
        EXPECT_EQ(retained_bytes(*session.root), before) << "after the refused token";
        for (const std::string& piece : c.rest) {
          SCOPED_TRACE(piece);
          if (masks) {
            ASSERT_TRUE(compute_structured_mask(session, v->handle, v->trie.get(), out));
          }
          ASSERT_TRUE(commit_token_bytes(session, bytes_of(piece)).value_or(false));
          ASSERT_TRUE(commit_token_bytes(twin, bytes_of(piece)).value_or(false));
          EXPECT_EQ(retained_bytes(*session.root), retained_bytes(*twin.root));
        }
        EXPECT_TRUE(session.root->accepting);
      }
    }
  }
}

// A budget error met inside a branch names the session's budget, not what its parent left it.
TEST(MaskFootprint, NestedBudgetErrorsNameTheSessionBudget) {
  StructuredLimits limits;
  limits.session_bytes = 40'000;
  const auto plan = mask_test::plan_of(
      R"({"anyOf":[{"type":"object","additionalProperties":{"type":"string"}},{"type":"object","additionalProperties":{"type":"integer"}}]})",
      limits, /*structural=*/true);
  ASSERT_NE(plan, nullptr);
  auto session = mask_test::session_of(plan);
  // Every key is kept by both branches: the document grows what the session retains.
  std::string document = "{";
  for (int i = 0; i < 1000 && document.size() < 16000; ++i) {
    document += "\"key" + std::to_string(i) + "\":\"abcdefgh\",";
  }
  bool failed = false;
  for (std::size_t at = 0; at < document.size() && !failed; at += 64) {
    const std::string piece = document.substr(at, 64);
    auto r = commit_token_bytes(session, bytes_of(piece));
    if (!r) {
      failed = true;
      ASSERT_TRUE(r.error().is_limit());
      const auto& e = std::get<StructuredRuntimeError>(r.error().value);
      EXPECT_EQ(e.kind, LimitKind::SessionBytes);
      EXPECT_EQ(e.limit, limits.session_bytes) << fmt_structured_error(r.error());
    } else {
      ASSERT_TRUE(*r);
    }
  }
  EXPECT_TRUE(failed) << "the document should outgrow a 40,000-byte session";
}

// How a run stopped: at which byte, and how (refused, or the limit that stopped it).
struct Stop {
  std::size_t at = 0;  // bytes taken before it
  std::string how;     // "" when the whole document was taken
};

std::string verdict_of(const StructuredResult<bool>& r) {
  if (r && *r) return "";
  if (r) return "refused";
  if (!r.error().is_limit()) return fmt_structured_error(r.error());
  const auto& e = std::get<StructuredRuntimeError>(r.error().value);
  // The observed figure may differ with the road; the limit named must not.
  return "limit " + std::to_string(static_cast<int>(e.kind)) + " of " + std::to_string(e.limit);
}

// Near the budget, one long piece stops where the same bytes fed one at a time stop, and not
// before: what a piece's bytes leave dead on the way is not counted while the piece is in flight.
// The first rows' long pieces used to meet SessionBytes early, on branches that die inside them
// (unevaluated properties refusing the key, a negated string refusing `{`) and on the cursors
// and slots of items closed inside them. The last rows guard the storage a closed item leaves
// for the next: its popped combinator record and pooled object frame, counted no more than the
// byte-by-byte run counts them. The long-key rows guard keys, key sets and any-value object
// records counted by what they hold: a piece that reads several long keys of one object used to
// grow a fresh buffer for each while single bytes reused one, and an object opened after a
// closed one in the same piece took a new record while single bytes reused the freed one. The
// last row holds the validator limit to the same rule: an item's branches closed inside a piece
// give their validators back as the same byte's commit would.
TEST(MaskFootprint, ALongPieceMeetsTheBudgetWhereSingleBytesDo) {
  const std::string r =
      R"({"$defs":{"r":{"anyOf":[{"type":"integer"},{"type":"string"},{"type":"array","items":{"$ref":"#/$defs/r"}},{"type":"object","additionalProperties":{"$ref":"#/$defs/r"}}]}},)";
  std::string nested_objects;
  for (int i = 0; i < 35; ++i) nested_objects += R"({"x":)";
  const std::string long_keys = "[{\"" + std::string(20, 'a') + "\":1,\"" + std::string(25, 'b') +
                                "\":2},{\"" + std::string(30, 'c') + "\":3,\"dd\":4},{\"" +
                                std::string(38, 'e') + "\":5}]";
  // Two objects of long keys, the second nested; `gap` spaces of whitespace inside the key
  // `gap_key` names ('b' or 'k') after `gap_at` of its bytes.
  const auto two_objects = [](char gap_key, std::size_t gap_at, std::size_t gap) {
    const auto key = [&](char c, std::size_t n) {
      std::string k(n, c);
      if (c == gap_key) k.insert(gap_at, std::string(gap, ' '));
      return k;
    };
    return "[{\"" + key('a', 20) + "\": 1, \"" + key('b', 33) + "\": [2]}, {\"" + key('k', 41) +
           "\": {\"k\": 1, \"" + key('x', 9) + "\": 7}}]";
  };
  const struct {
    std::string schema;
    std::string document;
    std::uint64_t session_bytes;
    std::vector<std::size_t> cut;  // the last piece takes the rest
    std::uint64_t active_validators = 0;  // 0: the default
  } rows[] = {
      {r + R"("anyOf":[{"properties":{"a":{}},"unevaluatedProperties":false},{"not":{"type":"string"}},{"properties":{"a":{}},"unevaluatedProperties":false}]})",
       nested_objects + "1", 24011, {44}},
      {r + R"("anyOf":[{},{"not":{"$ref":"#/$defs/r"}},{"type":"array","items":{"type":"integer"}}]})",
       "[1, 2, 7]", 24536, {}},
      {r + R"("allOf":[{"type":"array","contains":{"const":7}},{"$ref":"#/$defs/r"},{"$ref":"#/$defs/r"}]})",
       "[7, 7]", 12278, {5}},
      {r + R"("oneOf":[{"type":"array","uniqueItems":true},{"type":"array","contains":{"const":7}}]})",
       "[1, 2, 7]", 6133, {}},
      {r + R"("anyOf":[{"type":"object","properties":{"a":{"type":"integer"},"k":{"type":"string"}}},{"$ref":"#/$defs/r"}]})",
       R"(["a", 7, {"k": 1}])", 6131, {2, 9}},
      {R"({"type":"array","items":{"type":"object","additionalProperties":{"type":"integer"}}})",
       long_keys, 1320, {}},
      {R"({"type":"array","items":{"type":"object","additionalProperties":{"type":"integer"}}})",
       long_keys, 1760, {}},
      {r + R"("allOf":[{"$ref":"#/$defs/r"},{"not":{"$ref":"#/$defs/r"}}]})",
       two_objects('k', 23, 70), 24007, {208, 6}},
      {r + R"("anyOf":[{"type":"object","properties":{"a":{"type":"integer"},"k":{"type":"string"}}},{"not":{"$ref":"#/$defs/r"}},{"$ref":"#/$defs/r"}]})",
       two_objects(' ', 0, 0), 24004, {138, 4}},
      {r + R"("anyOf":[{"properties":{"a":{}},"unevaluatedProperties":false},{"type":"array","items":{"type":"integer"}},{"type":"array","contains":{"const":7}}]})",
       two_objects(' ', 0, 0), 12026, {120, 24}},
      {r + R"("oneOf":[{"properties":{"a":{}},"unevaluatedProperties":false},{"type":"array","uniqueItems":true}]})",
       two_objects('b', 14, 70), 12024, {117, 84}},
      {R"({"type":"array","items":{"anyOf":[{"not":{"type":"string"}},{"type":"integer","minimum":0}]}})",
       "[1, 2, 3, 4, 5]", StructuredLimits{}.session_bytes, {}, 6},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.schema + "  " + row.document);
    StructuredLimits limits;
    limits.session_bytes = row.session_bytes;
    if (row.active_validators != 0) limits.active_validators = row.active_validators;
    const auto plan = mask_test::plan_of(row.schema, limits, /*structural=*/true);
    ASSERT_NE(plan, nullptr);
    auto reference = mask_test::session_of(plan);
    Stop stop;
    for (; stop.at < row.document.size(); ++stop.at) {
      stop.how = verdict_of(commit_token_bytes(reference, bytes_of(row.document.substr(stop.at, 1))));
      if (!stop.how.empty()) break;
    }
    auto session = mask_test::session_of(plan);
    std::size_t at = 0;
    for (std::size_t i = 0; i <= row.cut.size() && at < row.document.size(); ++i) {
      const std::size_t length = i < row.cut.size() ? row.cut[i] : row.document.size() - at;
      const std::string how =
          verdict_of(commit_token_bytes(session, bytes_of(row.document.substr(at, length))));
      EXPECT_EQ(how, at + length <= stop.at ? "" : stop.how)
          << "piece at " << at << " of " << length << " bytes; single bytes took " << stop.at;
      if (!how.empty()) break;
      at += length;
    }
  }
}

// Random documents of random combinator schemas, under budgets from roomy to tight: a session
// with a mask before every token and random cuts answers at every byte as one fed byte by byte
// without masks, down to the byte where the budget refuses and the budget it names. The
// vocabulary holds long tokens of whitespace, of string text and of brackets, whose probes grow
// every nested state; deep documents make the frame stacks, not the tokens, meet the budget.
TEST(MaskFootprint, MasksAndCutsNeverChangeTheVerdict) {
  std::vector<std::string> tokens = {"{", "}", "[", "]", ",", ":", "\"", " ", "0", "1", "2", "7",
                                     "-", ".", "e", "a", "b", "k", "x", "true", "false", "null",
                                     "\"a\"", "\"b\"", "\"k\"", "\"x\":", std::string(64, ' '),
                                     std::string(48, 'a'), std::string(40, '['), "\\", "u",
                                     std::string(40, ']'), "{\"x\":[", "{\"x\":{\"x\":"};
  const auto v = test_support::small_vocabulary(tokens);
  ASSERT_TRUE(v.has_value());
  // A recursive shape every schema may name: arrays and objects of itself, integers, strings.
  const std::string recursive =
      R"({"anyOf":[{"type":"integer"},{"type":"string"},{"type":"array","items":{"$ref":"#/$defs/r"}},{"type":"object","additionalProperties":{"$ref":"#/$defs/r"}}]})";
  const std::vector<std::string> atoms = {
      R"({"type":"integer","minimum":0})",
      R"({"type":"string","pattern":"^a*$"})",
      R"({"type":"array","items":{"type":"integer"}})",
      R"({"type":"object","properties":{"a":{"type":"integer"},"k":{"type":"string"}}})",
      R"({"properties":{"k":{"const":1}},"required":["k"]})",
      R"({"type":"array","uniqueItems":true})",
      R"({"not":{"type":"string"}})",
      R"({"if":{"type":"integer"},"then":{"minimum":2}})",
      R"({"type":"array","contains":{"const":7}})",
      R"({"dependentSchemas":{"a":{"required":["k"]}}})",
      R"({"properties":{"a":{}},"unevaluatedProperties":false})",
      R"({"type":["object","null"],"properties":{"x":{"type":"array"}}})",
      R"({"$ref":"#/$defs/r"})",
      R"({"not":{"$ref":"#/$defs/r"}})",
      R"({"type":"array"})",
      R"({})",
  };
  const std::vector<std::string> documents = {
      R"({"k": 1})", R"({"a": 2, "k": "aaa"})", "[1, 2, 7]", "[7, 7]", R"("aaaa")", "12",
      "null", R"({"x": [[[1]]]})", "[[[[]]]]", R"({"a": 1})", "  0  ", R"({"k": 1, "b": 2})",
      R"(["a", 7, {"k": 1}])", "-1.5e2", "[]", "{}", "true",
      "[{\"" + std::string(20, 'a') + "\": 1, \"" + std::string(33, 'b') + "\": [2]}, {\"" +
          std::string(41, 'k') + "\": {\"k\": 1, \"" + std::string(9, 'x') + "\": 7}}]",
  };
  // A deep document: arrays, objects under `key`, or both in turn, `depth` levels.
  const auto deep = [](std::size_t depth, int shape, const std::string& key) {
    std::string open;
    std::string close;
    for (std::size_t i = 0; i < depth; ++i) {
      const bool object = shape == 1 || (shape == 2 && i % 2 == 1);
      open += object ? "{\"" + key + "\":" : "[";
      close.insert(0, object ? "}" : "]");
      if (shape == 2 && i % 5 == 0) open += " ";
    }
    return open + "1" + close;
  };
  // VQ_SEED runs another seed (a local sweep over many).
  const char* const seed = std::getenv("VQ_SEED");
  std::mt19937_64 rng(seed != nullptr && *seed != '\0' ? std::strtoull(seed, nullptr, 10) : 296);
#ifdef __SANITIZE_ADDRESS__
  constexpr int kRounds = 30;
#else
  constexpr int kRounds = 160;
#endif
  for (int round = 0; round < kRounds; ++round) {
    // Two or three atoms under a random combinator.
    const char* const kCombinators[] = {"anyOf", "allOf", "oneOf"};
    const int count = 2 + static_cast<int>(rng() % 2);
    std::string schema = R"({"$defs":{"r":)" + recursive + R"(},")" + kCombinators[rng() % 3] +
                         R"(":[)";
    for (int i = 0; i < count; ++i) {
      if (i > 0) schema += ",";
      schema += atoms[rng() % atoms.size()];
    }
    schema += "]}";
    // Half the rounds a budget the probes of the long tokens can fill and the documents' own
    // bytes do not; the other half a tight one, which a deep document meets on the way.
    StructuredLimits limits;
    limits.session_bytes = round % 2 == 0 ? std::uint64_t{1} << 19
                                          : std::uint64_t{6'000} << (rng() % 6) | rng() % 4096;
    // Some rounds hold the validators alive at once to a few: the cursors that die inside a
    // piece, or that its closed values owned, must not count against it. (Set from the round, not
    // the generator, so that every seed draws the documents it always drew; a plan whose
    // validator demand passes the limit is refused when built, and its round keeps the default.)
    if (round % 6 == 5) {
      limits.active_validators = 4 + static_cast<std::uint64_t>(round / 6) % 24;
      auto lowered = compile_schema(schema, LoweringOptions{});
      if (!lowered ||
          !detail::compile_structured_plan(lowered->ir, limits, detail::PlanBuildOptions{true})) {
        limits.active_validators = StructuredLimits{}.active_validators;
      }
    }
    const auto plan = mask_test::plan_of(schema, limits, /*structural=*/true);
    if (plan == nullptr) continue;
    // Keys of one byte mostly, sometimes long ones, whose names and buffers the count holds.
    const std::string key = rng() % 3 == 0 ? std::string(2 + rng() % 30, 'x') : "x";
    std::string document = round % 3 == 0 ? documents[rng() % documents.size()]
                                          : deep(4 + rng() % 120, static_cast<int>(rng() % 3), key);
    if (rng() % 3 == 0) document.insert(rng() % (document.size() + 1), std::string(70, ' '));
    SCOPED_TRACE(schema + "  " + document + "  session_bytes " +
                 std::to_string(limits.session_bytes) + "  active_validators " +
                 std::to_string(limits.active_validators));

    // The reference: byte by byte, no masks; where and how it stops.
    auto built = new_structured_session(plan);
    if (!built) continue;  // a budget too small for the first frame
    auto reference = std::move(*built);
    Stop stop;
    for (; stop.at < document.size(); ++stop.at) {
      stop.how = verdict_of(commit_token_bytes(reference, bytes_of(document.substr(stop.at, 1))));
      if (!stop.how.empty()) break;
    }
    const bool reference_complete = stop.how.empty() && reference.root->accepting != 0;

    // One random cut, short and long pieces, run without masks and with a mask before every
    // piece. Masks change nothing: both runs answer every piece alike. And a piece is taken
    // exactly when it ends within the reference's prefix, the piece over the reference's stop
    // stopping the same way, SessionBytes included: what dies inside a piece leaves the count
    // where the byte-by-byte run frees it.
    std::vector<std::size_t> cut;
    for (std::size_t at = 0; at < document.size();) {
      const std::size_t longest = rng() % 4 == 0 ? 96 : 12;
      cut.push_back(std::min<std::size_t>(1 + rng() % longest, document.size() - at));
      at += cut.back();
    }
    std::vector<std::string> answers[2];
    for (const bool masks : {false, true}) {
      std::vector<std::string>& answered = answers[masks];
      auto session = mask_test::session_of(plan);
      auto out = mask_buffer(*v);
      std::size_t at = 0;
      for (const std::size_t length : cut) {
        if (masks) {
          // A mask may meet a limit only where the next piece does, and then the same one.
          auto m = compute_structured_mask(session, v->handle, v->trie.get(), out);
          if (!m) {
            answered.push_back("mask: " + verdict_of(std::unexpected(m.error())));
            const std::string next = answers[0].size() >= answered.size()
                                         ? "mask: " + answers[0][answered.size() - 1]
                                         : "";
            EXPECT_EQ(answered.back(), next) << "mask before the piece at " << at;
            break;
          }
        }
        const std::string how =
            verdict_of(commit_token_bytes(session, bytes_of(document.substr(at, length))));
        answered.push_back(how);
        const bool within = at + length <= stop.at;
        if (how != (within ? "" : stop.how)) {
          ADD_FAILURE() << "piece at " << at << " of " << length << " bytes: " << how
                        << "; reference took " << stop.at << ": " << stop.how << " (masks "
                        << masks << ")";
          break;
        }
        if (!how.empty()) break;
        at += length;
      }
      if (at == document.size()) {
        EXPECT_EQ(session.root->accepting != 0, reference_complete) << "masks " << masks;
      }
    }
    if (answers[1].empty() || answers[1].back().rfind("mask: ", 0) != 0) {
      EXPECT_EQ(answers[1], answers[0]) << "a mask before every piece changed an answer";
    }
  }
}

// A fresh session of `plan` with `prefix` committed, or none where the prefix alone does not fit.
std::optional<StructuredSession> session_at_prefix(
    const std::shared_ptr<const StructuredPlanHandle>& plan, const std::string& prefix) {
  auto built = new_structured_session(plan);
  if (!built) return std::nullopt;
  const auto r = commit_token_bytes(*built, bytes_of(prefix));
  if (!r || !*r) return std::nullopt;
  return std::move(*built);
}

// At one position under one plan: what every token of `tokens` does when committed there by a
// session that never saw a mask, against a session that asks for masks first. Every mask is the
// first one's and the exact walk's, leaves the session's retained and canonical bytes as they
// were, and a token committed after a mask answers as in the fresh session, limit and figure
// alike. Counts the positions, and those where a limit refused some tokens and not others.
struct PositionTally {
  std::uint64_t positions = 0;
  std::uint64_t split_by_limit = 0;
};
void check_masks_change_nothing(const std::shared_ptr<const StructuredPlanHandle>& plan,
                                const BoundVocabulary& v, const std::vector<std::string>& tokens,
                                const std::string& prefix, const std::string& where,
                                PositionTally& tally) {
  const auto at_prefix = [&] { return session_at_prefix(plan, prefix); };
  auto probe = at_prefix();
  if (!probe) return;  // the prefix alone does not fit
  ++tally.positions;
  std::vector<std::string> fresh(tokens.size());
  bool limited = false;
  bool taken = false;
  for (std::size_t id = 0; id < tokens.size(); ++id) {
    auto session = at_prefix();
    ASSERT_TRUE(session.has_value());
    fresh[id] = verdict_of(commit_token_bytes(*session, bytes_of(tokens[id])));
    limited = limited || fresh[id].rfind("limit", 0) == 0;
    taken = taken || fresh[id].empty();
  }
  tally.split_by_limit += limited && taken;
  StructuredSession& session = *probe;
  const std::uint64_t retained = retained_bytes(*session.root);
  const std::uint64_t canonical = session.root->canonical_share.tree_total();
  std::vector<std::uint8_t> first;
  for (int round = 0; round < 3; ++round) {
    auto out = mask_buffer(v);
    const auto m = compute_structured_mask(session, v.handle, v.trie.get(), out);
    ASSERT_TRUE(m.has_value()) << where << ": " << fmt_structured_error(m.error());
    EXPECT_EQ(retained_bytes(*session.root), retained) << where << " mask " << round;
    EXPECT_EQ(session.root->canonical_share.tree_total(), canonical) << where << " mask " << round;
    if (round == 0) first = out;
    for (std::size_t id = 0; id < tokens.size(); ++id) {
      EXPECT_EQ(has_bit(out, id), has_bit(first, id))
          << where << " mask " << round << " token [" << tokens[id] << "]: " << fresh[id];
    }
  }
  auto reference = mask_buffer(v);
  std::uint64_t work = 0;
  // (The bare walk is the mask's reference and last: it gives back nothing it grew.)
  ASSERT_TRUE(exact_trie_walk(session, *v.handle.canonical, *v.trie, reference, 2'000'000'000,
                              1 << 20, work)
                  .has_value());
  EXPECT_TRUE(reference == first) << where << ": the masks differ from the exact walk";
  for (std::size_t id = 0; id < tokens.size(); ++id) {
    auto masked = at_prefix();
    ASSERT_TRUE(masked.has_value());
    auto out = mask_buffer(v);
    ASSERT_TRUE(compute_structured_mask(*masked, v.handle, v.trie.get(), out).has_value());
    EXPECT_EQ(verdict_of(commit_token_bytes(*masked, bytes_of(tokens[id]))), fresh[id])
        << where << " token [" << tokens[id] << "] after a mask";
  }
}

// A uniqueItems array's canonical set is charged by the capacity its arrays hold, against
// `canonical_bytes`. A mask's probes file items in it and take them back: rollback keeps the
// capacity they grew, and a value refused a place in its bucket list once stayed counted. Kept,
// those bytes made every later mask and commit meet the budget sooner than a session that never
// saw a mask: at `["a",` under 400 bytes the first mask took `""`, the next ones refused it, and
// so did its commit. The rows grow each part of the set: the values and arena, the set's table
// (a third item), a number's digits, and the open values of array and object items.
TEST(MaskFootprint, AMaskLeavesTheCanonicalSetsAsItFoundThem) {
  const std::vector<std::string> tokens = {"]",
                                           ",",
                                           " ",
                                           "\"",
                                           "\"a\"",
                                           "\"\"",
                                           "\"\",",
                                           " \"\"",
                                           "\"b\",",
                                           "\"c\"]",
                                           "\"abcdefghijklmnopqrstuvwx\",",
                                           "1",
                                           "1,",
                                           "12345678",
                                           "1.5e3,",
                                           "[1,\"x\"]",
                                           "{\"k\":[1,2]},",
                                           "{\"zz\":1,\"k\":2}",
                                           "null,",
                                           "2]"};
  const auto v = test_support::small_vocabulary(tokens);
  ASSERT_TRUE(v.has_value());
  const std::string prefixes[] = {"[\"a\",", "[\"a\",\"b\",", "[1234567,1",
                                  "[[1,\"x\"],{\"k\":[1]},"};
  PositionTally tally;
#ifdef __SANITIZE_ADDRESS__
  constexpr std::uint64_t kStep = 24;
#else
  constexpr std::uint64_t kStep = 8;
#endif
  for (const std::string& prefix : prefixes) {
    for (std::uint64_t budget = 160; budget <= 1400; budget += kStep) {
      StructuredLimits limits;
      limits.canonical_bytes = budget;
      const auto plan = mask_test::plan_of(R"({"uniqueItems":true})", limits);
      ASSERT_NE(plan, nullptr);
      check_masks_change_nothing(plan, *v, tokens, prefix,
                                 prefix + " canonical_bytes " + std::to_string(budget), tally);
    }
  }
  EXPECT_GT(tally.positions, 100u);
  EXPECT_GT(tally.split_by_limit, 10u);
}

// At one position under one plan: every token of `texts` whose id `ids` holds (every token when
// empty) has the mask's bit, and the exact walk's, set exactly when committing that token alone,
// in a session at the position that never saw a mask, takes it. Counts the positions and those
// where a limit refused some tokens and not others.
void expect_bits_are_commit_verdicts(const std::shared_ptr<const StructuredPlanHandle>& plan,
                                     const BoundVocabulary& v,
                                     const std::vector<std::string>& texts,
                                     const std::vector<std::uint64_t>& ids,
                                     const std::string& prefix, const std::string& where,
                                     PositionTally& tally) {
  const auto at_prefix = [&] { return session_at_prefix(plan, prefix); };
  auto session = at_prefix();
  if (!session) return;  // the prefix alone does not fit
  ++tally.positions;
  auto mask = mask_buffer(v);
  const auto m = compute_structured_mask(*session, v.handle, v.trie.get(), mask);
  ASSERT_TRUE(m.has_value()) << where << ": " << fmt_structured_error(m.error());
  auto walked = mask_buffer(v);
  std::uint64_t work = 0;
  ASSERT_TRUE(
      exact_trie_walk(*session, *v.handle.canonical, *v.trie, walked, 2'000'000'000, 1 << 20, work)
          .has_value())
      << where;
  bool limited = false;
  bool taken = false;
  const std::uint64_t count = ids.empty() ? texts.size() : ids.size();
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t id = ids.empty() ? i : ids[i];
    if (texts[id].empty()) continue;
    auto fresh = at_prefix();
    ASSERT_TRUE(fresh.has_value());
    const std::string verdict = verdict_of(commit_token_bytes(*fresh, bytes_of(texts[id])));
    limited = limited || verdict.rfind("limit", 0) == 0;
    taken = taken || verdict.empty();
    EXPECT_EQ(has_bit(mask, id), verdict.empty())
        << where << " token [" << texts[id] << "]: commit " << verdict;
    EXPECT_EQ(has_bit(walked, id), verdict.empty())
        << where << " token [" << texts[id] << "] in the exact walk: commit " << verdict;
  }
  tally.split_by_limit += limited && taken;
}

// A token's bit is what its commit answers, whatever the walk probed before it. The probes of a
// mask grow a uniqueItems array's canonical set and roll back, keeping the capacity: a later
// sibling then met the budget with room its commit would not have (`"abcdefghijklmnopqrstuvwx",`
// after `["a",` under 424 bytes was taken and its commit refused), or with the charges of storage
// it never grew (`null,` under 456 to 512 bytes was refused and its commit taken). The rows reach
// the budget's edge for string, number, literal and container items, in the root's set, in the
// sets of a union's branches and in a set of object items.
TEST(MaskFootprint, EveryMaskBitIsWhatACommitOfItsTokenAnswers) {
  const std::vector<std::string> tokens = {"]",
                                           ",",
                                           " ",
                                           "\"",
                                           "\"a\"",
                                           "\"\"",
                                           "\"\",",
                                           " \"\"",
                                           "\"b\",",
                                           "\"c\"]",
                                           "\"abcdefghijklmnopqrstuvwx\",",
                                           "\"abcdefghijklmnop\"",
                                           "\"k\":",
                                           "\"zz\":",
                                           "1",
                                           "1,",
                                           "12345678",
                                           "1.5e3,",
                                           "[1,\"x\"]",
                                           "{\"k\":[1,2]},",
                                           "{\"zz\":1,\"k\":2}",
                                           "{\"k\":2}",
                                           "1}",
                                           "null,",
                                           "null",
                                           "true]",
                                           "2]",
                                           "2],",
                                           "3,4]",
                                           "5,6,7,8]]"};
  const auto v = test_support::small_vocabulary(tokens);
  ASSERT_TRUE(v.has_value());
  const std::vector<std::string> texts =
      test_support::token_texts_of(*v->trie, v->handle.canonical->mask_width());
  const struct {
    std::string_view schema;
    std::string_view prefix;
    bool structural;  // containers and combinators planned structurally
  } rows[] = {
      {R"({"uniqueItems":true})", R"(["a",)", false},
      {R"({"uniqueItems":true})", R"(["a","b",)", false},
      {R"({"uniqueItems":true})", R"([1234567,1)", false},
      {R"({"uniqueItems":true})", R"([[1,"x"],{"k":[1]},)", false},
      {R"({"uniqueItems":true})", R"([[1],[1,)", false},
      {R"({"uniqueItems":true})", R"([{"k":[1]},{"k":[1,)", false},
      {R"({"anyOf":[{"type":"array","uniqueItems":true},)"
       R"({"type":"array","items":{"type":"string"},"uniqueItems":true}]})",
       R"(["a",)", true},
      {R"({"type":"array","uniqueItems":true,"items":{"type":"object"}})", R"([{"k":1},{"k":)",
       true},
  };
#ifdef __SANITIZE_ADDRESS__
  constexpr std::uint64_t kStep = 24;
#else
  constexpr std::uint64_t kStep = 8;
#endif
  for (const auto& row : rows) {
    const auto plan_at = [&](std::uint64_t budget) {
      StructuredLimits limits;
      limits.canonical_bytes = budget;
      return mask_test::plan_of(row.schema, limits, row.structural);
    };
    const auto fits = [&](std::uint64_t budget) {
      auto session = new_structured_session(plan_at(budget));
      if (!session) return false;
      const auto r = commit_token_bytes(*session, bytes_of(std::string(row.prefix)));
      return r.has_value() && *r;
    };
    // From the least budget the prefix fits in, by doubling and halving.
    std::uint64_t high = 64;
    while (!fits(high) && high < (std::uint64_t{1} << 20)) high *= 2;
    ASSERT_TRUE(fits(high)) << row.schema << " after " << row.prefix;
    std::uint64_t low = high / 2;
    while (low + 1 < high) {
      const std::uint64_t middle = low + (high - low) / 2;
      (fits(middle) ? high : low) = middle;
    }
    PositionTally tally;
    for (std::uint64_t budget = high; budget <= high + 1240; budget += kStep) {
      const auto plan = plan_at(budget);
      ASSERT_NE(plan, nullptr);
      expect_bits_are_commit_verdicts(plan, *v, texts, {}, std::string(row.prefix),
                                      std::string(row.schema) + " after " +
                                          std::string(row.prefix) + " canonical_bytes " +
                                          std::to_string(budget),
                                      tally);
    }
    EXPECT_GT(tally.positions, 10u) << row.schema << " after " << row.prefix;
    EXPECT_GT(tally.split_by_limit, 0u) << row.schema << " after " << row.prefix;
  }
}

// The same on o200k, for a sample of its tokens: those that may begin or end an item and a
// spread of the rest, at the budgets where the sample's verdicts part.
TEST(MaskFootprint, EveryO200kMaskBitIsWhatACommitOfItsTokenAnswers) {
  VQ_O200K_BOUND_OR_SKIP(v);
  const std::vector<std::string> texts =
      test_support::token_texts_of(*v->trie, v->handle.canonical->mask_width());
  std::vector<std::uint64_t> ids;
  std::uint64_t item_like = 0;
  for (std::uint64_t id = 0; id < texts.size(); ++id) {
    const std::string& text = texts[id];
    if (text.empty()) continue;
    const char lead = text.front();
    const bool item = lead == '"' || lead == ']' || lead == ',' || lead == '[' || lead == '{' ||
                      (lead >= '0' && lead <= '9') || text.rfind("null", 0) == 0 ||
                      text.rfind(" \"", 0) == 0;
#ifdef __SANITIZE_ADDRESS__
    constexpr std::uint64_t kItemStride = 29;
#else
    constexpr std::uint64_t kItemStride = 7;
#endif
    if (item ? item_like++ % kItemStride == 0 : id % 4001 == 0) ids.push_back(id);
  }
  const std::string prefixes[] = {R"(["a",)", R"([1234567,1)"};
  constexpr std::uint64_t kStep = 32;
  for (const std::string& prefix : prefixes) {
    PositionTally tally;
    for (std::uint64_t budget = 256; budget <= 1024; budget += kStep) {
      StructuredLimits limits;
      limits.canonical_bytes = budget;
      const auto plan = mask_test::plan_of(R"({"uniqueItems":true})", limits);
      ASSERT_NE(plan, nullptr);
      expect_bits_are_commit_verdicts(plan, *v, texts, ids, prefix,
                                      prefix + " canonical_bytes " + std::to_string(budget), tally);
    }
    EXPECT_GT(tally.positions, 5u) << prefix;
    EXPECT_GT(tally.split_by_limit, 0u) << prefix;
  }
}

// The other side checks that keep storage beside the frames, under budgets from the least the
// position needs upwards: contains cursors, unevaluated items and properties, dependent schemas,
// property names, and canonical sets under a union, beside a contains cursor and of object
// items. At every budget a mask changes nothing a fresh session would answer next.
TEST(MaskFootprint, SideChecksAnswerAfterAMaskAsInAFreshSession) {
  const std::vector<std::string> tokens = {"]",
                                           "}",
                                           ",",
                                           " ",
                                           "\"",
                                           "\"a\"",
                                           "\"\"",
                                           "\"b\",",
                                           "\"abcd\"",
                                           "\"k\":",
                                           "\"zz\":",
                                           "\"b\":\"yy\"",
                                           "1",
                                           "1,",
                                           "[1]",
                                           "{\"k\":2}",
                                           "\"abcdefghijklmnopqrstuvwx\",",
                                           "null",
                                           "1}",
                                           "2]",
                                           "\"abcdefghijklmnopqrstuvwxyz0123456789\":",
                                           "{\"k\":{\"k\":[[1]]}}",
                                           "\"zz\":[[[[[1]]]]]",
                                           "\"zz\":" + std::string(24, '[')};
  const auto v = test_support::small_vocabulary(tokens);
  ASSERT_TRUE(v.has_value());
  const struct {
    std::string_view schema;
    std::string_view prefix;
    bool canonical;  // the budget swept: canonical_bytes, or session_bytes
  } rows[] = {
      {R"({"type":"array","contains":{"type":"string","maxLength":3},"maxContains":2})",
       R"(["ab",)", false},
      {R"({"prefixItems":[{"type":"integer"}],"unevaluatedItems":{"not":{"type":"integer"}}})",
       R"([1,"ab",)", false},
      {R"({"properties":{"a":{"type":"integer"}},"unevaluatedProperties":{"not":{"type":"null"}}})",
       R"({"a":1,"b":"x",)", false},
      {R"({"dependentSchemas":{"a":{"required":["k"]}},"properties":{"k":{"type":"integer"}}})",
       R"({"a":1,)", false},
      {R"({"propertyNames":{"maxLength":3,"pattern":"^[a-z]+$"}})", R"({"ab":1,)", false},
      {R"({"anyOf":[{"type":"array","uniqueItems":true},)"
       R"({"type":"array","items":{"type":"string"},"uniqueItems":true}]})",
       R"(["a",)", true},
      {R"({"properties":{"x":{"type":"array","uniqueItems":true,"contains":{"const":1}}}})",
       R"({"x":[1,"a",)", true},
      {R"({"type":"array","uniqueItems":true,"items":{"type":"object"}})", R"([{"k":1},{"k":)",
       true},
  };
#ifdef __SANITIZE_ADDRESS__
  constexpr std::uint64_t kStep = 64;
#else
  constexpr std::uint64_t kStep = 16;
#endif
  for (const auto& row : rows) {
    const std::string schema(row.schema);
    const std::string prefix(row.prefix);
    const auto plan_at = [&](std::uint64_t budget) {
      StructuredLimits limits;
      (row.canonical ? limits.canonical_bytes : limits.session_bytes) = budget;
      auto lowered = compile_schema(schema, LoweringOptions{});
      EXPECT_TRUE(lowered.has_value()) << schema;
      std::shared_ptr<const StructuredPlanHandle> plan;
      if (lowered) {
        auto built =
            detail::compile_structured_plan(lowered->ir, limits, detail::PlanBuildOptions{true});
        if (built) plan = *built;
      }
      return plan;
    };
    const auto fits = [&](std::uint64_t budget) {
      const auto plan = plan_at(budget);
      if (plan == nullptr) return false;
      auto session = new_structured_session(plan);
      if (!session) return false;
      const auto r = commit_token_bytes(*session, bytes_of(prefix));
      return r.has_value() && *r;
    };
    // The least budget the prefix fits in, by doubling and halving.
    std::uint64_t high = 64;
    while (!fits(high) && high < (std::uint64_t{1} << 24)) high *= 2;
    ASSERT_TRUE(fits(high)) << schema;
    std::uint64_t low = high / 2;
    while (low + 1 < high) {
      const std::uint64_t middle = low + (high - low) / 2;
      (fits(middle) ? high : low) = middle;
    }
    PositionTally tally;
    for (std::uint64_t budget = high; budget <= high + 1536; budget += kStep) {
      const auto plan = plan_at(budget);
      ASSERT_NE(plan, nullptr) << schema;
      check_masks_change_nothing(plan, *v, tokens, prefix,
                                 schema + " after " + prefix +
                                     (row.canonical ? " canonical_bytes " : " session_bytes ") +
                                     std::to_string(budget),
                                 tally);
    }
    // The sweep reaches positions where the budget refuses some tokens and takes others.
    EXPECT_GT(tally.positions, 0u) << schema;
    EXPECT_GT(tally.split_by_limit, 0u) << schema;
  }
}

}  // namespace
}  // namespace velquarix
