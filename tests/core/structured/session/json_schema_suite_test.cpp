// The official JSON Schema Test Suite through the schema entry and both roads.
//
// Every group of every file (optional/ too) is compiled with default options; an object schema
// without "$schema" first gets its folder's dialect. A group with no diagnostic whose root is
// regular becomes one automaton, and every instance, written as a model would emit it, must be
// accepted exactly when the suite says it is valid. A group whose root needs the structured
// backend is planned, and every instance is committed to a fresh session in tokens cut at seeded
// random places, and must be taken, and leave the session accepting, exactly when the suite says
// it is valid; nothing is deferred. A plan the planner refuses fails the test with its exact
// error unless it is a reviewed row of `kPlanRefusals` (none today). A wrong answer
// is a fault, never a figure. Every instance of every lowered group is also written twice in other
// spellings of its value and judged on a session of the group's plan: an invalid one accepted is a
// fault; a valid one refused is a figure (a check where a value must match may take the canonical
// spelling only). Per draft, the counts of what happened must equal the committed table, so a
// change of coverage is seen and reviewed.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/compile/compile_node.hpp"
#include "core/frontend/ast.hpp"
#include "core/frontend/json_schema/compile_schema.hpp"
#include "core/frontend/json_schema/lowering_helpers.hpp"
#include "core/structured/plan/compile_structured_plan.hpp"
#include "core/structured/session/structured_session.hpp"
#include "tests/core/frontend/json_schema/ir_verdict.hpp"
#include "tests/core/frontend/json_schema/suite_schemas.hpp"
#include "tests/core/structured/session/respelling_support.hpp"

namespace velquarix {
namespace {

namespace fs = std::filesystem;

using test_support::emitted_number;

using ast_test::suite_root;

// What happened to the groups and instances of one draft.
struct Figures {
  int groups = 0;
  int lowered = 0;       // compile_schema gave an IR without diagnostics
  int dfa_road = 0;      // ... whose root compiled to one automaton
  int structured = 0;    // ... whose root needs the structured backend
  int refused = 0;       // diagnostics, Unsupported errors and reviewed errors
  int right = 0;         // instances on the DFA road answered as the suite says
  int member_order = 0;  // valid instances refused only for member order (reviewed below)
  int wrong = 0;
  int planned = 0;         // structured groups planned and judged through sessions
  int plan_refused = 0;    // ... that the planner refuses (reviewed rows only)
  int groups_right = 0;    // planned groups whose every instance is answered as the suite says
  int groups_wrong = 0;
  int session_right = 0;   // instances of planned groups answered as the suite says
  int session_wrong = 0;
  // Every instance of every lowered group, re-spelled twice, on a session of the group's plan:
  int respelled_right = 0;    // answered as the suite says
  int respelled_refused = 0;  // valid but refused for a spelling where a value must match
  int respelled_wrong = 0;    // invalid but accepted: a fault, always 0
  friend bool operator==(const Figures&, const Figures&) = default;
};

std::ostream& operator<<(std::ostream& os, const Figures& f) {
  return os << "{" << f.groups << ", " << f.lowered << ", " << f.dfa_road << ", " << f.structured
            << ", " << f.refused << ", " << f.right << ", " << f.member_order << ", " << f.wrong
            << ", " << f.planned << ", " << f.plan_refused << ", " << f.groups_right << ", "
            << f.groups_wrong << ", " << f.session_right << ", " << f.session_wrong << ", "
            << f.respelled_right << ", " << f.respelled_refused << ", " << f.respelled_wrong << "}";
}

// Commits `instance` to a fresh session in tokens of 1 to 8 bytes cut by `rng`: true when every
// token is taken and the session then accepts; an error fails the test and counts as refused.
bool session_accepts(const std::shared_ptr<const StructuredPlanHandle>& plan,
                     std::string_view instance, std::mt19937_64& rng) {
  auto session = new_structured_session(plan);
  if (!session) {
    ADD_FAILURE() << "session: " << fmt_structured_error(session.error());
    return false;
  }
  for (std::size_t at = 0; at < instance.size();) {
    const std::size_t n = std::min<std::size_t>(1 + rng() % 8, instance.size() - at);
    const auto r = commit_token_bytes(
        *session, {reinterpret_cast<const std::uint8_t*>(instance.data() + at), n});
    if (!r) {
      ADD_FAILURE() << instance << ": " << fmt_structured_error(r.error());
      return false;
    }
    if (!*r) return false;
    at += n;
  }
  return session->root->accepting != 0;
}

// Each instance of a group in two other spellings of its value (escapes in strings and keys,
// integral numbers as 1.0 or 1e0, members in another order; in draft 4, where 1.0 is no integer,
// integers keep their spelling), each committed to a fresh session of the group's plan in random
// cuts. An invalid instance accepted in any spelling is a fault; a valid one refused is counted:
// a check where a value must match may take its canonical spelling only.
void judge_respelled(const std::shared_ptr<const StructuredPlanHandle>& plan, AstNode data,
                     bool valid, bool draft4, std::mt19937_64& rng, const std::string& where,
                     Figures& got) {
  test_support::Respelling how;
  how.integers = !draft4;
  for (int k = 0; k < 2; ++k) {
    const std::string text = test_support::respelled(data, rng, how);
    const bool accepted = session_accepts(plan, text, rng);
    if (accepted == valid) {
      ++got.respelled_right;
    } else if (valid) {
      ++got.respelled_refused;
    } else {
      ++got.respelled_wrong;
      ADD_FAILURE() << where << "\n  re-spelled instance accepted although invalid: " << text;
    }
  }
}

// Valid instances the automaton refuses only because their members are not in the order the
// "const" or "enum" object literal is written: the literal's text is what is specified. An
// invalid instance accepted is never listed here.
struct MemberOrderCase {
  std::string_view file;
  std::string_view group;
  std::string_view test;
};
constexpr MemberOrderCase kMemberOrderCases[] = {
    {"const.json", "const with object", "same object with different property order is valid"},
};

bool is_member_order_case(std::string_view file, std::string_view group, std::string_view test) {
  return std::any_of(std::begin(kMemberOrderCases), std::end(kMemberOrderCases),
                     [&](const MemberOrderCase& c) {
                       return c.file == file && c.group == group && c.test == test;
                     });
}

// Compact JSON with members in order, strings as the canonical writer writes them.
void emit_instance(AstNode node, std::string& out) {
  switch (node.tag()) {
    case AstTag::Number:
      out += emitted_number(node.text());
      return;
    case AstTag::Array: {
      out.push_back('[');
      for (std::size_t i = 0; i < node.size(); ++i) {
        if (i > 0) out.push_back(',');
        emit_instance(node.child(i), out);
      }
      out.push_back(']');
      return;
    }
    case AstTag::Object: {
      out.push_back('{');
      for (std::size_t i = 0; i < node.size(); ++i) {
        if (i > 0) out.push_back(',');
        ASSERT_TRUE(write_json_string(node.member(i).key, out).has_value());
        out.push_back(':');
        emit_instance(node.child(i), out);
      }
      out.push_back('}');
      return;
    }
    default:
      ASSERT_TRUE(write_canonical_json(node, out).has_value());
  }
}

std::optional<AstNode> member(AstNode object, std::string_view key) {
  for (const AstMember m : object.members()) {
    if (m.key == key) return m.value;
  }
  return std::nullopt;
}

// The schema as compact text, with the folder's dialect when an object schema names none.
std::string schema_text(AstNode schema, std::string_view dialect) {
  auto text = ast_test::suite_schema_text(schema, dialect);
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Files not judged: format assertion is off on every entry, so optional/format is not asserted;
// nor is the content vocabulary (contentMediaType, contentEncoding), whose assertion the suite
// also lists as optional; zeroTerminatedFloats depends on the language, says the suite.
bool judged(const fs::path& relative) {
  const std::string text = relative.generic_string();
  return text.find("optional/format/") == std::string::npos &&
         text != "optional/content.json" && text != "optional/zeroTerminatedFloats.json";
}

struct Draft {
  std::string_view folder;
  std::string_view dialect;
  Figures want;
};

// Groups the structured planner refuses, each reviewed: the construct, the exact error text and
// why it stands. Empty today: every structured group of every draft is planned.
struct PlanRefusal {
  std::string_view group;
  std::string_view error;
  std::string_view reason;
};
constexpr std::array<PlanRefusal, 0> kPlanRefusals{};

// The structured road of one group: planned or refused, and its instances judged.
void run_structured(const std::shared_ptr<const SchemaIR>& ir, AstNode tests,
                    const std::string& group_name, const std::string& text, bool draft4,
                    Figures& got) {
  auto plan = compile_structured_plan(ir);
  if (!plan) {
    const std::string error = fmt_engine_error(plan.error());
    const bool reviewed =
        std::any_of(kPlanRefusals.begin(), kPlanRefusals.end(), [&](const PlanRefusal& r) {
          return r.group == group_name && r.error == error;
        });
    if (!reviewed) ADD_FAILURE() << group_name << ": plan refused: " << error << "\n  " << text;
    ++got.plan_refused;
    return;
  }
  ++got.planned;
  const int wrong_before = got.session_wrong;
  // Seeded by the group's name (FNV-1a), so a failure replays the same cuts.
  std::uint64_t seed = 0xcbf29ce484222325ull;
  for (const char c : group_name) seed = (seed ^ static_cast<std::uint8_t>(c)) * 0x100000001b3ull;
  std::mt19937_64 rng(seed);
  for (const AstNode test : tests.elements()) {
    const auto data = member(test, "data");
    const auto valid = member(test, "valid");
    const auto test_name = member(test, "description");
    if (!data || !valid) continue;
    std::string instance;
    emit_instance(*data, instance);
    const bool accepted = session_accepts(*plan, instance, rng);
    if (accepted == valid->bool_value()) {
      ++got.session_right;
    } else {
      ++got.session_wrong;
      ADD_FAILURE() << group_name << " / " << (test_name ? test_name->text() : "?")
                    << "\n  schema:   " << text << "\n  instance: " << instance
                    << "\n  valid: " << valid->bool_value() << ", the session says " << accepted;
    }
    judge_respelled(*plan, *data, valid->bool_value(), draft4, rng,
                    group_name + " / " + std::string(test_name ? test_name->text() : "?") +
                        "\n  schema:   " + text,
                    got);
  }
  if (got.session_wrong == wrong_before) {
    ++got.groups_right;
  } else {
    ++got.groups_wrong;
  }
}

Figures run_draft(const Draft& draft) {
  Figures got;
  const fs::path dir = suite_root() / draft.folder;
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".json") continue;
    if (judged(fs::relative(entry.path(), dir))) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  for (const fs::path& file : files) {
    const std::string content = read_file(file);
    auto doc = parse_document(content, kUnlimitedAstBudget, kUnlimitedAstBudget);
    if (!doc) {
      ADD_FAILURE() << file << ": unreadable: " << doc.error().message;
      continue;
    }
    const std::string where = fs::relative(file, dir).generic_string();
    for (const AstNode group : doc->root.root().elements()) {
      ++got.groups;
      const auto description = member(group, "description");
      const std::string group_name =
          where + " / " + std::string(description ? description->text() : "?");
      const auto schema = member(group, "schema");
      const auto tests = member(group, "tests");
      if (!schema || !tests) {
        ADD_FAILURE() << group_name << ": group without schema or tests";
        continue;
      }
      const std::string text = schema_text(*schema, draft.dialect);
      const auto lowered = compile_schema(text, {});
      if (!lowered) {
        if (lowered.error().code == ErrorCode::Unsupported ||
            ast_test::is_reviewed_error(lowered.error())) {
          ++got.refused;
        } else {
          ADD_FAILURE() << group_name << ": " << text << " -> "
                        << error_code_name(lowered.error().code) << " \"" << lowered.error().message
                        << "\" keyword " << lowered.error().keyword.value_or("-") << " at "
                        << lowered.error().pointer.value_or("-");
        }
        continue;
      }
      if (!lowered->ir->is_supported()) {
        ++got.refused;
        continue;
      }
      ++got.lowered;
      const auto dfa = compile_regular_ir(*lowered->ir);
      if (!dfa) {
        const EngineError& e = dfa.error();
        if (e.code == ErrorCode::Unsupported &&
            e.message == unsupported_reason_text(UnsupportedReason::StructuredBackendRequired)) {
          ++got.structured;
          run_structured(lowered->ir, *tests, group_name, text, draft.folder == "draft4", got);
        } else {
          ADD_FAILURE() << group_name << ": " << text << " -> compile error "
                        << error_code_name(e.code) << " \"" << e.message << "\" "
                        << e.observed.value_or("");
        }
        continue;
      }
      ++got.dfa_road;
      // The same group on a session: its plan is the one automaton, and re-spelled instances
      // must not pass it where they are invalid.
      auto dfa_plan = compile_structured_plan(lowered->ir);
      if (!dfa_plan) {
        ADD_FAILURE() << group_name << ": plan refused: " << fmt_engine_error(dfa_plan.error());
      }
      std::uint64_t seed = 0xcbf29ce484222325ull;
      for (const char c : group_name) {
        seed = (seed ^ static_cast<std::uint8_t>(c)) * 0x100000001b3ull;
      }
      std::mt19937_64 rng(seed);
      for (const AstNode test : tests->elements()) {
        const auto data = member(test, "data");
        const auto valid = member(test, "valid");
        const auto test_name = member(test, "description");
        if (!data || !valid) continue;
        std::string instance;
        emit_instance(*data, instance);
        const std::string_view test_text = test_name ? test_name->text() : "";
        const bool matched = dfa->matches(instance);
        if (matched == valid->bool_value()) {
          ++got.right;
        } else if (!matched &&
                   is_member_order_case(where, description ? description->text() : "", test_text)) {
          ++got.member_order;
        } else {
          ++got.wrong;
          ADD_FAILURE() << group_name << " / " << (test_name ? test_name->text() : "?")
                        << "\n  schema:   " << text << "\n  instance: " << instance
                        << "\n  valid: " << valid->bool_value() << ", the automaton says "
                        << !valid->bool_value();
        }
        if (dfa_plan) {
          judge_respelled(*dfa_plan, *data, valid->bool_value(), draft.folder == "draft4", rng,
                          group_name + " / " + std::string(test_text) + "\n  schema:   " + text,
                          got);
        }
      }
    }
  }
  return got;
}

// groups, lowered, DFA road, structured, refused, instances right, valid instances refused
// for member order, instances wrong; structured groups planned and refused by the planner,
// planned groups right and wrong, instances of planned groups right and wrong; re-spelled
// instances (two per instance, every lowered group) right, valid ones refused, invalid ones
// accepted
constexpr Draft kDrafts[] = {
    {"draft4",
     "http://json-schema.org/draft-04/schema#",
     {191, 159, 27, 132, 32, 102, 0, 0, 132, 0, 132, 0, 522, 0, 1238, 10, 0}},
    {"draft6",
     "http://json-schema.org/draft-06/schema#",
     {266, 236, 42, 194, 30, 145, 1, 0, 194, 0, 194, 0, 711, 0, 1620, 94, 0}},
    {"draft7",
     "http://json-schema.org/draft-07/schema#",
     {292, 261, 42, 219, 31, 145, 1, 0, 219, 0, 219, 0, 799, 0, 1782, 108, 0}},
    {"draft2019-09",
     "https://json-schema.org/draft/2019-09/schema",
     {420, 355, 44, 311, 65, 153, 1, 0, 311, 0, 311, 0, 1089, 0, 2360, 126, 0}},
    {"draft2020-12",
     "https://json-schema.org/draft/2020-12/schema",
     {433, 404, 44, 360, 29, 153, 1, 0, 360, 0, 360, 0, 1245, 0, 2644, 154, 0}},
};

void check_draft(std::size_t i) {
  const Draft& draft = kDrafts[i];
  VQ_SKIP_WITHOUT_SUITE_FIXTURE(draft.folder);
  const Figures got = run_draft(draft);
  EXPECT_EQ(got, draft.want) << draft.folder << " figures " << got;
}

TEST(JsonSchemaSuite, Draft4) {
  check_draft(0);
}
TEST(JsonSchemaSuite, Draft6) {
  check_draft(1);
}
TEST(JsonSchemaSuite, Draft7) {
  check_draft(2);
}
TEST(JsonSchemaSuite, Draft2019_09) {
  check_draft(3);
}
TEST(JsonSchemaSuite, Draft2020_12) {
  check_draft(4);
}

// Groups whose root needs the structured backend only for its references, answered on the IR:
// a "$ref" hides its sibling identifier, so the reference resolves against the enclosing base.
TEST(JsonSchemaSuite, ReferenceSiblingIdentifierGroupsOnTheIr) {
  struct Group {
    std::string_view folder, dialect, description;
  };
  constexpr Group kGroups[] = {
      {"draft4", "http://json-schema.org/draft-04/schema#",
       "$ref prevents a sibling id from changing the base uri"},
      {"draft6", "http://json-schema.org/draft-06/schema#",
       "$ref prevents a sibling $id from changing the base uri"},
      {"draft7", "http://json-schema.org/draft-07/schema#",
       "$ref prevents a sibling $id from changing the base uri"},
  };
  for (const Group& g : kGroups) {
    SCOPED_TRACE(g.folder);
    const fs::path file = suite_root() / g.folder / "ref.json";
    VQ_SKIP_WITHOUT_SUITE_FIXTURE(std::string(g.folder) + "/ref.json");
    const std::string content = read_file(file);
    auto doc = parse_document(content, kUnlimitedAstBudget, kUnlimitedAstBudget);
    ASSERT_TRUE(doc.has_value());
    int answered = 0;
    for (const AstNode group : doc->root.root().elements()) {
      const auto description = member(group, "description");
      if (!description || description->text() != g.description) continue;
      const auto lowered = compile_schema(schema_text(*member(group, "schema"), g.dialect), {});
      ASSERT_TRUE(lowered.has_value()) << lowered.error().message;
      ASSERT_TRUE(lowered->ir->is_supported());
      for (const AstNode test : member(group, "tests")->elements()) {
        std::string instance;
        emit_instance(*member(test, "data"), instance);
        const auto verdict = lowering_test::root_verdict(*lowered->ir, instance);
        ASSERT_TRUE(verdict.has_value()) << instance;
        EXPECT_EQ(*verdict, member(test, "valid")->bool_value()) << instance;
        ++answered;
      }
    }
    EXPECT_EQ(answered, 2);
  }
}

TEST(JsonSchemaSuite, EmittedNumbers) {
  struct Case {
    std::string_view text, want;
  };
  constexpr Case kCases[] = {
      {"1", "1"},           {"1.0", "1"},     {"-1.50", "-1.50"}, {"1e2", "100"},
      {"1.5e1", "15"},      {"0.0", "0"},     {"-0", "0"},        {"100", "100"},
      {"2.5E-1", "2.5E-1"}, {"1e-2", "1e-2"}, {"12.30e1", "123"}, {"1e+3", "1000"},
      {"-3.0", "-3"},
  };
  for (const Case& c : kCases) EXPECT_EQ(emitted_number(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace velquarix
