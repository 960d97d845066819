/*
 * Test helpers that turn token lists into the three vocabulary-build inputs (packed arrays,
 * id-ordered arrays, a token map), run each build under a permit from a private gate, and read the
 * built vocabulary back as records or id lookups. Each build helper takes its own permit, which is
 * held only for that one call.
 */
#pragma once
// Inputs for the vocabulary builds written as token lists, and a gate of the tests' own so that
// permits never touch the process-wide vocabulary-build gate unless a test means to.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/gates/build_memory_gate.hpp"
#include "core/vocab/buffer_build.hpp"
#include "core/vocab/canonical.hpp"
#include "core/vocab/prepared.hpp"
#include "core/vocab/vocabulary.hpp"

namespace velquarix::test_support {

// With the default permit of 2 GiB, two permits held at once fill this budget.
inline constexpr std::uint64_t kTestGateBytes = 4'294'967'296ULL;

// Never destroyed, so permits taken from it may live as long as any test needs.
inline BuildMemoryGate& test_gate() {
  static BuildMemoryGate* gate =
      new BuildMemoryGate(std::chrono::seconds(1), 64, kTestGateBytes, Stage::L4Bind);
  return *gate;
}

// A refused permit records a non-fatal test failure at the caller's test.
inline MemoryPermit test_permit(std::uint64_t bytes = 2'147'483'648ULL) {
  auto permit = acquire_memory_permit(test_gate(), bytes);
  EXPECT_TRUE(permit.has_value());
  return std::move(*permit);
}

struct TokenSpec {
  std::string bytes;
  std::vector<std::uint32_t> ids;
};

struct PackedInput {
  std::vector<std::uint8_t> token_bytes;
  std::vector<std::uint32_t> byte_offsets{0};
  std::vector<std::uint32_t> token_ids;
  std::vector<std::uint32_t> id_offsets{0};
};

// Both offset arrays start at 0 and get each token's end, so they hold one more entry than there
// are tokens. For example, ("a",[1]) and ("hi",[7,8]) give bytes "ahi", byte_offsets {0,1,3},
// token_ids {1,7,8} and id_offsets {0,1,3}.
inline PackedInput packed_from(const std::vector<TokenSpec>& tokens) {
  PackedInput in;
  for (const auto& t : tokens) {
    in.token_bytes.insert(in.token_bytes.end(), t.bytes.begin(), t.bytes.end());
    in.byte_offsets.push_back(static_cast<std::uint32_t>(in.token_bytes.size()));
    in.token_ids.insert(in.token_ids.end(), t.ids.begin(), t.ids.end());
    in.id_offsets.push_back(static_cast<std::uint32_t>(in.token_ids.size()));
  }
  return in;
}

// The permit lives until the build returns.
inline Result<VocabularyHandle> build_packed(const PackedInput& in, std::uint32_t eos,
                                             std::optional<std::uint64_t> logits = std::nullopt) {
  const MemoryPermit permit = test_permit();
  return build_vocabulary_from_packed(in.token_bytes, in.byte_offsets, in.token_ids, in.id_offsets,
                                      eos, logits, permit);
}

struct IdOrderedInput {
  std::vector<std::uint8_t> token_bytes;
  std::vector<std::uint32_t> byte_offsets{0};
  std::vector<std::uint8_t> present;
};

// Entry i is tokens[i]; nothing marks an absent id.
inline IdOrderedInput id_ordered_from(const std::vector<std::optional<std::string>>& tokens) {
  // An absent entry still pushes an offset, giving it an empty span, and is marked 0 in `present`.
  // For example, {"a", none, "bc"} gives bytes "abc", offsets {0,1,1,3} and present {1,0,1}.
  IdOrderedInput in;
  for (const auto& t : tokens) {
    if (t) in.token_bytes.insert(in.token_bytes.end(), t->begin(), t->end());
    in.byte_offsets.push_back(static_cast<std::uint32_t>(in.token_bytes.size()));
    in.present.push_back(t ? 1 : 0);
  }
  return in;
}

inline Result<VocabularyHandle> build_id_ordered(
    const IdOrderedInput& in, std::uint32_t eos,
    std::optional<std::uint64_t> logits = std::nullopt) {
  const MemoryPermit permit = test_permit();
  return build_vocabulary_from_id_ordered(in.token_bytes, in.byte_offsets, in.present, eos, logits,
                                          permit);
}

// Repeated byte strings merge into one entry, with the ids kept in input order: ("a",[1]) then
// ("a",[3]) give tokens["a"] = {1,3}.
inline TokenMap token_map_from(const std::vector<TokenSpec>& tokens, std::uint32_t eos) {
  TokenMap map;
  map.eos_token_id = eos;
  for (const auto& t : tokens) {
    auto& list = map.tokens[t.bytes];
    list.insert(list.end(), t.ids.begin(), t.ids.end());
  }
  return map;
}

inline Result<VocabularyHandle> build_map(const TokenMap& map,
                                          std::optional<std::uint64_t> logits = std::nullopt) {
  const MemoryPermit permit = test_permit();
  return build_token_map_vocabulary(map, logits, permit);
}

// The records as (bytes, ids) pairs, in record order.
inline std::vector<TokenSpec> records_of(const CanonicalVocabulary& v) {
  std::vector<TokenSpec> out;
  // Each record index is split into its byte and id slices, and both are copied out so they stay
  // valid after `v` goes away.
  for (std::size_t r = 0; r < v.record_count(); ++r) {
    const auto [bytes, ids] = record_slices(v.prepared(), r);
    out.push_back({std::string(as_text(bytes)), {ids.begin(), ids.end()}});
  }
  return out;
}

// This lets EXPECT_EQ compare whole vectors of TokenSpec.
inline bool operator==(const TokenSpec& a, const TokenSpec& b) {
  return a.bytes == b.bytes && a.ids == b.ids;
}

// Readable failure output: the bytes escaped, then the ids.
inline void PrintTo(const TokenSpec& t, std::ostream* os) {
  *os << '"';
  for (const unsigned char c : t.bytes) {
    // Printable ASCII is written as is. Quotes, backslashes and other bytes are written as \xHH,
    // so byte 0xff prints as \xff.
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      *os << c;
    } else {
      constexpr char kHex[] = "0123456789abcdef";
      *os << "\\x" << kHex[c >> 4] << kHex[c & 15];
    }
  }
  *os << "\" [";
  for (std::size_t i = 0; i < t.ids.size(); ++i) *os << (i ? ", " : "") << t.ids[i];
  *os << ']';
}

// This gives nullopt when the vocabulary has no bytes for `id`.
inline std::optional<std::string> lookup(const CanonicalVocabulary& v, std::uint32_t id) {
  const auto bytes = lookup_token_bytes(v, id);
  if (!bytes) return std::nullopt;
  return std::string(as_text(*bytes));
}

// The expected error: code, stage and message; no pointer, keyword, observed text or limit.
inline void expect_error(const EngineError& got, ErrorCode code, Stage stage,
                         std::string_view message) {
  // The whole error is compared against one built from only these three parts, so any extra detail
  // makes the check fail. On a mismatch, the formatted error is printed.
  EXPECT_EQ(got, EngineError::make(code, stage, message)) << fmt_engine_error(got);
}

}  // namespace velquarix::test_support
