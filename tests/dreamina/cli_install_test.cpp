#include "dreamina/setup/cli_install.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "dreamina/run/runner.hpp"
#include "dreamina/runtime/installation.hpp"
#include "dreamina/runtime/layout.hpp"
#include "dreamina_fixture.hpp"
#include "net/network_policy.hpp"
#include "net/service_overrides.hpp"
#include "support/fake_executable.hpp"
#include "support/fake_http_server.hpp"
#include "support/service_overrides.hpp"
#include "vendor_fixture.hpp"

namespace quorvane::dreamina {
namespace {

namespace fs = std::filesystem;
using testing::make_file;

using testing::Installer;
using testing::kVendor;

TEST(DreaminaInstallerUrl, ManifestValueTrimmedElseTheVendorEndpoint) {
    auto with = [](std::optional<std::string> url) {
        DreaminaCliManifest manifest;
        manifest.installer_url = std::move(url);
        return std::optional(manifest);
    };
    EXPECT_EQ(dreamina_installer_url(std::nullopt), std::string(kVendor) + "/cli");
    EXPECT_EQ(dreamina_installer_url(with(std::nullopt)), std::string(kVendor) + "/cli");
    EXPECT_EQ(dreamina_installer_url(with(" \t ")), std::string(kVendor) + "/cli");
    EXPECT_EQ(dreamina_installer_url(with(" https://own.example/install.sh\n")), "https://own.example/install.sh");
}

TEST(DreaminaInstallerCommand, BothCommandLinesPieceByPiece) {
    const InstallerFetch fetch{"--proto =https", "'https://x/c'\"'\"'li'"};
    const std::string run =
        " -o \"$installer_script\"; fetch_status=$?; if [ \"$fetch_status\" -ne 0 ] || [ ! -s "
        "\"$installer_script\" ]; then rm -f \"$installer_script\"; echo \"Dreamina CLI installer download failed "
        "(curl exit status $fetch_status); nothing was run.\" >&2; exit 1; fi; bash \"$installer_script\"; "
        "status=$?; rm -f \"$installer_script\"; if [ \"$status\" -ne 0 ]; then exit \"$status\"; fi; test -f "
        "\"$HOME/bin/dreamina.exe\" && test -f \"$HOME/.dreamina_cli/version.json\"";
    EXPECT_EQ(build_dreamina_install_command("export A='1'", fetch),
              "export A='1'; installer_script=$(mktemp); curl -fsSL --proto =https 'https://x/c'\"'\"'li'" + run);
    EXPECT_EQ(build_dreamina_update_command("P", {"", "'u'"}), "P; installer_script=$(mktemp); curl -fsSL 'u'" + run);
}

TEST(DreaminaUpdateVersionText, TextsCompareByteForByte) {
    struct Case {
        std::optional<std::string> previous;
        std::optional<std::string> next;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {std::nullopt, "1.4.0", "Dreamina CLI is now available at v1.4.0."},
        {"1.4.0", "1.4.0", "Dreamina CLI is already on v1.4.0."},
        {"1.4.0", "1.5.2", "Dreamina CLI updated from v1.4.0 to v1.5.2."},
        {"1.2", "1.2.0", "Dreamina CLI updated from v1.2 to v1.2.0."},
        {"1.4.0", std::nullopt, std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(dreamina_update_version_text(c.previous, c.next), c.expected);
}

TEST(DreaminaInstalledInProfile, BothRegularFilesAreNeeded) {
    testing::ContextFixture fixture;
    DreaminaHomeLayout home;
    home.profile_dir = fixture.root / "profile";
    EXPECT_FALSE(dreamina_cli_installed_in_profile(home));
    make_file(home.profile_dir / "bin/dreamina.exe");
    EXPECT_FALSE(dreamina_cli_installed_in_profile(home));
    fs::create_directories(home.profile_dir / ".dreamina_cli/version.json");  // a folder is no record
    EXPECT_FALSE(dreamina_cli_installed_in_profile(home));
    fs::remove(home.profile_dir / ".dreamina_cli/version.json");
    make_file(home.profile_dir / ".dreamina_cli/version.json", "{}");
    EXPECT_TRUE(dreamina_cli_installed_in_profile(home));
}

// The installer served by an HTTPS fake behind the vendor's address, curl
// recorded on its way, bash from Debian.
class DreaminaInstallerRun : public testing::VendorTest {
protected:
    DreaminaInstallerRun() {
        workspace = dreamina_workspace_dir(fixture.context()).value();
        home = prepare_dreamina_home(workspace).value();
        tools.bash_path = "/bin/bash";
    }
    // A manifest beside a packaged folder that holds no tool, so only its
    // records count.
    void manifest(const std::string& json) {
        tools.packaged_cli_dir = fixture.root / "packaged/bin";
        make_file(fixture.root / "packaged" / std::string(kManifestFileName), json);
    }
    void install_user_copy(const std::string& version) {
        make_file(home.profile_dir / "bin/dreamina.exe");
        make_file(home.profile_dir / ".dreamina_cli/version.json", R"({"version":")" + version + "\"}");
    }
    base::Result<DreaminaCliActionResult> install() {
        return run_dreamina_cli_install(fixture.context(), workspace, tools);
    }
    base::Result<DreaminaCliActionResult> update() {
        return run_dreamina_cli_update(fixture.context(), workspace, tools,
                                       [this](const DreaminaToolPaths&, const DreaminaHomeLayout& layout) {
                                           EXPECT_EQ(layout, home);
                                           ++cleanups;
                                           return base::Status{};
                                       });
    }
    std::vector<std::string> last_curl_args() const {
        const auto calls = curl.calls();
        return calls.empty() ? std::vector<std::string>{} : calls.back();
    }

    testing::ContextFixture fixture;
    fs::path workspace;
    DreaminaHomeLayout home;
    DreaminaToolPaths tools;
    int cleanups = 0;
};

TEST_F(DreaminaInstallerRun, InstallFetchesOverHttpsOnlyAndLeavesNoScriptBehind) {
    serve({});
    auto result = install();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->message, kInstallCompletedMessage);
    EXPECT_EQ(result->detail, std::nullopt);
    EXPECT_TRUE(dreamina_cli_installed_in_profile(home));
    // mktemp's script lies at the top of the temporary folder, the CA file in curl's folder.
    for (const auto& entry : fs::directory_iterator(env.tmp())) EXPECT_FALSE(entry.is_regular_file()) << entry.path();
    EXPECT_TRUE(test::holds_no_files(env.tmp() / "quorvane"));

    const auto args = last_curl_args();
    const auto has_pair = [&](std::string_view a, std::string_view b) {
        for (std::size_t i = 0; i + 1 < args.size(); ++i) {
            if (args[i] == a && args[i + 1] == b) return true;
        }
        return false;
    };
    EXPECT_TRUE(has_pair("--proto", "=https"));
    EXPECT_TRUE(has_pair("--proto-redir", "=https"));
    EXPECT_NE(std::ranges::find(args, "--cacert"), args.end());
    EXPECT_NE(std::ranges::find(args, server.url("/cli")), args.end()) << "the override's address is fetched";
    ASSERT_EQ(server.request_count(), 1u);
}

// The install ends with the check the installed check and the runner agree
// on: the profile's bin/dreamina.exe and its version record, never a
// `dreamina` on PATH.
TEST_F(DreaminaInstallerRun, InstallOutcomes) {
    struct Case {
        const char* name;
        Installer installer;
        bool installed_before;
        bool ok;
        std::string detail_start;  // empty: null detail
    };
    const Case cases[] = {
        {"exit 0, files new", {}, false, true, ""},
        {"exit 0, files there before", {}, true, true, ""},
        {"exit 0 without the tool", {.tool = false}, false, false, ""},
        {"failed run, files there before", {.exit = 3}, true, false, ""},
        {"failed run, files new", {.exit = 3}, false, true, "installer broke"},
        {"failed run, no files", {.tool = false, .exit = 3}, false, false, ""},
    };
    for (const Case& c : cases) {
        fs::remove_all(home.profile_dir / "bin");
        fs::remove_all(home.profile_dir / ".dreamina_cli");
        home = prepare_dreamina_home(workspace).value();
        if (c.installed_before) install_user_copy("1.0.0");
        serve(c.installer);
        auto result = install();
        ASSERT_EQ(result.has_value(), c.ok) << c.name << ": " << (result ? "" : result.error());
        if (!c.ok) {
            EXPECT_NE(result.error().find("Dreamina install stdout:\ninstalling"), std::string::npos)
                << c.name << ": " << result.error();
            continue;
        }
        EXPECT_EQ(result->message, kInstallCompletedMessage) << c.name;
        EXPECT_TRUE(dreamina_cli_installed_in_profile(home)) << c.name;
        EXPECT_EQ(resolve_installed_dreamina_cli(tools, home).cli_path, home.profile_dir / "bin/dreamina.exe")
            << c.name;
        if (c.detail_start.empty()) {
            EXPECT_EQ(result->detail, std::nullopt) << c.name << ": " << result->detail.value_or("");
            continue;
        }
        ASSERT_TRUE(result->detail) << c.name;
        EXPECT_TRUE(result->detail->starts_with(c.detail_start)) << c.name << ": " << *result->detail;
        EXPECT_NE(result->detail->find("Dreamina install stdout:\ninstalling"), std::string::npos) << c.name;
    }
}

TEST_F(DreaminaInstallerRun, PackagedCopyAnswersAtOnce) {
    make_file(fixture.root / "packaged/bin/dreamina.exe");
    tools.packaged_cli_dir = fixture.root / "packaged/bin";
    auto result = install();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->message, "Bundled Dreamina CLI is already available. Continue with login.");
    EXPECT_EQ(result->detail, "Using bundled Dreamina CLI at " + (fixture.root / "packaged/bin/dreamina.exe").string());
    EXPECT_FALSE(dreamina_cli_installed_in_profile(home));
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_TRUE(curl.calls().empty());
}

TEST_F(DreaminaInstallerRun, AddressesThatAreNotHttpsFetchNothing) {
    for (const std::string url : {"http://127.0.0.1:1/cli", "ftp://x/cli", "/cli", "cli.dreamina.example/cli"}) {
        manifest(R"({"installerUrl":")" + url + "\"}");
        for (bool updating : {false, true}) {
            auto result = updating ? update() : install();
            ASSERT_FALSE(result) << url;
            EXPECT_EQ(result.error(), "Dreamina CLI installer URL must use https: " + url);
        }
    }
    EXPECT_EQ(cleanups, 0) << "a refused address stops the update before the clean-up";
    EXPECT_TRUE(curl.calls().empty());
}

TEST_F(DreaminaInstallerRun, ManifestAddressBlankOrHoldingAQuote) {
    manifest(R"({"installerUrl":"   ","version":"v1.4.0"})");
    serve({});
    auto blank = update();
    ASSERT_TRUE(blank) << blank.error();
    EXPECT_EQ(blank->detail, "Dreamina CLI updated from v1.4.0 to v1.5.2.")
        << "the manifest's version is the previous one";
    EXPECT_EQ(server.requests().back().path, "/cli");

    serve({.version = "1.6.0"}, "/in'stall");
    manifest(R"({"installerUrl":")" + server.url("/in'stall") + "\"}");
    auto quoted = update();
    ASSERT_TRUE(quoted) << quoted.error();
    EXPECT_EQ(quoted->detail, "Dreamina CLI updated from v1.5.2 to v1.6.0.");
    const auto args = last_curl_args();
    EXPECT_NE(std::ranges::find(args, server.url("/in'stall")), args.end()) << "one argument, quote and all";
    EXPECT_EQ(cleanups, 2);
}

TEST_F(DreaminaInstallerRun, UpdateOutcomes) {
    struct Case {
        const char* name;
        std::optional<std::string> previous;  // the user copy's version before the run
        Installer installer;
        bool ok;
        std::optional<std::string> detail_start;
    };
    const Case cases[] = {
        {"first known version", std::nullopt, {.version = "1.4.0"}, true, "Dreamina CLI is now available at v1.4.0."},
        {"same version", "1.4.0", {.version = "1.4.0"}, true, "Dreamina CLI is already on v1.4.0."},
        {"newer version", "1.4.0", {.version = "1.5.2"}, true, "Dreamina CLI updated from v1.4.0 to v1.5.2."},
        {"longer text, same number", "1.2", {.version = "1.2.0"}, true, "Dreamina CLI updated from v1.2 to v1.2.0."},
        {"failed run, same number", "1.2", {.version = "1.2.0", .exit = 1}, false, std::nullopt},
        {"failed run, newer version",
         "1.4.0",
         {.version = "1.5.2", .exit = 1},
         true,
         "Dreamina CLI updated from v1.4.0 to v1.5.2.\n\n"},
        {"failed run, first version",
         std::nullopt,
         {.version = "2.0", .exit = 1},
         true,
         "Dreamina CLI is now available at v2.0.\n\n"},
        {"failed run, older version", "1.4.0", {.version = "1.3.0", .exit = 1}, false, std::nullopt},
        {"no readable version", std::nullopt, {.version = ""}, true, std::nullopt},
    };
    for (const Case& c : cases) {
        fs::remove_all(home.profile_dir / "bin");
        fs::remove_all(home.profile_dir / ".dreamina_cli");
        home = prepare_dreamina_home(workspace).value();
        if (c.previous) install_user_copy(*c.previous);
        serve(c.installer);
        auto result = update();
        ASSERT_EQ(result.has_value(), c.ok) << c.name << ": " << (result ? "" : result.error());
        if (!c.ok) {
            EXPECT_TRUE(result.error().starts_with("installer broke")) << c.name << ": " << result.error();
            EXPECT_NE(result.error().find("Dreamina update stderr:\ninstaller broke"), std::string::npos) << c.name;
            continue;
        }
        EXPECT_EQ(result->message, kUpdateCompletedMessage) << c.name;
        if (!c.detail_start) {
            EXPECT_EQ(result->detail, std::nullopt) << c.name;
            continue;
        }
        ASSERT_TRUE(result->detail) << c.name;
        EXPECT_TRUE(result->detail->starts_with(*c.detail_start)) << c.name << ": " << *result->detail;
        if (c.installer.exit != 0) {
            EXPECT_NE(result->detail->find("Dreamina update stderr:\ninstaller broke"), std::string::npos) << c.name;
        } else {
            EXPECT_EQ(*result->detail, *c.detail_start) << c.name;
        }
    }
}

// An installer that did not arrive whole is never run, not even its first
// line: the install and the update fail naming the download, and an update
// that fetched nothing does not answer "already on" the old version.
TEST_F(DreaminaInstallerRun, InstallerNotFetchedWholeIsNeverRun) {
    const std::string script = "#!/bin/bash\ntouch \"$HOME/ran\"\n" + std::string(4096, '#') + "\nexit 0\n";
    const std::size_t first_line = script.find('#', 13);
    struct Case {
        const char* name;
        test::Reply reply;
    };
    const Case cases[] = {
        {"404", test::Reply::text("echo not found; touch \"$HOME/ran\"\n", 404)},
        {"empty 200", test::Reply::text("")},
        {"cut before its declared length", test::Reply::text(script).drop_after(first_line)},
        {"chunked, cut before the last chunk",
         test::Reply::text(script).with_framing(test::Framing::Chunked).drop_after(first_line)},
    };
    for (const Case& c : cases) {
        for (bool updating : {false, true}) {
            fs::remove_all(home.profile_dir / "bin");
            fs::remove_all(home.profile_dir / ".dreamina_cli");
            fs::remove(home.profile_dir / "ran");
            home = prepare_dreamina_home(workspace).value();
            if (updating) install_user_copy("1.2.0");
            server.on("GET", "/cli", c.reply);
            auto result = updating ? update() : install();
            ASSERT_FALSE(result) << c.name << (updating ? " (update): " : ": ") << result->detail.value_or("");
            EXPECT_NE(result.error().find("Dreamina CLI installer download failed (curl exit status "),
                      std::string::npos)
                << c.name << ": " << result.error();
            EXPECT_FALSE(fs::exists(home.profile_dir / "ran")) << c.name;
        }
    }
    for (const auto& entry : fs::directory_iterator(env.tmp())) EXPECT_FALSE(entry.is_regular_file()) << entry.path();
}

TEST_F(DreaminaInstallerRun, FailedCleanupStopsTheUpdate) {
    serve({});
    auto result = run_dreamina_cli_update(fixture.context(), workspace, tools,
                                          [](const DreaminaToolPaths&, const DreaminaHomeLayout&) -> base::Status {
                                              return base::fail("failed to clean up the previous Dreamina login");
                                          });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "failed to clean up the previous Dreamina login");
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(DreaminaInstallerRun, InstallsSideBySide) {
    serve({});
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&] {
            if (install()) ++ok;
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(ok.load(), 3);
    EXPECT_TRUE(dreamina_cli_installed_in_profile(home));
}

}  // namespace
}  // namespace quorvane::dreamina

namespace quorvane::dreamina {
namespace {

// The installer's curl follows the network policy through the environment,
// never the command line.
TEST_F(DreaminaInstallerRun, ProxyOfThePolicyReachesTheInstallerThroughTheEnvironment) {
    const fs::path seen = env.root() / "proxy-env";
    test::RecordingExecutable env_curl{
        env.root() / "bin", "curl",
        "for n in http_proxy https_proxy all_proxy no_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY NO_PROXY; do\n"
        "  eval \"printf '%s=%s\\n' $n \\\"\\${$n-unset}\\\"\"\ndone > '" +
            seen.string() + "'\nexit 7"};
    env.env().set("HTTPS_PROXY", "http://system-proxy.invalid:3128");
    env.env().set("NO_PROXY", "example.org");
    struct Case {
        net::RuntimeNetworkPolicy policy;
        std::string expected;
    };
    const Case cases[] = {
        {{.network_mode = net::NetworkMode::Direct, .custom_proxy_url = ""},
         "http_proxy=unset\nhttps_proxy=unset\nall_proxy=unset\nno_proxy=*\n"
         "HTTP_PROXY=unset\nHTTPS_PROXY=unset\nALL_PROXY=unset\nNO_PROXY=unset\n"},
        {{.network_mode = net::NetworkMode::Custom, .custom_proxy_url = "http://user:secret@proxy.invalid:8080"},
         "http_proxy=http://user:secret@proxy.invalid:8080\nhttps_proxy=http://user:secret@proxy.invalid:8080\n"
         "all_proxy=http://user:secret@proxy.invalid:8080\nno_proxy=unset\n"
         "HTTP_PROXY=unset\nHTTPS_PROXY=unset\nALL_PROXY=unset\nNO_PROXY=unset\n"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(net::store_runtime_network_policy(c.policy));
        auto result = install();
        ASSERT_FALSE(result);
        EXPECT_EQ(test::read_file(seen), c.expected) << result.error();
        const auto calls = env_curl.calls();
        ASSERT_FALSE(calls.empty()) << result.error();
        for (const std::string& arg : calls.back()) EXPECT_EQ(arg.find("secret"), std::string::npos) << arg;
    }
}

}  // namespace
}  // namespace quorvane::dreamina
