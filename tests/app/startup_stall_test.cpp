// Start-up with folders on a file system that stops answering (a share that
// went away), through the real core on --stdio: the core answers the calls
// that need none of them, a call that needs a storage root that does not
// answer is told so by name, a former root that does not answer is passed
// over (by every command that looks for a stored file there too), and a stop
// signal ends the core.
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "asset_calls.hpp"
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

    // The core on the share's folder as its custom root, which answers: a
    // first call of `command` gets past the look at it (this file system
    // makes no files, so the call fails later, by another text).
    void start_on_the_share_as_root(std::string_view command) {
        write_storage_config(root.path(), {{"customPath", share->mount_point().string()}});
        core = std::make_unique<testing::CoreLines>(root.path());
        const int first = core->send(command, Json::object());
        ASSERT_TRUE(answered_within({first}, kRefusalLimit));
        EXPECT_EQ(core->answer(first).value("error", std::string()).find("does not answer"), std::string::npos)
            << core->answer(first).dump();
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

// A custom root that answered start-up and later stops answering, while the
// kernel still has its folder's attributes: the calls that need it are told
// so by name, the second at once, instead of each waiting in the session's
// claim or the database's open for ever.
TEST_F(StartupStall, ACustomRootThatStopsAnsweringAfterStartUpHoldsOnlyTheCallsThatNeedIt) {
    const std::string custom = share->mount_point().string();
    ASSERT_NO_FATAL_FAILURE(start_on_the_share_as_root("list_project_summaries"));

    share->hold_lookups_from_now();
    expect_the_calls_that_need_no_storage_answer();
    for (int round = 0; round < 2; ++round) {
        const int summaries = core->send("list_project_summaries", Json::object());
        const int status = core->send("check_storage_session", Json::object());
        ASSERT_TRUE(answered_within({summaries, status}, kRefusalLimit)) << "round " << round;
        for (int id : {summaries, status}) {
            const Json& answer = core->answer(id);
            EXPECT_FALSE(answer.value("ok", true)) << answer.dump();
            EXPECT_EQ(
                answer.value("error", std::string()).rfind("The storage folder " + custom + " does not answer", 0), 0u)
                << answer.dump();
        }
        expect_the_calls_that_need_no_storage_answer();
    }

    ASSERT_EQ(::kill(core->child().pid(), SIGTERM), 0);
    EXPECT_TRUE(core->child().wait(30s).has_value()) << "a stop signal did not end the core";
}

// A root that stops answering in the middle of a claim of the storage, after
// its look answered: that call and the claims after it are told by name at
// the bound instead of waiting for ever, and no other call waits.
TEST_F(StartupStall, AClaimStuckInTheRootIsRefusedByNameAndHoldsNoOther) {
    const std::string custom = share->mount_point().string();
    ASSERT_NO_FATAL_FAILURE(start_on_the_share_as_root("list_asset_libraries"));

    // The session's files stall; the look at the root still answers.
    share->hold_lookups_from_now("storage-session");
    const int stuck = core->send("list_asset_libraries", Json::object());
    ASSERT_TRUE(core->pump_until([&] { return share->held() >= 1; }, kRefusalLimit))
        << "the claim never reached the share";
    const int behind = core->send("list_asset_libraries", Json::object());
    ASSERT_TRUE(answered_within({stuck, behind}, kRefusalLimit)) << "a claim waited for the stuck share";
    for (int id : {stuck, behind}) {
        const Json& answer = core->answer(id);
        EXPECT_EQ(answer.value("error", std::string()).rfind("The storage folder " + custom + " does not answer", 0),
                  0u)
            << answer.dump();
    }
    expect_the_calls_that_need_no_storage_answer();
}

// A root whose names and attributes still answer (as from a cache) while the
// opens of the session's lock file, or only of the database, hang: the
// project commands are told by name within the bound, and the calls that
// need no storage answer meanwhile.
TEST_F(StartupStall, ACustomRootWhoseOpensHangAfterStartUpIsRefusedByName) {
    const std::string custom = share->mount_point().string();
    ASSERT_NO_FATAL_FAILURE(start_on_the_share_as_root("list_project_summaries"));

    share->hold_opens_from_now("storage-session.json.lock");
    expect_the_calls_that_need_no_storage_answer();
    for (int round = 0; round < 2; ++round) {
        const auto started = std::chrono::steady_clock::now();
        const int summaries = core->send("list_project_summaries", Json::object());
        const int rename =
            core->send("rename_project_record", {{"projectId", "p"}, {"name", "renamed"}, {"updatedAt", 5}});
        ASSERT_TRUE(answered_within({summaries, rename}, kRefusalLimit)) << "round " << round;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "round " << round;
        for (int id : {summaries, rename}) {
            const Json& answer = core->answer(id);
            EXPECT_EQ(
                answer.value("error", std::string()).rfind("The storage folder " + custom + " does not answer", 0), 0u)
                << answer.dump();
        }
        expect_the_calls_that_need_no_storage_answer();
    }
    EXPECT_EQ(share->held(), 1) << "a refused open left another one stuck";

    ASSERT_EQ(::kill(core->child().pid(), SIGTERM), 0);
    EXPECT_TRUE(core->child().wait(30s).has_value()) << "a stop signal did not end the core";
}

// The log folder and the curl runs' leftovers lie under the temporary
// folder: one that does not answer holds neither the first answer nor the
// stop, and the log's lines wait in memory.
TEST_F(StartupStall, ATemporaryFolderOnAStalledShareHoldsNoCall) {
    core = std::make_unique<testing::CoreLines>(root.path(), std::vector<std::string>{"TMPDIR=" + held("tmp")});
    const int ready = core->send("frontend_ready", Json::object());
    const int info = core->send("get_runtime_system_info", Json::object());
    EXPECT_TRUE(answered_within({ready, info}, 5s)) << "start-up waited for the temporary folder";
    expect_the_calls_that_need_no_storage_answer();
    EXPECT_TRUE(core->pump_until([&] { return share->held() >= 1; }, kAnswerLimit))
        << "nothing looked in the temporary folder";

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

// The look for an earlier installation's storage passes over former roots
// that do not answer, looking at them side by side (many cost one bound, not
// one each), and still adopts the earlier storage; the first call that needs
// the storage waits for that look.
TEST_F(StartupStall, AnEarlierInstallationIsAdoptedPastFormerRootsThatDoNotAnswer) {
    for (const int stalled : {1, 50}) {
        SCOPED_TRACE(stalled);
        const test::TempDir home;
        testing::make_child_home(home.path());
        const fs::path earlier = home.path() / "data" / "Quorvane";
        fs::create_directories(earlier);
        {
            auto db = sqlite::Database::open(earlier / "projects.db");
            ASSERT_TRUE(db) << db.error().message;
            ASSERT_TRUE(db->execute("CREATE TABLE earlier (x INTEGER)"));
        }
        Json former = Json::array();
        for (int i = 0; i < stalled; ++i)
            former.push_back(held("former-" + std::to_string(stalled) + "-" + std::to_string(i)));
        test::write_file(earlier / "storage_config.json", Json{{"legacyPaths", former}}.dump());
        core = std::make_unique<testing::CoreLines>(home.path());

        const auto started = std::chrono::steady_clock::now();
        const int summaries = core->send("list_project_summaries", Json::object());
        ASSERT_TRUE(answered_within({summaries}, kRefusalLimit));
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "the former roots were looked at one by one";
        EXPECT_TRUE(core->answer(summaries).value("ok", false)) << core->answer(summaries).dump();
        expect_the_calls_that_need_no_storage_answer();
        EXPECT_GE(share->held(), stalled) << "not every former root was looked at";
        auto config = codec::parse_json(test::read_file(app_data_of(home.path()) / "storage_config.json"));
        ASSERT_TRUE(config) << config.error().text();
        EXPECT_EQ(config->value("customPath", std::string()), earlier.string()) << config->dump();

        ASSERT_EQ(::kill(core->child().pid(), SIGTERM), 0);
        EXPECT_TRUE(core->child().wait(30s).has_value()) << "a stop signal did not end the core";
        core.reset();
    }
}

// The commands that look for a stored file that moved with an earlier root,
// beside a former root that does not answer: each answers within the look-up
// bound, keeps the paths that name existing files and still finds a file
// again in the current root. Before, each listed every known root's project
// folders first and waited on the stalled one for ever.
struct Call {
    std::string command;
    std::function<Json(const std::string& library, const fs::path& storage, const fs::path& outside)> args;
};

struct FormerRootCase {
    std::string name;
    std::vector<Call> before;  // each answers ok
    Call call;
    std::function<void(const Json& answer, const fs::path& storage)> expect;
};

std::string lowered(std::string text) {
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

const Call kCreateItem{"create_asset_item", [](const std::string& library, const fs::path&, const fs::path& outside) {
                           return testing::asset_item_args(library, outside);
                       }};

void expect_item_file_kept(const Json& item) {
    const std::string source = item.value("sourcePath", std::string());
    EXPECT_TRUE(fs::is_regular_file(source)) << item.dump();
}

const FormerRootCase kFormerRootCases[] = {
    {"CreateAssetItem",
     {},
     kCreateItem,
     [](const Json& answer, const fs::path&) { expect_item_file_kept(answer.at("value")); }},
    {"ListAssetLibraries",
     {kCreateItem},
     {"list_asset_libraries", [](const std::string&, const fs::path&, const fs::path&) { return Json::object(); }},
     [](const Json& answer, const fs::path&) {
         const Json& items = answer.at("value").at(0).at("items");
         ASSERT_EQ(items.size(), 1u) << answer.dump();
         expect_item_file_kept(items.at(0));
     }},
    {"LoadImage",
     {},
     {"load_image",
      [](const std::string&, const fs::path&, const fs::path&) {
          return Json{{"filePath", "/gone/images/here.png"}};
      }},
     [](const Json& answer, const fs::path&) {
         EXPECT_TRUE(answer.value("value", std::string()).starts_with("data:image/png;base64,")) << answer.dump();
     }},
    {"SyncStyleTemplateImageRefs",
     {},
     {"sync_style_template_image_refs",
      [](const std::string&, const fs::path& storage, const fs::path&) {
          return Json{{"paths", {(storage / "images" / "here.png").string(), "/gone/elsewhere.png"}}};
      }},
     [](const Json&, const fs::path& storage) {
         auto db = sqlite::Database::open(storage / "projects.db");
         ASSERT_TRUE(db) << db.error().text();
         auto refs = sqlite::first_text(*db,
                                        "SELECT group_concat(path, '|') FROM (SELECT path FROM project_image_refs "
                                        "WHERE project_id = '__settings_style_template_refs__' ORDER BY path)");
         ASSERT_TRUE(refs) << refs.error().text();
         // The file that exists and the one the stalled root could not tell of both stay.
         std::vector<std::string> expected{"/gone/elsewhere.png", lowered((storage / "images" / "here.png").string())};
         std::ranges::sort(expected);
         EXPECT_EQ(*refs, expected[0] + "|" + expected[1]);
     }},
};

void PrintTo(const FormerRootCase& c, std::ostream* out) {
    *out << c.name;
}

class FormerRootStall : public StartupStall, public ::testing::WithParamInterface<FormerRootCase> {};

TEST_P(FormerRootStall, ACommandLookingForAMovedFileAnswersBesideAFormerRootThatDoesNotAnswer) {
    const FormerRootCase& c = GetParam();
    const fs::path storage = app_data_of(root.path());
    const fs::path outside = root.path() / "media" / "outside.png";
    fs::create_directories(storage / "images");
    fs::create_directories(outside.parent_path());
    test::write_file(storage / "images" / "here.png", testing::kOnePixelPng);
    test::write_file(outside, testing::kOnePixelPng);
    write_storage_config(root.path(), {{"legacyPaths", {held("former")}}});
    core = std::make_unique<testing::CoreLines>(root.path());

    const int made = core->send("create_asset_library", {{"payload", {{"name", "L"}}}});
    ASSERT_TRUE(answered_within({made}, kAnswerLimit));
    const std::string library = core->answer(made).at("value").value("id", std::string());
    for (const Call& call : c.before) {
        const int id = core->send(call.command, call.args(library, storage, outside));
        ASSERT_TRUE(answered_within({id}, kAnswerLimit)) << call.command << " waited for the stalled former root";
        ASSERT_TRUE(core->answer(id).value("ok", false)) << core->answer(id).dump();
    }
    const int id = core->send(c.call.command, c.call.args(library, storage, outside));
    ASSERT_TRUE(answered_within({id}, kAnswerLimit)) << c.call.command << " waited for the stalled former root";
    ASSERT_TRUE(core->answer(id).value("ok", false)) << core->answer(id).dump();
    c.expect(core->answer(id), storage);
    expect_the_calls_that_need_no_storage_answer();

    ASSERT_EQ(::kill(core->child().pid(), SIGTERM), 0);
    EXPECT_TRUE(core->child().wait(30s).has_value()) << "a stop signal did not end the core";
}

INSTANTIATE_TEST_SUITE_P(Commands, FormerRootStall, ::testing::ValuesIn(kFormerRootCases),
                         [](const auto& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace quorvane::app::startup_stall
