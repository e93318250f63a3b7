// Linked into every test binary: a blocking call where nothing may block
// aborts the test with its stack, here and in every child the test starts
// (the core's own binary included), which inherit the setting.
#include <cstdlib>

namespace {

const bool checks_on = [] {
    ::setenv("QUORVANE_CHECK_BLOCKING", "1", 1);
    return true;
}();

}  // namespace
