#pragma once
// A granted charge of a build-memory gate: one permit slot and a byte count, held by exactly one
// owner and given back exactly once, when the owner releases it or is destroyed (also while an
// error unwinds). A permit must not outlive the gate that granted it.

#include <cstdint>
#include <utility>

#include "core/diagnostics/engine_error.hpp"

namespace velquarix {

class BuildMemoryGate;

class MemoryPermit {
 public:
  MemoryPermit(const MemoryPermit&) = delete;
  MemoryPermit& operator=(const MemoryPermit&) = delete;
  MemoryPermit(MemoryPermit&& other) noexcept
      : gate_(std::exchange(other.gate_, nullptr)),
        bytes_(std::exchange(other.bytes_, 0)),
        stage_(other.stage_) {}
  MemoryPermit& operator=(MemoryPermit&& other) noexcept {
    if (this != &other) {
      give_back();
      gate_ = std::exchange(other.gate_, nullptr);
      bytes_ = std::exchange(other.bytes_, 0);
      stage_ = other.stage_;
    }
    return *this;
  }
  ~MemoryPermit() { give_back(); }

  // The granting gate; null once the permit has been moved from or given back.
  [[nodiscard]] const BuildMemoryGate* gate() const noexcept { return gate_; }
  // The granting gate's stage, which builds holding the permit give their own permit errors.
  // Kept in the permit so that it stays readable after a move.
  [[nodiscard]] Stage stage() const noexcept { return stage_; }
  [[nodiscard]] std::uint64_t bytes() const noexcept { return bytes_; }

 private:
  friend class BuildMemoryGate;
  MemoryPermit(BuildMemoryGate* gate, std::uint64_t bytes, Stage stage) noexcept
      : gate_(gate), bytes_(bytes), stage_(stage) {}
  // Returns the slot and the bytes to the gate when still held; idempotent.
  void give_back() noexcept;

  BuildMemoryGate* gate_;
  std::uint64_t bytes_;
  Stage stage_;
};

}  // namespace velquarix
