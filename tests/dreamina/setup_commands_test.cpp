/*
 * Calls the Dreamina set-up commands by name through a command registry and checks the JSON they
 * answer, the files they leave in the profile and the progress events they emit. The fixture
 * registers the commands and collects setup-progress payloads from the shell, so a test arranges
 * the fakes, runs a command and then reads what was gathered. The guided login test also links its
 * fake tool's answers through a marker file, which turns the account query from refused to ready
 * partway through the run.
 */
#include "dreamina/setup/setup_commands.hpp"

#include <cstdlib>
#include <mutex>

#include <gtest/gtest.h>

#include "desktop/headless_shell.hpp"
#include "dreamina/commands.hpp"
#include "dreamina_fixture.hpp"
#include "net/network_policy.hpp"
#include "net/service_overrides.hpp"
#include "support/command_calls.hpp"
#include "support/fake_dreamina_cli.hpp"
#include "support/fake_executable.hpp"
#include "support/fake_http_server.hpp"
#include "support/service_overrides.hpp"
#include "vendor_fixture.hpp"

namespace quorvane::dreamina {
namespace {

namespace fs = std::filesystem;
using testing::make_file;

// The three commands as the page calls them: the real shell's folders, bash
// from Debian, the vendor behind an HTTPS fake and curl recorded on its way.
class DreaminaSetupCommands : public testing::VendorTest {
protected:
    DreaminaSetupCommands() {
        register_dreamina_commands(registry);
        // Other shell events are dropped here, so the tests can count payloads exactly. The
        // payload is copied into a string because the view need not outlive the callback.
        listener = shell.add_listener({[this](std::string_view, std::string_view event, std::string_view payload) {
                                           if (event != "dreamina://setup-progress") return;
                                           std::lock_guard lock(mutex);
                                           events.emplace_back(payload);
                                       },
                                       nullptr});
    }
    // The listener captures this, so it has to go while the shell, the mutex and the event list
    // still exist; a destructor body runs before the members are destroyed.
    ~DreaminaSetupCommands() override { shell.remove_listener(listener); }

    fs::path profile() const { return env.app_data() / "dreamina-cli-runtime/profile"; }
    // This roaming folder lies inside the profile, not under env.app_data(), and the login log is
    // read from it below.
    fs::path workspace() const { return profile() / "AppData/Roaming/com.quorvane.app/dreamina-cli-runtime/workspace"; }
    fs::path package() const { return env.app_data() / "runtime-packages/dreamina-cli/current"; }
    desktop::HeadlessShell shell;
    ipc::CommandRegistry registry;
    // Built from the registry and the shell, so both must stay declared above it. The commands
    // themselves are registered later, in the constructor body.
    test::CommandCalls commands{registry, shell};
    std::mutex mutex;
    std::vector<std::string> events;
    int listener = 0;
};

TEST_F(DreaminaSetupCommands, InstallThenUpdate) {
    serve({.version = "1.4.0"});
    EXPECT_EQ(commands.call("install_dreamina_cli").json,
              R"({"message":"Dreamina CLI installation completed. Recheck the environment, then continue with login.",)"
              R"("detail":null})");
    EXPECT_TRUE(fs::is_regular_file(profile() / "bin/dreamina.exe"));
    EXPECT_TRUE(fs::is_regular_file(profile() / ".dreamina_cli/version.json"));
    // In curl's protocol options a leading equals sign means this protocol alone, so the argument
    // shows the download was held to HTTPS.
    const auto args = curl.calls().back();
    EXPECT_NE(std::ranges::find(args, "=https"), args.end());

    // The new version must be served between the two calls: the update's detail names both the old
    // 1.4.0 and the new 1.5.2.
    serve({.version = "1.5.2"});
    EXPECT_EQ(commands.call("update_dreamina_cli").json,
              R"({"message":"Dreamina CLI update completed.","detail":"Dreamina CLI updated from v1.4.0 to v1.5.2."})");
    EXPECT_EQ(server.request_count(), 2u);
}

TEST_F(DreaminaSetupCommands, PlainHttpInstallerOfTheManifestIsRefused) {
    // With a tool already in the package folder, install answers without downloading, even though
    // the manifest beside it holds an address that update refuses.
    make_file(package() / "bin/dreamina.exe", "#!/bin/sh\n");
    make_file(package() / ".dreamina-cli-manifest.json", R"({"installerUrl":"http://127.0.0.1:9/cli"})");
    EXPECT_EQ(commands.error("update_dreamina_cli"),
              "Dreamina CLI installer URL must use https: http://127.0.0.1:9/cli");
    EXPECT_EQ(commands.ok("install_dreamina_cli")["message"],
              "Bundled Dreamina CLI is already available. Continue with login.");
    EXPECT_EQ(server.request_count(), 0u);
    // The fake server counts only what reaches it, so the empty curl record is what shows that the
    // manifest's own address was not tried either.
    EXPECT_TRUE(curl.calls().empty());
}

TEST_F(DreaminaSetupCommands, GuidedSetupThroughADeviceFlowLogin) {
    server.on("GET", "/cli", test::Reply::text("VERSION_URL=" + server.url("/version.json")));
    server.on("GET", "/version.json", test::Reply::json(R"({"version":"1.0.0"})"));
    // The profile holds the same 1.0.0 that the server offers, so the expected steps go from
    // preparingGit straight to openingLogin with no install or update between them.
    make_file(profile() / ".dreamina_cli/version.json", R"({"version":"1.0.0"})");
    test::FakeDreaminaCli cli{profile() / "bin/dreamina.exe", env.root() / "cli"};
    const std::string authorized = (env.root() / "authorized").string();
    // The account query fails until the marker file exists. The login prints a page and a device
    // code, the first checklogin is pending with exit 1, and the second succeeds and writes the
    // marker, after which the account query answers with credit 7.
    cli.set_scenario(codec::Json::parse(R"({
        "user_credit": [{"if_marker": ")" +
                                        authorized + R"(",
                         "then": {"stdout": "{\"user_id\":\"u1\",\"total_credit\":7}\n"},
                         "else": {"stderr": "dreamina login required\n", "exit": 1}}],
        "login --headless": [{"stdout": "Open https://login.example/passport/web/web_login?c=1\ndevice_code: d'1\nuser_code: AB-CD\npoll_interval: 0\n"}],
        "login checklogin": [{"stderr": "authorization_pending\n", "exit": 1},
                             {"stdout": "ok\n", "marker": ")" +
                                        authorized + R"("}]
    })"));

    const codec::Json answer = commands.ok("run_dreamina_guided_setup");
    EXPECT_EQ(answer["status"]["ready"], true);
    EXPECT_EQ(answer["gitSource"], "system");
    EXPECT_EQ(answer["loginTerminalOpened"], true);
    EXPECT_EQ(answer["loginWaitTimedOut"], false);

    std::vector<std::string> steps;
    bool qr_shown = false;
    for (const std::string& text : events) {
        const codec::Json event = codec::Json::parse(text);
        std::vector<std::string> keys;
        for (const auto& [key, value] : event.items()) keys.push_back(key);
        EXPECT_TRUE(text.starts_with(R"({"stage":)")) << text;
        // Parsing does not keep the written order, so the raw text is searched. Alphabetical
        // output would put gitSource before progress and loginPageUrl before loginQrDataUrl, and
        // both comparisons would fail.
        EXPECT_LT(text.find("\"progress\""), text.find("\"gitSource\"")) << "the record's order, not the keys' order";
        EXPECT_LT(text.find("\"loginQrDataUrl\""), text.find("\"loginPageUrl\"")) << text;
        EXPECT_EQ(keys.size(), 6u) << text;
        // The flag is assigned, not accumulated, so the last waiting event that carries a QR code
        // decides it.
        if (event["stage"] == "waitingForLogin" && event["loginQrDataUrl"].is_string()) {
            qr_shown = event["loginQrDataUrl"].get<std::string>().starts_with("data:image/png;base64,") &&
                       event["loginPageUrl"] == "https://login.example/passport/web/web_login?c=1";
        }
        steps.push_back(event["stage"].get<std::string>() + " " + std::to_string(event["progress"].get<int>()));
    }
    EXPECT_TRUE(qr_shown) << "the page's address drawn as a QR code";
    // This must stop the test on a short list, because the next checks take four steps from the
    // front and two from the back. The steps between are left open.
    ASSERT_GE(steps.size(), 6u);
    EXPECT_EQ(std::vector(steps.begin(), steps.begin() + 4),
              (std::vector<std::string>{"checking 8", "preparingGit 24", "openingLogin 72", "waitingForLogin 78"}));
    EXPECT_EQ(std::vector(steps.end() - 2, steps.end()), (std::vector<std::string>{"verifying 96", "completed 100"}));

    bool checked = false;
    for (const auto& args : cli.call_args()) {
        if (args.size() > 1 && args[1] == "checklogin") {
            // The apostrophe in the device code has to reach the tool unchanged and within one
            // argument, which a quoting slip on the way through bash would break.
            EXPECT_EQ(args, (std::vector<std::string>{"login", "checklogin", "--device_code=d'1", "--poll=0"}));
            checked = true;
        }
    }
    // Without this flag the loop would pass when no checklogin call was made at all.
    EXPECT_TRUE(checked);
    EXPECT_NE(test::read_file(workspace() / "dreamina-login.log").find("[DREAMINA:LOGIN_SUCCESS]"), std::string::npos);
}

TEST_F(DreaminaSetupCommands, GuidedSetupWithoutGitBash) {
    env.env().set(std::string(kSystemBashVariable), "");
    EXPECT_EQ(commands.error("run_dreamina_guided_setup"), kGitBashMissingMessage);
    ASSERT_EQ(events.size(), 1u);
    // The failure comes after the first progress event and adds no event of its own. Fields
    // without a value are written as null, not left out.
    EXPECT_EQ(events[0], R"({"stage":"checking","progress":8,"gitSource":null,"detail":null,"loginQrDataUrl":null,)"
                         R"("loginPageUrl":null})");
}

}  // namespace
}  // namespace quorvane::dreamina
