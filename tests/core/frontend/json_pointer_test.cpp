/*
 * Checks that json_pointer_child joins a parent and a raw token with "/", escapes "~" as "~0" and
 * "/" as "~1" without re-reading escapes, and keeps other bytes, including UTF-8 and an embedded
 * NUL, unchanged.
 */
#include "core/frontend/json_pointer.hpp"

#include <gtest/gtest.h>

namespace velquarix {
namespace {

TEST(JsonPointerChild, EscapesTildeThenSlash) {
  struct Case {
    std::string_view parent, token, want;
  };
  constexpr Case kCases[] = {
      {"", "", "/"},
      {"", "a", "/a"},
      {"/properties", "a/b~c", "/properties/a~1b~0c"},
      {"", "~1", "/~01"},  // the "1" is not re-read as an escape
      {"", "/~", "/~1~0"},
      {"/items", "0", "/items/0"},
      {"/a", "\xC3\xA9 x", "/a/\xC3\xA9 x"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(json_pointer_child(c.parent, c.token), c.want);
  }
  EXPECT_EQ(json_pointer_child("", std::string_view("a\0b", 3)), std::string_view("/a\0b", 4));
}

}  // namespace
}  // namespace velquarix
