/*
 * Checks how the newest CLI version is found and how the check_dreamina_cli_update command reports
 * it. The first tests cover the pure text steps: reading an assignment from an installer script
 * and picking a metadata URL from a manifest. DreaminaVersionFetch then sends the vendor address
 * to a local HTTPS fake and follows the requests, and DreaminaUpdateCommand adds a command
 * registry and shell to run the whole command against real folders. The service override lives
 * outside the fixtures, so it is installed before a request is made and cleared when the fixture
 * ends.
 */
#include "dreamina/runtime/update_check.hpp"

#include <gtest/gtest.h>

#include "desktop/headless_shell.hpp"
#include "dreamina/commands.hpp"
#include "dreamina_fixture.hpp"
#include "net/network_policy.hpp"
#include "net/service_overrides.hpp"
#include "support/command_calls.hpp"
#include "support/fake_http_server.hpp"
#include "support/service_overrides.hpp"

namespace quorvane::dreamina {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testing::make_file;
using testing::make_git_bash;

constexpr const char* kVendor = "https://cli.dreamina.example";

// The script is searched as text and not run: ${BASE} is returned unexpanded and a trailing #
// comment stays part of the value. The name must match exactly, case included, and start its line
// apart from leading blanks, so an export prefix or a longer name finds nothing.
TEST(DreaminaScriptAssignment, ValuesAreTakenLiterally) {
    struct Case {
        const char* script;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"VERSION_URL=https://a/v.json", "https://a/v.json"},
        {"#!/bin/sh\n  VERSION_URL=\"https://a/v.json\"  \r\nX=1", "https://a/v.json"},
        {"VERSION_URL='https://a/v.json'\r\n", "https://a/v.json"},
        {"VERSION_URL=\"'https://a/v.json'\"", "https://a/v.json"},
        {"VERSION_URL='\"x\"'", "\"x\""},
        {"VERSION_URL=\nVERSION_URL=\"\"\nVERSION_URL=https://late", "https://late"},
        {"export VERSION_URL=https://a", std::nullopt},
        {"VERSION_URL=${BASE}/version.json", "${BASE}/version.json"},
        {"VERSION_URL=https://a # comment", "https://a # comment"},
        {"VERSION_URL_2=https://a", std::nullopt},
        {"version_url=https://a", std::nullopt},
        {"<html>404</html>", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(find_script_assignment(c.script, "VERSION_URL"), c.expected) << c.script;
}

TEST(DreaminaManifestMetadataUrl, VersionUrlThenDownloadBase) {
    auto manifest = [](std::optional<std::string> version_url, std::optional<std::string> base) {
        DreaminaCliManifest m;
        m.version_url = std::move(version_url);
        m.download_base = std::move(base);
        return std::optional(m);
    };
    EXPECT_EQ(manifest_version_metadata_url(std::nullopt), std::nullopt);
    EXPECT_EQ(manifest_version_metadata_url(manifest(" https://v/x.json ", "https://b")), "https://v/x.json");
    EXPECT_EQ(manifest_version_metadata_url(manifest("  ", " https://b/rel/// ")), "https://b/rel/version.json");
    EXPECT_EQ(manifest_version_metadata_url(manifest(std::nullopt, "")), std::nullopt);
}

// Members are built before the constructor body, so the server already runs when its address is
// written to the overrides. The destructor body runs before the members go, so the override is
// cleared while the server still exists.
class DreaminaVersionFetch : public ::testing::Test {
protected:
    DreaminaVersionFetch() {
        EXPECT_TRUE(net::store_runtime_network_policy({}));
        auto file = test::write_service_overrides(env.root(), {{kVendor, &server}});
        // The file has to be applied to the environment before the next call, which reads the
        // overrides from there.
        file.apply(env.env());
        EXPECT_TRUE(net::install_service_environment_from_process_environment());
    }
    ~DreaminaVersionFetch() override { net::install_service_environment({}); }

    static std::optional<DreaminaCliManifest> manifest_with_version_url(std::string url) {
        DreaminaCliManifest manifest;
        manifest.version_url = std::move(url);
        return manifest;
    }

    test::IsolatedEnvironment env;
    test::FakeHttpServer server{{.tls = true}};
};

// Without a manifest the check takes two requests: the script at /cli names the metadata URL, and
// the metadata is fetched from it. The unknown key x is ignored, and the version keeps its leading
// v at this level.
TEST_F(DreaminaVersionFetch, ScriptThenMetadataWithTheirHeaders) {
    server.on("GET", "/cli",
              test::Reply::text("#!/bin/sh\nVERSION_URL=\"" + server.url("/meta/version.json") + "\"\n"));
    server.on("GET", "/meta/version.json",
              test::Reply::json(R"({"version":"v2.1.0","release_date":"2026-01-02","release_notes":"n","x":1})"));
    auto record = fetch_dreamina_cli_version_metadata(std::nullopt);
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(record->version, "v2.1.0");
    EXPECT_EQ(record->release_date, "2026-01-02");

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/cli");
    EXPECT_EQ(requests[0].header("Accept"), "text/plain,*/*");
    EXPECT_EQ(requests[1].path, "/meta/version.json");
    EXPECT_EQ(requests[1].header("Accept"), "application/json");
    for (const auto& request : requests) EXPECT_EQ(request.header("User-Agent"), "Nimbrella-Dreamina-Updater");
}

// A manifest that names a metadata location makes the script unnecessary, so two fetches cause two
// requests in total. In the second, a blank version URL falls through to the download base, whose
// extra slashes are removed.
TEST_F(DreaminaVersionFetch, ManifestUrlsMeanOneRequestOnly) {
    server.on("GET", "/direct.json", test::Reply::json(R"({"version":"1"})"));
    server.on("GET", "/base/version.json", test::Reply::json(R"({"version":"2"})"));
    EXPECT_EQ(fetch_dreamina_cli_version_metadata(manifest_with_version_url(server.url("/direct.json")))->version, "1");
    DreaminaCliManifest based;
    based.version_url = " ";
    based.download_base = server.url("/base///");
    EXPECT_EQ(fetch_dreamina_cli_version_metadata(based)->version, "2");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/direct.json");
    EXPECT_EQ(requests[1].path, "/base/version.json");
}

// With just an installer URL the script step remains but goes to that address, after trimming. An
// empty JSON object is a valid answer: the record exists and has no version.
TEST_F(DreaminaVersionFetch, InstallerUrlOfTheManifestReplacesTheVendorEndpoint) {
    server.on("GET", "/own-installer", test::Reply::text("VERSION_URL=" + server.url("/v.json")));
    server.on("GET", "/v.json", test::Reply::json("{}"));
    DreaminaCliManifest manifest;
    manifest.installer_url = " " + server.url("/own-installer") + " ";
    auto record = fetch_dreamina_cli_version_metadata(manifest);
    ASSERT_TRUE(record) << record.error();
    EXPECT_FALSE(record->version);
    EXPECT_EQ(server.requests().front().path, "/own-installer");
}

// Each step has its own error prefix, so the text tells which request failed and whether it failed
// before or during the body. The tail after a colon may vary, which is why prefixes are compared.
TEST_F(DreaminaVersionFetch, FailureTexts) {
    struct Case {
        const char* name;
        test::Reply script;
        test::Reply metadata;
        std::string expected_prefix;
    };
    const std::string meta_line = "VERSION_URL=" + server.url("/m.json") + "\n";
    // One byte over the limit, the smallest body that must be refused.
    const std::string big(kVersionCheckBodyLimit + 1, 'a');
    std::vector<Case> cases;
    // The 404 status of the script is not what gets reported. The page is searched like any other,
    // and the error says that no metadata URL was found in it.
    cases.push_back({"404 page without the line", test::Reply::text("<html>Not Found</html>", 404),
                     test::Reply::json("{}"), "failed to resolve Dreamina version metadata url"});
    cases.push_back({"script never answers", test::Reply::stall(), test::Reply::json("{}"),
                     "failed to fetch Dreamina installer script: "});
    cases.push_back({"script body stalls", test::Reply::text(meta_line + "more").stall_after(3),
                     test::Reply::json("{}"), "failed to read Dreamina installer script: "});
    cases.push_back({"script too large", test::Reply::text(big), test::Reply::json("{}"),
                     "failed to read Dreamina installer script: response larger than 1048576 bytes"});
    // For metadata the status does count, and it is checked before the body: the 404 case below
    // carries valid JSON and still fails with the HTTP text.
    cases.push_back({"metadata 503", test::Reply::text(meta_line), test::Reply::text("busy", 503),
                     "Dreamina version metadata request failed: HTTP 503 Service Unavailable"});
    cases.push_back({"metadata 404", test::Reply::text(meta_line), test::Reply::json("{}", 404),
                     "Dreamina version metadata request failed: HTTP 404 Not Found"});
    cases.push_back({"number as version", test::Reply::text(meta_line), test::Reply::json(R"({"version":2})"),
                     "failed to decode Dreamina version metadata: "});
    // A metadata body that stalls or is too large is reported as a decode failure. The script has
    // a separate "failed to read" text for the same events.
    cases.push_back({"metadata body stalls", test::Reply::text(meta_line),
                     test::Reply::json(R"({"version":"1"})").stall_after(4),
                     "failed to decode Dreamina version metadata: "});
    cases.push_back({"metadata too large", test::Reply::text(meta_line), test::Reply::json(big),
                     "failed to decode Dreamina version metadata: response larger than 1048576 bytes"});
    cases.push_back({"metadata never answers", test::Reply::text(meta_line), test::Reply::stall(),
                     "failed to fetch Dreamina version metadata: "});
    for (Case& c : cases) {
        // A separate server for each case keeps its replies apart from those of the case before.
        // The overrides must then be written and installed again, since they would otherwise still
        // lead to the previous server.
        test::FakeHttpServer fake{{.tls = true}};
        auto file = test::write_service_overrides(env.root(), {{kVendor, &fake}});
        file.apply(env.env());
        ASSERT_TRUE(net::install_service_environment_from_process_environment());
        const std::string line = "VERSION_URL=" + fake.url("/m.json") + "\n";
        // The cases were built with the fixture server's URL, so the assignment line is exchanged
        // for one naming this case's server. Text after that line, such as "more", stays in place.
        if (c.script.body.starts_with("VERSION_URL=")) c.script.body.replace(0, meta_line.size(), line);
        fake.on("GET", "/cli", c.script);
        fake.on("GET", "/m.json", c.metadata);
        // The short timeout is what ends the stalling cases; the other replies fail without
        // waiting for it.
        auto record = fetch_dreamina_cli_version_metadata(std::nullopt, milliseconds(1500));
        ASSERT_FALSE(record) << c.name;
        EXPECT_TRUE(record.error().starts_with(c.expected_prefix)) << c.name << ": " << record.error();
    }
}

// The URL text is not checked when it is picked from the manifest. It fails when the request is
// made, so the error carries the metadata fetch prefix.
TEST_F(DreaminaVersionFetch, InvalidMetadataUrlIsAFetchFailure) {
    auto record = fetch_dreamina_cli_version_metadata(manifest_with_version_url("not a url"));
    ASSERT_FALSE(record);
    EXPECT_TRUE(record.error().starts_with("failed to fetch Dreamina version metadata: ")) << record.error();
}

// The command over the real shell's folders: a fresh data folder, bash from
// the Debian paths unless the test names others.
class DreaminaUpdateCommand : public DreaminaVersionFetch {
protected:
    DreaminaUpdateCommand() { register_dreamina_commands(registry); }

    fs::path app_data() const { return env.app_data(); }
    // Packages are looked up under their id in a folder named current; tests put files there to
    // make a package count as installed.
    fs::path package(std::string_view id) const {
        return app_data() / "runtime-packages" / std::string(id) / "current";
    }
    fs::path profile() const { return app_data() / "dreamina-cli-runtime/profile"; }
    // Sets up the route without a manifest, which costs two requests: the script and then the
    // metadata.
    void serve_metadata(std::string json) {
        server.on("GET", "/cli", test::Reply::text("VERSION_URL=" + server.url("/version.json")));
        server.on("GET", "/version.json", test::Reply::json(std::move(json)));
    }
    // A packaged tool with a manifest whose versionUrl points at the fake.
    void package_tool(const std::string& version, const std::string& extra = "") {
        // The manifest is joined from plain text, so extra has to start with a comma and version
        // must need no JSON escaping.
        make_file(package("dreamina-cli") / "bin/dreamina.exe", "#!/bin/sh\n");
        make_file(
            package("dreamina-cli") / ".dreamina-cli-manifest.json",
            R"({"version":")" + version + R"(","versionUrl":")" + server.url("/version.json") + "\"" + extra + "}");
    }

    // The command helper is declared last because it is built from the registry and the shell;
    // members are destroyed in reverse order, so it also goes first.
    desktop::HeadlessShell shell;
    ipc::CommandRegistry registry;
    test::CommandCalls commands{registry, shell};
};

// Comparing the raw JSON text also fixes the order of the keys, which a comparison of parsed
// values would miss. Without a current version there is nothing to compare with 1.2.0, so
// hasUpdate is false.
TEST_F(DreaminaUpdateCommand, FreshDataFolderAnswersAllKeysInOrder) {
    serve_metadata(R"({"version":"1.2.0","release_date":"","release_notes":"fixes"})");
    const shell::Answer answer = commands.call("check_dreamina_cli_update");
    ASSERT_TRUE(answer.ok) << answer.json;
    EXPECT_EQ(answer.json,
              R"({"activeSource":"systemPath","currentVersion":null,"bundledVersion":null,"latestVersion":"1.2.0",)"
              R"("releaseDate":"","releaseNotes":"fixes","hasUpdate":false,"checkError":null})");
    // The check also prepares the profile: these folders exist afterwards although no tool is
    // installed.
    for (const fs::path& folder : {profile() / "AppData/Roaming/com.quorvane.app/dreamina-cli-runtime/workspace",
                                   profile() / "AppData/Local/Temp", profile() / "bin"}) {
        EXPECT_TRUE(fs::is_directory(folder)) << folder;
    }
    ASSERT_EQ(server.request_count(), 2u);
}

// The newer of the packaged and the user copy becomes active, and that one is compared with the
// latest version, 2.0. A user copy at 1.5 beats 1.0.0 and has an update; v2.0 loses its v, equals
// the latest and has none; 0.9 loses to the package, so 1.0.0 is reported.
TEST_F(DreaminaUpdateCommand, VersionsDecideTheCopyAndTheUpdate) {
    struct Case {
        const char* name;
        std::optional<std::string> user_version;  // a user copy with this record
        std::string source;
        std::string current;
        bool has_update;
    };
    const Case cases[] = {
        {"packaged only", std::nullopt, "bundled", "1.0.0", true},
        {"user newer", "1.5", "userInstalled", "1.5", true},
        {"user at the latest", "v2.0", "userInstalled", "2.0", false},
        {"user older than packaged", "0.9", "bundled", "1.0.0", true},
    };
    server.on("GET", "/version.json", test::Reply::json(R"({"version":"2.0"})"));
    for (const Case& c : cases) {
        // Clears the user copy of the previous case, which would otherwise still compete with the
        // package.
        fs::remove_all(app_data());
        package_tool("v1.0.0");
        if (c.user_version) {
            make_file(profile() / "bin/dreamina.exe");
            make_file(profile() / ".dreamina_cli/version.json", R"({"version":")" + *c.user_version + "\"}");
        }
        // The server is shared by the cases, so requests are counted as a difference. One is
        // expected, since the packaged manifest names the metadata URL.
        const std::size_t before = server.request_count();
        const codec::Json answer = commands.ok("check_dreamina_cli_update");
        EXPECT_EQ(answer["activeSource"], c.source) << c.name;
        EXPECT_EQ(answer["currentVersion"], c.current) << c.name;
        EXPECT_EQ(answer["bundledVersion"], "1.0.0") << c.name;
        EXPECT_EQ(answer["latestVersion"], "2.0") << c.name;
        EXPECT_EQ(answer["hasUpdate"], c.has_update) << c.name;
        EXPECT_EQ(server.request_count() - before, 1u) << c.name;
    }
}

// A failed download doesn't fail the command. The error goes into checkError, the latest version
// is null, and the date and notes come from the packaged manifest.
TEST_F(DreaminaUpdateCommand, FailedDownloadKeepsTheManifestDateAndNotes) {
    server.on("GET", "/version.json", test::Reply::text("down", 503));
    package_tool("1.0", R"(,"releaseDate":"2025-05-05","releaseNotes":"packaged notes")");
    const codec::Json answer = commands.ok("check_dreamina_cli_update");
    EXPECT_EQ(answer["checkError"], "Dreamina version metadata request failed: HTTP 503 Service Unavailable");
    EXPECT_EQ(answer["latestVersion"], nullptr);
    EXPECT_EQ(answer["hasUpdate"], false);
    EXPECT_EQ(answer["releaseDate"], "2025-05-05");
    EXPECT_EQ(answer["releaseNotes"], "packaged notes");
}

// Bash is looked up before the network is used, hence no request in the first half. The second
// call shows that adding a portable Git package is enough to recover within the same session.
TEST_F(DreaminaUpdateCommand, NoGitFailsBeforeAnyRequestAndAPortableGitPackageAnswers) {
    env.env().set(std::string(kSystemBashVariable), "");
    serve_metadata("{}");
    EXPECT_EQ(commands.error("check_dreamina_cli_update"), kGitBashMissingMessage);
    EXPECT_EQ(server.request_count(), 0u);

    make_git_bash(package("portable-git") / "usr/bin/bash.exe");
    const codec::Json answer = commands.ok("check_dreamina_cli_update");
    EXPECT_EQ(answer["checkError"], nullptr);
    EXPECT_EQ(server.request_count(), 2u);
}

// The log exists in both places: the newer workspace keeps its own text and the legacy file stays
// where it was. The notes have no counterpart and are brought over.
TEST_F(DreaminaUpdateCommand, LegacyWorkspaceMovesInWithoutTouchingExistingEntries) {
    serve_metadata("{}");
    const fs::path legacy = app_data() / "dreamina-cli-runtime/workspace";
    const fs::path workspace = profile() / "AppData/Roaming/com.quorvane.app/dreamina-cli-runtime/workspace";
    make_file(legacy / "dreamina-login.log", "legacy");
    make_file(legacy / "notes/a.txt", "a");
    make_file(workspace / "dreamina-login.log", "current");
    commands.ok("check_dreamina_cli_update");
    EXPECT_EQ(test::read_file(workspace / "dreamina-login.log"), "current");
    EXPECT_EQ(test::read_file(workspace / "notes/a.txt"), "a");
    EXPECT_EQ(test::read_file(legacy / "dreamina-login.log"), "legacy");
}

// The four calls start on a fresh data folder, so they may all try to create the same folders at
// once, and each must still succeed.
TEST_F(DreaminaUpdateCommand, ChecksSideBySide) {
    serve_metadata(R"({"version":"3"})");
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            if (commands.call("check_dreamina_cli_update").ok) ++ok;
        });
    }
    // Joining comes before the count is read, and it also keeps the threads from outliving the
    // locals and fixture they refer to.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(ok.load(), 4);
}

}  // namespace
}  // namespace quorvane::dreamina
