// PyStructuredMatcher inside the embedded interpreter, so the sanitizer builds see its steps:
// masks, commits, refusals, a limit rolled back, reset, and matchers that outlive the objects
// they were built from.

#include "tests/py_embedded/interpreter.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velquarix {
namespace {

using testing::run_script;

// The same four-token layout with EOS id 4, but here code() returns the call's own value, so
// commit_token's True or False shows up wherever it does not raise.
constexpr const char* kSetup = R"(
import _native
v = _native.PyVocabulary(4, [(b'{', [0]), (b'}', [1]), (b'{}', [2]), (b'1', [3])])
def matcher(schema):
    return _native.PyStructuredMatcher(_native.schema_to_ir(schema), v)
def mask(m):
    out = bytearray(4)
    m.compute_mask_into(out)
    return list(out)
def code(call):
    try:
        return call()
    except _native.VelquarixError as e:
        return e.args[0]
    except (TypeError, OverflowError) as e:
        return type(e).__name__
)";

TEST(StructuredMatcherClass, MasksCommitsRefusalsAndReset) {
  // On an object schema the start mask 5 allows '{' and '{}'. EOS (4) and the unknown id 99 are
  // refused by returning False rather than raising. After '{' only '}' (mask 2) is allowed, and
  // after '}' the matcher is finished with an all-zero mask even though eos_legal is True.
  const std::string script = std::string(kSetup) + R"(
m = matcher('{"type":"object"}')
steps = [mask(m), code(lambda: m.commit_token(4)), code(lambda: m.commit_token(99)),
         code(lambda: m.commit_token(-1)), code(lambda: m.compute_mask_into(bytearray(3))),
         code(lambda: m.compute_mask_into(bytes(4))), code(lambda: m.commit_token(0)), mask(m),
         code(lambda: m.commit_token(1)), m.is_finished(), m.eos_legal(), mask(m)]
m.reset()
steps += [mask(m), m.is_finished(), m.backend_name(), m.mask_vocab_size()]
result = steps
)";
  // Reset restores start mask 5 and clears is_finished.
  EXPECT_EQ(run_script(script),
            "[[5, 0, 0, 0], False, False, 'OverflowError', 'ArtifactOutOfBounds', 'TypeError', "
            "True, [2, 0, 0, 0], True, True, True, [0, 0, 0, 0], [5, 0, 0, 0], False, "
            "'incremental', 5]");
}

TEST(StructuredMatcherClass, NumberLimitRollsBack) {
  // 1024 digit tokens fill the number budget exactly, and the 1025th commit raises. Finish state,
  // mask and retained bytes taken before it are compared with those after, so a refused commit
  // must leave no trace.
  const std::string script = std::string(kSetup) + R"(
m = matcher('{"type":"number"}')
ok = all(m.commit_token(3) for _ in range(1024))
before = (m.is_finished(), mask(m), m.retained_session_bytes())
try:
    m.commit_token(3)
    error = None
except _native.VelquarixError as e:
    error = e.args
result = (ok, error, before == (m.is_finished(), mask(m), m.retained_session_bytes()))
)";
  EXPECT_EQ(run_script(script),
            "(True, ('InternalLimitExceeded', 'L4Bind', None, None, '1025', "
            "'structured matcher resource limit exceeded', 'NumberBytes:1025/1024'), True)");
}

TEST(StructuredMatcherClass, MatchersOutliveTheirOrigins) {
  // Dropping the vocabulary and clearing the executable cache must not affect built matchers: the
  // object matcher still refuses '1', and the number matcher (start mask 8, bit 3) accepts it.
  const std::string script = std::string(kSetup) + R"(
matchers = [matcher('{"type":"object"}'), matcher('{"type":"number"}')]
del v
_native.clear_executable_cache()
result = [(mask(m), m.commit_token(3)) for m in matchers]
)";
  EXPECT_EQ(run_script(script), "[([5, 0, 0, 0], False), ([8, 0, 0, 0], True)]");
}

}  // namespace
}  // namespace velquarix
