// Many waits under the usual desktop limit of 1024 open descriptors, through
// the real core on --stdio started under that limit: waits on services hold
// their connection and nothing more, children hold their pipes; those past
// their part of the budget queue, and the core's own files and databases
// keep theirs.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "codec/value.hpp"
#include "core_lines.hpp"
#include "extension_fixture.hpp"
#include "process.hpp"
#include "support/fake_executable.hpp"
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

// The budget under a limit of 1024 (three quarters) and how it splits.
constexpr std::size_t kBudget = 768;
constexpr std::size_t kChildPart = kBudget / 8;
constexpr std::size_t kConnections = kBudget - kChildPart;
// What a child of a one-shot extension run holds once it runs: the ends of
// its three streams, the runner's wake-up descriptor and its pidfd.
constexpr std::size_t kPerChild = 5;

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

// Something the core holds descriptors for while it waits: many are started,
// held at the outside until released, then each must end well.
class Holders {
public:
    virtual ~Holders() = default;
    virtual int start(testing::CoreLines& core, std::uint32_t index) = 0;
    // How many reached the outside (the service, or their program).
    virtual std::size_t reached() const = 0;
    virtual void release() = 0;
    virtual void expect_done(testing::CoreLines& core, std::uint32_t index, int call) = 0;
};

// Text streams against a chat service that holds them.
class Streams : public Holders {
public:
    Streams() {
        gateway_.server().on("POST", "/v1/chat/completions",
                             [this](const test::RecordedRequest&) { return gate_.hold(); });
    }
    int start(testing::CoreLines& core, std::uint32_t index) override {
        return core.send("start_text_stream", testing::stream_args(gateway_, "r-" + std::to_string(index), index));
    }
    std::size_t reached() const override { return gateway_.server().request_count(); }
    void release() override { gate_.open(); }
    void expect_done(testing::CoreLines& core, std::uint32_t index, int call) override {
        const auto& messages = core.messages(index);
        ASSERT_FALSE(messages.empty()) << "stream " << index;
        EXPECT_EQ(messages.back().value("type", std::string()), "completed")
            << "stream " << index << ": " << messages.back();
        EXPECT_TRUE(core.answer(call).value("ok", false)) << core.answer(call).dump();
    }

private:
    Gate gate_;
    // Its server counts requests under a lock of its own.
    mutable test::FakeGateway gateway_;
};

// One-shot extension runs whose program waits on a FIFO until the test
// holds it open for writing; each notes that it started first.
class Children : public Holders {
public:
    explicit Children(const fs::path& root)
        : folder_(testing::write_python_extension(root / "held", "held-once", "python", "")),
          started_(root / "started"),
          gate_(root / "gate") {
        fs::create_directories(started_);
        EXPECT_EQ(::mkfifo(gate_.c_str(), 0600), 0);
        fs::remove(folder_ / "bin" / "python");
        test::write_fake_executable(folder_ / "bin", "python",
                                    ": > '" + started_.string() + "'/$$\n: < '" + gate_.string() +
                                        "'\necho '{\"ok\":true,\"held\":\"done\"}'\n");
    }
    ~Children() override {
        if (writer_ >= 0) ::close(writer_);
    }
    int start(testing::CoreLines& core, std::uint32_t) override {
        return core.send("run_extension_command", {{"folderPath", folder_.string()}, {"command", "hold"}});
    }
    std::size_t reached() const override {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(started_), fs::directory_iterator()));
    }
    // Read and write, so the open neither waits for a reader nor ever ends
    // a reader's wait with an end of file before it opened.
    void release() override { writer_ = ::open(gate_.c_str(), O_RDWR | O_CLOEXEC); }
    void expect_done(testing::CoreLines& core, std::uint32_t index, int call) override {
        const Json& answer = core.answer(call);
        EXPECT_TRUE(answer.value("ok", false)) << "run " << index << ": " << answer.dump();
        EXPECT_EQ(answer.value("value", Json::object()).value("held", std::string()), "done") << answer.dump();
    }

private:
    fs::path folder_, started_, gate_;
    int writer_ = -1;
};

struct Case {
    const char* name;
    std::uint32_t holders;
    // How many reach the outside before the rest queue: the least the test
    // waits for, and the most it allows.
    std::size_t at_least, at_most;
    std::function<std::unique_ptr<Holders>(const fs::path& root)> make;
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

class DescriptorBudget : public ::testing::TestWithParam<Case> {
protected:
    DescriptorBudget() { testing::make_child_home(root.path()); }
    test::TempDir root;
};

// More waits than their part of the budget under a limit of 1024: the first
// ones reach the outside and the rest queue; a listing of the storage and a
// save answer ok beside them all; once released, every wait ends well.
TEST_P(DescriptorBudget, WaitsPastTheLimitQueueAndLeaveFilesAndDatabasesWorking) {
    const Case& c = GetParam();
    const std::unique_ptr<Holders> holders = c.make(root.path());
    testing::CoreLines core(root.path(),
                            testing::CoreLines::Launcher{{"/usr/bin/prlimit", "--nofile=1024:1024", "--"}});

    std::vector<int> starts;
    for (std::uint32_t i = 0; i < c.holders; ++i) starts.push_back(holders->start(core, i));
    ASSERT_TRUE(core.pump_until([&] { return holders->reached() >= c.at_least; }, kAll))
        << "reached: " << holders->reached();

    const int listing = core.send("list_asset_libraries", Json::object());
    const fs::path note = root.path() / "note.txt";
    const int save = core.send("save_text_file", {{"path", note.string()}, {"content", "beside the waits"}});
    ASSERT_TRUE(core.pump_until([&] { return core.answered(listing) && core.answered(save); }, kPrompt));
    EXPECT_TRUE(core.answer(listing).value("ok", false)) << core.answer(listing).dump();
    EXPECT_TRUE(core.answer(save).value("ok", false)) << core.answer(save).dump();
    EXPECT_EQ(test::read_file(note), "beside the waits");
    // Those past the budget wait their turn: none has reached the outside.
    EXPECT_LE(holders->reached(), c.at_most);
    EXPECT_FALSE(core.answered(starts.front())) << core.answer(starts.front()).dump();

    holders->release();
    ASSERT_TRUE(
        core.pump_until([&] { return std::ranges::all_of(starts, [&](int id) { return core.answered(id); }); }, kAll))
        << test::read_file(root.path() / "core-stderr.txt");
    EXPECT_EQ(holders->reached(), c.holders);
    for (std::uint32_t i = 0; i < c.holders; ++i) holders->expect_done(core, i, starts[i]);
}

INSTANTIATE_TEST_SUITE_P(
    Holders, DescriptorBudget,
    ::testing::Values(
        // 600 waits is what the desktop limit used to bear at most (three
        // descriptors each); many more are held now.
        Case{"TextStreams", 900, kConnections, kConnections,
             [](const fs::path&) -> std::unique_ptr<Holders> { return std::make_unique<Streams>(); }},
        // Without their part, 300 children would want some 1500 descriptors.
        Case{"Children", 300, 10, kChildPart / kPerChild,
             [](const fs::path& root) -> std::unique_ptr<Holders> { return std::make_unique<Children>(root); }}),
    [](const ::testing::TestParamInfo<Case>& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace quorvane::app::descriptor_budget
