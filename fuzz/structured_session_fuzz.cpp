// libFuzzer target for structured sessions: masks and token commits, step after step.
//
// The input picks a schema (an entry of our corpus, one with side validators, or a number, enum,
// pattern, observed-array, unevaluated or dynamic-reference schema assembled from its bytes),
// shrunk session limits, a small vocabulary (tokens of JSON-ish or raw bytes, up to 64 KiB long)
// and a token sequence. At each step the mask is computed and a token committed: either one the
// mask allows or any token of the vocabulary.
//
// Oracles besides the sanitizers:
//  - a mask fails only with the walk's own limits (MaskWork, MaskScratchBytes, SessionBytes), never
//    with an engine error, and leaves the session's flags, counters and frames as they were;
//  - a token in the mask commits; a token outside it is refused or fails with a limit;
//  - a refused or failed commit leaves the session equal to a twin that only ever saw the committed
//    tokens: the same counters, flags and frame count, and the same next mask;
//  - the meter's current bytes never exceed its peak.
//
// Build and run: fuzz/README.md. The structured unit tests include this file with
// VQ_FUZZ_NO_ENTRY_POINT defined and replay seeds and mutations through
// `structured_session_fuzz::one_input`.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/frontend/json_schema/compile_schema.hpp"
#include "core/mask/bitmask.hpp"
#include "core/structured/mask/structured_mask.hpp"
#include "core/structured/plan/compile_structured_plan.hpp"
#include "core/structured/session/structured_session.hpp"
#include "tests/support/small_vocabulary.hpp"
#include "tests/support/structured_schema_corpus.hpp"

namespace velquarix::structured_session_fuzz {

inline void require(bool ok) {
  if (!ok) __builtin_trap();
}

// Reads the input front to back; past the end every read is 0.
struct Reader {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  [[nodiscard]] bool done() const { return at >= size; }
  std::uint8_t byte() { return at < size ? data[at++] : 0; }
};

// Bytes the masks and commits of one input may step at most (about 2 s under the sanitizers).
inline constexpr std::uint64_t kSteppedBytesPerInput = 1'000'000;

inline constexpr std::string_view kAlphabet = "0123456789-+.eE \n,\"{}[]:aztrufnlbc\\";
inline constexpr std::string_view kNumbers[] = {"0", "1", "-1", "2.5", "10", "1e3", "-0.25", "7"};
inline constexpr std::string_view kMultiples[] = {"0.5", "3", "0.01", "7", "1e-3", "2"};
inline constexpr std::string_view kPatterns[] = {"^a+$", "^[0-9]{2,4}$", "^(ab|c)*$", "x", "^$"};

// Schemas whose sessions hold side validators (negation, obligation frames, propertyNames and
// dependentSchemas cursors), which fold to no automaton; picked by 0x80 to 0x9F.
inline constexpr std::string_view kSideValidatorSchemas[] = {
    R"({"not":{"type":"string"}})",
    R"({"type":"array","items":{"not":{"const":"ab"}}})",
    R"({"type":"object","properties":{"a":{"type":"integer"}},)"
    R"("patternProperties":{"^a":{"minimum":5},"b":{"maxLength":1}}})",
    R"({"type":"object","propertyNames":{"maxLength":2}})",
    R"({"type":"object","propertyNames":{"pattern":"^a+$"},"additionalProperties":{"type":"null"}})",
    R"({"type":"object","dependentSchemas":{"a":{"required":["b"]}}})",
    R"({"type":"object","dependentSchemas":{"a":{"properties":{"b":{"type":"string"}}},)"
    R"("c":{"not":{"required":["z"]}}}})",
    R"({"type":"array","uniqueItems":true,"items":{"not":{"type":"null"}}})",
};

// Schemas of unevaluated keywords (members decided by what branch states evaluated) and dynamic
// references resolved through the scope chain.
inline constexpr std::string_view kUnevaluatedSchemas[] = {
    R"({"properties":{"a":{}},"unevaluatedProperties":false})",
    R"({"allOf":[{"properties":{"a":{}}},{"properties":{"b":{"type":"integer"}}}],)"
    R"("unevaluatedProperties":{"type":"string"}})",
    R"({"anyOf":[{"properties":{"a":{}}},{"patternProperties":{"^b":{}}}],)"
    R"("unevaluatedProperties":false})",
    R"({"prefixItems":[{"type":"integer"}],"unevaluatedItems":{"type":"string"}})",
    R"({"contains":{"type":"string"},"unevaluatedItems":false})",
    R"({"uniqueItems":true,"items":{"properties":{"a":{}},"unevaluatedProperties":false}})",
    R"({"$id":"https://x/r","$dynamicAnchor":"n","anyOf":[{"type":"integer"},)"
    R"({"type":"array","items":{"$dynamicRef":"#n"}}]})",
};

// An array whose items are observed: uniqueItems, contains with bounds, or both.
inline std::string observed_array_schema(Reader& in) {
  const std::uint8_t flags = in.byte();
  static constexpr std::string_view kItems[] = {"", R"(,"items":{"enum":["a","b",1]})",
                                                R"(,"items":{"type":"integer"})",
                                                R"(,"items":{"type":"array"})"};
  std::string s = R"({"type":"array")";
  s += kItems[flags % 4];
  if (flags & 0x04) s += R"(,"uniqueItems":true)";
  if (flags & 0x08) {
    s += flags & 0x10 ? R"(,"contains":{"const":1})" : R"(,"contains":true)";
    if (flags & 0x20) s += ",\"minContains\":" + std::to_string(in.byte() % 3);
    if (flags & 0x40) s += ",\"maxContains\":" + std::to_string(in.byte() % 3);
  }
  if (flags & 0x80) s += ",\"maxItems\":" + std::to_string(in.byte() % 4);
  return s + "}";
}

// A schema assembled from the input: a number with bounds, an enum, or a pattern; a kind byte
// from 0xE0 an observed array, from 0xD0 to 0xDF one of the unevaluated and dynamic-reference
// schemas.
inline std::string built_schema(Reader& in) {
  const std::uint8_t kind = in.byte();
  if ((kind & 0xE0) == 0xE0) return observed_array_schema(in);
  if ((kind & 0xF0) == 0xD0) {
    return std::string(kUnevaluatedSchemas[(kind - 0xD0) % std::size(kUnevaluatedSchemas)]);
  }
  std::string s;
  switch (kind % 3) {
    case 0: {
      s = kind & 0x10 ? R"({"type":"integer")" : R"({"type":"number")";
      const std::uint8_t flags = in.byte();
      const char* names[] = {"minimum", "maximum", "exclusiveMinimum", "exclusiveMaximum"};
      for (int k = 0; k < 4; ++k) {
        if (flags & (1 << k)) {
          s += ",\"" + std::string(names[k]) + "\":";
          s += kNumbers[in.byte() % std::size(kNumbers)];
        }
      }
      if (flags & 0x10) s += ",\"multipleOf\":" + std::string(kMultiples[in.byte() % 6]);
      s += '}';
      break;
    }
    case 1: {
      s = R"({"enum":[)";
      const int n = 1 + in.byte() % 4;
      for (int k = 0; k < n; ++k) {
        if (k > 0) s += ',';
        const std::uint8_t v = in.byte();
        if (v & 1) {
          s += kNumbers[v % std::size(kNumbers)];
        } else {
          s += "\"" + std::string(1, static_cast<char>('a' + v % 26)) + "\"";
        }
      }
      s += "]}";
      break;
    }
    default:
      s = R"({"type":"string","pattern":")" +
          std::string(kPatterns[in.byte() % std::size(kPatterns)]) + "\"}";
  }
  return s;
}

inline StructuredLimits limits_of(std::uint8_t flags) {
  StructuredLimits limits;
  if (flags & 0x01) limits.number_bytes = 8;
  if (flags & 0x02) limits.undo_entries = 24;
  if (flags & 0x04) limits.document_bytes = 40;
  if (flags & 0x08) limits.mask_work = 300;
  if (flags & 0x10) limits.mask_scratch_bytes = 400;
  if (flags & 0x20) limits.session_bytes = 8'192;
  return limits;
}

inline std::vector<std::string> tokens_of(Reader& in) {
  const int count = 1 + in.byte() % 48;
  std::vector<std::string> tokens;
  for (int k = 0; k < count && !in.done(); ++k) {
    const std::uint8_t head = in.byte();
    std::string t;
    if (head < 0xF0) {
      const int length = 1 + head % 6;
      for (int b = 0; b < length; ++b) t += kAlphabet[in.byte() % kAlphabet.size()];
    } else {
      // Long tokens: raw bytes, or one alphabet byte repeated (a long number).
      const std::size_t length = 1 + ((std::size_t{in.byte()} << 8) | in.byte());
      if (head & 1) {
        t.assign(length, kAlphabet[in.byte() % 10]);
      } else {
        for (std::size_t b = 0; b < length && !in.done(); ++b) t += static_cast<char>(in.byte());
      }
    }
    if (!t.empty()) tokens.push_back(std::move(t));
  }
  return tokens;
}

inline bool mask_bit(const std::vector<std::uint8_t>& mask, std::size_t id) {
  return ((mask[id / 8] >> (id % 8)) & 1) != 0;
}

struct Shape {
  std::uint64_t bytes_consumed;
  std::uint64_t frames;
  std::uint64_t undo;
  std::uint8_t accepting, dead, value_complete;
  friend bool operator==(const Shape&, const Shape&) = default;
};

inline Shape shape_of(const SessionState& s) {
  return {s.bytes_consumed, s.frames.size(), s.undo.size(), s.accepting, s.dead, s.value_complete};
}

// The mask, or nothing when a walk limit stopped it (the session checked unchanged either way).
inline std::optional<std::vector<std::uint8_t>> mask_of(StructuredSession& session,
                                                        const test_support::BoundVocabulary& v) {
  std::vector<std::uint8_t> out(4 * mask_words_for_width(v.handle.canonical->mask_width()));
  const Shape before = shape_of(*session.root);
  const auto r = compute_structured_mask(session, v.handle, v.trie.get(), out);
  require(shape_of(*session.root) == before);
  if (r) return out;
  require(r.error().is_limit());
  const LimitKind kind = std::get<StructuredRuntimeError>(r.error().value).kind;
  require(kind == LimitKind::MaskWork || kind == LimitKind::MaskScratchBytes ||
          kind == LimitKind::SessionBytes);
  return std::nullopt;
}

inline void run(Reader& in) {
  const std::uint8_t pick = in.byte();
  std::string schema;
  if (pick >= 0x80 && pick < 0xA0) {
    schema = kSideValidatorSchemas[(pick - 0x80) % std::size(kSideValidatorSchemas)];
  } else if (pick < 0xA0) {
    schema =
        test_support::kStructuredCorpus[pick % std::size(test_support::kStructuredCorpus)].schema;
  } else {
    schema = built_schema(in);
  }
  const StructuredLimits limits = limits_of(in.byte());
  const bool structural = (in.byte() & 1) != 0;
  const auto lowered = compile_schema(schema, LoweringOptions{});
  if (!lowered) return;
  const auto plan =
      detail::compile_structured_plan(lowered->ir, limits, detail::PlanBuildOptions{structural});
  if (!plan) return;
  const auto tokens = tokens_of(in);
  if (tokens.empty()) return;
  const auto vocabulary = test_support::small_vocabulary(tokens);
  if (!vocabulary) return;
  auto session = new_structured_session(*plan);
  auto twin = new_structured_session(*plan);
  if (!session || !twin) return;

  // Each step walks the whole trie up to three times and commits a token: bound the bytes that
  // may be stepped per input, so that long tokens committed many times stay within the timeout.
  std::uint64_t vocabulary_bytes = 0;
  for (const std::string& t : tokens) vocabulary_bytes += t.size();
  std::uint64_t stepped = 0;
  for (int step = 0; step < 4'096 && !in.done() && stepped < kSteppedBytesPerInput; ++step) {
    const auto mask = mask_of(*session, *vocabulary);
    if (!mask) return;
    const std::uint8_t choice = in.byte();
    std::size_t id = choice % tokens.size();
    if (choice & 0x80) {
      std::vector<std::size_t> allowed;
      for (std::size_t t = 0; t < tokens.size(); ++t) {
        if (mask_bit(*mask, t)) allowed.push_back(t);
      }
      if (!allowed.empty()) id = allowed[(choice & 0x7F) % allowed.size()];
    }
    const auto bytes =
        std::span(reinterpret_cast<const std::uint8_t*>(tokens[id].data()), tokens[id].size());
    stepped += 3 * vocabulary_bytes + bytes.size();
    const auto committed = commit_token_bytes(*session, bytes);
    if (mask_bit(*mask, id)) {
      require(committed.has_value() && *committed);
    } else {
      require(!committed.has_value() || !*committed);
    }
    const SessionState& root = *session->root;
    require(root.meter.current <= root.meter.peak);
    if (committed && *committed) {
      const auto again = commit_token_bytes(*twin, bytes);
      require(again.has_value() && *again);
      require(shape_of(*twin->root) == shape_of(root));
    } else {
      require(shape_of(*twin->root) == shape_of(root));
      const auto twin_mask = mask_of(*twin, *vocabulary);
      const auto next = mask_of(*session, *vocabulary);
      require(twin_mask.has_value() == next.has_value());
      if (next) require(*twin_mask == *next);
    }
  }
}

inline int one_input(const std::uint8_t* data, std::size_t size) {
  Reader in{data, size};
  run(in);
  return 0;
}

}  // namespace velquarix::structured_session_fuzz

#ifndef VQ_FUZZ_NO_ENTRY_POINT
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return velquarix::structured_session_fuzz::one_input(data, size);
}
#endif
