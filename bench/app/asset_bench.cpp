// A stored 1 GiB video fetched through the bridge's /asset, against curl
// reading the same file through file:// in the same run, and eight such
// fetches at once. Two clients fetch from the bridge: curl itself, which
// takes at most 16 KiB per receive (its own cost then dominates), and a
// plain reader taking up to 1 MiB per receive, as a browser's media stack
// does. Counters: GiB_per_s of each way and each ratio to file:// (the bridge
// should reach 0.7 of it), and for eight at once the rise of the core's peak
// resident memory (should stay within 64 MiB).
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "process.hpp"

namespace {

namespace fs = std::filesystem;
using quorvane::app::testing::Child;

constexpr std::uint64_t kFileBytes = 1ull << 30;
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

// The application with a private home and the video in its temporary
// folder, which lies inside the asset scope.
class App {
public:
    App() {
        std::string pattern = (fs::temp_directory_path() / "quorvane-asset-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        root_ = pattern;
        quorvane::app::testing::make_child_home(root_);
        env_ = quorvane::app::testing::child_home_env(root_);
        video_ = root_ / "tmp/video.mp4";
        write_video();
        child_ = std::make_unique<Child>(std::vector<std::string>{QUORVANE_BINARY}, env_);
        const auto line = child_->read_line(std::chrono::seconds(30));
        constexpr std::string_view kPrefix = "Quorvane core running at http://127.0.0.1:";
        if (!line || !line->starts_with(kPrefix)) throw std::runtime_error("the application did not start");
        const auto mark = line->find("/?token=");
        port_ = static_cast<std::uint16_t>(std::stoi(line->substr(kPrefix.size(), mark - kPrefix.size())));
        target_ = "/asset?path=" + video_.string() + "&token=" + line->substr(mark + 8);
        url_ = "http://127.0.0.1:" + std::to_string(port_) + target_;
    }
    ~App() {
        ::kill(child_->pid(), SIGTERM);
        (void)child_->wait(std::chrono::seconds(30));
        child_.reset();
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    const std::string& asset_url() const { return url_; }
    std::uint16_t port() const { return port_; }
    const std::string& asset_target() const { return target_; }
    std::string file_url() const { return "file://" + video_.string(); }
    const std::vector<std::string>& env() const { return env_; }

    // The core's peak resident size in KiB, first set back to what it holds
    // now when `reset`.
    long peak_kib(bool reset = false) const {
        const std::string proc = "/proc/" + std::to_string(child_->pid());
        if (reset) std::ofstream(proc + "/clear_refs") << "5";
        std::ifstream status(proc + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
        }
        return -1;
    }

private:
    // Bytes that do not compress, as a video's.
    void write_video() const {
        std::ofstream out(video_, std::ios::binary);
        std::mt19937_64 random(90);
        std::vector<std::uint64_t> block(1 << 17);
        for (std::uint64_t written = 0; written < kFileBytes; written += block.size() * 8) {
            for (auto& word : block) word = random();
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
        }
        if (!out) throw std::runtime_error("writing the video failed");
    }

    fs::path root_;
    std::vector<std::string> env_;
    fs::path video_;
    std::unique_ptr<Child> child_;
    std::uint16_t port_ = 0;
    std::string target_;
    std::string url_;
};

App& app() {
    static App instance;
    return instance;
}

std::unique_ptr<Child> start_curl(const std::string& url) {
    return std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/curl", "-sf", "-o", "/dev/null", "-w", "%{size_download}\n", url},
        app().env());
}

// The seconds one curl took, or a negative number when it failed or fetched
// less than the whole file.
double curl_seconds(const std::string& url) {
    const auto start = std::chrono::steady_clock::now();
    auto curl = start_curl(url);
    const auto size = curl->read_line(std::chrono::minutes(5));
    if (curl->wait(std::chrono::minutes(1)) != 0 || size != std::to_string(kFileBytes)) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The seconds a plain HTTP/1.1 reader with a 1 MiB buffer took for the
// whole answer, or a negative number when it got less than the file.
double reader_seconds(std::uint16_t port, const std::string& target) {
    const auto start = std::chrono::steady_clock::now();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::uint64_t received = 0;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string request =
            "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            std::vector<char> buffer(1 << 20);
            for (;;) {
                const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
                if (got <= 0) break;
                received += static_cast<std::uint64_t>(got);
            }
        }
    }
    ::close(fd);
    // The head is a few hundred bytes; the body must be whole.
    if (received < kFileBytes || received > kFileBytes + 4096) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_AssetAgainstFileUrl(benchmark::State& state) {
    auto& application = app();
    const auto reader = [&] { return reader_seconds(application.port(), application.asset_target()); };
    // All read the page cache from here on, not the disk.
    if (curl_seconds(application.file_url()) < 0 || curl_seconds(application.asset_url()) < 0 || reader() < 0) {
        state.SkipWithError("a warm-up fetch failed");
        return;
    }
    double file_total = 0;
    double curl_total = 0;
    double reader_total = 0;
    for (auto _ : state) {
        const double file = curl_seconds(application.file_url());
        const double curl = curl_seconds(application.asset_url());
        const double plain = reader();
        if (file < 0 || curl < 0 || plain < 0) {
            state.SkipWithError("a fetch failed");
            return;
        }
        file_total += file;
        curl_total += curl;
        reader_total += plain;
        state.SetIterationTime(plain);
    }
    const double gib = static_cast<double>(state.iterations()) * static_cast<double>(kFileBytes) / kGiB;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
    state.counters["file_url_GiB_per_s"] = gib / file_total;
    state.counters["asset_curl_GiB_per_s"] = gib / curl_total;
    state.counters["asset_reader_GiB_per_s"] = gib / reader_total;
    state.counters["curl_ratio"] = file_total / curl_total;
    state.counters["reader_ratio"] = file_total / reader_total;
}

void BM_EightAssetFetchesAtOnce(benchmark::State& state) {
    auto& application = app();
    double peak_rise_mib = 0;
    double seconds = 0;
    for (auto _ : state) {
        const long before = application.peak_kib(true);
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::unique_ptr<Child>> curls;
        for (int i = 0; i < 8; ++i) curls.push_back(start_curl(application.asset_url()));
        for (auto& curl : curls) {
            const auto size = curl->read_line(std::chrono::minutes(5));
            if (curl->wait(std::chrono::minutes(1)) != 0 || size != std::to_string(kFileBytes)) {
                state.SkipWithError("a fetch failed");
                return;
            }
        }
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        seconds += took;
        state.SetIterationTime(took);
        peak_rise_mib = std::max(peak_rise_mib, static_cast<double>(application.peak_kib() - before) / 1024.0);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 8 * kFileBytes));
    state.counters["peak_rise_MiB"] = peak_rise_mib;
    state.counters["GiB_per_s"] = static_cast<double>(state.iterations() * 8 * kFileBytes) / kGiB / seconds;
}

BENCHMARK(BM_AssetAgainstFileUrl)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EightAssetFetchesAtOnce)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
