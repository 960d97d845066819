// The compile–bind–session facade on o200k_base (199,998 tokens, width 200,000: 6,250 words,
// 25,000 bytes a mask).
//
// BM_SessionStep_Packed_O200k: one decoding step of a Session as the host takes it:
// write_session_mask into a 25,000-byte buffer (the packed row copy and the EOS bit), then
// advance_session by the next token of a fixed path of string tokens ("hello", " world", "a",
// "_", "123") that stays inside the string body of {"type":"string"}, bound with the eager policy
// through a Compiler. Compare with BM_ServeMaskStep_Packed_O200k (runtime_bench), the same step on
// the bare artifact. BM_SessionStep_Lazy_O200k: the same path on a lazily bound program, every row
// of the path cached before timing. BM_SessionStepFloor_Packed_O200k: the packed step's floor, the
// same artifact, path and buffer through the serving calls alone. Outputs are checked before
// timing.
//
// The fixture directory is $VQ_FIXTURES_DIR, else the one the build names.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "core/api/compiler.hpp"
#include "core/api/session.hpp"
#include "tests/support/small_vocabulary.hpp"

namespace velquarix {
namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "api_bench: %s\n", what);
    std::abort();
  }
}

struct O200k {
  const VocabularyHandle* handle = nullptr;
  std::uint32_t quote = 0;
  std::vector<std::uint32_t> path;  // string tokens that loop on the body
};

const O200k* o200k() {
  static const std::unique_ptr<const O200k> data = []() -> std::unique_ptr<const O200k> {
    const test_support::BoundVocabulary* v = test_support::o200k_bound_vocabulary();
    if (v == nullptr) return nullptr;
    auto out = std::make_unique<O200k>();
    out->handle = &v->handle;
    const std::string_view wanted[] = {"hello", " world", "a", "_", "123"};
    std::vector<std::uint32_t> found(std::size(wanted), 0xFFFF'FFFFu);
    for (std::uint32_t id = 0; id < 199'999; ++id) {
      const auto bytes = lookup_token_bytes(*v->handle.canonical, id);
      if (!bytes) continue;
      const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
      if (text == "\"") out->quote = id;
      for (std::size_t i = 0; i < std::size(wanted); ++i) {
        if (text == wanted[i]) found[i] = id;
      }
    }
    for (const std::uint32_t id : found) check(id != 0xFFFF'FFFFu, "path token");
    out->path = found;
    return out;
  }();
  return data.get();
}

// A session of {"type":"string"} under `policy`, past its opening quote, with the path's masks
// checked once (every path token allowed, no EOS inside the string).
Session string_session(const O200k& o, BindPolicy policy, BindMode want) {
  auto compiler = new_compiler(kCompilerCacheBytes, kCompilerCacheBytes, policy);
  check(compiler.has_value(), "compiler");
  auto program = compile_program(*compiler, R"({"type":"string"})");
  check(program.has_value(), "compile");
  auto bound = bind_program(*program, *o.handle);
  check(bound.has_value(), "bind");
  check(std::get<BoundRegular>(bound->backend).artifact->bind_mode == want, "bind mode");
  auto session = open_session(*bound);
  check(session.has_value(), "session");
  check(advance_session(*session, o.quote).has_value(), "opening quote");
  std::vector<std::uint8_t> buffer(25'000);
  for (int round = 0; round < 2; ++round) {
    for (const std::uint32_t id : o.path) {
      check(write_session_mask(*session, buffer).has_value(), "mask");
      check(((buffer[id / 8] >> (id % 8)) & 1) != 0, "path token allowed");
      check(((buffer[199'999 / 8] >> (199'999 % 8)) & 1) == 0, "no EOS inside the string");
      check(advance_session(*session, id).has_value(), "path step");
    }
  }
  return std::move(*session);
}

// Times `step(buffer, token)` along the path, from a session of {"type":"string"} past its
// opening quote.
template <class Step>
void path_steps(benchmark::State& state, BindPolicy policy, BindMode want, Step step) {
  const O200k* o = o200k();
  if (o == nullptr) {
    state.SkipWithError("o200k_base tokens.txt not found (set VQ_FIXTURES_DIR)");
    return;
  }
  Session session = string_session(*o, policy, want);
  std::vector<std::uint8_t> buffer(25'000);
  const std::size_t n = o->path.size();
  std::size_t i = 0;
  for (auto _ : state) {
    step(session, buffer, o->path[i]);
    benchmark::ClobberMemory();
    i = i + 1 == n ? 0 : i + 1;
  }
  state.SetBytesProcessed(state.iterations() * 25'000);
  state.SetItemsProcessed(state.iterations());
}

void session_step(Session& session, std::vector<std::uint8_t>& buffer, std::uint32_t token) {
  auto masked = write_session_mask(session, buffer);
  benchmark::DoNotOptimize(masked);
  auto moved = advance_session(session, token);
  benchmark::DoNotOptimize(moved);
}

void BM_SessionStep_Packed_O200k(benchmark::State& state) {
  path_steps(state, BindPolicy::Eager, BindMode::Packed, session_step);
}
BENCHMARK(BM_SessionStep_Packed_O200k);

// The floor of the packed session step: the same path, artifact, state and buffer, through
// fill_mask_bytes and advance_index_session on the session's own RegularSession (no EOS bit, no
// session checks). The facade's overhead is the difference.
void BM_SessionStepFloor_Packed_O200k(benchmark::State& state) {
  path_steps(state, BindPolicy::Eager, BindMode::Packed,
             [](Session& session, std::vector<std::uint8_t>& buffer, std::uint32_t token) {
               RegularSession& regular = std::get<RegularSession>(session.backend);
               const std::uint32_t one[] = {regular.state};
               auto filled = fill_mask_bytes(*regular.artifact, one, buffer, std::nullopt);
               benchmark::DoNotOptimize(filled);
               auto moved = advance_index_session(regular, token);
               benchmark::DoNotOptimize(moved);
             });
}
BENCHMARK(BM_SessionStepFloor_Packed_O200k);

void BM_SessionStep_Lazy_O200k(benchmark::State& state) {
  path_steps(state, BindPolicy::Lazy, BindMode::Lazy, session_step);
}
BENCHMARK(BM_SessionStep_Lazy_O200k);

}  // namespace
}  // namespace velquarix
BENCHMARK_MAIN();
