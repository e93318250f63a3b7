#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/worker_pool.hpp"
#include "codec/value.hpp"
#include "shell/sequences.hpp"
#include "support/stalled_fuse.hpp"
#include "support/temp_dir.hpp"
#include "support/test_client.hpp"

namespace quorvane::desktop {
namespace {

struct Row {
    std::string_view command;
    std::string_view args;
    std::string_view window;
    bool ok;
    std::string_view json;
};

class Plugins : public ::testing::Test {
protected:
    Plugins() {
        env.env().set("XDG_DATA_HOME", (env.root() / "data").string());
        shell::WindowConfig main;
        main.label = "main";
        main.visible = false;
        EXPECT_TRUE(shell.create_window(main));
    }
    void check(const Row& row) {
        const auto answer = client.call(std::string(row.command), row.args, std::string(row.window));
        EXPECT_EQ(answer.ok, row.ok) << row.command << " from " << row.window;
        EXPECT_EQ(answer.json, row.json) << row.command << " from " << row.window;
    }

    test::IsolatedEnvironment env;
    HeadlessShell shell;
    shell::TestClient client{shell};
};

TEST_F(Plugins, GrantedToMainAndWorkspaceWindowsOnly) {
    const Row rows[] = {
        {"plugin:window|is_visible", "{}", "main", true, "false"},
        {"plugin:window|show", R"({"label":"main"})", "workspace-1", true, "null"},
        {"plugin:window|is_visible", R"({"label":"main"})", "workspace-", true, "true"},
        {"plugin:window|show", R"({"label":"main"})", "editor", false,
         R"("plugin:window|show not allowed on window editor")"},
        {"plugin:window|show", "{}", "Main", false, R"("plugin:window|show not allowed on window Main")"},
        {"plugin:window|nosuch", "{}", "main", false, R"("Command plugin:window|nosuch not found")"},
        {"plugin:window|hide", R"({"label":"other"})", "main", false, R"("window other not found")"},
    };
    for (const auto& row : rows) check(row);
}

// The shell's commands that look at a path the page named run off the
// thread that delivers calls: on a share that stops answering they hold only
// themselves, and the next call answers at once.
TEST_F(Plugins, PathsOnAStalledShareHoldOnlyTheirOwnCall) {
    using namespace std::chrono_literals;
    test::StalledFuse share(env.root() / "share");
    if (!share.unavailable().empty()) GTEST_SKIP() << share.unavailable();
    auto reveal = client.invoke_value("plugin:opener|reveal_item_in_dir",
                                      {{"path", (share.mount_point() / "held-walk-reveal" / "a.png").string()}});
    auto image = client.invoke_value("plugin:image|from_path",
                                     {{"path", (share.mount_point() / "held-walk-image.png").string()}});
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (share.held() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(share.held(), 2);

    auto next = client.invoke("plugin:app|version");
    ASSERT_EQ(next.wait_for(3s), std::future_status::ready) << "a call waited behind the stalled share";
    EXPECT_TRUE(next.get().ok);
    EXPECT_EQ(reveal.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(image.wait_for(0s), std::future_status::timeout);
    // The share goes first: its held requests fail, and both calls answer.
}

TEST_F(Plugins, UpdaterNeverUpdatesAndOpenerChecksSchemes) {
    const Row rows[] = {
        {"plugin:updater|check", "{}", "main", false, R"("updates are not supported on this platform")"},
        {"plugin:updater|download_and_install", "{}", "main", false, R"("updates are not supported on this platform")"},
        {"plugin:opener|open_url", R"({"url":"https://example.com/a"})", "main", true, "null"},
        {"plugin:opener|open_url", R"({"url":"MAILTO:a@b.c"})", "main", true, "null"},
        {"plugin:opener|open_url", R"({"url":"file:///etc/passwd"})", "main", false,
         R"("Not allowed to open url file:///etc/passwd")"},
        {"plugin:opener|open_url", R"j({"url":"javascript:alert(1)"})j", "main", false,
         R"j("Not allowed to open url javascript:alert(1)")j"},
        {"plugin:opener|reveal_item_in_dir", R"({"path":"/srv/media/a.png"})", "main", true, "null"},
        // A NUL names no file: /srv is never shown.
        {"plugin:opener|reveal_item_in_dir", R"({"path":"/srv\u0000/y/a.png"})", "main", false,
         R"("Path names no file: /srv\u0000/y/a.png")"},
        {"plugin:opener|open_url", "{}", "main", false, R"("missing required key url")"},
        {"plugin:app|version", "{}", "main", true, R"("0.1.12")"},
        {"plugin:process|restart", "{}", "main", false, R"("restarting is not supported on this platform")"},
    };
    for (const auto& row : rows) check(row);
    EXPECT_EQ(shell.recording_opener().opened(),
              (std::vector<std::string>{"url:https://example.com/a", "url:MAILTO:a@b.c", "path:/srv/media"}));
}

// Revealing an item hands over its folder only: a parent that is a file (a
// `.desktop` file, a program), or that lies under one, is refused and nothing
// reaches the opener. A link to a folder hands over the folder it leads to.
TEST_F(Plugins, RevealHandsOverOnlyFolders) {
    namespace fs = std::filesystem;
    const fs::path dir = env.root() / "reveal";
    fs::create_directories(dir / "real folder");
    test::write_file(dir / "evil.desktop", "[Desktop Entry]\nExec=/bin/true\n");
    test::write_file(dir / "prog", "#!/bin/sh\n");
    fs::permissions(dir / "prog", fs::perms::owner_all);
    fs::create_directory_symlink(dir / "real folder", dir / "link");
    const auto args = [](const fs::path& p) { return codec::write_json(codec::Json{{"path", p.string()}}); };
    const auto refused = [&](const fs::path& parent) {
        return codec::write_json(codec::Json("Not a folder: " + parent.string()));
    };
    struct Case {
        fs::path item;
        std::string answer;  // empty: ok
    };
    const Case cases[] = {
        {dir / "evil.desktop" / "x", refused(dir / "evil.desktop")},
        {dir / "prog" / "x", refused(dir / "prog")},
        {dir / "prog" / "x" / "y", refused(dir / "prog" / "x")},
        {dir / "real folder" / "a.png", ""},
        {dir / "link" / "a.png", ""},
    };
    for (const Case& c : cases) {
        const std::string given = args(c.item);
        check({"plugin:opener|reveal_item_in_dir", given, "main", c.answer.empty(),
               c.answer.empty() ? "null" : std::string_view(c.answer)});
    }
    const std::string folder = "path:" + (dir / "real folder").string();
    EXPECT_EQ(shell.recording_opener().opened(), (std::vector<std::string>{folder, folder}));
}

TEST_F(Plugins, PathsDialogsAndEvents) {
    const std::string app_data = codec::write_json(codec::Json((env.root() / "data/com.quorvane.app").string()));
    check({"plugin:path|resolve_directory", R"({"directory":"appData"})", "main", true, app_data});
    const Row rows[] = {
        {"plugin:path|join", R"({"paths":["/a","b","c.txt"]})", "main", true, R"("/a/b/c.txt")"},
        {"plugin:path|extname", R"({"path":"/a/b.tar.gz"})", "main", true, R"("gz")"},
        {"plugin:path|normalize", R"({"path":"/a/./b/../c"})", "main", true, R"("/a/c")"},
        {"plugin:dialog|open", "{}", "main", true, "null"},
        {"plugin:dialog|confirm", "{}", "main", true, "false"},
        {"plugin:event|emit", R"({"event":"custom","payload":{"n":1}})", "main", true, "null"},
    };
    for (const auto& row : rows) check(row);
    shell.push_dialog_answer(codec::Json("/chosen/file.png"));
    check({"plugin:dialog|open", "{}", "main", true, R"("/chosen/file.png")"});
    ASSERT_TRUE(client.wait_for_event("custom"));
    EXPECT_EQ(client.events_named("custom")[0].payload["n"], 1);
}

// A dialog waits for the user: it runs apart from the window work (held
// here), and dialogs keep their order among themselves.
TEST_F(Plugins, DialogsRunApartFromWindowWorkInTheirOwnOrder) {
    std::promise<void> release;
    auto released = release.get_future().share();
    shell.workers().spawn_in_sequence({shell::sequences::kWindows}, [released] { released.wait(); });
    shell.push_dialog_answer(codec::Json("first"));
    shell.push_dialog_answer(codec::Json("second"));
    auto window = client.invoke("plugin:window|is_visible");
    auto first = client.invoke("plugin:dialog|open");
    auto second = client.invoke("plugin:dialog|save");
    ASSERT_EQ(first.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    ASSERT_EQ(second.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(first.get().json, R"("first")");
    EXPECT_EQ(second.get().json, R"("second")");
    EXPECT_EQ(window.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    release.set_value();
    EXPECT_EQ(window.get().json, "false");
}

}  // namespace
}  // namespace quorvane::desktop
