// uniqueItems and contains on structured sessions, from schema texts: where a duplicate or one
// contained item too many is refused, the comma rules, contains viability, the enum half of
// admission, rollback of refused items and probes, and the canonical budget shared by the sets.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/frontend/json_schema/compile_schema.hpp"
#include "core/structured/plan/compile_structured_plan.hpp"
#include "core/structured/session/byte_step.hpp"
#include "core/structured/session/frame_stack.hpp"
#include "core/structured/session/structured_session.hpp"
#include "core/structured/session/undo_log.hpp"
#include "tests/core/structured/session/session_test_support.hpp"

namespace velquarix {
namespace {

// The schema's plan with containers read by frames; null (and a failed expectation) when it
// cannot be built.
std::shared_ptr<const StructuredPlanHandle> plan_for(std::string_view schema,
                                                     const StructuredLimits& limits = {}) {
  const auto lowered = compile_schema(schema, LoweringOptions{});
  EXPECT_TRUE(lowered.has_value()) << schema;
  if (!lowered) return nullptr;
  auto plan = detail::compile_structured_plan(lowered->ir, limits, detail::PlanBuildOptions{true});
  EXPECT_TRUE(plan.has_value()) << schema;
  return plan ? *plan : nullptr;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

struct TextRun {
  int refused_at = -1;  // the first refused byte, -1 when every byte is taken
  bool complete = false;
  std::optional<StructuredRuntimeError> error;
};

// Commits `text` one byte a token on a fresh session.
TextRun run(const std::shared_ptr<const StructuredPlanHandle>& plan, std::string_view text) {
  TextRun out;
  auto session = new_structured_session(plan);
  EXPECT_TRUE(session.has_value());
  if (!session) return out;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const auto r = commit_token_bytes(*session->root, bytes_of(text.substr(at, 1)));
    if (!r || !*r) {
      if (!r) out.error = r.error();
      out.refused_at = static_cast<int>(at);
      return out;
    }
  }
  out.complete = session->root->value_complete != 0 && session->root->accepting != 0;
  return out;
}

struct Case {
  const char* text;
  int refused_at;
  bool complete;
};

void expect_cases(std::string_view schema, std::initializer_list<Case> cases,
                  const StructuredLimits& limits = {}) {
  const auto plan = plan_for(schema, limits);
  ASSERT_NE(plan, nullptr);
  for (const Case& c : cases) {
    const TextRun r = run(plan, c.text);
    EXPECT_FALSE(r.error.has_value())
        << schema << " " << c.text << ": " << (r.error ? static_cast<int>(r.error->kind) : 0)
        << " observed " << (r.error ? r.error->observed : 0);
    EXPECT_EQ(r.refused_at, c.refused_at) << schema << " " << c.text;
    EXPECT_EQ(r.complete, c.complete) << schema << " " << c.text;
  }
}

TEST(UniqueItems, EqualValuesAreRefusedAtTheByteThatCompletesThem) {
  expect_cases(R"({"type":"array","uniqueItems":true})",
               {
                   {"[1,1.0]", 6, false},
                   {"[0,-0]", 5, false},
                   {"[0,0.0e7]", 8, false},
                   {"[1e2,100]", 8, false},
                   {"[1,10e-1]", 8, false},
                   {"[0.1E+1,100e-2]", 14, false},
                   {"[2e-1,20e-2]", 11, false},
                   {R"(["A","\u0041"])", 12, false},
                   {R"([{"a":1,"b":2},{"b":2,"a":1}])", 27, false},
                   {R"([{"a":[1,{"x":null}]},{ "a" : [ 1.00 , { "x" : null } ] }])", 56, false},
                   // A literal is known by its first byte, which is refused when already held.
                   {"[true,false,true]", 12, false},
                   {"[null,null]", 6, false},
                   // A number followed by whitespace is finished by it; the comma judges.
                   {"[1 , 1 ]", 6, false},
                   {"[1,\"1\"]", -1, true},
                   {"[[1,2],[2,1]]", -1, true},
                   {R"([{"a":1},{"a":1,"b":2}])", -1, true},
                   {R"(["a","ab","b",{"a":1},{"ab":1}])", -1, true},
                   {"[1e99999999999999999999,1e100000000000000000000]", -1, true},
                   {"[0,false,null,\"\",[],{}]", -1, true},
               });
}

TEST(UniqueItems, NestedArraysKeepOneSetEach) {
  expect_cases(R"({"type":"array","uniqueItems":true,
                   "items":{"type":"array","uniqueItems":true,"items":{"type":"integer"}}})",
               {
                   {"[[1,2],[2,1]]", -1, true},
                   {"[[1,2],[1,2]]", 11, false},
                   {"[[1,1]]", 5, false},
                   {"[[],[1],[]]", 9, false},
                   {"[[1],[1,2],[2]]", -1, true},
               });
}

TEST(UniqueItems, StringEnumItemsAndTheComma) {
  expect_cases(R"({"type":"array","uniqueItems":true,"items":{"enum":["a","b"]}})",
               {
                   {R"(["a","b"])", -1, true},
                   {R"(["a","b",)", 8, false},  // no third item could be unique
                   {R"(["a","a")", 6, false},  // the enum refuses a held literal at once
                   {R"(["b","a"])", -1, true},
               });
  expect_cases(R"({"type":"array","uniqueItems":true,"items":{"enum":["ab","ac"]}})",
               {
                   {R"(["ab","ab")", 8, false},
                   {R"(["ab","ac"])", -1, true},
               });
  // The uniqueItems bound below minItems: no array at all, the bracket included.
  expect_cases(R"({"type":"array","uniqueItems":true,"minItems":3,"items":{"enum":["a","b"]}})",
               {{"[", 0, false}, {" ", 0, false}});
}

TEST(Contains, CountsAndBounds) {
  // contains as an automaton: a string constant.
  expect_cases(R"({"type":"array","contains":{"const":"x"},"maxContains":2})",
               {
                   {R"(["x","x","y"])", -1, true},
                   {R"(["x","x","x"])", 11, false},  // the third completes at its quote
                   {R"([])", 1, false},
               });
  expect_cases(R"({"type":"array","contains":{"const":"x"},"minContains":2})",
               {
                   {R"(["x","y"])", 8, false},  // minContains is judged at the bracket
                   {R"(["x","y","x"])", -1, true},
               });
  // maxItems 2 and minContains 2: once an item is known not to match, no array can do.
  expect_cases(R"({"type":"array","contains":{"const":"x"},"minContains":2,"maxItems":2})",
               {
                   {R"(["x","y"])", 6, false},
                   {R"(["x","x"])", -1, true},
                   {R"(["y")", 2, false},
               });
  expect_cases(R"({"type":"array","contains":{"const":"x"},"minContains":2,"maxItems":3})",
               {{R"(["x","y","x"])", -1, true}});
  // Every item matches a contains that is always true: the comma after the maximum is refused.
  expect_cases(R"({"type":"array","contains":true,"maxContains":1})",
               {{"[1]", -1, true}, {"[1,", 2, false}});
}

// String enum items under a contains maximum: a literal that would be one contained item too many
// is refused at its first byte that only it can take. (The planner follows a string constant
// literal by literal under such arrays, which needs a nested state; a hand-made plan puts an
// automaton there.)
TEST(Contains, EnumItemsAgainstTheMaximumAndTheSet) {
  for (const bool unique : {false, true}) {
    auto plan = std::make_shared<StructuredPlan>();
    ArrayPlan array;
    array.items = ArrayItems{ItemsMode::Schema, 1};
    array.contains = ContainsPlan{ContainsPolicy::Schema, 2, 0, 1};
    array.unique_items = unique;
    NodePlan::StringEnum strings;
    strings.literal_bytes = {'x', 'y', 'z'};
    strings.literal_offsets = {0, 1, 2, 3};
    plan->nodes = {NodePlan(std::move(array)), NodePlan(std::move(strings)),
                   NodePlan(NodePlan::Regular{test::dfa("\"x\"")})};
    plan->node_resources.assign(3, 0);
    test::Tree tree(plan);
    const struct {
      const char* text;
      int refused_at;
    } cases[] = {
        {R"(["x","y"])", -1},
        {R"(["x","x")", 6},  // the second x is refused at its first byte
        {R"(["y","x","y"])", unique ? 10 : -1},
        {R"(["y","z","x"])", -1},
        {R"(["y","y")", unique ? 6 : -1},
    };
    for (const auto& c : cases) {
      auto state = tree.state(0);
      ASSERT_TRUE(state.has_value());
      int refused = -1;
      const std::string_view text = c.text;
      for (std::size_t at = 0; at < text.size() && refused < 0; ++at) {
        const auto r = commit_token_bytes(*state, bytes_of(text.substr(at, 1)));
        ASSERT_TRUE(r.has_value());
        if (!*r) refused = static_cast<int>(at);
      }
      EXPECT_EQ(refused, c.refused_at) << c.text << (unique ? " unique" : "");
    }
  }
}

// Runs `text` byte by byte; at every prefix a probe of each candidate byte must leave the state
// exactly as it was: its undo log empty, its counters, the set's size and the canonical total.
TEST(UniqueItems, RefusedItemsAndProbesLeaveTheSetAsItWas) {
  const auto plan = plan_for(R"({"type":"array","uniqueItems":true})");
  ASSERT_NE(plan, nullptr);
  auto session = new_structured_session(plan);
  ASSERT_TRUE(session.has_value());
  SessionState& state = *session->root;
  const std::string text = R"([1,"a",[2,{"k":3}],{"k":[2]},1.5e3,-0])";
  // What a rollback must restore: the set, the store's records and the builder's values.
  const auto contents = [&state] {
    const auto* array = std::get_if<Frame::Array>(&state.frames.front().value);
    if (array == nullptr || array->unique == nullptr) return std::string("closed");
    const CanonicalSet& set = *array->unique;
    return std::to_string(set.store.value_set.size()) + "/" +
           std::to_string(set.store.values.size()) + "/" + std::to_string(set.store.bytes.size()) +
           "/" + std::to_string(set.builder.open.size()) + "/" +
           std::to_string(set.builder.journal.size()) + "/" + std::to_string(set.builder.root);
  };
  const auto consistent = [&state] {
    const auto* array = std::get_if<Frame::Array>(&state.frames.front().value);
    if (array == nullptr || array->unique == nullptr) return true;
    return state.canonical_in_use ==
           array->unique->store.meter.current + array->unique->builder.meter.current;
  };
  for (std::size_t at = 0; at < text.size(); ++at) {
    const std::string before_contents = contents();
    const Checkpoint before = take_checkpoint(state);
    for (const char probe : std::string_view("1,]\"[{}0a-.e ")) {
      const auto taken = step_byte(state, static_cast<std::uint8_t>(probe), true);
      ASSERT_TRUE(taken.has_value());
      rollback_to_checkpoint(state, before);
      EXPECT_EQ(take_checkpoint(state), before);
      EXPECT_EQ(contents(), before_contents) << at << " " << probe;
      EXPECT_TRUE(consistent());
    }
    const auto committed = commit_token_bytes(state, bytes_of(text.substr(at, 1)));
    ASSERT_TRUE(committed.has_value() && *committed) << at;
  }
  EXPECT_TRUE(state.value_complete != 0 && state.accepting != 0);
  // A refused duplicate in one token rolls back everything the token did.
  auto again = new_structured_session(plan);
  ASSERT_TRUE(again.has_value());
  ASSERT_TRUE(*commit_token_bytes(*again->root, bytes_of("[1,\"a\",")));
  const auto& set = *std::get_if<Frame::Array>(&again->root->frames.front().value)->unique;
  const std::size_t values = set.store.values.size();
  EXPECT_EQ(set.store.value_set.size(), 2u);
  EXPECT_FALSE(*commit_token_bytes(*again->root, bytes_of("[3],1]")));
  EXPECT_EQ(set.store.value_set.size(), 2u);
  EXPECT_EQ(set.store.values.size(), values);
  EXPECT_TRUE(*commit_token_bytes(*again->root, bytes_of("[3],2]")));
}

TEST(UniqueItems, StatesWithoutObservedArraysCountNone) {
  const auto plan = plan_for(R"({"type":"array","items":{"type":"array"}})");
  ASSERT_NE(plan, nullptr);
  auto session = new_structured_session(plan);
  ASSERT_TRUE(session.has_value());
  ASSERT_TRUE(*commit_token_bytes(*session->root, bytes_of("[[1],[2")));
  EXPECT_EQ(session->root->observed_arrays, 0u);
  const auto unique = plan_for(R"({"type":"array","items":{"type":"array","uniqueItems":true}})");
  auto other = new_structured_session(unique);
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE(*commit_token_bytes(*other->root, bytes_of("[[1],[2")));
  EXPECT_EQ(other->root->observed_arrays, 1u);
  ASSERT_TRUE(*commit_token_bytes(*other->root, bytes_of("]")));
  EXPECT_EQ(other->root->observed_arrays, 0u);
  // The closed inner array's set was freed with its frame.
  EXPECT_EQ(other->root->canonical_in_use, 0u);
  EXPECT_FALSE(*commit_token_bytes(*other->root, bytes_of(",[1,1]")));
  EXPECT_EQ(other->root->observed_arrays, 0u);
}

TEST(UniqueItems, TheCanonicalBudgetIsSharedAndReportsTheShortfall) {
  StructuredLimits limits;
  limits.canonical_bytes = 4096;
  const auto plan = plan_for(R"({"type":"array","uniqueItems":true})", limits);
  ASSERT_NE(plan, nullptr);
  auto session = new_structured_session(plan);
  ASSERT_TRUE(session.has_value());
  SessionState& state = *session->root;
  ASSERT_TRUE(*commit_token_bytes(state, bytes_of("[")));
  std::optional<StructuredRuntimeError> error;
  for (int i = 0; i < 10'000 && !error; ++i) {
    const std::string item = "\"" + std::string(40, static_cast<char>('a' + i % 26)) +
                             std::to_string(i) + "\",";
    const std::uint64_t before = state.canonical_in_use;
    const auto r = commit_token_bytes(state, bytes_of(item));
    if (!r) {
      error = r.error();
      // The failed token left no value behind; storage it grew stays charged.
      EXPECT_GE(state.canonical_in_use, before);
    } else {
      ASSERT_TRUE(*r);
      EXPECT_LE(state.canonical_in_use, limits.canonical_bytes);
    }
  }
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->kind, LimitKind::CanonicalBytes);
  EXPECT_EQ(error->limit, 4096u);
  EXPECT_GT(error->observed, 0u);
  EXPECT_LT(error->observed, 4096u);  // the shortfall, not a total
  EXPECT_TRUE(state.undo.empty());
}

TEST(UniqueItems, NestedStatesDrawOnTheSessionsOneCanonicalBudget) {
  // Each branch of the anyOf is a nested state with its own set: together they stay within the
  // budget the caller set, and a branch that dies gives its bytes back.
  StructuredLimits limits;
  limits.canonical_bytes = 4096;
  const auto plan = plan_for(
      R"({"anyOf":[{"type":"array","uniqueItems":true,"items":{"type":"string"}},)"
      R"({"type":"array","uniqueItems":true,"items":{"type":"string","maxLength":60}}]})",
      limits);
  ASSERT_NE(plan, nullptr);
  auto session = new_structured_session(plan);
  ASSERT_TRUE(session.has_value());
  SessionState& state = *session->root;
  const ValidatorBudget& tree = *state.budget;
  ASSERT_TRUE(*commit_token_bytes(state, bytes_of("[")));
  std::optional<StructuredRuntimeError> error;
  int items = 0;
  for (; items < 10'000 && !error; ++items) {
    const std::string item = (items == 0 ? "\"" : ",\"") +
                             std::string(40, static_cast<char>('a' + items % 26)) +
                             std::to_string(items) + "\"";
    const auto r = commit_token_bytes(state, bytes_of(item));
    if (!r) {
      error = r.error();
    } else {
      ASSERT_TRUE(*r) << items;
    }
    EXPECT_LE(tree.canonical_in_use, limits.canonical_bytes) << items;
    EXPECT_EQ(state.canonical_in_use, 0u);  // the root holds no set: the branches do
  }
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->kind, LimitKind::CanonicalBytes);
  EXPECT_EQ(error->limit, 4096u);
  // Two branches each holding one set: with a budget apiece they took about twice as many items.
  EXPECT_LT(items, 60);

  // A long string kills the second branch; its set's bytes go back to the tree.
  auto other = new_structured_session(plan);
  ASSERT_TRUE(other.has_value());
  const ValidatorBudget& other_tree = *other->root->budget;
  ASSERT_TRUE(*commit_token_bytes(*other->root, bytes_of(R"(["a","b","c")")));
  const std::uint64_t both = other_tree.canonical_in_use;
  ASSERT_TRUE(*commit_token_bytes(*other->root, bytes_of(",\"" + std::string(80, 'x') + "\"")));
  EXPECT_GT(both, 0u);
  EXPECT_LT(other_tree.canonical_in_use, both + 100);
  ASSERT_TRUE(*commit_token_bytes(*other->root, bytes_of("]")));
  EXPECT_EQ(other_tree.canonical_in_use, 0u);
}

TEST(CommitWork, EachCommitIsBoundedByTheSideCursorsItSteps) {
  // Twenty dependent schemas, each a side cursor that reads every byte of the object once its
  // key is present. A commit stepping more cursors than `mask_work` allows stops with MaskWork
  // and leaves the state as it was; the same bytes cut into smaller tokens go through, each
  // within the bound, and the default bound takes the whole document at once.
  std::string schema = R"({"type":"object","dependentSchemas":{)";
  std::string document = "{";
  for (int i = 0; i < 20; ++i) {
    schema += (i == 0 ? "" : ",") + ("\"a" + std::to_string(i) + "\":") +
              R"({"properties":{"v":{"type":"integer"}}})";
    document += "\"a" + std::to_string(i) + "\":1,";
  }
  schema += "}}";
  document += "\"v\":1,\"pad\":\"" + std::string(2000, 'x') + "\"}";
  StructuredLimits small;
  small.mask_work = 2000;
  for (const auto& limits : {small, StructuredLimits{}}) {
    const auto plan = plan_for(schema, limits);
    ASSERT_NE(plan, nullptr);
    auto session = new_structured_session(plan);
    ASSERT_TRUE(session.has_value());
    SessionState& state = *session->root;
    const std::string before = test::state_digest(state);
    const auto whole = commit_token_bytes(state, bytes_of(document));
    if (limits.mask_work == StructuredLimits{}.mask_work) {
      ASSERT_TRUE(whole.has_value() && *whole);
      EXPECT_TRUE(state.accepting != 0);
      continue;
    }
    ASSERT_FALSE(whole.has_value());
    EXPECT_EQ(whole.error().kind, LimitKind::MaskWork);
    EXPECT_EQ(whole.error().limit, 2000u);
    // The step that would pass the bound is a nested state's: the count it would reach.
    EXPECT_GT(whole.error().observed, 2000u);
    EXPECT_LE(whole.error().observed, 2000u + commit_nested_step_units(20));
    EXPECT_EQ(test::state_digest(state), before);
    for (std::size_t at = 0; at < document.size(); at += 16) {
      const auto r = commit_token_bytes(state, bytes_of(std::string_view(document).substr(at, 16)));
      ASSERT_TRUE(r.has_value() && *r) << at;
    }
    EXPECT_TRUE(state.accepting != 0);
    // Between commits nothing counts: the probes of a mask are bounded by their own walk.
    EXPECT_FALSE(state.budget->commit_counting);
  }
}


// Canonical equality against a reference: random values of a small domain (so that equal pairs
// are common), each written in a random spelling (number notation, escapes, member order,
// whitespace). A uniqueItems array of the two must be refused exactly when the values are equal.
struct Value {
  enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
  bool flag = false;
  std::string digits;  // a number's significant digits, no leading or trailing zero ("" is 0)
  int exponent = 0;
  std::string text;                                    // a string's characters
  std::vector<Value> items;                            // an array's
  std::vector<std::pair<std::string, Value>> members;  // an object's, keys distinct and sorted

  friend bool operator==(const Value&, const Value&) = default;
};

Value random_value(std::mt19937_64& rng, int depth) {
  const auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  Value v;
  v.kind = static_cast<Value::Kind>(pick(depth > 0 ? 6 : 4));
  switch (v.kind) {
    case Value::Bool:
      v.flag = pick(2) == 1;
      break;
    case Value::Number: {
      static const char* const kDigits[] = {"", "1", "12", "5"};
      v.digits = kDigits[pick(4)];
      v.exponent = v.digits.empty() ? 0 : pick(3) - 1;
      v.flag = !v.digits.empty() && pick(2) == 1;
      break;
    }
    case Value::String: {
      static const char* const kTexts[] = {"", "a", "b", "ab", "\xC3\xA9"};
      v.text = kTexts[pick(5)];
      break;
    }
    case Value::Array:
      for (int i = pick(3); i > 0; --i) v.items.push_back(random_value(rng, depth - 1));
      break;
    case Value::Object:
      for (const char* key : {"a", "b", "\xC3\xA9"}) {
        if (pick(2) == 1) v.members.emplace_back(key, random_value(rng, depth - 1));
      }
      break;
    case Value::Null:
      break;
  }
  return v;
}

void write_string(std::mt19937_64& rng, std::string_view text, std::string& out) {
  out += '"';
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == 0xC3 && rng() % 2 == 0) {  // é as an escape
      out += "\\u00e9";
      ++i;
    } else if (c < 0x80 && rng() % 3 == 0) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04X", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

void write_value(std::mt19937_64& rng, const Value& v, std::string& out) {
  const auto space = [&] {
    if (rng() % 4 == 0) out += ' ';
  };
  switch (v.kind) {
    case Value::Null:
      out += "null";
      break;
    case Value::Bool:
      out += v.flag ? "true" : "false";
      break;
    case Value::Number: {
      if (v.flag || (v.digits.empty() && rng() % 3 == 0)) out += '-';
      // Trailing zeros moved out of the exponent (a zero has no digits to move them to).
      const std::string digits =
          v.digits + std::string(v.digits.empty() ? 0 : rng() % 3, '0');
      int exponent = v.exponent - static_cast<int>(digits.size() - v.digits.size());
      const std::size_t split = digits.empty() ? 0 : rng() % (digits.size() + 1);
      out += split == 0 ? "0" : digits.substr(0, split);
      const std::string fraction = digits.substr(split);
      if (!fraction.empty() || rng() % 4 == 0) out += "." + (fraction.empty() ? "0" : fraction);
      exponent += static_cast<int>(fraction.size());
      if (exponent != 0 || rng() % 4 == 0) {
        out += rng() % 2 == 0 ? 'e' : 'E';
        if (exponent >= 0 && rng() % 2 == 0) out += '+';
        out += std::to_string(exponent);
      }
      break;
    }
    case Value::String:
      write_string(rng, v.text, out);
      break;
    case Value::Array:
      out += '[';
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        if (i != 0) out += ',';
        space();
        write_value(rng, v.items[i], out);
      }
      out += ']';
      break;
    case Value::Object: {
      std::vector<std::size_t> order(v.members.size());
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
      std::shuffle(order.begin(), order.end(), rng);
      out += '{';
      for (std::size_t i = 0; i < order.size(); ++i) {
        if (i != 0) out += ',';
        space();
        write_string(rng, v.members[order[i]].first, out);
        space();
        out += ':';
        write_value(rng, v.members[order[i]].second, out);
      }
      out += '}';
      break;
    }
  }
}

TEST(CanonicalEquality, AgreesWithTheReferenceOnRandomPairs) {
  const auto plan = plan_for(R"({"type":"array","uniqueItems":true})");
  ASSERT_NE(plan, nullptr);
  std::mt19937_64 rng(20261215);
  int equal_pairs = 0;
  for (int i = 0; i < 3000; ++i) {
    const Value a = random_value(rng, 3);
    const Value b = rng() % 2 == 0 ? a : random_value(rng, 3);
    std::string text = "[";
    write_value(rng, a, text);
    text += ',';
    write_value(rng, b, text);
    text += ']';
    const TextRun r = run(plan, text);
    ASSERT_FALSE(r.error.has_value()) << text;
    EXPECT_EQ(r.complete, !(a == b)) << text;
    equal_pairs += a == b;
  }
  EXPECT_GT(equal_pairs, 1000);
}

}  // namespace
}  // namespace velquarix
