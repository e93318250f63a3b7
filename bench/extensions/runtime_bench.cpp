// Persistent runtimes against one-shot runs: one small request through a
// running runtime and a one-shot run of the same script (goal: the runtime
// at least 50 times faster per request); and one 16 MiB reply line through
// the line reader against plain read(2) of the same bytes from a pipe (goal:
// at least half its throughput).
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <semaphore>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "codec/value.hpp"
#include "extensions/run.hpp"
#include "extensions/runtime_lifecycle.hpp"
#include "process/line_io.hpp"

namespace {

namespace fs = std::filesystem;
using quorvane::codec::Json;

// Answers both ways: one request from a file, or a line per request.
constexpr std::string_view kEcho = R"PY(
import json, sys
MARK = "__ZK_EXTENSION_RESPONSE__:"
if "--server" in sys.argv:
    for line in sys.stdin:
        request = json.loads(line)
        sys.stdout.write(MARK + json.dumps({"requestId": request["requestId"], "ok": True, "echo": request}) + "\n")
        if request["command"] == "shutdown":
            break
else:
    path = sys.argv[sys.argv.index("--request-file") + 1]
    print(json.dumps({"ok": True, "echo": json.load(open(path))}))
)PY";

// Writes a package that can be run and returns its folder, such as quorvane-bench-4242/bench-once
// under the temp directory for process 4242. The process id keeps two bench programs running at
// once out of each other's files. The runtime argument goes into the manifest as it is, and it is
// the only thing besides the id that differs between the two packages.
fs::path echo_package(std::string_view id, std::string_view runtime) {
    const fs::path folder = fs::temp_directory_path() / ("quorvane-bench-" + std::to_string(::getpid())) / id;
    fs::create_directories(folder / "bin");
    // The unnamed stream closes at the end of the statement, so the whole script is on disk before
    // anything starts it. The manifest below is written the same way.
    std::ofstream(folder / "main.py") << kEcho;
    Json manifest = {{"schemaVersion", 1}, {"id", id},          {"name", id},
                     {"version", "1"},     {"description", ""}, {"runtime", runtime}};
    manifest["entry"] = {{"kind", "python"}, {"script", "main.py"}, {"python", "bin/python"}};
    std::ofstream(folder / "storyboard-extension.json") << quorvane::codec::write_json(manifest);
    std::error_code ec;
    // Google Benchmark may call a benchmark function several times while it settles the iteration
    // count, so the link can already be there. The error code keeps that repeat from throwing.
    fs::create_symlink("/usr/bin/python3", folder / "bin" / "python", ec);
    return folder;
}

// Both request benchmarks share this loop, so the call and the payload are the same, and the
// difference in time comes from the manifest's runtime and from whether a runtime was started
// first.
void run_echo(benchmark::State& state, const fs::path& folder) {
    const Json payload = {{"text", "a small request"}};
    for (auto _ : state) {
        auto reply = quorvane::extensions::run_extension_command(folder.string(), "echo", payload);
        if (!reply) state.SkipWithError(reply.error().c_str());
        benchmark::DoNotOptimize(reply);
    }
}

void BM_RequestThroughRunningRuntime(benchmark::State& state) {
    const fs::path folder = echo_package("bench-bridge", "python-bridge");
    // Started before the timed loop, so the cost of bringing up the interpreter is not part of the
    // time per request.
    auto started = quorvane::extensions::start_extension_runtime(folder.string(), {});
    if (!started) {
        state.SkipWithError(started.error().c_str());
        return;
    }
    run_echo(state, folder);
    (void)quorvane::extensions::stop_extension_runtime(folder.string(), {});
}
BENCHMARK(BM_RequestThroughRunningRuntime)->Unit(benchmark::kMicrosecond);

void BM_RequestAsOneShotRun(benchmark::State& state) {
    // The package is written while the argument is evaluated, before the timed loop begins.
    run_echo(state, echo_package("bench-once", "python"));
}
BENCHMARK(BM_RequestAsOneShotRun)->Unit(benchmark::kMicrosecond);

// 16 << 20 is 16,777,216 bytes of text; with the LF, 16,777,217 bytes pass through the pipe for
// each line.
constexpr std::size_t kLineBytes = std::size_t{16} << 20;

// A pipe that another thread fills with one 16 MiB line and its LF each
// time it is asked to, like a runtime answering request after request.
class LinesOnPipe {
public:
    LinesOnPipe() {
        int fds[2];
        // Close-on-exec keeps both ends out of any program this process starts. The read end goes
        // to the member, while the write end belongs to the thread, which closes it when it leaves
        // its loop.
        if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
        read_end = quorvane::process::Fd(fds[0]);
        writer_ = std::thread([this, fd = fds[1]] {
            // The comma waits for a request first and looks at the flag only afterwards, so one
            // ask() yields one line and the thread sleeps in between.
            while (asked_.acquire(), !done_) {
                // A pipe holds far less than 16 MiB, so write blocks until the reader drains it
                // and may take only part of the line. This is why the writer needs a thread of its
                // own.
                for (std::size_t at = 0; at < line_.size();) {
                    const ssize_t n = ::write(fd, line_.data() + at, line_.size() - at);
                    if (n <= 0) std::abort();
                    at += static_cast<std::size_t>(n);
                }
            }
            ::close(fd);
        });
    }
    ~LinesOnPipe() {
        // The flag is set before the release, so the thread that wakes from it sees the flag and
        // ends instead of writing another line. Join comes last, since the thread uses the
        // members.
        done_ = true;
        asked_.release();
        writer_.join();
    }
    void ask() { asked_.release(); }

    quorvane::process::Fd read_end;

private:
    const std::string line_ = std::string(kLineBytes, 'x') + "\n";
    std::counting_semaphore<> asked_{0};
    std::atomic<bool> done_ = false;
    std::thread writer_;
};

void BM_LongLineThroughLineReader(benchmark::State& state) {
    LinesOnPipe pipe;
    quorvane::process::LineReader reader(std::move(pipe.read_end), std::size_t{64} << 20);
    for (auto _ : state) {
        pipe.ask();
        auto read = reader.read_line(std::nullopt);
        // The line comes back without its LF, so its length is compared with kLineBytes, while the
        // byte count below adds the LF that also went through the pipe.
        if (read.line.size() != kLineBytes) state.SkipWithError("short line");
        benchmark::DoNotOptimize(read);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (kLineBytes + 1)));
}
// Real time, because part of the work happens in the writer thread and in waiting for it, which
// this thread's CPU time would leave out.
BENCHMARK(BM_LongLineThroughLineReader)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void BM_LongLineThroughPlainRead(benchmark::State& state) {
    LinesOnPipe pipe;
    // 64 KiB is the default capacity of a pipe on Linux, so one read can empty a full pipe.
    std::string buffer(65536, '\0');
    for (auto _ : state) {
        pipe.ask();
        std::size_t total = 0;
        while (total < kLineBytes + 1) {
            // The cap stops at this line's LF. 16,777,217 is 256 × 65,536 + 1, so if every read
            // fills the buffer, the 257th asks for a single byte.
            const ssize_t n = ::read(pipe.read_end.fd, buffer.data(), std::min(buffer.size(), kLineBytes + 1 - total));
            if (n <= 0) break;
            total += static_cast<std::size_t>(n);
        }
        if (total != kLineBytes + 1) state.SkipWithError("short read");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (kLineBytes + 1)));
}
BENCHMARK(BM_LongLineThroughPlainRead)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace
