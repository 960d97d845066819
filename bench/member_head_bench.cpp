// Object member heads (key, whitespace, colon, whitespace) built directly and through the
// regex road, on a short key and at the bound of the direct builder.
//
//   BM_MemberHead_Direct/longest:0   "active", as an object field of a small schema
//   BM_MemberHead_Regex/longest:0    the same text through from_regex
//   BM_MemberHead_Direct/longest:1   a 4,094-byte name whose quoted key is exactly the longest
//                                    built directly (kMaxDirectHeadBytes), over ASCII and
//                                    two-byte characters of every lead byte (148 classes)
//   BM_MemberHead_Regex/longest:1    the same text through from_regex

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/compile/detail/member_head_dfa.hpp"

namespace {

using velquarix::detail::kMaxDirectHeadBytes;

// Printable ASCII but the two bytes JSON escapes, then two-byte characters over every lead
// byte, repeated and padded to the longest name built directly.
std::string longest_name() {
  std::vector<std::string> characters;
  for (char c = 0x20; c < 0x7F; ++c) {
    if (c != '"' && c != '\\') characters.emplace_back(1, c);
  }
  for (unsigned lead = 0xC2; lead <= 0xDF; ++lead) {
    for (unsigned tail = 0x80; tail <= 0xBF; tail += 9) {
      characters.push_back({static_cast<char>(lead), static_cast<char>(tail)});
    }
  }
  const std::size_t length = kMaxDirectHeadBytes - 2;
  std::string name;
  for (std::size_t i = 0; name.size() + 2 <= length; i = (i + 1) % characters.size()) {
    name += characters[i];
  }
  name.resize(std::min(name.size(), length));
  while (name.size() < length) name.push_back('k');
  return name;
}

const std::string& name_of(benchmark::State& state) {
  static const std::string kShort = "active";
  static const std::string kLongest = longest_name();
  return state.range(0) == 0 ? kShort : kLongest;
}

void BM_MemberHead_Direct(benchmark::State& state) {
  const std::string& name = name_of(state);
  auto check = velquarix::detail::member_head_dfa(name);
  if (!check) {
    state.SkipWithError(velquarix::fmt_engine_error(check.error()).c_str());
    return;
  }
  for (auto _ : state) {
    auto dfa = velquarix::detail::member_head_dfa(name);
    benchmark::DoNotOptimize(dfa);
  }
  state.counters["states"] = static_cast<double>(check->state_count());
  state.counters["classes"] = static_cast<double>(check->class_count());
}

void BM_MemberHead_Regex(benchmark::State& state) {
  const std::string& name = name_of(state);
  for (auto _ : state) {
    auto dfa = velquarix::detail::member_head_dfa_by_regex(name);
    benchmark::DoNotOptimize(dfa);
  }
}

BENCHMARK(BM_MemberHead_Direct)->ArgName("longest")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MemberHead_Regex)->ArgName("longest")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
