#pragma once
// The document's first mask shared across plans of the same content.
//
// Before any byte, a session's state is its plan's first frames and the resources it holds, so
// its first mask is a function of the plan's content, the limits in force, the vocabulary and
// those resources. Plans that differ only where the session never looks (annotations, unknown
// keywords, a `format` that asserts nothing: `true`, `{}`, `{"format":"date-time"}` all build the
// same plan) therefore share their first mask, and so do plans compiled again from one schema.
// The mask computed for one of them is kept process-wide under a digest of that content; a
// later plan with the same digest copies it (the resources are checked beside it, as the plan's
// own remembered first mask checks them).
//
// The digest reads every field of every node the session can read (the name tables by their keys
// and values). A plan with dynamic references or anchors has no digest and keeps to its own
// store; so does a plan larger than `kFirstMaskDigestPlanBytes`, whose digest would cost more
// than the mask it could save.

#include <cstdint>
#include <optional>

#include "core/structured/plan/mask_memo.hpp"
#include "core/structured/session/structured_session.hpp"
#include "core/vocab/canonical.hpp"

namespace velquarix {

struct StructuredLimits;

// The largest plan (its retained bytes) whose content is digested.
inline constexpr std::uint64_t kFirstMaskDigestPlanBytes = 64u << 10;
// The process-wide store's cap: some hundred and fifty distinct o200k first masks (plans whose
// first masks are equal share one image, counted once).
inline constexpr std::uint64_t kFirstMaskContentBytes = 4u << 20;

// The key of the session's first mask by its plan's content, the limits in force and the
// vocabulary; nullopt where the plan has no digest (see above) or the memo keeps nothing. Adds
// one unit per eight fields digested to `work`.
[[nodiscard]] std::optional<SharedMaskKey> first_mask_content_key(
    const StructuredSession& session, const VocabularyHandle& vocabulary,
    const StructuredLimits& limits, std::uint64_t& work) noexcept;

// The process-wide store of first masks kept under those keys.
[[nodiscard]] SharedMaskStore& first_mask_content_store() noexcept;
// The same for the masks after a document's opening `{"`, `[`, `[[` or `[{`, under those keys
// with the bytes for their state: a store of its own, so that they never crowd the first masks
// out.
[[nodiscard]] SharedMaskStore& head_mask_content_store() noexcept;

// The plan's content digest where a first mask's key already computed it under the same
// vocabulary and limits (kept in the plan's store), without computing it: nullopt where it is not
// kept, or the plan has none. Charges nothing: it only reads what was charged when it was made.
[[nodiscard]] std::optional<Digest32> kept_plan_content_digest(
    const StructuredSession& session, const VocabularyHandle& vocabulary,
    const StructuredLimits& limits) noexcept;

// The process-wide store's cap for masks inside a number: some three hundred distinct o200k
// masks (the positions of one container's numbers mostly share one image, counted once).
inline constexpr std::uint64_t kNumberMaskContentBytes = 8u << 20;
// The process-wide store of the masks inside a number, kept under their plan's content digest,
// the document's bytes and the resources held (structured_mask.cpp).
[[nodiscard]] SharedMaskStore& number_mask_content_store() noexcept;

// The process-wide store's cap for the masks where a value begins (the quoted-prefix road's).
inline constexpr std::uint64_t kValueStartMaskContentBytes = 16u << 20;
// The process-wide store of the masks where a value begins, kept as those inside a number are.
[[nodiscard]] SharedMaskStore& value_start_mask_content_store() noexcept;

}  // namespace velquarix
