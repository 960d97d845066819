// The one source compiled with the build's fixture directory.

#include "tests/support/fixtures.hpp"

namespace velquarix::test_support {

const char* configured_fixtures_dir() { return VQ_FIXTURES_DIR; }

}  // namespace velquarix::test_support
