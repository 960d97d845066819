// libFuzzer target for compile_regular_ir over IRs read from untrusted wire bytes.
//
// Each input is read as an envelope as given and, like decode_wire_fuzz does, as a payload sealed
// into an envelope with a correct checksum (an input starting with "VQIR" has its payload part
// resealed), so that mutated payloads reach the decoder's validation and, when they pass, the
// compiler: every node kind, run and reference the validator lets through, nesting as deep as the
// node cap allows, shared sub-DAGs and every builder cap.
//
// Oracles besides the sanitizers: a failure is Unsupported, Malformed or InternalLimitExceeded at
// stage L2 or L3 with a message; a success is an automaton with at least its dead state and a
// start, and compiling the same IR again gives an automaton of the same shape.
//
// Build and run: fuzz/README.md. The compile unit tests include this file with
// VQ_FUZZ_NO_ENTRY_POINT defined and replay seeds and mutations through
// `compile_ir_fuzz::one_input`.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "core/compile/compile_node.hpp"
#include "core/wire/wire_envelope.hpp"
#include "fuzz/sealed_envelope.hpp"

namespace velquarix::compile_ir_fuzz {

inline void require(bool ok) {
  if (!ok) __builtin_trap();
}

inline void check_compile(std::span<const std::uint8_t> bytes) {
  const auto ir = decode_wire(bytes);
  if (!ir) return;  // decode_wire_fuzz judges the decoder's failures
  const auto first = compile_regular_ir(**ir);
  if (!first) {
    const EngineError& e = first.error();
    require(e.code == ErrorCode::Unsupported || e.code == ErrorCode::Malformed ||
            e.code == ErrorCode::InternalLimitExceeded);
    require(e.stage == Stage::L2 || e.stage == Stage::L3);
    require(!e.message.empty());
    return;
  }
  require(first->state_count() >= 1 && first->start() < first->state_count());
  const auto second = compile_regular_ir(**ir);
  require(second.has_value() && second->state_count() == first->state_count() &&
          second->edge_count() == first->edge_count() && second->start() == first->start());
}

inline int one_input(const std::uint8_t* data, std::size_t size) {
  fuzz_support::for_each_envelope(data, size, [](std::span<const std::uint8_t> bytes) { check_compile(bytes); });
  return 0;
}

}  // namespace velquarix::compile_ir_fuzz

#ifndef VQ_FUZZ_NO_ENTRY_POINT
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return velquarix::compile_ir_fuzz::one_input(data, size);
}
#endif
