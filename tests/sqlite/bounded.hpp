#pragma once
// Runs a use of a database that must not block: a regression that blocks
// ends the test binary instead of hanging the suite.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <utility>

namespace quorvane::sqlite::testing {

// The result of `work`, or the end of the test binary after 10 s.
template <class Work>
auto bounded(Work work, const std::string& what) {
    auto running = std::async(std::launch::async, std::move(work));
    if (running.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        std::fprintf(stderr, "%s blocked\n", what.c_str());
        std::fflush(stderr);
        std::_Exit(1);
    }
    return running.get();
}

}  // namespace quorvane::sqlite::testing
