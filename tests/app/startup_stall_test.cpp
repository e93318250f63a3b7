// Start-up with folders on a file system that stops answering (a share that
// went away), through the real core on --stdio: the core answers the calls
// that need none of them, a call that needs a storage root that does not
// answer is told so by name, a former root that does not answer is passed
// over, and a stop signal ends the core.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <string>

#include <gtest/gtest.h>

#include "codec/value.hpp"
#include "core_lines.hpp"
#include "process.hpp"
#include "sqlite/sqlite.hpp"
#include "support/stalled_fuse.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::app::startup_stall {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using codec::Json;

// Calls that need no storage answer in milliseconds; this leaves room for a
// loaded machine.
constexpr auto kAnswerLimit = 10s;
// A call that needs the stalled root waits a few seconds before it is told.
constexpr auto kRefusalLimit = 40s;

fs::path app_data_of(const fs::path& root) {
    return root / "data" / "com.quorvane.app";
}

void write_storage_config(const fs::path& root, const Json& config) {
    fs::create_directories(app_data_of(root));
    test::write_file(app_data_of(root) / "storage_config.json", config.dump());
}

class StartupStall : public ::testing::Test {
protected:
    void SetUp() override {
        testing::make_child_home(root.path());
        share = std::make_unique<test::StalledFuse>(root.path() / "share");
        if (!share->unavailable().empty()) GTEST_SKIP() << share->unavailable();
    }
    // The core goes before the file system it may wait on.
    void TearDown() override {
        core.reset();
        share.reset();
    }

    std::string held(std::string_view name) const {
        return (share->mount_point() / ("held-walk-" + std::string(name))).string();
    }
    bool answered_within(std::initializer_list<int> ids, std::chrono::milliseconds limit) {
        return core->pump_until(
            [&] {
                for (int id : ids)
                    if (!core->answered(id)) return false;
                return true;
            },
            limit);
    }
    // The calls that need no storage root, answered.
    void expect_the_calls_that_need_no_storage_answer() {
        const int ready = core->send("frontend_ready", Json::object());
        const int status = core->send("get_ps_server_status", Json::object());
        const int cancel = core->send("cancel_text_stream", {{"requestId", "none"}});
        const int model = core->send("get_active_text_model_status", Json::object());
        EXPECT_TRUE(answered_within({ready, status, cancel, model}, kAnswerLimit))
            << "a call that needs no storage waited for the stalled share";
    }

    const test::TempDir root;
    std::unique_ptr<test::StalledFuse> share;
    std::unique_ptr<testing::CoreLines> core;
};

TEST_F(StartupStall, ACustomRootAndJobLeasesOnAStalledShareHoldOnlyTheCallsThatNeedThem) {
    const std::string custom = held("root");
    write_storage_config(root.path(), {{"customPath", custom}, {"legacyPaths", {held("former")}}});
    fs::create_directory_symlink(held("owners"), app_data_of(root.path()) / "generation-owners");
    core = std::make_unique<testing::CoreLines>(root.path());

    expect_the_calls_that_need_no_storage_answer();
    // Twice: the second is told while the first look is still stuck.
    for (int round = 0; round < 2; ++round) {
        const int summaries = core->send("list_project_summaries", Json::object());
        ASSERT_TRUE(answered_within({summaries}, kRefusalLimit)) << "round " << round;
        const Json& answer = core->answer(summaries);
        EXPECT_FALSE(answer.value("ok", true)) << answer.dump();
        EXPECT_EQ(answer.value("error", std::string()).rfind("The storage folder " + custom + " does not answer", 0),
                  0u)
            << answer.dump();
        expect_the_calls_that_need_no_storage_answer();
    }

    ASSERT_EQ(::kill(core->child().pid(), SIGTERM), 0);
    EXPECT_TRUE(core->child().wait(30s).has_value()) << "a stop signal did not end the core";
}

// The former roots' asset scope is set on the files lane: a stalled one
// holds no call.
TEST_F(StartupStall, AFormerRootOnAStalledShareHoldsNoCall) {
    write_storage_config(root.path(), {{"legacyPaths", {held("former")}}});
    core = std::make_unique<testing::CoreLines>(root.path());

    expect_the_calls_that_need_no_storage_answer();
    const int summaries = core->send("list_project_summaries", Json::object());
    ASSERT_TRUE(answered_within({summaries}, kAnswerLimit));
    EXPECT_TRUE(core->answer(summaries).value("ok", false)) << core->answer(summaries).dump();
    expect_the_calls_that_need_no_storage_answer();

    ASSERT_EQ(::kill(core->child().pid(), SIGTERM), 0);
    EXPECT_TRUE(core->child().wait(30s).has_value()) << "a stop signal did not end the core";
}

// The look for an earlier installation's storage passes over a former root
// that does not answer and still adopts the earlier storage; the first call
// that needs the storage waits for that look.
TEST_F(StartupStall, AnEarlierInstallationIsAdoptedPastAFormerRootThatDoesNotAnswer) {
    const fs::path earlier = root.path() / "data" / "Quorvane";
    fs::create_directories(earlier);
    {
        auto db = sqlite::Database::open(earlier / "projects.db");
        ASSERT_TRUE(db) << db.error().message;
        ASSERT_TRUE(db->execute("CREATE TABLE earlier (x INTEGER)"));
    }
    test::write_file(earlier / "storage_config.json", Json{{"legacyPaths", {held("former")}}}.dump());
    core = std::make_unique<testing::CoreLines>(root.path());

    expect_the_calls_that_need_no_storage_answer();
    const int summaries = core->send("list_project_summaries", Json::object());
    ASSERT_TRUE(answered_within({summaries}, kRefusalLimit));
    EXPECT_TRUE(core->answer(summaries).value("ok", false)) << core->answer(summaries).dump();
    EXPECT_GE(share->held(), 1) << "the former root was never looked at";
    auto config = codec::parse_json(test::read_file(app_data_of(root.path()) / "storage_config.json"));
    ASSERT_TRUE(config) << config.error().text();
    EXPECT_EQ(config->value("customPath", std::string()), earlier.string()) << config->dump();

    ASSERT_EQ(::kill(core->child().pid(), SIGTERM), 0);
    EXPECT_TRUE(core->child().wait(30s).has_value()) << "a stop signal did not end the core";
}

}  // namespace
}  // namespace quorvane::app::startup_stall
