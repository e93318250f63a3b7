#pragma once
// The core on --stdio for the tests that drive it line by line: requests go
// out with ids of their own, and its output is read as it comes (so that the
// core never blocks on a full pipe) into answers by id, channel messages by
// channel and events in order.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codec/value.hpp"
#include "support/child_process.hpp"

namespace quorvane::app::testing {

class CoreLines {
public:
    // The core in the private home under `root` (see make_child_home), with
    // `extra_env` added (each in place of a variable of the same name); its standard error goes to
    // root/core-stderr.txt.
    explicit CoreLines(const std::filesystem::path& root, std::vector<std::string> extra_env = {});
    // As above, started through `launcher`: a program and its arguments that
    // then run the core (prlimit, to start it under other limits).
    struct Launcher {
        std::vector<std::string> argv;
    };
    CoreLines(const std::filesystem::path& root, Launcher launcher, std::vector<std::string> extra_env = {});

    int send(std::string_view command, codec::Json args);
    // Reads output until `done` holds; false when `limit` passed first or
    // the output ended.
    bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

    bool answered(int id) const { return answers_.contains(id); }
    const codec::Json& answer(int id) const { return answers_.at(id); }
    // The ids of the calls answered, in the order their answers came.
    const std::vector<int>& answer_order() const { return answer_order_; }
    const std::vector<codec::Json>& messages(std::uint32_t channel) { return channels_[channel]; }
    // Every event so far: its name and payload.
    const std::vector<std::pair<std::string, codec::Json>>& events() const { return events_; }

    test::Child& child() { return child_; }

private:
    void take(const std::string& line);

    test::Child child_;
    int next_id_ = 1;
    std::map<int, codec::Json> answers_;
    std::vector<int> answer_order_;
    std::map<std::uint32_t, std::vector<codec::Json>> channels_;
    std::vector<std::pair<std::string, codec::Json>> events_;
};

}  // namespace quorvane::app::testing
