/*
 * Table-driven tests of validate_ir. Each case starts from a fresh rich_ir(), applies one mutation
 * lambda, and then either expects acceptance or an exact error. An expected error means the right
 * code, stage L2, message and observed detail, with no pointer, keyword or limit. The tables are
 * grouped by area: whole-IR fields, resources and anchors, node payloads, def targets and
 * diagnostics. One more table pins which of two broken checks runs first. The remaining tests
 * probe the required-bitset word boundary, check_resource_uri, agreement with SchemaIR::str_at,
 * and random garbage edits.
 */
#include "core/ir/validate_ir.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/ir/canonical_hash.hpp"
#include "tests/core/ir/ir_fixture.hpp"

namespace velquarix {
namespace {

using namespace testing_ir;  // NOLINT

using Mutate = std::function<void(SchemaIR&)>;

// observed is set only where the validator also reports which regex construct or syntax fault it
// found; everywhere else it must stay empty.
struct FailCase {
  const char* what;
  Mutate mutate;
  ErrorCode code;
  std::string_view message;
  std::optional<std::string_view> observed = std::nullopt;
};

struct PassCase {
  const char* what;
  Mutate mutate;
};

// ASSERT_FALSE returns from this helper only, so a case that unexpectedly passes is reported and
// the calling loop goes on to the next case.
void expect_error(const Result<void>& got, const FailCase& c) {
  ASSERT_FALSE(got.has_value());
  const EngineError& e = got.error();
  EXPECT_EQ(e.code, c.code);
  EXPECT_EQ(e.stage, Stage::L2);
  EXPECT_EQ(e.message, c.message);
  EXPECT_EQ(e.observed, c.observed);
  // Validator errors never carry a schema pointer, keyword or limit; those fields belong to
  // diagnostic-derived errors.
  EXPECT_FALSE(e.pointer);
  EXPECT_FALSE(e.keyword);
  EXPECT_FALSE(e.limit);
}

// Sets a node's StrRef-valued field to a range one byte past the blob's end.
StrRef past_blob(const SchemaIR& ir) {
  // The range starts at the blob's current size with length 1, so it ends one byte past the end.
  // It is computed from the size at call time, so it must be taken after any add_text in the same
  // mutation, which grows the blob.
  return {static_cast<std::uint32_t>(ir.strings.size()), 1};
}

// Short aliases for the two most common codes, to keep the case tables on few lines.
constexpr ErrorCode M = ErrorCode::Malformed;
constexpr ErrorCode U = ErrorCode::Unsupported;

// Every fail case relies on this baseline: a mutation must be the only reason for a refusal.
TEST(ValidateIr, RichIrPasses) {
  const SchemaIR ir = rich_ir();
  const auto got = validate_ir(ir);
  EXPECT_TRUE(got.has_value()) << (got ? "" : fmt_engine_error(got.error()));
}

// ---- whole-IR checks ----------------------------------------------------------------------------

const FailCase kWholeIr[] = {
    {"version 5 is looked at before anything else",
     [](SchemaIR& ir) {
       // Three other fields are broken as well, yet ArtifactMismatch is expected, so the version
       // check must come before every other check.
       ir.ir_version = 5;
       ir.policy.max_diagnostics = 0;
       ir.root = 999;
       ir.resources.clear();
     },
     ErrorCode::ArtifactMismatch, "ir_version does not match"},
    {"max_diagnostics 0 fails even without diagnostics",
     [](SchemaIR& ir) {
       ir.diagnostics.clear();
       // The cap itself is refused even with no diagnostic to count.
       ir.policy.max_diagnostics = 0;
     },
     M, "max_diagnostics must be at least one"},
    {"root one past the nodes", [](SchemaIR& ir) { ir.root = kRes1Root + 1; }, M,
     "root node id out of range"},
    {"literal texts one byte over 8 MiB",
     [](SchemaIR& ir) {  // the rich IR holds the one-byte literal "a"
       // 8,388,608 bytes is 8 MiB; together with the fixture's one-byte literal the total is one
       // byte over. The pass case uses 8,388,607 bytes to land exactly on 8 MiB. Json and Str
       // literal texts both count, and the code is InternalLimitExceeded, not Malformed.
       ir.literals.push_back(ScalarLit::json(std::string(8'388'608, 'x')));
     },
     ErrorCode::InternalLimitExceeded, "literal string bytes"},
    {"262,145 dependentRequired pairs", [](SchemaIR& ir) { ir.dependent_required.resize(262'145); },
     M, "dependentRequired pair count exceeds cap"},
    {"no resources", [](SchemaIR& ir) { ir.resources.clear(); }, M,
     "resource table is empty or exceeds its cap"},
    {"65,537 resources", [](SchemaIR& ir) { ir.resources.resize(65'537); }, M,
     "resource table is empty or exceeds its cap"},
    {"262,145 anchors", [](SchemaIR& ir) { ir.anchors.resize(262'145); }, M,
     "anchor table exceeds its cap"},
    {"node_resources one short", [](SchemaIR& ir) { ir.node_resources.pop_back(); }, M,
     "node-to-resource table length mismatch"},
    {"retrieval URI past the blob", [](SchemaIR& ir) { ir.retrieval_uri = past_blob(ir); }, M,
     "retrieval URI string run is invalid"},
    {"retrieval URI relative", [](SchemaIR& ir) { ir.retrieval_uri = add_text(ir, "root.json"); },
     M, "canonical resource URI is invalid"},
    {"retrieval URI with an empty fragment",
     [](SchemaIR& ir) { ir.retrieval_uri = add_text(ir, "http://ex.com/root#"); }, M,
     "resource URI is not fragmentless canonical RFC 3986 form"},
    {"node owned by resource 2 of 2", [](SchemaIR& ir) { ir.node_resources[kNever] = 2; }, M,
     "node is assigned to an invalid resource"},
};

// Boundary partners of the whole-IR failures: each cap reached exactly, an absent retrieval URI,
// and a URI with non-ASCII bytes, which is accepted.
const PassCase kWholeIrPass[] = {
    {"literal texts exactly 8 MiB",
     [](SchemaIR& ir) { ir.literals.push_back(ScalarLit::str(std::string(8'388'607, 'x'))); }},
    {"262,144 dependentRequired pairs",
     [](SchemaIR& ir) { ir.dependent_required.resize(262'144); }},
    {"no retrieval URI", [](SchemaIR& ir) { ir.retrieval_uri.reset(); }},
    {"non-ASCII retrieval URI",
     [](SchemaIR& ir) { ir.retrieval_uri = add_text(ir, "http://ex.com/r\xc3\xa9sum\xc3\xa9"); }},
};

// ---- resources and anchors ----------------------------------------------------------------------

const FailCase kResources[] = {
    {"resource root out of range", [](SchemaIR& ir) { ir.resources[1].root = kRes1Root + 1; }, M,
     "resource root is out of range"},
    {"resource root owned by resource 0", [](SchemaIR& ir) { ir.resources[1].root = kNull; }, M,
     "resource root has an inconsistent owner"},
    {"resource URI past the blob", [](SchemaIR& ir) { ir.resources[1].uri = past_blob(ir); }, M,
     "resource URI string run is invalid"},
    {"resource URI cuts a UTF-8 sequence",
     [](SchemaIR& ir) {
       // add_text returns the full reference. Its last byte belongs to a two-byte sequence.
       const StrRef r = add_text(ir, "http://ex.com/\xc3\xa9");
       // Dropping that byte cuts the sequence, so str_at refuses the text. The error is therefore
       // about the string run, not the URI's form.
       ir.resources[1].uri = StrRef{r.offset, r.len - 1};
     },
     M, "resource URI string run is invalid"},
    {"resource URI without scheme",
     [](SchemaIR& ir) { ir.resources[1].uri = add_text(ir, "//ex.com/s"); }, M,
     "canonical resource URI is invalid"},
    {"resource URI with upper-case scheme",
     [](SchemaIR& ir) { ir.resources[1].uri = add_text(ir, "HTTP://ex.com/s"); }, M,
     "resource URI is not fragmentless canonical RFC 3986 form"},
    {"resource URI with a trailing number sign",
     [](SchemaIR& ir) { ir.resources[1].uri = add_text(ir, "http://ex.com/s#"); }, M,
     "resource URI is not fragmentless canonical RFC 3986 form"},
    {"resource URI with a default port",
     [](SchemaIR& ir) { ir.resources[1].uri = add_text(ir, "http://ex.com:80/s"); }, M,
     "resource URI is not fragmentless canonical RFC 3986 form"},
    {"resource URI with a dot segment",
     [](SchemaIR& ir) { ir.resources[1].uri = add_text(ir, "http://ex.com/./s"); }, M,
     "resource URI is not fragmentless canonical RFC 3986 form"},
    {"resource URIs descending",
     [](SchemaIR& ir) {
       // The 2 is the index the appended resource will take, so the new node can be that
       // resource's root.
       const NodeId n = add_node(ir, node::Null{}, 2);
       // This URI sorts before resource 1's, making the table descending. The empty runs start at
       // 3 because the three fixture anchors are already claimed, so the anchor cursor stays
       // consistent.
       ir.resources.push_back({add_text(ir, "http://ex.com/r"), n, {3, 0}, {3, 0}});
     },
     M, "resource URIs are duplicate or not canonical"},
    {"resource URIs equal",
     [](SchemaIR& ir) {
       const NodeId n = add_node(ir, node::Null{}, 2);
       ir.resources.push_back({add_text(ir, "http://ex.com/s"), n, {3, 0}, {3, 0}});
     },
     M, "resource URIs are duplicate or not canonical"},
    {"anonymous resource second",
     [](SchemaIR& ir) {
       // The anchors are dropped first so that swapping resources cannot also break the anchor
       // runs.
       ir.anchors.clear();
       for (auto& res : ir.resources) res.static_anchors = res.dynamic_anchors = {0, 0};
       std::swap(ir.resources[0], ir.resources[1]);
       // Owners are flipped 0 and 1 so that every root keeps a consistent owner after the swap.
       // Only the anonymous resource being second remains wrong.
       for (auto& owner : ir.node_resources) owner = 1 - owner;
     },
     M, "anonymous resource ordering is not canonical"},
    {"two anonymous resources", [](SchemaIR& ir) { ir.resources[1].uri.reset(); }, M,
     "anonymous resource ordering is not canonical"},
    {"static run not at the cursor", [](SchemaIR& ir) { ir.resources[1].static_anchors.start = 3; },
     M, "anchor runs are not in canonical order"},
    {"static run past the table",
     [](SchemaIR& ir) {
       // The static run starts at the cursor, 2, but ends at 4, one past the three-record table.
       ir.resources[1].static_anchors = {2, 2};
       // The dynamic run is moved to 4 so that the cursor check passes and the range is the fault
       // reported.
       ir.resources[1].dynamic_anchors = {4, 0};
     },
     M, "anchor run is out of range"},
    {"static run whose end wraps 32 bits",
     [](SchemaIR& ir) {
       // In 32 bits, 2 + 0xFFFFFFFF wraps to 1, which would look in range. The test expects it to
       // be refused.
       ir.resources[1].static_anchors = {2, 0xFFFFFFFFu};
     },
     M, "anchor run is out of range"},
    {"anchor of another resource", [](SchemaIR& ir) { ir.anchors[0].resource = 1; }, M,
     "anchor run contains another resource"},
    {"anchor target in another resource", [](SchemaIR& ir) { ir.anchors[2].target = kNull; }, M,
     "anchor target or resource is invalid"},
    {"anchor target out of range", [](SchemaIR& ir) { ir.anchors[0].target = 0xFFFFFFFFu; }, M,
     "anchor target or resource is invalid"},
    {"anchor name past the blob", [](SchemaIR& ir) { ir.anchors[1].name = past_blob(ir); }, M,
     "anchor name string run is invalid"},
    {"anchor names descending",
     [](SchemaIR& ir) {
       // A second static anchor is placed after resource 1's existing "a". "Z" sorts before "a"
       // byte-wise, so the names descend.
       ir.anchors.insert(ir.anchors.begin() + 3, IrAnchor{1, add_text(ir, "Z"), kRes1Root});
       // The static count and the dynamic start are both adjusted so that the runs still tile the
       // table and only the name order is wrong.
       ir.resources[1].static_anchors.count = 2;
       ir.resources[1].dynamic_anchors.start = 4;
     },
     M, "anchor names are duplicate or not canonical"},
    {"anchor names equal",
     [](SchemaIR& ir) {
       // The same insertion with equal bytes is also refused, since names must be strictly
       // ascending.
       ir.anchors.insert(ir.anchors.begin() + 3, IrAnchor{1, add_text(ir, "a"), kRes1Root});
       ir.resources[1].static_anchors.count = 2;
       ir.resources[1].dynamic_anchors.start = 4;
     },
     M, "anchor names are duplicate or not canonical"},
    {"gap between static and dynamic run",
     [](SchemaIR& ir) { ir.resources[1].dynamic_anchors.start = 2; }, M,
     "anchor runs are not in canonical order"},
    {"dynamic run past the table", [](SchemaIR& ir) { ir.resources[1].dynamic_anchors.count = 1; },
     M, "anchor run is out of range"},
    {"dynamic anchor of another resource", [](SchemaIR& ir) { ir.anchors[1].resource = 1; }, M,
     "anchor run contains another resource"},
    {"static and dynamic name collide",
     [](SchemaIR& ir) { ir.anchors[1].name = ir.anchors[0].name; }, M,
     "static and dynamic anchors collide inside one resource"},
    {"anchor record left over",
     [](SchemaIR& ir) {
       // No run covers the appended record, so it is left over after the last resource.
       ir.anchors.push_back({1, add_text(ir, "z"), kRes1Root});
     },
     M, "anchor table has unclaimed records"},
};

const PassCase kResourcesPass[] = {
    {"a URI that is a proper prefix comes first",
     [](SchemaIR& ir) {
       const NodeId n = add_node(ir, node::Null{}, 2);
       ir.resources.push_back({add_text(ir, "http://ex.com/s/t"), n, {3, 0}, {3, 0}});
     }},
    {"URIs only, no anonymous resource",
     [](SchemaIR& ir) { ir.resources[0].uri = add_text(ir, "http://ex.com/a"); }},
    {"two static anchors in ascending order",
     [](SchemaIR& ir) {
       // "ab" follows "a", so a longer name with an equal prefix sorts after it.
       ir.anchors.insert(ir.anchors.begin() + 3, IrAnchor{1, add_text(ir, "ab"), kRes1Root});
       ir.resources[1].static_anchors.count = 2;
       ir.resources[1].dynamic_anchors.start = 4;
     }},
    {"resource URIs in IRI form",
     [](SchemaIR& ir) { ir.resources[1].uri = add_text(ir, "http://ex.com/\xc3\xa9"); }},
    {"a URN resource", [](SchemaIR& ir) { ir.resources[1].uri = add_text(ir, "urn:ex:s"); }},
};

// ---- nodes --------------------------------------------------------------------------------------

const FailCase kNodes[] = {
    {"string const past the blob",
     [](SchemaIR& ir) { payload<node::StringConst>(ir, kConst).value = past_blob(ir); }, M,
     "string const reference out of range"},
    {"string pattern past the blob",
     [](SchemaIR& ir) { payload<node::String>(ir, kBody).pattern = past_blob(ir); }, M,
     "pattern reference out of range"},
    {"charset 2 pattern with a leading look-ahead meets the anchor scan first",
     [](SchemaIR& ir) { payload<node::String>(ir, kPerChar).pattern = add_text(ir, "^(?=a)b"); }, U,
     "explicit anchors are not allowed"},
    {"a text that passed as a body pattern is checked again as a character pattern",
     [](SchemaIR& ir) {
       // One text is shared by two String nodes with different charsets.
       const StrRef shared = add_text(ir, "^(?=a)b");
       payload<node::String>(ir, kBody).pattern = shared;
       // Acceptance in the body role does not exempt the text when the per-character node checks
       // it for anchors.
       payload<node::String>(ir, kPerChar).pattern = shared;
     },
     U, "explicit anchors are not allowed"},
    {"charset 1 pattern with a dollar sign",
     [](SchemaIR& ir) {
       auto& s = payload<node::String>(ir, kPerChar);
       // Charset Repeated is scanned for anchors too, so a dollar sign is refused here just as in
       // the per-character case.
       s.charset = Charset::Repeated;
       s.pattern = add_text(ir, "a$");
     },
     U, "explicit anchors are not allowed"},
    {"charset 2 pattern with look-behind",
     [](SchemaIR& ir) { payload<node::String>(ir, kPerChar).pattern = add_text(ir, "(?<=a)b"); }, U,
     "unsupported regex construct", "look-behind"},
    {"charset 0 pattern with a nested look-ahead",
     [](SchemaIR& ir) { payload<node::String>(ir, kBody).pattern = add_text(ir, "^(?=(?=a))b"); },
     U, "unsupported regex construct", "non-leading or nested look-ahead"},
    {"charset 0 pattern malformed",
     [](SchemaIR& ir) { payload<node::String>(ir, kBody).pattern = add_text(ir, "(a"); }, M,
     "malformed regex syntax", "unclosed parenthesis"},
    {"string maxLength below minLength",
     [](SchemaIR& ir) {
       auto& s = payload<node::String>(ir, kPerChar);
       s.min_length = 4;
       // A maximum below the minimum is refused; equal bounds pass, as a pass case shows.
       s.max_length = 3;
     },
     M, "string maxLength is less than minLength"},
    {"integer maximum below minimum",
     [](SchemaIR& ir) { payload<node::Integer>(ir, kInt).maximum = -6; }, M,
     "integer maximum is less than minimum"},
    {"integer multipleOf 0", [](SchemaIR& ir) { payload<node::Integer>(ir, kInt).multiple_of = 0; },
     M, "multipleOf must be a positive integer"},
    {"number 1 to 1 with an exclusive minimum",
     [](SchemaIR& ir) {
       auto& n = payload<node::Number>(ir, kNum);
       // Mantissa 1 at scale 0 and mantissa 10 at scale 1 are both the value 1, so the bounds are
       // equal despite different spellings.
       n.minimum = NumberBound{1, 0, true};
       // Either bound being exclusive empties the range, so this fails; the pass case with both
       // inclusive succeeds.
       n.maximum = NumberBound{10, 1, false};
     },
     M, "number maximum is not above minimum"},
    {"number 1 to 1 with an exclusive maximum",
     [](SchemaIR& ir) {
       auto& n = payload<node::Number>(ir, kNum);
       n.minimum = NumberBound{1, 0, false};
       n.maximum = NumberBound{1, 0, true};
     },
     M, "number maximum is not above minimum"},
    {"number maximum below minimum",
     [](SchemaIR& ir) {
       // Mantissa 149 at scale 2 is 1.49, which the test expects to lie below the fixture's
       // minimum.
       payload<node::Number>(ir, kNum).maximum = NumberBound{149, 2, false};
     },
     M, "number maximum is not above minimum"},
    {"number multipleOf mantissa 0",
     [](SchemaIR& ir) {
       // A zero mantissa is zero at any scale.
       payload<node::Number>(ir, kNum).multiple_of = DecimalMultiple{0, 3};
     },
     M, "multipleOf must be positive"},
    {"number lexeme past the blob",
     [](SchemaIR& ir) { payload<node::NumberLexeme>(ir, kLexeme).pattern = past_blob(ir); }, M,
     "lexical number pattern out of range"},
    {"number lexeme with a caret",
     [](SchemaIR& ir) {
       // Unlike body patterns, a number lexeme pattern may not carry a caret anchor; the result is
       // Unsupported, not Malformed.
       payload<node::NumberLexeme>(ir, kLexeme).pattern = add_text(ir, "^-?[0-9]+");
     },
     U, "explicit anchors are not allowed"},
    {"number lexeme with a trailing escape",
     [](SchemaIR& ir) { payload<node::NumberLexeme>(ir, kLexeme).pattern = add_text(ir, "1\\"); },
     M, "malformed regex syntax", "trailing regex escape"},
    {"enum run past the literals",
     [](SchemaIR& ir) {
       // The literal table holds three entries, and this run ends at 4, one past it.
       payload<node::Enum>(ir, kEnum).literals = {1, 3};
     },
     M, "enum literal run out of range"},
    {"enum run whose end wraps 32 bits",
     [](SchemaIR& ir) {
       // 2 + 0xFFFFFFFF would wrap to 1 in 32 bits; the test expects the run to be refused.
       payload<node::Enum>(ir, kEnum).literals = {2, 0xFFFFFFFFu};
     },
     M, "enum literal run out of range"},
    {"empty enum",
     [](SchemaIR& ir) {
       // The start is in range but the count is 0, so the empty-enum rule is the one that fires.
       payload<node::Enum>(ir, kEnum).literals = {1, 0};
     },
     M, "an enum must have at least one value"},
    {"enum out of order", [](SchemaIR& ir) { std::swap(ir.literals[0], ir.literals[2]); }, M,
     "enum values must be canonically sorted and unique"},
    {"enum with a repeated value", [](SchemaIR& ir) { ir.literals[2] = ScalarLit::integer(1); }, M,
     "enum values must be canonically sorted and unique"},
    {"array item not a back-edge",
     [](SchemaIR& ir) { payload<node::Array>(ir, kArray).items.schema = kArray; }, M,
     "array item is not a back-edge"},
    {"array maxItems below minItems",
     [](SchemaIR& ir) { payload<node::Array>(ir, kArray).min_items = 4; }, M,
     "array maxItems is less than minItems"},
    {"array contains schema not a back-edge",
     [](SchemaIR& ir) { payload<node::Array>(ir, kArray).contains->schema = kRoot; }, M,
     "array contains schema is not a back-edge"},
    {"tuple prefix past node_refs",
     [](SchemaIR& ir) {
       // The run starts at the end of node_refs, so its single entry is one past it.
       payload<node::Tuple>(ir, kTuple).prefix = {static_cast<std::uint32_t>(ir.node_refs.size()),
                                                  1};
     },
     M, "tuple prefix run out of range"},
    {"tuple without prefix",
     [](SchemaIR& ir) { payload<node::Tuple>(ir, kTuple).prefix.count = 0; }, M,
     "a tuple must have at least one prefix position"},
    {"tuple prefix entry not a back-edge",
     [](SchemaIR& ir) { ir.node_refs[payload<node::Tuple>(ir, kTuple).prefix.start + 1] = kTuple; },
     M, "tuple prefix element is not a back-edge"},
    {"tuple tail not a back-edge",
     [](SchemaIR& ir) { payload<node::Tuple>(ir, kTuple).tail = kRes1Root; }, M,
     "tuple tail is not a back-edge"},
    {"tuple maxItems below minItems",
     [](SchemaIR& ir) { payload<node::Tuple>(ir, kTuple).max_items = 0; }, M,
     "tuple maxItems is less than minItems"},
    {"closed tuple minItems past the prefix",
     [](SchemaIR& ir) {
       auto& t = payload<node::Tuple>(ir, kTuple);
       // Removing the tail closes the tuple.
       t.tail.reset();
       // 3 exceeds the prefix of 2. The pass case with minItems 2 shows that equality is accepted.
       t.min_items = 3;
     },
     M, "closed tuple minItems exceeds the prefix length"},
    {"tuple contains schema not a back-edge",
     [](SchemaIR& ir) {
       // A contains schema that is the tuple itself is not a back-edge. The schema policy must be
       // Schema for the id to count at all.
       payload<node::Tuple>(ir, kTuple).contains =
           ContainsConstraint{ContainsPolicy::Schema, kTuple, 1, std::nullopt};
     },
     M, "tuple contains schema is not a back-edge"},
    {"object field run past props",
     [](SchemaIR& ir) { payload<node::Object>(ir, kObject).fields.start = 0xFFFFFFFFu; }, M,
     "object field run out of range"},
    {"object field name past the blob",
     [](SchemaIR& ir) {
       ir.props[payload<node::Object>(ir, kObject).fields.start + 1].name = past_blob(ir);
     },
     M, "object field name out of range"},
    {"object field name twice (distinct references, equal bytes)",
     [](SchemaIR& ir) {
       // A new reference with the same bytes as the first field's name: duplicates are found by
       // bytes, not by StrRef.
       ir.props[payload<node::Object>(ir, kObject).fields.start + 1].name = add_text(ir, "a");
     },
     M, "duplicate object key"},
    {"object field value not a back-edge",
     [](SchemaIR& ir) {
       // A field value equal to its own node id is not a back-edge.
       ir.props[payload<node::Object>(ir, kObject).fields.start].value = kObject;
     },
     M, "object field value is not a back-edge"},
    {"required width differs from field count",
     [](SchemaIR& ir) { payload<node::Object>(ir, kObject).required.bit_count = 3; }, M,
     "required bitset width does not match field count"},
    {"required word past the arena",
     [](SchemaIR& ir) { payload<node::Object>(ir, kObject).required.first_word = 2; }, M,
     "required bitset out of range"},
    {"required padding bit set", [](SchemaIR& ir) { ir.required_words[0] = 0b101; }, M,
     "required bitset has non-zero padding bits"},
    {"dependentSchemas run past props",
     [](SchemaIR& ir) { payload<node::Object>(ir, kObject).dependent_schemas.count = 0xFFFFFFFFu; },
     M, "dependentSchemas prop run out of range"},
    {"dependentSchemas key past the blob",
     [](SchemaIR& ir) {
       ir.props[payload<node::Object>(ir, kObject).dependent_schemas.start].name = past_blob(ir);
     },
     M, "dependentSchemas key out of range"},
    {"dependentSchemas key twice",
     [](SchemaIR& ir) {
       // Both dependentSchemas keys are "k", appended as fresh props, so the uniqueness rule
       // fires.
       payload<node::Object>(ir, kObject).dependent_schemas =
           add_props(ir, {{"k", kNull}, {"k", kBool}});
     },
     M, "duplicate dependentSchemas key"},
    {"dependentSchemas value not a back-edge",
     [](SchemaIR& ir) {
       ir.props[payload<node::Object>(ir, kObject).dependent_schemas.start].value = kObject;
     },
     M, "dependentSchemas value is not a back-edge"},
    {"dependentRequired run past the pairs",
     [](SchemaIR& ir) {
       // The pair table holds three entries, and this run ends at 4.
       payload<node::Object>(ir, kObject).dependent_required = {3, 1};
     },
     M, "dependentRequired pair run out of range"},
    {"dependentRequired trigger past the blob",
     [](SchemaIR& ir) { ir.dependent_required[0].trigger = past_blob(ir); }, M,
     "dependentRequired trigger out of range"},
    {"dependentRequired name past the blob",
     [](SchemaIR& ir) { ir.dependent_required[2].required_name = past_blob(ir); }, M,
     "dependentRequired required name out of range"},
    {"dependentRequired pair twice",
     [](SchemaIR& ir) {
       // The first and third pairs are equal. They need not be adjacent for the duplicate to be
       // found.
       payload<node::OpenObject>(ir, kOpen).dependent_required =
           add_pairs(ir, {{"a", "b"}, {"c", "d"}, {"a", "b"}});
     },
     M, "duplicate dependentRequired pair"},
    {"open object property run past props",
     [](SchemaIR& ir) { payload<node::OpenObject>(ir, kOpen).properties.count = 99; }, M,
     "open object known props out of range"},
    {"open object property name past the blob",
     [](SchemaIR& ir) {
       ir.props[payload<node::OpenObject>(ir, kOpen).properties.start].name = past_blob(ir);
     },
     M, "open object field name out of range"},
    {"open object property twice",
     [](SchemaIR& ir) {
       auto& o = payload<node::OpenObject>(ir, kOpen);
       // The two properties share the name "c".
       o.properties = add_props(ir, {{"c", kBody}, {"c", kBool}});
       // The width is set to match the two properties, so the bitset check passes and the
       // duplicate is the only fault.
       o.required.bit_count = 2;
     },
     M, "duplicate object key"},
    {"open object property value not a back-edge",
     [](SchemaIR& ir) {
       ir.props[payload<node::OpenObject>(ir, kOpen).properties.start].value = kRoot;
     },
     M, "open object field value is not a back-edge"},
    {"open object required width",
     [](SchemaIR& ir) { payload<node::OpenObject>(ir, kOpen).required.bit_count = 0; }, M,
     "required bitset width does not match field count"},
    {"open object pattern run past props",
     [](SchemaIR& ir) { payload<node::OpenObject>(ir, kOpen).pattern_properties.start = 99; }, M,
     "open object pattern props out of range"},
    {"open object pattern regex past the blob",
     [](SchemaIR& ir) {
       ir.props[payload<node::OpenObject>(ir, kOpen).pattern_properties.start].name = past_blob(ir);
     },
     M, "open object pattern regex out of range"},
    {"open object pattern with a backreference",
     [](SchemaIR& ir) {
       // A numeric backreference is Unsupported, and the observed field names the construct.
       ir.props[payload<node::OpenObject>(ir, kOpen).pattern_properties.start].name =
           add_text(ir, "(a)\\1");
     },
     U, "unsupported regex construct", "numeric backreference"},
    {"open object pattern value not a back-edge",
     [](SchemaIR& ir) {
       ir.props[payload<node::OpenObject>(ir, kOpen).pattern_properties.start].value = kOpen;
     },
     M, "open object pattern value is not a back-edge"},
    {"open object additional schema not a back-edge",
     [](SchemaIR& ir) { payload<node::OpenObject>(ir, kOpen).additional.schema = kOpen; }, M,
     "open object additional schema is not a back-edge"},
    {"open object propertyNames not a back-edge",
     [](SchemaIR& ir) { payload<node::OpenObject>(ir, kOpen).property_names = kOpen + 1; }, M,
     "open object propertyNames schema is not a back-edge"},
    {"open object maxProperties below minProperties",
     [](SchemaIR& ir) { payload<node::OpenObject>(ir, kOpen).min_properties = 3; }, M,
     "open object maxProperties is less than minProperties"},
    {"open object dependentSchemas value not a back-edge",
     [](SchemaIR& ir) {
       payload<node::OpenObject>(ir, kOpen).dependent_schemas = add_props(ir, {{"x", kRoot}});
     },
     M, "dependentSchemas value is not a back-edge"},
    {"open object dependentRequired run past the pairs",
     [](SchemaIR& ir) { payload<node::OpenObject>(ir, kOpen).dependent_required.count = 3; }, M,
     "dependentRequired pair run out of range"},
    {"union run past node_refs",
     [](SchemaIR& ir) { payload<node::Union>(ir, kUnion).branches.count = 0xFFFFFFFFu; }, M,
     "union branch run out of range"},
    {"empty union", [](SchemaIR& ir) { payload<node::Union>(ir, kUnion).branches.count = 0; }, M,
     "a type union must have at least one branch"},
    {"union branch not a back-edge",
     [](SchemaIR& ir) { ir.node_refs[payload<node::Union>(ir, kUnion).branches.start] = kUnion; },
     M, "union branch is not a back-edge"},
    {"intersection run past node_refs",
     [](SchemaIR& ir) { payload<node::Intersection>(ir, kInter).branches.start = 0xFFFFFFF0u; }, M,
     "intersection branch run out of range"},
    {"empty intersection",
     [](SchemaIR& ir) { payload<node::Intersection>(ir, kInter).branches.count = 0; }, M,
     "an intersection must have at least one branch"},
    {"intersection branch not a back-edge",
     [](SchemaIR& ir) {
       // Only the second branch is broken, so every position in the run is checked, not just the
       // first.
       ir.node_refs[payload<node::Intersection>(ir, kInter).branches.start + 1] = kRoot;
     },
     M, "intersection branch is not a back-edge"},
    {"exactly-one run past node_refs",
     [](SchemaIR& ir) { payload<node::ExactlyOne>(ir, kOne).branches.count = 999; }, M,
     "exactly-one branch run out of range"},
    {"empty exactly-one",
     [](SchemaIR& ir) { payload<node::ExactlyOne>(ir, kOne).branches.count = 0; }, M,
     "an exactly-one must have at least one branch"},
    {"exactly-one branch not a back-edge",
     [](SchemaIR& ir) { ir.node_refs[payload<node::ExactlyOne>(ir, kOne).branches.start] = kOne; },
     M, "exactly-one branch is not a back-edge"},
    {"not pointing at itself", [](SchemaIR& ir) { payload<node::Not>(ir, kNot).child = kNot; }, M,
     "not target is not a back-edge"},
    {"ref slot past the targets", [](SchemaIR& ir) { payload<node::Ref>(ir, kRef).slot = 1; }, M,
     "ref names a def slot out of range"},
    {"dynamic ref target out of range",
     [](SchemaIR& ir) { payload<node::DynamicRef>(ir, kDynRef).target = kRes1Root + 1; }, M,
     "dynamic reference target is out of range"},
    {"dynamic ref anchor out of range",
     [](SchemaIR& ir) { payload<node::DynamicRef>(ir, kDynRef).anchor = 3; }, M,
     "dynamic reference anchor is out of range"},
    {"dynamic ref names a static anchor",
     [](SchemaIR& ir) {
       auto& d = payload<node::DynamicRef>(ir, kDynRef);
       // Anchor 0 is in a static run, so a dynamic reference may not name it.
       d.anchor = 0;
       // The target is changed as well, so that the static anchor is the fault reported rather
       // than a target mismatch.
       d.target = kNull;
     },
     M, "dynamic reference names an anchor that is not dynamic"},
    {"dynamic ref target differs from the anchor's",
     [](SchemaIR& ir) { payload<node::DynamicRef>(ir, kDynRef).target = kNever; }, M,
     "dynamic reference target disagrees with its initial anchor"},
    {"dynamic ref through a Ref whose slot targets another node",
     [](SchemaIR& ir) { payload<node::DynamicRef>(ir, kDynRef).target = kRef; }, M,
     "dynamic reference target disagrees with its initial anchor"},
    {"unevaluated inner not a back-edge",
     [](SchemaIR& ir) { payload<node::Unevaluated>(ir, kUneval).inner = kUneval; }, M,
     "unevaluated child is not a back-edge"},
    {"unevaluated schema not a back-edge",
     [](SchemaIR& ir) { payload<node::Unevaluated>(ir, kUneval).schema = kRoot; }, M,
     "unevaluated child is not a back-edge"},
    {"unsupported keyword past the blob",
     [](SchemaIR& ir) {
       payload<node::Unsupported>(ir, kUnsup).keyword = past_blob(ir);
       // Clearing the diagnostics leaves the node's own keyword reference as the only fault.
       ir.diagnostics.clear();
     },
     M, "unsupported keyword reference out of range"},
};

const PassCase kNodesPass[] = {
    {"charset 0 pattern with leading look-aheads",
     [](SchemaIR& ir) {
       // Body patterns (charset 0) accept leading look-aheads and explicit anchors.
       payload<node::String>(ir, kBody).pattern = add_text(ir, "^(?=a)(?!b)c$");
     }},
    {"charset 0 pattern with anchors is not scanned for them",
     [](SchemaIR& ir) { payload<node::String>(ir, kBody).pattern = add_text(ir, "^a$"); }},
    {"charset 2 empty pattern",
     [](SchemaIR& ir) { payload<node::String>(ir, kPerChar).pattern = add_text(ir, ""); }},
    {"charset 2 anchors inside a class or escaped",
     [](SchemaIR& ir) {
       // A dollar sign or caret inside a class, or escaped, is not an anchor, and a caret that
       // negates a class is not one either.
       payload<node::String>(ir, kPerChar).pattern = add_text(ir, "[$^]|\\$|[^a]");
     }},
    {"string bounds equal",
     [](SchemaIR& ir) {
       auto& s = payload<node::String>(ir, kPerChar);
       // Equal length bounds are accepted.
       s.min_length = 3;
       s.max_length = 3;
     }},
    {"integer bounds equal", [](SchemaIR& ir) { payload<node::Integer>(ir, kInt).maximum = -5; }},
    {"number 1 to 1 inclusive, written 1 and 1.0",
     [](SchemaIR& ir) {
       auto& n = payload<node::Number>(ir, kNum);
       n.minimum = NumberBound{1, 0, false};
       n.maximum = NumberBound{10, 1, false};
     }},
    {"number with only an exclusive minimum",
     [](SchemaIR& ir) {
       auto& n = payload<node::Number>(ir, kNum);
       n.minimum = NumberBound{1, 0, true};
       n.maximum.reset();
     }},
    {"array and tuple maxItems equal minItems",
     [](SchemaIR& ir) {
       // Each change is set to meet the other bound already in the fixture, which the test expects
       // to be accepted.
       payload<node::Array>(ir, kArray).min_items = 3;
       payload<node::Tuple>(ir, kTuple).max_items = 1;
     }},
    {"closed tuple minItems equal to the prefix",
     [](SchemaIR& ir) {
       auto& t = payload<node::Tuple>(ir, kTuple);
       t.tail.reset();
       // Equal to the prefix count of 2, which passes for a closed tuple.
       t.min_items = 2;
     }},
    {"dependentRequired pairs unsorted",
     [](SchemaIR& ir) {
       // dependentRequired pairs are unique but need not be sorted.
       payload<node::OpenObject>(ir, kOpen).dependent_required =
           add_pairs(ir, {{"c", "d"}, {"a", "c"}, {"a", "b"}});
     }},
    {"the same name as trigger and as required name in different pairs",
     [](SchemaIR& ir) {
       payload<node::OpenObject>(ir, kOpen).dependent_required =
           add_pairs(ir, {{"a", "b"}, {"b", "a"}});
     }},
    {"field names and dependentSchemas names shared across one node",
     [](SchemaIR& ir) {
       payload<node::Object>(ir, kObject).dependent_schemas =
           add_props(ir, {{"a", kConst}, {"b", kNull}});
     }},
    {"dynamic ref through a later Ref whose slot targets the anchor's node",
     [](SchemaIR& ir) {
       // Appends def slot 1, which resolves to the anchor's node.
       ir.def_targets.push_back(kBool);
       // The new Ref gets the highest id, so a dynamic reference target need not be a back-edge.
       const NodeId ref = add_node(ir, node::Ref{1});
       // The target now differs from the anchor's node, yet passes because it is a Ref whose slot
       // resolves there.
       payload<node::DynamicRef>(ir, kDynRef).target = ref;
     }},
    {"open object with no additional schema and no bounds",
     [](SchemaIR& ir) {
       auto& o = payload<node::OpenObject>(ir, kOpen);
       // Under the Absent policy the stored schema id is not checked, even at the maximum value.
       o.additional = {AdditionalPolicy::Absent, 0xFFFFFFFFu};  // the id is ignored
       o.min_properties.reset();
     }},
    {"array without item schema ignores the stored id",
     [](SchemaIR& ir) {
       payload<node::Array>(ir, kArray).items = {ItemsPolicy::None, 0xFFFFFFFFu};
     }},
};

// ---- definition targets and diagnostics ---------------------------------------------------------

const FailCase kTail[] = {
    {"def target out of range", [](SchemaIR& ir) { ir.def_targets.push_back(kRes1Root + 1); }, M,
     "def target node id out of range"},
    {"three diagnostics over a cap of two",
     [](SchemaIR& ir) {
       // The cap is set to 2 and the list is grown to three copies of the first diagnostic, so the
       // count alone fails.
       ir.policy.max_diagnostics = 2;
       ir.diagnostics.push_back(ir.diagnostics[0]);
       ir.diagnostics.push_back(ir.diagnostics[0]);
     },
     ErrorCode::TooManyDiagnostics, "more diagnostics than the configured cap"},
    {"diagnostic node out of range", [](SchemaIR& ir) { ir.diagnostics[0].node = kRes1Root + 1; },
     M, "diagnostic references a node out of range"},
    {"diagnostic on a Null node", [](SchemaIR& ir) { ir.diagnostics[0].node = kNull; }, M,
     "a diagnostic must point at an Unsupported node"},
    {"diagnostic keyword with equal bytes at another offset",
     [](SchemaIR& ir) { ir.diagnostics[0].keyword = add_text(ir, "if"); }, M,
     "diagnostic keyword disagrees with its node"},
    {"diagnostic reason differs",
     [](SchemaIR& ir) { ir.diagnostics[0].reason = UnsupportedReason::ExactlyOne; }, M,
     "diagnostic reason disagrees with its node"},
    {"diagnostic pointer not UTF-8",
     [](SchemaIR& ir) { ir.diagnostics[0].pointer = add_text(ir, "/\xff"); }, M,
     "diagnostic string reference out of range"},
    {"diagnostic span backwards",
     [](SchemaIR& ir) {
       // A start past the end is refused; start equal to end passes, as a pass case shows.
       ir.diagnostics[0].span = Span{5, 4};
     },
     M, "diagnostic span start is past its end"},
};

const PassCase kTailPass[] = {
    {"two diagnostics at a cap of two",
     [](SchemaIR& ir) {
       ir.policy.max_diagnostics = 2;
       // Exactly the cap is accepted, and duplicate diagnostics are allowed.
       ir.diagnostics.push_back(ir.diagnostics[0]);
     }},
    {"an empty span",
     [](SchemaIR& ir) {
       ir.diagnostics[0].span = Span{4, 4};
     }},
    {"no diagnostics at a cap of one",
     [](SchemaIR& ir) {
       ir.policy.max_diagnostics = 1;
       // A cap of one with no diagnostics passes; only a cap of zero is refused.
       ir.diagnostics.clear();
     }},
};

// The array size is deduced, so each table can grow without other changes.
template <std::size_t N>
void run_fail_cases(const FailCase (&cases)[N]) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh fixture per case keeps mutations from piling up across cases.
    SchemaIR ir = rich_ir();
    c.mutate(ir);
    // SCOPED_TRACE above attaches the case name to any failure reported here.
    expect_error(validate_ir(ir), c);
  }
}

template <std::size_t N>
void run_pass_cases(const PassCase (&cases)[N]) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SchemaIR ir = rich_ir();
    // Pass cases use the same fresh-fixture pattern and print the formatted error when one is
    // refused.
    c.mutate(ir);
    const auto got = validate_ir(ir);
    EXPECT_TRUE(got.has_value()) << (got ? "" : fmt_engine_error(got.error()));
  }
}

TEST(ValidateIr, WholeIrChecks) {
  run_fail_cases(kWholeIr);
  run_pass_cases(kWholeIrPass);
}

TEST(ValidateIr, ResourcesAndAnchors) {
  run_fail_cases(kResources);
  run_pass_cases(kResourcesPass);
}

TEST(ValidateIr, NodeChecks) {
  run_fail_cases(kNodes);
  run_pass_cases(kNodesPass);
}

TEST(ValidateIr, DefinitionTargetsAndDiagnostics) {
  run_fail_cases(kTail);
  run_pass_cases(kTailPass);
}

// ---- order: each case breaks two checks, and the one that runs first must be reported ----------

const FailCase kFirstFailureWins[] = {
    {"max_diagnostics before the root",
     [](SchemaIR& ir) {
       ir.policy.max_diagnostics = 0;
       // The root is also out of range, but the cap check runs first.
       ir.root = 0xFFFFFFFFu;
     },
     M, "max_diagnostics must be at least one"},
    {"literal bytes before the resource table",
     [](SchemaIR& ir) {
       ir.literals.push_back(ScalarLit::str(std::string(8'388'608, 'x')));
       // The literal byte limit is checked before the resource table, even though that table is
       // empty.
       ir.resources.clear();
     },
     ErrorCode::InternalLimitExceeded, "literal string bytes"},
    {"node-to-resource length before the retrieval URI",
     [](SchemaIR& ir) {
       ir.node_resources.push_back(0);
       // The table length is checked before the retrieval URI is read.
       ir.retrieval_uri = past_blob(ir);
     },
     M, "node-to-resource table length mismatch"},
    {"retrieval URI form before node owners",
     [](SchemaIR& ir) {
       // This URI is readable but has an upper-case scheme, so its form check runs before the node
       // owners are checked.
       ir.retrieval_uri = add_text(ir, "HTTP://ex.com/root");
       ir.node_resources[kNull] = 7;
     },
     M, "resource URI is not fragmentless canonical RFC 3986 form"},
    {"node owners before resource roots",
     [](SchemaIR& ir) {
       ir.node_resources[kNull] = 7;
       // Node owners are all checked before any resource root.
       ir.resources[0].root = 0xFFFFFFFFu;
     },
     M, "node is assigned to an invalid resource"},
    {"resource 0's anchors before resource 1's root",
     [](SchemaIR& ir) {
       ir.anchors[0].name = past_blob(ir);
       // Resources are checked one at a time, including their anchors, so a fault in resource 0's
       // anchor runs before resource 1's root.
       ir.resources[1].root = 0xFFFFFFFFu;
     },
     M, "anchor name string run is invalid"},
    {"resource URI order before the anchor cursor",
     [](SchemaIR& ir) {
       // Resource 0 now sorts after resource 1 ("/t" after "/s"). The URI order is checked at
       // resource 1 before its shifted static run.
       ir.resources[0].uri = add_text(ir, "http://ex.com/t");
       ir.resources[1].static_anchors.start = 3;
     },
     M, "resource URIs are duplicate or not canonical"},
    {"anchor resource before anchor name",
     [](SchemaIR& ir) {
       // anchors[2] is resource 1's static anchor. Its owner is checked before its name.
       ir.anchors[2].resource = 0;
       ir.anchors[2].name = past_blob(ir);
     },
     M, "anchor run contains another resource"},
    {"dynamic anchor checks before the static-dynamic collision",
     [](SchemaIR& ir) {
       // anchors[1] is resource 0's dynamic anchor. Sharing the static name would be a collision,
       // but the anchor's target now belongs to resource 1, and that target check comes first.
       ir.anchors[1].name = ir.anchors[0].name;
       ir.anchors[1].target = kRes1Root;
     },
     M, "anchor target or resource is invalid"},
    {"unclaimed anchors before any node",
     [](SchemaIR& ir) {
       ir.anchors.push_back({1, add_text(ir, "z"), kRes1Root});
       // The left-over anchor record is reported before any node payload is checked.
       payload<node::StringConst>(ir, kConst).value = past_blob(ir);
     },
     M, "anchor table has unclaimed records"},
    {"the lower node id first",
     [](SchemaIR& ir) {
       payload<node::Union>(ir, kUnion).branches.count = 0;
       // The array has the lower id, so its fault is reported although the union's fault comes
       // earlier in the table.
       payload<node::Array>(ir, kArray).min_items = 9;
     },
     M, "array maxItems is less than minItems"},
    {"string pattern before string bounds",
     [](SchemaIR& ir) {
       auto& s = payload<node::String>(ir, kPerChar);
       s.pattern = add_text(ir, "(a");
       // Within one node the pattern is checked before the length bounds.
       s.min_length = 9;
     },
     M, "malformed regex syntax", "unclosed parenthesis"},
    {"tuple closed minItems before its contains schema",
     [](SchemaIR& ir) {
       auto& t = payload<node::Tuple>(ir, kTuple);
       t.tail.reset();
       t.min_items = 3;
       // The closed-tuple rule runs before the contains schema is checked.
       t.contains = ContainsConstraint{ContainsPolicy::Schema, kTuple, 1, std::nullopt};
     },
     M, "closed tuple minItems exceeds the prefix length"},
    {"object required bits before dependentSchemas",
     [](SchemaIR& ir) {
       auto& o = payload<node::Object>(ir, kObject);
       o.required.bit_count = 1;
       // The bitset width is checked before the dependentSchemas values.
       ir.props[o.dependent_schemas.start].value = kRoot;
     },
     M, "required bitset width does not match field count"},
    {"open object pattern check before the additional schema",
     [](SchemaIR& ir) {
       auto& o = payload<node::OpenObject>(ir, kOpen);
       ir.props[o.pattern_properties.start].name = add_text(ir, "(?<=a)");
       // The pattern property regexes are checked before the additional schema.
       o.additional.schema = kRoot;
     },
     U, "unsupported regex construct", "look-behind"},
    {"dynamic reference target before its anchor",
     [](SchemaIR& ir) {
       auto& d = payload<node::DynamicRef>(ir, kDynRef);
       d.target = 0xFFFFFFFFu;
       // Both ids are out of range; the target is checked first.
       d.anchor = 0xFFFFFFFFu;
     },
     M, "dynamic reference target is out of range"},
    {"nodes before definition targets",
     [](SchemaIR& ir) {
       payload<node::Not>(ir, kNot).child = kNot;
       // All nodes are checked before any def target.
       ir.def_targets[0] = 0xFFFFFFFFu;
     },
     M, "not target is not a back-edge"},
    {"definition targets before diagnostics",
     [](SchemaIR& ir) {
       ir.def_targets.push_back(0xFFFFFFFFu);
       // Def targets are checked before any diagnostic.
       ir.diagnostics[0].node = kNull;
     },
     M, "def target node id out of range"},
    {"the diagnostic count before any diagnostic",
     [](SchemaIR& ir) {
       ir.policy.max_diagnostics = 1;
       // The inserted diagnostic is garbage throughout, yet the count over the cap is reported
       // first.
       ir.diagnostics.insert(ir.diagnostics.begin(), Diagnostic{0xFFFFFFFFu, {}, {}, {}, {}});
     },
     ErrorCode::TooManyDiagnostics, "more diagnostics than the configured cap"},
    {"diagnostic keyword before its texts",
     [](SchemaIR& ir) {
       // The keyword is compared with the node before it is checked for readability, so a
       // past-the-blob keyword shows up as a disagreement.
       ir.diagnostics[0].keyword = past_blob(ir);
       ir.diagnostics[0].pointer = past_blob(ir);
     },
     M, "diagnostic keyword disagrees with its node"},
    {"diagnostic reason before its texts",
     [](SchemaIR& ir) {
       ir.diagnostics[0].reason = UnsupportedReason::Complement;
       // The reason is compared before the pointer text is checked.
       ir.diagnostics[0].pointer = past_blob(ir);
     },
     M, "diagnostic reason disagrees with its node"},
    {"diagnostic texts before its span",
     [](SchemaIR& ir) {
       ir.diagnostics[0].pointer = past_blob(ir);
       // Text readability is checked before span order.
       ir.diagnostics[0].span = Span{2, 1};
     },
     M, "diagnostic string reference out of range"},
};

TEST(ValidateIr, FirstFailedCheckWins) {
  run_fail_cases(kFirstFailureWins);
}

// Field i is required when bit i % 64 of word first_word + i / 64 is set; the words past the
// last field must be zero.
TEST(ValidateIr, RequiredWordsAtTheWordBoundary) {
  // 64 fields fill one word exactly, and 65 spill one bit into a second word.
  for (const std::uint32_t fields : {64u, 65u}) {
    SCOPED_TRACE(fields);
    SchemaIR ir;
    const NodeId leaf = add_node(ir, node::Null{});
    node::Object o;
    o.fields.start = 0;
    o.fields.count = fields;
    for (std::uint32_t i = 0; i < fields; ++i) {
      std::string name = std::to_string(i);
      // Each field gets a distinct name, so the duplicate-key rule never fires.
      name.push_back('f');
      ir.props.push_back({add_text(ir, name), leaf});
    }
    o.required = {0, fields};
    // All 64 bits of the first word are set, so every field held there is required.
    ir.required_words = {~std::uint64_t{0}};
    // With 65 fields, bit 0 of the second word is field 64; the other 63 bits are padding and stay
    // zero.
    if (fields == 65) ir.required_words.push_back(1);
    const NodeId root = add_node(ir, o);
    ir.root = root;
    // A single anonymous resource with empty anchor runs at 0 satisfies the resource checks.
    ir.resources = {{std::nullopt, root, {0, 0}, {0, 0}}};
    EXPECT_TRUE(validate_ir(ir).has_value());

    if (fields == 64) {
      // No padding to check, but a second word is not needed either: one word must suffice.
      ir.required_words.clear();
      expect_error(validate_ir(ir), {"", {}, M, "required bitset out of range"});
    } else {
      // Bit 1 of the second word would be field 65, which does not exist, so it is padding.
      ir.required_words[1] = 0b11;
      expect_error(validate_ir(ir), {"", {}, M, "required bitset has non-zero padding bits"});
      // Bit 63 of the second word is the last padding bit, and it is also refused.
      ir.required_words[1] = std::uint64_t{1} << 63;
      expect_error(validate_ir(ir), {"", {}, M, "required bitset has non-zero padding bits"});
      // One word cannot hold 65 bits, so the range check fails.
      ir.required_words.pop_back();
      expect_error(validate_ir(ir), {"", {}, M, "required bitset out of range"});
    }
  }
}

TEST(ValidateIr, CheckResourceUri) {
  EXPECT_TRUE(check_resource_uri("http://ex.com/a").has_value());
  // A bare "a" has no scheme and is refused as invalid. Each call below checks a single rule
  // through its message.
  EXPECT_EQ(check_resource_uri("a").error().message, "canonical resource URI is invalid");
  // A trailing number sign is refused even with an empty fragment.
  EXPECT_EQ(check_resource_uri("http://ex.com/A#").error().message,
            "resource URI is not fragmentless canonical RFC 3986 form");
  // This percent-escape spelling is refused as not being canonical form.
  EXPECT_EQ(check_resource_uri("http://ex.com/%7e").error().message,
            "resource URI is not fragmentless canonical RFC 3986 form");
}

// A text reference is valid exactly when str_at yields it, whether or not the blob as a whole is
// UTF-8 (the validator takes a boundary shortcut when it is).
TEST(ValidateIr, TextValidityAgreesWithStrAt) {
  // A fixed seed makes the 2,000 drawn references per blob the same on every run.
  std::mt19937_64 rng(3);
  for (const std::string_view blob : {std::string_view("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"
                                                       "b"),
                                      std::string_view("a\xc3\xa9\xff\xe2\x82\xac\xf0\x9f\x98\x80"
                                                       "b")}) {
    SchemaIR ir = single_node_ir(node::Null{});
    ir.strings = std::string(blob);
    for (int i = 0; i < 2'000; ++i) {
      // Offsets and lengths each range from 0 to size + 1, so ranges ending exactly at the end and
      // just past it are both drawn.
      StrRef ref{static_cast<std::uint32_t>(rng() % (blob.size() + 2)),
                 static_cast<std::uint32_t>(rng() % (blob.size() + 2))};
      // Every fiftieth draw uses the maximum length, so that offset + len overflows 32 bits.
      if (i % 50 == 0) ref.len = 0xFFFFFFFFu;  // offset + len wraps in 32 bits
      // The IR has one StringConst node whose reference is the only variable part, so acceptance
      // depends on that reference alone.
      ir.nodes[0] = node::StringConst{ref};
      SCOPED_TRACE(testing::Message() << ref.offset << "+" << ref.len);
      // The validator and str_at must agree on every draw, for both the fully UTF-8 blob and the
      // one with a byte that breaks UTF-8.
      EXPECT_EQ(validate_ir(ir).has_value(), ir.str_at(ref).has_value());
    }
  }
}

// Garbage in every id, run and text reference: the validator answers and never reads out of
// bounds (the sanitizer build checks the latter), and the hash stays total on what it refuses.
TEST(ValidateIr, RandomGarbageFailsClosed) {
  // Seed 42 fixes the sequence of edits.
  std::mt19937_64 rng(42);
  const auto garbage = [&]() -> std::uint32_t {
    static constexpr std::uint32_t kPicks[] = {
        0, 1, 2, 3, 7, 23, 24, 25, 64, 0x7FFFFFFF, 0x80000000u, 0xFFFFFFFEu, 0xFFFFFFFFu};
    // One quarter of draws are fully random; the rest come from the table of small and 32-bit
    // boundary values.
    return rng() % 4 == 0 ? static_cast<std::uint32_t>(rng()) : kPicks[rng() % std::size(kPicks)];
  };
  // Only one of start or count changes per call.
  const auto scramble_run = [&](velquarix::Run& r) { (rng() % 2 ? r.start : r.count) = garbage(); };
  const auto scramble_ref = [&](StrRef& s) { (rng() % 2 ? s.offset : s.len) = garbage(); };
  const SchemaIR base = rich_ir();
  int accepted = 0;
  for (int iter = 0; iter < 8'000; ++iter) {
    SchemaIR ir = base;
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      // Eight kinds of edit; the default kind changes every id, run and reference field the picked
      // node kind has.
      switch (rng() % 8) {
        case 0:
          ir.root = garbage();
          break;
        case 1: {
          auto& res = ir.resources[rng() % ir.resources.size()];
          switch (rng() % 4) {
            case 0:
              res.root = garbage();
              break;
            case 1:
              scramble_run(res.static_anchors);
              break;
            case 2:
              scramble_run(res.dynamic_anchors);
              break;
            default:
              // Anonymous resources have no URI to scramble, so this edit leaves them unchanged.
              if (res.uri) scramble_ref(*res.uri);
              break;
          }
          break;
        }
        case 2: {
          auto& a = ir.anchors[rng() % ir.anchors.size()];
          switch (rng() % 3) {
            case 0:
              a.resource = garbage();
              break;
            case 1:
              a.target = garbage();
              break;
            default:
              scramble_ref(a.name);
              break;
          }
          break;
        }
        case 3:
          ir.node_resources[rng() % ir.node_resources.size()] = garbage();
          break;
        case 4:
          // Only the first def target and the first diagnostic are edited below, so these tables
          // must be non-empty in the fixture.
          ir.def_targets[0] = garbage();
          break;
        case 5: {
          auto& d = ir.diagnostics[0];
          switch (rng() % 3) {
            case 0:
              d.node = garbage();
              break;
            case 1:
              scramble_ref(d.pointer);
              break;
            default:
              d.span = Span{garbage(), garbage()};
              break;
          }
          break;
        }
        case 6:
          // A fully random word usually sets padding bits, or changes which fields are required.
          ir.required_words[rng() % ir.required_words.size()] = rng();
          break;
        default:
          std::visit(
              [&](auto& n) {
                using T = std::decay_t<decltype(n)>;
                // requires-expressions select fields by name, so one lambda covers every node kind
                // without listing them.
                if constexpr (requires { n.pattern; }) scramble_ref(n.pattern);
                if constexpr (requires { n.value; }) scramble_ref(n.value);
                if constexpr (requires { n.keyword; }) scramble_ref(n.keyword);
                if constexpr (requires { n.literals; }) scramble_run(n.literals);
                if constexpr (requires { n.branches; }) scramble_run(n.branches);
                if constexpr (requires { n.prefix; }) scramble_run(n.prefix);
                if constexpr (requires { n.fields; }) scramble_run(n.fields);
                if constexpr (requires { n.properties; }) scramble_run(n.properties);
                if constexpr (requires { n.pattern_properties; })
                  scramble_run(n.pattern_properties);
                if constexpr (requires { n.dependent_schemas; }) scramble_run(n.dependent_schemas);
                if constexpr (requires { n.dependent_required; })
                  scramble_run(n.dependent_required);
                // Only first_word is scrambled; the width stays as it is.
                if constexpr (requires { n.required; }) n.required.first_word = garbage();
                if constexpr (requires { n.child; }) n.child = garbage();
                if constexpr (requires { n.slot; }) n.slot = garbage();
                if constexpr (std::is_same_v<T, node::DynamicRef>) {
                  (rng() % 2 ? n.target : n.anchor) = garbage();
                }
                if constexpr (std::is_same_v<T, node::Unevaluated>) n.inner = garbage();
              },
              ir.nodes[rng() % ir.nodes.size()].payload);
          break;
      }
    }
    const auto got = validate_ir(ir);
    // Each accepted IR is counted; the final check requires fewer than half of the 8,000 edited
    // IRs to be accepted.
    if (got) ++accepted;
    (void)detail::compute_canonical_hash_uncached(ir);
  }
  // Some edits leave the IR valid (an unchanged value, a slot number that still fits); most don't.
  EXPECT_LT(accepted, 8'000 / 2);
}

}  // namespace
}  // namespace velquarix
