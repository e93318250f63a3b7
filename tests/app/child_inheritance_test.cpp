// What the core's children start with, through the real core: fake children
// (small shell scripts) write down their descriptors and signal state.
#include "support/child_inheritance.hpp"

#include <httplib.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "extension_fixture.hpp"
#include "process.hpp"
#include "support/fake_executable.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The fake reports as `role` (into $QUORVANE_TEST_REPORTS/<role>-<pid>), then
// goes on with `then`. Run through `sh -c` so that the shell reading the
// script file does not hold that file as a descriptor of its own.
fs::path write_reporting_fake(const fs::path& dir, std::string_view name, std::string_view role,
                              std::string_view then) {
    const std::string report = "$QUORVANE_TEST_REPORTS/" + std::string(role) + "-$$";
    return test::write_fake_executable(
        dir, name,
        "exec /bin/sh -c '" + test::inheritance_report_commands(report) + std::string(then) + "' \"$0\" \"$@\"\n");
}

// Answers every request of the runtime; a one-shot run just ends.
constexpr std::string_view kExtension = R"PY(
import json, sys
if "--server" in sys.argv:
    for line in sys.stdin:
        request = json.loads(line)
        sys.stdout.write("__ZK_EXTENSION_RESPONSE__:" + json.dumps({"requestId": request.get("requestId"), "ok": True}) + "\n")
)PY";

// The extension's python is a reporting fake that goes on as python3.
fs::path write_extension(const fs::path& folder, std::string_view id, std::string_view runtime) {
    testing::write_python_extension(folder, id, runtime, kExtension);
    fs::remove(folder / "bin" / "python");
    write_reporting_fake(folder / "bin", "python", id, "exec /usr/bin/python3 \"$@\"");
    return folder;
}

// The numbers of the descriptors in a report.
std::set<int> descriptor_numbers(const std::string& descriptors) {
    std::set<int> out;
    std::istringstream lines(descriptors);
    std::string line;
    while (std::getline(lines, line)) out.insert(std::stoi(line.substr(0, line.find(' '))));
    return out;
}

const std::set<int> kStandardStreams{0, 1, 2};
constexpr std::string_view kNullStreams = "0 /dev/null\n1 /dev/null\n2 /dev/null\n";

// A private home with fake children: the opener, ffprobe (first on PATH),
// a persistent runtime and a one-shot extension.
class ChildInheritance : public ::testing::Test {
protected:
    ChildInheritance() {
        testing::make_child_home(root.path());
        fs::create_directories(reports());
        // Writes what looks like an answer and reads what it can, then stays.
        opener = write_reporting_fake(root / "fakes", "opener", "opener",
                                      "echo \"{\\\"id\\\":99,\\\"ok\\\":true,\\\"value\\\":\\\"forged\\\"}\"; "
                                      "cat > \"$QUORVANE_TEST_REPORTS/opener-$$.read\"; exec sleep 60");
        write_reporting_fake(root / "path", "ffprobe", "ffprobe",
                             "echo \"fake probe cannot read this file\" >&2; exit 1");
        bridge = write_extension(root / "bridge", "runtime", "python-bridge");
        once = write_extension(root / "once", "once", "python");
        video = root / "clip.mp4";
        // Enough of an MP4 header for the type check.
        std::ofstream(video, std::ios::binary) << std::string(
                                                      "\0\0\0\x18"
                                                      "ftypmp42\0\0\0\0mp42isom",
                                                      24)
                                               << std::string(4096, '\0');
    }
    ~ChildInheritance() override {
        // The opener's program outlives the core, as it should: end it here.
        for (pid_t pid : started_openers) ::kill(pid, SIGKILL);
    }

    fs::path reports() const { return root / "reports"; }
    std::vector<std::string> env() const {
        std::vector<std::string> out;
        for (std::string entry : testing::child_home_env(root.path())) {
            if (entry.starts_with("QUORVANE_OPENER=")) entry = "QUORVANE_OPENER=" + opener.string();
            if (entry.starts_with("PATH=")) entry = "PATH=" + (root / "path").string() + ":/usr/bin:/bin";
            out.push_back(entry);
        }
        out.push_back("QUORVANE_TEST_REPORTS=" + reports().string());
        return out;
    }

    // The report of the one child that played `role`, once it is written.
    std::optional<test::InheritanceReport> report_of(std::string_view role) {
        const std::regex name(std::string(role) + "-([0-9]+)");
        for (int i = 0; i < 500; ++i) {
            for (const auto& entry : fs::directory_iterator(reports())) {
                std::smatch match;
                const std::string file = entry.path().filename().string();
                if (!std::regex_match(file, match, name)) continue;
                if (role == "opener") started_openers.push_back(std::stoi(match[1]));
                return test::read_inheritance_report(entry.path());
            }
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }

    test::TempDir root;
    fs::path opener, bridge, once, video;
    std::vector<pid_t> started_openers;
};

// The answer to request `id`, and whether any other line came meanwhile.
struct Answer {
    std::string line;
    std::vector<std::string> others;
};

Answer answer_to(testing::Child& core, int id) {
    Answer out;
    const std::string mark = "{\"id\":" + std::to_string(id) + ",";
    while (auto line = core.read_line(20s)) {
        if (line->starts_with(mark)) {
            out.line = *line;
            return out;
        }
        out.others.push_back(*line);
    }
    return out;
}

TEST_F(ChildInheritance, EveryChildOfAStdioCoreHoldsOnlyItsStreamsAndDefaultSignals) {
    struct Launch {
        const char* label;
        std::vector<std::string> before;  // what runs the core
    };
    // env(1) exec's the core with SIGCHLD (and SIGHUP) ignored and SIGUSR1
    // blocked, as a launcher that does so would leave them.
    const Launch launches[] = {
        {"plain", {}},
        {"launched with SIGCHLD ignored",
         {"/usr/bin/env", "--ignore-signal=CHLD", "--ignore-signal=HUP", "--block-signal=USR1"}},
    };
    for (const auto& launch : launches) {
        SCOPED_TRACE(launch.label);
        fs::remove_all(reports());
        fs::create_directories(reports());
        std::vector<std::string> args = launch.before;
        args.insert(args.end(), {QUORVANE_BINARY, "--stdio"});
        testing::Child core(args, env());

        core.write(testing::request_line(1, "start_extension_runtime", {{"folderPath", bridge.string()}}));
        EXPECT_NE(answer_to(core, 1).line.find(R"("ok":true)"), std::string::npos);
        core.write(
            testing::request_line(2, "run_extension_command", {{"folderPath", once.string()}, {"command", "hold"}}));
        EXPECT_FALSE(answer_to(core, 2).line.empty());
        // The tool's own failure, not one read from a status the kernel reaped.
        core.write(testing::request_line(3, "extract_audio_from_video", {{"payload", {{"source", video.string()}}}}));
        const std::string probed = answer_to(core, 3).line;
        EXPECT_NE(probed.find("fake probe cannot read this file"), std::string::npos) << probed;
        core.write(testing::request_line(4, "plugin:opener|open_url", {{"url", "https://example.com/"}}));
        EXPECT_EQ(answer_to(core, 4).line, R"({"id":4,"ok":true,"value":null})");
        const auto opened = report_of("opener");
        ASSERT_TRUE(opened);
        // The next request reaches the core, and nothing the opened program
        // wrote reaches the page.
        core.write(testing::request_line(5, "frontend_ready", {}));
        const Answer ready = answer_to(core, 5);
        EXPECT_EQ(ready.line, R"({"id":5,"ok":true,"value":null})");
        EXPECT_TRUE(ready.others.empty()) << ready.others.front();
        core.write(testing::request_line(6, "stop_extension_runtime", {{"folderPath", bridge.string()}}));
        const std::string stopped = answer_to(core, 6).line;
        EXPECT_TRUE(stopped.starts_with(R"({"id":6,"ok":true)")) << stopped;

        for (const char* role : {"runtime", "once", "ffprobe", "opener"}) {
            const auto seen = report_of(role);
            ASSERT_TRUE(seen) << role;
            EXPECT_EQ(descriptor_numbers(seen->descriptors), kStandardStreams) << role << "\n" << seen->descriptors;
            EXPECT_EQ(seen->signals, test::kDefaultSignals) << role;
        }
        EXPECT_EQ(opened->descriptors, kNullStreams);
        core.close_input();
        EXPECT_EQ(core.wait(), 0);
        EXPECT_EQ(core.read_line(200ms), std::nullopt);
    }
}

TEST_F(ChildInheritance, AProgramTheBridgeOpenedDoesNotKeepItsPortAfterTheCoreIsKilled) {
    std::vector<std::string> args{QUORVANE_BINARY};
    testing::Child core(args, env());
    const testing::Bridge bridge_at = testing::read_bridge(core);
    ASSERT_NE(bridge_at.port, 0);
    httplib::Client client(bridge_at.host, bridge_at.port);
    client.set_keep_alive(true);
    auto opened = client.Post("/ipc/plugin:opener%7Copen_url?token=" + bridge_at.token,
                              R"({"url":"https://example.com/"})", "application/json");
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->status, 200) << opened->body;
    const auto seen = report_of("opener");
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->descriptors, kNullStreams);
    EXPECT_EQ(seen->signals, test::kDefaultSignals);
    // The kept-alive connection still answers while the program runs.
    auto again = client.Post("/ipc/frontend_ready?token=" + bridge_at.token, "{}", "application/json");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);

    ASSERT_EQ(::kill(core.pid(), SIGKILL), 0);
    ASSERT_TRUE(core.wait(5s));
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(probe, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(bridge_at.port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int connected = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int error = errno;
    ::close(probe);
    EXPECT_EQ(connected, -1);
    EXPECT_EQ(error, ECONNREFUSED);
}

}  // namespace
}  // namespace quorvane::app
