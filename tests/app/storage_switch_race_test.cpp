// A large save in flight while the storage root changes, through the real
// executable: the save is sent, and 0.3 s later a move (or a reset, or an
// adoption) of a root holding 60 MiB of media. Whichever runs first, a save
// answered ok is in the root the configuration names afterwards; the other
// order used to leave it in the old root, after the copy was taken.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "codec/value.hpp"
#include "process.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::app::storage_switch_race {
namespace {

namespace fs = std::filesystem;
using codec::Json;
using namespace std::chrono_literals;

// Far above a 60 MiB copy on a loaded machine.
constexpr auto kPatience = std::chrono::seconds(90);
#ifdef QUORVANE_SANITIZE_BUILD
// Each move copies 60 MiB through the checked allocator: ten of them took
// over ten minutes on a loaded machine there. Each move races on its own.
constexpr int kMoves = 4;
#else
constexpr int kMoves = 10;
#endif
constexpr std::uint64_t kMediaFiles = 6;
constexpr std::uint64_t kMediaFileBytes = 10ULL << 20;
constexpr std::size_t kSaveBytes = 5U << 20;

struct Reply {
    bool ok = false;
    Json value;
    std::string error;
};

// A --stdio session that sends calls without waiting and collects each
// answer by its id, in whatever order the answers come.
class PipelinedSession {
public:
    explicit PipelinedSession(const fs::path& home)
        : child_({QUORVANE_BINARY, "--stdio"}, testing::checked_child_home_env(home)) {}

    int send(const std::string& command, const Json& args) {
        const int id = next_id_++;
        child_.write(codec::write_json(Json{{"id", id}, {"cmd", command}, {"args", args}}) + "\n");
        return id;
    }

    // The answer to `id`; the order in which answers arrived is kept.
    std::optional<Reply> reply(int id) {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (!replies_.contains(id)) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            const auto line = left.count() > 0 ? child_.read_line(left) : std::nullopt;
            if (!line) return std::nullopt;
            auto message = codec::parse_json(*line);
            if (!message || !message->is_object() || !message->contains("id")) continue;
            Reply got;
            got.ok = message->value("ok", false);
            if (got.ok)
                got.value = (*message)["value"];
            else
                got.error = message->value("error", std::string());
            const int answered = message->value("id", -1);
            ++answers_[answered];
            arrival_[answered] = next_arrival_++;
            replies_.emplace(answered, std::move(got));
        }
        return replies_.at(id);
    }

    bool answered_before(int first, int second) const { return arrival_.at(first) < arrival_.at(second); }
    // How many answers carried `id` so far.
    int answers(int id) const { return answers_.contains(id) ? answers_.at(id) : 0; }

    Reply call(const std::string& command, const Json& args = Json::object()) {
        auto answer = reply(send(command, args));
        if (!answer) ADD_FAILURE() << command << ": no answer within " << kPatience.count() << " s";
        return answer.value_or(Reply{});
    }

private:
    testing::Child child_;
    int next_id_ = 1;
    int next_arrival_ = 0;
    std::map<int, Reply> replies_;
    std::map<int, int> arrival_;
    std::map<int, int> answers_;
};

// Media files of the given size made without writing their bytes.
void make_sparse_media(const fs::path& folder) {
    fs::create_directories(folder);
    for (std::uint64_t i = 0; i < kMediaFiles; ++i) {
        const fs::path file = folder / ("clip-" + std::to_string(i) + ".mp4");
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << file;
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMediaFileBytes)), 0);
        ::close(fd);
    }
}

// A project whose save is about 5 MB: many nodes with a long text each.
Json large_save(const std::string& name) {
    Json nodes = Json::array();
    const std::string text(4000, 'x');
    for (std::size_t i = 0; i * text.size() < kSaveBytes; ++i)
        nodes.push_back(Json{{"id", "n" + std::to_string(i)},
                             {"type", "text"},
                             {"position", {{"x", i}, {"y", 0}}},
                             {"data", {{"text", text}}}});
    return Json{{"record",
                 {{"id", "p-race"},
                  {"name", name},
                  {"projectType", "storyboard"},
                  {"createdAt", 1},
                  {"updatedAt", 2},
                  {"nodeCount", nodes.size()},
                  {"nodesJson", codec::write_json(nodes)},
                  {"edgesJson", "[]"},
                  {"viewportJson", "{}"},
                  {"historyJson", "{}"},
                  {"colorLabelsJson", "{}"}}}};
}

class StorageSwitchRace : public ::testing::Test {
protected:
    StorageSwitchRace() {
        testing::make_child_home(home.path());
        session.emplace(home.path());
    }

    std::string current_root() {
        const Reply info = session->call("get_storage_info");
        EXPECT_TRUE(info.ok) << info.error;
        return info.value.value("currentPath", std::string());
    }

    // The name of the saved project in the configured root.
    std::string saved_name() {
        const Reply record = session->call("get_project_record", Json{{"projectId", "p-race"}});
        EXPECT_TRUE(record.ok) << record.error;
        return record.value.is_object() ? record.value.value("name", std::string()) : std::string("(none)");
    }

    // Sends the save, then 0.3 s later the switch; both must answer. When
    // both are ok the save is in the configured root. Answers whether the
    // save was answered after the switch (it waited for it).
    bool race(const std::string& name, const std::string& command, const Json& args, const std::string& expected_root) {
        const int save = session->send("upsert_project_record", large_save(name));
        std::this_thread::sleep_for(300ms);
        const int change = session->send(command, args);
        const auto saved = session->reply(save);
        const auto changed = session->reply(change);
        EXPECT_TRUE(saved && changed) << name << ": no answer within " << kPatience.count() << " s";
        if (!saved || !changed) return false;
        EXPECT_TRUE(changed->ok) << name << ": " << changed->error;
        EXPECT_TRUE(saved->ok) << name << ": " << saved->error;
        if (saved->ok && changed->ok) {
            EXPECT_EQ(current_root(), expected_root) << name;
            EXPECT_EQ(saved_name(), name) << name;
        }
        return session->answered_before(change, save);
    }

    test::TempDir home;
    std::optional<PipelinedSession> session;
};

TEST_F(StorageSwitchRace, ASaveAnsweredOkDuringAMoveResetOrAdoptionIsInTheConfiguredRoot) {
    const auto started = std::chrono::steady_clock::now();
    const std::string default_root = current_root();
    ASSERT_FALSE(default_root.empty());
    make_sparse_media(fs::path(default_root) / "images" / "originals");
    ASSERT_FALSE(HasFailure());
    const Reply first = session->call("upsert_project_record", large_save("first"));
    ASSERT_TRUE(first.ok) << first.error;

    int waited = 0;
    fs::path left = default_root;
    for (int run = 0; run < kMoves && !HasFailure(); ++run) {
        const fs::path target = home / ("root-" + std::to_string(run));
        waited += race("move " + std::to_string(run), "migrate_storage",
                       Json{{"newPath", target.string()}, {"deleteOld", false}}, target.string());
        // The left root is not needed again (the default one holds the
        // configuration and stays).
        if (left != fs::path(default_root)) fs::remove_all(left);
        left = target;
    }
    const fs::path last_move = left;

    waited += race("reset", "reset_storage_to_default", Json{{"deleteCustom", false}}, default_root);
    // Back to the storage the moves left: a save that waited for the
    // adoption is in it; one that was answered first stays in the default
    // root, which the adoption leaves as it is.
    const int save = session->send("upsert_project_record", large_save("adopt"));
    std::this_thread::sleep_for(300ms);
    const int adopt = session->send("adopt_existing_storage_path", Json{{"newPath", last_move.string()}});
    const auto saved = session->reply(save);
    const auto adopted = session->reply(adopt);
    ASSERT_TRUE(saved && adopted);
    EXPECT_TRUE(adopted->ok) << adopted->error;
    EXPECT_TRUE(saved->ok) << saved->error;
    EXPECT_EQ(current_root(), last_move.string());
    if (saved->ok && adopted->ok && session->answered_before(adopt, save)) {
        ++waited;
        EXPECT_EQ(saved_name(), "adopt");
    }

    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("[ storage switch race ] %d moves, a reset and an adoption in %.1f s; %d saves waited for the switch\n",
                kMoves, seconds, waited);
}

// Switches sent side by side run one after the other off the thread that
// delivers calls: each gets one answer, and the root configured afterwards
// is the target of the switch answered last, holding the saved project.
TEST_F(StorageSwitchRace, SwitchesSentSideBySideRunOneAtATime) {
    const std::string default_root = current_root();
    ASSERT_FALSE(default_root.empty());
    const Reply first = session->call("upsert_project_record", large_save("kept"));
    ASSERT_TRUE(first.ok) << first.error;
    const auto move_to = [&](const std::string& name) {
        const fs::path target = home / name;
        return std::pair{Json{{"newPath", target.string()}, {"deleteOld", false}}, target.string()};
    };
    struct Case {
        std::string name;
        bool second_is_reset;
    };
    for (const Case& c : {Case{"two moves", false}, Case{"a move and a reset", true}, Case{"two moves again", false}}) {
        SCOPED_TRACE(c.name);
        const auto [first_args, first_root] = move_to(c.name + " a");
        const auto [second_args, second_root] = move_to(c.name + " b");
        const int one = session->send("migrate_storage", first_args);
        const int two = c.second_is_reset ? session->send("reset_storage_to_default", Json{{"deleteCustom", false}})
                                          : session->send("migrate_storage", second_args);
        const auto a = session->reply(one);
        const auto b = session->reply(two);
        ASSERT_TRUE(a && b);
        EXPECT_TRUE(a->ok) << a->error;
        EXPECT_TRUE(b->ok) << b->error;
        // Later lines would carry a repeated answer: one more call flushes them.
        (void)current_root();
        EXPECT_EQ(session->answers(one), 1);
        EXPECT_EQ(session->answers(two), 1);
        const bool first_last = session->answered_before(two, one);
        const std::string expected = first_last ? first_root : (c.second_is_reset ? default_root : second_root);
        EXPECT_EQ(current_root(), expected);
        EXPECT_EQ(saved_name(), "kept");
    }
}

}  // namespace
}  // namespace quorvane::app::storage_switch_race
