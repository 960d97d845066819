#pragma once
// The front end's JSON tree of one schema document, and the strict reader that builds it.
//
// What goes in: the bytes of one JSON document (RFC 8259, strictly: no comments, no trailing
// commas, no byte-order mark; escapes of unpaired surrogates and invalid UTF-8 in strings are
// refused) and two budgets, values and bytes. What comes out: a `SchemaAst` that keeps what the
// lowering needs and a general JSON library would lose: numbers as their source text, strings
// decoded to UTF-8 (NUL allowed), object members in document order with duplicate keys kept.
//
// Layout. A tree is flat: every node is a 20-byte record in one arena, and every text (number
// source, decoded string, key) is an (offset, length) run in one byte blob. The children of a
// container sit next to each other in the arena, so an element or member is found by position.
// A member's key is kept in its value's record. Releasing a tree frees two buffers, whatever its
// depth.
//
// The budgets are charged as if every string, element vector and member vector were held in a
// buffer of exactly its size: 32 bytes per stored array element, 56 per stored object member, the
// source length of a number, the decoded length of a string or key (plus one byte reserved at a
// backslash when the decoded text is full). The storage itself grows geometrically; only the
// charged figures are observable. A node is counted before anything else is read of it.
//
// Bounds: one pass over the input, no backtracking; nesting is at most `kMaxJsonNestingDepth`
// containers, kept on an explicit stack (no recursion on input shape); besides the tree, the
// reader holds one record per finished value whose container is still open. Offsets are 32-bit:
// a tree needing more than 2^32 - 1 nodes or text bytes fails like a refused reservation
// ("schema AST size overflow").
//
// Every error has stage L1 and carries no pointer, keyword or observed text; the reader stops
// at the first one and the partial tree is discarded.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/diagnostics/engine_error.hpp"

namespace velquarix {

// The six kinds of a tree node; the values are the tags.
enum class AstTag : std::uint8_t {
  Null = 0,
  Bool = 1,
  Number = 2,
  String = 3,
  Array = 4,
  Object = 5,
};

// Containers nested deeper than this are refused ("JSON nesting is too deep").
inline constexpr std::uint32_t kMaxJsonNestingDepth = 1024;
// An unlimited node or byte budget.
inline constexpr std::uint64_t kUnlimitedAstBudget = std::numeric_limits<std::uint64_t>::max();
// What one stored array element and one stored object member are charged, in bytes.
inline constexpr std::uint64_t kAstElementCharge = 32;
inline constexpr std::uint64_t kAstMemberCharge = 56;

namespace detail {

// One node of the arena. For Number and String, (a, b) is the text's (offset, length) in the
// blob; for Array and Object, (a, b) is the (first index, count) of the children in the arena.
// When the node is the value of an object member, (key_offset, key_length) is the member's key.
struct AstRecord {
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  std::uint32_t key_offset = 0;
  std::uint32_t key_length = 0;
  AstTag tag = AstTag::Null;
  bool boolean = false;
};

// The immutable storage of one tree. Owned through a pointer, so views into it stay valid when
// the owning `SchemaAst` is moved.
struct AstStore {
  AstRecord* nodes = nullptr;  // malloc'd, freed by the destructor
  char* blob = nullptr;        // malloc'd, freed by the destructor
  std::uint32_t node_count = 0;
  std::uint32_t root = 0;
  std::size_t blob_size = 0;

  AstStore() = default;
  AstStore(const AstStore&) = delete;
  AstStore& operator=(const AstStore&) = delete;
  ~AstStore();
};

}  // namespace detail

// One object member: its decoded key and its value.
struct AstMember;

// A view of one node of a `SchemaAst`. Cheap to copy; valid while the tree lives.
class AstNode {
 public:
  AstNode() = default;

  [[nodiscard]] AstTag tag() const noexcept { return rec().tag; }
  [[nodiscard]] bool is_null() const noexcept { return tag() == AstTag::Null; }
  [[nodiscard]] bool is_bool() const noexcept { return tag() == AstTag::Bool; }
  [[nodiscard]] bool is_number() const noexcept { return tag() == AstTag::Number; }
  [[nodiscard]] bool is_string() const noexcept { return tag() == AstTag::String; }
  [[nodiscard]] bool is_array() const noexcept { return tag() == AstTag::Array; }
  [[nodiscard]] bool is_object() const noexcept { return tag() == AstTag::Object; }

  // The value of a Bool node; false for every other kind.
  [[nodiscard]] bool bool_value() const noexcept { return rec().boolean; }
  // The source text of a Number node or the decoded text of a String node; empty otherwise.
  [[nodiscard]] std::string_view text() const noexcept {
    const auto& r = rec();
    if (r.tag != AstTag::Number && r.tag != AstTag::String) return {};
    return {store_->blob + r.a, r.b};
  }
  // Number of elements of an Array or members of an Object; 0 for scalars.
  [[nodiscard]] std::size_t size() const noexcept {
    const auto& r = rec();
    return r.tag == AstTag::Array || r.tag == AstTag::Object ? r.b : 0;
  }

  // Element i of an Array, or the value of member i of an Object (i < size()).
  [[nodiscard]] AstNode child(std::size_t i) const noexcept {
    return AstNode(store_, rec().a + static_cast<std::uint32_t>(i));
  }
  // Member i of an Object (i < size()).
  [[nodiscard]] inline AstMember member(std::size_t i) const noexcept;
  // The key of the member whose value this node is; empty for a node that is not a member value.
  [[nodiscard]] std::string_view member_key() const noexcept {
    const auto& r = rec();
    return {store_->blob + r.key_offset, r.key_length};
  }
  // Identifies this node among the nodes of every live tree (tree storage, node index).
  [[nodiscard]] std::pair<const void*, std::uint32_t> identity() const noexcept {
    return {store_, index_};
  }

  class ElementRange;
  class MemberRange;
  // The elements of an Array in order; empty for every other kind.
  [[nodiscard]] inline ElementRange elements() const noexcept;
  // The members of an Object in document order, duplicates included; empty for other kinds.
  [[nodiscard]] inline MemberRange members() const noexcept;

  // True when both views name the same node of the same tree.
  friend bool operator==(const AstNode& a, const AstNode& b) noexcept {
    return a.store_ == b.store_ && a.index_ == b.index_;
  }

 private:
  friend class SchemaAst;
  AstNode(const detail::AstStore* store, std::uint32_t index) noexcept
      : store_(store), index_(index) {}
  [[nodiscard]] const detail::AstRecord& rec() const noexcept { return store_->nodes[index_]; }

  const detail::AstStore* store_ = nullptr;
  std::uint32_t index_ = 0;
};

struct AstMember {
  std::string_view key;
  AstNode value;
};

AstMember AstNode::member(std::size_t i) const noexcept {
  const AstNode value = child(i);
  return {value.member_key(), value};
}

// Random-access iteration over consecutive children, yielding `AstNode` or `AstMember`.
namespace detail {
template <class T>
class AstChildIterator {
 public:
  using iterator_category = std::random_access_iterator_tag;
  using value_type = T;
  using difference_type = std::ptrdiff_t;
  using reference = T;
  using pointer = void;

  AstChildIterator() = default;
  AstChildIterator(AstNode parent, std::size_t i) noexcept : parent_(parent), i_(i) {}
  T operator*() const noexcept {
    if constexpr (std::is_same_v<T, AstMember>) {
      return parent_.member(i_);
    } else {
      return parent_.child(i_);
    }
  }
  T operator[](difference_type n) const noexcept { return *(*this + n); }
  AstChildIterator& operator++() noexcept { return ++i_, *this; }
  AstChildIterator operator++(int) noexcept { return {parent_, i_++}; }
  AstChildIterator& operator--() noexcept { return --i_, *this; }
  AstChildIterator operator--(int) noexcept { return {parent_, i_--}; }
  AstChildIterator& operator+=(difference_type n) noexcept { return i_ += n, *this; }
  AstChildIterator& operator-=(difference_type n) noexcept { return i_ -= n, *this; }
  friend AstChildIterator operator+(AstChildIterator it, difference_type n) noexcept {
    return it += n;
  }
  friend AstChildIterator operator+(difference_type n, AstChildIterator it) noexcept {
    return it += n;
  }
  friend AstChildIterator operator-(AstChildIterator it, difference_type n) noexcept {
    return it -= n;
  }
  friend difference_type operator-(const AstChildIterator& a, const AstChildIterator& b) noexcept {
    return static_cast<difference_type>(a.i_) - static_cast<difference_type>(b.i_);
  }
  friend bool operator==(const AstChildIterator& a, const AstChildIterator& b) noexcept {
    return a.i_ == b.i_;
  }
  friend auto operator<=>(const AstChildIterator& a, const AstChildIterator& b) noexcept {
    return a.i_ <=> b.i_;
  }

 private:
  AstNode parent_;
  std::size_t i_ = 0;
};

template <class T>
class AstChildRange {
 public:
  AstChildRange(AstNode parent, std::size_t n) noexcept : parent_(parent), n_(n) {}
  [[nodiscard]] AstChildIterator<T> begin() const noexcept { return {parent_, 0}; }
  [[nodiscard]] AstChildIterator<T> end() const noexcept { return {parent_, n_}; }
  [[nodiscard]] std::size_t size() const noexcept { return n_; }
  [[nodiscard]] bool empty() const noexcept { return n_ == 0; }
  [[nodiscard]] T operator[](std::size_t i) const noexcept { return begin()[i]; }

 private:
  AstNode parent_;
  std::size_t n_;
};
}  // namespace detail

class AstNode::ElementRange : public detail::AstChildRange<AstNode> {
  using AstChildRange::AstChildRange;
};
class AstNode::MemberRange : public detail::AstChildRange<AstMember> {
  using AstChildRange::AstChildRange;
};

AstNode::ElementRange AstNode::elements() const noexcept {
  return {*this, is_array() ? size() : 0};
}
AstNode::MemberRange AstNode::members() const noexcept {
  return {*this, is_object() ? size() : 0};
}

// The tree of one document: owns every node and text; move-only. Views (`AstNode`) taken from it
// stay valid when it is moved and die with it.
class SchemaAst {
 public:
  SchemaAst() = default;  // no tree; root() must not be called
  explicit SchemaAst(std::unique_ptr<detail::AstStore> store) noexcept : store_(std::move(store)) {}

  [[nodiscard]] bool has_value() const noexcept { return store_ != nullptr; }
  [[nodiscard]] AstNode root() const noexcept { return AstNode(store_.get(), store_->root); }
  // Nodes held (every value of the document) and text bytes held, for statistics and tests.
  [[nodiscard]] std::size_t node_count() const noexcept { return store_ ? store_->node_count : 0; }
  [[nodiscard]] std::size_t text_bytes() const noexcept { return store_ ? store_->blob_size : 0; }

 private:
  std::unique_ptr<detail::AstStore> store_;
};

// The state of one read. Budgets default to unlimited; `depth` counts the open containers.
struct JsonReaderState {
  std::string_view input;
  std::size_t position = 0;
  std::uint64_t nodes_used = 0;
  std::uint64_t bytes_used = 0;
  std::uint64_t node_budget = kUnlimitedAstBudget;
  std::uint64_t byte_budget = kUnlimitedAstBudget;
  std::uint32_t depth = 0;
};

// A whole document read: its root and what it was charged.
struct ParsedDocument {
  SchemaAst root;
  std::uint64_t nodes_used = 0;
  std::uint64_t bytes_used = 0;
};

// Reads one value starting exactly at `state.position` (no whitespace is skipped before it) and
// leaves the position just after it, charging `state`'s counters.
[[nodiscard]] Result<SchemaAst> parse_value(JsonReaderState& state);

// Reads one whole document: whitespace, one value, whitespace, and nothing else.
[[nodiscard]] Result<ParsedDocument> parse_document(std::string_view bytes,
                                                    std::uint64_t node_budget,
                                                    std::uint64_t byte_budget);

// JSON whitespace: space, tab, line feed and carriage return.
[[nodiscard]] constexpr bool is_json_whitespace(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace velquarix
