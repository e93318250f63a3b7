#pragma once
// One `--stdio` session of the quorvane executable: calls go out with ids of
// their own and their answers are gathered by id, events and other lines
// skipped.
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "codec/value.hpp"
#include "support/child_process.hpp"

namespace quorvane::test {

struct StdioAnswer {
    bool ok = false;
    codec::Json value;  // when ok
    std::string error;  // the error value's text, when not
};

class StdioSession {
public:
    // `binary` --stdio with `env` as its whole environment; an answer not
    // there within `patience` counts as missing.
    StdioSession(std::string binary, std::vector<std::string> env, std::chrono::milliseconds patience);

    // Sends the calls at once and gathers their answers in order; nullopt
    // for each one that did not answer in time.
    std::vector<std::optional<StdioAnswer>> calls(const std::vector<std::pair<std::string, codec::Json>>& commands);
    // One call; a missing answer fails the test and reads as an empty error.
    StdioAnswer call(const std::string& command, const codec::Json& args = codec::Json::object());
    // A call whose answer is read later by `receive`, so that calls to two
    // sessions can both be out before either answers: its id.
    int send(const std::string& command, const codec::Json& args = codec::Json::object());
    // The answer to the call `send` gave `id`; a missing one fails the test.
    StdioAnswer receive(const std::string& command, int id);
    // One call that must succeed: its value.
    codec::Json ok(const std::string& command, const codec::Json& args = codec::Json::object());
    // Ends the input: the session's exit status, once it ended in time.
    std::optional<int> end();

    Child& child() { return child_; }

private:
    // The answers to the calls with ids first .. first + count - 1.
    std::vector<std::optional<StdioAnswer>> gather(int first, std::size_t count);

    Child child_;
    std::chrono::milliseconds patience_;
    int next_id_ = 1;
};

}  // namespace quorvane::test
