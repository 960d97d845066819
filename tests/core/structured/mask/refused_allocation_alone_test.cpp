// A mask whose allocations the allocator refuses fails with the structured allocation limit (or
// gets by without the allocation) and never throws; the session then serves the masks and takes
// the tokens a fresh one does, and the stores the mask fills answer as if nothing had been
// refused.
//
// This binary replaces the global allocation functions with ones that can refuse the n-th
// allocation of the calling thread: disarmed, they are malloc and free.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "tests/core/structured/mask/mask_test_support.hpp"
#include "tests/support/trie_tokens.hpp"

namespace {

// Negative: disarmed. Otherwise the allocations still let through before one is refused.
thread_local long allocations_allowed = -1;
// Whether the armed countdown refused an allocation.
thread_local bool allocation_refused = false;

void* allocate(std::size_t size) {
  if (allocations_allowed == 0) {
    allocations_allowed = -1;
    allocation_refused = true;
    throw std::bad_alloc();
  }
  if (allocations_allowed > 0) allocations_allowed -= 1;
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t size) {
  return allocate(size);
}
void* operator new[](std::size_t size) {
  return allocate(size);
}
// The engine's own checked growth asks without exceptions; a refusal is its null pointer. Every
// form is replaced, so that what one form allocates another frees (the sanitizer tells apart its
// own forms' allocations from malloc's).
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}

namespace velquarix {
namespace {

using mask_test::mask_buffer;
using test_support::BoundVocabulary;

// Every printable ASCII byte, so that any document here is cut, and longer pieces that end or
// cross strings, numbers and keys.
const std::vector<std::string>& tokens() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> out;
    for (char c = 0x20; c < 0x7F; ++c) out.emplace_back(1, c);
    for (const char* t :
         {"ab",    "abc",  "\",",         "\"}",     "\":",      "12",    ".5",  "e1",
          "true",  "null", "\\n",         "\\u00e9", "\xc3\xa9", "\"a",   "a\"", "x\":\"",
          "\"\"",  "\\\"", "hello world", "{\"",     "\"]",      "\",\"", "\"b", "\"ab",
          "\"abc", "\"x",  "\"hello",     "\"a\":",  " \"",      " 1",    ",\""}) {
      out.emplace_back(t);
    }
    return out;
  }();
  return texts;
}

struct Case {
  std::string_view schema;
  std::string_view document;
};

// Value starts (the quoted-prefix road), numbers, string bodies and closing quotes under side
// checks and combinators, keys of maps, and the first mask of a second session (remembered).
constexpr Case kCases[] = {
    {R"({"type":"object","properties":{"a":{"type":"string"},"n":{"type":"number","maximum":500}}})",
     R"({"a":"ab\"c","n":12.5e1})"},
    {R"({"oneOf":[{"type":"object","properties":{"k":{"type":"string","maxLength":8}},)"
     R"("required":["k"]},{"type":"object","properties":{"z":{"type":"integer"}},"required":["z"]}]})",
     R"({"k":"abab"})"},
    {R"({"type":"object","patternProperties":{"^a":{"type":"string"}},)"
     R"("additionalProperties":false})",
     R"({"ab":"hello world","a":"Z"})"},
    {R"({"type":"array","items":{"type":"string","pattern":"^[a-z ]*$"},"maxItems":3,)"
     R"("uniqueItems":true})",
     R"(["ab","abc"])"},
    // No type at the root: after `[` or `{` a union left with one branch, walked in its place.
    {R"({"items":{"minimum":2},"properties":{"a":{"maxLength":3}}})", R"([2, 30,{"a":"xy"}])"},
    {R"({"properties":{"a":{"minimum":2}}})", R"({"a": 3, "b":[1]})"},
};

struct Walk {
  std::vector<std::string> pieces;
  std::vector<std::vector<std::uint8_t>> masks;  // before each piece and after the last
};

// The document's masks along its greedy tokens, from a session with nothing refused.
Walk reference_walk(const std::shared_ptr<const StructuredPlanHandle>& plan,
                    const BoundVocabulary& v, std::string_view document) {
  Walk w;
  const auto texts = test_support::token_texts_of(*v.trie, v.handle.canonical->mask_width());
  for (const std::uint32_t id : test_support::greedy_tokenize(*v.trie, document)) {
    w.pieces.push_back(texts[id]);
  }
  auto session = mask_test::session_of(plan);
  for (std::size_t i = 0; i <= w.pieces.size(); ++i) {
    auto out = mask_buffer(v);
    EXPECT_TRUE(compute_structured_mask(session, v.handle, v.trie.get(), out));
    w.masks.push_back(out);
    if (i < w.pieces.size()) {
      EXPECT_TRUE(mask_test::commit_text(session, w.pieces[i]));
    }
  }
  return w;
}

struct Refusals {
  std::uint64_t masks = 0;      // masks with a refusal
  std::uint64_t failed = 0;     // of which failed with the allocation limit
  std::uint64_t narrowed = 0;   // of which were served without some token
  std::uint64_t checked = 0;    // positions whose every allocation was refused in turn
  std::vector<MaskRoad> roads;  // of the masks with nothing refused
};

// The allocations of the mask at `at` of a fresh session walked there.
long allocations_of_mask(const std::shared_ptr<const StructuredPlanHandle>& plan,
                         const BoundVocabulary& v, const Walk& w, std::size_t at) {
  auto session = mask_test::session_of(plan);
  for (std::size_t i = 0; i < at; ++i) EXPECT_TRUE(mask_test::commit_text(session, w.pieces[i]));
  auto out = mask_buffer(v);
  constexpr long kMany = 1L << 40;
  allocations_allowed = kMany;
  const bool served = compute_structured_mask(session, v.handle, v.trie.get(), out).has_value();
  const long count = kMany - allocations_allowed;
  allocations_allowed = -1;
  EXPECT_TRUE(served);
  return count;
}

// Refuses the n-th allocation of the mask at `at` in turn (every one, or some 40 spread over a
// mask that allocates more), each on a fresh session walked there.
void refuse_each_allocation(const std::shared_ptr<const StructuredPlanHandle>& plan,
                            const BoundVocabulary& v, const Walk& w, std::size_t at,
                            std::string_view where, Refusals& seen) {
  const long count = allocations_of_mask(plan, v, w, at);
  const long stride = std::max(1L, count / 40);
  for (long n = 0; n <= count; n += stride) {
    auto session = mask_test::session_of(plan);
    for (std::size_t i = 0; i < at; ++i) ASSERT_TRUE(mask_test::commit_text(session, w.pieces[i]));
    auto out = mask_buffer(v);
    StructuredResult<void> got;
    MaskTrace trace;
    allocation_refused = false;
    allocations_allowed = n;
    try {
      got = detail::compute_structured_mask_traced(session, v.handle, v.trie.get(), out, &trace);
    } catch (const std::exception& e) {
      allocations_allowed = -1;
      ADD_FAILURE() << where << " at " << at << ", allocation " << n << " refused: threw "
                    << e.what();
      continue;
    }
    allocations_allowed = -1;
    if (!allocation_refused) {
      // Past the last allocation (or the stores filled by an earlier refusal's retry).
      ASSERT_TRUE(got.has_value()) << where << " at " << at;
      EXPECT_EQ(out, w.masks[at]) << where << " at " << at;
      seen.roads.push_back(trace.road);
      seen.checked += 1;
      return;
    }
    seen.masks += 1;
    if (got) {
      // Served all the same: a probe whose step the allocator refused leaves its token out, as
      // its commit would fail; nothing the mask takes is one a fresh session refuses.
      for (std::size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i] & ~w.masks[at][i], 0)
            << where << " at " << at << ", allocation " << n << " refused: byte " << i;
      }
      seen.narrowed += out != w.masks[at] ? 1 : 0;
    } else {
      // A refused reservation of the walks' scratch is reported as that limit, of the session's
      // storage as its own; any other refused allocation as the allocation limit.
      const auto* limit = std::get_if<StructuredRuntimeError>(&got.error().value);
      EXPECT_TRUE(limit != nullptr && (limit->kind == LimitKind::AllocationBytes ||
                                       limit->kind == LimitKind::MaskScratchBytes ||
                                       limit->kind == LimitKind::SessionBytes))
          << where << " at " << at << ", allocation " << n
          << " refused: " << fmt_structured_error(got.error());
      seen.failed += 1;
    }
    // The session is as it was: it serves the same mask and takes the next piece as a fresh
    // session does.
    EXPECT_EQ(mask_test::mask_of(session, v), w.masks[at])
        << where << " at " << at << ", allocation " << n << " refused; retried";
    if (at < w.pieces.size()) {
      ASSERT_TRUE(mask_test::commit_text(session, w.pieces[at])) << where << " at " << at;
      EXPECT_EQ(mask_test::mask_of(session, v), w.masks[at + 1])
          << where << " at " << at << ", allocation " << n << " refused; next";
    }
  }
  seen.checked += 1;
}

TEST(RefusedAllocation, MasksFailWithTheAllocationLimitAndLeaveTheSessionAsFound) {
  const auto v = test_support::small_vocabulary(tokens());
  ASSERT_TRUE(v.has_value());
  Refusals seen;
  for (const Case& c : kCases) {
    const auto plan = mask_test::structural(c.schema);
    ASSERT_NE(plan, nullptr);
    const Walk w = reference_walk(plan, *v, c.document);
    ASSERT_EQ(w.masks.size(), w.pieces.size() + 1);
    for (std::size_t at = 0; at < w.masks.size(); ++at) {
      refuse_each_allocation(plan, *v, w, at, c.schema, seen);
      if (testing::Test::HasFatalFailure()) return;
    }
  }
  std::printf("%llu masks refused an allocation, %llu failed, %llu narrowed; %llu positions\n",
              static_cast<unsigned long long>(seen.masks),
              static_cast<unsigned long long>(seen.failed),
              static_cast<unsigned long long>(seen.narrowed),
              static_cast<unsigned long long>(seen.checked));
  EXPECT_GT(seen.failed, 0u);
  for (const MaskRoad road : {MaskRoad::QuotedPrefix, MaskRoad::Number, MaskRoad::Remembered,
                              MaskRoad::IncrementalString}) {
    EXPECT_NE(std::find(seen.roads.begin(), seen.roads.end(), road), seen.roads.end())
        << "no mask took road " << static_cast<int>(road);
  }
}

// A commit whose allocations the allocator refuses fails with a limit (or takes the token all
// the same) and never throws; a failed commit leaves the session where it was.
TEST(RefusedAllocation, CommitsFailWithALimitAndLeaveTheSessionAsFound) {
  const auto v = test_support::small_vocabulary(tokens());
  ASSERT_TRUE(v.has_value());
  std::uint64_t refused = 0;
  std::uint64_t failed = 0;
  for (const Case& c : kCases) {
    const auto plan = mask_test::structural(c.schema);
    ASSERT_NE(plan, nullptr);
    const Walk w = reference_walk(plan, *v, c.document);
    ASSERT_EQ(w.masks.size(), w.pieces.size() + 1);
    for (std::size_t at = 0; at < w.pieces.size(); ++at) {
      const auto& bytes = w.pieces[at];
      const std::span<const std::uint8_t> piece(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                                bytes.size());
      for (long n = 0;; ++n) {
        auto session = mask_test::session_of(plan);
        for (std::size_t i = 0; i < at; ++i) {
          ASSERT_TRUE(mask_test::commit_text(session, w.pieces[i]));
        }
        StructuredResult<bool> got;
        allocation_refused = false;
        allocations_allowed = n;
        try {
          got = commit_token_bytes(session, piece);
        } catch (const std::exception& e) {
          allocations_allowed = -1;
          ADD_FAILURE() << c.schema << " piece " << at << ", allocation " << n << " refused: threw "
                        << e.what();
          continue;
        }
        allocations_allowed = -1;
        if (!allocation_refused) {
          EXPECT_TRUE(got.has_value() && *got) << c.schema << " piece " << at;
          break;
        }
        refused += 1;
        if (got) {
          EXPECT_TRUE(*got) << c.schema << " piece " << at << ", allocation " << n << " refused";
          EXPECT_EQ(mask_test::mask_of(session, *v), w.masks[at + 1])
              << c.schema << " piece " << at << ", allocation " << n << " refused";
          continue;
        }
        failed += 1;
        EXPECT_TRUE(got.error().is_limit()) << c.schema << " piece " << at << ", allocation " << n
                                            << " refused: " << fmt_structured_error(got.error());
        EXPECT_EQ(mask_test::mask_of(session, *v), w.masks[at])
            << c.schema << " piece " << at << ", allocation " << n << " refused";
        EXPECT_TRUE(mask_test::commit_text(session, w.pieces[at]))
            << c.schema << " piece " << at << ", allocation " << n << " refused";
        EXPECT_EQ(mask_test::mask_of(session, *v), w.masks[at + 1])
            << c.schema << " piece " << at << ", allocation " << n << " refused";
      }
    }
  }
  std::printf("%llu commits refused an allocation, %llu failed\n",
              static_cast<unsigned long long>(refused), static_cast<unsigned long long>(failed));
  EXPECT_GT(failed, 0u);
}

}  // namespace
}  // namespace velquarix
