#pragma once
// StructuredLimits: the sixteen limits of one structured plan and of every session built on it.
//
// Every value is built in. The public entries (plan compilation, session creation) always use a
// default-constructed record, so no caller can loosen or tighten them; tests reach the build
// and session internals through their `detail` entries, which take the record as an argument,
// and pass a shrunk copy there. Each field but `mask_memo_bytes` is reported under the
// `LimitKind` of the same meaning, with the field's value as the maximum.

#include <cstdint>

namespace velquarix {

struct StructuredLimits {
  // Bytes charged while a plan is built (PlanBytes).
  std::uint64_t plan_bytes = 67'108'864;
  // Bytes charged to one session's meter (SessionBytes).
  std::uint64_t session_bytes = 8'388'608;
  // Bytes one session consumes (DocumentBytes).
  std::uint64_t document_bytes = 16'777'216;
  // Length of one object key (KeyBytes).
  std::uint64_t key_bytes = 1'048'576;
  // Length of one string value (StringBytes).
  std::uint64_t string_bytes = 16'777'216;
  // Length of one number (NumberBytes).
  std::uint64_t number_bytes = 1'024;
  // Validators alive at once in one session tree; also bounds a plan's validator demand
  // (ActiveValidators).
  std::uint64_t active_validators = 4'096;
  // Bytes of canonical values a session keeps (CanonicalBytes).
  std::uint64_t canonical_bytes = 33'554'432;
  // Entries of a session's undo log (UndoEntries).
  std::uint64_t undo_entries = 1'048'576;
  // Work units of one mask computation (MaskWork).
  std::uint64_t mask_work = 50'000'000;
  // Scratch bytes of one mask computation (MaskScratchBytes).
  std::uint64_t mask_scratch_bytes = 1'048'576;
  // Byte budget of the mask memo: it holds this value / 48 entries. Never an error.
  std::uint64_t mask_memo_bytes = 65'536;
  // Depth of a session's frame stack (RecursionDepth).
  std::uint32_t recursion_depth = 512;
  // Depth of a session's dynamic scope chain (DynamicScopeDepth).
  std::uint32_t dynamic_scope_depth = 256;
  // Properties of one object (PropertyCount).
  std::uint32_t property_count = 100'000;
  // Items of one array (ArrayLength).
  std::uint32_t array_length = 1'000'000;

  friend bool operator==(const StructuredLimits&, const StructuredLimits&) = default;
};

}  // namespace velquarix
