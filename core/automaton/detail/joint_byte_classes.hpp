#pragma once
// Joint byte classes of several ByteDfas, for the builders that run or copy them together (subset
// construction, product). Bytes b and b' share a joint class exactly when every operand puts them
// into one of its own classes, so all bytes of a joint class lead every operand state to the same
// place: a builder steps once per joint class and expands to single bytes only when it writes a
// row. Joint classes are numbered by their smallest byte, like ByteDfa classes, so visiting them
// in id order meets each class at the point where a byte-by-byte loop would meet it first.

#include <array>
#include <cstdint>
#include <span>

#include "core/automaton/byte_dfa.hpp"

namespace velquarix::detail {

class JointByteClasses {
 public:
  // Starts as one class holding all 256 bytes.
  JointByteClasses() noexcept;

  // Splits the classes along the classes of `dfa`.
  void refine(const ByteDfa& dfa) noexcept;

  [[nodiscard]] std::uint32_t count() const noexcept { return count_; }
  [[nodiscard]] std::uint16_t class_of(std::uint8_t byte) const noexcept { return map_[byte]; }
  [[nodiscard]] std::uint8_t smallest(std::uint32_t joint) const noexcept {
    return members_[offsets_[joint]];
  }
  // The bytes of a joint class, ascending.
  [[nodiscard]] std::span<const std::uint8_t> members(std::uint32_t joint) const noexcept {
    return {members_.data() + offsets_[joint],
            static_cast<std::size_t>(offsets_[joint + 1] - offsets_[joint])};
  }

 private:
  void rebuild_members() noexcept;

  std::array<std::uint16_t, 256> map_{};
  std::array<std::uint8_t, 256> members_{};
  std::array<std::uint16_t, 257> offsets_{};
  std::uint32_t count_ = 1;
};

// For one operand: the joint classes inside each of its classes, ascending.
class OperandJointClasses {
 public:
  OperandJointClasses(const JointByteClasses& joint, const ByteDfa& dfa) noexcept;

  // Empty for a class id beyond the operand's classes.
  [[nodiscard]] std::span<const std::uint16_t> of(std::uint32_t operand_class) const noexcept {
    if (operand_class >= count_) return {};
    return {list_.data() + offsets_[operand_class],
            static_cast<std::size_t>(offsets_[operand_class + 1] - offsets_[operand_class])};
  }

 private:
  std::array<std::uint16_t, 256> list_{};
  std::array<std::uint16_t, 257> offsets_{};
  std::uint32_t count_ = 0;
};

}  // namespace velquarix::detail
