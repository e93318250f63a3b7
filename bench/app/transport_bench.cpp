// Round trips of the page's calls through the real executable: over the
// bridge (HTTP on 127.0.0.1, one keep-alive connection per client) and over
// stdio (JSON lines on one pipe, answers matched by id), with 1 and 64
// clients at once. items_per_second is calls answered per second; the
// bridge should stay within twice the stdio time per call at 64 clients.
#include <httplib.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "process.hpp"

namespace {

namespace fs = std::filesystem;
using quorvane::app::testing::Child;

// Measures two child processes of the same executable, each started on first use with its own Root
// folder and seeded with one small project before any timed call. BM_Bridge opens an HTTP client
// per benchmark thread, using the port and token that BridgeApp cut from the child's first line.
// BM_Stdio threads share one StdioApp: call() stores a promise under a fresh id and writes a line,
// and the reader thread completes the promise when the answer with that id comes back. Both
// benchmarks take their command from call_for, so the two transports carry the same work.
constexpr const char* kProjectId = "bench-project";

// A fresh data folder per application, so the two never share a storage lock.
class Root {
public:
    Root() {
        // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
        // string and holds the real folder name afterwards.
        std::string pattern = (fs::temp_directory_path() / "quorvane-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
        for (const char* dir : {"home", "data", "tmp", "runtime"}) fs::create_directories(path_ / dir);
        // The XDG convention wants the runtime folder open to its owner alone, while
        // create_directories leaves the mode to the umask.
        fs::permissions(path_ / "runtime", fs::perms::owner_all);
    }
    ~Root() {
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing out of a destructor, which
        // would end the process.
        fs::remove_all(path_, ignored);
    }
    std::vector<std::string> env() const {
        return {"HOME=" + (path_ / "home").string(),
                "XDG_DATA_HOME=" + (path_ / "data").string(),
                "TMPDIR=" + (path_ / "tmp").string(),
                "XDG_RUNTIME_DIR=" + (path_ / "runtime").string(),
                "PATH=/usr/bin:/bin",
                "NO_COLOR=1",
                "QUORVANE_OPENER=/bin/true"};
    }

private:
    fs::path path_;
};

// The nodes, edges and other graph parts travel as JSON text inside JSON strings, hence the
// escaped quotes. nodeCount has to agree with the two nodes spelled out in nodesJson.
std::string small_record_args() {
    return std::string(R"({"record":{"id":")") + kProjectId +
           R"(","name":"Bench","projectType":"storyboard","createdAt":1,"updatedAt":1,"nodeCount":2,)"
           R"("nodesJson":"[{\"id\":\"a\",\"type\":\"text\",\"position\":{\"x\":0,\"y\":0},\"data\":{\"text\":\"hello\"}},)"
           R"({\"id\":\"b\",\"type\":\"text\",\"position\":{\"x\":1,\"y\":1},\"data\":{\"text\":\"world\"}}]",)"
           R"("edgesJson":"[]","viewportJson":"{}","historyJson":"{}","colorLabelsJson":"{}"}})";
}

struct Call {
    std::string command;
    std::string args;
};

Call call_for(int which) {
    if (which == 0) return {"frontend_ready", "{}"};
    return {"get_project_record", std::string(R"({"projectId":")") + kProjectId + "\"}"};
}

// The application serving its bridge.
class BridgeApp {
public:
    BridgeApp() : child_({QUORVANE_BINARY}, root_.env()) {
        const auto line = child_.read_line(std::chrono::seconds(30));
        constexpr std::string_view kPrefix = "Quorvane core running at http://127.0.0.1:";
        if (!line || !line->starts_with(kPrefix)) throw std::runtime_error("the application did not start");
        // A line ending in ":4100/?token=abc" gives port 4100, the text between prefix and mark,
        // and token "abc", which starts 8 characters after the mark because "/?token=" is 8 long.
        const auto mark = line->find("/?token=");
        port_ = std::stoi(line->substr(kPrefix.size(), mark - kPrefix.size()));
        token_ = line->substr(mark + 8);
        // connect() reads port_ and token_, so both must be set by now. The record saved here is
        // the one that get_project_record asks for later.
        auto client = connect();
        auto saved = client->Post("/ipc/upsert_project_record", small_record_args(), "application/json");
        if (!saved || saved->status != 200) throw std::runtime_error("seeding the project failed");
    }
    ~BridgeApp() {
        ::kill(child_.pid(), SIGTERM);
        (void)child_.wait(std::chrono::seconds(30));
    }
    std::unique_ptr<httplib::Client> connect() const {
        auto client = std::make_unique<httplib::Client>("127.0.0.1", port_);
        client->set_keep_alive(true);
        client->set_tcp_nodelay(true);  // as a browser does
        client->set_read_timeout(60, 0);
        client->set_bearer_token_auth(token_);
        return client;
    }

private:
    // Declared before child_ because env() is needed to start the child. Members go in reverse
    // order, so the folder is removed after the child object is gone.
    Root root_;
    Child child_;
    int port_ = 0;
    std::string token_;
};

// One `--stdio` session shared by every client: lines go out under a lock,
// one reader hands each answer to the call with its id.
class StdioApp {
public:
    StdioApp() : child_({QUORVANE_BINARY, "--stdio"}, root_.env()) {
        // The reader has to run before the first call(), which blocks until the reader hands it an
        // answer.
        reader_ = std::thread([this] { read_answers(); });
        if (call({"upsert_project_record", small_record_args()}).find("\"ok\":true") == std::string::npos)
            throw std::runtime_error("seeding the project failed");
    }
    ~StdioApp() {
        // Input is closed first, then the child is waited for, and the join comes last because the
        // reader leaves its loop only when read_line yields no line.
        child_.close_input();
        (void)child_.wait(std::chrono::seconds(30));
        reader_.join();
    }
    std::string call(const Call& c) {
        std::promise<std::string> answer;
        auto future = answer.get_future();
        const long id = next_id_++;
        {
            std::lock_guard lock(waiting_mutex_);
            // Registered before the line is written; otherwise a quick answer could reach the
            // reader while its id is still unknown and be dropped.
            waiting_.emplace(id, std::move(answer));
        }
        const std::string line =
            "{\"id\":" + std::to_string(id) + ",\"cmd\":\"" + c.command + "\",\"args\":" + c.args + "}\n";
        {
            // Keeps the lines of concurrent callers whole. It is a separate lock from
            // waiting_mutex_, so the reader can deliver answers while a write is in progress.
            std::lock_guard lock(write_mutex_);
            child_.write(line);
        }
        return future.get();
    }

private:
    void read_answers() {
        constexpr std::string_view kIdMark = "{\"id\":";
        while (auto line = child_.read_line(std::chrono::hours(1))) {
            if (!line->starts_with(kIdMark)) continue;  // events
            // strtol stops at the first character that is not a digit, so a line starting
            // {"id":17, gives 17.
            const long id = std::strtol(line->c_str() + kIdMark.size(), nullptr, 10);
            std::lock_guard lock(waiting_mutex_);
            auto found = waiting_.find(id);
            if (found == waiting_.end()) continue;
            found->second.set_value(std::move(*line));
            waiting_.erase(found);
        }
        std::lock_guard lock(waiting_mutex_);
        // Frees callers still blocked in future.get(). The text lacks "ok":true, so they count it
        // as a failed call.
        for (auto& [id, answer] : waiting_) answer.set_value("<no answer>");
        waiting_.clear();
    }

    Root root_;
    Child child_;
    std::atomic<long> next_id_ = 1;
    std::mutex write_mutex_;
    std::mutex waiting_mutex_;
    std::map<long, std::promise<std::string>> waiting_;
    std::thread reader_;
};

// Started once, on first use, and shared by every run of the same transport.
BridgeApp& bridge_app() {
    // Initialisation of a function static is thread-safe: when 64 threads arrive together, one
    // starts the application and the others wait for it.
    static BridgeApp app;
    return app;
}
StdioApp& stdio_app() {
    static StdioApp app;
    return app;
}

void BM_Bridge(benchmark::State& state) {
    const Call call = call_for(static_cast<int>(state.range(0)));
    // Made before the loop, so starting the application and creating the client stay out of the
    // measured time.
    auto client = bridge_app().connect();
    for (auto _ : state) {
        auto answer = client->Post("/ipc/" + call.command, call.args, "application/json");
        if (!answer || answer->status != 200) {
            state.SkipWithError("a bridge call failed");
            break;
        }
        benchmark::DoNotOptimize(answer->body);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Stdio(benchmark::State& state) {
    const Call call = call_for(static_cast<int>(state.range(0)));
    auto& app = stdio_app();
    for (auto _ : state) {
        const std::string answer = app.call(call);
        if (answer.find("\"ok\":true") == std::string::npos) {
            state.SkipWithError("a stdio call failed");
            break;
        }
        benchmark::DoNotOptimize(answer);
    }
    state.SetItemsProcessed(state.iterations());
}

// Argument 0: frontend_ready; 1: reading the small project.
BENCHMARK(BM_Bridge)->ArgName("read")->Arg(0)->Arg(1)->Threads(1)->Threads(64)->UseRealTime();
BENCHMARK(BM_Stdio)->ArgName("read")->Arg(0)->Arg(1)->Threads(1)->Threads(64)->UseRealTime();

}  // namespace
