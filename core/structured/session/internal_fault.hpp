#pragma once
// The one road out of a broken internal invariant of the structured session.
//
// A session state checks the facts its own code guarantees (a frame of the expected variant, a
// live scope lease with a nonzero count, a cursor the state owns). No input reaches these checks,
// so a failure is a defect of the engine, never an engine error: the text is written to standard
// error and the process aborts. Tests install a hook that sees the text first (and may throw to
// regain control); a hook that returns still ends in the abort.

#include <string_view>

namespace velquarix {

// The fixed texts, shared by the places that report the same broken invariant.
inline constexpr std::string_view kFaultLeaseCount =
    "a live scope lease has a nonzero validated reference count";
inline constexpr std::string_view kFaultOwnedCursor =
    "owned cursor was validated before installation";
inline constexpr std::string_view kFaultObjectFrame =
    "internal error: entered unreachable code: expected an object frame";
inline constexpr std::string_view kFaultArrayFrame =
    "internal error: entered unreachable code: expected an array frame";
inline constexpr std::string_view kFaultAnyFrame =
    "internal error: entered unreachable code: expected an any-value frame";
inline constexpr std::string_view kFaultAnyObjectFrame =
    "internal error: entered unreachable code: expected an any-object frame";
inline constexpr std::string_view kFaultRegularNode =
    "internal error: entered unreachable code: Frame::Regular must only reference a "
    "NodePlan::Regular node";
inline constexpr std::string_view kFaultNumberNode =
    "internal error: entered unreachable code: Frame::Number must only reference a "
    "NodePlan::Number node";
inline constexpr std::string_view kFaultFrameIndex = "index out of bounds: frame stack";
inline constexpr std::string_view kFaultCharBoundary =
    "assertion failed: self.is_char_boundary(new_len)";

[[noreturn]] void internal_fault(std::string_view text);

namespace detail {
using InternalFaultHook = void (*)(std::string_view text);
// Installs `hook` (nullptr removes it) and returns the previous one. For tests only.
InternalFaultHook set_internal_fault_hook(InternalFaultHook hook) noexcept;
}  // namespace detail

}  // namespace velquarix
