// The fuzz entry point as a plain test: the envelopes of a few compiled IRs and deterministic
// mutations of them run through the same oracles as the fuzzer. With VQ_WRITE_FUZZ_SEEDS set to a
// directory, the seeds are also written there, one envelope per file, as the fuzzer's starting
// corpus.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#define VQ_FUZZ_NO_ENTRY_POINT
#include "fuzz/compile_ir_fuzz.cpp"
#include "tests/core/compile/compile_test_support.hpp"
#include "tests/core/wire/raw_payload.hpp"
#include "tests/support/fuzz_seeds.hpp"

namespace velquarix {
namespace {

using compile_test::IrMaker;
using Bytes = std::vector<std::uint8_t>;

std::vector<Bytes> seeds() {
  const std::vector<std::function<NodeId(IrMaker&)>> shapes = {
      [](IrMaker& m) {
        const NodeId i = m.integer(1, 2'147'483'647);
        const NodeId e = m.enumeration({ScalarLit::str("x"), ScalarLit::str("y")});
        return m.object({{"id", i}, {"b", m.boolean()}, {"e", e}}, {true, false, false});
      },
      [](IrMaker& m) {
        const NodeId s = m.any_string();
        return m.tuple({s, m.integer(0, 9)}, m.null(), 1, 4);
      },
      [](IrMaker& m) {
        return m.array(m.array(m.integer(std::nullopt, std::nullopt, 7), 0, 2), 1, 3);
      },
      [](IrMaker& m) {
        const NodeId a = m.integer(0, 10);
        const NodeId b = m.integer(5, 20);
        return m.any_of({m.one_of({a, b}), m.all_of({a, b}), m.string_const("k\x01")});
      },
      [](IrMaker& m) {
        NodeId level = m.null();
        for (int k = 0; k < 24; ++k) level = m.array(level, 0, 1);
        return level;
      },
      [](IrMaker& m) { return *m.b.push_node(node::Not{m.boolean()}); },
  };
  std::vector<Bytes> out;
  for (const auto& shape : shapes) {
    IrMaker m;
    const NodeId root = shape(m);
    const auto ir = std::move(m).finish(root);
    if (ir) out.push_back(encode_wire(*ir));
  }
  return out;
}

void run(const Bytes& bytes) {
  compile_ir_fuzz::one_input(bytes.data(), bytes.size());
}

TEST(CompileIrFuzzReplay, SeedsAndMutations) {
  const auto corpus = seeds();
  ASSERT_EQ(corpus.size(), 6u);
  if (const char* dir = std::getenv("VQ_WRITE_FUZZ_SEEDS")) {
    test_support::write_fuzz_seeds(dir, corpus, "seed", ".vqir");
  }
  for (const Bytes& seed : corpus) run(seed);
#ifdef __SANITIZE_ADDRESS__
  constexpr int kMutations = 150;
#else
  constexpr int kMutations = 1500;
#endif
  std::mt19937_64 rng(0xc0de16);
  for (int i = 0; i < kMutations; ++i) {
    Bytes bytes = corpus[rng() % corpus.size()];
    // Payload edits only: the fuzz entry reseals the payload, so the mutation reaches the decoder's
    // validation and, when it passes, the compiler.
    Bytes payload(bytes.begin() + kWireHeaderBytes, bytes.end() - kWireChecksumBytes);
    wire_test::mutate(payload, rng, 2, wire_test::Shorten::EraseByte);
    run(payload);
  }
}

}  // namespace
}  // namespace velquarix
