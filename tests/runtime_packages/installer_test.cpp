/*
 * Runs whole package installations against a local TLS server and checks the returned result or
 * error text, the progress events and the names left on disk. The fixture routes the package
 * origin to that server and serves an index and an archive; an installation reads the index, takes
 * the package's lock, downloads, verifies, unpacks into a staging folder and rotates it to
 * "current". Later tests leave behind what a killed installation would and run the start-up
 * recovery, directly or behind the registered commands. Routes and events are shared with other
 * threads, so each has its own mutex.
 */
#include "runtime_packages/installer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "codec/codec.hpp"
#include "desktop/headless_shell.hpp"
#include "net/service_overrides.hpp"
#include "runtime_packages/commands.hpp"
#include "runtime_packages/folder_names.hpp"
#include "runtime_packages/startup_recovery.hpp"
#include "runtime_packages/status.hpp"
#include "runtime_packages/zip_writer.hpp"
#include "support/command_calls.hpp"
#include "support/fake_http_server.hpp"
#include "support/service_overrides.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::runtime_packages {
namespace {

namespace fs = std::filesystem;
using test::Reply;
using test_zip::Entry;
using test_zip::Method;

// Requests to this origin reach the test server through the service overrides, yet error texts
// still show this address.
constexpr std::string_view kOrigin = "https://packages.quorvane.example";
constexpr std::string_view kArchivePath = "/quillet/packages/files/ffmpeg.zip";

// Uses the same digest function as the installer; the RuntimePackageDigest test pins that function
// to fixed values.
std::string sha256_of(const std::string& bytes) {
    test::TempDir dir;
    test::write_file(dir / "f", bytes);
    return *compute_file_sha256_hex(dir / "f");
}

// One entry per compression method, so a successful installation has decoded Deflate, Xz and Zstd.
// The marker ends up in the script's text, which lets a test tell which archive was unpacked.
std::string good_archive(std::string_view marker = "new") {
    return test_zip::make_zip({{"bin/ffmpeg", "#!/bin/sh\necho " + std::string(marker) + "\n", Method::Deflate},
                               {"bin/ffprobe", "probe", Method::Xz},
                               {"share/doc.txt", std::string(40000, 'd'), Method::Zstd}});
}

class Installer : public ::testing::Test {
protected:
    // The overrides have to be in force before the first request. Pauses between retries are
    // replaced by nothing, so failing file operations do not slow the tests.
    Installer() {
        auto file = test::write_service_overrides(env.root(), {{std::string(kOrigin), &server}});
        file.apply(env.env());
        EXPECT_TRUE(net::install_service_environment_from_process_environment());
        options.ops.sleep = [](std::chrono::milliseconds) {};
        // One route whose answers the test replaces as it goes.
        server.on("GET", "/quillet/packages/*", [this](const test::RecordedRequest& request) {
            // A test can replace an answer while the server is looking one up, and the reply is
            // copied out under the lock.
            std::lock_guard lock(routes_mutex);
            auto found = routes.find(request.path);
            return found == routes.end() ? Reply::text("not found", 404) : found->second;
        });
    }
    void route(const std::string& path, Reply reply) {
        std::lock_guard lock(routes_mutex);
        routes.insert_or_assign(path, std::move(reply));
    }
    // The service environment belongs to the process, not to the fixture, so it is reset before
    // the next test runs.
    ~Installer() override { net::install_service_environment({}); }

    // Serves an index of one ffmpeg item whose artifact is `archive`.
    void serve(const std::string& archive, std::string url = "files/ffmpeg.zip",
               std::optional<std::string> digest = std::nullopt) {
        // A test can declare a digest that does not match the archive; without one the true digest
        // is used.
        const std::string sha = digest.value_or(sha256_of(archive));
        route("/quillet/packages/manifest.json",
              Reply::json(R"({"packages":[{"id":"ffmpeg","displayName":"FFmpeg","version":"6.1","platforms":{")" +
                          std::string(kPlatformKey) + R"(":{"url":")" + url + R"(","sha256":")" + sha + R"(","size":)" +
                          std::to_string(archive.size()) + "}}}]}"));
        // The archive stays at this path whatever address the index names, so a test that passes
        // another url decides what the installer asks for.
        route(std::string(kArchivePath), Reply::bytes(archive, "application/zip"));
    }
    void serve_index(std::string body) { route("/quillet/packages/manifest.json", Reply::json(body)); }

    base::Result<RuntimePackageInstallResult> install(std::string_view id = "ffmpeg") {
        // Some tests call this from a second thread, hence the lock around the events.
        return install_runtime_package_from_server(
            app, id,
            [this](const RuntimePackageProgress& p) {
                std::lock_guard lock(events_mutex);
                events.push_back(p);
            },
            options);
    }
    // The download reports many times, so neighbouring repeats are folded into one. A phase that
    // came back later would still appear twice. The events are read without the lock, so call this
    // once no installation is running.
    std::vector<std::string> phases() const {
        std::vector<std::string> out;
        for (const auto& e : events) out.push_back(e.phase);
        out.erase(std::unique(out.begin(), out.end()), out.end());
        return out;
    }

    // The order of these members matters: app refers to shell, package is derived from env, and
    // the constructor body needs env and server ready.
    test::IsolatedEnvironment env;
    test::FakeHttpServer server{test::ServerOptions{.tls = true}};
    desktop::HeadlessShell shell;
    shell::AppHandle app{shell};
    InstallOptions options;
    std::mutex routes_mutex;
    std::map<std::string, Reply> routes;
    std::mutex events_mutex;
    std::vector<RuntimePackageProgress> events;
    fs::path package = env.app_data() / "runtime-packages/ffmpeg";
    fs::path current = package / "current";
};

TEST_F(Installer, InstallsReportsAndKeepsOnlyCurrentAndTheLock) {
    const std::string archive = good_archive();
    serve(archive);
    // The blanks around the id are trimmed, as the reported packageId shows.
    auto result = install(" ffmpeg ");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(codec::to_text(*result),
              R"({"packageId":"ffmpeg","version":"6.1","path":")" + current.string() + R"("})");
    EXPECT_EQ(phases(), (std::vector<std::string>{"preparing", "downloading", "verifying", "extracting", "completed"}));
    const std::uint64_t size = archive.size();
    EXPECT_EQ(codec::to_text(events.front()),
              R"({"packageId":"ffmpeg","phase":"preparing","downloadedBytes":0,"totalBytes":)" + std::to_string(size) +
                  R"(,"percent":0.0,"message":"FFmpeg"})");
    EXPECT_EQ(events.back().downloaded_bytes, size);
    EXPECT_EQ(events.back().percent, 1.0);
    // Verifying, extracting and completed report one event each, so the fourth from the end is the
    // last one of the download. It must already show the full size.
    const auto& last_download = events[events.size() - 4];
    EXPECT_EQ(last_download.phase, "downloading");
    EXPECT_EQ(last_download.downloaded_bytes, size);

    // The lock file stays after a successful installation; the archive and the staging folder do
    // not.
    EXPECT_EQ(names_in(package), (std::vector<std::string>{".install.lock", "current"}));
    struct stat info {};
    ASSERT_EQ(::stat((current / "bin/ffmpeg").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755u);
    auto marker = codec::from_text<InstalledRuntimePackageManifest>(test::read_file(current / ".runtime-package.json"));
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->platform, kPlatformKey);
    EXPECT_EQ(marker->version, "6.1");
    // A present-day time is about 1.7 billion in seconds and 1.7 trillion in milliseconds, so this
    // bound of 100 billion separates the two.
    EXPECT_LT(marker->installed_at, 100'000'000'000u);  // seconds, not milliseconds
}

TEST_F(Installer, ReinstallingReplacesTheOldInstallation) {
    serve(good_archive("old"));
    ASSERT_TRUE(install());
    // Comes from neither archive, so its absence later shows that the old folder was replaced and
    // not written over.
    test::write_file(current / "old-only", "x");
    const std::string second = good_archive("second");
    // This item leaves out displayName and size, which an index may do, and names another archive
    // file than the first one did.
    route("/quillet/packages/manifest.json",
          Reply::json(R"({"packages":[{"id":"ffmpeg","version":"7.0","platforms":{")" + std::string(kPlatformKey) +
                      R"(":{"url":"files/ffmpeg2.zip","sha256":")" + sha256_of(second) + R"("}}}]})"));
    route("/quillet/packages/files/ffmpeg2.zip", Reply::bytes(second, "application/zip"));
    auto result = install();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->version, "7.0");
    EXPECT_EQ(test::read_file(current / "bin/ffmpeg"), "#!/bin/sh\necho second\n");
    EXPECT_FALSE(fs::exists(current / "old-only"));
    EXPECT_EQ(names_in(package), (std::vector<std::string>{".install.lock", "current"}));
}

// One good installation comes first and the cases then fail on top of it, one after another in the
// same folder. A leftover from one case would therefore also disturb the checks of the next.
TEST_F(Installer, FailuresLeaveCurrentAsItWasAndNoWorkingEntries) {
    const std::string old_archive = good_archive("old");
    serve(old_archive);
    ASSERT_TRUE(install());
    // The error is compared by its start, since some texts go on with a staging name or a reason
    // from a lower layer.
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string error_start;
    };
    const std::string good = good_archive();
    // The cases follow the course of an installation: the answer's status, the digest, the
    // entries' paths and types, the required files and the unpacking, then broken or refused
    // transfers. The digest is compared exactly, so a single trailing blank is a mismatch.
    const std::vector<Case> cases = {
        {"404",
         [&] {
             // serve() also sets the archive's route, so the failing answer has to be put in place
             // after it.
             serve(good);
             route(std::string(kArchivePath), Reply::text("gone", 404));
         },
         "runtime package download failed: HTTP status 404 Not Found for " + std::string(kOrigin) +
             std::string(kArchivePath)},
        {"checksum", [&] { serve(good, "files/ffmpeg.zip", std::string(64, 'a')); },
         "runtime package checksum mismatch: expected " + std::string(64, 'a') + ", got " + sha256_of(good)},
        {"trailing blank in digest", [&] { serve(good, "files/ffmpeg.zip", sha256_of(good) + " "); },
         "runtime package checksum mismatch: expected "},
        {"parent entry",
         [&] {
             // The good entry before it does not save the archive: one path that climbs out
             // refuses the whole package.
             serve(test_zip::make_zip({{"bin/ffmpeg", "x"}, {"../escape", "x"}}));
         },
         "runtime package contains unsafe path: ../escape"},
        {"link entry",
         [&] {
             // Mode 0120777 marks the entry as a symbolic link whose content, /bin/sh, is its
             // target. The path itself is harmless; the entry is refused for its type.
             serve(test_zip::make_zip({{"bin/ffmpeg", "/bin/sh", Method::Stored, 0120777}}));
         },
         "runtime package contains unsafe path: bin/ffmpeg"},
        {"incomplete package",
         [&] {
             // The archive is well formed and its digest matches, but an ffmpeg package needs both
             // programs.
             serve(test_zip::make_zip({{"bin/ffmpeg", "x"}}));
         },
         "runtime package is incomplete, missing: bin/ffprobe"},
        {"bad crc",
         [&] {
             // The entry with the wrong checksum is listed last, behind two sound ones, so the
             // failure has to clear a partly filled staging folder.
             serve(test_zip::make_zip({{"bin/ffmpeg", "x"},
                                       {"bin/ffprobe", "y"},
                                       {"lib/z", std::string(3000, 'z'), Method::Deflate, 0100644, true}}));
         },
         "failed to extract runtime package file " + package.string() + "/staging-"},
        {"cut short",
         [&] {
             serve(good);
             // The transfer ends after 100 bytes although the whole archive was announced, so the
             // failure is one of reading, not of the digest.
             route(std::string(kArchivePath), Reply::bytes(good, "application/zip").drop_after(100));
         },
         "failed to read runtime package chunk: "},
        {"redirect to http, not followed",
         [&] {
             serve(good);
             // The 302 is itself the error. Were it followed, the text would speak of the http
             // address instead.
             route(std::string(kArchivePath), Reply::empty(302).with_header("Location", "http://127.0.0.1:1/f.zip"));
         },
         "runtime package download failed: HTTP status 302 Found for " + std::string(kOrigin) +
             std::string(kArchivePath) + " (a redirect that was not followed)"},
        {"plain http", [&] { serve(good, "http://127.0.0.1:1/ffmpeg.zip"); },
         "failed to download runtime package: only https addresses are allowed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        // Otherwise the phases of the earlier case would be mixed into this one's.
        events.clear();
        auto result = install();
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().starts_with(c.error_start)) << result.error();
        EXPECT_EQ(test::read_file(current / "bin/ffmpeg"), "#!/bin/sh\necho old\n");
        // An unpacked "../escape" would land here, beside the staging folder, so this check covers
        // it as well as forgotten working files.
        EXPECT_EQ(names_in(package), (std::vector<std::string>{".install.lock", "current"}));
        EXPECT_EQ(names_in(env.app_data() / "runtime-packages"), std::vector<std::string>{"ffmpeg"});
        // The failures come after the first report, so some phase was announced, but "completed"
        // must not be the last.
        EXPECT_FALSE(phases().empty());
        EXPECT_NE(phases().back(), "completed");
    }
}

// A faulty index or an unknown id has to be noticed before the installer makes a folder or reports
// progress, so these cases leave no trace at all.
TEST_F(Installer, IndexFailuresComeBeforeAnyFolder) {
    const std::string platform = std::string(kPlatformKey);
    struct Case {
        std::string index;
        std::string id;
        std::string error_start;
    };
    // Ids are matched with their case, so "FFmpeg" does not find "ffmpeg". An item may be written
    // as an array, but then needs its 4 elements, and three are refused. The id ".." is refused
    // although the index lists it, because the id becomes a folder name under runtime-packages.
    const std::vector<Case> cases = {
        {R"({"packages":[]})", "ffmpeg", "runtime package not found in manifest: ffmpeg"},
        {R"({"packages":[{"id":"ffmpeg","version":"1","platforms":{}}]})", "FFmpeg",
         "runtime package not found in manifest: FFmpeg"},
        {R"({"packages":[{"id":"ffmpeg","version":"1","platforms":{"windows-x64":{"url":"a","sha256":"b"}}}]})",
         "ffmpeg", "runtime package ffmpeg does not support " + platform},
        {R"({"packages":[{"id":"ffmpeg","platforms":{}}]})", "ffmpeg",
         "failed to decode runtime package manifest: missing field `version` at line 1 column"},
        {R"({"packages":[{"id":"ffmpeg","version":"1","platforms":{"x":{"url":"a","sha256":"b","size":"1"}}}]})",
         "ffmpeg", "failed to decode runtime package manifest: invalid type"},
        {R"({"packages":[{"id":"ffmpeg","id":"ffmpeg","version":"1","platforms":{}}]})", "ffmpeg",
         "failed to decode runtime package manifest: duplicate field `id`"},
        {R"({"packages":[["ffmpeg",null,"1"]]})", "ffmpeg",
         "failed to decode runtime package manifest: invalid length 3, expected struct RuntimePackageManifestItem "
         "with 4 elements"},
        {R"({"packages":[{"id":"..","version":"1","platforms":{")" + platform + R"(":{"url":"a","sha256":"b"}}}]})",
         "..", "unknown runtime package id: .."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        serve_index(c.index);
        auto result = install(c.id);
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().starts_with(c.error_start)) << result.error();
        // Holds from case to case only because no earlier one made the folder either.
        EXPECT_FALSE(fs::exists(env.app_data() / "runtime-packages"));
        EXPECT_TRUE(events.empty());
    }
}

TEST_F(Installer, TheIndexMayRepeatAPlatformAndTheFirstItemWins) {
    const std::string archive = good_archive();
    const std::string platform = std::string(kPlatformKey);
    serve(archive);
    // The two kinds of repetition are settled differently. For a repeated platform key the last
    // value counts: the first has the digest "00" and could not be installed. For a repeated id
    // the first item counts, and the second has no platforms.
    serve_index(R"({"packages":[{"id":"ffmpeg","version":"first","platforms":{")" + platform +
                R"(":{"url":"nowhere","sha256":"00"},")" + platform + R"(":{"url":"/files/ffmpeg.zip","sha256":")" +
                sha256_of(archive) + R"("}}},{"id":"ffmpeg","version":"second","platforms":{}}]})");
    // Chunked framing sends no Content-Length and the index gives no size, so the installer cannot
    // learn the length beforehand.
    route(std::string(kArchivePath), Reply::bytes(archive, "application/zip").with_framing(test::Framing::Chunked));
    auto result = install();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->version, "first");
    // Without a size or an announced length there is no total.
    for (const auto& e : events) {
        EXPECT_EQ(e.percent, std::nullopt) << e.phase;
        if (e.phase != "downloading") {
            EXPECT_EQ(e.total_bytes, std::nullopt) << e.phase;
        }
    }
}

TEST_F(Installer, IndexStatusAndSizeBounds) {
    route("/quillet/packages/manifest.json", Reply::text("down", 503));
    auto failed = install();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "runtime package manifest request failed: HTTP status 503 Service Unavailable for " +
                                  std::string(kOrigin) + "/quillet/packages/manifest.json");
    // One byte over the bound of 4194304, which is 4 MiB. The body is nothing but blanks, so the
    // text shows that the size was refused and not the JSON.
    route("/quillet/packages/manifest.json", Reply::json(std::string(kMaxIndexBytes + 1, ' ')));
    auto large = install();
    ASSERT_FALSE(large);
    EXPECT_EQ(large.error(), "failed to decode runtime package manifest: response larger than 4194304 bytes");
}

TEST_F(Installer, AStalledArchiveEndsWithTheTimeOutText) {
    const std::string archive = good_archive();
    serve(archive);
    // Ten bytes arrive and then nothing while the connection stays open, so the wait for the next
    // chunk has to end the download.
    route(std::string(kArchivePath), Reply::bytes(archive, "application/zip").stall_after(10));
    options.chunk_timeout = std::chrono::milliseconds(300);
    auto result = install();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("failed to read runtime package chunk: ")) << result.error();
    EXPECT_FALSE(fs::exists(current));
    // There was no earlier installation, so the lock file is all that remains.
    EXPECT_EQ(names_in(package), std::vector<std::string>{".install.lock"});
}

// The deadline must pass while the trickle runs, after the connection is
// made. In the sanitizers' build every allocation of the TLS set-up is
// checked, and a connection to the fake takes seconds on a loaded machine.
#ifdef QUORVANE_SANITIZE_BUILD
constexpr std::chrono::milliseconds kTrickleDeadline{8000};
// Sixty pieces at this gap take 30 seconds, well past the 8-second deadline.
constexpr std::chrono::milliseconds kTrickleGap{500};
#else
// Here sixty gaps of 200 ms make a trickle of 12 seconds against a deadline of 1.
constexpr std::chrono::milliseconds kTrickleDeadline{1000};
constexpr std::chrono::milliseconds kTrickleGap{200};
#endif

// A trickle ends at the overall deadline, and a cancel ends the download at
// once; either way the lock is free again and nothing is left behind.
TEST_F(Installer, ATrickledArchiveEndsAtTheDeadlineOrTheCancel) {
    const std::string archive = good_archive();
    serve(archive);
    Reply trickle = Reply::bytes("", "application/zip");
    // Announces the whole archive although only 60 single bytes follow, so the installer keeps
    // waiting for more. No gap comes near a stall, so it is the overall deadline that has to act.
    trickle.headers.emplace_back("Content-Length", std::to_string(archive.size()));
    for (std::size_t i = 0; i < 60; ++i) trickle.pieces.push_back({kTrickleGap, archive.substr(i, 1)});
    route(std::string(kArchivePath), trickle);
    options.deadline_bytes_per_second = 1;  // the declared size alone would allow minutes
    options.download_deadline = std::chrono::milliseconds(1000);
    // The deadline is the larger of the fixed minimum and the time the size needs at the given
    // rate. At 1 byte per second an archive of 700 bytes would get 700,000 ms rather than 1000.
    EXPECT_EQ(runtime_package_download_deadline(archive.size(), options),
              std::chrono::milliseconds(std::max<std::uint64_t>(1000, archive.size() * 1000)));
    // A rate of zero switches the size-based part off, so the fixed minimum stands alone. It stays
    // zero for the installations below, which makes their deadline exactly download_deadline.
    options.deadline_bytes_per_second = 0;
    EXPECT_EQ(runtime_package_download_deadline(archive.size(), options), std::chrono::milliseconds(1000));
    // With the default options 10 GiB at 256 KiB per second gives 40,960 seconds, so a large
    // archive gets far longer than the minimum.
    EXPECT_EQ(runtime_package_download_deadline(std::uint64_t{10} << 30, InstallOptions{}),
              std::chrono::milliseconds((std::uint64_t{10} << 30) / (256 * 1024) * 1000));

    options.download_deadline = kTrickleDeadline;
    const auto started = std::chrono::steady_clock::now();
    auto late = install();
    ASSERT_FALSE(late);
    EXPECT_TRUE(late.error().starts_with("failed to read runtime package chunk: ")) << late.error();
    // The nine seconds allow for connecting and clearing up, yet the sum stays below the trickle's
    // own length: 10 against 12 seconds, or 17 against 30 in the sanitizers' build. Running the
    // trickle to its end would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, kTrickleDeadline + std::chrono::seconds(9));
    EXPECT_EQ(names_in(package), std::vector<std::string>{".install.lock"});

    // Far beyond the trickle's length, so the deadline cannot be what ends the next download.
    options.download_deadline = std::chrono::minutes(5);
    net::CancelToken cancel;
    options.cancel = cancel;
    auto running = std::async(std::launch::async, [&] { return install(); });
    // The late installation made two requests, for the index and the archive, and this one makes
    // two more. The fourth means that the archive has been asked for; the short sleep then lets
    // its bytes start to arrive.
    ASSERT_TRUE(server.wait_for_requests(4, std::chrono::milliseconds(30'000)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto cancelled_at = std::chrono::steady_clock::now();
    cancel.cancel();
    auto cancelled = running.get();
    ASSERT_FALSE(cancelled);
    // Left alone, the trickle would go on for more than eleven seconds, so an end within five is
    // due to the cancel.
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, std::chrono::seconds(5));
    EXPECT_EQ(names_in(package), std::vector<std::string>{".install.lock"});

    // The old token stays cancelled and would end the next installation too, so it needs a fresh
    // one.
    options.cancel = net::CancelToken{};
    route(std::string(kArchivePath), Reply::bytes(archive, "application/zip"));
    // Succeeds only if the two aborted installations have released the lock.
    auto after = install();
    EXPECT_TRUE(after) << after.error();
}

// The digest and the unpacking read one open archive: a file put under the
// download's name after the check is never unpacked.
TEST_F(Installer, AnArchiveSwappedAfterItsDigestWasCheckedIsNotUnpacked) {
    serve(good_archive("checked"));
    const std::string other = good_archive("swapped");
    bool swapped = false;
    auto result = install_runtime_package_from_server(
        app, "ffmpeg",
        [&](const RuntimePackageProgress& p) {
            // "extracting" is reported after the digest was checked and before the entries are
            // read, which is the moment this test needs.
            if (p.phase != "extracting") return;
            for (const auto& entry : fs::directory_iterator(package)) {
                if (!entry.path().filename().string().ends_with(".download")) continue;
                // The other archive is written under its own name and then renamed over the
                // download. Writing into the download directly would change the very file the
                // installer holds open, and the test would show something else.
                test::write_file(package / "swap", other);
                fs::rename(package / "swap", entry.path());
                swapped = true;
            }
        },
        options);
    ASSERT_TRUE(result) << result.error();
    // Without this the test would also pass if no download file had been found to swap.
    EXPECT_TRUE(swapped);
    EXPECT_EQ(test::read_file(current / "bin/ffmpeg"), "#!/bin/sh\necho checked\n");
    // The swapped-in file bears the download's name, so it is cleared away with it.
    EXPECT_EQ(names_in(package), (std::vector<std::string>{".install.lock", "current"}));
}

TEST_F(Installer, ALargerArchiveThanTheBoundIsRefused) {
    const std::string archive = good_archive();
    serve(archive);
    // The bound is applied to the bytes received, as the text shows, and 100 is less than this
    // archive needs for its headers alone.
    options.max_archive_bytes = 100;
    auto result = install();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "failed to read runtime package chunk: response larger than 100 bytes");
}

TEST_F(Installer, ASecondInstallationOfThePackageIsRefusedWhileOneRuns) {
    const std::string archive = good_archive();
    serve(archive);
    Reply slow = Reply::bytes("", "application/zip");
    slow.headers.emplace_back("Content-Length", std::to_string(archive.size()));
    slow.pieces.push_back({std::chrono::milliseconds(0), archive.substr(0, 10)});
    // The first 10 bytes come at once and the rest after 1.5 seconds, which keeps the first
    // installation busy while the second is tried.
    slow.pieces.push_back({std::chrono::milliseconds(1500), archive.substr(10)});
    route(std::string(kArchivePath), slow);
    auto first = std::async(std::launch::async, [&] { return install(); });
    // The second request is the one for the archive, and the lock is taken before it, so the first
    // installation holds the lock from here on.
    ASSERT_TRUE(server.wait_for_requests(2));
    // Returns at once with a refusal instead of queueing behind the first.
    auto second = install();
    auto first_result = first.get();
    ASSERT_TRUE(first_result) << first_result.error();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "runtime package ffmpeg is already being installed");
    // The refused installation must not clear the running one's working files, or the first could
    // not have succeeded.
    EXPECT_EQ(names_in(package), (std::vector<std::string>{".install.lock", "current"}));
}

TEST_F(Installer, AKilledInstallationsLeftoversAreRecovered) {
    // Killed inside the rotation: "current" moved aside, not yet replaced.
    test::write_file(package / "previous-100/bin/ffmpeg", "older");
    // Of two folders moved aside the later one comes back: "old" from previous-200, not "older"
    // from previous-100.
    test::write_file(package / "previous-200/bin/ffmpeg", "old");
    test::write_file(package / "staging-300/bin/ffmpeg", "half");
    test::write_file(package / "400.download", "partial");
    test::write_file(package / "500.download.tmp-1-500-0", "partial");
    serve(good_archive());
    // The download fails on purpose, so what lies in "current" afterwards was put there by the
    // recovery and not by a new installation.
    route(std::string(kArchivePath), Reply::text("gone", 404));
    ASSERT_FALSE(install());
    // The older previous- folder, the half-filled staging folder and both partial downloads are
    // gone.
    EXPECT_EQ(names_in(package), (std::vector<std::string>{".install.lock", "current"}));
    EXPECT_EQ(test::read_file(current / "bin/ffmpeg"), "old");
}

// At start-up every package's leftovers go, except those of a package whose
// installation still holds its lock.
TEST_F(Installer, StartUpClearsLeftoversOfPackagesNoInstallationHolds) {
    recover_interrupted_runtime_package_installs(app, options.ops);
    EXPECT_FALSE(fs::exists(env.app_data() / "runtime-packages")) << "nothing made at start-up";

    test::write_file(package / "current/bin/ffmpeg", "installed");
    test::write_file(package / "staging-300/bin/ffmpeg", "half");
    // A second form of temporary name, with letters after the ".tmp-", has to be recognised as
    // well.
    test::write_file(package / "400.download.tmp-quorvane-0123456789abcdef", "partial");
    const fs::path busy = env.app_data() / "runtime-packages/portable-git";
    test::write_file(busy / "staging-500/git", "arriving");
    test::write_file(busy / "600.download", "arriving");
    test::write_file(busy / ".install.lock", "");
    // An flock belongs to the opened file and not to the process, so this lock keeps the recovery
    // out even though both run in the same process.
    const int held = ::open((busy / ".install.lock").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    recover_interrupted_runtime_package_installs(app, options.ops);
    // No lock file was written for this package, so the recovery made one when it took the lock
    // itself.
    EXPECT_EQ(names_in(package), (std::vector<std::string>{".install.lock", "current"}));
    EXPECT_EQ(test::read_file(current / "bin/ffmpeg"), "installed");
    // A staging folder here may belong to a running installation, so while the lock is held
    // nothing is touched.
    EXPECT_EQ(names_in(busy), (std::vector<std::string>{".install.lock", "600.download", "staging-500"}));
    ::close(held);
    // Closing the file gave up the lock, so the same folder is now cleared. The staging folder is
    // removed and not promoted, since nothing says it was complete.
    recover_interrupted_runtime_package_installs(app, options.ops);
    EXPECT_EQ(names_in(busy), std::vector<std::string>{".install.lock"});
}

TEST(RuntimePackageUrls, RelativeAddressesHangOffTheBase) {
    const std::string base = std::string(kOrigin) + "/quillet/packages";
    EXPECT_EQ(runtime_package_base_url(), base);
    struct Case {
        std::string_view url;
        std::string expected;
    };
    const Case cases[] = {
        {"files/ffmpeg.zip", base + "/files/ffmpeg.zip"},
        {"//files/ffmpeg.zip", base + "/files/ffmpeg.zip"},
        {" https://cdn.example/a.zip\n", "https://cdn.example/a.zip"},
        {"http://cdn.example/a.zip", "http://cdn.example/a.zip"},
        {"HTTPS://cdn.example/a.zip", base + "/HTTPS://cdn.example/a.zip"},
        {"", base + "/"},
    };
    for (const Case& c : cases) EXPECT_EQ(resolve_runtime_package_download_url(c.url), c.expected) << c.url;
}

TEST(RuntimePackageDigest, IsLowerCaseSha256) {
    // Fixed digests written out here, so the helper that the other tests rely on is held to values
    // it did not compute itself.
    EXPECT_EQ(sha256_of("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256_of(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    auto missing = compute_file_sha256_hex("/nonexistent/archive");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "failed to open package archive: No such file or directory (os error 2)");
}

TEST(RuntimePackageProgressRecord, PercentIsACappedFraction) {
    // 150 of 100 bytes would be 1.5 and is capped at 1.0, while the byte counts are reported
    // uncapped.
    EXPECT_EQ(codec::to_text(make_runtime_package_progress("ffmpeg", "downloading", 150, 100, std::nullopt)),
              R"({"packageId":"ffmpeg","phase":"downloading","downloadedBytes":150,"totalBytes":100,)"
              R"("percent":1.0,"message":null})");
    // 1 of 4 bytes gives 0.25: the value runs from 0 to 1, not to 100.
    EXPECT_EQ(make_runtime_package_progress("f", "downloading", 1, 4, std::nullopt).percent, 0.25);
    // A total of zero is treated like an unknown one, so there is no division by zero and no
    // percent.
    EXPECT_EQ(make_runtime_package_progress("f", "downloading", 5, 0, std::nullopt).percent, std::nullopt);
    EXPECT_EQ(make_runtime_package_progress("f", "downloading", 5, std::nullopt, std::nullopt).percent, std::nullopt);
}

// Adds the command layer to the same server and folders. Registration receives the registry alone,
// so the fixture's options and its list of events play no part in these calls; progress is seen
// through the shell.
class RuntimePackageCommands : public Installer {
protected:
    RuntimePackageCommands() { register_runtime_package_commands(registry); }
    ipc::CommandRegistry registry;
    // Refers to registry, which therefore has to be declared before it.
    test::CommandCalls commands{registry, shell};
};

TEST_F(RuntimePackageCommands, InstallEmitsEventsAndStatusFollows) {
    serve(good_archive());
    std::vector<std::string> emitted;
    std::mutex mutex;
    shell.add_listener({[&](std::string_view window, std::string_view event, std::string_view payload) {
                            std::lock_guard lock(mutex);
                            // Keeps events sent without a window name, so progress addressed to a
                            // single window would not be counted.
                            if (window.empty() && event == kProgressEvent) emitted.emplace_back(payload);
                        },
                        {}});
    auto answer = commands.call("install_runtime_package", {{"packageId", "ffmpeg"}});
    ASSERT_TRUE(answer.ok) << answer.json;
    EXPECT_EQ(answer.json, R"({"packageId":"ffmpeg","version":"6.1","path":")" + current.string() + R"("})");
    // The call has returned by now, so the list is read without the lock; it must not be empty
    // before front() is used.
    ASSERT_FALSE(emitted.empty());
    EXPECT_TRUE(emitted.front().starts_with(R"({"packageId":"ffmpeg","phase":"preparing",)")) << emitted.front();
    // The status reads back what the installation left: same version and path, with no file
    // missing.
    auto status = commands.call("get_runtime_package_status", {{"packageId", "ffmpeg"}});
    ASSERT_TRUE(status.ok);
    EXPECT_EQ(status.json, R"({"packageId":"ffmpeg","installed":true,"ready":true,"version":"6.1","path":")" +
                               current.string() + R"(","missingFiles":[],"message":null})");
}

// A start that follows a killed installation: the status and an
// installation asked at once wait for start-up to put the package back,
// instead of answering "not installed" or "already being installed" while it
// does. The rename back stays slow until both were asked.
TEST_F(RuntimePackageCommands, CallsAskedWhileStartUpPutsAKilledInstallationBackWaitForIt) {
    struct Case {
        std::string command;
        std::function<void(const shell::Answer&)> expect;
    };
    const Case cases[] = {
        {"get_runtime_package_status",
         [this](const shell::Answer& answer) {
             ASSERT_TRUE(answer.ok) << answer.json;
             EXPECT_NE(answer.json.find(R"("installed":true)"), std::string::npos) << answer.json;
             EXPECT_NE(answer.json.find(R"("path":")" + current.string() + "\""), std::string::npos) << answer.json;
         }},
        {"install_runtime_package",
         [this](const shell::Answer& answer) {
             ASSERT_TRUE(answer.ok) << answer.json;
             // Whichever files were put back first, the installation that waited has then replaced
             // them with the new ones.
             EXPECT_EQ(test::read_file(current / "bin/ffmpeg"), "#!/bin/sh\necho new\n");
         }},
    };
    serve(good_archive());
    for (const Case& c : cases) {
        // The earlier case leaves a restored "current", so the folder is emptied and the killed
        // state built again.
        fs::remove_all(package);
        // Killed inside the rotation: "current" moved aside, not yet replaced.
        test::write_file(package / "previous-200/bin/ffmpeg", "old");
        test::write_file(package / "staging-300/bin/ffmpeg", "half");
        std::promise<void> asked;
        // A shared future can be copied into the rename and waited on more than once.
        std::shared_future<void> was_asked = asked.get_future().share();
        FolderOps slow;
        // Holds the rename until the call was asked, but for at most 500 ms, so the recovery goes
        // on even if nobody asks.
        slow.rename = [was_asked](const fs::path& from, const fs::path& to) {
            (void)was_asked.wait_for(std::chrono::milliseconds(500));
            return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
        };
        // Returns while the recovery is still running elsewhere; the checks below depend on that.
        start_runtime_package_recovery(app, slow);
        auto answer = std::async(std::launch::async, [&] {
            return commands.call(c.command, {{"packageId", "ffmpeg"}});
        });
        // Asked while the rename back has not happened yet.
        EXPECT_FALSE(fs::exists(current)) << c.command;
        // The call must still be waiting after 100 ms, well inside the 500 ms for which the rename
        // may be held.
        EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout) << c.command;
        asked.set_value();
        // Takes the answer after the rename was let go, so it must describe the package as put
        // back.
        c.expect(answer.get());
        // Also makes sure the recovery is over before the next case removes the folder.
        EXPECT_EQ(wait_for_runtime_package_recovery(), base::Status()) << c.command;
    }
}

// A recovery that never ends holds the calls only up to the bound, then they
// are told why.
TEST_F(Installer, ARecoveryPastItsBoundRefusesTheCallsByName) {
    test::write_file(package / "previous-200/bin/ffmpeg", "old");
    std::promise<void> done;
    std::shared_future<void> was_done = done.get_future().share();
    FolderOps stuck;
    // Waits without a limit, so the recovery cannot finish until the test lets it.
    stuck.rename = [was_done](const fs::path& from, const fs::path& to) {
        was_done.wait();
        return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    };
    start_runtime_package_recovery(app, stuck);
    // 50 ms in place of the default bound, so that the refusal comes quickly.
    auto waited = wait_for_runtime_package_recovery(std::chrono::milliseconds(50));
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error(),
              "Runtime packages are still being put back in order after start-up; please try again in a moment.");
    // The refusal did not abandon the recovery: once released it finishes, a later wait succeeds
    // and the old files are back.
    done.set_value();
    EXPECT_TRUE(wait_for_runtime_package_recovery());
    EXPECT_EQ(test::read_file(current / "bin/ffmpeg"), "old");
}

}  // namespace
}  // namespace quorvane::runtime_packages
