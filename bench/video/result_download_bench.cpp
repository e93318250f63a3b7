// Streaming a 512 MiB result video from a local server to disk through the
// download's content fetch, against Debian's `curl -o` of the same URL in the
// same run. Each reports bytes per second of wall time (curl runs as a
// child); ours includes the fdatasync that curl -o does not do, so the fair
// peer is curl followed by an fdatasync of its file. Goal: at least 1x that.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "net/http_client.hpp"
#include "net/web_url.hpp"
#include "process/runner.hpp"
#include "video/mvdance/tasks/result_download.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvane;

constexpr std::size_t kBodyBytes = std::size_t{512} << 20;

// One-request-per-connection HTTP/1.1 server on 127.0.0.1 that answers every
// request with the same body.
class BodyServer {
public:
    BodyServer() : body_(kBodyBytes, '\0') {
        std::mt19937_64 random(3);
        for (std::size_t i = 0; i + 8 <= body_.size(); i += 8) {
            const std::uint64_t value = random();
            std::memcpy(body_.data() + i, &value, 8);
        }
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 8);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~BodyServer() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1/videos/t/content"; }

private:
    void serve() {
        while (!stopping_) {
            const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) continue;
            std::string request;
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t got = ::read(connection, buffer, sizeof buffer);
                if (got <= 0) break;
                request.append(buffer, static_cast<std::size_t>(got));
            }
            const std::string head =
                "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: " + std::to_string(body_.size()) +
                "\r\nConnection: close\r\n\r\n";
            send_all(connection, head);
            send_all(connection, body_);
            ::close(connection);
        }
    }
    static void send_all(int fd, std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
    }

    std::string body_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

BodyServer& server() {
    static BodyServer instance;
    return instance;
}

// Removed when the run ends: each run writes a GiB on a shared disk.
class Scratch {
public:
    Scratch() {
        std::string pattern = (fs::temp_directory_path() / "quorvane-bench-XXXXXX").string();
        dir_ = fs::path(::mkdtemp(pattern.data()));
    }
    ~Scratch() {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    const fs::path& dir() const { return dir_; }

private:
    fs::path dir_;
};

fs::path scratch() {
    static const Scratch instance;
    return instance.dir();
}

// The last run's file is removed and everything written is flushed outside
// the timed part: removing 512 MiB on a disk mounted with online discard
// would otherwise land in the next run's sync, and curl's unsynced pages
// would compete with the next run's writes.
void settle_before(const fs::path& out, benchmark::State& state) {
    state.PauseTiming();
    fs::remove(out);
    ::sync();
    state.ResumeTiming();
}

void BM_ResultDownload(benchmark::State& state) {
    const auto url = net::WebUrl::parse(server().url());
    const net::HttpClient client;
    for (auto _ : state) {
        const fs::path out = scratch() / "download.tmp";
        settle_before(out, state);
        std::optional<std::string> request_id;
        auto fetched = video::mvdance::fetch_mvdance_result_content(client, *url, "k", out, request_id);
        if (!fetched) state.SkipWithError(fetched.error().code.c_str());
    }
    fs::remove(scratch() / "download.tmp");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBodyBytes));
}

// range(0): 1 when the file is then synced, as ours is.
void BM_CurlDownload(benchmark::State& state) {
    const bool then_sync = state.range(0) != 0;
    for (auto _ : state) {
        const fs::path out = scratch() / "curl.tmp";
        settle_before(out, state);
        process::RunOptions options;
        options.program = "curl";
        options.args = {"-s", "-f",         "--noproxy",   "*", "-H", "Authorization: Bearer k",
                        "-o", out.string(), server().url()};
        options.stdin_null = true;
        auto run = process::run(std::move(options));
        if (!run || !run->success()) state.SkipWithError("curl failed");
        if (then_sync) {
            const int fd = ::open(out.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0 || ::fdatasync(fd) != 0) state.SkipWithError("fdatasync failed");
            if (fd >= 0) ::close(fd);
        }
    }
    fs::remove(scratch() / "curl.tmp");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBodyBytes));
}

BENCHMARK(BM_ResultDownload)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CurlDownload)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
