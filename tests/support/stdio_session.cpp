/*
 * Talks to a child process in lines of JSON: each request goes out on one line with its own id,
 * and answers are matched back by that id. Single calls pass through `send` and `receive`, batches
 * through `calls`, and both read in `gather`. Reading discards answers it is not waiting for, so
 * receive the answer to one `send` before sending the next on the same session.
 */
#include "support/stdio_session.hpp"

#include <gtest/gtest.h>

#include "codec/value.hpp"

namespace quorvane::test {

using codec::Json;

StdioSession::StdioSession(std::string binary, std::vector<std::string> env, std::chrono::milliseconds patience)
    : child_({std::move(binary), "--stdio"}, std::move(env)), patience_(patience) {}

std::vector<std::optional<StdioAnswer>> StdioSession::calls(const std::vector<std::pair<std::string, Json>>& commands) {
    const int first = next_id_;
    std::string lines;
    for (const auto& [command, args] : commands)
        lines += codec::write_json(Json{{"id", next_id_++}, {"cmd", command}, {"args", args}}) + "\n";
    // One write for the whole batch, so every request is out before the first answer is read.
    child_.write(lines);
    return gather(first, commands.size());
}

int StdioSession::send(const std::string& command, const Json& args) {
    const int id = next_id_++;
    child_.write(codec::write_json(Json{{"id", id}, {"cmd", command}, {"args", args}}) + "\n");
    return id;
}

StdioAnswer StdioSession::receive(const std::string& command, int id) {
    auto answer = gather(id, 1).front();
    if (!answer) ADD_FAILURE() << command << ": no answer within " << patience_.count() << " ms";
    // The failure above does not stop the test; the caller goes on with `ok` false and an empty
    // error.
    return answer.value_or(StdioAnswer{});
}

std::vector<std::optional<StdioAnswer>> StdioSession::gather(int first, std::size_t count) {
    const int last = first + static_cast<int>(count);
    std::vector<std::optional<StdioAnswer>> answers(count);
    std::size_t missing = count;
    // One deadline covers the whole batch, not each answer.
    const auto deadline = std::chrono::steady_clock::now() + patience_;
    while (missing > 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const auto line = left.count() > 0 ? child_.read_line(left) : std::nullopt;
        if (!line) break;
        auto message = codec::parse_json(*line);
        if (!message || !message->is_object()) continue;
        const int id = message->value("id", -1);
        // With `first` 5 and `count` 3, ids 5 to 7 pass and id 6 fills slot 1. A line without an
        // id reads as -1, below every id given out.
        if (id < first || id >= last) continue;  // an event, or an answer given up on
        auto& slot = answers[static_cast<std::size_t>(id - first)];
        // The first answer to an id wins; counting a repeat would end the loop while another
        // answer is still missing.
        if (slot) continue;
        slot.emplace();
        slot->ok = message->value("ok", false);
        if (slot->ok)
            slot->value = (*message)["value"];
        else
            slot->error = message->value("error", std::string());
        --missing;
    }
    return answers;
}

StdioAnswer StdioSession::call(const std::string& command, const Json& args) {
    return receive(command, send(command, args));
}

Json StdioSession::ok(const std::string& command, const Json& args) {
    StdioAnswer answer = call(command, args);
    EXPECT_TRUE(answer.ok) << command << ": " << answer.error;
    return answer.value;
}

std::optional<int> StdioSession::end() {
    child_.close_input();
    return child_.wait(patience_);
}

}  // namespace quorvane::test
