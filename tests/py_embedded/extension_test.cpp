// The extension's Python-facing pieces, driven through an embedded interpreter: the argument
// rules with their exact texts and notes, the matcher, the error class and its tuple, the call
// boundary, the borrow guards and class instances.

// First: the tests use the full C API.
#include "tests/py_embedded/interpreter.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "py/arguments.hpp"
#include "py/boundary.hpp"
#include "py/classes.hpp"
#include "py/errors.hpp"
#include "py/registered_classes.hpp"

namespace velquarix {
namespace {

using testing::eval;
using testing::take_raised;
using testing::text_of;

// A failure an extraction must raise: exception type, text and notes.
struct Failure {
  // The name as take_raised reports it: builtins bare, other types with their module path, as the
  // InternalFailure check shows.
  const char* type;
  const char* text;
  // Expected __notes__ entries; the argument extractors add one naming the parameter, and
  // extract_bool adds none.
  std::vector<std::string> notes;
};

// Compares all three parts of the exception that take_raised hands back after a failed call.
void expect_raised(const Failure& want) {
  const testing::Raised got = take_raised();
  EXPECT_EQ(got.type, want.type);
  EXPECT_EQ(got.text, want.text);
  EXPECT_EQ(got.notes, want.notes);
}

// The note an extractor attaches when given the parameter name "states"; kRows is the same for
// "rows".
const std::vector<std::string> kStates = {"while processing 'states'"};
const std::vector<std::string> kRows = {"while processing 'rows'"};

struct U32ListCase {
  const char* expression;
  std::vector<std::uint32_t> want;
  std::optional<Failure> failure;
};

TEST(Arguments, U32Lists) {
  // The different overflow texts for 2**32 and 2**63 show two failing steps: values past the C
  // long range fail in that conversion, while smaller ones fail only when narrowed to 32 bits.
  // Strings are rejected even though they are sequences.
  const U32ListCase cases[] = {
      {"[1, 2, 3]", {1, 2, 3}, {}},
      {"(4294967295, 0)", {4294967295U, 0}, {}},
      {"[]", {}, {}},
      // Bytes are a sequence of small integers; booleans carry __index__.
      {"b'\\x01\\x02'", {1, 2}, {}},
      {"bytearray(b'\\x05')", {5}, {}},
      {"range(3)", {0, 1, 2}, {}},
      {"[True, 3]", {1, 3}, {}},
      // A length that fails is only a lost hint; iteration decides.
      {"type('S', (), {'__getitem__': lambda s, i: [7, 8][i], '__len__': lambda s: 1 // 0})()",
       {7, 8},
       {}},
      {"'01'", {}, Failure{"TypeError", "Can't extract `str` to `Vec`", kStates}},
      {"5", {}, Failure{"TypeError", "'int' object is not an instance of 'Sequence'", kStates}},
      {"None", {}, Failure{"TypeError", "'None' is not an instance of 'Sequence'", kStates}},
      {"(x for x in [1])",
       {},
       Failure{"TypeError", "'generator' object is not an instance of 'Sequence'", kStates}},
      {"{1: 2}",
       {},
       Failure{"TypeError", "'dict' object is not an instance of 'Sequence'", kStates}},
      {"[1, -1]",
       {},
       Failure{"OverflowError", "out of range integral type conversion attempted", kStates}},
      {"[2**32]",
       {},
       Failure{"OverflowError", "out of range integral type conversion attempted", kStates}},
      {"[2**63]",
       {},
       Failure{"OverflowError", "Python int too large to convert to C long", kStates}},
      {"[1.5]",
       {},
       Failure{"TypeError", "'float' object cannot be interpreted as an integer", kStates}},
      // An error raised by the host's own sequence while it is read comes through unchanged.
      {"type('S', (), {'__getitem__': lambda s, i: 1 // (1 - i), '__len__': lambda s: 5})()",
       {},
       Failure{"ZeroDivisionError", "integer division or modulo by zero", kStates}},
  };
  for (const U32ListCase& c : cases) {
    SCOPED_TRACE(c.expression);
    PyRef object = eval(c.expression);
    // Guards against an expression that fails to evaluate, which would otherwise show up as an
    // extraction failure.
    ASSERT_TRUE(object);
    const auto got = extract_u32_list(object.get(), "states");
    if (c.failure) {
      EXPECT_FALSE(got.has_value());
      expect_raised(*c.failure);
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.want);
      // For the case whose __len__ divides by zero, this shows that the length error was cleared
      // and not left pending.
      EXPECT_FALSE(PyErr_Occurred());
    }
  }
}

TEST(Arguments, OptionalU64Lists) {
  // Starts true so the None call is seen to reset it.
  bool failed = true;
  // None gives no list and no failure; the flag is what tells an absent list apart from an error.
  EXPECT_FALSE(extract_optional_u64_list(Py_None, "rows", failed).has_value());
  EXPECT_FALSE(failed);

  // 2**64 - 1 is the largest value that must still fit.
  PyRef widest = eval("[2**64 - 1, 0]");
  const auto values = extract_optional_u64_list(widest.get(), "rows", failed);
  ASSERT_TRUE(values.has_value());
  EXPECT_EQ(*values, (std::vector<std::uint64_t>{UINT64_MAX, 0}));
  EXPECT_FALSE(failed);

  // These texts differ from the u32 list's, so the 64-bit path has its own unsigned conversion,
  // which rejects negatives with a message of its own.
  const struct {
    const char* expression;
    Failure failure;
  } failures[] = {
      {"[2**64]", {"OverflowError", "int too big to convert", kRows}},
      {"[-1]", {"OverflowError", "can't convert negative int to unsigned", kRows}},
      {"'ab'", {"TypeError", "Can't extract `str` to `Vec`", kRows}},
      {"[None]", {"TypeError", "'NoneType' object cannot be interpreted as an integer", kRows}},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.expression);
    PyRef object = eval(c.expression);
    EXPECT_FALSE(extract_optional_u64_list(object.get(), "rows", failed).has_value());
    EXPECT_TRUE(failed);
    expect_raised(c.failure);
  }
}

TEST(Arguments, BooleansTextsAndMaps) {
  bool flag = false;
  EXPECT_TRUE(argument_bool(Py_True, "assume_closed", flag));
  EXPECT_TRUE(flag);
  EXPECT_TRUE(argument_bool(Py_False, "assume_closed", flag));
  EXPECT_FALSE(flag);
  const std::vector<std::string> closed = {"while processing 'assume_closed'"};
  PyRef one = eval("1");
  // Only True and False are accepted; the int 1 is refused rather than read for its truth value.
  EXPECT_FALSE(argument_bool(one.get(), "assume_closed", flag));
  expect_raised({"TypeError", "'int' object is not an instance of 'bool'", closed});
  EXPECT_FALSE(argument_bool(Py_None, "assume_closed", flag));
  // For None the text says 'None', not 'NoneType' as the u64 list case does.
  expect_raised({"TypeError", "'None' is not an instance of 'bool'", closed});

  std::string text;
  PyRef accented = eval("'\\u00e9'");
  EXPECT_TRUE(argument_text(accented.get(), "schema", text));
  // Text comes out as UTF-8 bytes, two bytes for this accented letter.
  EXPECT_EQ(text, "\xc3\xa9");
  const std::vector<std::string> schema = {"while processing 'schema'"};
  PyRef bytes = eval("b'{}'");
  EXPECT_FALSE(argument_text(bytes.get(), "schema", text));
  expect_raised({"TypeError", "'bytes' object is not an instance of 'str'", schema});
  PyRef surrogate = eval("'\\ud800'");
  // A lone surrogate has no UTF-8 form, so encoding fails; only the type and the note are pinned,
  // not the text.
  EXPECT_FALSE(argument_text(surrogate.get(), "schema", text));
  const testing::Raised encode = take_raised();
  EXPECT_EQ(encode.type, "UnicodeEncodeError");
  EXPECT_EQ(encode.notes, schema);

  std::vector<std::pair<std::string, std::string>> map;
  PyRef good = eval("{'urn:a': '{}'}");
  // The dict arrives as a vector of key and value pairs.
  EXPECT_TRUE(argument_text_map(good.get(), "resources", map));
  EXPECT_EQ(map, (std::vector<std::pair<std::string, std::string>>{{"urn:a", "{}"}}));
  const std::vector<std::string> resources = {"while processing 'resources'"};
  PyRef list = eval("[]");
  EXPECT_FALSE(argument_text_map(list.get(), "resources", map));
  expect_raised({"TypeError", "'list' object is not an instance of 'dict'", resources});
  PyRef number_value = eval("{'urn:a': 1}");
  // Each value must be a str as well; a number value fails with the same note as a wrong
  // container.
  EXPECT_FALSE(argument_text_map(number_value.get(), "resources", map));
  expect_raised({"TypeError", "'int' object is not an instance of 'str'", resources});
}

// numpy's boolean scalar answers as a boolean; its integers do not.
TEST(Arguments, NumpyBoolean) {
  PyRef numpy(PyImport_ImportModule("numpy"));
  if (!numpy) {
    // Clears the ImportError so it cannot leak into a later take_raised check.
    PyErr_Clear();
    GTEST_SKIP() << "numpy is not importable in the embedded interpreter";
  }
  bool flag = false;
  PyRef yes = eval("__import__('numpy').bool_(True)");
  // extract_bool takes no parameter name, which is why the expected failure below has no notes.
  EXPECT_TRUE(extract_bool(yes.get(), flag));
  EXPECT_TRUE(flag);
  PyRef integer = eval("__import__('numpy').int64(1)");
  EXPECT_FALSE(extract_bool(integer.get(), flag));
  expect_raised({"TypeError", "'int64' object is not an instance of 'bool'", {}});
}

// Positional and keyword arguments for a parameter list; keywords come after the positionals in
// one array, their names in a tuple, as the fast-call convention passes them.
struct Call {
  // Owns a reference to each value; positional values come first, then the keyword values in the
  // order of kwnames.
  std::vector<PyRef> values;
  PyRef kwnames;
  Py_ssize_t nargs = 0;
};

// Values are the ints 1, 2, … across positionals and keywords. make_call(1, {"max_document_bytes",
// "resources"}) gives values 1, 2, 3, nargs 1 and kwnames ("max_document_bytes", "resources").
Call make_call(Py_ssize_t positional, const std::vector<const char*>& keywords) {
  Call call;
  call.nargs = positional;
  for (Py_ssize_t i = 0; i < positional + static_cast<Py_ssize_t>(keywords.size()); ++i) {
    call.values.emplace_back(PyLong_FromSsize_t(i + 1));
  }
  if (!keywords.empty()) {
    call.kwnames = PyRef(PyTuple_New(static_cast<Py_ssize_t>(keywords.size())));
    for (std::size_t i = 0; i < keywords.size(); ++i) {
      // PyTuple_SetItem steals the new string's reference, so the tuple alone owns it.
      PyTuple_SetItem(call.kwnames.get(), static_cast<Py_ssize_t>(i),
                      PyUnicode_FromString(keywords[i]));
    }
  }
  return call;
}

TEST(Arguments, MatcherTexts) {
  constexpr const char* kNames[] = {"schema", "retrieval_uri", "resources", "max_document_bytes"};
  // Four parameter names with one required; the other lists vary both counts to reach each message
  // form.
  const Parameters compile{"Compiler.compile_json_schema_with_resources()", kNames, 4, 1};
  const Parameters three_required{"f()", kNames, 3, 3};
  const Parameters none{"g()", kNames, 0, 0};
  const Parameters one{"PyVocabulary.__new__()", kNames, 1, 1};
  // The texts keep their grammar as written: "1 positional arguments" stays plural, one given uses
  // "was", and three missing names get a serial "and". The duplicate is reported for 'schema',
  // since positional 1 already filled it. Keyword matching is case-sensitive, so 'Schema' is
  // unknown.
  const struct {
    const Parameters* parameters;
    Py_ssize_t positional;
    std::vector<const char*> keywords;
    const char* text;
  } cases[] = {
      {&compile, 5, {},
       "Compiler.compile_json_schema_with_resources() takes from 1 to 4 positional arguments but "
       "5 were given"},
      {&one, 2, {}, "PyVocabulary.__new__() takes 1 positional arguments but 2 were given"},
      {&none, 1, {}, "g() takes 0 positional arguments but 1 was given"},
      {&three_required, 0, {},
       "f() missing 3 required positional arguments: 'schema', 'retrieval_uri', and 'resources'"},
      {&three_required, 0, {"retrieval_uri"},
       "f() missing 2 required positional arguments: 'schema' and 'resources'"},
      {&compile, 1, {"resources", "schema"},
       "Compiler.compile_json_schema_with_resources() got multiple values for argument 'schema'"},
      {&compile, 0, {"Schema"},
       "Compiler.compile_json_schema_with_resources() got an unexpected keyword argument "
       "'Schema'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Call call = make_call(c.positional, c.keywords);
    std::vector<PyObject*> args;
    for (const PyRef& value : call.values) args.push_back(value.get());
    // One slot for each of the four names, all starting empty.
    PyObject* slots[4] = {};
    EXPECT_FALSE(
        match_arguments(*c.parameters, args.data(), call.nargs, call.kwnames.get(), slots));
    expect_raised({"TypeError", c.text, {}});
  }

  // Keywords fill their parameters by name; an optional parameter not given stays empty.
  Call call = make_call(1, {"max_document_bytes", "resources"});
  std::vector<PyObject*> args;
  for (const PyRef& value : call.values) args.push_back(value.get());
  PyObject* slots[4] = {};
  // Positional 1 fills schema, the keyword max_document_bytes (args[1]) fills slot 3, resources
  // (args[2]) fills slot 2, and retrieval_uri stays null.
  ASSERT_TRUE(match_arguments(compile, args.data(), call.nargs, call.kwnames.get(), slots));
  EXPECT_EQ(slots[0], args[0]);
  EXPECT_EQ(slots[1], nullptr);
  EXPECT_EQ(slots[2], args[2]);
  EXPECT_EQ(slots[3], args[1]);
}

TEST(ErrorClass, TupleOrderAndIdentity) {
  EngineErrorArgs args;
  args.code = "InternalLimitExceeded";
  args.stage = "L3";
  args.message = "automaton too large";
  args.keyword = "pattern";
  args.limit = "StateCount:70001/65536";
  // Returns null with the exception set, in the C API's error-return style.
  EXPECT_EQ(raise_velquarix_error(args), nullptr);
  const testing::Raised raised = take_raised();
  ASSERT_TRUE(raised.value);
  EXPECT_TRUE(PyObject_IsInstance(raised.value.get(), velquarix_error_type()));
  PyRef tuple(PyObject_GetAttrString(raised.value.get(), "args"));
  // The args tuple follows the fixed slot order, with unset pointer and observed shown as None.
  EXPECT_EQ(text_of(tuple.get()),
            "('InternalLimitExceeded', 'L3', None, 'pattern', None, 'automaton too large', "
            "'StateCount:70001/65536')");

  // The module adds the same class object on every import.
  PyRef module(PyImport_ImportModule("_native"));
  ASSERT_TRUE(module);
  PyRef exported(PyObject_GetAttrString(module.get(), "VelquarixError"));
  EXPECT_EQ(exported.get(), velquarix_error_type());
  PyRef index(PyObject_GetAttrString(module.get(), "PyIndex"));
  EXPECT_EQ(index.get(), PyIndexClass::type());
}

TEST(Boundary, EscapingExceptionBecomesTheInternalFailure) {
  PyObject* result = guarded([]() -> PyObject* { throw std::runtime_error("boom"); }, nullptr);
  EXPECT_EQ(result, nullptr);
  const testing::Raised raised = take_raised();
  EXPECT_EQ(raised.type, "velquarix._native.InternalFailure");
  EXPECT_EQ(raised.text, "boom");
  // InternalFailure derives from BaseException but not Exception, so an `except Exception` handler
  // does not catch it.
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(raised.value.get()));
  EXPECT_TRUE(PyObject_IsSubclass(type, PyExc_BaseException));
  EXPECT_FALSE(PyObject_IsSubclass(type, PyExc_Exception));
  // An exception not derived from std::exception still yields the caller's fallback, with the
  // generic text.
  EXPECT_EQ(guarded([]() -> int { throw 7; }, -1), -1);
  EXPECT_EQ(take_raised().text, "internal failure");
}

TEST(Boundary, WorkRunsWithoutTheLockWhicheverWayItEnds) {
  EXPECT_EQ(PyGILState_Check(), 1);
  // The lambda's result is passed back, and inside it the thread does not hold the lock.
  const int held_inside = without_interpreter_lock([] { return PyGILState_Check(); });
  EXPECT_EQ(held_inside, 0);
  EXPECT_EQ(PyGILState_Check(), 1);
  // The lock is taken back even when the work throws, and the exception reaches the caller.
  EXPECT_THROW(without_interpreter_lock([]() -> int { throw std::runtime_error("x"); }),
               std::runtime_error);
  EXPECT_EQ(PyGILState_Check(), 1);
  EXPECT_FALSE(t_interpreter_lock_released);
  // Work without a result, and the thread's record of having released the lock.
  bool released_inside = false;
  // The thread-local flag is set only while the work runs and is cleared afterwards on both exit
  // paths.
  without_interpreter_lock([&] { released_inside = t_interpreter_lock_released; });
  EXPECT_TRUE(released_inside);
  EXPECT_FALSE(t_interpreter_lock_released);
}

TEST(Boundary, ReferencesUnwoundWithoutTheLockAreLeftAlone) {
  // What a thread ended at interpreter exit does on its way out: it owns references but not the
  // lock, so it must not touch them.
  PyRef object(PyLong_FromLong(123456789));
  ASSERT_TRUE(object);
  const Py_ssize_t before = Py_REFCNT(object.get());
  // While the flag is set, the PyRef destructor leaves the count alone, so the extra reference
  // taken by borrowed() stays.
  t_interpreter_lock_released = true;
  { PyRef owner = PyRef::borrowed(object.get()); }
  t_interpreter_lock_released = false;
  EXPECT_EQ(Py_REFCNT(object.get()), before + 1);
  // Gives back by hand the reference the skipped destructor did not release.
  Py_DECREF(object.get());
  { PyRef owner = PyRef::borrowed(object.get()); }
  EXPECT_EQ(Py_REFCNT(object.get()), before);
}

TEST(Boundary, BorrowClashesRaiseRuntimeErrorAndChangeNothing) {
  BorrowFlag flag;
  {
    SharedBorrow first(flag);
    SharedBorrow second(flag);
    ASSERT_TRUE(first.ok() && second.ok());
    // Shared borrows count upward and exclusive is -1. A refused guard raises RuntimeError and
    // releases nothing when destroyed, or the count would not return to 0 when the scope ends.
    ExclusiveBorrow clash(flag);
    EXPECT_FALSE(clash.ok());
    expect_raised({"RuntimeError", "Already borrowed", {}});
    EXPECT_EQ(flag.value(), 2);
  }
  EXPECT_EQ(flag.value(), 0);
  {
    ExclusiveBorrow step(flag);
    ASSERT_TRUE(step.ok());
    SharedBorrow query(flag);
    EXPECT_FALSE(query.ok());
    expect_raised({"RuntimeError", "Already mutably borrowed", {}});
    ExclusiveBorrow again(flag);
    EXPECT_FALSE(again.ok());
    expect_raised({"RuntimeError", "Already borrowed", {}});
    EXPECT_EQ(flag.value(), -1);
  }
  EXPECT_EQ(flag.value(), 0);
}

// An instance holds its payload's share and drops it when Python drops the instance.
TEST(Classes, InstanceOwnsItsPayloadShare) {
  bool released = false;
  // A null pointer with a recording deleter: shared_ptr still runs the deleter for null, so
  // release can be seen without a real SchemaIR.
  std::shared_ptr<const SchemaIR> payload(static_cast<const SchemaIR*>(nullptr),
                                          [&released](const SchemaIR*) { released = true; });
  PyObject* instance = PySchemaIRClass::create(std::move(payload));
  ASSERT_NE(instance, nullptr);
  EXPECT_EQ(reinterpret_cast<PyObject*>(Py_TYPE(instance)), PySchemaIRClass::type());
  // After the move the instance holds the only share.
  EXPECT_EQ(PySchemaIRClass::payload(instance).use_count(), 1);
  EXPECT_FALSE(released);
  // Dropping the last Python reference deallocates the instance, which releases its share and runs
  // the deleter.
  Py_DECREF(instance);
  EXPECT_TRUE(released);
}

}  // namespace
}  // namespace velquarix
