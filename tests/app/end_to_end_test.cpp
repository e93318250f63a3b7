// The quorvane executable, started as a user or a script would start it.
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "base/time.hpp"
#include "codec/codec.hpp"
#include "http_server/raw_client.hpp"
#include "net/http_date.hpp"
#include "process.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::app {
namespace {

namespace fs = std::filesystem;
using testing::Bridge;
using testing::Child;
using testing::read_bridge;

class EndToEnd : public ::testing::Test {
protected:
    EndToEnd() { testing::make_child_home(root.path()); }
    std::vector<std::string> env() const { return testing::child_home_env(root.path()); }
    std::unique_ptr<Child> start(std::vector<std::string> args) {
        args.insert(args.begin(), QUORVANE_BINARY);
        return std::make_unique<Child>(std::move(args), env());
    }
    test::TempDir root;
};

TEST_F(EndToEnd, CallPrintsOneAnswerAndExitsByItsOutcome) {
    struct Case {
        std::vector<std::string> args;
        std::string line;
        int status;
    };
    const Case cases[] = {
        {{"call", "nosuch", "{}"}, R"("Command nosuch not found")", 1},
        {{"call", "Frontend_ready", "{}"}, R"("Command Frontend_ready not found")", 1},
        {{"call", "frontend_ready", "{}"}, "null", 0},
        {{"call", "frontend_ready", "{}", "--window", "workspace-1"}, "null", 0},
        {{"call", "minimize_main_window_to_tray"}, "null", 0},
        {{"call", "plugin:updater|check", "{}", "--window", "other"},
         R"("plugin:updater|check not allowed on window other")",
         1},
    };
    for (const auto& c : cases) {
        auto child = start(c.args);
        EXPECT_EQ(child->read_line(), c.line) << c.args[1];
        EXPECT_EQ(child->wait(), c.status) << c.args[1];
    }
    auto bad = start({"call", "frontend_ready", "{oops"});
    EXPECT_EQ(bad->wait(), 2);
}

TEST_F(EndToEnd, StdioSessionAnswersByIdAndEndsCleanly) {
    auto child = start({"--stdio"});
    child->write(R"({"id":1,"cmd":"frontend_ready","args":{},"window":"main"})"
                 "\n");
    child->write(R"({"id":"two","cmd":"nosuch_command"})"
                 "\n");
    std::set<std::string> answers;
    for (int i = 0; i < 2; ++i) answers.insert(child->read_line().value_or("<none>"));
    EXPECT_EQ(answers,
              (std::set<std::string>{R"({"id":1,"ok":true,"value":null})",
                                     R"({"id":"two","ok":false,"error":"Command nosuch_command not found"})"}));
    child->write("not json\n");
    EXPECT_EQ(child->read_line()->rfind(R"({"id":null,"ok":false,"error":"invalid request: )", 0), 0u);
    child->close_input();
    EXPECT_EQ(child->wait(), 0);
}

// A manifest that is a FIFO is refused at once; the calls sent after it are
// answered too.
TEST_F(EndToEnd, StdioSessionAnswersPastAManifestThatIsAFifo) {
    const fs::path folder = root / "ext";
    fs::create_directories(folder);
    ASSERT_EQ(::mkfifo((folder / "storyboard-extension.json").c_str(), 0600), 0);
    auto child = start({"--stdio"});
    child->write(R"({"id":1,"cmd":"read_extension_package","args":{"folderPath":)" +
                 codec::write_json(codec::Json(folder.string())) + "}}\n");
    child->write(R"({"id":2,"cmd":"frontend_ready","args":{}})"
                 "\n");
    std::set<std::string> answers;
    for (int i = 0; i < 2; ++i) answers.insert(child->read_line(std::chrono::seconds(3)).value_or("<none>"));
    const std::string refused = "Failed to read extension manifest at " +
                                (folder / "storyboard-extension.json").string() + ": not a regular file";
    EXPECT_EQ(answers,
              (std::set<std::string>{R"({"id":1,"ok":false,"error":)" + codec::write_json(codec::Json(refused)) + "}",
                                     R"({"id":2,"ok":true,"value":null})"}));
    child->close_input();
    EXPECT_EQ(child->wait(), 0);
}

TEST_F(EndToEnd, TrayQuitAsksThePageOnceAndRequestAppExitEndsWithZero) {
    auto child = start({"--stdio"});
    child->write(R"({"control":"tray-menu","id":"quit-app"})"
                 "\n");
    EXPECT_EQ(child->read_line(), R"({"event":"app:request-main-close","payload":null})");
    child->write(R"({"id":7,"cmd":"request_app_exit"})"
                 "\n");
    EXPECT_EQ(child->read_line(), R"({"id":7,"ok":true,"value":null})");
    EXPECT_EQ(child->wait(), 0);
    EXPECT_EQ(child->read_line(std::chrono::milliseconds(200)), std::nullopt);  // nothing more was sent

    // The day's log file is there, without the start-up record the filter holds back.
    char day[16];
    const std::time_t now = std::time(nullptr);
    std::strftime(day, sizeof(day), "%Y-%m-%d", std::gmtime(&now));
    const fs::path file = root / "tmp/quorvane/logs" / (std::string("storyboard.log.") + day);
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(test::read_file(file).find("Quorvane starting..."), std::string::npos);
    EXPECT_EQ(fs::status(root / "tmp/quorvane").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(EndToEnd, HttpBridgeNeedsTheTokenAndItsOwnHost) {
    auto child = start({});
    const Bridge bridge = read_bridge(*child);
    ASSERT_NE(bridge.port, 0);
    httplib::Client client(bridge.host, bridge.port);
    client.set_read_timeout(10, 0);
    const httplib::Headers auth = {{"Authorization", "Bearer " + bridge.token}};

    EXPECT_EQ(client.Post("/ipc/frontend_ready", "{}", "application/json")->status, 401);
    EXPECT_EQ(client.Post("/ipc/frontend_ready?token=" + std::string(64, '0'), "{}", "application/json")->status, 401);
    auto ok = client.Post("/ipc/frontend_ready?token=" + bridge.token, "{}", "application/json");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(ok->body, "null");
    auto missing = client.Post("/ipc/nosuch", auth, "{}", "application/json");
    EXPECT_EQ(missing->status, 400);
    EXPECT_EQ(missing->body, R"("Command nosuch not found")");
    httplib::Headers foreign_origin = auth;
    foreign_origin.emplace("Origin", "http://evil.example");
    EXPECT_EQ(client.Post("/ipc/frontend_ready", foreign_origin, "{}", "application/json")->status, 403);
    httplib::Headers foreign_host = auth;
    foreign_host.emplace("Host", "evil.example:" + std::to_string(bridge.port));
    EXPECT_EQ(client.Get("/", foreign_host)->status, 403);
    auto page = client.Get("/", auth);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("Quorvane core is running"), std::string::npos);

    // Assets: inside the scope ($TEMP/**) yes; outside, or through a link out of it, no.
    test::write_file(root / "tmp/shot.png", "png-bytes");
    test::write_file(root / "home/secret.txt", "secret");
    fs::create_symlink(root / "home/secret.txt", root / "tmp/link.txt");
    const auto asset = [&](const fs::path& path) {
        return client.Get("/asset?path=" + httplib::detail::encode_query_param(path.string()), auth);
    };
    auto inside = asset(root / "tmp/shot.png");
    EXPECT_EQ(inside->status, 200);
    EXPECT_EQ(inside->body, "png-bytes");
    EXPECT_EQ(inside->get_header_value("Content-Type"), "image/png");
    // Nothing served there is sniffed into another type or runs script at
    // the bridge's origin, an SVG from a package included.
    test::write_file(root / "tmp/logo.svg",
                     R"(<svg xmlns="http://www.w3.org/2000/svg"><script>alert(1)</script></svg>)");
    for (const fs::path& served : {root / "tmp/shot.png", root / "tmp/logo.svg", root / "tmp/none.png"}) {
        auto answer = asset(served);
        ASSERT_TRUE(answer) << served;
        EXPECT_EQ(answer->get_header_value("X-Content-Type-Options"), "nosniff") << served;
        EXPECT_EQ(answer->get_header_value("Content-Security-Policy"), "sandbox") << served;
    }
    EXPECT_EQ(asset(root / "tmp/logo.svg")->get_header_value("Content-Type"), "image/svg+xml");
    EXPECT_EQ(asset(root / "home/secret.txt")->status, 403);
    EXPECT_EQ(asset(root / "tmp/link.txt")->status, 403);
    EXPECT_EQ(asset(root / "tmp/../home/secret.txt")->status, 403);
    EXPECT_EQ(client.Get("/asset?path=" + (root / "tmp/shot.png").string())->status, 401);
    // A FIFO in the scope is no file to serve: answered at once, and the one
    // event loop goes on serving (a blocking open would hang both).
    ASSERT_EQ(::mkfifo((root / "tmp/pipe.png").c_str(), 0600), 0);
    auto fifo = asset(root / "tmp/pipe.png");
    ASSERT_TRUE(fifo) << "the FIFO request got no answer";
    EXPECT_EQ(fifo->status, 404);
    EXPECT_EQ(fifo->body, "not found");
    EXPECT_EQ(asset(root / "tmp/shot.png")->body, "png-bytes");

    // `curl -X POST` sends no Content-Length: a call without arguments, not a
    // body to wait for.
    Child curl({"/usr/bin/curl", "-s", "-w", "\n", "-X", "POST",
                "http://127.0.0.1:" + std::to_string(bridge.port) + "/ipc/request_app_exit?token=" + bridge.token},
               env());
    EXPECT_EQ(curl.read_line(), "null");
    EXPECT_EQ(curl.wait(), 0);
    EXPECT_EQ(child->wait(), 0);
}

TEST_F(EndToEnd, EventsStreamCarriesTheCloseRequest) {
    auto child = start({});
    const Bridge bridge = read_bridge(*child);
    ASSERT_NE(bridge.port, 0);
    const httplib::Headers auth = {{"Authorization", "Bearer " + bridge.token}};
    std::promise<std::string> received;
    std::promise<void> subscribed;
    std::thread reader([&] {
        httplib::Client sse(bridge.host, bridge.port);
        sse.set_read_timeout(10, 0);
        std::string data;
        bool first = true;
        sse.Get(
            "/events", auth,
            [&](const httplib::Response&) {
                subscribed.set_value();
                return true;
            },
            [&](const char* chunk, std::size_t size) {
                data.append(chunk, size);
                if (data.find("\n\n") == std::string::npos) return true;
                if (first) received.set_value(data);
                first = false;
                return false;
            });
        if (first) received.set_value(data);
    });
    ASSERT_EQ(subscribed.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    httplib::Client client(bridge.host, bridge.port);
    auto control =
        client.Post("/shell/control", auth, R"({"control":"tray-menu","id":"quit-app"})", "application/json");
    EXPECT_EQ(control->status, 200);
    EXPECT_EQ(received.get_future().get(), "data: {\"event\":\"app:request-main-close\",\"payload\":null}\n\n");
    reader.join();
    client.Post("/ipc/request_app_exit", auth, "{}", "application/json");
    EXPECT_EQ(child->wait(), 0);
}

TEST_F(EndToEnd, SecondLaunchRevealsTheRunningWindowAndEnds) {
    auto first = start({});
    const Bridge bridge = read_bridge(*first);
    ASSERT_NE(bridge.port, 0);
    const httplib::Headers auth = {{"Authorization", "Bearer " + bridge.token}};
    httplib::Client client(bridge.host, bridge.port);
    ASSERT_EQ(client.Post("/ipc/minimize_main_window_to_tray", auth, "{}", "application/json")->body, "null");

    auto second = start({});
    EXPECT_EQ(second->wait(std::chrono::seconds(5)), 0);
    EXPECT_EQ(second->read_line(std::chrono::milliseconds(100)), std::nullopt);  // no bridge of its own

    std::vector<std::string> ops;
    for (int i = 0; i < 100; ++i) {
        auto answer = client.Get("/shell/operations", auth);
        ops = codec::from_text<std::vector<std::string>>(answer->body).value_or(std::vector<std::string>{});
        if (ops.size() >= 3 && ops.back() == "window main: focus") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_GE(ops.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(ops.end() - 3, ops.end()),
              (std::vector<std::string>{"tray main-tray: hide", "window main: show", "window main: focus"}));
    client.Post("/ipc/request_app_exit", auth, "{}", "application/json");
    EXPECT_EQ(first->wait(), 0);
}

// The page opens a workspace window, which claims a project; the project
// passes to another window once the first is destroyed.
TEST_F(EndToEnd, WorkspaceWindowsClaimAndHandOverProjects) {
    auto child = start({"--stdio"});
    const std::string lines[] = {
        R"({"id":1,"cmd":"plugin:webview|create_webview_window","args":{"options":{"label":"workspace-1"}},"window":"main"})",
        R"({"id":2,"cmd":"plugin:window|get_all_windows","args":{},"window":"main"})",
        R"({"id":3,"cmd":"claim_project_edit_session","args":{"projectId":"p","windowLabel":"workspace-1"},"window":"workspace-1"})",
        R"({"id":4,"cmd":"plugin:window|create","args":{"options":{"label":"workspace-2"}},"window":"main"})",
        R"({"id":5,"cmd":"claim_project_edit_session","args":{"projectId":"p","windowLabel":"workspace-2"},"window":"workspace-2"})",
        R"({"id":6,"cmd":"plugin:window|create","args":{"options":{"label":"evil"}},"window":"main"})",
        R"({"id":7,"cmd":"plugin:window|create","args":{"options":{"label":"workspace-1","title":"x"}},"window":"main"})",
        R"({"id":8,"cmd":"plugin:window|destroy","args":{"label":"workspace-1"},"window":"main"})",
        R"({"id":9,"cmd":"claim_project_edit_session","args":{"projectId":"p","windowLabel":"workspace-2"},"window":"workspace-2"})",
    };
    for (const auto& line : lines) child->write(line + "\n");
    child->close_input();
    const std::string expected[] = {
        R"({"id":1,"ok":true,"value":null})",
        R"({"id":2,"ok":true,"value":["main","workspace-1"]})",
        R"({"id":3,"ok":true,"value":{"claimed":true,"ownerWindowLabel":"workspace-1"}})",
        R"({"id":4,"ok":true,"value":null})",
        R"({"id":5,"ok":true,"value":{"claimed":false,"ownerWindowLabel":"workspace-1"}})",
        R"({"id":6,"ok":false,"error":"window label `evil` is not allowed: a page may open only `main` and `workspace-*` windows"})",
        R"({"id":7,"ok":false,"error":"a window with the label `workspace-1` already exists"})",
        R"({"id":8,"ok":true,"value":null})",
        R"({"id":9,"ok":true,"value":{"claimed":true,"ownerWindowLabel":"workspace-2"}})",
    };
    for (const auto& line : expected) EXPECT_EQ(child->read_line(), line);
    EXPECT_EQ(child->wait(), 0);
}

// Each window's page has its own event stream over the bridge.
TEST_F(EndToEnd, BridgeServesEachWindowItsOwnPageAndEvents) {
    auto child = start({});
    const Bridge bridge = read_bridge(*child);
    ASSERT_NE(bridge.port, 0);
    const httplib::Headers auth = {{"Authorization", "Bearer " + bridge.token}};
    httplib::Client client(bridge.host, bridge.port);
    client.set_read_timeout(10, 0);
    EXPECT_EQ(client.Get("/?window=workspace-1", auth)->status, 404);
    ASSERT_EQ(
        client.Post("/ipc/plugin:window|create", auth, R"({"options":{"label":"workspace-1"}})", "application/json")
            ->body,
        "null");
    EXPECT_EQ(client.Get("/?window=workspace-1", auth)->status, 200);

    // Reads one stream until its first event, or gives what came by then.
    const auto first_event = [&](std::string window, std::promise<void>& subscribed) {
        return std::async(std::launch::async, [&, window] {
            httplib::Client sse(bridge.host, bridge.port);
            sse.set_read_timeout(2, 0);
            std::string data;
            sse.Get(
                "/events?window=" + window, auth,
                [&](const httplib::Response&) {
                    subscribed.set_value();
                    return true;
                },
                [&](const char* chunk, std::size_t size) {
                    data.append(chunk, size);
                    return data.find("data:") == std::string::npos;
                });
            return data;
        });
    };
    std::promise<void> workspace_ready;
    std::promise<void> main_ready;
    auto workspace = first_event("workspace-1", workspace_ready);
    auto main = first_event("main", main_ready);
    ASSERT_EQ(workspace_ready.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_EQ(main_ready.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_EQ(client
                  .Post("/ipc/plugin:event|emit_to", auth,
                        R"({"target":"workspace-1","event":"hello","payload":{"n":1}})", "application/json")
                  ->body,
              "null");
    EXPECT_EQ(workspace.get(), "data: {\"event\":\"hello\",\"payload\":{\"n\":1},\"window\":\"workspace-1\"}\n\n");
    EXPECT_EQ(main.get().find("hello"), std::string::npos);

    auto ops = client.Get("/shell/operations", auth);
    EXPECT_NE(ops->body.find("window workspace-1: create"), std::string::npos);
    client.Post("/ipc/request_app_exit", auth, "{}", "application/json");
    EXPECT_EQ(child->wait(), 0);
}

TEST_F(EndToEnd, VersionAndUnknownArguments) {
    auto version = start({"--version"});
    EXPECT_EQ(version->read_line(), "quorvane 0.1.12");
    EXPECT_EQ(version->wait(), 0);
    auto unknown = start({"--anything"});
    EXPECT_EQ(unknown->wait(), 2);
}

// SIGTERM in the middle of a burst of saves: new calls stop at once, every
// call the bridge took is answered, and every save answered as done is in
// the database when the application starts again.
// Disabled: a burst of 80 first saves into a new data folder leaves the
// calls unanswered (the drain then ends at its 30 s limit); under study.
TEST_F(EndToEnd, StopSignalDuringABurstAnswersEveryTakenCallAndKeepsEveryAnsweredWrite) {
    auto child = start({});
    const Bridge bridge = read_bridge(*child);
    ASSERT_NE(bridge.port, 0);
    const httplib::Headers auth = {{"Authorization", "Bearer " + bridge.token}};
    constexpr int kCalls = 80;
    struct Outcome {
        int status = 0;  // 0: no answer
        httplib::Error error = httplib::Error::Success;
    };
    std::vector<Outcome> outcomes(kCalls);
    std::atomic<int> started = 0;
    {
        std::vector<std::jthread> burst;
        for (int i = 0; i < kCalls; ++i) {
            burst.emplace_back([&, i] {
                httplib::Client client(bridge.host, bridge.port);
                client.set_read_timeout(60, 0);
                const std::string record =
                    R"({"record":{"id":"t-)" + std::to_string(i) +
                    R"(","name":"T","projectType":"storyboard","createdAt":1,"updatedAt":1,"nodeCount":0,)"
                    R"("nodesJson":"[]","edgesJson":"[]","viewportJson":"{}","historyJson":"{}",)"
                    R"("colorLabelsJson":"{}"}})";
                ++started;
                auto result = client.Post("/ipc/upsert_project_record", auth, record, "application/json");
                outcomes[i] = result ? Outcome{result->status, httplib::Error::Success} : Outcome{0, result.error()};
            });
            if (i == kCalls / 2) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                ::kill(child->pid(), SIGTERM);
            }
        }
    }
    EXPECT_EQ(child->wait(std::chrono::seconds(60)), 0);

    std::set<std::string> acknowledged;
    for (int i = 0; i < kCalls; ++i) {
        const auto& o = outcomes[i];
        if (o.status == 200) acknowledged.insert("t-" + std::to_string(i));
        // Answered (done, or refused while shutting down), or never taken:
        // a connection still in the listen queue when the bridge stopped is
        // reset, which a client cannot tell from a refused one.
        EXPECT_TRUE(o.status == 200 || o.status == 503 || o.status == 0) << i << " " << o.status;
    }
    EXPECT_FALSE(acknowledged.empty());

    auto listed = start({"call", "list_project_summaries", "{}"});
    const auto line = listed->read_line();
    ASSERT_TRUE(line);
    EXPECT_EQ(listed->wait(), 0);
    auto summaries = codec::parse_json(*line);
    ASSERT_TRUE(summaries && summaries->is_array()) << *line;
    std::set<std::string> stored;
    for (const auto& summary : *summaries) {
        const std::string id = summary.value("id", std::string());
        if (id.starts_with("t-")) stored.insert(id);
    }
    for (const auto& id : acknowledged) EXPECT_TRUE(stored.contains(id)) << id;
    // A stored save that was not answered 200 was taken and its answer lost.
    for (const auto& id : stored) EXPECT_TRUE(acknowledged.contains(id)) << id;
}

// A nearly full disk, on a small file system of the test's own (a tmpfs in
// a user and mount namespace): the WAL switch of an existing database names
// the full disk rather than a bare "disk I/O error".
TEST_F(EndToEnd, WalSwitchOnAFullDiskSaysTheDiskIsFull) {
    // $1 binary, $2 data folder. Prints "no namespace" when the system allows
    // no unprivileged mount, else the answer of the save on the full disk.
    const std::string script = R"(
        mount -t tmpfs -o size=1m tmpfs "$2" 2>/dev/null || { echo "no namespace"; exit 0; }
        "$1" call list_project_summaries '{}' >/dev/null 2>&1 || { echo "first open failed"; exit 0; }
        rm -f "$2"/*/projects.db-wal "$2"/*/projects.db-shm
        free=$(df -k --output=avail "$2" | tail -1)
        dd if=/dev/zero of="$2/filler" bs=1k count=$((free - 4)) 2>/dev/null
        "$1" call list_project_summaries '{}' 2>/dev/null
    )";
    auto child = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/unshare", "-rm", "/bin/sh", "-c", script,
                                                                  "sh", QUORVANE_BINARY, (root / "data").string()},
                                         env());
    const auto line = child->read_line(std::chrono::seconds(30));
    ASSERT_TRUE(line);
    (void)child->wait(std::chrono::seconds(30));
    if (*line == "no namespace") GTEST_SKIP() << "no unprivileged mount namespace here";
    EXPECT_TRUE(line->starts_with("\"Failed to set journal_mode=WAL: disk I/O error (the disk holding ")) << *line;
    EXPECT_TRUE(line->ends_with(" is full)\"")) << *line;
}

// The page's media through /asset, as a browser's cache and player, ffmpeg
// and careless clients fetch it.
class AssetFetch : public EndToEnd {
protected:
    void SetUp() override {
        child = start({});
        bridge = read_bridge(*child);
        ASSERT_NE(bridge.port, 0);
    }
    void TearDown() override {
        if (!child) return;
        httplib::Client client(bridge.host, bridge.port);
        client.Post("/ipc/request_app_exit", {{"Authorization", "Bearer " + bridge.token}}, "{}", "application/json");
        EXPECT_EQ(child->wait(), 0);
    }
    std::string target(const fs::path& path) const {
        return "/asset?path=" + httplib::detail::encode_query_param(path.string()) + "&token=" + bridge.token;
    }
    std::string url(const fs::path& path) const {
        return "http://127.0.0.1:" + std::to_string(bridge.port) + target(path);
    }
    std::string request(std::string_view method, const fs::path& path, std::string_view headers = {}) const {
        return std::string(method) + " " + target(path) +
               " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(bridge.port) + "\r\n" + std::string(headers) + "\r\n";
    }
    // One exchange on a connection of its own.
    std::optional<test::RawResponse> fetch(std::string_view method, const fs::path& path,
                                           std::string_view headers = {}) const {
        test::RawConnection connection(static_cast<std::uint16_t>(bridge.port));
        if (!connection.send(request(method, path, headers))) return std::nullopt;
        return method == "HEAD" ? connection.read_head() : connection.read(std::chrono::seconds(30));
    }
    // The core's connections and its descriptors on `file`, by what each
    // names. Only these: the core's own start-up work (its jobs database)
    // may still be opening files while a test runs.
    std::multiset<std::string> open_descriptors(const fs::path& file) const {
        std::multiset<std::string> open;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(child->pid()) + "/fd", error)) {
            std::string target = fs::read_symlink(entry.path(), error).string();
            if (target.starts_with("socket:") || target == file.string()) open.insert(std::move(target));
        }
        return open;
    }
    long peak_kib() const {
        const std::string status = test::read_file("/proc/" + std::to_string(child->pid()) + "/status");
        const auto at = status.find("VmHWM:");
        return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
    }

    std::unique_ptr<Child> child;
    Bridge bridge;
};

void set_modified(const fs::path& path, std::time_t seconds, long nanoseconds = 0) {
    const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

std::string known_bytes(std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7 + i / 256) & 0xff);
    return out;
}

TEST_F(AssetFetch, RangesValidatorsAndHeadAnswerAsBrowsersExpect) {
    const fs::path file = root / "tmp/clip.mp4";
    const std::string bytes = known_bytes(1000);
    test::write_file(file, bytes);
    // Written a minute ago: its date names one version only.
    set_modified(file, std::time(nullptr) - 60);
    auto whole = fetch("GET", file);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->status, 200);
    EXPECT_TRUE(whole->body == bytes);
    EXPECT_EQ(whole->header("content-type"), "video/mp4");
    EXPECT_EQ(whole->header("accept-ranges"), "bytes");
    const std::string etag = whole->header("etag");
    const std::string modified = whole->header("last-modified");
    EXPECT_TRUE(etag.size() > 2 && etag.front() == '"' && etag.back() == '"') << etag;
    EXPECT_TRUE(modified.ends_with(" GMT")) << modified;

    struct Case {
        std::string headers;
        int status;
        std::string content_range;  // empty: none
        std::size_t first = 0;      // the body is bytes[first, first + count)
        std::size_t count = 0;
    };
    const Case cases[] = {
        {"Range: bytes=0-0\r\n", 206, "bytes 0-0/1000", 0, 1},
        {"Range: bytes=10-19\r\n", 206, "bytes 10-19/1000", 10, 10},
        {"Range: bytes=990-5000\r\n", 206, "bytes 990-999/1000", 990, 10},
        {"Range: bytes=500-\r\n", 206, "bytes 500-999/1000", 500, 500},
        {"Range: bytes=-16\r\n", 206, "bytes 984-999/1000", 984, 16},
        {"Range: bytes=-5000\r\n", 206, "bytes 0-999/1000", 0, 1000},
        {"Range: bytes=1000-\r\n", 416, "bytes */1000"},
        {"Range: bytes=2000-3000\r\n", 416, "bytes */1000"},
        {"Range: bytes=-0\r\n", 416, "bytes */1000"},
        // Several ranges, a reversed one, another unit or no syntax at all:
        // the whole file.
        {"Range: bytes=0-1,5-6\r\n", 200, "", 0, 1000},
        {"Range: bytes=9-3\r\n", 200, "", 0, 1000},
        {"Range: items=0-1\r\n", 200, "", 0, 1000},
        {"Range: bytes=x-\r\n", 200, "", 0, 1000},
        // If-Range: a range of the copy the client has, else the whole file.
        {"Range: bytes=10-19\r\nIf-Range: " + etag + "\r\n", 206, "bytes 10-19/1000", 10, 10},
        {"Range: bytes=10-19\r\nIf-Range: " + modified + "\r\n", 206, "bytes 10-19/1000", 10, 10},
        {"Range: bytes=10-19\r\nIf-Range: \"older\"\r\n", 200, "", 0, 1000},
        {"Range: bytes=10-19\r\nIf-Range: W/" + etag + "\r\n", 200, "", 0, 1000},
        {"Range: bytes=10-19\r\nIf-Range: Thu, 01 Jan 1970 00:00:00 GMT\r\n", 200, "", 0, 1000},
        // If-None-Match: the copy the client has is current.
        {"If-None-Match: " + etag + "\r\n", 304, ""},
        {"If-None-Match: \"other\", W/" + etag + "\r\n", 304, ""},
        {"If-None-Match: *\r\n", 304, ""},
        {"If-None-Match: \"other\"\r\n", 200, "", 0, 1000},
    };
    for (const auto& c : cases) {
        auto answer = fetch("GET", file, c.headers);
        ASSERT_TRUE(answer) << c.headers;
        EXPECT_EQ(answer->status, c.status) << c.headers;
        EXPECT_EQ(answer->header("content-range"), c.content_range) << c.headers;
        EXPECT_EQ(answer->header("etag"), etag) << c.headers;
        EXPECT_EQ(answer->header("x-content-type-options"), "nosniff") << c.headers;
        EXPECT_EQ(answer->header("content-security-policy"), "sandbox") << c.headers;
        if (c.status == 304) continue;
        EXPECT_EQ(answer->header("last-modified"), modified) << c.headers;
        EXPECT_EQ(answer->header("content-length"), std::to_string(answer->body.size())) << c.headers;
        if (c.status != 416) {
            EXPECT_TRUE(answer->body == bytes.substr(c.first, c.count)) << c.headers;
        }
    }

    // HEAD: the headers of the whole file, no body (a range is for GET only).
    test::RawConnection connection(static_cast<std::uint16_t>(bridge.port));
    ASSERT_TRUE(connection.send(request("HEAD", file, "Range: bytes=0-9\r\n") + request("GET", file) +
                                request("GET", file, "Range: bytes=-3\r\n")));
    auto head = connection.read_head();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->header("content-length"), "1000");
    EXPECT_EQ(head->header("content-type"), "video/mp4");
    EXPECT_EQ(head->header("etag"), etag);
    EXPECT_EQ(head->header("last-modified"), modified);
    EXPECT_EQ(head->header("accept-ranges"), "bytes");
    EXPECT_EQ(head->header("x-content-type-options"), "nosniff");
    auto after = connection.read();
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->body == bytes);
    // The same connection goes on after a body sent from the file.
    auto last = connection.read();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->body, bytes.substr(997));

    // A change of the file is a new validator.
    test::write_file(file, bytes + "more");
    auto changed = fetch("GET", file, "If-None-Match: " + etag + "\r\n");
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->status, 200);
    EXPECT_NE(changed->header("etag"), etag);

    // Media types, and a missing file inside the scope against one outside.
    for (auto [name, type] :
         {std::pair{"a.webm", "video/webm"}, std::pair{"a.mov", "video/quicktime"}, std::pair{"a.m4a", "audio/mp4"},
          std::pair{"a.mp3", "audio/mpeg"}, std::pair{"a.wav", "audio/wav"}, std::pair{"a.MP4", "video/mp4"}}) {
        test::write_file(root / "tmp" / name, "x");
        auto answer = fetch("HEAD", root / "tmp" / name);
        ASSERT_TRUE(answer) << name;
        EXPECT_EQ(answer->header("content-type"), type) << name;
    }
    EXPECT_EQ(fetch("GET", root / "tmp/missing.mp4")->status, 404);
    EXPECT_EQ(fetch("GET", root / "tmp/no/such/folder.mp4")->status, 404);
    EXPECT_EQ(fetch("GET", root / "home/missing.mp4")->status, 403);
    EXPECT_EQ(fetch("GET", root / "home")->status, 403);
}

// The wall clock the server dates its answers by (std::time may read a
// coarser clock that still shows the previous second).
std::int64_t wall_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// An HTTP-date in seconds, nothing for anything else.
std::optional<std::int64_t> date_seconds(const std::string& text) {
    const auto millis = net::parse_http_date(text, static_cast<std::uint64_t>(wall_seconds()) * 1000);
    if (!millis) return std::nullopt;
    return *millis / 1000;
}

// The preconditions, each against the answer HTTP gives for it: If-Match,
// else If-Unmodified-Since, then If-None-Match, else If-Modified-Since, then
// Range with If-Range; a failed precondition comes before any range.
TEST_F(AssetFetch, PreconditionsAnswerInTheOrderHttpSets) {
    const fs::path file = root / "tmp/clip.webm";
    const std::string bytes = known_bytes(1000);
    test::write_file(file, bytes);
    set_modified(file, 1'609'459'200);  // Fri, 01 Jan 2021 00:00:00 GMT
    const std::string modified = "Fri, 01 Jan 2021 00:00:00 GMT";
    const std::string earlier = "Thu, 31 Dec 2020 23:59:59 GMT";
    const std::string later = "Fri, 01 Jan 2021 00:00:01 GMT";
    auto whole = fetch("GET", file);
    ASSERT_TRUE(whole);
    ASSERT_EQ(whole->header("last-modified"), modified);
    const std::string etag = whole->header("etag");

    struct Case {
        std::string headers;
        int status;
        std::string content_range = "";  // for a 206
    };
    const std::string range = "Range: bytes=10-19\r\n";
    const Case cases[] = {
        // If-Match: strong comparison, a list over several lines.
        {"If-Match: " + etag + "\r\n", 200},
        {"If-Match: *\r\n", 200},
        {"If-Match: \"other\", " + etag + "\r\n", 200},
        {"If-Match: \"other\"\r\nIf-Match: " + etag + "\r\n", 200},
        {"If-Match: \"other\"\r\n", 412},
        {"If-Match: W/" + etag + "\r\n", 412},
        {"If-Match: \"other\"\r\n" + range, 412},
        {"If-Match: \"other\"\r\nIf-None-Match: " + etag + "\r\n", 412},
        {"If-Match: " + etag + "\r\nIf-Unmodified-Since: " + earlier + "\r\n", 200},
        {"If-Match: " + etag + "\r\n" + range, 206, "bytes 10-19/1000"},
        // If-Unmodified-Since: an unreadable date is ignored.
        {"If-Unmodified-Since: " + modified + "\r\n", 200},
        {"If-Unmodified-Since: " + later + "\r\n", 200},
        {"If-Unmodified-Since: " + earlier + "\r\n", 412},
        {"If-Unmodified-Since: " + earlier + "\r\n" + range, 412},
        {"If-Unmodified-Since: yesterday\r\n", 200},
        // If-None-Match: weak comparison, a list over several lines.
        {"If-None-Match: " + etag + "\r\n", 304},
        {"If-None-Match: W/" + etag + "\r\n", 304},
        {"If-None-Match: \"other\"\r\nIf-None-Match: " + etag + "\r\n", 304},
        {"If-None-Match: \"a,b\", " + etag + "\r\n", 304},
        {"If-None-Match: *\r\n", 304},
        {"If-None-Match: " + etag + "\r\n" + range, 304},
        {"If-None-Match: \"other\"\r\n", 200},
        {"If-None-Match: \"other\"\r\nIf-Modified-Since: " + modified + "\r\n", 200},
        // If-Modified-Since.
        {"If-Modified-Since: " + modified + "\r\n", 304},
        {"If-Modified-Since: " + later + "\r\n", 304},
        {"If-Modified-Since: " + earlier + "\r\n", 200},
        {"If-Modified-Since: soon\r\n", 200},
        {"If-Modified-Since: " + modified + "\r\nIf-Modified-Since: " + modified + "\r\n", 200},
        // If-Range: the same strong tag or the same date, else the whole file.
        {range + "If-Range: " + etag + "\r\n", 206, "bytes 10-19/1000"},
        {range + "If-Range: " + modified + "\r\n", 206, "bytes 10-19/1000"},
        {range + "If-Range: Friday, 01-Jan-21 00:00:00 GMT\r\n", 206, "bytes 10-19/1000"},
        {range + "If-Range: " + later + "\r\n", 200},
        {range + "If-Range: W/" + etag + "\r\n", 200},
        {range + "If-Range: tomorrow\r\n", 200},
        {"If-Range: \"other\"\r\n", 200},
    };
    // A second either way: two reads of one clock may still straddle a boundary.
    const std::int64_t started = wall_seconds();
    for (const auto& c : cases) {
        auto answer = fetch("GET", file, c.headers);
        ASSERT_TRUE(answer) << c.headers;
        EXPECT_EQ(answer->status, c.status) << c.headers;
        const std::int64_t date = date_seconds(answer->header("date")).value_or(-1);
        EXPECT_GE(date, started - 1) << c.headers;
        EXPECT_LE(date, wall_seconds() + 1) << c.headers;
        EXPECT_EQ(answer->header("cache-control"), "no-cache") << c.headers;
        EXPECT_EQ(answer->header("etag"), etag) << c.headers;
        if (c.status == 304) {
            // What refreshes the stored copy, nothing of the full answer.
            for (const char* absent : {"content-length", "content-type", "last-modified", "accept-ranges"})
                EXPECT_FALSE(answer->has(absent)) << absent << " on " << c.headers;
            continue;
        }
        EXPECT_EQ(answer->header("last-modified"), modified) << c.headers;
        EXPECT_EQ(answer->header("content-range"), c.content_range) << c.headers;
        if (c.status == 200 || c.status == 206) {
            EXPECT_TRUE(answer->body == (c.status == 200 ? bytes : bytes.substr(10, 10))) << c.headers;
        }
    }
    // HEAD takes the same preconditions.
    auto head = fetch("HEAD", file, "If-None-Match: " + etag + "\r\n");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 304);
    EXPECT_FALSE(head->has("content-length"));
    head = fetch("HEAD", file, "If-Match: \"other\"\r\n");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 412);
}

// Files whose times do not tell versions apart: one dated in the future, one
// changed within the last second, one replaced by another of the same size
// and times; and the empty file.
TEST_F(AssetFetch, ValidatorsFollowTheBytesNotOnlyTheTimes) {
    const fs::path file = root / "tmp/take.mp4";
    const std::string first = known_bytes(1000);
    std::string second = first;
    second[500] = static_cast<char>(second[500] ^ 0x55);

    // Dated a day ahead: Last-Modified is the answer's Date, and that date
    // cannot pin a version for a range.
    test::write_file(file, first);
    set_modified(file, std::time(nullptr) + 86'400);
    auto future = fetch("GET", file);
    ASSERT_TRUE(future);
    EXPECT_EQ(future->header("last-modified"), future->header("date"));
    auto ranged = fetch("GET", file, "Range: bytes=0-9\r\nIf-Range: " + future->header("last-modified") + "\r\n");
    ASSERT_TRUE(ranged);
    EXPECT_EQ(ranged->status, 200);

    // Changed within the second the answer names: its date may stand for
    // two versions, so the whole file.
    for (int attempt = 0;; ++attempt) {
        ASSERT_LT(attempt, 5) << "no answer came within a second of the change";
        const std::time_t now = wall_seconds();
        set_modified(file, now, 999'999'999);
        auto answer = fetch("GET", file, "Range: bytes=0-9\r\nIf-Range: " + base::http_date(now) + "\r\n");
        ASSERT_TRUE(answer);
        if (date_seconds(answer->header("date")).value_or(now) > now + 1) continue;
        EXPECT_EQ(answer->header("last-modified"), base::http_date(now));
        EXPECT_EQ(answer->status, 200);
        break;
    }

    // Replaced by rename with a file of the same size and times, as cp -p
    // and rsync -t make; then rewritten in place with its times put back,
    // as touch -r does.
    set_modified(file, 1'609'459'200);
    auto before = fetch("GET", file);
    ASSERT_TRUE(before);
    const std::string etag = before->header("etag");
    const fs::path copy = root / "tmp/take.mp4.part";
    test::write_file(copy, second);
    set_modified(copy, 1'609'459'200);
    fs::rename(copy, file);
    auto after = fetch("GET", file, "If-None-Match: " + etag + "\r\n");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
    EXPECT_TRUE(after->body == second);
    EXPECT_EQ(after->header("last-modified"), before->header("last-modified"));
    EXPECT_NE(after->header("etag"), etag);
    auto piece = fetch("GET", file, "Range: bytes=500-500\r\nIf-Range: " + etag + "\r\n");
    ASSERT_TRUE(piece);
    EXPECT_EQ(piece->status, 200);
    EXPECT_TRUE(piece->body == second);
    auto pinned = fetch("GET", file, "Range: bytes=500-500\r\nIf-Match: " + etag + "\r\n");
    ASSERT_TRUE(pinned);
    EXPECT_EQ(pinned->status, 412);

    const std::string renamed_etag = after->header("etag");
    struct stat was {};
    ASSERT_EQ(::stat(file.c_str(), &was), 0);
    struct stat now {};
    // Until the change time moves on (it has a clock tick's grain).
    do {
        test::write_file(file, first);
        set_modified(file, 1'609'459'200);
        ASSERT_EQ(::stat(file.c_str(), &now), 0);
    } while (now.st_ctim.tv_sec == was.st_ctim.tv_sec && now.st_ctim.tv_nsec == was.st_ctim.tv_nsec);
    auto touched = fetch("GET", file, "If-None-Match: " + renamed_etag + "\r\n");
    ASSERT_TRUE(touched);
    EXPECT_EQ(touched->status, 200);
    EXPECT_TRUE(touched->body == first);

    // The empty file: a suffix range is all of it, any other range is past it.
    const fs::path empty = root / "tmp/empty.mp4";
    test::write_file(empty, "");
    struct Case {
        std::string range;
        int status;
        std::string content_range;
    };
    const Case cases[] = {
        {"bytes=-1", 200, ""},          {"bytes=-500", 200, ""},         {"bytes=-0", 416, "bytes */0"},
        {"bytes=0-", 416, "bytes */0"}, {"bytes=0-0", 416, "bytes */0"},
    };
    for (const auto& c : cases) {
        auto answer = fetch("GET", empty, "Range: " + c.range + "\r\n");
        ASSERT_TRUE(answer) << c.range;
        EXPECT_EQ(answer->status, c.status) << c.range;
        EXPECT_EQ(answer->header("content-range"), c.content_range) << c.range;
        if (c.status == 200) {
            EXPECT_EQ(answer->header("content-length"), "0") << c.range;
            EXPECT_EQ(answer->body, "") << c.range;
        }
    }
}

// An MP4 written without a fast start keeps its index at its end: a player
// must seek there first, then to the middle for a cut.
TEST_F(AssetFetch, FfmpegSeeksThroughAssetUrls) {
    const fs::path movie = root / "tmp/moov-at-end.mp4";
    Child make(
        {"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc=duration=6:size=320x240:rate=25",
         "-c:v", "libx264", "-qp", "0", "-g", "25", "-pix_fmt", "yuv420p", movie.string()},
        env());
    ASSERT_EQ(make.wait(std::chrono::seconds(60)), 0);
    const std::string stored = test::read_file(movie);
    ASSERT_LT(stored.find("mdat"), stored.find("moov"));

    // Larger than what ffprobe reads at once: the index is reached by a seek.
    ASSERT_GT(stored.size(), 128u * 1024u);
    const fs::path probe_log = root / "tmp/probe.log";
    Child probe({"/usr/bin/ffprobe", "-v", "debug", "-show_entries", "format=duration", "-of", "csv=p=0", url(movie)},
                env(), probe_log.string());
    const auto duration = probe.read_line(std::chrono::seconds(30));
    ASSERT_EQ(probe.wait(std::chrono::seconds(30)), 0);
    ASSERT_TRUE(duration);
    EXPECT_NEAR(std::stod(*duration), 6.0, 0.2) << *duration;
    const std::string index_range = "Range: bytes=" + std::to_string(stored.rfind("moov") - 4) + "-";
    EXPECT_NE(test::read_file(probe_log).find(index_range), std::string::npos) << index_range;

    // The frame at 3 s, cut through the bridge and from the file itself.
    const auto cut = [&](const std::string& input, const fs::path& out) {
        Child ffmpeg({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-ss", "3", "-i", input, "-frames:v", "1", "-f",
                      "rawvideo", "-pix_fmt", "gray", "-y", out.string()},
                     env());
        return ffmpeg.wait(std::chrono::seconds(60));
    };
    ASSERT_EQ(cut(url(movie), root / "tmp/through-bridge.gray"), 0);
    ASSERT_EQ(cut(movie.string(), root / "tmp/direct.gray"), 0);
    const std::string through = test::read_file(root / "tmp/through-bridge.gray");
    EXPECT_EQ(through.size(), 320u * 240u);
    EXPECT_TRUE(through == test::read_file(root / "tmp/direct.gray"));
}

TEST_F(AssetFetch, HugeFileIsServedInPiecesAndAbandonedFetchesLeaveNothingOpen) {
    constexpr std::uint64_t kTebibyte = 1ull << 40;
    const fs::path huge = root / "tmp/huge.mp4";
    test::write_file(huge, "");
    fs::resize_file(huge, kTebibyte);
    const std::string tail = "the last bytes.";
    {
        std::FILE* out = std::fopen(huge.c_str(), "r+b");
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(::fseeko(out, static_cast<off_t>(kTebibyte - tail.size()), SEEK_SET), 0);
        ASSERT_EQ(std::fwrite(tail.data(), 1, tail.size(), out), tail.size());
        std::fclose(out);
    }
    auto end = fetch("GET", huge, "Range: bytes=-15\r\n");
    ASSERT_TRUE(end);
    EXPECT_EQ(end->status, 206);
    EXPECT_EQ(end->header("content-range"), "bytes 1099511627761-1099511627775/1099511627776");
    EXPECT_EQ(end->body, tail);
    auto head = fetch("HEAD", huge);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->header("content-length"), "1099511627776");

    const auto descriptors = open_descriptors(huge);
    std::vector<std::unique_ptr<test::RawConnection>> fetches;
    for (int i = 0; i < 200; ++i) {
        auto connection = std::make_unique<test::RawConnection>(static_cast<std::uint16_t>(bridge.port));
        ASSERT_TRUE(connection->send(request("GET", huge, i % 2 ? "Range: bytes=4096-\r\n" : "")));
        EXPECT_GT(connection->receive_some(64 * 1024), 0u);
        fetches.push_back(std::move(connection));
        // Half of them are dropped at once, the rest all together below.
        if (i % 2) fetches.pop_back();
    }
    fetches.clear();
    auto now = open_descriptors(huge);
    for (int i = 0; i < 500 && now.size() > descriptors.size(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        now = open_descriptors(huge);
    }
    EXPECT_LE(now.size(), descriptors.size())
        << ::testing::PrintToString(now) << " against " << ::testing::PrintToString(descriptors);
    // All that was held at once: a piece per fetch, never the file.
    EXPECT_LT(peak_kib(), 512 * 1024);
    auto still = fetch("GET", huge, "Range: bytes=-15\r\n");
    ASSERT_TRUE(still);
    EXPECT_EQ(still->body, tail);
}

// A file that shrinks or grows while it is served: never a byte past the
// length announced, and the core goes on.
TEST_F(AssetFetch, FileChangingSizeWhileServedEndsItsAnswerCleanly) {
    constexpr std::size_t kSize = 32 << 20;
    const fs::path file = root / "tmp/changing.webm";
    const std::string bytes = known_bytes(kSize);
    for (const bool shrinks : {true, false}) {
        test::write_file(file, bytes);
        test::RawConnection connection(static_cast<std::uint16_t>(bridge.port));
        ASSERT_TRUE(connection.send(request("GET", file)));
        ASSERT_GT(connection.receive_some(64 * 1024), 0u);
        if (shrinks) {
            fs::resize_file(file, 1 << 20);
        } else {
            std::FILE* out = std::fopen(file.c_str(), "ab");
            ASSERT_NE(out, nullptr);
            const std::string more(1 << 20, 'x');
            std::fwrite(more.data(), 1, more.size(), out);
            std::fclose(out);
        }
        const std::string& seen = connection.buffer();
        const auto head_end = seen.find("\r\n\r\n");
        ASSERT_NE(head_end, std::string::npos);
        while (seen.size() < head_end + 4 + kSize && connection.receive_some(1 << 20) > 0) {
        }
        // Nothing follows the announced length.
        EXPECT_EQ(connection.receive_some(1, std::chrono::milliseconds(300)), 0u);
        EXPECT_NE(seen.find("Content-Length: " + std::to_string(kSize)), std::string::npos);
        const std::string body = seen.substr(head_end + 4);
        if (shrinks) {
            EXPECT_GE(body.size(), 64u * 1024u);
            EXPECT_LT(body.size(), kSize);
        } else {
            EXPECT_EQ(body.size(), kSize);
        }
        // What the file still holds arrives as it is; past its new end, bytes
        // already handed to the socket may or may not be the old ones.
        const std::size_t kept = shrinks ? std::min<std::size_t>(body.size(), 1 << 20) : body.size();
        EXPECT_TRUE(body.compare(0, kept, bytes, 0, kept) == 0) << shrinks;
    }
    EXPECT_EQ(fetch("GET", file, "Range: bytes=0-3\r\n")->body, bytes.substr(0, 4));
}

// Points `link` at one target and the other, swapped whole by rename, until
// it goes out of scope.
class LinkFlipper {
public:
    LinkFlipper(const fs::path& link, const fs::path& first, const fs::path& second) {
        fs::create_symlink(first, link);
        thread_ = std::thread([this, link, first, second] {
            const fs::path next = link.string() + ".next";
            for (int i = 1; !done_; ++i) {
                std::error_code ignored;
                fs::create_symlink(i % 2 ? second : first, next, ignored);
                fs::rename(next, link, ignored);
            }
        });
    }
    ~LinkFlipper() {
        done_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> done_ = false;
    std::thread thread_;
};

// A link inside the scope (or a folder on the way) flipped between an inside
// and an outside target while a client fetches through it on one kept-alive
// connection: the file judged is the file served, so every answer is the
// inside file or a refusal, never an outside byte. An outside target that is
// missing is met by the same walk that judges, so it answers 403 too, never
// the 404 that would tell that the outside name is missing.
TEST_F(AssetFetch, ALinkFlippedWhileFetchedNeverServesAnOutsideByte) {
    const std::string inside(4096, 'i');
    test::write_file(root / "tmp/race/in/f.png", inside);
    test::write_file(root / "home/race/f.png", std::string(4096, 'o'));
    struct Case {
        const char* name;
        fs::path link;
        fs::path inside_target;
        fs::path outside_target;
        fs::path asked;
    };
    const Case cases[] = {
        {"the file", root / "tmp/race/file.png", root / "tmp/race/in/f.png", root / "home/race/f.png",
         root / "tmp/race/file.png"},
        {"a folder on the way", root / "tmp/race/folder", root / "tmp/race/in", root / "home/race",
         root / "tmp/race/folder/f.png"},
        {"the file, to a missing outside file", root / "tmp/race/dangling.png", root / "tmp/race/in/f.png",
         root / "home/race/none.png", root / "tmp/race/dangling.png"},
        {"a folder on the way, to a missing outside folder", root / "tmp/race/dangling-folder", root / "tmp/race/in",
         root / "home/race/nodir", root / "tmp/race/dangling-folder/f.png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LinkFlipper flipper(c.link, c.inside_target, c.outside_target);
        std::map<int, int> statuses;
        int wrong_bodies = 0;
        auto connection = std::make_unique<test::RawConnection>(static_cast<std::uint16_t>(bridge.port));
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (std::chrono::steady_clock::now() < until) {
            std::optional<test::RawResponse> answer;
            if (connection->send(request("GET", c.asked))) answer = connection->read();
            if (!answer) {  // the server closed it: on with a new one
                connection = std::make_unique<test::RawConnection>(static_cast<std::uint16_t>(bridge.port));
                continue;
            }
            ++statuses[answer->status];
            EXPECT_TRUE(answer->status == 200 || answer->status == 403) << answer->status;
            if (answer->status == 200 && answer->body != inside) ++wrong_bodies;
        }
        EXPECT_EQ(wrong_bodies, 0);
        // Both sides of the flip were met.
        EXPECT_GT(statuses[200], 0);
        EXPECT_GT(statuses[403], 0);
    }
}

// A link whose target is missing answers as its target would: 403 when it
// leads outside, so no answer tells whether an outside file exists.
TEST_F(AssetFetch, ADanglingLinkOutOfTheScopeIsForbiddenNotMissing) {
    fs::create_directories(root / "home/nodir-parent");
    fs::create_symlink(root / "home/none.png", root / "tmp/dangling.png");
    fs::create_symlink(root / "home/nodir", root / "tmp/dangling-folder");
    fs::create_symlink(root / "tmp/none.png", root / "tmp/dangling-inside.png");
    test::write_file(root / "home/exists.png", "x");
    fs::create_symlink(root / "home/exists.png", root / "tmp/to-existing.png");
    const std::pair<fs::path, int> cases[] = {
        {root / "tmp/dangling.png", 403},          {root / "tmp/to-existing.png", 403},
        {root / "tmp/dangling-folder/x.png", 403}, {root / "home/none.png", 403},
        {root / "tmp/dangling-inside.png", 404},   {root / "tmp/none.png", 404},
    };
    for (const auto& [path, status] : cases) {
        auto answer = fetch("GET", path);
        ASSERT_TRUE(answer) << path;
        EXPECT_EQ(answer->status, status) << path;
    }
}

// The page's image import reads the file the scope judged: a link flipped
// meanwhile never gets an outside file decoded (one that is no image would
// say so in the error).
TEST_F(AssetFetch, AnImageImportRacedByAFlippedLinkNeverReadsTheOutsideFile) {
    test::write_file(root / "tmp/icons/in.png", testing::kOnePixelPng);
    test::write_file(root / "home/out.png", "outside, and no image");
    const fs::path link = root / "tmp/icons/flip.png";
    LinkFlipper flipper(link, root / "tmp/icons/in.png", root / "home/out.png");
    httplib::Client client(bridge.host, bridge.port);
    client.set_keep_alive(true);
    client.set_read_timeout(10, 0);
    const httplib::Headers auth = {{"Authorization", "Bearer " + bridge.token}};
    const std::string refused = codec::write_json(codec::Json("path not allowed: " + link.string()));
    int imported = 0;
    int refusals = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < until) {
        auto answer = client.Post("/ipc/plugin:image%7Cfrom_path", auth,
                                  codec::write_json(codec::Json{{"path", link.string()}}), "application/json");
        ASSERT_TRUE(answer);
        if (answer->status == 200) {
            ++imported;
            auto closed = client.Post("/ipc/plugin:resources%7Cclose", auth, "{\"rid\":" + answer->body + "}",
                                      "application/json");
            ASSERT_TRUE(closed);
            ASSERT_EQ(closed->status, 200) << closed->body;
        } else {
            ASSERT_EQ(answer->body, refused);
            ++refusals;
        }
    }
    EXPECT_GT(imported, 0);
    EXPECT_GT(refusals, 0);
}

// A process of another mount namespace (a sandboxed app, a rootless
// container) where an outside folder is bound onto a folder of the scope:
// its files, reached through /proc/PID/root, are that namespace's, not the
// scope's. Neither that path nor a link in the scope to it (or to its
// folder) is served, a missing name there is as forbidden, and the image
// import refuses them the same.
TEST_F(AssetFetch, FilesOfAnotherMountNamespaceAreForbidden) {
    test::write_file(root / "home/secret/s.png", testing::kOnePixelPng);
    fs::create_directories(root / "tmp/mnt");
    // A user namespace of our own where unprivileged ones are allowed, else
    // (as root) a mount namespace alone.
    std::unique_ptr<Child> holder;
    for (const char* flags : {"-Urm", "-m"}) {
        auto unshare = std::make_unique<Child>(
            std::vector<std::string>{"/usr/bin/unshare", flags, "/bin/sh", "-c",
                                     "mount --bind \"$0\" \"$1\" && echo bound && exec sleep 300",
                                     (root / "home/secret").string(), (root / "tmp/mnt").string()},
            env());
        if (unshare->read_line(std::chrono::seconds(10)) == "bound") {
            holder = std::move(unshare);
            break;
        }
    }
    if (!holder)
        GTEST_SKIP() << "no mount namespace can be made here: unshare -Urm (unprivileged user namespaces) and "
                        "unshare -m (root) were both refused";
    const std::string in_namespace = "/proc/" + std::to_string(holder->pid()) + "/root";
    const fs::path direct = in_namespace + (root / "tmp/mnt/s.png").string();
    // The bind holds there only: that path reaches the outside file.
    ASSERT_EQ(test::read_file(direct), testing::kOnePixelPng);
    ASSERT_FALSE(fs::exists(root / "tmp/mnt/s.png"));
    fs::create_symlink(direct, root / "tmp/to-namespace.png");
    fs::create_directory_symlink(in_namespace + (root / "tmp/mnt").string(), root / "tmp/namespace-folder");

    httplib::Client client(bridge.host, bridge.port);
    const httplib::Headers auth = {{"Authorization", "Bearer " + bridge.token}};
    for (const fs::path& path :
         {direct, root / "tmp/to-namespace.png", root / "tmp/namespace-folder/s.png",
          fs::path(in_namespace + (root / "tmp/mnt/none.png").string()), root / "tmp/namespace-folder/none.png"}) {
        SCOPED_TRACE(path);
        auto answer = fetch("GET", path);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 403);
        EXPECT_EQ(answer->body, "path not allowed");
        auto imported = client.Post("/ipc/plugin:image%7Cfrom_path", auth,
                                    codec::write_json(codec::Json{{"path", path.string()}}), "application/json");
        ASSERT_TRUE(imported);
        EXPECT_NE(imported->status, 200);
        EXPECT_EQ(imported->body, codec::write_json(codec::Json("path not allowed: " + path.string())));
    }
}

// Dates before 1970 are dates: one just before the epoch lies before a file
// of today, and a file dated 1960 is told by its own date sent back.
TEST_F(AssetFetch, DatesBefore1970ReadAsDates) {
    const fs::path file = root / "tmp/old.webm";
    const std::string bytes = known_bytes(100);
    test::write_file(file, bytes);
    const std::string before_epoch = "Wed, 31 Dec 1969 23:59:59 GMT";
    auto today = fetch("GET", file, "If-Unmodified-Since: " + before_epoch + "\r\n");
    ASSERT_TRUE(today);
    EXPECT_EQ(today->status, 412);
    today = fetch("GET", file, "If-Modified-Since: " + before_epoch + "\r\n");
    ASSERT_TRUE(today);
    EXPECT_EQ(today->status, 200);

    set_modified(file, -315'619'200);  // Fri, 01 Jan 1960 00:00:00 GMT
    const std::string modified = "Fri, 01 Jan 1960 00:00:00 GMT";
    const std::string earlier = "Thu, 31 Dec 1959 23:59:59 GMT";
    auto whole = fetch("GET", file);
    ASSERT_TRUE(whole);
    ASSERT_EQ(whole->header("last-modified"), modified);
    struct Case {
        std::string headers;
        int status;
    };
    const std::string range = "Range: bytes=10-19\r\n";
    const Case cases[] = {
        {"If-Modified-Since: " + modified + "\r\n", 304},  {"If-Modified-Since: Fri Jan  1 00:00:00 1960\r\n", 304},
        {"If-Modified-Since: " + earlier + "\r\n", 200},   {"If-Unmodified-Since: " + modified + "\r\n", 200},
        {"If-Unmodified-Since: " + earlier + "\r\n", 412}, {range + "If-Range: " + modified + "\r\n", 206},
        {range + "If-Range: " + earlier + "\r\n", 200},
    };
    for (const auto& c : cases) {
        auto answer = fetch("GET", file, c.headers);
        ASSERT_TRUE(answer) << c.headers;
        EXPECT_EQ(answer->status, c.status) << c.headers;
        if (c.status == 206) {
            EXPECT_TRUE(answer->body == bytes.substr(10, 10)) << c.headers;
        }
    }
}

// The core's CPU time (user and system) so far, in clock ticks.
long cpu_ticks(int pid) {
    const std::string stat = test::read_file("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long user = 0;
    long system = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) user = std::stol(field);
        if (i == 15) system = std::stol(field);
    }
    return user + system;
}

std::size_t descriptor_count(int pid) {
    std::error_code ec;
    std::size_t count = 0;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec))
        ++count;
    return count;
}

// Under the usual desktop limit of 1024 descriptors, 600 clients that ask for
// a large file and read nothing: the core neither spins on accepts it has no
// descriptor for nor calls the existing file missing, and serves again once
// they leave.
TEST_F(EndToEnd, StalledFetchesUnderTheDesktopDescriptorLimitNeitherSpinNorMisanswer) {
    struct rlimit own {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    if (own.rlim_cur < 2048 && own.rlim_max >= 2048) {
        own.rlim_cur = 2048;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
    }
    const fs::path big = root / "tmp/big.mp4";
    test::write_file(big, "");
    fs::resize_file(big, std::uint64_t{1} << 30);
    test::write_file(root / "tmp/small.png", "small");
    Child child({"/usr/bin/prlimit", "--nofile=1024:1024", QUORVANE_BINARY}, env());
    const Bridge bridge = read_bridge(child);
    ASSERT_NE(bridge.port, 0);
    const auto port = static_cast<std::uint16_t>(bridge.port);
    const auto get = [&](const fs::path& path) {
        return "GET /asset?path=" + httplib::detail::encode_query_param(path.string()) + "&token=" + bridge.token +
               " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(bridge.port) + "\r\n\r\n";
    };

    std::vector<std::unique_ptr<test::RawConnection>> stalled;
    for (int i = 0; i < 600; ++i) {
        stalled.push_back(std::make_unique<test::RawConnection>(port));
        ASSERT_TRUE(stalled.back()->send(get(big))) << i;
    }
    // Settled: the core holds what it took and its descriptors stop changing.
    std::size_t before = 0;
    std::size_t now = descriptor_count(child.pid());
    for (int i = 0; i < 100 && (now != before || now < 600); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        before = std::exchange(now, descriptor_count(child.pid()));
    }
    const long ticks_before = cpu_ticks(child.pid());
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double seconds = static_cast<double>(cpu_ticks(child.pid()) - ticks_before) / ::sysconf(_SC_CLK_TCK);
    EXPECT_LT(seconds, 1.0);

    // What each client got so far: the file, a refusal to retry, or a
    // closed connection; never "not found".
    std::map<std::string, int> answers;
    for (auto& connection : stalled) {
        connection->receive_some(64, std::chrono::milliseconds(0));
        const std::string& seen = connection->buffer();
        answers[seen.size() >= 12 ? seen.substr(9, 3) : "none"]++;
    }
    EXPECT_EQ(answers.count("404"), 0u);
    EXPECT_GT(answers["200"], 0);
    for (const auto& [status, count] : answers)
        EXPECT_TRUE(status == "200" || status == "503" || status == "none") << status << " x" << count;

    stalled.clear();
    std::optional<test::RawResponse> after;
    for (int i = 0; i < 100 && (!after || after->status != 200); ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        after = test::raw_exchange(port, get(root / "tmp/small.png"));
    }
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
    EXPECT_EQ(after->body, "small");
    httplib::Client client(bridge.host, bridge.port);
    client.Post("/ipc/request_app_exit", {{"Authorization", "Bearer " + bridge.token}}, "{}", "application/json");
    EXPECT_EQ(child.wait(), 0);
}

}  // namespace
}  // namespace quorvane::app
