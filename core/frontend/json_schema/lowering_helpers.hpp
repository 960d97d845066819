#pragma once
// Small readers the keyword lowering leans on: uniform Malformed errors, the pointer index of a
// self-contained document, keyword lookups, dependency lists, count keywords, exact number
// parsing, JSON values as IR literals, canonical JSON text, digit-count regex groups, the "$ref"
// texts of a schema and deep copies of a tree.
//
// Every error has stage L1. The JSON Pointers carried by errors are RFC 6901 texts built with
// `json_pointer_child`, the empty text for the document root.
//
// Trees come from the document reader, which admits at most 1,024 nesting levels; the walks here
// (index, writer, collector, clone) still keep their own explicit stacks or queues, so their
// native stack use does not grow with the depth of the tree.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/diagnostics/engine_error.hpp"
#include "core/frontend/ast.hpp"
#include "core/frontend/json_pointer.hpp"
#include "core/ir/node.hpp"
#include "core/ir/scalar_lit.hpp"
#include "core/primitives/flat_string_map.hpp"
#include "core/primitives/seeded_hash.hpp"

namespace velquarix {

// {Malformed, L1, pointer, keyword, no observed text, no limit, message}; the pointer and keyword
// are copied and always present (an empty pointer is present and empty). `message` must be
// static.
[[nodiscard]] EngineError malformed_error(std::string_view pointer, std::string_view keyword,
                                          std::string_view message);

// What the local path needs to resolve "$ref" without a resource graph.
// Maps keyed by schema text. The keys come from the caller's document, so they are hashed under
// the process's random key: a crafted document cannot pile its keys into one bucket.
using SchemaTextMap = FlatStringMap<std::string_view, AstNode>;
using SchemaTextSet = std::unordered_set<std::string, SeededStringHash, std::equal_to<>>;

// Every node of one document by its RFC 6901 pointer, but the root and a root member with the
// empty key (their pointers "" and "/" would name the root's own reference): "/a", "/a/0",
// "/a/0/x~0y"; a child "x" of the root member "" has the pointer "//x".
//
// No pointer text is kept: a pointer is followed through the tree itself, token by token (a node
// is its parent and its token), and an object of many members gets a sorted member order the
// first time a lookup passes through it (4 bytes per member, json_pointer.hpp). A text per node
// cost the sum of all pointer lengths, which a long key path above a wide object makes quadratic
// in the document's size (1 MB of document held 1 GB). The index lives no longer than the tree.
class DocumentPointerIndex {
 public:
  DocumentPointerIndex() = default;
  // May throw std::bad_alloc.
  explicit DocumentPointerIndex(AstNode root);

  // The node `pointer` names, or none: a pointer that is empty, "/", not absolute or whose
  // escapes or array indices (decimal, no leading zero) are not what the document's keys and
  // positions give, names nothing. Object keys are unique in an indexed document. May throw
  // std::bad_alloc.
  [[nodiscard]] std::optional<AstNode> find(std::string_view pointer) const;

 private:
  std::optional<AstNode> root_;
  // Member orders of the wide objects lookups passed through: a cache, filled by `find`.
  std::unique_ptr<PointerNavigationIndex> members_;
};

struct LocationIndex {
  // "$anchor" text -> the object that carries it.
  SchemaTextMap anchors;
  // Every "$id" text met (only to refuse duplicates).
  SchemaTextSet identifiers;
  // The document's nodes by pointer.
  DocumentPointerIndex pointers;
};

// Fills `index` for the tree below `node` (a document root), checking every node in document
// order and stopping at the first error. `pointer` is the RFC 6901 pointer of `node` (the empty
// text for a document root); errors are reported below it. Object checks come before the
// object's children: a key twice fails with "duplicate schema keyword" (pointer = the member's
// pointer, keyword = the key); a "$id" must be a string ("$id must be a string") not seen before
// ("duplicate $id"), an "$anchor" likewise ("$anchor must be a string", "duplicate $anchor"),
// these four with the empty pointer. A refused allocation fails with InternalLimitExceeded
// "schema location index allocation".
[[nodiscard]] Result<void> build_location_index(AstNode node, std::string_view pointer,
                                                LocationIndex& index);

// The value of the first member named `name` (byte for byte), or none.
[[nodiscard]] std::optional<AstNode> find_member(const AstNode::MemberRange& members,
                                                 std::string_view name) noexcept;
// Whether some member is named "items".
[[nodiscard]] bool has_items_member(const AstNode::MemberRange& members) noexcept;

// One trigger of "dependentRequired" (or an array entry of "dependencies") and the names it
// requires, in document order; never empty.
struct DependencyPair {
  std::string trigger;
  std::vector<std::string> names;
};
using DependencyPairs = std::vector<DependencyPair>;

// At most this many names over all triggers of one keyword.
inline constexpr std::size_t kMaxDependencyPairs = 262144;

// Reads the first "dependentRequired" member of a schema object at `pointer`; absent gives an
// empty list. A value that is not an object fails with "dependentRequired must be an object".
[[nodiscard]] Result<DependencyPairs> read_dependent_required(const AstNode::MemberRange& members,
                                                              std::string_view pointer);

// Reads the members of a dependency keyword's value (the keyword's pointer is `pointer`).
// Malformed, with the keyword: "duplicate dependency trigger", "dependency entry must be an array"
// (trigger pointer), "dependency names must be strings", "duplicate dependency name" (element
// pointer). More than `kMaxDependencyPairs` names, or no memory for the lists, fails with
// InternalLimitExceeded "dependentRequired exceeds the pair cap" without pointer or keyword.
// Triggers with an empty list are left out.
[[nodiscard]] Result<DependencyPairs> read_dependency_pairs(std::string_view keyword,
                                                            const AstNode::MemberRange& members,
                                                            std::string_view pointer);
// The same over a selection of members (the array entries of "dependencies", whose other entries
// are schemas).
[[nodiscard]] Result<DependencyPairs> read_dependency_pairs(std::string_view keyword,
                                                            std::span<const AstMember> members,
                                                            std::string_view pointer);

// The reading of a non-negative integer keyword.
struct CountValue {
  enum class Kind : std::uint8_t { Absent, Count, TooLarge };
  Kind kind = Kind::Absent;
  std::uint32_t count = 0;  // Count only

  friend bool operator==(const CountValue&, const CountValue&) = default;
};

// Reads the first member `name` of a schema object at `pointer`. A number whose value is a
// non-negative integer in any notation (3, 3.0, 30e-1, 0e1001) is a count up to 4,294,967,295 and
// too large above. Errors (Malformed at the keyword's pointer, keyword = name): "count must be a
// number", "count must be non-negative", "count must be an integer".
[[nodiscard]] Result<CountValue> parse_count_keyword(const AstNode::MemberRange& members,
                                                     std::string_view name,
                                                     std::string_view pointer);

// Whether a JSON number's value is an integer, in any notation ("3.000", "1e400", "0.0e-5").
[[nodiscard]] bool is_integral_number(std::string_view text) noexcept;

// The value of a JSON number that is an integer fitting a signed 64-bit value, in any notation;
// none otherwise. Exponents are read up to a magnitude of 1,000 (a larger one gives none) except
// that zero is zero at any exponent; leading zero digits are not significant.
[[nodiscard]] std::optional<std::int64_t> parse_integer_number(std::string_view text) noexcept;

// An exact decimal mantissa × 10^(−scale), normalised: zero has scale 0, and a mantissa with a
// positive scale never ends in the digit 0.
struct DecimalNumber {
  i128 mantissa = 0;
  std::uint32_t scale = 0;

  friend bool operator==(const DecimalNumber&, const DecimalNumber&) = default;
};

// The exact value of a JSON number, or none when it needs more than 39 significant digits (leading
// zeros do not count), its mantissa does not fit a signed 128-bit value or its scale does not fit
// 32 bits. The exponent is read as a signed 64-bit value (a larger one gives none), except that
// zero is (0, 0) at any exponent.
[[nodiscard]] std::optional<DecimalNumber> parse_decimal_number(std::string_view text) noexcept;

// A JSON value as an IR literal. The tag values 0 to 4 equal `ScalarLitKind`'s; tag 5 is a number
// that is not an integer or does not fit 64 bits.
enum class AstLiteralTag : std::uint8_t {
  Null = 0,
  Bool = 1,
  Integer = 2,
  String = 3,
  Json = 4,
  NotRepresentable = 5,
};
struct AstLiteral {
  AstLiteralTag tag = AstLiteralTag::Null;
  ScalarLit value;  // meaningful for tags 0 to 4
};

// Only a refused allocation of the text fails (InternalLimitExceeded "schema literal text
// allocation").
[[nodiscard]] Result<AstLiteral> ast_to_literal(AstNode node);

// Appends the compact JSON text of `node`: numbers as their source text, strings with
// `write_json_string`, no whitespace, object members in document order with duplicates. Only a
// refused allocation fails (InternalLimitExceeded "schema literal text allocation"); `out` then
// holds a prefix of the text.
[[nodiscard]] Result<void> write_canonical_json(AstNode node, std::string& out);

// Appends `text` as a JSON string: "\b" "\t" "\n" "\f" "\r", "\"" and "\\" escaped, every other
// byte below 0x20 as "\u00xx" in lower case, everything else (also "/", 0x7F and non-ASCII)
// unchanged. Fails like `write_canonical_json`.
[[nodiscard]] Result<void> write_json_string(std::string_view text, std::string& out);

// A digit-count keyword's range: at least `min` digits, at most `max` when present.
struct DigitRange {
  std::uint32_t min = 0;
  std::optional<std::uint32_t> max;
};

// The prefixes of the optional digit groups of a number: the fraction after a dot, and the
// exponent after "e" or "E" with an optional sign.
inline constexpr std::string_view kFractionDigitPrefix = "\\.";
inline constexpr std::string_view kExponentDigitPrefix = "[eE][+-]?";

// "(?:" prefix "[0-9]" quantifier ")?" with the quantifier "{min,}", "{min}" or "{min,max}".
[[nodiscard]] std::string digit_group_regex(std::string_view prefix, DigitRange range);

// Appends, depth first in document order, the text of every string "$ref" of the schema `node`.
// It searches schemas, not data: the values of "const", "enum", "default" and "examples" are
// skipped, as are "definitions" and "$defs" when they are keywords of a schema; the members of
// "properties", "patternProperties", "dependentSchemas" and "dependencies" are schemas whatever
// their names. Only a refused allocation fails (InternalLimitExceeded "schema reference list
// allocation").
[[nodiscard]] Result<void> collect_ref_strings(AstNode node, std::vector<std::string>& out);

// A deep copy of `node` and everything below it as a tree of its own (member order and duplicate
// keys kept; the copy's root has no member key). Only a refused allocation fails
// (InternalLimitExceeded "schema AST size overflow").
[[nodiscard]] Result<SchemaAst> clone_ast_node(AstNode node);

}  // namespace velquarix
