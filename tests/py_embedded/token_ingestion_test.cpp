// Token-list ingestion and packed-buffer reading, driven through an embedded interpreter: the
// arrays and the estimate a list yields, the admitted-total check of one token's copy, and
// buffers read as little-endian words in any layout.

// First: the tests use the full C API.
#include "tests/py_embedded/interpreter.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/gates/process_gates.hpp"
#include "py/byte_buffers.hpp"
#include "py/token_ingestion.hpp"
#include "py/vocabulary.hpp"

namespace velquarix {
namespace {

using testing::eval;
using testing::take_raised;

TEST(TokenIngestion, PairsBecomeFourArraysAndTheirEstimate) {
  PyRef tokens = eval("[(b'a', [1, 2]), (bytearray(b'bc'), (3,))]");
  auto out = ingest_token_list(tokens.get());
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(std::string(out->token_bytes.begin(), out->token_bytes.end()), "abc");
  EXPECT_EQ(out->byte_offsets, (std::vector<std::uint32_t>{0, 1, 3}));
  EXPECT_EQ(out->token_ids, (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(out->id_offsets, (std::vector<std::uint32_t>{0, 2, 3}));
  // 2B + 12M + 40N + 8 + max(24M, 8 MiB) with B = 3, M = 3, N = 2.
  EXPECT_EQ(out->permit.bytes(), 2u * 3 + 12 * 3 + 40 * 2 + 8 + 8'388'608);
  EXPECT_EQ(vocab_build_gate_stats().active_bytes, out->permit.bytes());
  out.reset();
  EXPECT_EQ(vocab_build_gate_stats().active_bytes, 0u);

  PyRef empty = eval("[]");
  auto none = ingest_token_list(empty.get());
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->byte_offsets, std::vector<std::uint32_t>{0});
  EXPECT_EQ(none->id_offsets, std::vector<std::uint32_t>{0});
  EXPECT_EQ(none->permit.bytes(), 8'388'616u);
}

TEST(TokenIngestion, IdOrderedListsRepeatTheOffsetOfAnAbsentId) {
  PyRef tokens = eval("[b'a', None, [98, 99]]");
  auto out = ingest_id_ordered_tokens(tokens.get());
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(std::string(out->token_bytes.begin(), out->token_bytes.end()), "abc");
  EXPECT_EQ(out->byte_offsets, (std::vector<std::uint32_t>{0, 1, 1, 3}));
  EXPECT_EQ(out->present, (std::vector<std::uint8_t>{1, 0, 1}));
  // 2B + 5N + 4 + 40j + max(24j, 8 MiB) with B = 3, N = 3, j = 2.
  EXPECT_EQ(out->permit.bytes(), 2u * 3 + 5 * 3 + 4 + 40 * 2 + 8'388'608);
}

// Another thread changes the list while ingestion waits for its permit: the copy pass sees the
// change. The wait is forced by holding nearly the whole gate budget here; the other thread can
// take the interpreter lock only once ingestion has released it for the wait (the sizing pass
// runs no Python code that could hand the lock over), so the change always falls between the
// passes.
TEST(TokenIngestion, AListChangedDuringThePermitWait) {
  struct Case {
    const char* replacement;
    const char* raised;  // null: accepted
  };
  const Case cases[] = {
      {"(b'abcdef', [1])", "token content changed between admission and copy"},
      {"(b'ab', [1, 2])", "token content changed between admission and copy"},
      {"(b'a', [1])", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.replacement);
    PyRef tokens = eval("[(b'ab', [1])]");
    PyRef replacement = eval(c.replacement);
    auto blocker = acquire_vocab_build_permit(kVocabBuildGateBytes - 4'000'000);
    ASSERT_TRUE(blocker.has_value());
    std::atomic<bool> changed = false;
    std::thread other([&] {
      PyGILState_STATE state = PyGILState_Ensure();
      PyList_SetItem(tokens.get(), 0, replacement.release());
      changed = true;
      PyGILState_Release(state);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      blocker = std::unexpected(EngineError{});  // gives the permit back
    });
    auto out = ingest_token_list(tokens.get());
    other.join();
    EXPECT_TRUE(changed);
    EXPECT_EQ(out.has_value(), c.raised == nullptr);
    if (out) {
      EXPECT_EQ(std::string(out->token_bytes.begin(), out->token_bytes.end()), "a");
    } else {
      EXPECT_EQ(take_raised().text.find(c.raised) != std::string::npos, true);
    }
    out.reset();
    EXPECT_EQ(vocab_build_gate_stats().active_bytes, 0u);
  }
}

TEST(TokenIngestion, OneTokenNeverPassesTheAdmittedTotal) {
  struct Case {
    const char* expression;
    std::uint64_t limit;
    const char* raised;  // null: appended
  };
  const Case cases[] = {
      {"b'abc'", 3, nullptr},
      {"b'abc'", 2, "token content changed between admission and copy"},
      {"bytearray(b'abc')", 2, "token content changed between admission and copy"},
      {"[97, 98, 99]", 2, "token content changed between admission and copy"},
      // An endless sequence is cut off at the admitted total rather than copied.
      {"type('Endless', (), {'__getitem__': lambda self, i: 1})()", 8,
       "token content changed between admission and copy"},
      {"__import__('itertools').repeat(1)", 8,
       "'repeat' object is not an instance of 'Sequence'"},
      {"[97, 300]", 8, "out of range integral type conversion attempted"},
      {"'ab'", 8, "Can't extract `str` to `Vec`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    PyRef object = eval(c.expression);
    std::vector<std::uint8_t> bytes{'x'};
    bytes.reserve(1 + c.limit);
    const bool ok = append_token_bytes(object.get(), bytes, 1 + c.limit);
    EXPECT_EQ(ok, c.raised == nullptr);
    if (ok) {
      EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "xabc");
    } else {
      EXPECT_EQ(bytes.size(), 1u);  // nothing of a refused token stays
      const std::string text = take_raised().text;
      EXPECT_NE(text.find(c.raised), std::string::npos) << text;
    }
  }
}

TEST(ByteBuffers, WordsInAnyLayout) {
  struct Case {
    const char* expression;
    std::vector<std::uint32_t> want;
  };
  const Case cases[] = {
      {"b'\\x01\\x00\\x00\\x00\\xff\\xff\\xff\\xff'", {1, 0xFFFFFFFFu}},
      {"memoryview(bytes(range(16)))[::2]", {0x06040200u, 0x0E0C0A08u}},
      {"memoryview(bytearray(b'\\x02\\x00\\x00\\x01')).toreadonly()", {0x01000002u}},
      {"b''", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    PyRef object = eval(c.expression);
    ByteBuffer buffer;
    ASSERT_TRUE(buffer.acquire(object.get()));
    auto words = buffer_to_u32_words(buffer.view(), "token_ids");
    ASSERT_TRUE(words.has_value());
    EXPECT_EQ(*words, c.want);
    auto bytes = buffer_to_bytes(buffer.view(), "unused");
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(bytes->size(), 4 * c.want.size());
  }
}

TEST(ByteBuffers, OnlyUnsignedBytesAreAccepted) {
  const char* accepted[] = {"b'ab'", "bytearray(2)", "__import__('array').array('B', [1])",
                            "memoryview(b'ab').cast('B')"};
  for (const char* expression : accepted) {
    SCOPED_TRACE(expression);
    PyRef object = eval(expression);
    ByteBuffer buffer;
    EXPECT_TRUE(buffer.acquire(object.get()));
  }
  const char* refused[] = {"__import__('array').array('H', [1])",
                           "__import__('array').array('b', [1])", "memoryview(b'ab').cast('c')"};
  for (const char* expression : refused) {
    SCOPED_TRACE(expression);
    PyRef object = eval(expression);
    ByteBuffer buffer;
    EXPECT_FALSE(buffer.acquire(object.get()));
    const testing::Raised raised = take_raised();
    EXPECT_EQ(raised.type, "BufferError");
    EXPECT_EQ(raised.text, "buffer contents are not compatible with u8");
  }
}

TEST(Vocabulary, ExtractedInPlaceOrRefusedWithTheNote) {
  PyRef vocabulary = eval("__import__('_native').PyVocabulary(7, [(b'a', [1])])");
  ASSERT_TRUE(vocabulary);
  const VocabularyPayload* payload = extract_vocabulary(vocabulary.get());
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(payload, &PyVocabularyClass::payload(vocabulary.get()));
  EXPECT_EQ(payload->handle.canonical->eos_token_id(), 7u);
  EXPECT_EQ(payload->artifacts->byte_budget(), 268'435'456u);

  PyRef other = eval("object()");
  EXPECT_EQ(extract_vocabulary(other.get()), nullptr);
  const testing::Raised raised = take_raised();
  EXPECT_EQ(raised.type, "TypeError");
  EXPECT_EQ(raised.text, "'object' object is not an instance of 'PyVocabulary'");
  EXPECT_EQ(raised.notes, std::vector<std::string>{"while processing 'vocabulary'"});
}

}  // namespace
}  // namespace velquarix
