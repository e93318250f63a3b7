// A storage move walks both trees by descriptor: nothing already standing in
// the target is written through, a folder swapped for a link during the
// walk is met as a link, and a tree deeper than any path may be long is
// moved and reported.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "relocation_fixture.hpp"
#include "storage/commands.hpp"
#include "storage/config.hpp"
#include "storage/path_text.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::relocation::testing {
namespace {

namespace fs = std::filesystem;
using codec::Json;

class MoveWalkTest : public RelocationTest {
protected:
    MoveWalkTest() { storage::register_storage_commands(registry); }

    std::optional<std::string> custom_path() { return storage::load_storage_config(app).value().custom_path; }

    Json move_to(const fs::path& target) { return {{"newPath", target.string()}, {"deleteOld", false}}; }
};

// Every entry below `dir` and its kind, no link followed: what a refused
// move must leave as it was.
std::map<std::string, fs::file_type> entries_below(const fs::path& dir) {
    std::map<std::string, fs::file_type> out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it)
        out[it->path().lexically_relative(dir).string()] = it->symlink_status().type();
    return out;
}

// A chain base/d/d/.../d `depth` folders deep with leaf.txt at its bottom,
// made from descriptors: its paths are far longer than PATH_MAX.
void make_deep_chain(const fs::path& base, int depth, const std::string& leaf) {
    fs::create_directories(base);
    int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < depth; ++i) {
        ASSERT_EQ(::mkdirat(fd, "d", 0755), 0);
        const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        ASSERT_GE(next, 0);
        fd = next;
    }
    const int file = ::openat(fd, "leaf.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ::close(fd);
    ASSERT_GE(file, 0);
    ASSERT_EQ(::write(file, leaf.data(), leaf.size()), static_cast<ssize_t>(leaf.size()));
    ::close(file);
}

// leaf.txt at the bottom of a chain made by make_deep_chain; empty when the
// chain is shorter or broken.
std::string read_deep_leaf(const fs::path& base, int depth) {
    int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < depth && fd >= 0; ++i) {
        const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(fd);
        fd = next;
    }
    if (fd < 0) return {};
    const int file = ::openat(fd, "leaf.txt", O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    if (file < 0) return {};
    char buffer[64];
    const ssize_t n = ::read(file, buffer, sizeof buffer);
    ::close(file);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// Takes a chain apart from the top, two levels at a time, so no path ever
// grows long: the temporary folder's own removal could not reach its bottom.
void remove_deep_chain(const fs::path& base) {
    const int top = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (top < 0) return;
    for (;;) {
        const int d = ::openat(top, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (d < 0) break;
        const bool more = ::renameat(d, "d", top, "next") == 0;
        ::unlinkat(d, "leaf.txt", 0);
        ::close(d);
        if (::unlinkat(top, "d", AT_REMOVEDIR) != 0 || !more || ::renameat(top, "next", top, "d") != 0) break;
    }
    ::close(top);
}

// Whatever stands in the target where the move must write, a link or an
// entry of another kind, refuses the move before anything is copied: the
// file a link leads to keeps its bytes, the target keeps its entries, and
// the storage root stays.
TEST_F(MoveWalkTest, ATargetHoldingALinkOrAnotherKindWhereTheMoveWritesIsRefused) {
    test::write_file(root() / "images/a.png", "storage bytes");
    test::write_file(root() / "images/sub/b.png", "below");
    { auto db = open_db(); }
    const fs::path outside = env.root() / "outside";
    test::write_file(outside / "a.png", "outside bytes");
    const struct {
        const char* label;
        std::function<void(const fs::path&)> arrange;
        const char* named;
        std::string held;
    } cases[] = {
        {"images is a link to an outside folder",
         [&](const fs::path& t) {
             fs::create_directories(t);
             fs::create_directory_symlink(outside, t / "images");
         },
         "images", "a symbolic link"},
        {"a folder below is a link",
         [&](const fs::path& t) {
             fs::create_directories(t / "images");
             fs::create_directory_symlink(outside, t / "images/sub");
         },
         "images/sub", "a symbolic link"},
        {"a file is a link to an outside file",
         [&](const fs::path& t) {
             fs::create_directories(t / "images");
             fs::create_symlink(outside / "a.png", t / "images/a.png");
         },
         "images/a.png", "a symbolic link"},
        {"a file is a FIFO",
         [&](const fs::path& t) {
             fs::create_directories(t / "images");
             ASSERT_EQ(::mkfifo((t / "images/a.png").c_str(), 0600), 0);
         },
         "images/a.png", "something other than a regular file"},
        {"images is a file", [&](const fs::path& t) { test::write_file(t / "images", "a file"); }, "images",
         "something other than a folder"},
        {"the database is a link",
         [&](const fs::path& t) {
             fs::create_directories(t);
             fs::create_symlink(outside / "a.png", t / "projects.db");
         },
         "projects.db", "a symbolic link"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path target = env.root() / ("target-" + std::to_string(n++));
        c.arrange(target);
        const auto before = entries_below(target);
        EXPECT_EQ(error("migrate_storage", move_to(target)),
                  "Target storage path holds " + c.held + " where the move must write: " + (target / c.named).string() +
                      ". Nothing was copied.");
        EXPECT_EQ(test::read_file(outside / "a.png"), "outside bytes");
        EXPECT_EQ(entries_below(outside).size(), 1u);
        EXPECT_EQ(entries_below(target), before);
        EXPECT_EQ(custom_path(), std::nullopt);
    }
}

// The folder the user names may itself be a link, or lie below one: it is
// resolved once, and the storage lands in the folder it leads to.
TEST_F(MoveWalkTest, ATargetNamedThroughALinkTakesTheStorage) {
    test::write_file(root() / "images/a.png", "storage bytes");
    fs::create_directories(env.root() / "real/store");
    fs::create_directory_symlink(env.root() / "real/store", env.root() / "store-link");
    fs::create_directory_symlink(env.root() / "real", env.root() / "real-link");
    ok("migrate_storage", move_to(env.root() / "store-link"));
    EXPECT_EQ(test::read_file(env.root() / "real/store/images/a.png"), "storage bytes");
    EXPECT_TRUE(fs::is_symlink(env.root() / "store-link"));
    ok("migrate_storage", move_to(env.root() / "real-link/below"));
    EXPECT_EQ(test::read_file(env.root() / "real/below/images/a.png"), "storage bytes");
    EXPECT_EQ(custom_path(), (env.root() / "real-link/below").string());
}

// A folder of the storage and a link to an outside folder trade places over
// and over while moves run for two seconds: each move copies the folder or
// skips the link (named with where it led), and never a byte from outside.
TEST_F(MoveWalkTest, AFolderExchangedWithALinkDuringMovesCopiesNoOutsideByte) {
    const fs::path outside = env.root() / "outside";
    for (int i = 0; i < 200; ++i) {
        test::write_file(outside / ("o" + std::to_string(i) + ".png"), "OUTSIDE");
        test::write_file(root() / "images/sub" / ("i" + std::to_string(i) + ".png"), "inside");
    }
    fs::create_directory_symlink(outside, root() / "images/swap");
    const fs::path sub = root() / "images/sub";
    const fs::path swap = root() / "images/swap";
    if (::renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE) != 0)
        GTEST_SKIP() << "renameat2(RENAME_EXCHANGE) is refused here: " << std::strerror(errno);
    std::atomic<bool> stop = false;
    std::atomic<long> exchanges = 0;
    std::thread racer([&] {
        while (!stop) {
            if (::renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE) == 0) ++exchanges;
        }
    });
    int moves = 0;
    int moved = 0;
    int named_links = 0;
    std::size_t outside_bytes = 0;
    std::vector<std::string> failures;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < end || moves < 3) {
        // Back to the default root, whose folder is the one being exchanged.
        fs::remove(root() / storage::kStorageConfigFileName);
        const fs::path target = env.root() / ("moved-" + std::to_string(moves++));
        const shell::Answer answer = call("migrate_storage", move_to(target));
        if (answer.ok) {
            ++moved;
            // Whichever name held the link when it was skipped is named with
            // where that link led.
            const Json report = *codec::parse_json(answer.json);
            for (const auto& warning : report["validation"]["warnings"]) {
                const std::string text = warning.get<std::string>();
                if (!text.starts_with("Symbolic link ")) continue;
                EXPECT_NE(text.find(" -> " + outside.string() + " was not copied"), std::string::npos) << text;
                ++named_links;
            }
        } else {
            failures.push_back(answer.json);
        }
        if (fs::exists(target)) {
            for (const auto& entry : fs::recursive_directory_iterator(target)) {
                if (entry.is_symlink()) ADD_FAILURE() << "a link was copied: " << entry.path();
                if (entry.is_regular_file() && test::read_file(entry.path()) == "OUTSIDE") ++outside_bytes;
            }
            fs::remove_all(target);
        }
    }
    stop = true;
    racer.join();
    EXPECT_EQ(outside_bytes, 0u);
    EXPECT_GT(exchanges.load(), 0);
    // The exchange keeps both names in the same folder, so no walk finds its
    // way back up changed: every move succeeds.
    EXPECT_EQ(moved, moves) << (failures.empty() ? "" : failures.front());
    EXPECT_GT(named_links, 0);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(test::read_file(outside / ("o" + std::to_string(i) + ".png")), "OUTSIDE");
}

// In the target, a folder the move writes into and a link to an outside
// folder trade places while moves run for two seconds: a move writes into
// the folder or refuses the link, and never writes through it.
TEST_F(MoveWalkTest, ATargetFolderExchangedWithALinkDuringMovesIsNeverWrittenThrough) {
    const fs::path outside = env.root() / "outside";
    for (int i = 0; i < 100; ++i) {
        test::write_file(outside / ("i" + std::to_string(i) + ".png"), "OUTSIDE");
        test::write_file(root() / "images/sub" / ("i" + std::to_string(i) + ".png"), "inside");
    }
    const auto target = [&](int n) { return env.root() / ("target-" + std::to_string(n)); };
    const auto arrange = [&](int n) {
        fs::create_directories(target(n) / "images/sub");
        fs::create_directory_symlink(outside, target(n) / "images/swap");
    };
    arrange(0);
    if (::renameat2(AT_FDCWD, (target(0) / "images/sub").c_str(), AT_FDCWD, (target(0) / "images/swap").c_str(),
                    RENAME_EXCHANGE) != 0)
        GTEST_SKIP() << "renameat2(RENAME_EXCHANGE) is refused here: " << std::strerror(errno);
    std::atomic<int> current = 0;
    std::atomic<bool> stop = false;
    std::thread racer([&] {
        while (!stop) {
            const fs::path images = target(current.load()) / "images";
            (void)::renameat2(AT_FDCWD, (images / "sub").c_str(), AT_FDCWD, (images / "swap").c_str(), RENAME_EXCHANGE);
        }
    });
    int moves = 0;
    int refused = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < end || moves < 3) {
        fs::remove(root() / storage::kStorageConfigFileName);
        if (moves > 0) arrange(moves);
        current = moves;
        const shell::Answer answer = call("migrate_storage", move_to(target(moves++)));
        if (!answer.ok) {
            ++refused;
            // A link, or (caught mid-exchange) the name no longer a folder.
            EXPECT_TRUE(answer.json.starts_with("\"Target storage path holds ")) << answer.json;
        }
    }
    stop = true;
    racer.join();
    for (int i = 0; i < 100; ++i) EXPECT_EQ(test::read_file(outside / ("i" + std::to_string(i) + ".png")), "OUTSIDE");
    EXPECT_EQ(entries_below(outside).size(), 100u);
    RecordProperty("moves", moves);
    RecordProperty("refused", refused);
}

// A chain of 5,000 nested folders (paths of 10,000 bytes) is reported by
// get_storage_info and moved whole, before and after.
TEST_F(MoveWalkTest, AChainFiveThousandDeepIsReportedAndMoved) {
    constexpr int kDepth = 5000;
    make_deep_chain(root() / "images/deep", kDepth, "leaf");
    test::write_file(root() / "images/a.png", "12345");
    const Json before = ok("get_storage_info");
    EXPECT_EQ(before["imagesSize"], 9);

    const fs::path target = env.root() / "moved";
    const Json report = ok("migrate_storage", move_to(target));
    EXPECT_EQ(report["validation"]["sourceImageCount"], 2);
    EXPECT_EQ(report["validation"]["targetImageCount"], 2);
    EXPECT_EQ(report["validation"]["warnings"], Json::array());
    EXPECT_EQ(read_deep_leaf(target / "images/deep", kDepth), "leaf");

    const Json after = ok("get_storage_info");
    EXPECT_EQ(after["currentPath"], target.string());
    EXPECT_EQ(after["imagesSize"], 9);
    remove_deep_chain(root() / "images/deep");
    remove_deep_chain(target / "images/deep");
}

}  // namespace
}  // namespace quorvane::relocation::testing
