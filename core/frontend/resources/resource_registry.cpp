/*
 * Registers caller documents in a ResourceRegistry and estimates the registry's share of the build
 * budget. register_resource checks count, input and URI budgets, then normalises the URI. Next it
 * secures vector capacity before it inserts the URI into `uri_index`. After that insert, only a
 * push_back into reserved capacity and the stores of the totals remain. registry_build_bytes walks
 * the documents and the URI index and adds fixed per-entry charges, with any overflow tracked in a
 * flag.
 */
#include "core/frontend/resources/resource_registry.hpp"

#include <algorithm>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/frontend/resources/container_capacity.hpp"
#include "core/frontend/resources/resource_errors.hpp"
#include "core/frontend/uri_reference.hpp"
#include "core/primitives/checked_math.hpp"
#include "core/primitives/fallible_reserve.hpp"

namespace velquarix {

Result<std::uint32_t> register_resource(ResourceRegistry& registry,
                                        std::optional<std::string_view> retrieval_uri,
                                        SharedString text) {
  const ResourceLimits& limits = registry.limits;
  const std::uint64_t n = registry.documents.size();
  if (n >= limits.max_documents) {
    return resource_limit_error(LimitKind::DocumentCount, saturating_add<std::uint64_t>(n, 1),
                                limits.max_documents);
  }
  // A null text counts as zero bytes here and is replaced by an empty string further down.
  const std::uint64_t length = text ? text->size() : 0;
  if (length > limits.max_document_bytes) {
    return resource_limit_error(LimitKind::InputBytes, length, limits.max_document_bytes);
  }
  // The new total is only computed here. It is stored at the end, so a later failure leaves
  // `total_input_bytes` unchanged.
  const auto input_total = checked_add(registry.total_input_bytes, length);
  if (!input_total) return resource_size_error();
  if (*input_total > limits.max_total_input_bytes) {
    return resource_limit_error(LimitKind::InputBytes, *input_total, limits.max_total_input_bytes);
  }

  SharedString uri;
  // This is a working copy of the URI total, written back only after the entry has been appended.
  std::uint64_t uri_total = registry.total_uri_bytes;
  if (retrieval_uri) {
    auto normalised = parse_retrieval_uri(*retrieval_uri);
    if (!normalised) return fail(std::move(normalised.error()));
    if (normalised->size() > limits.max_uri_bytes) {
      return resource_limit_error(LimitKind::UriBytes, normalised->size(), limits.max_uri_bytes);
    }
    const auto total = checked_add<std::uint64_t>(uri_total, normalised->size());
    if (!total) return resource_size_error();
    if (*total > limits.max_total_uri_bytes) {
      return resource_limit_error(LimitKind::UriBytes, *total, limits.max_total_uri_bytes);
    }
    // Duplicates are compared in normalised form, so two spellings that normalise to the same text
    // collide.
    if (registry.uri_index.contains(std::string_view(*normalised))) {
      return fail(
          EngineError::make(ErrorCode::DuplicateResource, Stage::L1, "duplicate retrieval URI")
              .with_observed(*normalised));
    }
    uri_total = *total;
    try {
      // The URI is moved into a shared string, so the index key and the entry can refer to the
      // same text.
      uri = std::make_shared<const std::string>(std::move(*normalised));
    } catch (const std::bad_alloc&) {
      return resource_size_error();
    }
  }

  // `n` is the index returned to the caller, so it must fit in 32 bits.
  if (n > std::numeric_limits<std::uint32_t>::max()) return resource_size_error();
  if (!text) {
    text = try_make_shared_string({});
    if (!text) return resource_size_error();
  }
  // Room for the entry first, so that once the URI is indexed the append cannot fail; the index
  // insert itself either succeeds whole or leaves the map as it was.
  if (registry.documents.size() == registry.documents.capacity()) {
    // Capacity grows to at least 4, otherwise it doubles: 0 becomes 4 and 4 becomes 8. This keeps
    // the push_back below from reallocating.
    const std::size_t grown = std::max<std::size_t>(4, 2 * registry.documents.capacity());
    if (!try_reserve(registry.documents, grown)) return resource_size_error();
  }
  const auto index = static_cast<std::uint32_t>(n);
  if (uri) {
    try {
      // The key is the same shared string the entry stores, so the URI text is held once.
      registry.uri_index.emplace(uri, index);
    } catch (const std::bad_alloc&) {
      return resource_size_error();
    }
  }
  registry.documents.push_back(RegistryEntry{std::move(text), std::move(uri)});
  registry.total_input_bytes = *input_total;
  registry.total_uri_bytes = uri_total;
  return index;
}

Result<std::uint64_t> registry_build_bytes(const ResourceRegistry& registry) {
  std::uint64_t sum = 0;
  // One overflow anywhere sets `ok` to false, and the whole estimate fails. Once that happens,
  // `sum` is no longer meaningful.
  bool ok = true;
  auto add = [&](std::uint64_t value) {
    const auto next = checked_add(sum, value);
    if (next) {
      sum = *next;
    } else {
      ok = false;
    }
  };
  auto times = [&](std::uint64_t unit, std::uint64_t count) {
    const auto product = checked_mul(unit, count);
    if (product) {
      add(*product);
    } else {
      ok = false;
    }
  };
  times(32, counted_capacity(registry.documents));
  // For example, a 100-byte text with a 20-byte retrieval URI adds 100 + 16 + 20 + 16 + 104 = 256.
  for (const RegistryEntry& entry : registry.documents) {
    add(shared_view(entry.text).size());
    add(16);
    if (entry.retrieval_uri) {
      add(entry.retrieval_uri->size());
      add(16);
    }
    add(104);
  }
  times(50, counted_capacity(registry.uri_index));
  add(16);
  // Each key is charged again here, besides its charge under its entry, once for its index slot.
  for (const auto& [key, index] : registry.uri_index) {
    add(shared_view(key).size());
    add(16);
  }
  if (!ok) return resource_size_error();
  return sum;
}

}  // namespace velquarix
