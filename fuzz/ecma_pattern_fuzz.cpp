// libFuzzer target for the ECMA-262 pattern road: the translator, the bare-regex front end and,
// for inputs up to 512 bytes, the pattern automaton (longer ones would mostly measure the
// engine's own size limits).
//
// Oracles besides the sanitizers: every error has the stage its road promises (L2 for the
// translation, the pre-scan and the IR; L3 only from the automaton builders) and a message; a
// translation of valid UTF-8 is valid UTF-8 with the fixed search frame around it; a pattern
// without look-aheads gives an automaton that agrees with the engine build of its search form on
// a few strings cut from the input.
//
// Build and run: fuzz/README.md. The checks sit in a plain function, so the front-end unit tests
// also run them over the seeds and their mutations.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/automaton/regex_road.hpp"
#include "core/frontend/pattern/ecma_pattern_dfa.hpp"
#include "core/frontend/pattern/ecma_translate.hpp"
#include "core/frontend/regex/regex_ir.hpp"
#include "core/ir/ecma_regex_scan.hpp"
#include "core/primitives/utf8.hpp"

namespace {

using velquarix::Stage;

void require(bool ok) {
  if (!ok) __builtin_trap();
}

void check_translation(std::string_view pattern) {
  const bool utf8 = velquarix::is_valid_utf8(pattern);
  auto body = velquarix::translate_ecma_regex_body(pattern);
  if (!body) {
    require(body.error().stage == Stage::L2 && !body.error().message.empty());
  } else if (utf8) {
    require(velquarix::is_valid_utf8(*body));
  }
  auto search = velquarix::translate_ecma_body(pattern);
  if (!search) {
    require(search.error().stage == Stage::L2 && !search.error().message.empty());
    return;
  }
  require(body.has_value());
  require(search->starts_with("(?s:.)*?(?:") && search->ends_with(")(?s:.)*"));
  require(search->size() == body->size() + 19);
}

void check_regex_ir(std::string_view pattern) {
  auto ir = velquarix::regex_to_ir(pattern, velquarix::LoweringOptions{});
  if (!ir) {
    require(ir.error().stage == Stage::L2 && !ir.error().message.empty());
    return;
  }
  require((*ir)->root < (*ir)->nodes.size() && (*ir)->resources.size() == 1);
}

void check_automaton(std::string_view pattern) {
  auto dfa = velquarix::compile_ecma_pattern_dfa(pattern);
  if (!dfa) {
    const Stage stage = dfa.error().stage;
    require((stage == Stage::L2 || stage == Stage::L3) && !dfa.error().message.empty());
    return;
  }
  if (velquarix::scan_ecma_regex(pattern, false).kind != velquarix::EcmaScanKind::Supported) {
    return;
  }
  auto text = velquarix::translate_ecma_body(pattern);
  require(text.has_value());
  auto search = velquarix::from_regex_unicode(*text);
  if (!search) return;  // the search form may pass a cap that the anchored form stays under
  const std::string_view probes[] = {"", pattern, pattern.substr(0, pattern.size() / 2),
                                     pattern.substr(pattern.size() / 2)};
  for (const auto s : probes) require(dfa->matches(s) == search->matches(s));
}

// One input through every oracle.
void check_ecma_pattern_input(const std::uint8_t* data, std::size_t size) {
  const std::string_view pattern(reinterpret_cast<const char*>(data), size);
  check_translation(pattern);
  check_regex_ir(pattern);
  if (size <= 512) check_automaton(pattern);
}

}  // namespace

// The replay test shares its binary with other replay tests, each bringing its own target: it
// defines VQ_FUZZ_NO_ENTRY_POINT and calls check_ecma_pattern_input directly.
#ifndef VQ_FUZZ_NO_ENTRY_POINT
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_ecma_pattern_input(data, size);
  return 0;
}
#endif
