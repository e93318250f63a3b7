// Work killed half-way leaves nothing for good, through the real executable:
// an asset import, a script-project import and an export killed with
// SIGKILL while they write leave their temporaries only until the next start
// or the next write there; and a large video download streams into the
// media folder with the core's memory flat, a cut body storing nothing.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "codec/codec.hpp"
#include "process.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::app::leftover_temporaries_test {
namespace {

namespace fs = std::filesystem;
using codec::Json;
using testing::Child;
using namespace std::chrono_literals;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
// Room for a loaded machine: a user waits about a minute for these.
constexpr auto kAnswerPatience = 300s;

// The peak resident size of a process, in bytes.
std::uint64_t peak_memory(int pid) {
    const std::string status = test::read_file("/proc/" + std::to_string(pid) + "/status");
    const auto at = status.find("VmHWM:");
    if (at == std::string::npos) return 0;
    return std::stoull(status.substr(at + 6)) * 1024;
}

// What a killed writer may leave: our temporaries and markers, a hidden
// import folder, and the older temporary names.
bool is_leftover(const std::string& name) {
    return name.find(".tmp-quorvane-") != std::string::npos || name.ends_with(".partial") ||
           (name.starts_with('.') && name.ends_with(".tmp"));
}

std::vector<std::string> leftovers_below(const fs::path& dir) {
    std::vector<std::string> found;
    std::error_code error;
    for (fs::recursive_directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
        if (is_leftover(it->path().filename().string())) found.push_back(it->path().string());
    }
    return found;
}

// Writes `size` bytes of a repeating pattern without holding them whole.
void write_pattern_file(const fs::path& path, std::uint64_t size, char seed) {
    std::string block(kMiB, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 31 + seed) % 251);
    std::ofstream out(path, std::ios::binary);
    for (std::uint64_t written = 0; written < size; written += block.size())
        out.write(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), size - written)));
    ASSERT_TRUE(out.good()) << path;
}

class LeftoverTemporaries : public ::testing::Test {
protected:
    LeftoverTemporaries() {
        testing::make_child_home(root.path());
        fs::create_directories(root / "files");
        fs::create_directories(root / "exports");
    }
    std::unique_ptr<Child> start() {
        return std::make_unique<Child>(std::vector<std::string>{QUORVANE_BINARY, "--stdio"},
                                       testing::child_home_env(root.path()), (root / "stderr.txt").string());
    }
    void send(Child& child, int id, std::string_view cmd, const Json& args) {
        child.write(codec::to_text(Json{{"id", id}, {"cmd", cmd}, {"args", args}, {"window", "main"}}) + "\n");
    }
    // One call; its value, or a failed expectation and null.
    Json ok(Child& child, std::string_view cmd, const Json& args) {
        const int id = ++next_id;
        send(child, id, cmd, args);
        const auto line = child.read_line(kAnswerPatience);
        if (!line) {
            ADD_FAILURE() << "no answer to " << cmd;
            return nullptr;
        }
        const Json answer = codec::parse_json(*line).value();
        EXPECT_EQ(answer["id"], id) << *line;
        EXPECT_EQ(answer["ok"], true) << cmd << ": " << *line;
        return answer["value"];
    }
    // Sends the call and kills the core with SIGKILL once `in_progress`
    // holds, before the call answers. False when the call answered first
    // (the work was too quick to catch): the core is then ended anyway.
    bool kill_during(std::string_view cmd, const Json& args, const std::function<bool()>& in_progress) {
        auto child = start();
        send(*child, 1, cmd, args);
        const auto give_up = std::chrono::steady_clock::now() + kAnswerPatience;
        bool caught = false;
        while (std::chrono::steady_clock::now() < give_up) {
            if (in_progress()) {
                caught = true;
                break;
            }
            if (child->unread_output() > 0) break;
            std::this_thread::sleep_for(1ms);
        }
        ::kill(child->pid(), SIGKILL);
        EXPECT_TRUE(child->wait(30s));
        return caught;
    }
    // Tries up to a few times, since a quick machine may finish first.
    void kill_during_until_caught(std::string_view cmd, const std::function<Json()>& args,
                                  const std::function<bool()>& in_progress) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            if (kill_during(cmd, args(), in_progress)) return;
        }
        FAIL() << cmd << " always answered before it could be killed";
    }
    static bool any_entry(const fs::path& dir, const std::function<bool(const std::string&)>& match) {
        std::error_code error;
        for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error))
            if (match(it->path().filename().string())) return true;
        return false;
    }

    Json export_args(const fs::path& target, int assets) const {
        Json list = Json::array();
        for (int i = 0; i < assets; ++i)
            list.push_back(Json{{"id", "a" + std::to_string(i)},
                                {"sourcePath", (root / "files" / ("asset" + std::to_string(i) + ".png")).string()},
                                {"matchValues", Json::array({"ref-" + std::to_string(i)})}});
        return Json{{"payload",
                     {{"targetPath", target.string()},
                      {"info",
                       {{"projectId", "p1"},
                        {"projectName", "Film"},
                        {"title", "Film"},
                        {"projectType", "script"},
                        {"exportedAt", "2026-01-01T00:00:00Z"}}},
                      {"project", {{"nodes", Json::array()}, {"edges", Json::array()}}},
                      {"assets", std::move(list)}}}};
    }
    void make_assets(int count, std::uint64_t size) {
        for (int i = 0; i < count; ++i)
            write_pattern_file(root / "files" / ("asset" + std::to_string(i) + ".png"), size, static_cast<char>(i));
    }

    test::TempDir root{"leftover-temporaries"};
    int next_id = 0;
};

TEST_F(LeftoverTemporaries, AnAssetImportKilledMidCopyLeavesNothingAfterTheNextStart) {
    // Large and sparse: the copy and its sync take long enough to be caught.
    const fs::path big = root / "files/big.png";
    {
        std::ofstream(big).put('x');
        fs::resize_file(big, 500 * kMiB);
    }
    const fs::path originals = root / "data/com.quorvane.app/shared/images/originals";
    const Json args{{"source", big.string()}};
    kill_during_until_caught(
        "persist_image_source", [&] { return args; },
        [&] {
            return any_entry(originals,
                             [](const std::string& name) { return name.find(".tmp-quorvane-") != std::string::npos; });
        });
    ASSERT_FALSE(leftovers_below(root / "data").empty()) << "the killed import left its temporary";

    test::write_file(root / "files/small.png", testing::kOnePixelPng);
    auto child = start();
    const Json stored = ok(*child, "persist_image_source", Json{{"source", (root / "files/small.png").string()}});
    ASSERT_TRUE(stored.is_string()) << stored;
    EXPECT_EQ(test::read_file(stored.get<std::string>()), testing::kOnePixelPng);
    EXPECT_EQ(leftovers_below(root / "data"), std::vector<std::string>{});
    child->close_input();
    EXPECT_EQ(child->wait(30s), 0);
}

TEST_F(LeftoverTemporaries, AnExportAndAPackageImportKilledMidWriteLeaveNothingAfterTheNextOne) {
    make_assets(6, 16 * kMiB);
    const fs::path package = root / "exports/film.zkpkg";
    {
        auto child = start();
        ok(*child, "export_script_project_package", export_args(package, 6));
        child->close_input();
        EXPECT_EQ(child->wait(60s), 0);
    }
    ASSERT_TRUE(fs::exists(package));

    // The export is caught while its temporary beside the target fills.
    const fs::path second = root / "exports/film-2.zkpkg";
    kill_during_until_caught(
        "export_script_project_package", [&] { return export_args(second, 6); },
        [&] {
            return any_entry(root / "exports",
                             [](const std::string& name) { return name.starts_with("film-2.zkpkg.tmp-quorvane-"); });
        });
    ASSERT_FALSE(leftovers_below(root / "exports").empty());

    // The import is caught while its hidden folder fills.
    const fs::path imports = root / "data/com.quorvane.app/script-project-packages";
    kill_during_until_caught(
        "import_script_project_package",
        [&] {
            return Json{{"packagePath", package.string()}};
        },
        [&] { return any_entry(imports, [](const std::string& n) { return n.ends_with(".partial"); }); });
    ASSERT_FALSE(leftovers_below(imports).empty());

    auto child = start();
    const Json imported = ok(*child, "import_script_project_package", Json{{"packagePath", package.string()}});
    EXPECT_EQ(imported["manifest"]["assetCount"], 6) << imported;
    ok(*child, "export_script_project_package", export_args(second, 6));
    EXPECT_EQ(fs::file_size(second), fs::file_size(package));
    EXPECT_EQ(leftovers_below(imports), std::vector<std::string>{});
    EXPECT_EQ(leftovers_below(root / "exports"), std::vector<std::string>{});
    EXPECT_EQ(leftovers_below(root / "data"), std::vector<std::string>{});
    child->close_input();
    EXPECT_EQ(child->wait(30s), 0);
}

// Serves a video of `size` bytes (one repeating 1 MiB block) at every path;
// a path with "/cut/" declares it and ends a third of the way, one with
// "/small/" is 1 MiB.
constexpr std::string_view kVideoServer = R"py(
import http.server, sys
SIZE = int(sys.argv[1])
BLOCK = bytes((i * 31 + 7) % 251 for i in range(1 << 20))
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        size = len(BLOCK) if "/small/" in self.path else SIZE
        limit = size // 3 if "/cut/" in self.path else size
        self.send_response(200)
        self.send_header("Content-Type", "video/mp4")
        self.send_header("Content-Length", str(size))
        self.send_header("Connection", "close")
        self.end_headers()
        sent = 0
        try:
            while sent < limit:
                self.wfile.write(BLOCK)
                sent += len(BLOCK)
        except OSError:
            pass
        self.close_connection = True
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
)py";

// True when the file is `size` bytes of the server's block, read in pieces.
bool holds_served_video(const fs::path& path, std::uint64_t size) {
    std::string block(kMiB, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 31 + 7) % 251);
    std::error_code error;
    if (fs::file_size(path, error) != size || error) return false;
    std::ifstream in(path, std::ios::binary);
    std::string piece(kMiB, '\0');
    for (std::uint64_t read = 0; read < size; read += kMiB) {
        if (!in.read(piece.data(), static_cast<std::streamsize>(kMiB)) || piece != block) return false;
    }
    return true;
}

TEST_F(LeftoverTemporaries, AVideoDownloadStreamsIntoTheMediaFolderWithFlatMemory) {
    constexpr std::uint64_t kVideoBytes = 300 * kMiB;
    Child server({"/usr/bin/python3", "-c", std::string(kVideoServer), std::to_string(kVideoBytes)},
                 {"PATH=/usr/bin:/bin"});
    const auto port = server.read_line(30s);
    ASSERT_TRUE(port) << "the fake video server did not start";
    const auto download_args = [&](const std::string& task) {
        return Json{{"payload",
                     {{"provider_id", "mirevo"},
                      {"api_key", "video-key"},
                      {"base_url", "http://127.0.0.1:" + *port + "/v1"},
                      {"task_id", task}}}};
    };
    const fs::path videos = root / "data/com.quorvane.app/shared/videos";

    auto child = start();
    // Every path of the download runs once before the peak is read.
    const Json small = ok(*child, "download_gpt_best_video_content", download_args("small"));
    ASSERT_TRUE(small.is_object()) << small;
    const std::uint64_t before = peak_memory(child->pid());
    ASSERT_GT(before, 0u);

    const Json big = ok(*child, "download_gpt_best_video_content", download_args("big"));
    ASSERT_TRUE(big.is_object()) << big;
    const std::uint64_t rise = peak_memory(child->pid()) - before;
#ifdef QUORVANE_SANITIZE_BUILD
    // The sanitizers' allocator keeps freed blocks in a quarantine (256 MiB
    // by default) and pads every block: the pieces passed through it show as
    // a rise, still far below the video held whole.
    constexpr std::uint64_t kMostRise = 96 * kMiB + 256 * kMiB;
#else
    constexpr std::uint64_t kMostRise = 64 * kMiB;
#endif
    EXPECT_LT(rise, kMostRise) << "peak rose by " << rise / kMiB << " MiB";
    const fs::path stored = big["video_url"].get<std::string>();
    EXPECT_EQ(stored.parent_path(), videos);
    EXPECT_TRUE(holds_served_video(stored, kVideoBytes)) << stored;

    // A body cut short stores nothing, and leaves no temporary.
    const std::size_t files = std::distance(fs::directory_iterator(videos), fs::directory_iterator());
    send(*child, ++next_id, "download_gpt_best_video_content", download_args("cut"));
    const auto line = child->read_line(kAnswerPatience);
    ASSERT_TRUE(line);
    const Json answer = codec::parse_json(*line).value();
    EXPECT_EQ(answer["ok"], false) << *line;
    EXPECT_NE(answer["error"].get<std::string>().find("Failed to read third-party video download video content"),
              std::string::npos)
        << *line;
    EXPECT_EQ(std::distance(fs::directory_iterator(videos), fs::directory_iterator()), files);
    EXPECT_EQ(leftovers_below(root / "data"), std::vector<std::string>{});
    child->close_input();
    EXPECT_EQ(child->wait(30s), 0);
    ::kill(server.pid(), SIGKILL);
    server.wait(30s);
}

}  // namespace
}  // namespace quorvane::app::leftover_temporaries_test
