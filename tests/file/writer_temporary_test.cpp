#include "file/writer_temporary.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>

#include "file/file_ops.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::file {
namespace {

namespace fs = std::filesystem;

const std::string kDigits = "0123456789abcdef";

std::string temp_of(const std::string& name, const std::string& digits = kDigits) {
    return name + std::string(kWriterTemporaryMarker) + digits;
}

// A temporary whose writer lives (it holds the lock, here in another
// process, as a writer would), one whose writer died, and names that look
// like temporaries but are not ours: only the dead writer's go, side files
// included.
TEST(WriterTemporaries, OnlyThoseWhoseLockIsFreeAreCleared) {
    test::TempDir dir;
    const std::string dead = temp_of("doc.txt");
    const std::string held = temp_of("doc.txt", "fedcba9876543210");
    const std::vector<std::string> removed{
        dead, dead + "-journal", dead + "-wal",
        temp_of("doc.txt", "00000000000000aa") + "-journal",  // its temporary is gone
    };
    const std::vector<std::string> kept{
        held,
        held + "-journal",
        "doc.txt.tmp-123-1700000000000-0",                        // the old form: maybe the user's
        "doc.txt" + std::string(kWriterTemporaryMarker) + "xyz",  // not 16 hex digits
        temp_of("doc.txt", "0123456789ABCDEF"),                   //
        temp_of("doc.txt") + ".keep",                             // more after the digits
        temp_of("doc.txt") + "-journal.bak",                      //
        temp_of("other.txt"),                                     // another file's
        std::string(kWriterTemporaryMarker) + kDigits,            // no file's
    };
    for (const auto& name : removed) test::write_file(dir / name, "half");
    for (const auto& name : kept) test::write_file(dir / name, "half");

    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        const int fd = ::open((dir / held).c_str(), O_RDONLY | O_CLOEXEC);
        const char byte = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? '1' : '0';
        [[maybe_unused]] auto written = ::write(ready[1], &byte, 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(byte, '1');

    clear_dead_writer_temporaries(dir.path(), "doc.txt");
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    for (const auto& name : removed) EXPECT_FALSE(fs::exists(dir / name)) << name;
    for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir / name)) << name;

    // Its writer gone, the held one goes too; so does another file's when
    // the whole folder is cleared.
    clear_dead_writer_temporaries(dir.path());
    EXPECT_FALSE(fs::exists(dir / held));
    EXPECT_FALSE(fs::exists(dir / (held + "-journal")));
    EXPECT_FALSE(fs::exists(dir / temp_of("other.txt")));
    EXPECT_TRUE(fs::exists(dir / "doc.txt.tmp-123-1700000000000-0"));
}

// This process's own temporary is live for a clearer of this process too,
// and a live writer's file can still be finished and renamed into place.
TEST(WriterTemporaries, ACreatedTemporaryIsLockedUntilItsLockGoes) {
    test::TempDir dir;
    FileDescriptor folder(::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    auto temp = create_writer_temporary_at(folder.get(), "slot.db", 0600);
    ASSERT_TRUE(temp) << temp.error().text();
    EXPECT_TRUE(is_writer_temporary_name(temp->name, "slot.db"));
    EXPECT_TRUE(is_writer_temporary_name(temp->name + "-journal", ""));
    ASSERT_TRUE(write_all(temp->file.get(), "whole"));
    ASSERT_TRUE(temp->file.close());  // the lock stays with its own descriptor

    clear_dead_writer_temporaries(dir.path());
    ASSERT_TRUE(fs::exists(dir / temp->name));
    ASSERT_TRUE(temp->lock.close());
    clear_dead_writer_temporaries(dir.path());
    EXPECT_FALSE(fs::exists(dir / temp->name));
}

// The durable replace writes under such a temporary and leaves none.
TEST(WriterTemporaries, TheDurableReplaceClearsADeadWritersAndLeavesNone) {
    test::TempDir dir;
    test::write_file(dir / temp_of("doc.txt"), "half");
    ASSERT_TRUE(replace_file_durably(dir / "doc.txt", "whole"));
    EXPECT_EQ(test::read_file(dir / "doc.txt"), "whole");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"doc.txt"});
}

// Marked work: the entries of a work whose marker lives stay, those of a
// work whose marker is dead or gone go (a folder with what it holds), and
// entries no work claims, or a link's target, are never touched.
TEST(WriterTemporaries, MarkedEntriesGoOnlyWithTheirWorksMarker) {
    test::TempDir dir;
    test::TempDir outside;
    const auto owner_of = [](std::string_view entry) -> std::optional<std::string> {
        if (!entry.starts_with(".work-")) return std::nullopt;
        return std::string(entry.substr(0, entry.find('.', 1)));
    };
    auto live = WriterMarker::create(dir.path(), ".work-live");
    ASSERT_TRUE(live) << live.error().text();
    test::write_file(dir / ".work-live.video", "half");
    fs::create_directories(dir / ".work-live.folder");
    // A killed work: its marker is unlocked.
    test::write_file(dir / temp_of(".work-dead"), "");
    test::write_file(dir / ".work-dead.video", "half");
    fs::create_directories(dir / ".work-dead.folder/assets");
    test::write_file(dir / ".work-dead.folder/assets/a.png", "half");
    // A work whose marker is gone altogether, with a link out of the folder.
    test::write_file(outside / "keep.txt", "the user's");
    fs::create_symlink(outside.path(), dir / ".work-gone.link");
    test::write_file(dir / "finished.mp4", "whole");

    clear_dead_marked_entries(dir.path(), owner_of);
    EXPECT_TRUE(fs::exists(dir / ".work-live.video"));
    EXPECT_TRUE(fs::exists(dir / ".work-live.folder"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / ".work-dead.video")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / ".work-dead.folder")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / temp_of(".work-dead"))));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / ".work-gone.link")));
    EXPECT_EQ(test::read_file(outside / "keep.txt"), "the user's");
    EXPECT_TRUE(fs::exists(dir / "finished.mp4"));

    // Moved, the marker still holds; gone, its work's entries go next time.
    std::optional<WriterMarker> moved(std::move(*live));
    clear_dead_marked_entries(dir.path(), owner_of);
    EXPECT_TRUE(fs::exists(dir / ".work-live.video"));
    moved.reset();
    clear_dead_marked_entries(dir.path(), owner_of);
    EXPECT_FALSE(fs::exists(dir / ".work-live.video"));
    EXPECT_FALSE(fs::exists(dir / ".work-live.folder"));
    EXPECT_EQ(std::vector<std::string>{"finished.mp4"}, [&] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename());
        return names;
    }());
}

}  // namespace
}  // namespace quorvane::file
