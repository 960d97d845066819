// The compile-bind-session classes inside the embedded interpreter, so the sanitizer builds see
// their steps: a byte-DFA and a structured session through masks, tokens, EOS, refusals, reset,
// and sessions that outlive every object they came from.

#include "tests/py_embedded/interpreter.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velquarix {
namespace {

using testing::run_script;

// A vocabulary of four single-id tokens with EOS id 4, so each mask fits in one word and mask()
// returns its four bytes, with bit n standing for token id n. code() returns 'ok', the first
// argument of a VelquarixError, or the type name of a TypeError or OverflowError.
constexpr const char* kSetup = R"(
import _native
v = _native.PyVocabulary(4, [(b'true', [0]), (b'false', [1]), (b'1', [2]), (b'x', [3])])
cv = _native.CompiledVocabulary.from_vocabulary(v)
def session(schema, policy=None):
    c = _native.Compiler(bind_policy=policy)
    return c.compile_json_schema(schema).bind(cv).start_session()
def mask(s):
    out = bytearray(4 * s.mask_word_count())
    s.write_mask(out)
    return list(out)
def code(call):
    try:
        call()
    except _native.VelquarixError as e:
        return e.args[0]
    except (TypeError, OverflowError) as e:
        return type(e).__name__
    return 'ok'
)";

TEST(FacadeClasses, ByteDfaAndStructuredSessionsStepStopAndReset) {
  // After 'true' (id 0), only EOS is allowed. EOS is taken once, a second step on the stopped
  // session fails, and reset brings back the start mask. The number session then checks an id
  // outside the vocabulary, a short buffer, an immutable buffer and a negative id.
  const std::string script = std::string(kSetup) + R"(
steps = []
for policy in ('adaptive', 'eager', 'lazy'):
    s = session('{"type":"boolean"}', policy)
    steps.append((mask(s), code(lambda: s.advance(3)), code(lambda: s.advance(0)), mask(s),
                  code(lambda: s.advance(4)), mask(s), code(lambda: s.advance(0)),
                  code(s.reset), mask(s)))
n = session('{"type":"number","minimum":0.5}')
steps.append((mask(n), code(lambda: n.advance(99)), code(lambda: n.advance(2)), mask(n),
              n.is_accepting(), code(lambda: n.advance(4)), n.is_stopped(), code(n.reset),
              n.is_stopped(), code(lambda: n.write_mask(bytearray(3))),
              code(lambda: n.write_mask(bytes(4))), code(lambda: n.advance(-1))))
result = steps
)";
  // 3 is bits 0 and 1 (true, false); 16 is bit 4, the EOS id, which stays set after EOS is taken.
  // The three bind policies must step the same, so this one tuple serves all of them.
  const std::string dfa =
      "([3, 0, 0, 0], 'IllegalToken', 'ok', [16, 0, 0, 0], 'ok', [16, 0, 0, 0], "
      "'SessionStopped', 'ok', [3, 0, 0, 0])";
  // With minimum 0.5, only '1' (bit 2, mask 4) can start; after it, 20 is bits 2 and 4, which
  // allows more digits or EOS.
  EXPECT_EQ(run_script(script), "[" + dfa + ", " + dfa + ", " + dfa +
                             ", ([4, 0, 0, 0], 'UnknownToken', 'ok', [20, 0, 0, 0], True, 'ok', "
                             "True, 'ok', False, 'MaskBufferLength', 'TypeError', "
                             "'OverflowError')]");
}

TEST(FacadeClasses, SessionsOutliveTheirOrigins) {
  // Deleting the vocabulary and its compiled form must leave both sessions able to compute their
  // start masks.
  const std::string script = std::string(kSetup) + R"(
sessions = [session('{"type":"boolean"}'), session('{"type":"number","minimum":0.5}')]
del v, cv
result = [mask(s) for s in sessions]
)";
  EXPECT_EQ(run_script(script), "[[3, 0, 0, 0], [4, 0, 0, 0]]");
}

}  // namespace
}  // namespace velquarix
