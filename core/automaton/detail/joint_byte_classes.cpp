// Joint byte classes: the common refinement of several byte-class partitions.
//
// Each refinement pairs every byte's current joint class with its class in the new operand and
// numbers the distinct pairs in the order of their first byte, which keeps ids ascending with the
// smallest byte. The pairs are found in a 512-slot open-addressed table (at most 256 distinct
// pairs exist), so one refinement costs O(256) whatever the class counts.

#include "core/automaton/detail/joint_byte_classes.hpp"

namespace velquarix::detail {

JointByteClasses::JointByteClasses() noexcept {
  rebuild_members();
}

void JointByteClasses::refine(const ByteDfa& dfa) noexcept {
  const std::array<std::uint16_t, 256>& operand = dfa.class_map();
  if (dfa.class_count() <= 1) return;
  if (count_ == 1) {
    // From the single class, the operand's own classes are the refinement, numbered alike.
    map_ = operand;
    count_ = static_cast<std::uint32_t>(dfa.class_count());
    rebuild_members();
    return;
  }
  constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;
  std::array<std::uint32_t, 512> keys;
  keys.fill(kEmpty);
  std::array<std::uint16_t, 512> ids{};
  std::array<std::uint16_t, 256> next{};
  std::uint32_t count = 0;
  for (std::uint32_t b = 0; b < 256; ++b) {
    const std::uint32_t key = (std::uint32_t{map_[b]} << 16) | operand[b];
    std::uint32_t slot = (key * 0x9E3779B1u) >> 23;
    while (keys[slot] != kEmpty && keys[slot] != key) slot = (slot + 1) & 511;
    if (keys[slot] == kEmpty) {
      keys[slot] = key;
      ids[slot] = static_cast<std::uint16_t>(count++);
    }
    next[b] = ids[slot];
  }
  if (count == count_) return;  // nothing split
  map_ = next;
  count_ = count;
  rebuild_members();
}

void JointByteClasses::rebuild_members() noexcept {
  std::array<std::uint16_t, 257> cursor{};
  for (std::uint32_t b = 0; b < 256; ++b) cursor[map_[b] + 1] += 1;
  for (std::uint32_t c = 0; c < count_; ++c) cursor[c + 1] += cursor[c];
  offsets_ = cursor;
  for (std::uint32_t b = 0; b < 256; ++b) {
    members_[cursor[map_[b]]++] = static_cast<std::uint8_t>(b);
  }
}

OperandJointClasses::OperandJointClasses(const JointByteClasses& joint,
                                         const ByteDfa& dfa) noexcept {
  count_ = static_cast<std::uint32_t>(dfa.class_count());
  // Every joint class lies inside exactly one operand class: the class of any of its bytes.
  for (std::uint32_t g = 0; g < joint.count(); ++g) {
    offsets_[dfa.class_map()[joint.smallest(g)] + 1] += 1;
  }
  for (std::uint32_t c = 0; c < 256; ++c) offsets_[c + 1] += offsets_[c];
  std::array<std::uint16_t, 257> cursor = offsets_;
  for (std::uint32_t g = 0; g < joint.count(); ++g) {
    list_[cursor[dfa.class_map()[joint.smallest(g)]]++] = static_cast<std::uint16_t>(g);
  }
}

}  // namespace velquarix::detail
