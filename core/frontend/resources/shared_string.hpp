#pragma once
// Immutable texts shared by atomic reference count, and the hash maps keyed by them.
//
// One URI or anchor name sits in several records and maps of the resource road (a resource's
// canonical URI is also a key of the canonical index and of the set of counted URIs); sharing it
// keeps one copy. Document texts are shared the same way: the caller's buffer, the registry and the
// graph hold references to one allocation.
//
// Maps keyed by shared texts hash and compare the text, never the pointer, and accept a
// `std::string_view` for lookups, so a probe never allocates. Hashing is keyed per process
// (SeededStringHash): every key here comes from a caller's document.

#include <cstddef>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "core/primitives/flat_string_map.hpp"
#include "core/primitives/seeded_hash.hpp"

namespace velquarix {

// An immutable text shared by atomic reference count. Where a record calls one optional, a null
// pointer means absent.
using SharedString = std::shared_ptr<const std::string>;

// The text of a shared string; a null one reads as empty.
[[nodiscard]] inline std::string_view shared_view(const SharedString& s) noexcept {
  return s ? std::string_view(*s) : std::string_view();
}

// A new shared copy of `text`, or null when the allocation is refused.
[[nodiscard]] inline SharedString try_make_shared_string(std::string_view text) noexcept {
  try {
    return std::make_shared<const std::string>(text);
  } catch (const std::bad_alloc&) {
    return nullptr;
  } catch (const std::length_error&) {
    return nullptr;
  }
}

// Hash and equality over shared strings by their text, transparent to string views.
struct SharedStringHash {
  using is_transparent = void;
  [[nodiscard]] std::size_t operator()(std::string_view s) const noexcept {
    return SeededStringHash{}(s);
  }
  [[nodiscard]] std::size_t operator()(const SharedString& s) const noexcept {
    return SeededStringHash{}(shared_view(s));
  }
};

struct SharedStringEqual {
  using is_transparent = void;
  template <class A, class B>
  [[nodiscard]] bool operator()(const A& a, const B& b) const noexcept {
    return view(a) == view(b);
  }

 private:
  static std::string_view view(const SharedString& s) noexcept { return shared_view(s); }
  static std::string_view view(std::string_view s) noexcept { return s; }
};

// Hash map and set keyed by shared strings.
template <class V>
using SharedStringMap = std::unordered_map<SharedString, V, SharedStringHash, SharedStringEqual>;
using SharedStringSet = std::unordered_set<SharedString, SharedStringHash, SharedStringEqual>;

// Hash map keyed by owned strings (JSON Pointers), probed with string views. A graph holds one
// entry per schema location in two of these, so they are flat (flat_string_map.hpp): entries in
// insertion order, hashes kept, no allocation per entry beyond a long key's own.
template <class V>
using OwnedStringMap = FlatStringMap<std::string, V>;

}  // namespace velquarix
