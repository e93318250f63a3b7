// Work that may wait on a file: each file system has its share of the file
// threads, so one that stops answering holds only its own answers, and a
// move from a file that stopped answering ends its answer after a while.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http_server/raw_client.hpp"
#include "http_server/server.hpp"
#include "support/stalled_fuse.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace quorvane::http_server::file_threads_test {
namespace {

using namespace std::chrono_literals;
using test::RawConnection;

// Holds every piece of work that waits on it until opened; shared with the
// work, which may outlive the test's scope on a file thread.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int waiting = 0;
    void pass() {
        std::unique_lock lock(mutex);
        ++waiting;
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
    int held() {
        std::lock_guard lock(mutex);
        return waiting;
    }
};

TEST(FileThreads, AFileSystemThatHoldsItsShareHoldsNoOtherOnes) {
    auto gate = std::make_shared<Gate>();
    Options options;
    options.file_threads_per_device = 2;
    // "/stalled" stands for work on device 1, which waits at the gate;
    // "/other" for work on device 2.
    options.route = [gate](Request request, Responder responder) {
        const bool stalled = request.target == "/stalled";
        responder.run_off_loop(
            [gate, stalled, responder] {
                if (stalled) gate->pass();
                responder.reply(make_response(200, "text/plain", stalled ? "late" : "other"));
            },
            stalled ? 1 : 2);
    };
    auto server = Server::open(std::move(options));
    ASSERT_TRUE(server);
    const auto port = (*server)->port();
    const std::string stalled = "GET /stalled HTTP/1.1\r\nHost: h\r\n\r\n";
    std::vector<std::unique_ptr<RawConnection>> waiting;
    for (int i = 0; i < 5; ++i) {
        waiting.push_back(std::make_unique<RawConnection>(port));
        ASSERT_TRUE(waiting.back()->send(stalled));
    }
    // Two hold the device's share; three wait their turn without a thread.
    ASSERT_TRUE(test::within(10s, [&] { return gate->held() == 2; }));

    for (int i = 0; i < 3; ++i) {
        auto other = test::raw_exchange(port, "GET /other HTTP/1.1\r\nHost: h\r\n\r\n", 10s);
        ASSERT_TRUE(other) << "work on another device waited for the stalled one";
        EXPECT_EQ(other->body, "other");
    }
    EXPECT_EQ(gate->held(), 2) << "the stalled device ran past its share";

    // Once the device answers again, its waiting work runs in turn.
    gate->release();
    for (auto& connection : waiting) {
        const auto answer = connection->read(10s);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->body, "late");
    }
}

// A file named to the server as the source of an answer, opened here.
class NamedFile final : public BodySource {
public:
    NamedFile(const std::filesystem::path& path, std::uint64_t size)
        : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), size_(size) {}
    ~NamedFile() override {
        if (fd_ >= 0) ::close(fd_);
    }
    bool opened() const { return fd_ >= 0; }
    std::uint64_t size() const override { return size_; }
    std::size_t read(std::span<char>) override { return 0; }
    std::optional<Descriptor> descriptor() const override { return Descriptor{fd_, 0, 7}; }

private:
    int fd_;
    std::uint64_t size_;
};

TEST(FileThreads, AMoveFromAFileThatStoppedAnsweringEndsItsAnswer) {
    test::TempDir root;
    test::StalledFuse share(root.path() / "share");
    if (!share.unavailable().empty()) GTEST_SKIP() << share.unavailable();
    struct Stalls {
        std::mutex mutex;
        std::vector<std::string> seen;
    };
    auto stalls = std::make_shared<Stalls>();
    Options options;
    options.file_stall = 1s;
    options.on_file_stall = [stalls](const std::string& peer, const std::string& target) {
        std::lock_guard lock(stalls->mutex);
        stalls->seen.push_back(peer + " " + target);
    };
    const auto held = share.mount_point() / (std::string(test::StalledFuse::kHeldRead) + "-1.bin");
    const auto served = share.mount_point() / std::string(test::StalledFuse::kServedFile);
    options.route = [held, served](Request request, Responder responder) {
        auto source = std::make_shared<NamedFile>(request.target.starts_with("/held") ? held : served,
                                                  test::StalledFuse::kFileSize);
        if (!source->opened()) return responder.reply(make_response(500, "text/plain", "not opened"));
        Response answer;
        answer.source = std::move(source);
        responder.reply(std::move(answer));
    };
    auto server = Server::open(std::move(options));
    ASSERT_TRUE(server);
    const auto port = (*server)->port();

    RawConnection stalled(port);
    ASSERT_TRUE(stalled.send("GET /held?x=1 HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_TRUE(test::within(10s, [&] { return share.held() == 1; }));
    EXPECT_TRUE(stalled.closed_by_server(10s)) << "the answer waited on the stalled file";
    {
        std::lock_guard lock(stalls->mutex);
        ASSERT_EQ(stalls->seen.size(), 1u);
        EXPECT_TRUE(stalls->seen[0].starts_with("127.0.0.1:")) << stalls->seen[0];
        EXPECT_TRUE(stalls->seen[0].ends_with(" /held?x=1")) << stalls->seen[0];
    }
    // A file of the same file system that answers is moved whole.
    const auto whole = test::raw_exchange(port, "GET /served HTTP/1.1\r\nHost: h\r\n\r\n", 10s);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->status, 200);
    EXPECT_EQ(whole->body, std::string(test::StalledFuse::kFileSize, '\0'));
    std::lock_guard lock(stalls->mutex);
    EXPECT_EQ(stalls->seen.size(), 1u);
}

}  // namespace
}  // namespace quorvane::http_server::file_threads_test
