#pragma once
// `PyStructuredMatcher`: one generated sequence driven through the structured backend from
// Python. The constructor compiles (through the process-wide executable cache) and fetches the
// vocabulary's trie without the interpreter lock; every method afterwards holds the lock for its
// whole run, guarded by the instance's borrow flag.

#include <memory>

#include "core/runtime/index_artifact.hpp"
#include "core/structured/session/structured_session.hpp"
#include "core/vocab/canonical.hpp"
#include "py/classes.hpp"

namespace velquarix {

struct StructuredMatcherPayload {
  StructuredSession session;                         // replaced by reset
  std::shared_ptr<const StructuredPlanHandle> plan;  // what reset builds from
  VocabularyHandle vocabulary;
  BoundTrie trie;  // the vocabulary's trie and the fingerprint it was fetched under
};

struct PyStructuredMatcherTraits {
  using Payload = StructuredMatcherPayload;
  static constexpr bool kBorrowFlag = true;
  static constexpr const char* kName = "velquarix._native.PyStructuredMatcher";
  static constexpr const char* kDoc =
      "PyStructuredMatcher(ir, vocabulary)\n--\n\n"
      "A mutable, per-sequence matcher for schemas whose IR contains an `OpenObject`, which the\n"
      "byte-DFA compiler cannot fold into one anchored automaton; see "
      "`PySchemaIR.requires_structured_backend()`.";
  static PyMethodDef* methods();
  static newfunc constructor();
};
using PyStructuredMatcherClass = PyClass<PyStructuredMatcherTraits>;

}  // namespace velquarix
