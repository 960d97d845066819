#pragma once
// `PyVocabulary`: the Python handle of one canonical vocabulary and its own artifact cache.
//
// Four constructors (token pairs, packed buffers, id-ordered token bytes, tokenizer JSON) copy
// the caller's data once under a vocabulary-build permit and run the build without the
// interpreter lock; the permit is given back on every path before the instance or the error is
// returned. The instance never changes afterwards; only its artifact cache fills and empties.

#include <memory>

#include "core/runtime/artifact_cache.hpp"
#include "core/vocab/canonical.hpp"
#include "py/classes.hpp"

namespace velquarix {

struct VocabularyPayload {
  VocabularyHandle handle;
  std::shared_ptr<ArtifactCache> artifacts;  // budget kArtifactCacheBytes, one per instance
};

struct PyVocabularyTraits {
  using Payload = VocabularyPayload;
  static constexpr bool kBorrowFlag = false;
  static constexpr const char* kName = "velquarix._native.PyVocabulary";
  static constexpr const char* kDoc =
      "PyVocabulary(eos_token_id, tokens, logits_vocab_size=None)\n--\n\n"
      "Immutable vocabulary handle with a deterministic fingerprint and bounded cache.";
  static PyMethodDef* methods();
  static newfunc constructor();
};
using PyVocabularyClass = PyClass<PyVocabularyTraits>;

// The payload of a `PyVocabulary` argument, used in place; null with the downcast TypeError (and
// the note "while processing 'vocabulary'") set otherwise.
[[nodiscard]] const VocabularyPayload* extract_vocabulary(PyObject* object);

// The bodies shared with `CompiledVocabulary`, whose payload also begins with a handle.
[[nodiscard]] PyObject* vocabulary_eos_token_id(const VocabularyHandle& handle);
[[nodiscard]] PyObject* vocabulary_mask_vocab_size(const VocabularyHandle& handle);

}  // namespace velquarix
