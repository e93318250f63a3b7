#pragma once
// Runs the real curl binary as the client of the fake server.
#include <string>
#include <vector>

namespace quorvane::test {

struct CurlResult {
    int exit_code = -1;
    std::string output;
};

// argv only, no shell; stdout captured, stderr discarded.
CurlResult run_curl(const std::vector<std::string>& args);

}  // namespace quorvane::test
