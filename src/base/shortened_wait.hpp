#pragma once
// A fixed wait of the product that tests and tools may shorten through the
// environment, so that a test of what happens after it need not sleep
// through all of it.
#include <chrono>

namespace quorvane::base {

// The whole number of seconds in the environment variable `name` when it
// lies in 1..`product`, else `product`: the variable can only shorten the
// wait. Read it once, at start.
std::chrono::seconds shortened_wait(const char* name, std::chrono::seconds product);

}  // namespace quorvane::base
