// The strict JSON reader behind `parse_document` and `parse_value`.
//
// One loop reads values, keys and separators; open containers live on an explicit frame stack
// (at most kMaxJsonNestingDepth frames), and finished values wait on a scratch stack until their
// container closes, when they are copied as one contiguous run into the node arena. Each node is
// thus written twice and never moved again, and the children of a container end up adjacent.
//
// Strings are decoded straight into the blob. Runs of plain ASCII are found 16 bytes at a time
// and charged as one sum: a run of k one-byte characters passes the per-character budget test
// exactly when the whole sum passes, and when it does not, the first character that fails would
// have given bytes used = budget + 1 (or overflowed an unlimited budget), so the error is the same.

#include "core/frontend/ast.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/primitives/checked_math.hpp"
#include "core/primitives/utf8.hpp"

namespace velquarix {

namespace detail {
AstStore::~AstStore() {
  std::free(nodes);
  std::free(blob);
}
}  // namespace detail

namespace {

using detail::AstRecord;

constexpr std::string_view kTrailingBytes = "trailing bytes after the JSON document";
constexpr std::string_view kExpectedValue = "expected a JSON value";
constexpr std::string_view kInvalidLiteral = "invalid literal";
constexpr std::string_view kExpectedDigit = "expected a digit";
constexpr std::string_view kUnterminatedString = "unterminated string";
constexpr std::string_view kControlByte = "control byte in a string";
constexpr std::string_view kInvalidEscape = "invalid string escape";
constexpr std::string_view kTruncatedUnicodeEscape = "truncated unicode escape";
constexpr std::string_view kInvalidHexDigit = "invalid hex digit";
constexpr std::string_view kUnpairedHigh = "unpaired high surrogate";
constexpr std::string_view kInvalidLow = "invalid low surrogate";
constexpr std::string_view kUnexpectedLow = "unexpected low surrogate";
constexpr std::string_view kInvalidLeadByte = "invalid UTF-8 lead byte";
constexpr std::string_view kTruncatedUtf8 = "truncated UTF-8 sequence";
constexpr std::string_view kInvalidUtf8 = "invalid UTF-8";
constexpr std::string_view kExpectedArraySep = "expected ',' or ']' in an array";
constexpr std::string_view kExpectedKey = "expected an object key";
constexpr std::string_view kExpectedColon = "expected ':' after an object key";
constexpr std::string_view kExpectedObjectSep = "expected ',' or '}' in an object";
constexpr std::string_view kTooDeep = "JSON nesting is too deep";
constexpr std::string_view kResourceLimit = "schema AST resource limit exceeded";
constexpr std::string_view kSizeOverflow = "schema AST size overflow";

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// A growable array of trivially copyable records on malloc/realloc: growth is geometric and a
// refused allocation is a `false`, never an exception. Indices into it are 32-bit, so it never
// holds more than 2^32 - 1 entries.
template <class T>
class PodBuffer {
  static_assert(std::is_trivially_copyable_v<T>);
  static constexpr std::size_t kMaxEntries = std::numeric_limits<std::uint32_t>::max();

 public:
  PodBuffer() = default;
  PodBuffer(const PodBuffer&) = delete;
  PodBuffer& operator=(const PodBuffer&) = delete;
  ~PodBuffer() { std::free(data_); }

  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] T* data() noexcept { return data_; }
  [[nodiscard]] T& operator[](std::size_t i) noexcept { return data_[i]; }
  [[nodiscard]] T& back() noexcept { return data_[size_ - 1]; }

  // Room for n more entries.
  [[nodiscard]] bool ensure(std::size_t n) noexcept { return cap_ - size_ >= n || grow(n); }
  [[nodiscard]] bool push(const T& v) noexcept {
    if (!ensure(1)) return false;
    data_[size_++] = v;
    return true;
  }
  [[nodiscard]] bool append(const T* src, std::size_t n) noexcept {
    if (!ensure(n)) return false;
    if (n != 0) std::memcpy(data_ + size_, src, n * sizeof(T));
    size_ += n;
    return true;
  }
  // After ensure(): unchecked writes.
  void push_unchecked(const T& v) noexcept { data_[size_++] = v; }
  void pop() noexcept { --size_; }
  void truncate(std::size_t n) noexcept { size_ = n; }
  // Hands the allocation over; the buffer is empty afterwards.
  [[nodiscard]] T* release() noexcept {
    T* p = data_;
    data_ = nullptr;
    size_ = cap_ = 0;
    return p;
  }

 private:
  [[gnu::noinline]] bool grow(std::size_t n) noexcept {
    if (n > kMaxEntries - size_) return false;
    std::size_t want = size_ + n;
    const std::size_t doubled = cap_ > kMaxEntries / 2 ? kMaxEntries : cap_ * 2;
    if (doubled > want) want = doubled;
    if (want < 16) want = 16;
    void* p = std::realloc(data_, want * sizeof(T));
    if (p == nullptr) return false;
    data_ = static_cast<T*>(p);
    cap_ = want;
    return true;
  }

  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
};

// An open container: where its finished children start on the scratch stack, and the key of the
// member whose value is being read (objects only).
struct Frame {
  std::uint32_t scratch_base = 0;
  std::uint32_t key_offset = 0;
  std::uint32_t key_length = 0;
  AstTag tag = AstTag::Array;
};

[[nodiscard]] inline bool is_digit(char c) noexcept {
  return c >= '0' && c <= '9';
}

[[nodiscard]] inline int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

[[nodiscard]] inline const char* skip_whitespace(const char* p, const char* end) noexcept {
  // Indentation comes in runs of spaces; take them eight at a time.
  for (;;) {
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if (w != 0x2020202020202020ULL) break;
      p += 8;
    }
    if (p < end && is_json_whitespace(*p)) {
      ++p;
      continue;
    }
    return p;
  }
}

// The first byte at or after p that is a quotation mark, a backslash, below 0x20 or at or above
// 0x80; `end` when there is none.
[[nodiscard]] inline const char* scan_plain(const char* p, const char* end) noexcept {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed comparison: bytes at or above 0x80 are negative, so "below 0x20" catches them too.
    const __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_cmplt_epi8(v, space));
    const int mask = _mm_movemask_epi8(special);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p < end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return p;
    ++p;
  }
  return p;
}

class Reader {
 public:
  explicit Reader(JsonReaderState& state) noexcept
      : state_(state),
        begin_(state.input.data()),
        cur_(state.input.data() + std::min(state.position, state.input.size())),
        end_(state.input.data() + state.input.size()),
        nodes_used_(state.nodes_used),
        bytes_used_(state.bytes_used),
        node_budget_(state.node_budget),
        byte_budget_(state.byte_budget),
        depth_(state.depth) {}

  Result<SchemaAst> run() {
    const bool ok = read();
    state_.position = static_cast<std::size_t>(cur_ - begin_);
    state_.nodes_used = nodes_used_;
    state_.bytes_used = bytes_used_;
    state_.depth = depth_;
    if (!ok) return std::unexpected(take_error());
    auto store = std::unique_ptr<detail::AstStore>(new (std::nothrow) detail::AstStore);
    if (!store) return std::unexpected(size_overflow_error());
    store->node_count = static_cast<std::uint32_t>(nodes_.size());
    store->root = root_;
    store->blob_size = blob_.size();
    store->nodes = nodes_.release();
    store->blob = blob_.release();
    return SchemaAst(std::move(store));
  }

 private:
  // ---- errors: recorded here, built once at the end ----
  [[gnu::cold]] bool fail(std::string_view message) noexcept {
    err_message_ = message;
    err_code_ = ErrorCode::Malformed;
    return false;
  }
  [[gnu::cold]] bool fail_limit(ErrorCode code, std::string_view message, LimitKind kind,
                                std::uint64_t observed, std::uint64_t maximum) noexcept {
    err_message_ = message;
    err_code_ = code;
    err_has_limit_ = true;
    err_kind_ = kind;
    err_observed_ = observed;
    err_maximum_ = maximum;
    return false;
  }
  [[gnu::cold]] bool fail_size_overflow() noexcept {
    return fail_limit(ErrorCode::InternalLimitExceeded, kSizeOverflow, LimitKind::AstBytes, kU64Max,
                      kU64Max);
  }
  [[gnu::cold]] bool fail_bytes(std::uint64_t observed) noexcept {
    return fail_limit(ErrorCode::InternalLimitExceeded, kResourceLimit, LimitKind::AstBytes,
                      observed, byte_budget_);
  }
  [[nodiscard]] static EngineError size_overflow_error() {
    return EngineError::make(ErrorCode::InternalLimitExceeded, Stage::L1, kSizeOverflow)
        .with_limit(LimitKind::AstBytes, kU64Max, kU64Max);
  }
  [[nodiscard]] EngineError take_error() const {
    auto e = EngineError::make(err_code_, Stage::L1, err_message_);
    if (err_has_limit_) e.limit = LimitInfo{err_observed_, err_kind_, err_maximum_};
    return e;
  }

  // ---- charges ----
  // Charges n bytes: bytes used + n must neither overflow nor pass the budget.
  [[nodiscard]] bool charge(std::uint64_t n) noexcept {
    const auto sum = checked_add(bytes_used_, n);
    if (!sum) return fail_size_overflow();
    if (*sum > byte_budget_) return fail_bytes(*sum);
    bytes_used_ = *sum;
    return true;
  }
  // Tests that n more bytes would fit without charging them.
  [[nodiscard]] bool fits(std::uint64_t n) noexcept {
    const auto sum = checked_add(bytes_used_, n);
    if (!sum) return fail_size_overflow();
    if (*sum > byte_budget_) return fail_bytes(*sum);
    return true;
  }
  // Charges a run of k one-byte characters, as k charges of one byte each would.
  [[nodiscard]] bool charge_run(std::uint64_t k) noexcept {
    const auto sum = checked_add(bytes_used_, k);
    if (sum && *sum <= byte_budget_) {
      bytes_used_ = *sum;
      return true;
    }
    // The first failing character leaves bytes used at the budget and adds one more.
    if (byte_budget_ == kU64Max) return fail_size_overflow();
    return fail_bytes(byte_budget_ + 1);
  }
  [[nodiscard]] bool count_node() noexcept {
    if (nodes_used_ >= node_budget_) {
      return fail_limit(ErrorCode::InternalLimitExceeded, kResourceLimit, LimitKind::AstNodeCount,
                        nodes_used_ + 1, node_budget_);
    }
    ++nodes_used_;
    return true;
  }

  // ---- storage ----
  [[nodiscard]] bool blob_append(const char* p, std::size_t n) noexcept {
    return blob_.append(p, n) || fail_size_overflow();
  }
  [[nodiscard]] bool blob_push(char c) noexcept { return blob_.push(c) || fail_size_overflow(); }
  // A finished value: the root, or the next child of the innermost open container.
  [[nodiscard]] bool store_value(const AstRecord& rec) noexcept {
    return scratch_.push(rec) || fail_size_overflow();
  }

  // ---- scalars ----
  // Reads a string starting at its opening quote into the blob; (offset, length) of the text.
  [[nodiscard]] bool read_string(std::uint32_t& offset, std::uint32_t& length) noexcept {
    ++cur_;
    const std::size_t start = blob_.size();
    for (;;) {
      const char* run = cur_;
      cur_ = scan_plain(cur_, end_);
      if (cur_ != run) {
        const auto k = static_cast<std::size_t>(cur_ - run);
        if (!charge_run(k) || !blob_append(run, k)) return false;
      }
      if (cur_ == end_) return fail(kUnterminatedString);
      const auto c = static_cast<unsigned char>(*cur_);
      if (c == '"') {
        ++cur_;
        break;
      }
      if (c < 0x20) return fail(kControlByte);
      if (c == '\\') {
        if (!read_escape()) return false;
      } else if (!read_utf8(c)) {
        return false;
      }
    }
    offset = static_cast<std::uint32_t>(start);
    length = static_cast<std::uint32_t>(blob_.size() - start);
    return true;
  }

  // Four hex digits at cur_ (after "\u"): their value, or -1 after recording the error.
  [[nodiscard]] std::int32_t read_hex4() noexcept {
    if (end_ - cur_ < 4) return fail(kTruncatedUnicodeEscape), -1;
    std::int32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = hex_value(cur_[i]);
      if (d < 0) return fail(kInvalidHexDigit), -1;
      v = v * 16 + d;
    }
    cur_ += 4;
    return v;
  }

  [[nodiscard]] bool read_escape() noexcept {
    // The decoded text is always full here; one byte of room is reserved at the backslash.
    if (!charge(1)) return false;
    ++cur_;
    if (cur_ == end_) return fail(kInvalidEscape);
    char out;
    switch (*cur_) {
      case '"':
        out = '"';
        break;
      case '\\':
        out = '\\';
        break;
      case '/':
        out = '/';
        break;
      case 'b':
        out = '\b';
        break;
      case 'f':
        out = '\f';
        break;
      case 'n':
        out = '\n';
        break;
      case 'r':
        out = '\r';
        break;
      case 't':
        out = '\t';
        break;
      case 'u': {
        ++cur_;
        const std::int32_t first = read_hex4();
        if (first < 0) return false;
        std::uint32_t cp = static_cast<std::uint32_t>(first);
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(kUnexpectedLow);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (end_ - cur_ < 2 || cur_[0] != '\\' || cur_[1] != 'u') return fail(kUnpairedHigh);
          cur_ += 2;
          const std::int32_t low = read_hex4();
          if (low < 0) return false;
          if (low < 0xDC00 || low > 0xDFFF) return fail(kInvalidLow);
          cp = 0x10000 + (cp - 0xD800) * 0x400 + (static_cast<std::uint32_t>(low) - 0xDC00);
        }
        std::uint8_t bytes[4];
        const std::size_t n = encode_utf8(cp, bytes);
        if (n > 1) {
          // The reserved byte covers one of the n; the rest are charged after the whole
          // character has been tested against the budget.
          if (!fits(n) || !charge(n - 1)) return false;
        }
        return blob_append(reinterpret_cast<const char*>(bytes), n);
      }
      default:
        return fail(kInvalidEscape);
    }
    ++cur_;
    return blob_push(out);
  }

  [[nodiscard]] bool read_utf8(unsigned char lead) noexcept {
    std::size_t n;
    if (lead >= 0xC0 && lead <= 0xDF) {
      n = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      n = 3;
    } else if (lead >= 0xF0 && lead <= 0xF7) {
      n = 4;
    } else {
      return fail(kInvalidLeadByte);
    }
    if (static_cast<std::size_t>(end_ - cur_) < n) return fail(kTruncatedUtf8);
    const std::string_view seq(cur_, n);
    if (utf8_sequence_length(seq, 0) != n) return fail(kInvalidUtf8);
    if (!charge(n) || !blob_append(cur_, n)) return false;
    cur_ += n;
    return true;
  }

  [[nodiscard]] bool read_number(AstRecord& rec) noexcept {
    const char* start = cur_;
    if (*cur_ == '-') ++cur_;
    if (cur_ == end_ || !is_digit(*cur_)) return fail(kExpectedDigit);
    if (*cur_ == '0') {
      ++cur_;
    } else {
      while (cur_ != end_ && is_digit(*cur_)) ++cur_;
    }
    if (cur_ != end_ && *cur_ == '.') {
      ++cur_;
      if (cur_ == end_ || !is_digit(*cur_)) return fail(kExpectedDigit);
      while (cur_ != end_ && is_digit(*cur_)) ++cur_;
    }
    if (cur_ != end_ && (*cur_ == 'e' || *cur_ == 'E')) {
      ++cur_;
      if (cur_ != end_ && (*cur_ == '+' || *cur_ == '-')) ++cur_;
      if (cur_ == end_ || !is_digit(*cur_)) return fail(kExpectedDigit);
      while (cur_ != end_ && is_digit(*cur_)) ++cur_;
    }
    const auto len = static_cast<std::size_t>(cur_ - start);
    if (!charge(len)) return false;
    rec.a = static_cast<std::uint32_t>(blob_.size());
    rec.b = static_cast<std::uint32_t>(len);
    rec.tag = AstTag::Number;
    return blob_append(start, len);
  }

  [[nodiscard]] bool read_literal(AstRecord& rec) noexcept {
    std::string_view word;
    switch (*cur_) {
      case 't':
        word = "true";
        rec.tag = AstTag::Bool;
        rec.boolean = true;
        break;
      case 'f':
        word = "false";
        rec.tag = AstTag::Bool;
        break;
      default:
        word = "null";
        rec.tag = AstTag::Null;
        break;
    }
    if (static_cast<std::size_t>(end_ - cur_) < word.size() ||
        std::memcmp(cur_, word.data(), word.size()) != 0) {
      return fail(kInvalidLiteral);
    }
    cur_ += word.size();
    return true;
  }

  // ---- containers ----
  [[nodiscard]] bool open_container(AstTag tag) noexcept {
    if (depth_ >= kMaxJsonNestingDepth) {
      err_message_ = kTooDeep;
      err_code_ = ErrorCode::InternalLimitExceeded;
      return false;
    }
    ++depth_;
    Frame f;
    f.scratch_base = static_cast<std::uint32_t>(scratch_.size());
    f.tag = tag;
    return frames_.push(f) || fail_size_overflow();
  }

  // Closes the innermost container: its children move from the scratch stack into the arena.
  [[nodiscard]] bool close_container(AstRecord& rec) noexcept {
    const Frame f = frames_.back();
    frames_.pop();
    --depth_;
    const std::size_t count = scratch_.size() - f.scratch_base;
    rec = AstRecord{};
    rec.tag = f.tag;
    rec.a = static_cast<std::uint32_t>(nodes_.size());
    rec.b = static_cast<std::uint32_t>(count);
    if (!nodes_.append(scratch_.data() + f.scratch_base, count)) return fail_size_overflow();
    scratch_.truncate(f.scratch_base);
    return true;
  }

  // The whole value, driven by an explicit stack of open containers.
  [[nodiscard]] bool read() noexcept {
    const std::size_t base_depth = frames_.size();
    AstRecord rec;
  value:
    if (!count_node()) return false;
    if (cur_ == end_) return fail(kExpectedValue);
    rec = AstRecord{};
    switch (*cur_) {
      case '"':
        rec.tag = AstTag::String;
        if (!read_string(rec.a, rec.b)) return false;
        break;
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        if (!read_number(rec)) return false;
        break;
      case 't':
      case 'f':
      case 'n':
        if (!read_literal(rec)) return false;
        break;
      case '[':
        if (!open_container(AstTag::Array)) return false;
        cur_ = skip_whitespace(cur_ + 1, end_);
        if (cur_ != end_ && *cur_ == ']') {
          ++cur_;
          if (!close_container(rec)) return false;
          break;
        }
        goto value;
      case '{':
        if (!open_container(AstTag::Object)) return false;
        cur_ = skip_whitespace(cur_ + 1, end_);
        if (cur_ != end_ && *cur_ == '}') {
          ++cur_;
          if (!close_container(rec)) return false;
          break;
        }
        goto key;
      default:
        return fail(kExpectedValue);
    }

  finished:
    // `rec` is a finished value.
    if (frames_.size() == base_depth) {
      if (!nodes_.push(rec)) return fail_size_overflow();
      root_ = static_cast<std::uint32_t>(nodes_.size() - 1);
      return true;
    }
    {
      Frame& f = frames_.back();
      if (f.tag == AstTag::Array) {
        if (!charge(kAstElementCharge) || !store_value(rec)) return false;
        cur_ = skip_whitespace(cur_, end_);
        if (cur_ != end_ && *cur_ == ',') {
          cur_ = skip_whitespace(cur_ + 1, end_);
          goto value;
        }
        if (cur_ != end_ && *cur_ == ']') {
          ++cur_;
          if (!close_container(rec)) return false;
          goto finished;
        }
        return fail(kExpectedArraySep);
      }
      rec.key_offset = f.key_offset;
      rec.key_length = f.key_length;
      if (!charge(kAstMemberCharge) || !store_value(rec)) return false;
      cur_ = skip_whitespace(cur_, end_);
      if (cur_ != end_ && *cur_ == ',') {
        cur_ = skip_whitespace(cur_ + 1, end_);
        goto key;
      }
      if (cur_ != end_ && *cur_ == '}') {
        ++cur_;
        if (!close_container(rec)) return false;
        goto finished;
      }
      return fail(kExpectedObjectSep);
    }

  key:
    // Whitespace before the key has been skipped.
    if (cur_ == end_ || *cur_ != '"') return fail(kExpectedKey);
    {
      Frame& f = frames_.back();
      if (!read_string(f.key_offset, f.key_length)) return false;
    }
    cur_ = skip_whitespace(cur_, end_);
    if (cur_ == end_ || *cur_ != ':') return fail(kExpectedColon);
    cur_ = skip_whitespace(cur_ + 1, end_);
    goto value;
  }

  JsonReaderState& state_;
  const char* begin_;
  const char* cur_;
  const char* end_;
  std::uint64_t nodes_used_;
  std::uint64_t bytes_used_;
  std::uint64_t node_budget_;
  std::uint64_t byte_budget_;
  std::uint32_t depth_;
  std::uint32_t root_ = 0;

  PodBuffer<AstRecord> nodes_;
  PodBuffer<AstRecord> scratch_;
  PodBuffer<Frame> frames_;
  PodBuffer<char> blob_;

  std::string_view err_message_;
  ErrorCode err_code_ = ErrorCode::Malformed;
  bool err_has_limit_ = false;
  LimitKind err_kind_ = LimitKind::AstBytes;
  std::uint64_t err_observed_ = 0;
  std::uint64_t err_maximum_ = 0;
};

}  // namespace

Result<SchemaAst> parse_value(JsonReaderState& state) {
  return Reader(state).run();
}

Result<ParsedDocument> parse_document(std::string_view bytes, std::uint64_t node_budget,
                                      std::uint64_t byte_budget) {
  JsonReaderState state;
  state.input = bytes;
  state.node_budget = node_budget;
  state.byte_budget = byte_budget;
  const char* begin = bytes.data();
  const char* end = begin + bytes.size();
  state.position = static_cast<std::size_t>(skip_whitespace(begin, end) - begin);
  auto root = parse_value(state);
  if (!root) return std::unexpected(std::move(root.error()));
  if (skip_whitespace(begin + state.position, end) != end) {
    return fail(ErrorCode::Malformed, Stage::L1, kTrailingBytes);
  }
  return ParsedDocument{std::move(*root), state.nodes_used, state.bytes_used};
}

}  // namespace velquarix
