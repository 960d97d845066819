/*
 * Defines the Python vocabulary type and its four construction roads: the constructor from (bytes,
 * ids) pairs, packed CSR buffers, id-ordered token bytes, and tokenizer JSON. Each road converts
 * the scalar arguments first and copies the caller's data into owned memory under the interpreter
 * lock. It then builds without the lock and hands the Result to finish, which raises the build
 * error or wraps the handle together with a fresh per-instance artifact cache. The read accessors
 * consult only the immutable handle. prepare warms the process-wide trie cache under the handle's
 * fingerprint, while the cache methods act on the instance's own artifact cache.
 * extract_vocabulary is how other bindings accept a vocabulary argument.
 */
#include "py/vocabulary.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/gates/process_gates.hpp"
#include "core/index/cache.hpp"
#include "core/vocab/buffer_build.hpp"
#include "core/vocab/processor.hpp"
#include "core/vocab/vocabulary.hpp"
#include "py/arguments.hpp"
#include "py/bind_mode.hpp"
#include "py/boundary.hpp"
#include "py/byte_buffers.hpp"
#include "py/errors.hpp"
#include "py/method_defs.hpp"
#include "py/token_ingestion.hpp"

namespace velquarix {

// Explicit instantiation, so the PyClass members for this traits type are emitted in this
// translation unit.
template class PyClass<PyVocabularyTraits>;

namespace {

// The packed-buffer road refuses any one buffer, and their sum, above 256 MiB before it asks for
// a permit.
constexpr std::uint64_t kPackedBufferCap = 268'435'456;

using Payload = VocabularyPayload;

// Common ending of every constructor: a fresh artifact cache and the instance, or the build's
// error as VelquarixError.
PyObject* finish(Result<VocabularyHandle> built) {
  // On failure nothing is allocated and null is returned with the VelquarixError set.
  if (!built) return raise_velquarix_error(binding_error_to_py(BindingError{built.error()}));
  // Every instance gets its own cache, even when another vocabulary has the same fingerprint.
  auto artifacts = std::make_shared<ArtifactCache>(kArtifactCacheBytes);
  return PyVocabularyClass::create(Payload{std::move(*built), std::move(artifacts)});
}

// Converts eos_token_id and the optional logits_vocab_size.
bool eos_and_width(PyObject* eos_object, PyObject* width_object, std::uint32_t& eos,
                   std::optional<std::uint64_t>& width) {
  if (!argument_u32(eos_object, "eos_token_id", eos)) return false;
  // The argument is nullptr when omitted and Py_None when passed as None; both leave `width`
  // empty.
  if (width_object != nullptr && width_object != Py_None) {
    std::uint64_t value = 0;
    if (!argument_u64(width_object, "logits_vocab_size", value)) return false;
    width = value;
  }
  return true;
}

// The packed build without the interpreter lock; the permit and the arrays go before the lock
// is taken back.
template <class Buffers>
Result<VocabularyHandle> build_packed(Buffers buffers, std::uint32_t eos,
                                      std::optional<std::uint64_t> width) {
  // `buffers` is a by-value parameter, so the reference capture stays valid for the whole unlocked
  // call.
  return without_interpreter_lock([&] {
    Result<VocabularyHandle> built = build_vocabulary_from_packed(
        buffers.token_bytes, buffers.byte_offsets, buffers.token_ids, buffers.id_offsets, eos,
        width, buffers.permit);
    // The permit goes back to the gate as soon as the build returns, before the arrays are freed.
    release_memory_permit(std::move(buffers.permit));
    // Moving into a local empties the parameter and frees the arrays when the lambda ends, while
    // the lock is still released. Without this, they would be freed at build_packed's return, with
    // the lock held.
    Buffers freed = std::move(buffers);
    return built;
  });
}

constexpr const char* kNewParameters[] = {"eos_token_id", "tokens", "logits_vocab_size"};

PyObject* vocabulary_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return guarded(
      [&]() -> PyObject* {
        PyObject* slots[3];
        const Parameters parameters{"PyVocabulary.__new__()", kNewParameters, 3, 2};
        if (!match_tuple_arguments(parameters, args, kwargs, slots)) return nullptr;
        std::uint32_t eos = 0;
        std::optional<std::uint64_t> width;
        if (!eos_and_width(slots[0], slots[2], eos, width)) return nullptr;
        // Ingestion runs only after eos and width convert, so a bad scalar argument fails before
        // any permit is awaited.
        std::optional<PackedTokenBuffers> buffers = ingest_token_list(slots[1]);
        if (!buffers) return nullptr;
        return finish(build_packed(std::move(*buffers), eos, width));
      },
      nullptr);
}

// The four buffers as the packed build reads them.
struct PackedCopies {
  std::vector<std::uint8_t> token_bytes;
  std::vector<std::uint32_t> byte_offsets;
  std::vector<std::uint32_t> token_ids;
  std::vector<std::uint32_t> id_offsets;
  MemoryPermit permit;
};

constexpr const char* kPackedParameters[] = {"token_bytes", "byte_offsets", "token_ids",
                                             "id_offsets",  "eos_token_id", "logits_vocab_size"};

PyObject* from_packed_buffers(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  return guarded(
      [&]() -> PyObject* {
        PyObject* slots[6];
        const Parameters parameters{"PyVocabulary.from_packed_buffers()", kPackedParameters, 6,
                                    5};
        if (!match_arguments(parameters, args, nargs, kwnames, slots)) return nullptr;
        std::uint32_t eos = 0;
        std::optional<std::uint64_t> width;
        if (!eos_and_width(slots[4], slots[5], eos, width)) return nullptr;

        ByteBuffer buffers[4];
        std::uint64_t lengths[4];
        for (int i = 0; i < 4; ++i) {
          // The four buffers stay acquired until this lambda returns, which covers the copies
          // below.
          if (!buffers[i].acquire(slots[i])) return nullptr;
          lengths[i] = buffers[i].length();
        }
        std::uint64_t total = 0;
        for (const std::uint64_t n : lengths) {
          if (n > kPackedBufferCap) {
            raise_binding_message(("packed buffer of " + std::to_string(n) +
                                   " bytes exceeds the cap of 268435456 (per buffer)")
                                      .c_str());
            return nullptr;
          }
          total += n;  // four values of at most 2^28 each
        }
        if (total > kPackedBufferCap) {
          raise_binding_message(("packed buffers total " + std::to_string(total) +
                                 " bytes, which exceeds the cap of 268435456 (aggregate)")
                                    .c_str());
          return nullptr;
        }
        // The lengths are already byte counts, unlike ingest_token_list, which converts element
        // counts to bytes.
        const auto peak = packed_ingestion_peak(lengths[0], lengths[1], lengths[2], lengths[3]);
        if (!peak) {
          raise_binding_message("packed ingestion peak overflows");
          return nullptr;
        }
        Result<MemoryPermit> permit =
            without_interpreter_lock([&] { return acquire_vocab_build_permit(*peak); });
        if (!permit) {
          return raise_velquarix_error(binding_error_to_py(BindingError{permit.error()}));
        }
        // A failure below drops the permit with the copies made so far.
        auto token_bytes =
            buffer_to_bytes(buffers[0].view(), "token byte buffer allocation failed");
        if (!token_bytes) return nullptr;
        auto byte_offsets = buffer_to_u32_words(buffers[1].view(), "byte_offsets");
        if (!byte_offsets) return nullptr;
        auto token_ids = buffer_to_u32_words(buffers[2].view(), "token_ids");
        if (!token_ids) return nullptr;
        auto id_offsets = buffer_to_u32_words(buffers[3].view(), "id_offsets");
        if (!id_offsets) return nullptr;
        return finish(build_packed(PackedCopies{std::move(*token_bytes), std::move(*byte_offsets),
                                                std::move(*token_ids), std::move(*id_offsets),
                                                std::move(*permit)},
                                   eos, width));
      },
      nullptr);
}

constexpr const char* kIdOrderedParameters[] = {"decoded_tokens", "eos_token_id",
                                                "logits_vocab_size"};

PyObject* from_id_ordered_tokens(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  return guarded(
      [&]() -> PyObject* {
        PyObject* slots[3];
        const Parameters parameters{"PyVocabulary.from_id_ordered_tokens()",
                                    kIdOrderedParameters, 3, 2};
        if (!match_arguments(parameters, args, nargs, kwnames, slots)) return nullptr;
        std::uint32_t eos = 0;
        std::optional<std::uint64_t> width;
        if (!eos_and_width(slots[1], slots[2], eos, width)) return nullptr;
        std::optional<IdOrderedTokenBuffers> buffers = ingest_id_ordered_tokens(slots[0]);
        if (!buffers) return nullptr;
        // The same release order as build_packed: the permit goes back and the owned arrays die
        // inside the unlocked lambda.
        return finish(without_interpreter_lock([&] {
          IdOrderedTokenBuffers owned = std::move(*buffers);
          Result<VocabularyHandle> built = build_vocabulary_from_id_ordered(
              owned.token_bytes, owned.byte_offsets, owned.present, eos, width, owned.permit);
          release_memory_permit(std::move(owned.permit));
          return built;
        }));
      },
      nullptr);
}

constexpr const char* kJsonParameters[] = {"tokenizer_json", "eos_token_id",
                                           "logits_vocab_size"};

PyObject* from_tokenizer_json(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  return guarded(
      [&]() -> PyObject* {
        PyObject* slots[3];
        const Parameters parameters{"PyVocabulary.from_tokenizer_json()", kJsonParameters, 3, 2};
        if (!match_arguments(parameters, args, nargs, kwnames, slots)) return nullptr;
        std::string text;
        if (!argument_text(slots[0], "tokenizer_json", text)) return nullptr;
        std::uint32_t eos = 0;
        std::optional<std::uint64_t> width;
        if (!eos_and_width(slots[1], slots[2], eos, width)) return nullptr;
        // A tokenizer parse failure is recorded here so it is raised with its intake-specific
        // conversion. The std::unexpected below only ends the lambda, and its engine error is
        // never raised.
        std::optional<EngineErrorArgs> intake_failure;
        auto intake_and_build = [&]() -> Result<VocabularyHandle> {
          // Moving the text in puts its memory under the lambda's control, so it can be freed
          // before the build.
          std::string owned = std::move(text);  // freed before the lock is taken back
          auto map = vocabulary_from_tokenizer_json(
              std::span(reinterpret_cast<const std::uint8_t*>(owned.data()), owned.size()), eos);
          if (!map) {
            intake_failure = intake_error_to_py(map.error());
            return std::unexpected(tokenizer_intake_engine_error(map.error()));
          }
          // Swapping with an empty string releases the JSON text now, so it does not coexist with
          // the vocabulary build's own allocations.
          std::string().swap(owned);
          return build_vocabulary_from_token_map(*map, width);
        };
        Result<VocabularyHandle> built = without_interpreter_lock(intake_and_build);
        // Checked before `built`, because on the intake path `built` holds only the unraised
        // engine error.
        if (intake_failure) return raise_velquarix_error(*intake_failure);
        if (!built) return raise_velquarix_error(engine_error_to_py(built.error()));
        return finish(std::move(built));
      },
      nullptr);
}

const Payload& self_payload(PyObject* self) { return PyVocabularyClass::payload(self); }

PyObject* eos_token_id(PyObject* self, PyObject*) {
  return guarded([&] { return vocabulary_eos_token_id(self_payload(self).handle); }, nullptr);
}

PyObject* mask_vocab_size(PyObject* self, PyObject*) {
  return guarded([&] { return vocabulary_mask_vocab_size(self_payload(self).handle); }, nullptr);
}

PyObject* vocabulary_len(PyObject* self, PyObject*) {
  return guarded(
      [&] {
        // id_count is widened before adding one for EOS, so the sum is computed in 64 bits.
        return PyLong_FromUnsignedLongLong(
            static_cast<unsigned long long>(self_payload(self).handle.canonical->id_count()) + 1);
      },
      nullptr);
}

PyObject* is_empty(PyObject* self, PyObject*) {
  // Counts stored records only; EOS is a side value and is never counted.
  return guarded(
      [&] { return PyBool_FromLong(self_payload(self).handle.canonical->record_count() == 0); },
      nullptr);
}

PyObject* fingerprint(PyObject* self, PyObject*) {
  return guarded(
      [&] {
        const Digest32& digest = self_payload(self).handle.fingerprint;
        // Copies the digest into a new bytes object of exactly digest.size() bytes.
        return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(digest.data()),
                                         static_cast<Py_ssize_t>(digest.size()));
      },
      nullptr);
}

constexpr const char* kPrepareParameters[] = {"bind_mode"};

PyObject* prepare(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded(
      [&]() -> PyObject* {
        PyObject* slots[1];
        const Parameters parameters{"PyVocabulary.prepare()", kPrepareParameters, 1, 0};
        if (!match_arguments(parameters, args, nargs, kwnames, slots)) return nullptr;
        // The slot stays null when bind_mode is omitted, and then no name is validated.
        if (slots[0] != nullptr) {
          std::string mode;
          if (!argument_text(slots[0], "bind_mode", mode)) return nullptr;
          // Both accepted modes warm the same trie; only the name is checked.
          if (auto parsed = parse_bind_mode(mode); !parsed) {
            return raise_velquarix_error(parsed.error());
          }
        }
        // The handle is copied, so the unlocked lambda works on the copy rather than reaching into
        // `self`.
        const VocabularyHandle handle = self_payload(self).handle;
        // Only the error is used; the trie itself is dropped here and is retained by the shared
        // cache.
        Result<std::shared_ptr<const ByteTrie>> trie = without_interpreter_lock([&] {
          return get_or_build_trie(shared_trie_cache(), std::cref(*handle.canonical),
                                   handle.fingerprint);
        });
        if (!trie) return raise_velquarix_error(binding_error_to_py(BindingError{trie.error()}));
        Py_RETURN_NONE;
      },
      nullptr);
}

PyObject* artifact_cache_stats_method(PyObject* self, PyObject*) {
  return guarded(
      [&] {
        const ArtifactCacheStats stats = artifact_cache_stats(*self_payload(self).artifacts);
        // The tuple order is entries, bytes, hits, misses, evictions and oversized_bypasses, each
        // as an unsigned long long.
        return Py_BuildValue("(KKKKKK)", static_cast<unsigned long long>(stats.entries),
                             static_cast<unsigned long long>(stats.bytes),
                             static_cast<unsigned long long>(stats.hits),
                             static_cast<unsigned long long>(stats.misses),
                             static_cast<unsigned long long>(stats.evictions),
                             static_cast<unsigned long long>(stats.oversized_bypasses));
      },
      nullptr);
}

PyObject* clear_artifact_cache(PyObject* self, PyObject*) {
  return guarded(
      [&]() -> PyObject* {
        purge_artifact_cache(*self_payload(self).artifacts);
        Py_RETURN_NONE;
      },
      nullptr);
}

// The table ends with a null sentinel entry. The METH_STATIC entries receive no instance, so their
// first parameter goes unused.
PyMethodDef kMethods[] = {
    {"from_packed_buffers", as_method(&from_packed_buffers), kFastCall | METH_STATIC,
     "from_packed_buffers(token_bytes, byte_offsets, token_ids, id_offsets, eos_token_id, "
     "logits_vocab_size=None)\n--\n\n"
     "Builds from four packed little-endian CSR buffers while the GIL is released."},
    {"from_id_ordered_tokens", as_method(&from_id_ordered_tokens), kFastCall | METH_STATIC,
     "from_id_ordered_tokens(decoded_tokens, eos_token_id, logits_vocab_size=None)\n--\n\n"
     "Builds from dense id-ordered token bytes; `None` entries are skipped."},
    {"from_tokenizer_json", as_method(&from_tokenizer_json), kFastCall | METH_STATIC,
     "from_tokenizer_json(tokenizer_json, eos_token_id, logits_vocab_size=None)\n--\n\n"
     "Builds from serialized fast-tokenizer JSON (no network); reuses `from_pretrained`'s decode "
     "pipeline."},
    {"eos_token_id", as_method(&eos_token_id), METH_NOARGS,
     "eos_token_id($self)\n--\n\nThe EOS token id (a side value, never a mask bit)."},
    {"len", as_method(&vocabulary_len), METH_NOARGS,
     "len($self)\n--\n\n"
     "The number of stored ordinary token ids plus one for EOS (NOT the mask width)."},
    {"mask_vocab_size", as_method(&mask_vocab_size), METH_NOARGS,
     "mask_vocab_size($self)\n--\n\n"
     "The mask width this handle serves: `logits_vocab_size` if given at construction, else\n"
     "inferred as `max(largest token id, EOS id) + 1`."},
    {"is_empty", as_method(&is_empty), METH_NOARGS,
     "is_empty($self)\n--\n\nTrue when no ordinary tokens are present (EOS is not counted)."},
    {"fingerprint", as_method(&fingerprint), METH_NOARGS,
     "fingerprint($self)\n--\n\n"
     "The deterministic 32-byte content fingerprint, equal for the same tokens in any order."},
    {"prepare", as_method(&prepare), kFastCall,
     "prepare($self, bind_mode=\"byte_trie\")\n--\n\n"
     "Prewarms the shared trie for this vocabulary and bind mode."},
    {"artifact_cache_stats", as_method(&artifact_cache_stats_method), METH_NOARGS,
     "artifact_cache_stats($self)\n--\n\n"
     "Returns this vocabulary's cache retention and traffic counters."},
    {"clear_artifact_cache", as_method(&clear_artifact_cache), METH_NOARGS,
     "clear_artifact_cache($self)\n--\n\n"
     "Drops this vocabulary's retained artifacts, releasing their bytes."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyMethodDef* PyVocabularyTraits::methods() { return kMethods; }
newfunc PyVocabularyTraits::constructor() { return &vocabulary_new; }

const VocabularyPayload* extract_vocabulary(PyObject* object) {
  PyObject* type = PyVocabularyClass::type();
  // Returns null without raising anything here when the class has no type object.
  if (type == nullptr) return nullptr;
  // The subtype check also accepts Python subclasses of PyVocabulary. Any other object raises the
  // downcast error, with the failing argument noted as "vocabulary".
  if (!PyType_IsSubtype(Py_TYPE(object), reinterpret_cast<PyTypeObject*>(type))) {
    raise_downcast_error(object, "PyVocabulary");
    note_argument("vocabulary");
    return nullptr;
  }
  return &PyVocabularyClass::payload(object);
}

PyObject* vocabulary_eos_token_id(const VocabularyHandle& handle) {
  // The EOS id is returned as an unsigned Python int; it is a side value and not part of the mask.
  return PyLong_FromUnsignedLong(handle.canonical->eos_token_id());
}

PyObject* vocabulary_mask_vocab_size(const VocabularyHandle& handle) {
  // This is the mask width, which is not the same number as len().
  return PyLong_FromUnsignedLongLong(handle.canonical->mask_width());
}

}  // namespace velquarix
