/*
 * Runs is_valid_utf8 over one table of byte strings, each with its expected verdict and a label.
 * The label is attached as a scoped trace, so a failing row names itself even though all rows
 * share one assertion.
 */
#include "core/primitives/utf8.hpp"

#include <gtest/gtest.h>

namespace velquarix {
namespace {

// One table row: the bytes to check, whether they must be accepted, and the label printed with a
// failure.
struct Case {
  std::string_view bytes;
  bool valid;
  std::string_view why;
};

TEST(Utf8, StrictValidation) {
  const Case cases[] = {
      {"", true, "empty"},
      {"plain ascii text longer than eight", true, "ascii fast path"},
      {"\xc3\xa9", true, "two-byte e-acute"},
      {"\xe2\x82\xac", true, "three-byte euro"},
      {"\xf0\x9f\x98\x80", true, "four-byte emoji"},
      {"\xf4\x8f\xbf\xbf", true, "U+10FFFF"},
      {"\xed\x9f\xbf", true, "U+D7FF just below surrogates"},
      {"\xee\x80\x80", true, "U+E000 just above surrogates"},
      {"\xc0\xaf", false, "overlong two-byte"},
      {"\xc1\xbf", false, "overlong two-byte C1"},
      {"\xe0\x80\xaf", false, "overlong three-byte"},
      {"\xf0\x80\x80\xaf", false, "overlong four-byte"},
      {"\xed\xa0\x80", false, "high surrogate"},
      {"\xed\xbf\xbf", false, "low surrogate"},
      {"\xf4\x90\x80\x80", false, "above U+10FFFF"},
      {"\xf5\x80\x80\x80", false, "lead byte F5"},
      {"\xff", false, "byte FF"},
      {"\x80", false, "lone continuation"},
      {"\xc3", false, "truncated two-byte"},
      {"abcdefgh\xe2\x82", false, "truncated after the fast path"},
      {"\xe2\x28\xa1", false, "bad continuation"},
  };
  for (const auto& c : cases) {
    // The trace lasts for this loop iteration only, so each failure carries the label of the row
    // that produced it.
    SCOPED_TRACE(c.why);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
  }
}

}  // namespace
}  // namespace velquarix
