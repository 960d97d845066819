// PyIndex's queries and mask calls, and PyMaskTableView's properties and buffer export.
//
// Every call holds the interpreter lock throughout: the artifact is immutable (its lazy rows fill
// lock-free), and masks are written into a caller's buffer while it is exported to the call, so
// no Python code can resize or free it. A state id beyond the automaton answers as the dead state
// everywhere.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/index/bind_mode.hpp"
#include "core/runtime/mask_serving.hpp"
#include "py/arguments.hpp"
#include "py/boundary.hpp"
#include "py/errors.hpp"
#include "py/method_defs.hpp"
#include "py/registered_classes.hpp"

namespace velquarix {
namespace {

// The payload is a shared pointer to the index's artifact, dereferenced here; the reference is
// valid while self is alive.
const IndexArtifact& artifact_of(PyObject* self) { return *PyIndexClass::payload(self); }

// Returns null on allocation failure, which callers hand straight back as their error result.
PyObject* u64_object(std::uint64_t value) {
  return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(value));
}

// Converts an engine error to the Python-side error record and raises it; its result is what
// callers return on failure.
PyObject* raise_engine(const EngineError& error) {
  return raise_velquarix_error(engine_error_to_py(error));
}

PyObject* start(PyObject* self, PyObject*) {
  return guarded([&] { return u64_object(artifact_of(self).dfa->start()); }, nullptr);
}

PyObject* dead(PyObject* self, PyObject*) {
  return guarded([&] { return u64_object(artifact_of(self).dfa->dead()); }, nullptr);
}

PyObject* start_is_dead(PyObject* self, PyObject*) {
  return guarded([&] { return PyBool_FromLong(artifact_of(self).start_is_dead ? 1 : 0); },
                 nullptr);
}

PyObject* vocab_size(PyObject* self, PyObject*) {
  return guarded([&] { return u64_object(artifact_of(self).vocabulary->mask_width()); }, nullptr);
}

PyObject* words_per_row(PyObject* self, PyObject*) {
  return guarded([&] { return u64_object(artifact_of(self).words_per_row()); }, nullptr);
}

PyObject* bind_mode(PyObject* self, PyObject*) {
  return guarded(
      [&] {
        const std::string_view name = bind_mode_name(artifact_of(self).bind_mode);
        return PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
      },
      nullptr);
}

// Reports four bytes per packed 32-bit word; an artifact without a packed table, lazy or naive,
// reports zero.
PyObject* retained_bytes(PyObject* self, PyObject*) {
  return guarded(
      [&] {
        const auto& packed = artifact_of(self).packed;
        const std::uint64_t words = packed ? packed->words.size() : 0;
        // At 2^62 words or more, 4 * words would overflow 64 bits, so the count saturates to the
        // largest u64 instead.
        const std::uint64_t bytes = words >= (std::uint64_t{1} << 62)
                                        ? std::numeric_limits<std::uint64_t>::max()
                                        : 4 * words;
        return u64_object(bytes);
      },
      nullptr);
}

constexpr const char* kStateParameters[] = {"state"};

// One `state` argument, then `answer(artifact, state)` as a bool.
template <class Answer>
PyObject* state_query(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                      const char* callable, Answer answer) {
  return guarded(
      [&]() -> PyObject* {
        PyObject* slots[1];
        std::uint32_t state = 0;
        if (!match_arguments({callable, kStateParameters, 1, 1}, args, nargs, kwnames, slots) ||
            !argument_u32(slots[0], "state", state)) {
          return nullptr;
        }
        return PyBool_FromLong(answer(artifact_of(self), state) ? 1 : 0);
      },
      nullptr);
}

// Shared by is_accepting and eos_legal: EOS is legal exactly where the automaton accepts.
bool accepting(const IndexArtifact& a, std::uint32_t state) { return a.dfa->is_accepting(state); }

PyObject* is_accepting(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  return state_query(self, args, nargs, kwnames, "PyIndex.is_accepting()", accepting);
}

PyObject* eos_legal(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return state_query(self, args, nargs, kwnames, "PyIndex.eos_legal()", accepting);
}

PyObject* can_continue(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  return state_query(self, args, nargs, kwnames, "PyIndex.can_continue()",
                     [](const IndexArtifact& a, std::uint32_t state) {
                       // A state can continue when its set of live classes is non-empty.
                       return !a.dfa->live_classes(state).empty();
                     });
}

PyObject* is_dead(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return state_query(self, args, nargs, kwnames, "PyIndex.is_dead()",
                     [](const IndexArtifact& a, std::uint32_t state) {
                       // The canonical dead id and any id at or past state_count both answer True;
                       // for example, with 10 states, ids 10 and above are dead.
                       return state == a.dfa->dead() || state >= a.state_count();
                     });
}

constexpr const char* kAdvanceParameters[] = {"state", "token"};

PyObject* advance(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded(
      [&]() -> PyObject* {
        PyObject* slots[2];
        std::uint32_t state = 0;
        std::uint32_t token = 0;
        if (!match_arguments({"PyIndex.advance()", kAdvanceParameters, 2, 2}, args, nargs,
                             kwnames, slots) ||
            !argument_u32(slots[0], "state", state) || !argument_u32(slots[1], "token", token)) {
          return nullptr;
        }
        // A one-off session seeded with the caller's state, so the same step logic a session uses
        // applies here; the advanced state is read back and nothing persists after the call.
        RegularSession session{PyIndexClass::payload(self), state};
        if (auto stepped = advance_index_session(session, token); !stepped) {
          // A step that fails raises the token error instead of returning the dead state.
          return raise_velquarix_error(token_error_to_py(stepped.error()));
        }
        return u64_object(session.state);
      },
      nullptr);
}

PyObject* allowed_ids(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
  return guarded(
      [&]() -> PyObject* {
        PyObject* slots[1];
        std::uint32_t state = 0;
        if (!match_arguments({"PyIndex.allowed_ids()", kStateParameters, 1, 1}, args, nargs,
                             kwnames, slots) ||
            !argument_u32(slots[0], "state", state)) {
          return nullptr;
        }
        // An engine error on the lookup becomes a VelquarixError before any list is built.
        auto ids = allowed_token_ids(artifact_of(self), state);
        if (!ids) return raise_engine(ids.error());
        PyObject* list = PyList_New(static_cast<Py_ssize_t>(ids->size()));
        // On an item allocation failure the partly filled list is released; its still-unset slots
        // are null, which list deallocation tolerates.
        if (list == nullptr) return nullptr;
        for (std::size_t i = 0; i < ids->size(); ++i) {
          PyObject* item = u64_object((*ids)[i]);
          if (item == nullptr) {
            Py_DECREF(list);
            return nullptr;
          }
          PyList_SetItem(list, static_cast<Py_ssize_t>(i), item);  // steals `item`
        }
        return list;
      },
      nullptr);
}

using OptionalRows = std::optional<std::vector<std::uint64_t>>;

// Views the optional row selection without copying it; an absent selection stays absent, so each
// state gets a row of its own.
std::optional<std::span<const std::uint64_t>> rows_span(const OptionalRows& rows) {
  if (!rows) return std::nullopt;
  return std::span<const std::uint64_t>(*rows);
}

// The most words `mask_words` returns as a list. A word in a list is a Python int, about ten
// times the memory of the packed word, so the list form stops well below the batch buffer cap
// (67,108,864 words, 256 MiB packed but near 3 GB as a list); `mask_words_into` fills a caller's
// buffer up to the full cap.
constexpr std::uint64_t kMaskWordListCap = 4'194'304;

// Every batch-shape refusal in this file is raised as ArtifactOutOfBounds at the ArtifactValidate
// stage.
EngineError batch_error(std::string_view message) {
  return EngineError::make(ErrorCode::ArtifactOutOfBounds, Stage::ArtifactValidate, message);
}

// The message names both counts and points to mask_words_into; for example, 5,000,000 words
// against the 4,194,304-word cap.
PyObject* raise_list_cap(std::uint64_t words) {
  return raise_engine(batch_error("mask word list of " + std::to_string(words) +
                                  " words exceeds the list cap of " +
                                  std::to_string(kMaskWordListCap) +
                                  " words; mask_words_into takes larger batches"));
}

// Raises the refusal of a batch of `count` states, each given a row of its own: the buffer cap's
// error, else (for the list form) the list cap's.
void refuse_batch(const IndexArtifact& artifact, std::uint64_t count) {
  // Computes the length as if each state had its own row; if that computation itself fails, its
  // error is the one raised.
  auto length = mask_words_length(artifact, count, std::nullopt);
  if (!length) {
    raise_engine(length.error());
  } else if (count > kMaskBufferWordCap) {
    // A zero-width mask has no words, but a batch still never holds more states than the cap.
    raise_engine(batch_error("mask buffer length exceeds the resource cap"));
  } else {
    // Reports at least count words, so a zero-width mask, whose length is zero, still names the
    // state count.
    raise_list_cap(std::max(*length, count));
  }
}

// The cap on a batch's states, read before the list is materialised: as many states as fit
// `word_cap` words with a row (of at least one word) each. Rows may merge states into fewer
// output rows, but the states themselves are bounded the same way.
ItemCap states_cap(const IndexArtifact& artifact, std::uint64_t word_cap) {
  // A zero-width row counts as one word, so the division never divides by zero; for example, 3
  // words per row under the 4,194,304-word list cap admits at most 1,398,101 states.
  const std::uint64_t per_state = std::max<std::uint64_t>(artifact.words_per_row(), 1);
  return ItemCap{word_cap / per_state,
                 [&artifact](std::uint64_t count) { refuse_batch(artifact, count); }};
}

// `rows` must name one row per state: a longer sequence is refused as soon as it shows.
ItemCap rows_cap(std::uint64_t states) {
  // Only an overlong rows sequence is refused here; a shorter one passes this cap and is left to
  // mask_words_length.
  return ItemCap{states, [](std::uint64_t) {
                   raise_engine(batch_error("rows length does not match states length"));
                 }};
}

constexpr const char* kMaskWordsParameters[] = {"states", "rows"};

PyObject* mask_words(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
  return guarded(
      [&]() -> PyObject* {
        PyObject* slots[2];
        if (!match_arguments({"PyIndex.mask_words()", kMaskWordsParameters, 2, 2}, args, nargs,
                             kwnames, slots)) {
          return nullptr;
        }
        const IndexArtifact& artifact = artifact_of(self);
        // Capped by the list cap rather than the buffer cap, since this form boxes every output
        // word as a Python int.
        auto states = extract_u32_list(slots[0], "states", states_cap(artifact, kMaskWordListCap));
        if (!states) return nullptr;
        bool failed = false;
        OptionalRows rows =
            extract_optional_u64_list(slots[1], "rows", failed, rows_cap(states->size()));
        if (failed) return nullptr;
        auto length = mask_words_length(artifact, states->size(), rows_span(rows));
        if (!length) return raise_engine(length.error());
        // The states cap bounds only the input; the computed output length is checked against the
        // list cap again before the word vector is allocated.
        if (*length > kMaskWordListCap) return raise_list_cap(*length);
        // Zero-initialised words that fill_mask_words writes into; each is then boxed into the
        // result list.
        std::vector<std::uint32_t> words(static_cast<std::size_t>(*length), 0);
        if (auto filled = fill_mask_words(artifact, *states, words, rows_span(rows)); !filled) {
          return raise_engine(filled.error());
        }
        PyObject* list = PyList_New(static_cast<Py_ssize_t>(words.size()));
        if (list == nullptr) return nullptr;
        for (std::size_t i = 0; i < words.size(); ++i) {
          PyObject* item = u64_object(words[i]);
          // Same cleanup as allowed_ids: the partial list is dropped and null is returned.
          if (item == nullptr) {
            Py_DECREF(list);
            return nullptr;
          }
          PyList_SetItem(list, static_cast<Py_ssize_t>(i), item);
        }
        return list;
      },
      nullptr);
}

constexpr const char* kMaskWordsIntoParameters[] = {"states", "out", "rows"};

PyObject* mask_words_into(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  return guarded(
      [&]() -> PyObject* {
        PyObject* slots[3];
        if (!match_arguments({"PyIndex.mask_words_into()", kMaskWordsIntoParameters, 3, 3}, args,
                             nargs, kwnames, slots)) {
          return nullptr;
        }
        const IndexArtifact& artifact = artifact_of(self);
        // The buffer form admits states up to the full buffer word cap.
        auto states =
            extract_u32_list(slots[0], "states", states_cap(artifact, kMaskBufferWordCap));
        OutputBuffer out;
        // This first export only checks that `out` is a usable writable buffer before `rows` is
        // converted.
        if (!states || !out.acquire(slots[1], "out")) return nullptr;
        // Converting `rows` can run Python code that resizes `out`: the export is taken again
        // after it, and the buffer's length is read then.
        out.release();
        bool failed = false;
        OptionalRows rows =
            extract_optional_u64_list(slots[2], "rows", failed, rows_cap(states->size()));
        // Exported again after the conversion, so the byte span passed on is the one read from
        // this second export.
        if (failed || !out.acquire(slots[1], "out")) return nullptr;
        auto filled = fill_mask_bytes(artifact, *states, out.bytes(), rows_span(rows));
        if (!filled) return raise_engine(filled.error());
        Py_RETURN_NONE;
      },
      nullptr);
}

constexpr const char* kIntoStateParameters[] = {"state", "out"};

PyObject* mask_word_into_state(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  return guarded(
      [&]() -> PyObject* {
        PyObject* slots[2];
        std::uint32_t state = 0;
        OutputBuffer out;
        if (!match_arguments({"PyIndex.mask_word_into_state()", kIntoStateParameters, 2, 2},
                             args, nargs, kwnames, slots) ||
            !argument_u32(slots[0], "state", state) || !out.acquire(slots[1], "out")) {
          return nullptr;
        }
        // The single state goes in as a one-element span over the local, with no row selection, so
        // `out` must hold exactly one row.
        auto filled = fill_mask_bytes(artifact_of(self), std::span<const std::uint32_t>(&state, 1),
                                      out.bytes(), std::nullopt);
        if (!filled) return raise_engine(filled.error());
        Py_RETURN_NONE;
      },
      nullptr);
}

PyObject* mask_table_view(PyObject* self, PyObject*) {
  return guarded(
      [&]() -> PyObject* {
        const std::shared_ptr<const IndexArtifact>& artifact = PyIndexClass::payload(self);
        // Only the packed bind mode has a table to view; any other artifact raises Unsupported at
        // the L4Bind stage.
        if (!artifact->packed) {
          EngineErrorArgs error;
          error.code = "Unsupported";
          error.stage = "L4Bind";
          error.message = "mask_table_view requires byte_trie (packed) bind mode";
          return raise_velquarix_error(error);
        }
        // The view holds its own reference to the artifact plus the row count and width read now,
        // so it outlives the index object.
        return PyMaskTableViewClass::create(
            MaskTableViewPayload{artifact, artifact->state_count(), artifact->words_per_row()});
      },
      nullptr);
}

// Null-terminated method table returned by index_methods; every entry that takes arguments uses
// kFastCall and accepts keywords through match_arguments.
PyMethodDef kIndexMethods[] = {
    {"start", &start, METH_NOARGS, "start($self)\n--\n\nThe anchored start state."},
    {"dead", &dead, METH_NOARGS, "dead($self)\n--\n\nThe canonical DEAD state."},
    {"start_is_dead", &start_is_dead, METH_NOARGS,
     "start_is_dead($self)\n--\n\n"
     "Whether the language accepts nothing (the start state is DEAD)."},
    {"vocab_size", &vocab_size, METH_NOARGS,
     "vocab_size($self)\n--\n\nThe token-id space the mask covers (`max_token_id + 1`)."},
    {"words_per_row", &words_per_row, METH_NOARGS,
     "words_per_row($self)\n--\n\nThe number of packed 32-bit words per mask row."},
    {"bind_mode", &bind_mode, METH_NOARGS,
     "bind_mode($self)\n--\n\n"
     "The bind mode this index was compiled under, as its public mode string (`byte_trie`,\n"
     "`byte_trie_lazy`, or `naive`). Lets a caller confirm the default path is the packed "
     "`byte_trie`."},
    {"retained_bytes", &retained_bytes, METH_NOARGS,
     "retained_bytes($self)\n--\n\n"
     "Packed mask bytes retained by this artifact. Lazy and naive artifacts return zero."},
    {"is_accepting", as_method(&is_accepting), kFastCall,
     "is_accepting($self, state)\n--\n\nStopping at `state` yields a complete, valid instance."},
    {"can_continue", as_method(&can_continue), kFastCall,
     "can_continue($self, state)\n--\n\nSome token can extend `state`."},
    {"is_dead", as_method(&is_dead), kFastCall,
     "is_dead($self, state)\n--\n\n`state` is the permanent dead sink."},
    {"eos_legal", as_method(&eos_legal), kFastCall,
     "eos_legal($self, state)\n--\n\n"
     "EOS is legal at `state` (equivalently, it accepts). EOS is never a mask bit."},
    {"advance", as_method(&advance), kFastCall,
     "advance($self, state, token)\n--\n\n"
     "Consumes `token` from `state`, returning the next state. Raises `VelquarixError` with code\n"
     "`IllegalToken` if the id is unknown or no byte path exists."},
    {"allowed_ids", as_method(&allowed_ids), kFastCall,
     "allowed_ids($self, state)\n--\n\n"
     "The ascending list of token ids allowed at `state` (EOS excluded). Reads the per-state "
     "mask\ncache, so repeated calls on one state do not re-walk the vocabulary."},
    {"mask_words", as_method(&mask_words), kFastCall,
     "mask_words($self, states, rows)\n--\n\n"
     "Returns packed little-endian mask words. `rows` optionally selects output rows."},
    {"mask_words_into", as_method(&mask_words_into), kFastCall,
     "mask_words_into($self, states, out, rows)\n--\n\n"
     "Like `mask_words`, but fills a caller-owned little-endian writable buffer `out` (a "
     "`bytearray`,\na `memoryview` or a numpy array of exactly `4 * rows * words_per_row` bytes, "
     "e.g. viewable as\n`numpy.frombuffer(out, \"<u4\")`) - no list of ints."},
    {"mask_word_into_state", as_method(&mask_word_into_state), kFastCall,
     "mask_word_into_state($self, state, out)\n--\n\n"
     "Single-state fast path for `mask_words_into` - takes one state id instead of a list of "
     "them, for\nthe common one-state-per-step decoding loop."},
    {"mask_table_view", &mask_table_view, METH_NOARGS,
     "mask_table_view($self)\n--\n\n"
     "Acquires a read-only packed-table view that retains the artifact independently."},
    {nullptr, nullptr, 0, nullptr},
};

// ---- PyMaskTableView ----

const MaskTableViewPayload& view_of(PyObject* self) {
  return PyMaskTableViewClass::payload(self);
}

PyObject* row_count_get(PyObject* self, void*) {
  return guarded([&] { return u64_object(view_of(self).row_count); }, nullptr);
}

PyObject* words_per_row_get(PyObject* self, void*) {
  return guarded([&] { return u64_object(view_of(self).words_per_row); }, nullptr);
}

// Derived from the stored width at four bytes per 32-bit word; for example, 1,000 tokens give 32
// words per row and 128 bytes.
PyObject* bytes_per_row_get(PyObject* self, void*) {
  return guarded([&] { return u64_object(4 * view_of(self).words_per_row); }, nullptr);
}

PyGetSetDef kViewProperties[] = {
    {"row_count", &row_count_get, nullptr,
     "The number of mask rows (states) the table covers.", nullptr},
    {"words_per_row", &words_per_row_get, nullptr,
     "Packed 32-bit words per row (`ceil(vocab_size / 32)`).", nullptr},
    {"bytes_per_row", &bytes_per_row_get, nullptr,
     "Bytes per row (`4 * words_per_row`) - the stride to slice the exported buffer by.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The format every export reports when asked: unsigned bytes. Never written through.
char kByteFormat[] = "B";

// Sets BufferError and returns -1, the failure value of a getbuffer slot.
int buffer_refused(const char* message) {
  PyErr_SetString(PyExc_BufferError, message);
  return -1;
}

// The packed table exactly as it lies in memory, read-only, one dimension of bytes. The export
// holds a reference to the view, and the view holds the artifact, so the words outlive every
// consumer of the buffer.
int get_buffer(PyObject* self, Py_buffer* view, int flags) {
  return guarded(
      [&]() -> int {
        if (view == nullptr) return buffer_refused("view is null");
        // A writable request is refused outright, because the words belong to the shared immutable
        // artifact.
        if ((flags & PyBUF_WRITABLE) == PyBUF_WRITABLE) {
          return buffer_refused("mask table view is read-only");
        }
        const IndexArtifact& artifact = *view_of(self).artifact;
        // Guarded here too: without a packed table there are no words to expose.
        if (!artifact.packed) return buffer_refused("artifact is no longer in packed bind mode");
        const std::uint64_t words = artifact.packed->words.size();
        // The byte length is 4 * words: 2^62 words would overflow 64 bits, and 2^61 words would
        // exceed Py_ssize_t's maximum on a 64-bit build, so both are refused before the
        // multiplication.
        if (words >= (std::uint64_t{1} << 62)) {
          return buffer_refused("mask table byte length overflows");
        }
        if (words >= (std::uint64_t{1} << 61)) {
          return buffer_refused("mask table byte length exceeds isize::MAX");
        }
        // This reference is the export's owner, which the interpreter drops on release; it keeps
        // the view, and through it the artifact, alive while the buffer is in use.
        Py_INCREF(self);
        view->obj = self;
        // The const_cast only satisfies Py_buffer's non-const pointer; readonly set below forbids
        // writing through it.
        view->buf = const_cast<std::uint32_t*>(artifact.packed->words.data());
        view->len = static_cast<Py_ssize_t>(4 * words);
        view->readonly = 1;
        view->itemsize = 1;
        // Each optional field is filled only when the consumer's flags ask for it: format B, shape
        // pointing at len for one dimension of len bytes, and a stride of itemsize, one byte.
        view->format = (flags & PyBUF_FORMAT) == PyBUF_FORMAT ? kByteFormat : nullptr;
        view->ndim = 1;
        view->shape = (flags & PyBUF_ND) == PyBUF_ND ? &view->len : nullptr;
        view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? &view->itemsize : nullptr;
        view->suboffsets = nullptr;
        view->internal = nullptr;
        return 0;
      },
      -1);
}

// Nothing was allocated for an export; the interpreter gives back the reference on the view.
void release_buffer(PyObject*, Py_buffer*) {}

// No sentinel ends this slot list; mask_table_view_slots hands it out as a span that carries its
// length.
PyType_Slot kViewSlots[] = {
    {Py_tp_getset, kViewProperties},
    {Py_bf_getbuffer, reinterpret_cast<void*>(&get_buffer)},
    {Py_bf_releasebuffer, reinterpret_cast<void*>(&release_buffer)},
};

}  // namespace

// Hands out the null-terminated table above.
PyMethodDef* index_methods() noexcept { return kIndexMethods; }

// The span covers exactly the three slots, getset and both buffer hooks.
std::span<const PyType_Slot> mask_table_view_slots() noexcept { return kViewSlots; }

}  // namespace velquarix
