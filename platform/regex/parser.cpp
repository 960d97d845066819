#include "platform/regex/parser.hpp"

// One left-to-right pass. Open groups live on an explicit stack of frames; the items of the
// concatenation being read, and the finished alternatives of every open group, live on two
// shared stacks, each frame remembering where its own part begins. A node is created only when
// its children are complete, so the arena comes out in post-order.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/regex/class_sets.hpp"
#include "platform/regex/utf8.hpp"

namespace velquarix::regex::detail {
namespace {

constexpr std::uint64_t kMaxCount = std::numeric_limits<std::uint32_t>::max();
// Offsets and counts in the arena are 32-bit; a pattern this long cannot fit any NFA limit.
constexpr std::size_t kMaxPatternBytes = std::size_t{1} << 31;

[[nodiscard]] constexpr bool is_hex(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

[[nodiscard]] constexpr std::uint32_t hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint32_t>(c - 'a' + 10);
  return static_cast<std::uint32_t>(c - 'A' + 10);
}

[[nodiscard]] constexpr bool is_ascii_alnum(unsigned char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// ASCII punctuation (and the space) that a backslash makes literal. "<" and ">" stay reserved,
// as in other engines that give them a meaning after a backslash.
[[nodiscard]] constexpr bool is_escapable(unsigned char c) noexcept {
  return c >= 0x20 && c < 0x7F && !is_ascii_alnum(c) && c != '<' && c != '>';
}

// The value of a control escape letter, or -1.
[[nodiscard]] constexpr int control_escape(char c) noexcept {
  switch (c) {
    case 'a':
      return 0x07;
    case 'f':
      return 0x0C;
    case 't':
      return 0x09;
    case 'n':
      return 0x0A;
    case 'r':
      return 0x0D;
    case 'v':
      return 0x0B;
    default:
      return -1;
  }
}

// What one escape or class item denotes: a single unit, or a set already appended to a list.
struct Atom {
  bool is_set = false;
  std::uint32_t value = 0;
};

class Parser {
 public:
  Parser(std::string_view pattern, const Config& config, Ast& ast)
      : p_(pattern),
        n_(pattern.size()),
        cfg_(config),
        ast_(ast),
        unicode_(config.mode == SyntaxMode::Unicode) {}

  Result<void> run() {
    ast_.mode = cfg_.mode;
    if (n_ >= kMaxPatternBytes) {
      return std::unexpected(
          BuildError(ErrorKind::NfaSizeLimit, Phase::Parse, "", 0, cfg_.limits.nfa_bytes));
    }
    // Every character adds at most a node, an item and a few child links: room for a short
    // pattern's arena at once (the limits count sizes, not this room).
    const std::size_t room = std::min<std::size_t>(n_ + 1, 1024);
    ast_.nodes.reserve(room);
    ast_.children.reserve(room);
    zero_width_.reserve(room);
    items_.reserve(room);
    item_nest_.reserve(room);
    item_shape_.reserve(room);
    branches_.reserve(room / 4 + 1);
    while (pos_ < n_) {
      const char c = p_[pos_];
      Result<void> step;
      switch (c) {
        case '(':
          step = open_group();
          break;
        case ')':
          step = close_group();
          break;
        case '|':
          branches_.push_back(reduce_concat());
          ++pos_;
          break;
        case '*':
          step = apply_repeat(0, 0, true, pos_, pos_ + 1);
          break;
        case '+':
          step = apply_repeat(1, 0, true, pos_, pos_ + 1);
          break;
        case '?':
          step = apply_repeat(0, 1, false, pos_, pos_ + 1);
          break;
        case '{':
          step = parse_counted();
          break;
        case '[':
          step = parse_class();
          break;
        case '.':
          step = push_dot();
          ++pos_;
          break;
        case '^':
          push_item(add_node({NodeKind::LookStart}), static_cast<std::uint32_t>(frames_.size()),
                    Shape::Assertion);
          ++pos_;
          break;
        case '$':
          push_item(add_node({NodeKind::LookEnd}), static_cast<std::uint32_t>(frames_.size()),
                    Shape::Assertion);
          ++pos_;
          break;
        case '\\':
          step = parse_escape();
          break;
        default:
          step = parse_literal();
          break;
      }
      if (!step) return step;
    }
    if (!frames_.empty()) return fail("unclosed group", frames_.back().open);
    ast_.root = reduce_alternation();
    return {};
  }

 private:
  // How an item was written, for the operators that may follow it.
  enum class Shape : std::uint8_t { Plain = 0, Repetition = 1, Assertion = 2 };

  struct Frame {
    std::uint32_t item_base;
    std::uint32_t branch_base;
    std::uint32_t max_nest;
    std::size_t open;
    bool dot_all;
  };

  [[nodiscard]] std::unexpected<BuildError> fail(std::string_view detail, std::size_t at) const {
    return std::unexpected(BuildError(ErrorKind::Syntax, Phase::Parse, detail, at));
  }

  [[nodiscard]] bool starts_with(std::string_view s) const noexcept {
    return p_.substr(pos_).starts_with(s);
  }

  std::uint32_t add_node(Node node) {
    zero_width_.push_back(is_zero_width(node) ? 1 : 0);
    ast_.nodes.push_back(node);
    return static_cast<std::uint32_t>(ast_.nodes.size() - 1);
  }

  // Whether a node, whose children already exist, can match only the empty string (possibly
  // under assertions) or nothing at all. Such a node repeated any number of times, at least once,
  // denotes the node itself: at one position the assertions it holds are the same each time.
  [[nodiscard]] bool is_zero_width(const Node& node) const {
    switch (node.kind) {
      case NodeKind::Empty:
      case NodeKind::LookStart:
      case NodeKind::LookEnd:
        return true;
      case NodeKind::Bytes:
        return false;
      case NodeKind::Class:
        return node.b == 0;  // the empty set matches nothing
      case NodeKind::Concat: {
        bool all = true;
        for (std::uint32_t k = 0; k < node.b; ++k) {
          const std::uint32_t child = ast_.children[node.a + k];
          if (is_void(child)) return true;
          all = all && zero_width_[child] != 0;
        }
        return all;
      }
      case NodeKind::Alternation:
        for (std::uint32_t k = 0; k < node.b; ++k) {
          if (zero_width_[ast_.children[node.a + k]] == 0) return false;
        }
        return true;
      case NodeKind::Repeat:
        return zero_width_[node.a] != 0 || (!node.unbounded && node.c == 0);
    }
    return false;
  }

  // A class node of the empty set: no string at all.
  [[nodiscard]] bool is_void(std::uint32_t node) const {
    const Node& n = ast_.nodes[node];
    return n.kind == NodeKind::Class && n.b == 0;
  }

  void push_item(std::uint32_t node, std::uint32_t nest, Shape shape = Shape::Plain) {
    items_.push_back(node);
    item_nest_.push_back(nest);
    item_shape_.push_back(shape);
    max_nest_ = std::max(max_nest_, nest);
  }

  // An atom sits at the nesting level of the groups around it.
  void push_atom(std::uint32_t node) {
    push_item(node, static_cast<std::uint32_t>(frames_.size()));
  }

  std::uint32_t add_bytes(const std::uint8_t* data, std::size_t len) {
    const auto offset = static_cast<std::uint32_t>(ast_.bytes.size());
    ast_.bytes.insert(ast_.bytes.end(), data, data + len);
    return add_node({NodeKind::Bytes, false, offset, static_cast<std::uint32_t>(len), 0});
  }

  // A literal unit: a byte in byte mode, a scalar value (its UTF-8 bytes) in Unicode mode.
  void push_unit(std::uint32_t value) {
    std::uint8_t buf[4];
    std::size_t len = 1;
    if (unicode_) {
      len = encode_utf8(value, buf);
    } else {
      buf[0] = static_cast<std::uint8_t>(value);
    }
    push_atom(add_bytes(buf, len));
  }

  // Pushes a class node for `scratch_`, which holds normalised ranges. Equal sets share one
  // copy of their ranges, so a named set written many times (\w, \p{L}) is stored once. The
  // stored ranges of distinct sets are held to the NFA limit: a set costs about as many bytes
  // again once it is emitted, so a pattern over this bound could not be built anyway, and a
  // short text that names many large sets cannot make the parser allocate without bound.
  Result<void> push_class() {
    std::uint64_t h = 0x9E3779B97F4A7C15ULL ^ scratch_.size();
    for (const Range& r : scratch_) {
      h = (h ^ r.lo) * 0xFF51AFD7ED558CCDULL;
      h = (h ^ r.hi) * 0xC4CEB9FE1A85EC53ULL;
      h ^= h >> 32;
    }
    const auto count = static_cast<std::uint32_t>(scratch_.size());
    if (class_slots_.empty()) class_slots_.assign(16, 0);
    std::size_t mask = class_slots_.size() - 1;
    std::size_t i = h & mask;
    for (; class_slots_[i] != 0; i = (i + 1) & mask) {
      const StoredSet& stored = class_sets_[class_slots_[i] - 1];
      if (stored.hash == h && stored.count == count &&
          std::equal(scratch_.begin(), scratch_.end(), ast_.ranges.begin() + stored.offset)) {
        push_atom(add_node({NodeKind::Class, false, stored.offset, count, 0}));
        return {};
      }
    }
    if ((ast_.ranges.size() + std::uint64_t{count}) * sizeof(Range) > cfg_.limits.nfa_bytes) {
      return std::unexpected(
          BuildError(ErrorKind::NfaSizeLimit, Phase::Parse, "", 0, cfg_.limits.nfa_bytes));
    }
    const auto offset = static_cast<std::uint32_t>(ast_.ranges.size());
    ast_.ranges.insert(ast_.ranges.end(), scratch_.begin(), scratch_.end());
    class_sets_.push_back(StoredSet{h, offset, count});
    class_slots_[i] = static_cast<std::uint32_t>(class_sets_.size());
    if (class_sets_.size() * 2 > class_slots_.size()) {
      // Keep the table at most half full: twice the slots, every stored set placed again.
      class_slots_.assign(class_slots_.size() * 2, 0);
      mask = class_slots_.size() - 1;
      for (std::size_t k = 0; k < class_sets_.size(); ++k) {
        std::size_t j = class_sets_[k].hash & mask;
        while (class_slots_[j] != 0) j = (j + 1) & mask;
        class_slots_[j] = static_cast<std::uint32_t>(k + 1);
      }
    }
    push_atom(add_node({NodeKind::Class, false, offset, count, 0}));
    return {};
  }

  // "." is everything but the line feed, or everything inside "(?s:...)".
  Result<void> push_dot() {
    scratch_.clear();
    if (!dot_all_) scratch_.push_back({0x0A, 0x0A});
    complement_ranges(scratch_, cfg_.mode);
    return push_class();
  }

  std::uint32_t reduce_concat() {
    const std::size_t count = items_.size() - item_base_;
    std::uint32_t node;
    if (count == 0) {
      node = add_node({NodeKind::Empty});
    } else if (count == 1) {
      node = items_.back();
    } else {
      const auto offset = static_cast<std::uint32_t>(ast_.children.size());
      ast_.children.insert(ast_.children.end(), items_.begin() + item_base_, items_.end());
      node = add_node({NodeKind::Concat, false, offset, static_cast<std::uint32_t>(count), 0});
    }
    items_.resize(item_base_);
    item_nest_.resize(item_base_);
    item_shape_.resize(item_base_);
    return node;
  }

  std::uint32_t reduce_alternation() {
    branches_.push_back(reduce_concat());
    const std::size_t count = branches_.size() - branch_base_;
    std::uint32_t node;
    if (count == 1) {
      node = branches_.back();
    } else {
      const auto offset = static_cast<std::uint32_t>(ast_.children.size());
      ast_.children.insert(ast_.children.end(), branches_.begin() + branch_base_, branches_.end());
      node = add_node({NodeKind::Alternation, false, offset, static_cast<std::uint32_t>(count), 0});
    }
    branches_.resize(branch_base_);
    return node;
  }

  Result<void> open_group() {
    const std::size_t open = pos_;
    bool dot_all = dot_all_;
    if (starts_with("(?:")) {
      pos_ += 3;
    } else if (starts_with("(?s:")) {
      pos_ += 4;
      dot_all = true;
    } else if (starts_with("(?=") || starts_with("(?!") || starts_with("(?<=") ||
               starts_with("(?<!")) {
      return fail("look-around assertions are not supported", open);
    } else if (starts_with("(?P<") || starts_with("(?<")) {
      return fail("named groups are not supported", open);
    } else if (starts_with("(?")) {
      return fail("unsupported group syntax", open);
    } else {
      pos_ += 1;
    }
    if (frames_.size() + 1 > cfg_.limits.nesting) {
      return std::unexpected(
          BuildError(ErrorKind::NestingLimit, Phase::Parse, "", open, cfg_.limits.nesting));
    }
    frames_.push_back({item_base_, branch_base_, max_nest_, open, dot_all_});
    item_base_ = static_cast<std::uint32_t>(items_.size());
    branch_base_ = static_cast<std::uint32_t>(branches_.size());
    max_nest_ = static_cast<std::uint32_t>(frames_.size());
    dot_all_ = dot_all;
    return {};
  }

  Result<void> close_group() {
    if (frames_.empty()) return fail("unmatched closing parenthesis", pos_);
    const std::uint32_t node = reduce_alternation();
    const std::uint32_t inner = max_nest_;
    const Frame f = frames_.back();
    frames_.pop_back();
    item_base_ = f.item_base;
    branch_base_ = f.branch_base;
    max_nest_ = f.max_nest;
    dot_all_ = f.dot_all;
    push_item(node, inner);
    ++pos_;
    return {};
  }

  // Applies a repetition to the last item; `end` is the offset after the operator, where an
  // optional "?" makes it lazy (the language is the same). An operator straight after another
  // repetition ("a**", "a*{3}") or after an assertion ("^*") is refused, as other engines
  // refuse it: a group says what is meant. A repeated body that can only match the empty string
  // keeps one copy, so "(?:){4294967295}" costs what "(?:)" costs.
  Result<void> apply_repeat(std::uint32_t min, std::uint32_t max, bool unbounded, std::size_t at,
                            std::size_t end) {
    if (items_.size() == item_base_) return fail("repetition operator missing expression", at);
    if (item_shape_.back() == Shape::Repetition) {
      return fail("repetition operator applied to a repetition", at);
    }
    if (item_shape_.back() == Shape::Assertion) {
      return fail("repetition operator applied to an assertion", at);
    }
    const std::uint32_t nest = item_nest_.back() + 1;
    if (nest > cfg_.limits.nesting) {
      return std::unexpected(
          BuildError(ErrorKind::NestingLimit, Phase::Parse, "", at, cfg_.limits.nesting));
    }
    const std::uint32_t child = items_.back();
    items_.pop_back();
    item_nest_.pop_back();
    item_shape_.pop_back();
    if (zero_width_[child] != 0 && (unbounded || max > 0)) {
      min = std::min<std::uint32_t>(min, 1);
      max = 1;
      unbounded = false;
    }
    push_item(add_node({NodeKind::Repeat, unbounded, child, min, max}), nest, Shape::Repetition);
    pos_ = end;
    if (pos_ < n_ && p_[pos_] == '?') ++pos_;
    return {};
  }

  // Reads decimal digits at `pos_` into `out`; false when there are none.
  Result<bool> read_count(std::uint64_t& out) {
    const std::size_t start = pos_;
    std::uint64_t v = 0;
    while (pos_ < n_ && p_[pos_] >= '0' && p_[pos_] <= '9') {
      v = v * 10 + static_cast<std::uint64_t>(p_[pos_] - '0');
      if (v > kMaxCount) return fail("repetition count above 4294967295", start);
      ++pos_;
    }
    out = v;
    return pos_ > start;
  }

  Result<void> parse_counted() {
    const std::size_t open = pos_;
    if (items_.size() == item_base_) return fail("repetition operator missing expression", open);
    ++pos_;
    std::uint64_t min = 0, max = 0;
    bool unbounded = false;
    auto got = read_count(min);
    if (!got) return std::unexpected(got.error());
    if (!*got) {
      return pos_ >= n_ ? fail("unclosed counted repetition", open)
                        : fail("invalid counted repetition", open);
    }
    if (pos_ < n_ && p_[pos_] == ',') {
      ++pos_;
      if (pos_ < n_ && p_[pos_] == '}') {
        unbounded = true;
      } else {
        got = read_count(max);
        if (!got) return std::unexpected(got.error());
        if (!*got) {
          return pos_ >= n_ ? fail("unclosed counted repetition", open)
                            : fail("invalid counted repetition", open);
        }
      }
    } else {
      max = min;
    }
    if (pos_ >= n_) return fail("unclosed counted repetition", open);
    if (p_[pos_] != '}') return fail("invalid counted repetition", open);
    if (!unbounded && min > max) return fail("repetition minimum above its maximum", open);
    return apply_repeat(static_cast<std::uint32_t>(min), static_cast<std::uint32_t>(max), unbounded,
                        open, pos_ + 1);
  }

  Result<void> parse_literal() {
    const auto c = static_cast<unsigned char>(p_[pos_]);
    if (c < 0x80) {
      const std::uint8_t b = c;
      push_atom(add_bytes(&b, 1));
      ++pos_;
      return {};
    }
    const Decoded d = decode_utf8(p_, pos_);
    if (d.len == 0) return fail("invalid UTF-8 in the pattern", pos_);
    push_atom(add_bytes(reinterpret_cast<const std::uint8_t*>(p_.data() + pos_), d.len));
    pos_ += d.len;
    return {};
  }

  // Reads a hexadecimal escape whose "\x" or "\u" starts at `pos_`; `fixed` is the digit count
  // of the unbraced form.
  Result<std::uint32_t> read_hex_escape(std::size_t fixed) {
    const std::size_t at = pos_;
    pos_ += 2;
    if (pos_ < n_ && p_[pos_] == '{') {
      if (!unicode_) return fail("braced hexadecimal escapes need Unicode mode", at);
      ++pos_;
      std::uint32_t v = 0;
      std::size_t digits = 0;
      while (pos_ < n_ && is_hex(p_[pos_])) {
        if (++digits > 6) return fail("invalid hexadecimal escape", at);
        v = v * 16 + hex_value(p_[pos_]);
        ++pos_;
      }
      if (digits == 0 || pos_ >= n_ || p_[pos_] != '}') {
        return fail("invalid hexadecimal escape", at);
      }
      ++pos_;
      if (!is_scalar_value(v)) return fail("hexadecimal escape is not a Unicode scalar value", at);
      return v;
    }
    if (fixed == 4 && !unicode_) return fail("\\u escapes need Unicode mode", at);
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < fixed; ++i) {
      if (pos_ >= n_ || !is_hex(p_[pos_])) return fail("invalid hexadecimal escape", at);
      v = v * 16 + hex_value(p_[pos_]);
      ++pos_;
    }
    if (unicode_ && !is_scalar_value(v)) {
      return fail("hexadecimal escape is not a Unicode scalar value", at);
    }
    return v;
  }

  // Reads "\p{...}", "\pX", "\P{...}" or "\PX" at `pos_` and appends the set (negated for
  // "\P") to `out` as normalised ranges.
  Result<void> read_property(std::vector<Range>& out) {
    const std::size_t at = pos_;
    const bool negated = p_[pos_ + 1] == 'P';
    if (!unicode_) return fail("Unicode property classes need Unicode mode", at);
    pos_ += 2;
    std::string_view name;
    if (pos_ < n_ && p_[pos_] == '{') {
      const std::size_t close = p_.find('}', pos_);
      if (close == std::string_view::npos) return fail("unclosed Unicode property class", at);
      name = p_.substr(pos_ + 1, close - pos_ - 1);
      pos_ = close + 1;
    } else if (pos_ < n_ && static_cast<unsigned char>(p_[pos_]) < 0x80 &&
               is_ascii_alnum(static_cast<unsigned char>(p_[pos_]))) {
      name = p_.substr(pos_, 1);
      ++pos_;
    } else {
      return fail("invalid Unicode property class", at);
    }
    set_.clear();
    const auto cached = property_cache_.find(name);
    if (cached != property_cache_.end()) {
      set_ = cached->second;
    } else {
      const PropertyResult found = append_unicode_property(name, set_);
      if (found.lookup == PropertyLookup::OfStrings) return fail(found.refusal, at);
      if (found.lookup != PropertyLookup::Found) return fail("unknown Unicode property", at);
      // Looking a property up costs far more than reading its name, so each name is looked up
      // once per pattern; the kept sets are held to the NFA limit like the stored ones.
      cached_ranges_ += set_.size();
      if (cached_ranges_ * sizeof(Range) <= cfg_.limits.nfa_bytes) {
        property_cache_.emplace(name, set_);
      }
    }
    if (negated) complement_ranges(set_, cfg_.mode);
    out.insert(out.end(), set_.begin(), set_.end());
    return {};
  }

  void append_perl(char letter, std::vector<Range>& out) {
    const bool negated = letter >= 'A' && letter <= 'Z';
    set_.clear();
    append_perl_class(static_cast<char>(negated ? letter - 'A' + 'a' : letter), cfg_.mode, set_);
    if (negated) complement_ranges(set_, cfg_.mode);
    out.insert(out.end(), set_.begin(), set_.end());
  }

  // Reads one escape at `pos_`, inside or outside a class. A single unit is returned as its
  // value; a set is appended to `set_out`.
  Result<Atom> read_escape(bool in_class, std::vector<Range>& set_out) {
    const std::size_t at = pos_;
    if (pos_ + 1 >= n_) return fail("trailing backslash", at);
    const char e = p_[pos_ + 1];
    switch (e) {
      case 'x': {
        auto v = read_hex_escape(2);
        if (!v) return std::unexpected(v.error());
        return Atom{false, *v};
      }
      case 'u': {
        auto v = read_hex_escape(4);
        if (!v) return std::unexpected(v.error());
        return Atom{false, *v};
      }
      case 'd':
      case 'D':
      case 'w':
      case 'W':
      case 's':
      case 'S':
        append_perl(e, set_out);
        pos_ += 2;
        return Atom{true, 0};
      case 'p':
      case 'P': {
        auto r = read_property(set_out);
        if (!r) return std::unexpected(r.error());
        return Atom{true, 0};
      }
      case 'b':
        if (in_class) return fail("\\b is not allowed in a character class", at);
        return fail("word boundary assertions are not supported", at);
      case 'B':
        return fail("word boundary assertions are not supported", at);
      case '0':
        return fail("octal escapes are not supported", at);
      case 'k':
        return fail("backreferences are not supported", at);
      default:
        break;
    }
    if (e >= '1' && e <= '9') return fail("backreferences are not supported", at);
    const int control = control_escape(e);
    if (control >= 0) {
      pos_ += 2;
      return Atom{false, static_cast<std::uint32_t>(control)};
    }
    const auto u = static_cast<unsigned char>(e);
    if (is_escapable(u)) {
      pos_ += 2;
      return Atom{false, u};
    }
    if (u >= 0x80) return fail("non-ASCII character after a backslash", at);
    return fail("unrecognized escape sequence", at);
  }

  Result<void> parse_escape() {
    scratch_.clear();
    auto atom = read_escape(false, scratch_);
    if (!atom) return std::unexpected(atom.error());
    if (atom->is_set) {
      normalize_ranges(scratch_, cfg_.mode);
      return push_class();
    }
    push_unit(atom->value);
    return {};
  }

  // One item of a bracketed class at `pos_`: an escape, or a literal character.
  Result<Atom> read_class_atom() {
    const auto c = static_cast<unsigned char>(p_[pos_]);
    if (c == '\\') return read_escape(true, scratch_);
    if (c < 0x80) {
      ++pos_;
      return Atom{false, c};
    }
    const Decoded d = decode_utf8(p_, pos_);
    if (d.len == 0) return fail("invalid UTF-8 in the pattern", pos_);
    if (!unicode_) return fail("non-ASCII character in a byte-mode class", pos_);
    pos_ += d.len;
    return Atom{false, d.cp};
  }

  Result<void> parse_class() {
    const std::size_t open = pos_;
    ++pos_;
    bool negated = false;
    if (pos_ < n_ && p_[pos_] == '^') {
      negated = true;
      ++pos_;
    }
    scratch_.clear();
    bool first = true;
    while (true) {
      if (pos_ >= n_) return fail("unclosed character class", open);
      const char c = p_[pos_];
      if (c == ']' && !first) {
        ++pos_;
        break;
      }
      first = false;
      if (c == '[') return fail("nested character classes are not supported", pos_);
      if (pos_ + 1 < n_ && (c == '&' || c == '-' || c == '~') && p_[pos_ + 1] == c) {
        return fail("character class set operations are not supported", pos_);
      }
      const std::size_t item_at = pos_;
      auto lo = read_class_atom();
      if (!lo) return std::unexpected(lo.error());
      const bool range_follows =
          pos_ + 1 < n_ && p_[pos_] == '-' && p_[pos_ + 1] != ']' && p_[pos_ + 1] != '-';
      if (lo->is_set) {
        if (range_follows) return fail("invalid character class range", item_at);
        continue;
      }
      if (!range_follows) {
        scratch_.push_back({lo->value, lo->value});
        continue;
      }
      ++pos_;
      auto hi = read_class_atom();
      if (!hi) return std::unexpected(hi.error());
      if (hi->is_set || hi->value < lo->value) {
        return fail("invalid character class range", item_at);
      }
      scratch_.push_back({lo->value, hi->value});
    }
    normalize_ranges(scratch_, cfg_.mode);
    if (negated) complement_ranges(scratch_, cfg_.mode);
    return push_class();
  }

  std::string_view p_;
  std::size_t n_;
  std::size_t pos_ = 0;
  const Config& cfg_;
  Ast& ast_;
  bool unicode_;

  std::vector<Frame> frames_;
  std::vector<std::uint32_t> items_;
  std::vector<std::uint32_t> item_nest_;
  std::vector<Shape> item_shape_;
  std::vector<std::uint8_t> zero_width_;  // per node of the arena: see `is_zero_width`
  std::vector<std::uint32_t> branches_;
  std::uint32_t item_base_ = 0;
  std::uint32_t branch_base_ = 0;
  std::uint32_t max_nest_ = 0;
  bool dot_all_ = false;

  // Stored class sets, (offset, count) in `ast_.ranges`, found by content hash through an
  // open-addressing table: a slot holds 1 + the set's index, or 0 when free.
  struct StoredSet {
    std::uint64_t hash;
    std::uint32_t offset;
    std::uint32_t count;
  };
  std::vector<StoredSet> class_sets_;
  std::vector<std::uint32_t> class_slots_;
  std::vector<Range> scratch_;  // the class or set being built
  std::vector<Range> set_;      // one named set before it joins `scratch_`
  // Unicode properties looked up so far, by their text as written.
  std::unordered_map<std::string_view, std::vector<Range>> property_cache_;
  std::uint64_t cached_ranges_ = 0;
};

}  // namespace

Result<Ast> parse(std::string_view pattern, const Config& config) {
  Ast ast;
  Parser parser(pattern, config, ast);
  auto done = parser.run();
  if (!done) return std::unexpected(done.error());
  return ast;
}

}  // namespace velquarix::regex::detail
