#include "core/ir/canonical_hash.hpp"

#include <gtest/gtest.h>

#include <array>
#include <barrier>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/ir/validate_ir.hpp"
#include "tests/core/ir/ir_fixture.hpp"

namespace velquarix {
namespace {

using namespace testing_ir;  // NOLINT

std::string hash_hex(const SchemaIR& ir) {
  return to_hex(compute_canonical_hash(ir));
}

// The program byte stream of an IR with one node (digest `d0`), no definition targets, the default
// options (closure 3, format assertion off, unsupported policy 0, max_diagnostics 8192), no
// retrieval URI and one anonymous resource rooted at node 0 without anchors.
std::string one_node_program(const Digest32& d0) {
  std::string s = "VQIR-ir-v";
  s += std::string("\x06\x00", 2);                         // ir_version u16
  s.append(reinterpret_cast<const char*>(d0.data()), 32);  // root digest
  s += std::string(8, '\0');                               // 0 definition targets
  s += std::string("\x03\x00\x00", 3);                     // closure, format, unsupported
  s += std::string("\x00\x20\x00\x00", 4);                 // max_diagnostics 8192
  s += std::string(1, '\0');                               // no retrieval URI
  s += std::string("\x01\0\0\0\0\0\0\0", 8);               // 1 resource
  s += std::string(1, '\0');                               //   no URI
  s += std::string(4, '\0');                               //   root 0
  s += std::string(1, '\0') + std::string(8, '\0');        //   static run: 0x00, count 0
  s += std::string(1, '\x01') + std::string(8, '\0');      //   dynamic run: 0x01, count 0
  s += std::string("\x01\0\0\0\0\0\0\0", 8);               // node_resources length 1
  s += std::string(4, '\0');                               //   node 0 in resource 0
  return s;
}

TEST(CanonicalHash, GoldenOneNullNode) {
  const SchemaIR ir = single_node_ir(node::Null{});
  ASSERT_TRUE(validate_ir(ir).has_value());
  // Node 0 is the single tag byte 0x00; the program stream is one_node_program (102 bytes).
  const Digest32 d0 = blake3_digest(std::string(1, '\0'));
  EXPECT_EQ(to_hex(d0), "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213");
  const std::string program = one_node_program(d0);
  ASSERT_EQ(program.size(), 102u);
  EXPECT_EQ(to_hex(blake3_digest(program)), hash_hex(ir));
  // Golden: the same 102 bytes written out by a Python struct script and hashed with b3sum 1.2.0.
  EXPECT_EQ(hash_hex(ir), "857f143ac29f344d52fc4d1a50bf14cde4dc698268e13313b2e68e18fb86a095");
}

TEST(CanonicalHash, GoldenOneStringNode) {
  SchemaIR ir = single_node_ir(node::Null{});
  const StrRef pattern = add_text(ir, JSON_STRING_BODY_PATTERN);
  ir.nodes[0] = node::String{pattern, std::nullopt, std::nullopt, Charset::Body};
  ASSERT_TRUE(validate_ir(ir).has_value());
  // Node 0: tag 0x03, the pattern as u64 length 334 and its bytes, min_length absent 0x00,
  // max_length absent 0x00, charset 0x00.
  std::string node_bytes = "\x03";
  node_bytes += std::string("\x4e\x01\0\0\0\0\0\0", 8);  // 334 = 0x014E
  node_bytes += JSON_STRING_BODY_PATTERN;
  node_bytes += std::string(3, '\0');
  const Digest32 d0 = blake3_digest(node_bytes);
  EXPECT_EQ(to_hex(blake3_digest(one_node_program(d0))), hash_hex(ir));
  // Golden: the same byte streams written out by a Python struct script and hashed with b3sum
  // 1.2.0 (node digest ee66601d...3563b, then the program).
  EXPECT_EQ(to_hex(d0), "ee66601dbaaf0940822947ad54be0dbdf25dd53efd740cbaee7dccc90993563b");
  EXPECT_EQ(hash_hex(ir), "b5f06c068e669053a6b5789b4c700391d71f21199f3a434978c2b45e0687bef5");
}

// One golden over a node of every kind pins each kind's field order, every integer width, the
// sorted dependentRequired pairs, the anchors, the retrieval URI and the node-to-resource table.
TEST(CanonicalHash, GoldenRichIr) {
  const SchemaIR ir = rich_ir();
  ASSERT_TRUE(validate_ir(ir).has_value());
  // Golden: the node and program byte streams of rich_ir() written out field by field by a
  // Python struct script (independent of this code) and hashed with b3sum 1.2.0.
  const Digest32& h = compute_canonical_hash(ir);
  EXPECT_EQ(to_hex(h), "599289529d45baa6ee933a8819cd02880cfac60a3e01de1483558dfa40639b67");
}

TEST(CanonicalHash, EqualFieldsHashEqualWhateverTheBlobLayout) {
  const SchemaIR a = rich_ir();
  const SchemaIR b = a;  // field-by-field copy with an empty cell
  EXPECT_EQ(compute_canonical_hash(a), compute_canonical_hash(b));

  // The same texts at other blob offsets: only values count.
  SchemaIR c = rich_ir();
  c.strings.insert(0, "junk");
  const auto shift = [](StrRef& r) { r.offset += 4; };
  for (Node& n : c.nodes) {
    std::visit(
        [&](auto& x) {
          if constexpr (requires { x.pattern; }) shift(x.pattern);
          if constexpr (requires { x.value; }) shift(x.value);
          if constexpr (requires { x.keyword; }) shift(x.keyword);
        },
        n.payload);
  }
  for (auto& p : c.props) shift(p.name);
  for (auto& p : c.dependent_required) {
    shift(p.trigger);
    shift(p.required_name);
  }
  for (auto& a_ : c.anchors) shift(a_.name);
  for (auto& r : c.resources) {
    if (r.uri) shift(*r.uri);
  }
  shift(*c.retrieval_uri);
  for (auto& d : c.diagnostics) {
    shift(d.keyword);
    shift(d.pointer);
  }
  ASSERT_TRUE(validate_ir(c).has_value());
  EXPECT_EQ(compute_canonical_hash(a), compute_canonical_hash(c));
}

TEST(CanonicalHash, DiagnosticsAreNotPartOfIt) {
  const SchemaIR base = rich_ir();
  SchemaIR none = rich_ir();
  none.diagnostics.clear();
  SchemaIR more = rich_ir();
  more.diagnostics.push_back(more.diagnostics[0]);
  more.diagnostics[1].pointer = add_text(more, "/then");
  more.diagnostics[1].span = Span{1, 2};
  EXPECT_EQ(compute_canonical_hash(base), compute_canonical_hash(none));
  EXPECT_EQ(compute_canonical_hash(base), compute_canonical_hash(more));
}

TEST(CanonicalHash, DependentRequiredOrderDoesNotMatter) {
  SchemaIR sorted = rich_ir();
  SchemaIR permuted = rich_ir();
  auto& run = payload<node::OpenObject>(permuted, kOpen).dependent_required;
  std::swap(permuted.dependent_required[run.start], permuted.dependent_required[run.start + 1]);
  ASSERT_TRUE(validate_ir(permuted).has_value());
  EXPECT_EQ(compute_canonical_hash(sorted), compute_canonical_hash(permuted));

  // A pair's content still counts, and trigger and required name are not interchangeable.
  SchemaIR swapped = rich_ir();
  auto& pair = swapped.dependent_required[run.start];
  std::swap(pair.trigger, pair.required_name);
  EXPECT_NE(compute_canonical_hash(sorted), compute_canonical_hash(swapped));
}

// Every field the hash covers must move it; a field left out would let two different IRs share
// an address.
TEST(CanonicalHash, EveryCoveredFieldChangesIt) {
  using Mutate = std::function<void(SchemaIR&)>;
  const std::pair<const char*, Mutate> cases[] = {
      {"max_diagnostics", [](SchemaIR& ir) { ir.policy.max_diagnostics = 8191; }},
      {"object closure option",
       [](SchemaIR& ir) { ir.policy.object_closure = ObjectClosure::Closed; }},
      {"format assertion", [](SchemaIR& ir) { ir.policy.format_assertion = true; }},
      {"object closed by keyword vs option",
       [](SchemaIR& ir) { payload<node::Object>(ir, kObject).closure = ObjectClosure::Closed; }},
      {"root", [](SchemaIR& ir) { ir.root = kUnion; }},
      // Targets enter by digest: kNull would hash like kRes1Root (both Null).
      {"definition target", [](SchemaIR& ir) { ir.def_targets[0] = kBool; }},
      {"retrieval URI", [](SchemaIR& ir) { ir.retrieval_uri.reset(); }},
      {"resource URI", [](SchemaIR& ir) { ir.resources[1].uri = add_text(ir, "http://ex.com/t"); }},
      {"resource root", [](SchemaIR& ir) { ir.resources[0].root = kNull; }},
      {"anchor name", [](SchemaIR& ir) { ir.anchors[0].name = add_text(ir, "t"); }},
      {"anchor target", [](SchemaIR& ir) { ir.anchors[0].target = kBool; }},
      {"anchor moved from static to dynamic run",
       [](SchemaIR& ir) {
         ir.resources[1].static_anchors = {2, 0};
         ir.resources[1].dynamic_anchors = {2, 1};
       }},
      {"node owner", [](SchemaIR& ir) { ir.node_resources[kNever] = 1; }},
      {"string charset",
       [](SchemaIR& ir) { payload<node::String>(ir, kPerChar).charset = Charset::Repeated; }},
      {"string minLength absent",
       [](SchemaIR& ir) { payload<node::String>(ir, kPerChar).min_length = std::nullopt; }},
      {"integer maximum", [](SchemaIR& ir) { payload<node::Integer>(ir, kInt).maximum = 6; }},
      {"number bound exclusive",
       [](SchemaIR& ir) { payload<node::Number>(ir, kNum).maximum->exclusive = true; }},
      {"number bound scale only (same value)",
       [](SchemaIR& ir) {
         payload<node::Number>(ir, kNum).maximum = NumberBound{20, 1, false};
       }},
      {"number integer_only",
       [](SchemaIR& ir) { payload<node::Number>(ir, kNum).integer_only = true; }},
      {"enum literal", [](SchemaIR& ir) { ir.literals[2] = ScalarLit::str("b"); }},
      {"array items_keyword",
       [](SchemaIR& ir) { payload<node::Array>(ir, kArray).items_keyword = false; }},
      {"array contains maximum",
       [](SchemaIR& ir) { payload<node::Array>(ir, kArray).contains->max_contains = 5; }},
      {"tuple tail", [](SchemaIR& ir) { payload<node::Tuple>(ir, kTuple).tail = kNull; }},
      {"required bit", [](SchemaIR& ir) { ir.required_words[0] = 0b10; }},
      {"open object additional",
       [](SchemaIR& ir) {
         payload<node::OpenObject>(ir, kOpen).additional = {AdditionalPolicy::True, 0};
       }},
      {"union branch order",
       [](SchemaIR& ir) {
         auto& run = payload<node::Union>(ir, kUnion).branches;
         std::swap(ir.node_refs[run.start], ir.node_refs[run.start + 1]);
       }},
      {"a child's content",
       [](SchemaIR& ir) { ir.strings[payload<node::StringConst>(ir, kConst).value.offset] = 'x'; }},
      {"ref slot",
       [](SchemaIR& ir) {
         ir.def_targets.push_back(kRes1Root);
         payload<node::Ref>(ir, kRef).slot = 1;
       }},
      {"unsupported reason",
       [](SchemaIR& ir) {
         payload<node::Unsupported>(ir, kUnsup).reason = UnsupportedReason::Complement;
       }},
      {"enum literal kind only (Str vs Json of one text)",
       [](SchemaIR& ir) { ir.literals[2] = ScalarLit::json("a"); }},
      {"string maxLength",
       [](SchemaIR& ir) { payload<node::String>(ir, kPerChar).max_length = 4; }},
      {"integer multipleOf",
       [](SchemaIR& ir) { payload<node::Integer>(ir, kInt).multiple_of = 3; }},
      {"number multipleOf scale",
       [](SchemaIR& ir) { payload<node::Number>(ir, kNum).multiple_of->scale = 2; }},
      {"array contains policy schema to true",
       [](SchemaIR& ir) {
         payload<node::Array>(ir, kArray).contains->policy = ContainsPolicy::True;
       }},
      {"tuple minContains",
       [](SchemaIR& ir) { payload<node::Tuple>(ir, kTuple).contains->min_contains = 2; }},
      {"tuple uniqueItems",
       [](SchemaIR& ir) { payload<node::Tuple>(ir, kTuple).unique_items = true; }},
      {"open object pattern regex",
       [](SchemaIR& ir) {
         ir.props[payload<node::OpenObject>(ir, kOpen).pattern_properties.start].name =
             add_text(ir, "^y");
       }},
      {"open object propertyNames",
       [](SchemaIR& ir) { payload<node::OpenObject>(ir, kOpen).property_names = kPerChar; }},
      {"open object minProperties absent",
       [](SchemaIR& ir) { payload<node::OpenObject>(ir, kOpen).min_properties.reset(); }},
      {"dependentSchemas value",
       [](SchemaIR& ir) {
         ir.props[payload<node::Object>(ir, kObject).dependent_schemas.start].value = kNull;
       }},
      {"unevaluated kind",
       [](SchemaIR& ir) { payload<node::Unevaluated>(ir, kUneval).kind = UnevaluatedKind::Items; }},
      {"dynamic reference anchor number",
       [](SchemaIR& ir) {
         ir.anchors.push_back({1, add_text(ir, "e"), kRes1Root});
         ir.resources[1].dynamic_anchors = {3, 1};
         payload<node::DynamicRef>(ir, kDynRef).anchor = 3;
       }},
  };
  const SchemaIR base = rich_ir();
  for (const auto& [what, mutate] : cases) {
    SCOPED_TRACE(what);
    SchemaIR ir = rich_ir();
    mutate(ir);
    EXPECT_NE(hash_hex(ir), hash_hex(base));
  }
}

// On fields the validator would refuse, the hash stays total: an invalid text is fed as the empty
// text and a run outside its arena as an empty run.
TEST(CanonicalHash, InvalidTextsAndRunsAreFedEmpty) {
  SchemaIR bad_text = single_node_ir(node::Null{});
  bad_text.strings = "\xff";
  bad_text.nodes[0] = node::StringConst{StrRef{0, 1}};  // not UTF-8
  SchemaIR past_blob = bad_text;
  past_blob.nodes[0] = node::StringConst{StrRef{1, 1}};
  SchemaIR empty_text = bad_text;
  empty_text.nodes[0] = node::StringConst{StrRef{0, 0}};
  ASSERT_FALSE(validate_ir(bad_text).has_value());
  ASSERT_TRUE(validate_ir(empty_text).has_value());
  EXPECT_EQ(detail::compute_canonical_hash_uncached(bad_text),
            detail::compute_canonical_hash_uncached(empty_text));
  EXPECT_EQ(detail::compute_canonical_hash_uncached(past_blob),
            detail::compute_canonical_hash_uncached(empty_text));

  SchemaIR bad_run = single_node_ir(node::Union{velquarix::Run{0xFFFFFFFFu, 2}});
  SchemaIR empty_run = single_node_ir(node::Union{velquarix::Run{0, 0}});
  EXPECT_EQ(detail::compute_canonical_hash_uncached(bad_run),
            detail::compute_canonical_hash_uncached(empty_run));
}

TEST(CanonicalHash, NumberLexemeAndRefShareATagButNotAnInput) {
  SchemaIR lexeme = single_node_ir(node::Null{});
  const StrRef p = add_text(lexeme, "[0-9]");
  lexeme.nodes[0] = node::NumberLexeme{p};
  SchemaIR ref = single_node_ir(node::Ref{0});
  ref.def_targets = {0};
  ASSERT_TRUE(validate_ir(lexeme).has_value());
  ASSERT_TRUE(validate_ir(ref).has_value());
  EXPECT_NE(compute_canonical_hash(lexeme), compute_canonical_hash(ref));
}

TEST(CanonicalHash, ConcurrentFirstReadersComputeOnce) {
  const SchemaIR ir = rich_ir();
  ASSERT_EQ(ir.canonical_hash_cell.get(), nullptr);
  const Digest32 expected = detail::compute_canonical_hash_uncached(ir);
  const std::uint64_t before = detail::canonical_hash_computations();

  constexpr int kThreads = 16;
  std::barrier start(kThreads);
  std::array<const Digest32*, kThreads> seen{};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      seen[t] = &compute_canonical_hash(ir);
    });
  }
  for (auto& th : threads) th.join();

  EXPECT_EQ(detail::canonical_hash_computations(), before + 1);
  for (const Digest32* d : seen) {
    EXPECT_EQ(d, ir.canonical_hash_cell.get());  // one stored value, read by all
    EXPECT_EQ(*d, expected);
  }
  EXPECT_EQ(&compute_canonical_hash(ir), seen[0]);
  EXPECT_EQ(detail::canonical_hash_computations(), before + 1);
}

}  // namespace
}  // namespace velquarix
