#pragma once
// Calls to a core started with --stdio, several at a time as the page sends
// them: every call is written before any answer is read, and the answers are
// matched to their calls by id (events and late answers are skipped).
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "codec/value.hpp"
#include "process.hpp"

namespace quorvane::app::testing {

struct StdioAnswer {
    bool ok = false;
    codec::Json value;
    std::string error;
};

class StdioCalls {
public:
    explicit StdioCalls(Child& child) : child_(child) {}

    // The answers in the calls' order; nullopt for each one that did not
    // answer within `patience` of the calls.
    std::vector<std::optional<StdioAnswer>> send(const std::vector<std::pair<std::string, codec::Json>>& commands,
                                                 std::chrono::milliseconds patience);

private:
    Child& child_;
    int next_id_ = 1;
};

}  // namespace quorvane::app::testing
