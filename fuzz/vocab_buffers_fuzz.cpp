// libFuzzer target for the vocabulary builds from caller buffers: the packed build (token bytes,
// byte offsets, token ids, id offsets) and the id-ordered build (token bytes, byte offsets,
// presence flags). Both take arrays straight from Python callers.
//
// Input: a 9-byte header, then a body.
//   byte 0   flags: bit 0 id-ordered build; bit 1 raw arrays; bit 2 three-byte ids; bit 3 a
//            permit short of the estimate; bit 4 logits_vocab_size given; bit 5 a 32-bit EOS id
//            (else 16-bit); bit 6 a 32-bit logits_vocab_size (else 16-bit)
//   1..4     EOS id, little-endian;  5..8  logits_vocab_size, little-endian
// Raw body: the arrays cut from the body at lengths given by little-endian u16 prefixes (three
// for the packed build, two for the id-ordered build; the last array takes the rest), offsets and
// ids read as little-endian u32. This reaches the shape checks.
// Structured body: a token stream that always has valid offsets, so inputs reach the sort, the
// merging and the finishing step. Packed: per token a length byte (1 + low four bits), the bytes,
// a count byte (mod 4) and that many ids (two or three bytes each). Id-ordered: per entry a byte
// whose bit 0 marks it absent, else 1 + bits 1..4 give its length, then the bytes.
//
// Oracles besides the sanitizers: a structured input's outcome is predicted from a slow reference
// (an ordered map from bytes to id set) by the builds' check order, error message included, and a
// success must hold exactly the reference's records, answer every id's look-up, and keep its
// fingerprint when rebuilt from its own records as a token map. A raw input's success meets the
// same record invariants.
//
// Build and run: fuzz/README.md. The entry point is a plain function, so the vocabulary unit tests
// also run it over seeds and their mutations.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/gates/build_memory_gate.hpp"
#include "core/vocab/buffer_build.hpp"
#include "core/vocab/vocabulary.hpp"

namespace {

using namespace velquarix;

void require(bool ok) {
  if (!ok) __builtin_trap();
}

BuildMemoryGate& fuzz_gate() {
  static auto* gate =
      new BuildMemoryGate(std::chrono::seconds(1), 4, 8'589'934'592ULL, Stage::L4Bind);
  return *gate;
}

struct Cursor {
  std::span<const std::uint8_t> rest;
  [[nodiscard]] bool empty() const { return rest.empty(); }
  std::uint32_t take_le(int width) {
    std::uint32_t v = 0;
    for (int i = 0; i < width && !rest.empty(); ++i) {
      v |= std::uint32_t{rest.front()} << (8 * i);
      rest = rest.subspan(1);
    }
    return v;
  }
  std::span<const std::uint8_t> take(std::size_t n) {
    n = std::min(n, rest.size());
    auto out = rest.first(n);
    rest = rest.subspan(n);
    return out;
  }
};

std::vector<std::uint32_t> words_of(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint32_t> out(bytes.size() / 4);
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

using Reference = std::map<std::string, std::set<std::uint32_t>>;

// The invariants every success keeps, and the reference's records when there is one.
void check_success(const VocabularyHandle& v, const Reference* want) {
  const CanonicalVocabulary& c = *v.canonical;
  require(v.fingerprint == c.fingerprint());
  require(c.mask_width() > c.eos_token_id() && c.mask_width() <= MAX_MASK_TOKENS);
  require(!lookup_token_bytes(c, c.eos_token_id()));
  TokenMap again;
  again.eos_token_id = c.eos_token_id();
  std::string_view previous;
  for (std::size_t r = 0; r < c.record_count(); ++r) {
    const auto [bytes, ids] = record_slices(c.prepared(), r);
    const std::string_view text = as_text(bytes);
    require(!text.empty() && !ids.empty());
    require(r == 0 || token_bytes_less(previous, text));
    previous = text;
    for (std::size_t k = 0; k < ids.size(); ++k) {
      require(k == 0 || ids[k - 1] < ids[k]);
      require(ids[k] != c.eos_token_id() && ids[k] < c.mask_width());
      const auto got = lookup_token_bytes(c, ids[k]);
      require(got && as_text(*got) == text);
    }
    again.tokens.emplace(std::string(text), std::vector<std::uint32_t>(ids.begin(), ids.end()));
  }
  if (want != nullptr) {
    require(want->size() == c.record_count());
    std::size_t r = 0;
    for (const auto& [bytes, ids] : *want) {
      const auto slices = record_slices(c.prepared(), r++);
      require(as_text(slices.bytes) == bytes);
      require(std::equal(ids.begin(), ids.end(), slices.ids.begin(), slices.ids.end()));
    }
  }
  auto permit = acquire_memory_permit(fuzz_gate(), token_map_build_peak(again));
  require(permit.has_value());
  auto rebuilt = build_token_map_vocabulary(again, c.mask_width(), *permit);
  require(rebuilt.has_value() && rebuilt->fingerprint == v.fingerprint);
}

void check_failure(const EngineError& e, std::optional<std::string_view> want) {
  require(!e.message.empty());
  require(e.stage == Stage::VocabBuild || e.stage == Stage::L4Bind ||
          e.stage == Stage::ArtifactValidate);
  if (want) require(e.message == *want);
}

// The message the builds' check order predicts for a well-shaped input, or nothing for success.
std::optional<std::string_view> predicted_finish(const Reference& ref, std::uint32_t eos,
                                                 std::optional<std::uint64_t> logits) {
  std::uint64_t s = eos;
  std::map<std::uint32_t, int> owners;
  for (const auto& [bytes, ids] : ref) {
    for (const std::uint32_t id : ids) {
      s = std::max<std::uint64_t>(s, id);
      ++owners[id];
    }
  }
  if (logits && *logits <= s) {
    return "explicit logits vocab size is smaller than the largest token/EOS id";
  }
  if ((logits ? *logits : s + 1) > MAX_MASK_TOKENS) return "mask width exceeds the token-id cap";
  for (const auto& [id, count] : owners) {
    if (count > 1) return "one token id maps to two different byte sequences";
  }
  return std::nullopt;
}

constexpr std::string_view kShortPermit = "build permit does not cover the projected peak";

// A build from raw buffers: sound when it succeeds, else refused by a known check (by the permit
// when the permit was short).
void check_raw(const Result<VocabularyHandle>& got, bool short_permit) {
  if (got) {
    check_success(*got, nullptr);
  } else {
    check_failure(got.error(),
                  short_permit ? std::optional<std::string_view>(kShortPermit) : std::nullopt);
  }
}

// A build from well-formed buffers: refused with `want` when the reference predicts a refusal,
// else the vocabulary of `ref`.
void check_predicted(const Result<VocabularyHandle>& got, std::optional<std::string_view> want,
                     const Reference& ref) {
  if (want) {
    require(!got.has_value());
    check_failure(got.error(), want);
  } else {
    require(got.has_value());
    check_success(*got, &ref);
  }
}

void run_packed(Cursor body, bool raw, bool wide_ids, std::uint32_t eos,
                std::optional<std::uint64_t> logits, const MemoryPermit& permit,
                bool short_permit) {
  std::vector<std::uint8_t> token_bytes;
  std::vector<std::uint32_t> byte_offsets, token_ids, id_offsets;
  Reference ref;
  std::map<std::string, bool> has_ids;
  if (raw) {
    const std::size_t l0 = body.take_le(2), l1 = body.take_le(2), l2 = body.take_le(2);
    const auto b0 = body.take(l0);
    token_bytes.assign(b0.begin(), b0.end());
    byte_offsets = words_of(body.take(l1));
    token_ids = words_of(body.take(l2));
    id_offsets = words_of(body.rest);
  } else {
    byte_offsets.push_back(0);
    id_offsets.push_back(0);
    while (!body.empty()) {
      const std::size_t len = 1 + (body.take_le(1) & 15);
      const auto bytes = body.take(len);
      if (bytes.empty()) break;
      token_bytes.insert(token_bytes.end(), bytes.begin(), bytes.end());
      byte_offsets.push_back(static_cast<std::uint32_t>(token_bytes.size()));
      const std::string key(as_text(bytes));
      auto& set = ref[key];
      for (std::uint32_t count = body.take_le(1) % 4; count > 0; --count) {
        const std::uint32_t id = body.take_le(wide_ids ? 3 : 2);
        token_ids.push_back(id);
        set.insert(id);
      }
      id_offsets.push_back(static_cast<std::uint32_t>(token_ids.size()));
    }
  }
  auto got = build_vocabulary_from_packed(token_bytes, byte_offsets, token_ids, id_offsets, eos,
                                          logits, permit);
  if (raw) {
    check_raw(got, short_permit);
    return;
  }

  std::optional<std::string_view> want;
  std::uint32_t largest = 0;
  bool eos_listed = false;
  bool empty_list = false;
  for (const auto& [bytes, ids] : ref) {
    empty_list = empty_list || ids.empty();
    eos_listed = eos_listed || ids.contains(eos);
    if (!ids.empty()) largest = std::max(largest, *ids.rbegin());
  }
  if (short_permit) {
    want = kShortPermit;
  } else if (eos_listed) {
    want = "EOS token id present in the token map";
  } else if (std::max(largest, eos) >= MAX_MASK_TOKENS) {
    want = "mask width exceeds the token-id cap";
  } else if (empty_list) {
    want = "token has an empty id list";
  } else {
    want = predicted_finish(ref, eos, logits);
  }
  check_predicted(got, want, ref);
}

void run_id_ordered(Cursor body, bool raw, std::uint32_t eos, std::optional<std::uint64_t> logits,
                    const MemoryPermit& permit, bool short_permit) {
  std::vector<std::uint8_t> token_bytes, present;
  std::vector<std::uint32_t> byte_offsets;
  Reference ref;
  if (raw) {
    const std::size_t l0 = body.take_le(2), l1 = body.take_le(2);
    const auto b0 = body.take(l0);
    token_bytes.assign(b0.begin(), b0.end());
    byte_offsets = words_of(body.take(l1));
    present.assign(body.rest.begin(), body.rest.end());
  } else {
    byte_offsets.push_back(0);
    while (!body.empty()) {
      const std::uint32_t f = body.take_le(1);
      const auto id = static_cast<std::uint32_t>(present.size());
      if ((f & 1) != 0) {
        present.push_back(0);
      } else {
        const auto bytes = body.take(1 + ((f >> 1) & 15));
        if (bytes.empty()) break;
        token_bytes.insert(token_bytes.end(), bytes.begin(), bytes.end());
        present.push_back(1);
        ref[std::string(as_text(bytes))].insert(id);
      }
      byte_offsets.push_back(static_cast<std::uint32_t>(token_bytes.size()));
    }
  }
  auto got =
      build_vocabulary_from_id_ordered(token_bytes, byte_offsets, present, eos, logits, permit);
  if (raw) {
    check_raw(got, short_permit);
    return;
  }
  std::optional<std::string_view> want;
  if (short_permit) {
    want = kShortPermit;
  } else if (eos < present.size() && present[eos] != 0) {
    want = "EOS token id present in the token map";
  } else {
    want = predicted_finish(ref, eos, logits);
  }
  check_predicted(got, want, ref);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Cursor in{std::span(data, size)};
  if (size < 9) return 0;
  const std::uint32_t flags = in.take_le(1);
  std::uint32_t eos = in.take_le(4);
  std::uint64_t logits_value = in.take_le(4);
  if ((flags & 0x20) == 0) eos &= 0xFFFF;
  if ((flags & 0x40) == 0) logits_value &= 0xFFFF;
  const std::optional<std::uint64_t> logits =
      (flags & 0x10) != 0 ? std::optional<std::uint64_t>(logits_value) : std::nullopt;
  const bool raw = (flags & 2) != 0;
  const bool short_permit = (flags & 8) != 0;
  // Every estimate is at least 8 MiB, so a permit one byte short of that is always too small.
  auto permit =
      acquire_memory_permit(fuzz_gate(), short_permit ? 8'388'607 : kBufferBuildPeakCap + 1);
  require(permit.has_value());
  if ((flags & 1) != 0) {
    run_id_ordered(in, raw, eos, logits, *permit, short_permit);
  } else {
    run_packed(in, raw, (flags & 4) != 0, eos, logits, *permit, short_permit);
  }
  return 0;
}
