// The structured token catalogue: its parts, its one-shot build and slice selection.
//
// The parts classify the tokens themselves when called on their own. The catalogue build
// classifies every record once, after the permit is granted, into a table of one word per
// record (class and plain character count) and hands that table to every part, so the seven
// tries, two id sets, four maxima and 64 slices cost one decoder pass over the vocabulary, plus
// the estimate's pass before the gate is asked.

#include "core/index/slice.hpp"

#include <algorithm>
#include <limits>
#include <new>

#include "core/gates/process_gates.hpp"
#include "core/primitives/checked_math.hpp"
#include "core/primitives/fallible_reserve.hpp"

namespace velquarix {

namespace {

// Shared failure message for every bitset and slice allocation or out-of-range id in this file, so
// the bitset and slice parts all report the same text.
constexpr std::string_view kSliceFailure =
    "token slice catalogue allocation or size limit exceeded";

// Every failure raised here is reported as InternalLimitExceeded at Stage::L4Bind, including
// refused allocations, so a caller cannot tell a size limit from an out-of-memory by the code
// alone.
std::unexpected<EngineError> limit(std::string_view message) {
  return fail(ErrorCode::InternalLimitExceeded, Stage::L4Bind, message);
}

// Views the record's bytes in the shared blob, starting at byte_start with length byte_end -
// byte_start; no bounds are checked here, so the record's offsets must already lie inside the
// blob.
std::span<const std::uint8_t> record_bytes(const PreparedVocabulary& p, const TokenRecord& r) {
  return {p.blob.data() + r.byte_start, std::size_t{r.byte_end - r.byte_start}};
}
// Same as record_bytes, but over the vocabulary's id array, from id_start with length id_end -
// id_start.
std::span<const std::uint32_t> record_ids(const PreparedVocabulary& p, const TokenRecord& r) {
  return {p.ids.data() + r.id_start, std::size_t{r.id_end - r.id_start}};
}

// Rounds the mask width up to whole 64-bit words: a width of 100 gives (100 + 63) / 64 = 2 words,
// and a width of 0 gives 0 words.
std::uint64_t bitset_words(const CanonicalVocabulary& v) {
  return (v.mask_width() + 63) / 64;
}

// Classifies record r on demand.
struct FreshClasses {
  const PreparedVocabulary& prepared;
  // Classifies again on every call, so each part that is handed FreshClasses pays its own decoder
  // pass over the records.
  TokenClassification operator()(std::size_t r) const noexcept {
    return classify_token(record_bytes(prepared, prepared.records[r]));
  }
};

// Reads record r's class from the table the catalogue build fills once: class in the low two
// bits, plain character count (below 65,536) above them.
struct StoredClasses {
  std::span<const std::uint32_t> table;
  TokenClassification operator()(std::size_t r) const noexcept {
    // Example: a record with 40 plain characters is stored as (40 << 2) | class, so w >> 2 gives
    // back 40 and w & 3 gives back the class. This holds only while the class value fits in the
    // two low bits.
    const std::uint32_t w = table[r];
    return {static_cast<TokenClass>(w & 3u), w >> 2};
  }
  static std::uint32_t pack(TokenClassification c) noexcept {
    return static_cast<std::uint32_t>(c.token_class) | (c.chars << 2);
  }
};

// The seven trie classes overlap. Other covers Escaped, Closing and Invalid; Exit is Closing plus
// Invalid; LongPlain is the subset of Plain with at least kLongPlainMinChars characters, and this
// check sets no upper character bound. An enum value outside the switch matches nothing.
bool in_trie_class(TokenClassification c, CatalogueTrieClass k) noexcept {
  switch (k) {
    case CatalogueTrieClass::Plain:
      return c.token_class == TokenClass::Plain;
    case CatalogueTrieClass::Other:
      return c.token_class != TokenClass::Plain;
    case CatalogueTrieClass::Escaped:
      return c.token_class == TokenClass::Escaped;
    case CatalogueTrieClass::Exit:
      return c.token_class == TokenClass::Closing || c.token_class == TokenClass::Invalid;
    case CatalogueTrieClass::Closing:
      return c.token_class == TokenClass::Closing;
    case CatalogueTrieClass::Invalid:
      return c.token_class == TokenClass::Invalid;
    case CatalogueTrieClass::LongPlain:
      return c.token_class == TokenClass::Plain && c.chars >= kLongPlainMinChars;
  }
  return false;
}

template <class ClassOf>
Result<ByteTrie> filtered_trie(const CanonicalVocabulary& v, const Digest32& fingerprint,
                               CatalogueTrieClass k, const ClassOf& class_of) {
  const PreparedVocabulary& p = v.prepared();
  std::vector<TrieRecord> records;
  // Reserving one entry per record up front means the push_back below never reallocates, because
  // at most every record can pass the filter.
  if (!try_reserve(records, p.records.size())) {
    return limit("filtered trie record allocation failed");
  }
  std::uint64_t total = 0;
  // Records are visited in vocabulary order and filtering keeps that order, so the trie builder
  // gets the same relative order of byte strings it would get for the whole vocabulary.
  for (std::size_t r = 0; r < p.records.size(); ++r) {
    if (!in_trie_class(class_of(r), k)) continue;
    const TokenRecord& rec = p.records[r];
    // Overflow is checked on every step, but the total is compared with kCatalogueTrieTokenBytes
    // only once, after the loop, before any trie memory is reserved.
    const auto sum = checked_add<std::uint64_t>(total, rec.byte_end - rec.byte_start);
    if (!sum) return limit("token byte total overflow");
    total = *sum;
    records.push_back({record_bytes(p, rec), record_ids(p, rec)});
  }
  if (total > kCatalogueTrieTokenBytes) {
    return limit("total token bytes exceed the trie build limit");
  }
  // The fingerprint is passed through unchanged, so every catalogue trie carries the vocabulary's
  // fingerprint.
  return build_byte_trie(records, fingerprint, kCatalogueTrieNodeFuel, kCatalogueTrieLeafLimit);
}

// Sets every id of `ids` in `words`; false for an id beyond the words.
bool set_ids(std::span<std::uint64_t> words, std::span<const std::uint32_t> ids) noexcept {
  // Example: id 130 sets bit 130 & 63 = 2 of word 130 >> 6 = 2. A repeated id only ORs the same
  // bit again. On a false return, earlier ids stay set; the callers here discard the whole bitset
  // in that case.
  for (const std::uint32_t id : ids) {
    if ((id >> 6) >= words.size()) return false;
    words[id >> 6] |= std::uint64_t{1} << (id & 63);
  }
  return true;
}

template <class ClassOf>
Result<TokenBitset> class_ids(const CanonicalVocabulary& v, TokenClass wanted,
                              const ClassOf& class_of) {
  const PreparedVocabulary& p = v.prepared();
  TokenBitset bits;
  // One bitset of bitset_words(v) words; the ids of every record of the wanted class are OR'd in,
  // so a record with several ids sets several bits.
  if (!try_resize(bits, bitset_words(v))) return limit(kSliceFailure);
  for (std::size_t r = 0; r < p.records.size(); ++r) {
    if (class_of(r).token_class != wanted) continue;
    if (!set_ids(bits, record_ids(p, p.records[r]))) return limit(kSliceFailure);
  }
  return bits;
}

template <class ClassOf>
Result<LengthSlices> length_slices(const CanonicalVocabulary& v, bool by_chars,
                                   const ClassOf& class_of) {
  const PreparedVocabulary& p = v.prepared();
  LengthSlices s;
  // All 32 slices share one vector: slice k occupies words [k * words_per_slice, (k + 1) *
  // words_per_slice), matching LengthSlices::slice.
  s.words_per_slice = bitset_words(v);
  if (!try_resize(s.words, s.words_per_slice * kCatalogueSliceCount)) return limit(kSliceFailure);
  for (std::size_t r = 0; r < p.records.size(); ++r) {
    const TokenClassification c = class_of(r);
    if (c.token_class != TokenClass::Plain) continue;
    const TokenRecord& rec = p.records[r];
    // by_chars picks the stored plain character count; otherwise the token's byte length is used,
    // so the two slice sets can differ for multi-byte characters.
    const std::uint64_t n = by_chars ? c.chars : rec.byte_end - rec.byte_start;
    // Length n goes to slice n - 1. Empty tokens and tokens longer than kCatalogueSliceCount are
    // in no slice, so a plain token of 40 bytes appears in no byte slice at all.
    if (n == 0 || n > kCatalogueSliceCount) continue;
    const std::span<std::uint64_t> slice =
        std::span<std::uint64_t>(s.words).subspan((n - 1) * s.words_per_slice, s.words_per_slice);
    if (!set_ids(slice, record_ids(p, rec))) return limit(kSliceFailure);
  }
  // Slice k becomes the union of slices 0 to k.
  for (std::size_t k = 1; k < kCatalogueSliceCount; ++k) {
    // Ascending k makes prev already cumulative when slice k takes its OR. Example: a 3-byte plain
    // token set only in slice 2 is present in slices 2 through 31 after this loop.
    std::uint64_t* cur = s.words.data() + k * s.words_per_slice;
    const std::uint64_t* prev = cur - s.words_per_slice;
    for (std::size_t w = 0; w < s.words_per_slice; ++w) cur[w] |= prev[w];
  }
  return s;
}

template <class ClassOf>
std::uint64_t max_length(const CanonicalVocabulary& v, ClassLengthMeasure measure,
                         const ClassOf& class_of) noexcept {
  // PlainBytes and PlainChars both select plain tokens and differ only in the length taken below.
  // Plain is also the fallback for a measure outside the switch.
  TokenClass wanted = TokenClass::Plain;
  switch (measure) {
    case ClassLengthMeasure::PlainBytes:
    case ClassLengthMeasure::PlainChars:
      wanted = TokenClass::Plain;
      break;
    case ClassLengthMeasure::EscapedBytes:
      wanted = TokenClass::Escaped;
      break;
    case ClassLengthMeasure::ClosingBytes:
      wanted = TokenClass::Closing;
      break;
    case ClassLengthMeasure::InvalidBytes:
      wanted = TokenClass::Invalid;
      break;
  }
  const PreparedVocabulary& p = v.prepared();
  std::uint64_t best = 0;
  for (std::size_t r = 0; r < p.records.size(); ++r) {
    const TokenClassification c = class_of(r);
    if (c.token_class != wanted) continue;
    const TokenRecord& rec = p.records[r];
    // Starting from 0 means an empty class, or a vocabulary with no records, yields 0.
    best = std::max<std::uint64_t>(
        best, measure == ClassLengthMeasure::PlainChars ? c.chars : rec.byte_end - rec.byte_start);
  }
  return best;
}

// Sums with a sticky overflow flag.
struct CheckedSum {
  std::uint64_t value = 0;
  bool overflow = false;
  // After an overflow, value restarts from 0 while the flag stays set, so value is meaningful only
  // when overflow is false.
  void add(std::uint64_t x) noexcept {
    const auto s = checked_add(value, x);
    if (!s) overflow = true;
    value = s.value_or(0);
  }
  void add_product(std::uint64_t k, std::uint64_t x) noexcept {
    // A failed multiplication sets the flag and adds 0, so one bad term cannot wrap the running
    // value.
    const auto m = checked_mul(k, x);
    if (!m) overflow = true;
    add(m.value_or(0));
  }
};

void add_trie_bytes(CheckedSum& sum, const ByteTrie& t) noexcept {
  // The reserved leaf-id count is used rather than the stored count. Duplicate removal in the trie
  // build can shrink the stored ids, but the reservation stays at the noted total.
  sum.add_product(4, t.node_edge_offsets().size());
  sum.add_product(4, t.node_leaf_offsets().size());
  sum.add_product(4, t.edge_targets().size());
  sum.add_product(4, t.leaf_token_ids_reserved());
  sum.add_product(2, t.edge_labels().size());
}

// The build under the permit; any error ends in null. May throw only std::bad_alloc from the
// final record allocation, which the caller catches.
std::shared_ptr<const StructuredTokenCatalogue> build_catalogue(const CanonicalVocabulary& v,
                                                                BuildMemoryGate& gate) {
  // The estimate runs its own classification pass before any table exists. If it overflows or
  // exceeds kCatalogueByteLimit, the function returns before the gate is asked.
  const auto estimate = structured_catalogue_estimate(v);
  if (!estimate || *estimate > kCatalogueByteLimit) return nullptr;
  // The permit is kept in a local for the rest of the build, so every part below runs while it is
  // held.
  auto permit = acquire_memory_permit(gate, *estimate);
  if (!permit) return nullptr;

  const PreparedVocabulary& p = v.prepared();
  std::vector<std::uint32_t> table;
  // One 32-bit word per record. A refused resize ends the build in null rather than in an error,
  // like every other failure here.
  if (!try_resize(table, p.records.size())) return nullptr;
  for (std::size_t r = 0; r < p.records.size(); ++r) {
    table[r] = StoredClasses::pack(classify_token(record_bytes(p, p.records[r])));
  }
  const StoredClasses class_of{table};
  const Digest32& fp = v.fingerprint();

  // Each part is checked right after it is built. The first failure returns null, and the parts
  // already built are dropped with their locals.
  auto plain_trie = filtered_trie(v, fp, CatalogueTrieClass::Plain, class_of);
  if (!plain_trie) return nullptr;
  auto other_trie = filtered_trie(v, fp, CatalogueTrieClass::Other, class_of);
  if (!other_trie) return nullptr;
  auto plain_ids = class_ids(v, TokenClass::Plain, class_of);
  if (!plain_ids) return nullptr;
  auto escaped_trie = filtered_trie(v, fp, CatalogueTrieClass::Escaped, class_of);
  if (!escaped_trie) return nullptr;
  auto exit_trie = filtered_trie(v, fp, CatalogueTrieClass::Exit, class_of);
  if (!exit_trie) return nullptr;
  auto escaped_ids = class_ids(v, TokenClass::Escaped, class_of);
  if (!escaped_ids) return nullptr;
  auto closing_trie = filtered_trie(v, fp, CatalogueTrieClass::Closing, class_of);
  if (!closing_trie) return nullptr;
  const std::uint64_t closing_max_bytes = max_length(v, ClassLengthMeasure::ClosingBytes, class_of);
  auto invalid_trie = filtered_trie(v, fp, CatalogueTrieClass::Invalid, class_of);
  if (!invalid_trie) return nullptr;
  const std::uint64_t invalid_max_bytes = max_length(v, ClassLengthMeasure::InvalidBytes, class_of);
  const std::uint64_t escaped_max_bytes = max_length(v, ClassLengthMeasure::EscapedBytes, class_of);
  auto long_plain_trie = filtered_trie(v, fp, CatalogueTrieClass::LongPlain, class_of);
  if (!long_plain_trie) return nullptr;
  const std::uint64_t plain_max_bytes = max_length(v, ClassLengthMeasure::PlainBytes, class_of);
  const std::uint64_t plain_max_chars = max_length(v, ClassLengthMeasure::PlainChars, class_of);
  auto byte_slices = length_slices(v, false, class_of);
  if (!byte_slices) return nullptr;
  auto char_slices = length_slices(v, true, class_of);
  if (!char_slices) return nullptr;

  CheckedSum retained;
  // The same fixed addend as the estimate's last term; the variable terms below count the sizes
  // actually built instead of predicted ones.
  retained.add(1'528 + 1'024);
  retained.add_product(8, byte_slices->words.size());
  retained.add_product(8, char_slices->words.size());
  retained.add_product(8, plain_ids->size());
  retained.add_product(8, escaped_ids->size());
  for (const ByteTrie* t : {&*plain_trie, &*other_trie, &*escaped_trie, &*exit_trie, &*closing_trie,
                            &*invalid_trie, &*long_plain_trie}) {
    add_trie_bytes(retained, *t);
  }
  // A second bound, on the retained size, so a catalogue whose real arrays outgrow
  // kCatalogueByteLimit is dropped even though its estimate passed.
  if (retained.overflow || retained.value > kCatalogueByteLimit) return nullptr;

  return std::make_shared<const StructuredTokenCatalogue>(StructuredTokenCatalogue{
      .plain_trie = std::move(*plain_trie),
      .plain_ids = std::move(*plain_ids),
      .plain_max_bytes = plain_max_bytes,
      .other_trie = std::move(*other_trie),
      .escaped_trie = std::move(*escaped_trie),
      .escaped_ids = std::move(*escaped_ids),
      .escaped_max_bytes = escaped_max_bytes,
      .exit_trie = std::move(*exit_trie),
      .closing_trie = std::move(*closing_trie),
      .invalid_trie = std::move(*invalid_trie),
      .long_plain_trie = std::move(*long_plain_trie),
      .byte_length_slices = std::move(*byte_slices),
      .char_length_slices = std::move(*char_slices),
      .closing_max_bytes = closing_max_bytes,
      .invalid_max_bytes = invalid_max_bytes,
      .retained_bytes = retained.value,
      .plain_max_chars = plain_max_chars,
  });
}

}  // namespace

std::optional<std::uint64_t> structured_catalogue_estimate(
    const CanonicalVocabulary& vocabulary) noexcept {
  const PreparedVocabulary& p = vocabulary.prepared();
  CheckedSum sum;
  sum.add_product(24, p.blob.size());
  sum.add_product(8, p.ids.size());
  sum.add(112);
  for (const TokenRecord& r : p.records) {
    const std::uint64_t bytes = r.byte_end - r.byte_start;
    const std::uint64_t ids = r.id_end - r.id_start;
    const TokenClassification c = classify_token(record_bytes(p, r));
    if (c.token_class != TokenClass::Plain) {
      sum.add_product(48, bytes);
      sum.add_product(16, ids);
    } else if (c.chars >= kLongPlainMinChars) {
      sum.add_product(24, bytes);
      sum.add_product(8, ids);
    }
  }
  // 528 bytes are charged per bitset word for the two id sets and both slice sets together.
  sum.add_product(528, bitset_words(vocabulary));
  sum.add(1'024 + 1'528);
  // Any overflowed term makes the whole estimate absent; build_catalogue then returns null before
  // asking the gate.
  if (sum.overflow) return std::nullopt;
  return sum.value;
}

std::shared_ptr<const StructuredTokenCatalogue> detail::build_structured_token_catalogue(
    const CanonicalVocabulary& vocabulary, BuildMemoryGate& gate) noexcept {
  try {
    // Everything build_catalogue throws, including a refused allocation, becomes null here, so the
    // initialiser handed to the once-cell never throws.
    return build_catalogue(vocabulary, gate);
  } catch (...) {
    // A refused allocation outside the fallible reservations: no catalogue, reported to no one.
    return nullptr;
  }
}

std::shared_ptr<const StructuredTokenCatalogue> detail::get_or_build_structured_token_catalogue(
    const VocabularyHandle& handle, BuildMemoryGate& gate) noexcept {
  // Null checks come before the cell is touched, so a handle without a vocabulary or a cell
  // returns null without running a build.
  if (handle.canonical == nullptr || handle.catalogue_cell == nullptr) return nullptr;
  try {
    // The lambda captures the handle and the gate by reference, and its result, null included, is
    // what the cell keeps.
    return handle.catalogue_cell->get_or_init([&]() noexcept {
      return detail::build_structured_token_catalogue(*handle.canonical, gate);
    });
  } catch (...) {
    // std::call_once itself failed (a system error); the cell stays as it was.
    return nullptr;
  }
}

std::shared_ptr<const StructuredTokenCatalogue> build_structured_token_catalogue(
    const VocabularyHandle& handle) noexcept {
  if (handle.canonical == nullptr) return nullptr;
  try {
    // vocab_build_gate() is called inside the try because obtaining it can throw.
    return detail::build_structured_token_catalogue(*handle.canonical, vocab_build_gate());
  } catch (...) {
    return nullptr;  // the gate's first creation could not allocate
  }
}

std::shared_ptr<const StructuredTokenCatalogue> get_or_build_structured_token_catalogue(
    const VocabularyHandle& handle) noexcept {
  if (handle.canonical == nullptr || handle.catalogue_cell == nullptr) return nullptr;
  try {
    // Runs the public build, which checks handle.canonical itself and uses vocab_build_gate().
    return handle.catalogue_cell->get_or_init(
        [&]() noexcept { return build_structured_token_catalogue(handle); });
  } catch (...) {
    return nullptr;
  }
}

std::optional<CatalogueSlice> select_catalogue_slice(const StructuredTokenCatalogue& catalogue,
                                                     std::uint64_t byte_budget,
                                                     std::uint64_t char_budget) noexcept {
  CatalogueSlice out;
  // The plain_max_bytes test comes first. A budget that covers every plain token gets plain_ids
  // even when it is 0 and the vocabulary has no plain tokens.
  if (byte_budget >= catalogue.plain_max_bytes) {
    out.first = catalogue.plain_ids;
  } else if (byte_budget == 0) {
    out.first = {};
  } else if (byte_budget - 1 >= kCatalogueSliceCount) {
    return std::nullopt;
  } else {
    out.first = catalogue.byte_length_slices.slice(byte_budget - 1);
  }
  // An absent second means no character bound. The empty span below is present and admits no plain
  // token, which is a different result from absent.
  if (char_budget >= catalogue.plain_max_chars) {
    out.second = std::nullopt;
  } else if (char_budget == 0) {
    out.second = std::span<const std::uint64_t>{};
  } else {
    // Budgets above the slice count clamp to slice 31 and mark the result partial. Example: budget
    // 50 with plain_max_chars 60 gives k = 31 and partial true, while budget 10 gives k = 9 and
    // partial false.
    const std::uint64_t k = std::min<std::uint64_t>(char_budget, kCatalogueSliceCount) - 1;
    out.second = catalogue.char_length_slices.slice(k);
    out.partial = char_budget > kCatalogueSliceCount;
  }
  return out;
}

Result<ByteTrie> build_filtered_trie(const CanonicalVocabulary& vocabulary,
                                     const Digest32& fingerprint, CatalogueTrieClass token_class) {
  // The standalone parts use FreshClasses, so each call classifies every record again instead of
  // reading a shared table.
  return filtered_trie(vocabulary, fingerprint, token_class, FreshClasses{vocabulary.prepared()});
}

std::uint64_t max_class_token_length(const CanonicalVocabulary& vocabulary,
                                     ClassLengthMeasure measure) noexcept {
  // Returns 0 for an empty class, as max_length starts from 0.
  return max_length(vocabulary, measure, FreshClasses{vocabulary.prepared()});
}

Result<LengthSlices> build_byte_length_slices(const CanonicalVocabulary& vocabulary) {
  // Byte-length slices over plain tokens, built by the same routine as the catalogue's slices.
  return length_slices(vocabulary, false, FreshClasses{vocabulary.prepared()});
}

Result<LengthSlices> build_char_length_slices(const CanonicalVocabulary& vocabulary) {
  return length_slices(vocabulary, true, FreshClasses{vocabulary.prepared()});
}

Result<TokenBitset> build_escaped_ids(const CanonicalVocabulary& vocabulary) {
  // Only records classified as Escaped contribute their ids.
  return class_ids(vocabulary, TokenClass::Escaped, FreshClasses{vocabulary.prepared()});
}

}  // namespace velquarix
