// PyMaskTableView's buffer export as a consumer sees it flag by flag: shape, strides and format
// only when asked, never writable, and the export keeping the packed words alive on its own.

// First: the tests use the full C API.
#include "tests/py_embedded/interpreter.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace velquarix {
namespace {

using testing::eval;
using testing::take_raised;

// A packed index over {"type":"boolean"} with tokens true, false, t, x and EOS 4, and its view.
PyRef boolean_view() {
  return eval(
      "__import__('_native').compile_json_schema('{\"type\":\"boolean\"}', 4, "
      "[(b'true', [0]), (b'false', [1]), (b't', [2]), (b'x', [3])]).mask_table_view()");
}

TEST(MaskTableView, ExportFillsOnlyWhatIsAsked) {
  PyRef view = boolean_view();
  ASSERT_TRUE(view);
  PyRef rows(PyObject_GetAttrString(view.get(), "row_count"));
  ASSERT_TRUE(rows);
  const Py_ssize_t length = 4 * PyLong_AsSsize_t(rows.get());

  Py_buffer simple;
  ASSERT_EQ(PyObject_GetBuffer(view.get(), &simple, PyBUF_SIMPLE), 0);
  EXPECT_EQ(simple.obj, view.get());
  EXPECT_EQ(simple.len, length);
  EXPECT_EQ(simple.readonly, 1);
  EXPECT_EQ(simple.itemsize, 1);
  EXPECT_EQ(simple.ndim, 1);
  EXPECT_EQ(simple.format, nullptr);
  EXPECT_EQ(simple.shape, nullptr);
  EXPECT_EQ(simple.strides, nullptr);
  EXPECT_EQ(simple.suboffsets, nullptr);

  Py_buffer full;
  ASSERT_EQ(PyObject_GetBuffer(view.get(), &full, PyBUF_FULL_RO), 0);
  ASSERT_NE(full.format, nullptr);
  EXPECT_STREQ(full.format, "B");
  ASSERT_NE(full.shape, nullptr);
  EXPECT_EQ(full.shape[0], length);
  ASSERT_NE(full.strides, nullptr);
  EXPECT_EQ(full.strides[0], 1);
  // Both exports are the one table, not copies.
  EXPECT_EQ(full.buf, simple.buf);

  // The exports outlive the view: the start row (7 = true, false, t) is still readable.
  const std::uint8_t* bytes = static_cast<const std::uint8_t*>(full.buf);
  view = PyRef();
  std::uint32_t any = 0;
  for (Py_ssize_t i = 0; i < length; ++i) any |= bytes[i];
  EXPECT_EQ(any, 7U);
  PyBuffer_Release(&simple);
  PyBuffer_Release(&full);
}

TEST(MaskTableView, WritableRequestIsRefused) {
  PyRef view = boolean_view();
  ASSERT_TRUE(view);
  for (const int flags : {PyBUF_WRITABLE, PyBUF_FULL, PyBUF_CONTIG}) {
    Py_buffer buffer;
    std::memset(&buffer, 0, sizeof buffer);
    EXPECT_EQ(PyObject_GetBuffer(view.get(), &buffer, flags), -1);
    const testing::Raised raised = take_raised();
    EXPECT_EQ(raised.type, "BufferError");
    EXPECT_EQ(raised.text, "mask table view is read-only");
  }
  EXPECT_EQ(Py_REFCNT(view.get()), 1);  // no reference leaked by a refusal
}

}  // namespace
}  // namespace velquarix
