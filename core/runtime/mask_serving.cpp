// Mask rows by mode, the row cache's slots, batch fills and the session step.

#include "core/runtime/mask_serving.hpp"

#include <bit>
#include <cstring>
#include <new>
#include <utility>

#include "core/gates/process_gates.hpp"
#include "core/index/catalogue_row.hpp"
#include "core/index/joint_walk.hpp"
#include "core/primitives/checked_math.hpp"
#include "core/primitives/fallible_reserve.hpp"
#include "core/runtime/detail/row_slot_access.hpp"

namespace velquarix {

namespace {

using Fill = RowSlot::Fill;

// A lazy walk is charged 8 bytes per stack pair plus kLazyWalkFixedBytes; the scratch object,
// with its memo and its step table, is what that fixed part pays for.
static_assert(sizeof(JointWalkScratch) <= kLazyWalkFixedBytes);

// The mask of the valid bits of a row's last word.
std::uint32_t last_word_mask(std::uint64_t mask_width) noexcept {
  const std::uint64_t rem = mask_width % 32;
  return rem == 0 ? 0xFFFF'FFFFu : (std::uint32_t{1} << rem) - 1;
}

// The packed table row of `state` when it lies wholly inside the table; empty otherwise.
std::span<const std::uint32_t> packed_table_row(const PackedMaskTable& table,
                                                std::uint64_t state) noexcept {
  const std::uint64_t wpr = table.words_per_row;
  const auto first = checked_mul<std::uint64_t>(state, wpr);
  const auto end = first ? checked_add<std::uint64_t>(*first, wpr) : std::nullopt;
  if (wpr == 0 || !end || *end > table.words.size()) return {};
  return std::span<const std::uint32_t>(table.words).subspan(*first, wpr);
}

// compute_mask_row, telling a refused serving permit apart from every other failure.
Result<TokenMask> compute_row(const IndexArtifact& a, std::uint32_t state, bool& refused) {
  refused = false;
  if (a.bind_mode == BindMode::Packed) return copy_packed_row(a, state);
  auto mask = new_token_mask(a.vocabulary->mask_width());
  if (!mask) return mask;
  const ByteDfa& dfa = *a.dfa;
  switch (a.bind_mode) {
    case BindMode::Naive: {
      if (state == ByteDfa::kDead || state >= dfa.state_count()) return mask;
      const PreparedVocabulary& prepared = a.vocabulary->prepared();
      for (std::size_t r = 0; r < prepared.records.size(); ++r) {
        const RecordSlices s = record_slices(prepared, r);
        if (!dfa.walk(state, s.bytes).has_value()) continue;
        for (const std::uint32_t id : s.ids) {
          if (auto set = set_mask_bit(*mask, id); !set) return fail(std::move(set.error()));
        }
      }
      return mask;
    }
    case BindMode::Lazy: {
      if (state >= dfa.state_count()) return mask;
      if (a.trie == nullptr) {
        return fail(ErrorCode::ArtifactOutOfBounds, Stage::L4Bind,
                    "the lazy bind mode requires a byte-trie");
      }
      const std::uint64_t stack = a.trie->max_walk_stack();
      const auto stack_bytes = checked_mul<std::uint64_t>(8, stack);
      const auto transient = stack_bytes
                                 ? checked_add<std::uint64_t>(*stack_bytes, kLazyWalkFixedBytes)
                                 : std::nullopt;
      if (!transient) {
        return fail(ErrorCode::InternalLimitExceeded, Stage::L4Bind,
                    "lazy walk transient estimate overflows");
      }
      if (*transient > kLazyWalkTransientCap) {
        return fail(ErrorCode::InternalLimitExceeded, Stage::L4Bind,
                    "lazy walk transient memory exceeds the budget");
      }
      // Held for the walk only; the permit and the scratch go on every path.
      auto permit = try_acquire_serving_permit(*transient);
      if (!permit) {
        refused = true;
        return fail(std::move(permit.error()));
      }
      auto scratch = new_joint_walk_scratch(stack);
      if (!scratch) return fail(std::move(scratch.error()));
      // Plain string tokens settled by the catalogue where it can; the full walk elsewhere.
      std::optional<PlainVerdictMemo> verdicts;
      if (a.row_cache != nullptr) verdicts = a.row_cache->plain_verdicts();
      if (auto walked = catalogue_joint_walk_state(*a.trie, dfa, state, a.catalogue.get(),
                                                   verdicts ? &*verdicts : nullptr, *scratch,
                                                   *mask);
          !walked) {
        return fail(std::move(walked.error()));
      }
      return mask;
    }
    default: {
      if (a.delta_index == nullptr) {
        return fail(ErrorCode::ArtifactOutOfBounds, Stage::L4Bind,
                    "a trie bind mode requires a compiled index");
      }
      if (state < a.delta_index->rows.size()) {
        for (const DeltaPair& p : a.delta_index->rows[state]) {
          if (auto set = set_mask_bit(*mask, p.token_id); !set) {
            return fail(std::move(set.error()));
          }
        }
      }
      return mask;
    }
  }
}

// Gives a row's reservation back to the row cache unless dismissed: every way out of a slot's
// fill that does not end in a cached row, a throwing allocation included.
class RowCostRefund {
 public:
  RowCostRefund(LazyRowCache* cache, std::uint64_t cost) noexcept : cache_(cache), cost_(cost) {}
  RowCostRefund(const RowCostRefund&) = delete;
  RowCostRefund& operator=(const RowCostRefund&) = delete;
  ~RowCostRefund() {
    if (cache_ != nullptr) cache_->cached_bytes.fetch_sub(cost_, std::memory_order_acq_rel);
  }
  void dismiss() noexcept { cache_ = nullptr; }

 private:
  LazyRowCache* cache_;
  std::uint64_t cost_;
};

// The bytes a cached row reserves.
std::uint64_t row_cost(const IndexArtifact& a) noexcept {
  return saturating_add<std::uint64_t>(saturating_mul<std::uint64_t>(4, a.words_per_row()),
                                       kRowCostOverhead);
}

// The test hook's allowance (detail/row_slot_access.hpp): negative, or the number of row-cache
// allocations still let through on this thread before one is refused.
thread_local int row_allocations_allowed = -1;

// Called before each allocation of a slot's fill; throws as the allocation would when the test
// hook refuses it.
void row_allocation_checkpoint() {
  if (row_allocations_allowed < 0) return;
  if (row_allocations_allowed == 0) {
    row_allocations_allowed = -1;
    throw std::bad_alloc();
  }
  row_allocations_allowed -= 1;
}

Result<SharedRow> share(Result<TokenMask> row) {
  if (!row) return fail(std::move(row.error()));
  return std::make_shared<const TokenMask>(std::move(*row));
}

// Puts a slot left Building back to Empty, and wakes its stripe's waiters, when the initialiser
// unwinds.
class BuildingGuard {
 public:
  BuildingGuard(RowSlot& slot, RowSlotStripe& stripe) noexcept : slot_(&slot), stripe_(&stripe) {}
  BuildingGuard(const BuildingGuard&) = delete;
  BuildingGuard& operator=(const BuildingGuard&) = delete;
  ~BuildingGuard() {
    if (slot_ == nullptr) return;
    {
      std::lock_guard lock(stripe_->mutex);
      RowSlotAccess::fill(*slot_).store(Fill::Empty, std::memory_order_release);
    }
    stripe_->filled.notify_all();
  }
  void dismiss() noexcept { slot_ = nullptr; }

 private:
  RowSlot* slot_;
  RowSlotStripe* stripe_;
};

// The row of a filled slot: a share of the cached row, a copy of the stored error, or nothing
// for an uncached slot (the caller computes the row then).
std::optional<Result<SharedRow>> read_filled(const RowSlot& slot, Fill fill) {
  switch (fill) {
    case Fill::Cached:
      return Result<SharedRow>(*slot.row());
    case Fill::Failed:
      return Result<SharedRow>(fail(clone_engine_error(*slot.error())));
    default:
      return std::nullopt;
  }
}

// Fills an empty slot, or waits for the caller filling it. Returns the slot's outcome, the
// refusal of this caller's own permit, or nothing for an uncached slot. The stripe's mutex is
// held only to claim the slot and to publish its outcome; a waiter wakes on any publish in its
// stripe and goes on waiting while its own slot is still Building.
std::optional<Result<SharedRow>> fill_slot(const IndexArtifact& a, RowSlot& slot,
                                           std::uint32_t state) {
  RowSlotStripe& stripe = a.row_cache->stripe_of(state);
  std::atomic<Fill>& fill_state = RowSlotAccess::fill(slot);
  std::unique_lock lock(stripe.mutex);
  stripe.filled.wait(lock,
                     [&] { return fill_state.load(std::memory_order_relaxed) != Fill::Building; });
  if (const Fill fill = fill_state.load(std::memory_order_relaxed); fill != Fill::Empty) {
    return read_filled(slot, fill);
  }
  fill_state.store(Fill::Building, std::memory_order_relaxed);
  lock.unlock();

  BuildingGuard guard(slot, stripe);
  RowBuildOutcome out = reserve_and_build_row(a, state);
  // Everything that may allocate happens before the lock is taken again, so the guard can still
  // put the slot back if it throws, and a cached row's reservation goes back with it; under the
  // lock only moves remain.
  std::unique_ptr<RowSlotPayload> payload;
  if (out.fill == Fill::Cached || out.fill == Fill::Failed) {
    RowCostRefund refund(out.fill == Fill::Cached ? a.row_cache.get() : nullptr, row_cost(a));
    row_allocation_checkpoint();
    payload = std::make_unique<RowSlotPayload>();
    if (out.fill == Fill::Cached) payload->row = out.row;
    if (out.fill == Fill::Failed) payload->error = std::make_unique<const EngineError>(*out.error);
    refund.dismiss();
  }
  lock.lock();
  guard.dismiss();
  if (out.fill == Fill::Cached) RowSlotAccess::words(slot) = out.row->words.data();
  RowSlotAccess::payload(slot) = std::move(payload);
  fill_state.store(out.fill, std::memory_order_release);
  lock.unlock();
  stripe.filled.notify_all();
  // A refusal is this caller's alone: the slot is empty again for the next request.
  if (out.fill == Fill::Empty) return Result<SharedRow>(fail(std::move(*out.error)));
  if (out.fill == Fill::Cached) return Result<SharedRow>(std::move(out.row));
  return read_filled(slot, out.fill);
}

// Hands one row of `state` to `write` as a span of words, without copying it where it can be
// borrowed: from the packed table, or from a cached slot, whose row lives as long as the
// artifact. `write(words, tail)` receives the valid-bit mask of the last word too. A state beyond
// the automaton writes nothing and reports `beyond`, so the caller zeroes or skips the row.
template <class Write>
Result<void> with_row(const IndexArtifact& a, std::uint32_t state, Write&& write) {
  const std::uint64_t wpr = a.words_per_row();
  const std::uint32_t tail = last_word_mask(a.vocabulary->mask_width());
  if (a.packed && a.packed->words_per_row == wpr) {
    const auto row = packed_table_row(*a.packed, state);
    if (!row.empty()) {
      write(row, tail);
      return {};
    }
  }
  if (a.row_cache != nullptr && state < a.row_cache->slot_count) {
    const RowSlot& slot = a.row_cache->slots[state];
    if (slot.fill() == Fill::Cached) {
      // A cached row has exactly words_per_row words.
      write(std::span<const std::uint32_t>(slot.cached_words(), wpr), tail);
      return {};
    }
  }
  auto row = fetch_mask_row(a, state);
  if (!row) return fail(std::move(row.error()));
  write(std::span<const std::uint32_t>((*row)->words), tail);
  return {};
}

std::unexpected<EngineError> serving_error(std::string_view message) {
  return fail(ErrorCode::ArtifactOutOfBounds, Stage::ArtifactValidate, message);
}

}  // namespace

Result<TokenMask> compute_mask_row(const IndexArtifact& artifact, std::uint32_t state) {
  bool refused = false;
  return compute_row(artifact, state, refused);
}

Result<TokenMask> copy_packed_row(const IndexArtifact& artifact, std::uint32_t state) {
  auto mask = new_token_mask(artifact.vocabulary->mask_width());
  if (!mask || !artifact.packed) return mask;
  const auto row = packed_table_row(*artifact.packed, state);
  if (row.empty()) return mask;
  const std::size_t n = std::min(mask->words.size(), row.size());
  std::memcpy(mask->words.data(), row.data(), n * sizeof(std::uint32_t));
  if (!mask->words.empty()) mask->words.back() &= last_word_mask(mask->mask_width);
  return mask;
}

RowBuildOutcome reserve_and_build_row(const IndexArtifact& a, std::uint32_t state) {
  RowBuildOutcome out;
  if (a.row_cache == nullptr) {  // a packed artifact keeps no rows
    out.fill = Fill::Uncached;
    return out;
  }
  LazyRowCache& cache = *a.row_cache;
  const std::uint64_t cost = row_cost(a);
  const std::uint64_t limit = cache.byte_limit.load(std::memory_order_acquire);
  std::uint64_t current = cache.cached_bytes.load(std::memory_order_acquire);
  for (;;) {
    const auto next = checked_add<std::uint64_t>(current, cost);
    if (!next || *next > limit) {
      out.fill = Fill::Uncached;
      return out;
    }
    if (cache.cached_bytes.compare_exchange_weak(current, *next, std::memory_order_acq_rel,
                                                 std::memory_order_acquire)) {
      break;
    }
  }
  // The reservation goes back unless the row is computed and handed out: after a failed
  // computation, and when the computation or the row's handle throws.
  RowCostRefund refund(&cache, cost);
  bool refused = false;
  row_allocation_checkpoint();
  auto row = compute_row(a, state, refused);
  if (!row) {
    out.fill = refused ? Fill::Empty : Fill::Failed;
    out.error = std::move(row.error());
    return out;
  }
  row_allocation_checkpoint();
  out.row = std::make_shared<const TokenMask>(std::move(*row));
  out.fill = Fill::Cached;
  refund.dismiss();
  return out;
}

Result<SharedRow> fetch_mask_row(const IndexArtifact& artifact, std::uint32_t state) {
  if (artifact.packed) return share(copy_packed_row(artifact, state));
  if (artifact.row_cache != nullptr && state < artifact.state_count() &&
      state < artifact.row_cache->slot_count) {
    RowSlot& slot = artifact.row_cache->slots[state];
    const Fill fill = slot.fill();
    std::optional<Result<SharedRow>> got;
    if (fill == Fill::Empty || fill == Fill::Building) {
      // A fill that runs out of memory leaves the slot empty and its reservation given back; the
      // caller gets the failure, and a later request fills the slot anew.
      try {
        got = fill_slot(artifact, slot, state);
      } catch (const std::bad_alloc&) {
        return fail(EngineError::make(ErrorCode::InternalLimitExceeded, Stage::L4Bind,
                                      "token mask allocation failed")
                        .with_observed("row cache"));
      }
    } else {
      got = read_filled(slot, fill);
    }
    if (got) return std::move(*got);
    // Uncached: the row is computed on every request and not kept.
  }
  return share(compute_mask_row(artifact, state));
}

Result<std::vector<std::uint32_t>> allowed_token_ids(const IndexArtifact& artifact,
                                                     std::uint32_t state) {
  std::vector<std::uint32_t> ids;
  Result<void> listed;
  auto done =
      with_row(artifact, state, [&](std::span<const std::uint32_t> words, std::uint32_t tail) {
        // A table row is read in place, so the bits past the width are dropped here.
        const auto word_at = [&](std::size_t j) {
          return j + 1 == words.size() ? words[j] & tail : words[j];
        };
        std::size_t count = 0;
        for (std::size_t j = 0; j < words.size(); ++j) {
          count += static_cast<std::size_t>(std::popcount(word_at(j)));
        }
        if (!try_reserve(ids, count)) {
          listed = fail(EngineError::make(ErrorCode::InternalLimitExceeded, Stage::ArtifactValidate,
                                          "token mask allocation failed")
                            .with_observed("allowed token ids"));
          return;
        }
        for (std::size_t j = 0; j < words.size(); ++j) {
          for (std::uint32_t w = word_at(j); w != 0; w &= w - 1) {
            ids.push_back(static_cast<std::uint32_t>(32 * j) +
                          static_cast<std::uint32_t>(std::countr_zero(w)));
          }
        }
      });
  if (!done) return fail(std::move(done.error()));
  if (!listed) return fail(std::move(listed.error()));
  return ids;
}

Result<std::uint64_t> mask_words_length(const IndexArtifact& artifact, std::uint64_t n,
                                        std::optional<std::span<const std::uint64_t>> rows) {
  std::uint64_t row_count = n;
  if (rows) {
    if (rows->size() != n) return serving_error("rows length does not match states length");
    std::uint64_t largest = 0;
    for (const std::uint64_t r : *rows) largest = std::max(largest, r);
    if (!rows->empty() && largest == UINT64_MAX) return serving_error("row index overflows");
    row_count = rows->empty() ? 0 : largest + 1;
  }
  const auto total = checked_mul<std::uint64_t>(row_count, artifact.words_per_row());
  if (!total) return serving_error("mask buffer length overflows");
  if (*total > kMaskBufferWordCap)
    return serving_error("mask buffer length exceeds the resource cap");
  return *total;
}

Result<void> fill_mask_words(const IndexArtifact& artifact, std::span<const std::uint32_t> states,
                             std::span<std::uint32_t> out,
                             std::optional<std::span<const std::uint64_t>> rows) {
  const auto total = mask_words_length(artifact, states.size(), rows);
  if (!total) return fail(std::move(total.error()));
  if (out.size() != *total) {
    return serving_error("mask buffer length does not match rows * words_per_row");
  }
  const std::uint64_t wpr = artifact.words_per_row();
  if (rows && !out.empty()) std::memset(out.data(), 0, out.size_bytes());
  for (std::size_t i = 0; i < states.size(); ++i) {
    const std::uint64_t r = rows ? (*rows)[i] : i;
    std::uint32_t* const dest = out.data() + r * wpr;
    const std::uint32_t state = states[i];
    if (state >= artifact.state_count()) {
      // The dead state's row: all zero (already so under merge).
      if (!rows) std::memset(dest, 0, wpr * sizeof(std::uint32_t));
      continue;
    }
    auto done =
        with_row(artifact, state, [&](std::span<const std::uint32_t> src, std::uint32_t tail) {
          const std::size_t n = std::min<std::size_t>(src.size(), wpr);
          if (rows) {
            for (std::size_t k = 0; k < n; ++k) dest[k] |= src[k];
          } else {
            std::memcpy(dest, src.data(), n * sizeof(std::uint32_t));
            if (n < wpr) std::memset(dest + n, 0, (wpr - n) * sizeof(std::uint32_t));
          }
          dest[wpr - 1] &= tail;
        });
    if (!done) return done;
  }
  return {};
}

Result<void> fill_mask_bytes(const IndexArtifact& artifact, std::span<const std::uint32_t> states,
                             std::span<std::uint8_t> out,
                             std::optional<std::span<const std::uint64_t>> rows) {
  const auto total = mask_words_length(artifact, states.size(), rows);
  if (!total) return fail(std::move(total.error()));
  // total <= kMaskBufferWordCap, so 4 x total cannot overflow.
  if (out.size() != 4 * *total) {
    return serving_error("mask buffer length does not match 4 * rows * words_per_row");
  }
  const std::uint64_t wpr = artifact.words_per_row();
  const std::size_t row_bytes = static_cast<std::size_t>(4 * wpr);
  if (rows && !out.empty()) std::memset(out.data(), 0, out.size());
  for (std::size_t i = 0; i < states.size(); ++i) {
    const std::uint64_t r = rows ? (*rows)[i] : i;
    const std::span<std::uint8_t> dest =
        out.subspan(static_cast<std::size_t>(r) * row_bytes, row_bytes);
    const std::uint32_t state = states[i];
    if (state >= artifact.state_count()) {
      if (!rows) std::memset(dest.data(), 0, dest.size());
      continue;
    }
    auto done =
        with_row(artifact, state, [&](std::span<const std::uint32_t> src, std::uint32_t tail) {
          const std::size_t n = std::min<std::size_t>(src.size(), wpr);
          if (!rows && n == wpr && std::endian::native == std::endian::little) {
            // The row's memory already is its little-endian bytes.
            std::memcpy(dest.data(), src.data(), row_bytes);
          } else {
            if (!rows) std::memset(dest.data(), 0, dest.size());
            write_words_le(dest, src.first(n), !rows.has_value());
          }
          if (tail != 0xFFFF'FFFFu) {
            std::uint8_t* last = dest.data() + row_bytes - 4;
            for (int b = 0; b < 4; ++b) last[b] &= static_cast<std::uint8_t>(tail >> (8 * b));
          }
        });
    if (!done) return done;
  }
  return {};
}

void write_words_le(std::span<std::uint8_t> dest, std::span<const std::uint32_t> words,
                    bool overwrite) noexcept {
  const std::size_t n = std::min(words.size(), dest.size() / 4);
  std::uint8_t* p = dest.data();
  for (std::size_t k = 0; k < n; ++k, p += 4) {
    const std::uint32_t w = words[k];
    for (int b = 0; b < 4; ++b) {
      const auto byte = static_cast<std::uint8_t>(w >> (8 * b));
      p[b] = overwrite ? byte : static_cast<std::uint8_t>(p[b] | byte);
    }
  }
}

std::string fmt_token_error(const TokenError& error) {
  return "[IllegalToken] token " + std::to_string(error.token_id);
}

std::expected<void, TokenError> advance_index_session(RegularSession& session,
                                                      std::uint32_t token_id) {
  const auto illegal = std::unexpected(TokenError::illegal_token(token_id));
  if (session.artifact == nullptr) return illegal;
  const IndexArtifact& a = *session.artifact;
  const auto bytes = lookup_token_bytes(*a.vocabulary, token_id);
  if (!bytes) return illegal;
  if (session.state == ByteDfa::kDead || session.state >= a.state_count()) return illegal;
  // walk() steps a state beyond the automaton, and a byte without an edge, to the dead state.
  const auto end = a.dfa->walk(session.state, *bytes);
  if (!end) return illegal;
  session.state = *end;
  return {};
}

void refuse_row_allocation_after(int allowed) noexcept { row_allocations_allowed = allowed; }

}  // namespace velquarix
