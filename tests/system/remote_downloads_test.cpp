#include "system/remote_downloads.hpp"

#include <future>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/memory_budget.hpp"
#include "desktop/headless_shell.hpp"
#include "net/service_overrides.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"
#include "system/no_temp_files.hpp"

namespace quorvane::system {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeHttpServer;
using test::Reply;

class RemoteDownloads : public ::testing::Test {
protected:
    RemoteDownloads() {
        for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
            env.env().unset(name);
    }
    ~RemoteDownloads() override { net::install_service_environment({}); }

    fs::path downloads() const { return env.app_data() / "remote-resources" / "downloads"; }
    base::Result<std::string> download(const std::string& url, const std::string& target,
                                       const RemoteFetchLimits& limits = {}) {
        return download_remote_file(app, url, target, limits);
    }

    test::IsolatedEnvironment env;
    desktop::HeadlessShell shell;
    shell::AppHandle app{shell};
    FakeHttpServer server;
};

TEST_F(RemoteDownloads, FetchesTextByItsCharset) {
    server.on("GET", "/latin1", Reply::bytes("caf\xe9 cr\xe8me", "text/plain; charset=ISO-8859-1"));
    server.on("GET", "/utf8", Reply::bytes("ok \xe4\xb8\xad \xff end", "text/plain"));
    server.on("GET", "/moved", Reply::empty(302).with_header("Location", "/utf8"));
    EXPECT_EQ(fetch_remote_text("  " + server.url("/latin1") + " \n").value().text, "caf\xc3\xa9 cr\xc3\xa8me");
    EXPECT_EQ(fetch_remote_text(server.url("/utf8")).value().text, "ok \xe4\xb8\xad \xef\xbf\xbd end");
    EXPECT_EQ(fetch_remote_text(server.url("/moved")).value().text, "ok \xe4\xb8\xad \xef\xbf\xbd end");
    const auto first = server.requests().front();
    EXPECT_EQ(first.target, "/latin1");
    EXPECT_EQ(first.header("Accept"), "*/*");
}

TEST_F(RemoteDownloads, FetchFailuresNameTheirCause) {
    server.on("GET", "/teapot", Reply::text("short and stout", 418));
    server.on("GET", "/gone", Reply::text("", 404));
    server.on("GET", "/odd", Reply::text("", 599));
    server.on("GET", "/nowhere", Reply::empty(302));
    server.on("GET", "/loop", Reply::empty(302).with_header("Location", "/loop"));
    server.on("GET", "/ftp", Reply::empty(302).with_header("Location", "ftp://127.0.0.1/x"));
    const struct {
        std::string target;
        std::string error;
    } cases[] = {
        {"/teapot", "Remote resource returned HTTP 418 I'm a teapot."},
        {"/gone", "Remote resource returned HTTP 404 Not Found."},
        {"/odd", "Remote resource returned HTTP 599 <unknown status code>."},
        {"/nowhere", "Remote resource returned HTTP 302 Found."},
    };
    for (const auto& c : cases) {
        auto text = fetch_remote_text(server.url(c.target));
        ASSERT_FALSE(text) << c.target;
        EXPECT_EQ(text.error(), c.error);
    }
    for (const char* target : {"/loop", "/ftp"}) {
        auto text = fetch_remote_text(server.url(target));
        ASSERT_FALSE(text) << target;
        EXPECT_TRUE(text.error().starts_with("Failed to fetch remote resource: ")) << text.error();
    }
    EXPECT_EQ(server.requests().size(), 4u + 11u + 1u);  // the loop stops after 10 redirects
    for (const std::string url : {"HTTPS://127.0.0.1/", "ftp://127.0.0.1/", "127.0.0.1/a", "", " http:/x"}) {
        EXPECT_EQ(fetch_remote_text(url).error(), "Remote URL must start with http:// or https://.") << url;
    }
    EXPECT_TRUE(fetch_remote_text("http://").error().starts_with("Failed to fetch remote resource: "));
}

TEST_F(RemoteDownloads, BoundsTheFetchedText) {
    server.on("GET", "/big", Reply::text(std::string(64, 'x')));
    server.on("GET", "/stall", Reply::text("abcdef").stall_after(3));
    RemoteFetchLimits limits;
    limits.text_bytes = 16;
    limits.idle_timeout = 1s;
    EXPECT_EQ(fetch_remote_text(server.url("/big"), limits).error(),
              "Failed to read remote resource body: response larger than 16 bytes");
    const std::string stalled = fetch_remote_text(server.url("/stall"), limits).error();
    EXPECT_TRUE(stalled.starts_with("Failed to read remote resource body: ")) << stalled;
    EXPECT_EQ(RemoteFetchLimits{}.text_bytes, 33554432u);
    EXPECT_EQ(RemoteFetchLimits{}.file_bytes, 1073741824u);
}

// The text is counted in the memory budget as it arrives: one whose declared
// length could never fit is refused at once by name, whatever the cap
// allows, and a text read whole holds nothing once it is answered.
TEST_F(RemoteDownloads, ATextIsCountedAndOnePastTheBudgetIsRefused) {
    const std::uint64_t budget = base::memory_budget_bytes();
    server.on("GET", "/huge",
              Reply::text("only a little").with_header("Content-Length", std::to_string(budget / 2 + 1)));
    server.on("GET", "/fine", Reply::text(std::string(3 << 20, 'x')));
    RemoteFetchLimits limits;
    limits.text_bytes = budget * 2;
    EXPECT_EQ(fetch_remote_text(server.url("/huge"), limits).error(),
              fmt::format("Failed to read remote resource body: a remote text needs {} bytes, more than the memory "
                          "budget of {} bytes",
                          budget + 2, budget));
    const std::uint64_t before = base::memory_budget_held();
    EXPECT_EQ(fetch_remote_text(server.url("/fine"), limits).value().text.size(), std::size_t{3} << 20);
    EXPECT_EQ(base::memory_budget_held(), before);
}

// A server that sends two bytes a second for ever never trips the idle limit:
// the deadline ends the transfer, and a cancel ends it at once. Either way a
// download leaves no file behind.
TEST_F(RemoteDownloads, ATricklingServerEndsAtTheDeadlineOrTheCancel) {
    Reply trickle = Reply::text("");
    for (int i = 0; i < 600; ++i) trickle.then(500ms, "a");
    server.on("GET", "/trickle", trickle);
    struct Case {
        bool file;
        bool cancel;
        std::string error;
    };
    const Case cases[] = {
        {false, false, "Failed to read remote resource body: no complete answer within the deadline of 2 s"},
        {true, false, "Failed to read remote file body: no complete answer within the deadline of 2 s"},
        {false, true, "Failed to read remote resource body: the transfer was cancelled"},
        {true, true, "Failed to read remote file body: the transfer was cancelled"},
    };
    for (const Case& c : cases) {
        RemoteFetchLimits limits;
        limits.text_deadline = 2s;
        limits.file_deadline = 2s;
        if (c.cancel) {
            limits.text_deadline = limits.file_deadline = 60s;
            std::thread([token = limits.cancel]() mutable {
                std::this_thread::sleep_for(1500ms);
                token.cancel();
            }).detach();
        }
        const auto started = std::chrono::steady_clock::now();
        const auto error_of = [](const auto& result) { return result ? std::string("no error") : result.error(); };
        const std::string error = c.file ? error_of(download(server.url("/trickle"), "slow.bin", limits))
                                         : error_of(fetch_remote_text(server.url("/trickle"), limits));
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(error, c.error);
        EXPECT_GE(took, 1400ms);
        EXPECT_LT(took, 10s);
    }
    EXPECT_FALSE(fs::exists(downloads() / "slow.bin"));
    EXPECT_TRUE(holds_no_temp_files(downloads()));
    EXPECT_EQ(RemoteFetchLimits{}.text_deadline, 2min);
    EXPECT_EQ(RemoteFetchLimits{}.file_deadline, 30min);
}

TEST_F(RemoteDownloads, StoresTheBodyAtItsTargetOverTls) {
    FakeHttpServer tls{{.tls = true}};
    net::ServiceEnvironment environment;
    environment.extra_ca_file = tls.ca_file();
    net::install_service_environment(std::move(environment));
    tls.on("GET", "/pack.zip", Reply::bytes(std::string("PK\0\x01zip", 7), "application/zip"));
    auto path = download(tls.url("/pack.zip"), "skills\\pack\\a.zip");
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, (downloads() / "skills" / "pack" / "a.zip").string());
    EXPECT_EQ(test::read_file(*path), std::string("PK\0\x01zip", 7));
    EXPECT_EQ(fs::status(*path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

    // An unfollowed redirect's body is stored too, and replaces the file.
    server.on("GET", "/moved", Reply::text("moved here", 302));
    ASSERT_TRUE(download(server.url("/moved"), "skills/pack/a.zip"));
    EXPECT_EQ(test::read_file(*path), "moved here");
    EXPECT_TRUE(holds_no_temp_files(downloads()));
}

TEST_F(RemoteDownloads, AFailedDownloadLeavesTheOldFileWhole) {
    server.on("GET", "/old", Reply::text("the old file"));
    server.on("GET", "/gone", Reply::text("missing", 404));
    server.on("GET", "/cut", Reply::text(std::string(4000, 'n')).drop_after(2000));
    server.on("GET", "/stall", Reply::text(std::string(100, 's')).stall_after(10));
    server.on("GET", "/big", Reply::text(std::string(64, 'b')).with_framing(test::Framing::Chunked));
    server.on("GET", "/declared", Reply::text(std::string(64, 'd')));
    const fs::path file = downloads() / "a.txt";
    ASSERT_TRUE(download(server.url("/old"), "a.txt"));

    RemoteFetchLimits limits;
    limits.idle_timeout = 1s;
    limits.file_bytes = 32;
    const struct {
        std::string target;
        std::string prefix;
    } cases[] = {
        {"/gone", "Remote file download failed: HTTP status 404 Not Found for " + server.url("/gone")},
        {"/cut", "Failed to read remote file body: "},
        {"/stall", "Failed to read remote file body: "},
        {"/big", "Failed to read remote file body: response larger than 32 bytes"},
        {"/declared", "Failed to read remote file body: response larger than 32 bytes"},
    };
    for (const auto& c : cases) {
        auto limited = c.target == "/cut" ? RemoteFetchLimits{.idle_timeout = 1s} : limits;
        auto result = download(server.url(c.target), "./a.txt", limited);
        ASSERT_FALSE(result) << c.target;
        EXPECT_TRUE(result.error().starts_with(c.prefix)) << c.target << ": " << result.error();
        EXPECT_EQ(test::read_file(file), "the old file") << c.target;
        EXPECT_TRUE(holds_no_temp_files(downloads())) << c.target;
    }
    // A 404 to a fresh target makes its folders but no file.
    auto missing = download(server.url("/gone"), "new/b.txt");
    EXPECT_EQ(missing.error(), "Remote file download failed: HTTP status 404 Not Found for " + server.url("/gone"));
    EXPECT_TRUE(fs::is_directory(downloads() / "new"));
    EXPECT_TRUE(test::holds_no_files(downloads() / "new"));
}

TEST_F(RemoteDownloads, ChecksAddressTargetAndFoldersBeforeAnyTraffic) {
    const fs::path root = env.app_data() / "remote-resources";
    EXPECT_EQ(download("HTTPS://127.0.0.1/a", "../a").error(), "Remote file URL must start with http:// or https://.");
    EXPECT_EQ(download(server.url("/a"), "C:/a.txt").error(), "Remote resource target path must be relative.");
    EXPECT_EQ(download(server.url("/a"), "C:a.txt").error(), "Remote resource target path contains unsafe segments.");
    EXPECT_EQ(download(server.url("/a"), "./").error(), "Remote resource target path is empty.");
    EXPECT_EQ(download(server.url("/a"), " ").error(), "Remote resource target path is required.");
    EXPECT_FALSE(fs::exists(root));

    test::write_file(downloads() / "file", "a file");
    EXPECT_TRUE(
        download(server.url("/a"), "file/below.txt").error().starts_with("Failed to create remote file target dir: "));
    fs::create_directories(downloads() / "folder");
    EXPECT_TRUE(download(server.url("/a"), "folder").error().starts_with("Failed to write remote file: "));
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(RemoteDownloads, ALinkInDownloadsIsRefusedAndNothingAppearsBehindIt) {
    server.on("GET", "/evil", Reply::text("payload"));
    const fs::path outside = env.root() / "outside";
    test::write_file(outside / "victim.txt", "keep");
    fs::create_directories(downloads());
    fs::create_directory_symlink(outside, downloads() / "dir-link");
    fs::create_symlink(outside / "victim.txt", downloads() / "file-link");
    for (const char* target : {"dir-link/new.txt", "dir-link/deeper/new.txt", "dir-link\\victim.txt", "file-link"}) {
        EXPECT_EQ(download(server.url("/evil"), target).error(),
                  "Remote resource target path passes through a symbolic link.")
            << target;
    }
    EXPECT_EQ(test::read_file(outside / "victim.txt"), "keep");
    EXPECT_FALSE(fs::exists(outside / "new.txt"));
    EXPECT_FALSE(fs::exists(outside / "deeper"));
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(RemoteDownloads, DownloadsSideBySideEachLandWhole) {
    for (int i = 0; i < 6; ++i)
        server.on("GET", "/f" + std::to_string(i), Reply::text(std::string(200000, static_cast<char>('a' + i))));
    std::vector<std::future<base::Result<std::string>>> calls;
    for (int i = 0; i < 6; ++i) {
        calls.push_back(std::async(std::launch::async, [this, i] {
            return download(server.url("/f" + std::to_string(i)),
                            i % 2 ? "shared/same.bin" : "own/" + std::to_string(i));
        }));
    }
    for (auto& call : calls) ASSERT_TRUE(call.get());
    const std::string shared = test::read_file(downloads() / "shared" / "same.bin");
    ASSERT_EQ(shared.size(), 200000u);
    EXPECT_EQ(shared.find_first_not_of(shared[0]), std::string::npos);
    EXPECT_EQ(test::read_file(downloads() / "own" / "4"), std::string(200000, 'e'));
    EXPECT_TRUE(holds_no_temp_files(downloads()));
}

}  // namespace
}  // namespace quorvane::system
