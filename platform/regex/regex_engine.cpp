#include "platform/regex/regex_engine.hpp"

#include <new>
#include <stdexcept>

#include "platform/regex/byte_classes.hpp"
#include "platform/regex/determinize.hpp"
#include "platform/regex/nfa.hpp"
#include "platform/regex/parser.hpp"

namespace velquarix::regex {

Result<DenseDfa> build_dense_dfa(std::string_view pattern, const Config& config) noexcept {
  // Every table grows within a checked limit, but the system may still refuse memory; that is
  // reported as a size-limit failure of the phase that asked for it.
  Phase phase = Phase::Parse;
  try {
    auto ast = detail::parse(pattern, config);
    if (!ast) return std::unexpected(ast.error());
    phase = Phase::CompileNfa;
    auto nfa = detail::compile_nfa(*ast, config.limits);
    if (!nfa) return std::unexpected(nfa.error());
    phase = Phase::Determinize;
    const detail::ByteClasses classes = detail::compute_byte_classes(*nfa);
    return detail::determinize(*nfa, classes, config.limits);
  } catch (const std::bad_alloc&) {
    return std::unexpected(BuildError(ErrorKind::OutOfMemory, phase, "memory allocation failed"));
  } catch (const std::length_error&) {
    return std::unexpected(BuildError(ErrorKind::OutOfMemory, phase, "memory allocation failed"));
  }
}

}  // namespace velquarix::regex
