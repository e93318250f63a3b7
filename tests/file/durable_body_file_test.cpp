#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "file/file_ops.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::file::durable_body_file_test {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Bytes that differ from piece to piece and within a piece, so a block
// written twice, dropped or out of order shows in the file.
std::string piece_bytes(std::size_t index, std::size_t size) {
    std::string bytes(size, '\0');
    std::uint64_t state = index * 0x9E3779B97F4A7C15u + 1;
    for (std::size_t at = 0; at < size; at += sizeof state) {
        state = state * 6364136223846793005u + 1442695040888963407u;
        std::memcpy(bytes.data() + at, &state, std::min(sizeof state, size - at));
    }
    return bytes;
}

std::string read_bytes(const fs::path& path) {
    std::string bytes(fs::file_size(path), '\0');
    std::ifstream(path, std::ios::binary).read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

TEST(DurableBodyFile, FileHoldsEveryPieceInOrder) {
    struct Case {
        std::string name;
        std::vector<std::size_t> sizes;
    };
    // Pieces of libcurl's size across several sync steps, so the helper
    // thread syncs while writes go on.
    std::vector<std::size_t> many_small(2600, 16 * 1024);
    const std::vector<Case> cases = {
        {"nothing", {}},
        {"less than one block", {1, 700, 4096}},
        {"a whole block after a partial one", {100, kMiB, 5}},
        {"a piece larger than a block", {3, 5 * kMiB + 7, 1}},
        {"small pieces past several sync steps", many_small},
        {"large pieces past a sync step", {kDurableSyncStepBytes + 1, 3 * kMiB, kDurableSyncStepBytes}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const fs::path path = dir / "body";
        std::string expected;
        {
            file::FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
            ASSERT_GE(fd.get(), 0);
            DurableBodyFile body(fd.get());
            for (std::size_t i = 0; i < c.sizes.size(); ++i) {
                const std::string piece = piece_bytes(i, c.sizes[i]);
                ASSERT_TRUE(body.add(piece));
                expected += piece;
            }
            EXPECT_EQ(body.size(), expected.size());
            EXPECT_TRUE(body.finish());
        }
        EXPECT_TRUE(read_bytes(path) == expected);
    }
}

// A descriptor that takes writes but cannot be synced: every sync fails,
// the helper thread's as well as the last one.
TEST(DurableBodyFile, FailedSyncFailsTheFinish) {
    for (const std::size_t total : {std::size_t{1000}, 3 * kDurableSyncStepBytes}) {
        SCOPED_TRACE(total);
        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        file::FileDescriptor read_end(ends[0]);
        std::size_t drained = 0;
        std::thread drain([&] {
            std::vector<char> buffer(256 * 1024);
            for (ssize_t got; (got = ::read(read_end.get(), buffer.data(), buffer.size())) > 0;)
                drained += static_cast<std::size_t>(got);
        });
        {
            // Closed at the end of this scope, which ends the drain.
            file::FileDescriptor write_end(ends[1]);
            DurableBodyFile body(write_end.get());
            const std::string piece = piece_bytes(0, 64 * 1024);
            for (std::size_t sent = 0; sent < total; sent += piece.size())
                EXPECT_TRUE(body.add(std::string_view(piece).substr(0, std::min(piece.size(), total - sent))));
            const auto finished = body.finish();
            ASSERT_FALSE(finished);
            EXPECT_EQ(finished.error().step, FileStep::Sync);
            EXPECT_EQ(finished.error().error_number, EINVAL);
        }
        drain.join();
        EXPECT_EQ(drained, total);
    }
}

TEST(DurableBodyFile, FailedWriteIsReported) {
    test::TempDir dir;
    const fs::path path = dir / "body";
    std::ofstream(path) << "";
    file::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(fd.get(), 0);
    {
        // Gathered only: the failure shows when the block is written.
        DurableBodyFile body(fd.get());
        EXPECT_TRUE(body.add("small"));
        const auto finished = body.finish();
        ASSERT_FALSE(finished);
        EXPECT_EQ(finished.error().step, FileStep::Write);
        EXPECT_EQ(finished.error().error_number, EBADF);
    }
    {
        DurableBodyFile body(fd.get());
        const auto added = body.add(piece_bytes(1, 2 * kMiB));
        ASSERT_FALSE(added);
        EXPECT_EQ(added.error().step, FileStep::Write);
    }
}

// An attempt given up half way (a failed limit check, a cancel) destroys the
// writer without finishing: the helper thread must be stopped, not left
// syncing a descriptor about to close.
TEST(DurableBodyFile, AbandonedWriterStopsItsHelper) {
    test::TempDir dir;
    const fs::path path = dir / "body";
    file::FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_GE(fd.get(), 0);
    std::string expected;
    {
        DurableBodyFile body(fd.get());
        for (std::size_t i = 0; i < 3; ++i) {
            const std::string piece = piece_bytes(i, kDurableSyncStepBytes);
            ASSERT_TRUE(body.add(piece));
            expected += piece;
        }
    }
    EXPECT_TRUE(read_bytes(path) == expected);
}

}  // namespace
}  // namespace quorvane::file::durable_body_file_test
