// Storage moves through the real executable, with targets a user who keeps
// copies and links of the storage would give: a hard-linked copy keeps every
// file's bytes on both sides, a link to the current root or into it is
// refused at once with nothing touched, and a chain of linked folders is
// walked within the descriptor bound. A move that fails part way takes back
// what it wrote, a target swapped for a link to the root while moves run
// never empties the root, and a debug save beside a move lands in the root
// the move leaves.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "codec/value.hpp"
#include "file/file_digest.hpp"
#include "process.hpp"
#include "sqlite/sqlite.hpp"
#include "support/stdio_session.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::app::storage_move_targets {
namespace {

namespace fs = std::filesystem;
using codec::Json;
using testing::Child;

constexpr auto kPatience = std::chrono::seconds(60);

struct Reply {
    bool ok = false;
    Json value;
    std::string error;
    std::chrono::milliseconds took{0};
};

// SHA-256 of every regular file below `folder` (no link followed), by
// relative path.
std::map<std::string, std::string> digests_below(const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_symlink() || !it->is_regular_file()) continue;
        auto digest = file::sha256_of_file(it->path());
        out[it->path().lexically_relative(folder).string()] = digest ? digest->sha256_hex : "unreadable";
    }
    return out;
}

std::string digest_of(const fs::path& file) {
    auto digest = file::sha256_of_file(file);
    return digest ? digest->sha256_hex : "unreadable";
}

class StorageMoveTargets : public ::testing::Test {
protected:
    StorageMoveTargets() {
        testing::make_child_home(home());
        const std::string record =
            R"({"record":{"id":"p1","name":"P","projectType":"storyboard","createdAt":1,"updatedAt":1,"nodeCount":0,)"
            R"("nodesJson":"[]","edgesJson":"[]","viewportJson":"{}","historyJson":"{}","colorLabelsJson":"{}"}})";
        const Reply saved = call("upsert_project_record", *codec::parse_json(record));
        EXPECT_TRUE(saved.ok) << saved.error;
        const Reply info = call("get_storage_info");
        EXPECT_TRUE(info.ok) << info.error;
        storage_ = info.value.value("currentPath", std::string());
    }

    fs::path home() const { return dir_.path() / "home"; }
    const fs::path& storage() const { return storage_; }

    // One command in a fresh --stdio session, whose start may be wrapped
    // (a lower descriptor limit).
    Reply call(const std::string& command, const Json& args = Json::object(), const std::string& limit_files = {}) {
        std::vector<std::string> argv{QUORVANE_BINARY, "--stdio"};
        if (!limit_files.empty())
            argv = {"/bin/sh", "-c", "ulimit -n " + limit_files + " && exec \"$0\" --stdio", QUORVANE_BINARY};
        if (!wrapper_.empty()) argv = wrapper_;
        Child child(argv, testing::checked_child_home_env(home()));
        const auto sent = std::chrono::steady_clock::now();
        child.write(codec::write_json(Json{{"id", 1}, {"cmd", command}, {"args", args}}) + "\n");
        Reply reply;
        for (;;) {
            const auto line = child.read_line(kPatience);
            if (!line) {
                ADD_FAILURE() << command << ": no answer";
                return reply;
            }
            auto message = codec::parse_json(*line);
            if (!message || !message->is_object() || message->value("id", 0) != 1) continue;  // an event
            reply.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
            child.close_input();
            EXPECT_EQ(child.wait(kPatience), 0);
            reply.ok = message->value("ok", false);
            if (reply.ok)
                reply.value = (*message)["value"];
            else
                reply.error = message->value("error", std::string());
            return reply;
        }
    }

    Reply move_to(const fs::path& target) {
        return call("migrate_storage", {{"newPath", target.string()}, {"deleteOld", false}});
    }

    std::vector<std::string> project_ids() {
        const Reply listed = call("list_project_summaries");
        EXPECT_TRUE(listed.ok) << listed.error;
        std::vector<std::string> ids;
        if (listed.ok && listed.value.is_array())
            for (const auto& summary : listed.value) ids.push_back(summary.value("id", std::string()));
        return ids;
    }

    // Media of several folders, as a storage in use holds them.
    void fill_media(int files) {
        for (int i = 0; i < files; ++i) {
            const std::string n = std::to_string(i);
            test::write_file(storage() / "images" / ("i" + n + ".png"), "image " + n + std::string(100 + i, 'x'));
            test::write_file(storage() / "projects/p1" / ("m" + n + ".mp4"), "video " + n);
        }
        test::write_file(storage() / "shared/s.txt", "shared");
    }

    test::TempDir dir_;
    fs::path storage_;
    // When set, the command line a session starts with instead.
    std::vector<std::string> wrapper_;
};

const std::vector<std::string> kMediaFolders{"images", "projects", "shared"};

std::map<std::string, std::string> media_digests(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const std::string& folder : kMediaFolders)
        for (auto& [name, digest] : digests_below(root / folder)) out[folder + "/" + name] = digest;
    return out;
}

// A target made with `cp -al` (every file a hard link to the storage's), one
// of its files a hard link to a file outside both: the move answers ok, and
// every file of the storage, of the target and outside keeps its bytes; the
// target's names hold the storage's bytes.
TEST_F(StorageMoveTargets, AHardLinkedCopyAsTargetKeepsEveryFilesBytes) {
    ASSERT_FALSE(storage().empty());
    fill_media(40);
    const fs::path target = dir_.path() / "snapshot";
    ASSERT_EQ(std::system(("cp -al '" + storage().string() + "' '" + target.string() + "'").c_str()), 0);
    const fs::path outside = dir_.path() / "outside.txt";
    test::write_file(outside, "outside bytes that no move may touch");
    fs::remove(target / "images/i3.png");
    fs::create_hard_link(outside, target / "images/i3.png");

    const auto source_before = media_digests(storage());
    const std::string outside_before = digest_of(outside);
    ASSERT_EQ(source_before.size(), 81u);

    const Reply moved = move_to(target);
    ASSERT_TRUE(moved.ok) << moved.error;
    EXPECT_EQ(moved.value["validation"]["warnings"], Json::array());
    EXPECT_EQ(moved.value["validation"]["targetImageCount"], moved.value["validation"]["sourceImageCount"]);

    EXPECT_EQ(media_digests(storage()), source_before);
    EXPECT_EQ(media_digests(target), source_before);
    EXPECT_EQ(digest_of(outside), outside_before);
    EXPECT_EQ(test::read_file(outside), "outside bytes that no move may touch");
    // Files the copy shared with the storage stay shared; the outside one's
    // name now holds a file of its own.
    EXPECT_TRUE(fs::equivalent(storage() / "images/i4.png", target / "images/i4.png"));
    EXPECT_FALSE(fs::equivalent(outside, target / "images/i3.png"));
    EXPECT_EQ(project_ids(), std::vector<std::string>{"p1"});
    EXPECT_EQ(call("get_storage_info").value.value("currentPath", std::string()), target.string());
}

// The current root reached through a link, a folder inside it reached
// through one (there or yet to be made), and a link to a folder holding it:
// each is refused at once with the usual text, the paths as written, and the
// storage, its projects and the trash stay as they were.
TEST_F(StorageMoveTargets, ALinkToTheRootOrIntoItIsRefusedWithNothingTouched) {
    ASSERT_FALSE(storage().empty());
    fill_media(5);
    const fs::path links = dir_.path() / "links";
    fs::create_directories(links);
    fs::create_directory_symlink(storage(), links / "alias");
    fs::create_directory_symlink(storage() / "images", links / "into");
    fs::create_directory_symlink(storage().parent_path(), links / "above");
    const auto media_before = media_digests(storage());
    std::vector<std::string> top_before;
    for (const auto& entry : fs::directory_iterator(storage())) top_before.push_back(entry.path().filename());
    std::sort(top_before.begin(), top_before.end());

    const std::string current = storage().string();
    const std::string inside = "Target storage path cannot be the current storage path or inside it. Current: ";
    const std::string containing = "Target storage path cannot contain the current storage path. Current: ";
    struct Case {
        fs::path target;
        std::string error;
    };
    const std::vector<Case> cases{
        {links / "alias", inside + current + " Target: " + (links / "alias").string()},
        {links / "into", inside + current + " Target: " + (links / "into").string()},
        {links / "into/new/deeper", inside + current + " Target: " + (links / "into/new/deeper").string()},
        {links / "alias/../" / storage().filename(),
         inside + current + " Target: " + (links / "alias/../" / storage().filename()).string()},
        {links / "above", containing + current + " Target: " + (links / "above").string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const Reply refused = move_to(c.target);
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.error, c.error);
        // A root copied into itself runs until the disk is full; a refusal
        // before any copy answers at once, whatever the machine's load.
        EXPECT_LT(refused.took, std::chrono::seconds(20));
    }
    EXPECT_EQ(project_ids(), std::vector<std::string>{"p1"});
    EXPECT_EQ(media_digests(storage()), media_before);
    std::vector<std::string> top_after;
    for (const auto& entry : fs::directory_iterator(storage())) top_after.push_back(entry.path().filename());
    std::sort(top_after.begin(), top_after.end());
    EXPECT_EQ(top_after, top_before);
    EXPECT_FALSE(fs::exists(links / "into/new"));
    const fs::path trash = home() / "data/Trash/files";
    EXPECT_TRUE(!fs::exists(trash) || fs::is_empty(trash));

    // The root adopted by another name is the root itself (no other
    // instance holds it); a reset from that name to the default root, the
    // same folder, is refused like a move.
    const Reply adopted = call("adopt_existing_storage_path", {{"newPath", (links / "alias").string()}});
    ASSERT_TRUE(adopted.ok) << adopted.error;
    const Reply reset = call("reset_storage_to_default", {{"deleteCustom", false}});
    EXPECT_FALSE(reset.ok);
    EXPECT_EQ(reset.error, inside + (links / "alias").string() + " Target: " + current);
    EXPECT_EQ(project_ids(), std::vector<std::string>{"p1"});
    EXPECT_EQ(media_digests(storage()), media_before);
    EXPECT_TRUE(!fs::exists(trash) || fs::is_empty(trash));
}

// 5,000 folders each entered through a link from the one before: the
// storage report and a move answer under a limit of 256 descriptors, and the
// move names the link it skipped with where it leads.
TEST_F(StorageMoveTargets, AChainOfLinkedFoldersStaysWithinTheDescriptorBound) {
    ASSERT_FALSE(storage().empty());
    constexpr int kChain = 5000;
    // On a memory file system where there is one: 5,000 folders are made and
    // removed there in a blink, on a busy disk it takes seconds.
    std::error_code ec;
    const bool in_memory = fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0;
    const test::TempDir chain_dir = in_memory ? test::TempDir("/dev/shm", "quorvane-chain") : test::TempDir();
    const fs::path chain = chain_dir.path() / "chain";
    fs::create_directories(chain);
    for (int i = 0; i < kChain; ++i) {
        const fs::path folder = chain / ("c" + std::to_string(i));
        fs::create_directory(folder);
        if (i + 1 < kChain) fs::create_directory_symlink(chain / ("c" + std::to_string(i + 1)), folder / "next");
    }
    test::write_file(chain / ("c" + std::to_string(kChain - 1)) / "leaf.png", "12345");
    test::write_file(storage() / "images/a.png", "1234");
    fs::create_directory_symlink(chain / "c0", storage() / "images/start");

    const Reply info = call("get_storage_info", Json::object(), "256");
    ASSERT_TRUE(info.ok) << info.error;
    EXPECT_EQ(info.value["imagesSize"], 9);

    const fs::path target = dir_.path() / "moved";
    const Reply moved = call("migrate_storage", {{"newPath", target.string()}, {"deleteOld", false}}, "256");
    ASSERT_TRUE(moved.ok) << moved.error;
    EXPECT_EQ(moved.value["validation"]["warnings"],
              Json::array({"Symbolic link " + (storage() / "images/start").string() + " -> " + (chain / "c0").string() +
                           " was not copied: a move copies no links and nothing they lead to"}));
    EXPECT_EQ(test::read_file(target / "images/a.png"), "1234");
}

// A script package imported into the storage: the project points at its
// file, and after a move the file is where the moved project points.
TEST_F(StorageMoveTargets, AnImportedScriptPackageMovesWithTheStorage) {
    test::write_file(dir_.path() / "a.png", "AAA");
    const fs::path package = dir_.path() / "p.json";
    const Json assets = Json::array(
        {{{"id", "a1"}, {"sourcePath", (dir_.path() / "a.png").string()}, {"matchValues", Json::array({"img-a"})}}});
    const Json info = {{"projectId", "pid"},
                       {"projectName", "Name"},
                       {"title", "Title"},
                       {"projectType", "script"},
                       {"exportedAt", "2026-12-14T10:00:00Z"}};
    const Json project = {{"nodes", Json::array({{{"a", "img-a"}}})}};
    const Reply exported = call(
        "export_script_project_package",
        {{"payload", {{"targetPath", package.string()}, {"info", info}, {"project", project}, {"assets", assets}}}});
    ASSERT_TRUE(exported.ok) << exported.error;
    const Reply imported = call("import_script_project_package", {{"packagePath", package.string()}});
    ASSERT_TRUE(imported.ok) << imported.error;
    const fs::path file = imported.value["project"]["nodes"][0]["a"].get<std::string>();
    const fs::path relative = file.lexically_relative(storage());
    ASSERT_EQ(*relative.begin(), "script-project-packages") << file;
    const std::string nodes = R"([{"id":"n1","type":"image","data":{"imageUrl":")" + file.string() + R"("}}])";
    const std::string record = R"({"record":{"id":"p2","name":"P","projectType":"storyboard","createdAt":1,)"
                               R"("updatedAt":1,"nodeCount":1,"nodesJson":)" +
                               codec::write_json(Json(nodes)) +
                               R"(,"edgesJson":"[]","viewportJson":"{}","historyJson":"{}","colorLabelsJson":"{}"}})";
    const Reply saved = call("upsert_project_record", *codec::parse_json(record));
    ASSERT_TRUE(saved.ok) << saved.error;

    const fs::path target = dir_.path() / "moved";
    const Reply moved = move_to(target);
    ASSERT_TRUE(moved.ok) << moved.error;
    EXPECT_EQ(moved.value["validation"]["targetImageCount"], moved.value["validation"]["sourceImageCount"]);
    EXPECT_EQ(test::read_file(target / relative), "AAA");
    auto db = sqlite::Database::open(target / "projects.db");
    ASSERT_TRUE(db);
    auto node = sqlite::first_text(*db, "SELECT node_json FROM project_nodes WHERE project_id = 'p2'");
    ASSERT_TRUE(node) << node.error().text();
    // Stored relative to the current root, which is now the target.
    EXPECT_NE(node->find("sb://storage/" + relative.generic_string()), std::string::npos) << *node;
}

// A target holding another storage whose projects are still only in its
// write-ahead log: the move answers ok and that database goes to the trash
// with its log, where its projects can be read again.
TEST_F(StorageMoveTargets, AnotherStoragesDatabaseGoesToTheTrashWithItsLog) {
    const fs::path target = dir_.path() / "other";
    fs::create_directories(target);
    const fs::path scratch = dir_.path() / "scratch.db";
    {
        auto writer = sqlite::Database::open(scratch);
        ASSERT_TRUE(writer);
        ASSERT_TRUE(writer->execute_batch(
            "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE projects (id TEXT PRIMARY KEY);"));
        for (int i = 0; i < 10; ++i)
            ASSERT_TRUE(writer->execute("INSERT INTO projects VALUES ('other-" + std::to_string(i) + "')"));
        // Copied while the writer holds it open: the rows are in the log alone.
        fs::copy_file(scratch, target / "projects.db");
        fs::copy_file(scratch.string() + "-wal", target / "projects.db-wal");
    }

    const Reply moved = move_to(target);
    ASSERT_TRUE(moved.ok) << moved.error;
    EXPECT_EQ(project_ids(), std::vector<std::string>{"p1"});
    EXPECT_FALSE(fs::exists(target / "projects.db-wal"));

    std::vector<fs::path> trashed;
    for (const auto& entry : fs::recursive_directory_iterator(home()))
        if (entry.path().filename() == "projects.db-wal" &&
            entry.path().parent_path().parent_path().filename() == "files")
            trashed.push_back(entry.path().parent_path());
    ASSERT_EQ(trashed.size(), 1U);
    auto db = sqlite::Database::open(trashed.front() / "projects.db");
    ASSERT_TRUE(db);
    auto count = sqlite::first_integer(*db, "SELECT COUNT(*) FROM projects");
    ASSERT_TRUE(count) << count.error().text();
    EXPECT_EQ(*count, 10);
}

// The root's own "shared" folder bind-mounted elsewhere (in a private mount
// namespace) and given as the target: ".." at the mount leaves it, yet the
// move is refused before anything is copied, and "shared" stays as it was.
TEST_F(StorageMoveTargets, ABindMountOfTheRootsOwnFolderIsRefusedBeforeAnyCopy) {
    if (std::system("unshare -rm true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no private mount namespace can be made here (unshare -rm fails)";
    fill_media(3);
    const auto before = digests_below(storage() / "shared");
    const fs::path mount = dir_.path() / "mnt";
    fs::create_directories(mount);
    for (const fs::path& target : {mount, mount / "sub"}) {
        SCOPED_TRACE(target.string());
        wrapper_ = {"/usr/bin/unshare",
                    "-rm",
                    "/bin/sh",
                    "-c",
                    "mount --bind \"$1\" \"$2\" && exec \"$0\" --stdio",
                    QUORVANE_BINARY,
                    (storage() / "shared").string(),
                    mount.string()};
        const Reply moved = move_to(target);
        wrapper_.clear();
        EXPECT_FALSE(moved.ok);
        EXPECT_NE(moved.error.find("cannot be the current storage path or inside it"), std::string::npos)
            << moved.error;
        EXPECT_EQ(digests_below(storage() / "shared"), before);
        EXPECT_FALSE(fs::exists(storage() / "shared" / "images"));
        EXPECT_FALSE(fs::exists(storage() / "shared" / "sub"));
    }
    EXPECT_EQ(project_ids(), std::vector<std::string>{"p1"});
}

// Every entry below `folder` (no link followed) with what it holds: a
// file's digest, a link's text, "folder" for a folder.
std::map<std::string, std::string> entries_below(const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = it->path().lexically_relative(folder).string();
        if (it->is_symlink())
            out[name] = "-> " + fs::read_symlink(it->path()).string();
        else if (it->is_directory())
            out[name] = "folder";
        else
            out[name] = digest_of(it->path());
    }
    return out;
}

// A FIFO in the storage's last folder fails the copy after the database,
// images and projects were written into the target: the move answers the
// failure, the target holds exactly what it held before (a folder the move
// made is gone again, a folder that was there keeps its entries), and the
// storage stays where it was.
TEST_F(StorageMoveTargets, AMoveThatFailsPartWayTakesBackWhatItWrote) {
    ASSERT_FALSE(storage().empty());
    fill_media(10);
    ASSERT_EQ(::mkfifo((storage() / "shared/pipe").c_str(), 0600), 0);
    const auto media_before = media_digests(storage());

    const fs::path fresh = dir_.path() / "fresh";
    fs::create_directories(fresh);
    const fs::path kept = dir_.path() / "kept";
    test::write_file(kept / "keep.txt", "keep");
    test::write_file(kept / "images/old.png", "old");
    test::write_file(kept / "projects/p9/x.mp4", "x");
    fs::create_directory_symlink(dir_.path() / "fresh", kept / "elsewhere");

    struct Case {
        fs::path target;
        fs::path watched;  // the folder that must stay as it was
    };
    for (const Case& c : {Case{fresh / "a/b", fresh}, Case{kept, kept}}) {
        SCOPED_TRACE(c.target.string());
        const auto before = entries_below(c.watched);
        const Reply moved = move_to(c.target);
        ASSERT_FALSE(moved.ok);
        EXPECT_NE(moved.error.find("Failed to copy file"), std::string::npos) << moved.error;
        EXPECT_EQ(entries_below(c.watched), before);
        EXPECT_EQ(call("get_storage_info").value.value("currentPath", std::string()), storage().string());
    }
    EXPECT_EQ(media_digests(storage()), media_before);
    EXPECT_EQ(project_ids(), std::vector<std::string>{"p1"});
}

std::vector<std::string> ids_of(const test::StdioAnswer& listed) {
    std::vector<std::string> ids;
    if (listed.ok && listed.value.is_array())
        for (const auto& summary : listed.value) ids.push_back(summary.value("id", std::string()));
    return ids;
}

// 100 moves, each into a folder that a thread keeps exchanging with a link
// to the live root: a move is refused or lands in the real folder, and
// after every round the live root's projects are all there.
TEST_F(StorageMoveTargets, MovesRacedAgainstASwapOfTheTargetNeverEmptyTheLiveRoot) {
    ASSERT_FALSE(storage().empty());
    fill_media(2);
    {
        const fs::path a = dir_.path() / "probe-a";
        const fs::path b = dir_.path() / "probe-b";
        fs::create_directories(a);
        fs::create_directory_symlink(storage(), b);
        if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0)
            GTEST_SKIP() << "renameat2(RENAME_EXCHANGE) is refused here";
    }
    test::StdioSession session(QUORVANE_BINARY, testing::checked_child_home_env(home()), kPatience);
    fs::path live = storage();
    int landed = 0;
    int refused = 0;
    std::set<std::string> refusals;
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const fs::path real = dir_.path() / ("t" + std::to_string(round));
        const fs::path link = dir_.path() / ("l" + std::to_string(round));
        fs::create_directories(real);
        fs::create_directory_symlink(live, link);
        std::atomic<bool> stop = false;
        std::thread swapper([&] {
            while (!stop) (void)::renameat2(AT_FDCWD, real.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
        });
        const auto moved = session.call("migrate_storage", {{"newPath", real.string()}, {"deleteOld", false}});
        stop = true;
        swapper.join();
        // The real folder back under its own name.
        if (fs::is_symlink(real)) {
            ASSERT_EQ(::renameat2(AT_FDCWD, real.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE), 0);
        }
        ASSERT_TRUE(fs::is_directory(fs::symlink_status(real)));
        // The root a move leaves is never emptied.
        EXPECT_TRUE(fs::is_regular_file(live / "projects.db"));
        EXPECT_EQ(digests_below(live / "images").size(), 2U);
        if (moved.ok) {
            ++landed;
            EXPECT_TRUE(fs::is_regular_file(real / "projects.db"));
            EXPECT_EQ(digests_below(real / "images").size(), 2U);
            live = real;
        } else {
            ++refused;
            refusals.insert(moved.error);
        }
        const auto info = session.call("get_storage_info");
        ASSERT_TRUE(info.ok) << info.error;
        EXPECT_EQ(info.value.value("currentPath", std::string()), live.string()) << moved.error;
        const auto listed = session.call("list_project_summaries");
        EXPECT_EQ(ids_of(listed), std::vector<std::string>{"p1"}) << listed.error << " " << listed.value.dump();
        fs::remove(link);
    }
    EXPECT_EQ(landed + refused, 100);
    std::string seen;
    for (const std::string& refusal : refusals) seen += refusal + "\n";
    RecordProperty("landed", landed);
    RecordProperty("refusals", seen);
}

// Debug saves sent beside a move in one session: every saved file is in the
// root the move leaves (copied there, or written there after the move), and
// a save answered after the move names a file in the new root.
TEST_F(StorageMoveTargets, ADebugSaveBesideAMoveLandsInTheRootTheMoveLeaves) {
    ASSERT_FALSE(storage().empty());
    fill_media(20);
    const fs::path png = dir_.path() / "one.png";
    test::write_file(png, testing::kOnePixelPng);
    const fs::path target = dir_.path() / "moved";
    test::StdioSession session(QUORVANE_BINARY, testing::checked_child_home_env(home()), kPatience);
    std::vector<int> saves;
    for (int i = 0; i < 20; ++i)
        saves.push_back(session.send("save_image_source_to_app_debug_dir",
                                     {{"source", png.string()}, {"suggestedFileName", "s" + std::to_string(i)}}));
    const int move = session.send("migrate_storage", {{"newPath", target.string()}, {"deleteOld", false}});
    for (int i = 20; i < 40; ++i)
        saves.push_back(session.send("save_image_source_to_app_debug_dir",
                                     {{"source", png.string()}, {"suggestedFileName", "s" + std::to_string(i)}}));
    // The answers in the order they arrive.
    bool move_answered = false;
    std::vector<fs::path> saved;
    for (std::size_t answers = 0; answers < saves.size() + 1;) {
        const auto line = session.child().read_line(kPatience);
        ASSERT_TRUE(line) << "no answer";
        auto message = codec::parse_json(*line);
        if (!message || !message->is_object() || !message->contains("id")) continue;  // an event
        ++answers;
        const bool ok = message->value("ok", false);
        ASSERT_TRUE(ok) << *line;
        if (message->value("id", 0) == move) {
            move_answered = true;
            continue;
        }
        const fs::path file = (*message)["value"].get<std::string>();
        if (move_answered) {
            EXPECT_EQ(file.lexically_relative(target).begin()->string(), "debug") << file;
        }
        saved.push_back(file);
    }
    ASSERT_EQ(saved.size(), 40U);
    for (const fs::path& file : saved) {
        const fs::path from_old = file.lexically_relative(storage());
        const fs::path relative =
            !from_old.empty() && *from_old.begin() != ".." ? from_old : file.lexically_relative(target);
        EXPECT_EQ(test::read_file(target / relative), testing::kOnePixelPng) << file;
    }
}

}  // namespace
}  // namespace quorvane::app::storage_move_targets
