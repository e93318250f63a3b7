// Waits on services under the usual desktop limit of 1024 open descriptors:
// each holds its connection and nothing more, those past the budget queue,
// and the core's own files and databases keep theirs, through the real core
// on --stdio started under that limit.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/value.hpp"
#include "core_lines.hpp"
#include "process.hpp"
#include "support/fake_gateway.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "text_stream_calls.hpp"

namespace quorvane::app::descriptor_budget {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using codec::Json;

// Generous: a loaded machine starts hundreds of streams slowly.
constexpr auto kPrompt = 30s;
constexpr auto kAll = 120s;

// Holds every request until opened, then answers each with a short stream.
class Gate {
public:
    test::Reply hold() {
        std::unique_lock lock(mutex_);
        opened_changed_.wait(lock, [&] { return open_; });
        return test::Reply::sse(
            {"data: {\"id\":\"c\",\"model\":\"deepseek-chat\",\"choices\":[{\"index\":0,"
             "\"delta\":{\"content\":\"done\"},\"finish_reason\":\"stop\"}]}\n\n",
             "data: [DONE]\n\n"});
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        opened_changed_.notify_all();
    }
    ~Gate() { open(); }

private:
    std::mutex mutex_;
    std::condition_variable opened_changed_;
    bool open_ = false;
};

class DescriptorBudget : public ::testing::Test {
protected:
    DescriptorBudget() { testing::make_child_home(root.path()); }
    test::TempDir root;
};

// More waits than the budget under a limit of 1024: the first ones reach the
// service and the rest queue; a listing of the storage and a save answer ok
// beside them all; once the service answers, every wait ends completed.
TEST_F(DescriptorBudget, WaitsPastTheLimitQueueAndLeaveFilesAndDatabasesWorking) {
    constexpr std::uint32_t kStreams = 900;
    // The budget under a limit of 1024: three quarters.
    constexpr std::size_t kBudget = 768;
    Gate gate;
    test::FakeGateway gateway;
    gateway.server().on("POST", "/v1/chat/completions", [&gate](const test::RecordedRequest&) { return gate.hold(); });
    testing::CoreLines core(root.path(),
                            testing::CoreLines::Launcher{{"/usr/bin/prlimit", "--nofile=1024:1024", "--"}});

    std::vector<int> starts;
    for (std::uint32_t i = 0; i < kStreams; ++i)
        starts.push_back(core.send("start_text_stream", testing::stream_args(gateway, "r-" + std::to_string(i), i)));
    // 600 waits is what the desktop limit used to bear at most (three
    // descriptors each); many more are held now.
    ASSERT_TRUE(gateway.server().wait_for_requests(600, kAll)) << "requests: " << gateway.server().request_count();
    ASSERT_TRUE(core.pump_until([&] { return gateway.server().request_count() >= kBudget; }, kAll))
        << "requests: " << gateway.server().request_count();

    const int listing = core.send("list_asset_libraries", Json::object());
    const fs::path note = root.path() / "note.txt";
    const int save = core.send("save_text_file", {{"path", note.string()}, {"content", "beside the waits"}});
    ASSERT_TRUE(core.pump_until([&] { return core.answered(listing) && core.answered(save); }, kPrompt));
    EXPECT_TRUE(core.answer(listing).value("ok", false)) << core.answer(listing).dump();
    EXPECT_TRUE(core.answer(save).value("ok", false)) << core.answer(save).dump();
    EXPECT_EQ(test::read_file(note), "beside the waits");
    // Those past the budget wait their turn: none has reached the service.
    EXPECT_EQ(gateway.server().request_count(), kBudget);
    EXPECT_FALSE(core.answered(starts.front()));

    gate.open();
    ASSERT_TRUE(
        core.pump_until([&] { return std::ranges::all_of(starts, [&](int id) { return core.answered(id); }); }, kAll))
        << test::read_file(root.path() / "core-stderr.txt");
    EXPECT_EQ(gateway.server().request_count(), kStreams);
    for (std::uint32_t i = 0; i < kStreams; ++i) {
        const auto& messages = core.messages(i);
        ASSERT_FALSE(messages.empty()) << "stream " << i;
        EXPECT_EQ(messages.back().value("type", std::string()), "completed")
            << "stream " << i << ": " << messages.back();
        EXPECT_TRUE(core.answer(starts[i]).value("ok", false)) << core.answer(starts[i]).dump();
    }
}

}  // namespace
}  // namespace quorvane::app::descriptor_budget
