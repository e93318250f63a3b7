/*
 * Drives the window and tray code against a headless shell and compares the textual operation log
 * that shell keeps. Most tests build an App, trigger a command, tray event or page load through
 * the host's client, and check the logged operations in exact order. Others call set-up on a bare
 * CommandHost, to vary the monitors, leave out the icon or window, or inject failures. Warnings
 * that do not fail a call are checked through captured log records.
 */
#include "app/window_tray.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "app/app_commands.hpp"
#include "log/log.hpp"
#include "support/captured_records.hpp"
#include "support/command_host.hpp"

namespace quorvane::app {
namespace {

using Ops = std::vector<std::string>;

// The application with its commands registered and the set-up hook run.
struct App {
    // Commands and handlers are in place before set-up runs on the shell's main thread. The
    // outcome is stored rather than asserted here, so a test can also build an App whose set-up is
    // expected to fail.
    explicit App(AppConfig config = build_app_config()) {
        register_app_commands(host.registry);
        install_window_handlers(host.shell);
        host.client();
        host.shell.run_on_main([&] { setup_result = setup_app(host.shell, config); });
    }
    // The first settle lets work left from earlier steps finish, so its operations are wiped by
    // the clear and not counted against the action. The second waits for what the action queued
    // before the log is read.
    Ops ops_since_clear(const std::function<void()>& action) {
        host.client().settle();
        host.shell.clear_operations();
        action();
        host.client().settle();
        return host.shell.operations();
    }
    ipc::CommandHost host;
    // Default construction holds success, so a check on this says something only because the
    // constructor overwrites it with the real result.
    std::expected<void, std::string> setup_result;
};

constexpr std::string_view kReveal[] = {"tray main-tray: hide", "window main: show", "window main: focus"};
// An owned-string copy of the list, so it compares directly with the shell's log and can be
// extended by tests that expect more operations.
const Ops kRevealOps(std::begin(kReveal), std::end(kReveal));

TEST(SetupApp, ShippedConfigOpensMaximizedShownFocusedWithAHiddenTray) {
    // Capturing starts before App is built, so the final emptiness check covers set-up itself.
    log::CapturedRecords records;
    App app;
    ASSERT_TRUE(app.setup_result);
    // A maximized window gets no set_size or center. The tray is created after the window is shown
    // and is hidden at once, since it is needed only while the window is hidden.
    EXPECT_EQ(app.host.shell.operations(), (Ops{"window main: create", "window main: show", "window main: focus",
                                                "tray main-tray: create", "tray main-tray: hide"}));
    EXPECT_EQ(app.host.shell.tray_tooltip("main-tray"), "Quorvane");
    const auto menu = app.host.shell.tray_menu("main-tray");
    ASSERT_EQ(menu.size(), 2u);
    EXPECT_EQ(menu[0].id, "show-main-window");
    EXPECT_EQ(menu[0].label, "显示主窗口");
    EXPECT_EQ(menu[1].id, "quit-app");
    EXPECT_EQ(menu[1].label, "退出应用");
    EXPECT_TRUE(app.host.shell.window_config("main")->maximized);
    EXPECT_TRUE(records.records().empty());
}

TEST(SetupApp, MissingEntryFailsAndMissingIconOnlyWarns) {
    AppConfig no_main = build_app_config();
    // The label must match in full: "mainx" does not count as the main entry.
    no_main.windows[0].label = "mainx";
    App without_main(no_main);
    ASSERT_FALSE(without_main.setup_result);
    EXPECT_EQ(without_main.setup_result.error(), "missing main window config");

    log::CapturedRecords records;
    ipc::CommandHost host(desktop::HeadlessShell::Options{.primary_monitor = {}, .default_window_icon = false});
    ASSERT_TRUE(setup_app(host.shell, build_app_config()));
    EXPECT_FALSE(host.shell.has_tray("main-tray"));
    EXPECT_TRUE(records.contains(log::Level::Warn, "quorvane_lib", "missing default window icon for tray"));
    // With no tray to bring the window back, minimizing fails before it touches the window, which
    // therefore stays visible.
    EXPECT_EQ(hide_main_window_to_tray(host.shell).error(), "main tray icon not found");
    EXPECT_EQ(host.shell.is_window_visible("main"), true);
}

TEST(SetupApp, FitsTheWindowToTheWorkAreaWhenNotMaximized) {
    struct Case {
        shell::PhysicalSize work_area;
        double scale;
        std::optional<double> min_width, min_height;
        double width, height;  // expected fitted size
    };
    // The work area is divided by the scale, then 48 is taken off the width and 72 off the height.
    // 1920x1040 at 1.0 gives 1872x968, and the width stops at 1800; 1080 high gives 1008, which
    // stops at 980. 1024x700 at 1.25 gives 771.2x488, raised to the 960x600 minimum. Without a
    // configured minimum the floor is 720x520, so 652x428 is raised to that. A NaN scale also
    // counts as 1.
    const Case cases[] = {
        {{1920, 1040}, 1.0, 960, 600, 1800, 968},
        {{1920, 1080}, 1.0, 960, 600, 1800, 980},
        {{2560, 1400}, 1.5, 960, 600, 2560 / 1.5 - 48, 1400 / 1.5 - 72},
        {{1024, 700}, 1.25, 960, 600, 960, 600},
        {{700, 500}, 1.0, std::nullopt, std::nullopt, 720, 520},
        {{1000, 700}, 0.75, 960, 600, 960, 628},  // a scale below 1 counts as 1
        {{1000, 700}, std::nan(""), 960, 600, 960, 628},
    };
    for (const auto& c : cases) {
        shell::WindowConfig entry = build_app_config().windows[0];
        entry.min_width = c.min_width;
        entry.min_height = c.min_height;
        const auto fitted = fitted_main_window_size(entry, {{0, 0}, c.work_area, c.scale});
        EXPECT_DOUBLE_EQ(fitted.width, c.width) << c.work_area.width << "x" << c.work_area.height;
        EXPECT_DOUBLE_EQ(fitted.height, c.height) << c.work_area.width << "x" << c.work_area.height;
    }

    AppConfig config = build_app_config();
    // Fitting happens only for a window that does not start maximized, so the shipped setting has
    // to be turned off.
    config.windows[0].maximized = false;
    // The size adjustment is logged at Info, so the filter is opened to that level for this set-up
    // and put back afterwards.
    log::set_filter(log::Filter::parse("info"));
    log::CapturedRecords records;
    ipc::CommandHost host(
        desktop::HeadlessShell::Options{.primary_monitor = shell::Monitor{{0, 0}, {2560, 1400}, 1.5}});
    host.shell.set_monitors(std::nullopt, shell::Monitor{{0, 0}, {2560, 1400}, 1.5});  // falls back to the primary
    ASSERT_TRUE(setup_app(host.shell, config));
    log::set_filter(log::Filter::parse(log::kStartupFilter));
    const Ops ops = host.shell.operations();
    // Stops the test before the fixed indexes below could read past the end.
    ASSERT_GE(ops.size(), 4u);
    // The shell receives the unrounded logical size, 2560 / 1.5 - 48 by 1400 / 1.5 - 72; only the
    // log message rounds it, to 1659x861.
    EXPECT_EQ(ops[1], "window main: set_size 1658.6666666666667x861.3333333333334");
    EXPECT_EQ(ops[2], "window main: center");
    EXPECT_TRUE(records.contains(log::Level::Info, "quorvane_lib",
                                 "adjusted main window startup size to 1659x861 logical px for work area 2560x1400"));

    // No monitor at all: the configured size stays, with a warning.
    log::CapturedRecords warnings;
    ipc::CommandHost bare(desktop::HeadlessShell::Options{.primary_monitor = std::nullopt});
    ASSERT_TRUE(setup_app(bare.shell, config));
    EXPECT_TRUE(
        warnings.contains(log::Level::Warn, "quorvane_lib", "failed to resolve monitor for main window sizing"));
    // Show directly follows create, so neither a resize nor a centring was tried.
    EXPECT_EQ(bare.shell.operations()[1], "window main: show");
}

TEST(SetupApp, ResizeFailureSkipsCentringAndShowFailureOnlyWarns) {
    AppConfig config = build_app_config();
    config.windows[0].maximized = false;
    ipc::CommandHost host;
    // The failure is keyed by the operation's text, so the size must be the one fitting produces
    // on the default host: 1800 wide, and 1040 - 72 = 968 high.
    host.shell.fail_operation("window main: set_size 1800x968", "resize refused");
    host.shell.fail_operation("window main: show", "show refused");
    log::CapturedRecords records;
    ASSERT_TRUE(setup_app(host.shell, config));
    EXPECT_TRUE(records.contains(log::Level::Warn, "quorvane_lib",
                                 "failed to clamp main window size to monitor work area: resize refused"));
    EXPECT_TRUE(
        records.contains(log::Level::Warn, "quorvane_lib", "failed to show main window on startup: show refused"));
    const Ops ops = host.shell.operations();
    // Centring depends on a successful resize, yet set-up as a whole still reports success.
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "window main: center"), 0);
}

TEST(Reveal, EveryTriggerHidesTheTrayBeforeShowingTheWindow) {
    App app;
    auto& client = app.host.client();
    const std::pair<std::string_view, std::function<void()>> triggers[] = {
        {"frontend_ready", [&] { EXPECT_EQ(client.call("frontend_ready", "{}", "workspace-9").json, "null"); }},
        {"tray left click", [&] { client.tray_left_click(); }},
        {"show-main-window", [&] { client.tray_menu("show-main-window"); }},
        {"second launch",
         [&] {
             client.second_launch({"quorvane", "--x"}, "/tmp");
         }},
    };
    for (const auto& [name, trigger] : triggers) {
        // Each round starts from a hidden window and a visible tray, so the state checks below
        // cannot pass on what the previous trigger left behind.
        ASSERT_TRUE(client.call("minimize_main_window_to_tray").ok);
        EXPECT_EQ(app.ops_since_clear(trigger), kRevealOps) << name;
        EXPECT_EQ(app.host.shell.is_window_visible("main"), true) << name;
        EXPECT_EQ(app.host.shell.tray_visible("main-tray"), false) << name;
    }
    // A page load reveals twice (started, finished); another view's does nothing.
    Ops twice = kRevealOps;
    twice.insert(twice.end(), kRevealOps.begin(), kRevealOps.end());
    // The window is already visible here and the full sequence is still logged twice: this reveal
    // does not check visibility first, unlike the timeout one.
    EXPECT_EQ(app.ops_since_clear([&] { client.page_load("main"); }), twice);
    EXPECT_EQ(app.ops_since_clear([&] { client.page_load("workspace-1"); }), Ops{});
}

TEST(Reveal, OnlyALeftButtonReleaseOnTheTrayReveals) {
    App app;
    auto& client = app.host.client();
    using E = shell::TrayIconEvent;
    // Each entry differs from the accepted event, a left Click with the button Up, in exactly one
    // field.
    const E ignored[] = {
        {E::Kind::Click, shell::MouseButton::Left, shell::ButtonState::Down},
        {E::Kind::Click, shell::MouseButton::Right, shell::ButtonState::Up},
        {E::Kind::Click, shell::MouseButton::Middle, shell::ButtonState::Up},
        {E::Kind::DoubleClick, shell::MouseButton::Left, shell::ButtonState::Up},
        {E::Kind::Enter, shell::MouseButton::Left, shell::ButtonState::Up},
    };
    for (const auto& event : ignored) {
        EXPECT_EQ(app.ops_since_clear([&] { client.tray_icon_event(event); }), Ops{});
    }
    // Kept apart from the ignored events because a right press does log something: it opens the
    // menu without revealing the window.
    EXPECT_EQ(app.ops_since_clear([&] {
        client.tray_icon_event({E::Kind::Click, shell::MouseButton::Right, shell::ButtonState::Down});
    }),
              Ops{"tray main-tray: menu opened"});
    EXPECT_EQ(app.ops_since_clear([&] {
        client.tray_icon_event({E::Kind::Click, shell::MouseButton::Left, shell::ButtonState::Up});
    }),
              kRevealOps);
}

TEST(TrayQuit, RevealsAndAsksThePageOnceWithANullPayload) {
    App app;
    auto& client = app.host.client();
    ASSERT_TRUE(client.call("minimize_main_window_to_tray").ok);
    Ops expected = kRevealOps;
    // The window is revealed before the event goes out, so the page is on screen when it is asked
    // to close.
    expected.push_back("emit app:request-main-close");
    EXPECT_EQ(app.ops_since_clear([&] { client.tray_menu("quit-app"); }), expected);
    ASSERT_TRUE(client.wait_for_event("app:request-main-close"));
    const auto events = client.events_named("app:request-main-close");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].payload.is_null());
    EXPECT_FALSE(app.host.shell.exit_code());  // the page decides
    EXPECT_EQ(app.ops_since_clear([&] { client.tray_menu("no-such-item"); }), Ops{});
}

TEST(Minimize, ShowsTheTrayBeforeHidingTheWindowAndReportsFailures) {
    App app;
    auto& client = app.host.client();
    EXPECT_EQ(app.ops_since_clear([&] { EXPECT_EQ(client.call("minimize_main_window_to_tray").json, "null"); }),
              (Ops{"tray main-tray: show", "window main: hide"}));
    // Only the hide step fails, so its own message comes back as a JSON string, quotes included.
    app.host.shell.fail_operation("window main: hide", "busy");
    auto answer = client.call("minimize_main_window_to_tray");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.json, R"("failed to hide main window to tray: busy")");
    // The tray is shown first, so its failure is the one reported, and the window is not hidden
    // without a tray to restore it from.
    app.host.shell.fail_operation("tray main-tray: show", "no tray area");
    answer = client.call("minimize_main_window_to_tray");
    EXPECT_EQ(answer.json, R"("failed to set tray visibility: no tray area")");
}

TEST(RequestAppExit, AnswersNullThenExitsWithZero) {
    App app;
    auto& client = app.host.client();
    // Makes the tray visible first, so finding it hidden later shows that the exit command did it.
    ASSERT_TRUE(client.call("minimize_main_window_to_tray").ok);
    const auto answer = client.call("request_app_exit");
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.json, "null");
    EXPECT_EQ(app.host.shell.tray_visible("main-tray"), false);
    EXPECT_EQ(app.host.shell.wait_for_exit(), 0);
    const Ops ops = app.host.shell.operations();
    // Exit is the last operation logged; nothing touches the window or tray after it.
    EXPECT_EQ(ops.back(), "exit 0");
}

TEST(FallbackReveal, RevealsOnlyAWindowThatIsHidden) {
    App app;
    log::CapturedRecords records;
    // The window is visible after set-up, so the fallback leaves it alone; only after minimizing
    // does it run the usual reveal.
    EXPECT_EQ(app.ops_since_clear([&] { reveal_main_window_after_timeout(app.host.shell); }), Ops{});
    ASSERT_TRUE(app.host.client().call("minimize_main_window_to_tray").ok);
    EXPECT_EQ(app.ops_since_clear([&] { reveal_main_window_after_timeout(app.host.shell); }), kRevealOps);
    EXPECT_TRUE(records.contains(log::Level::Warn, "quorvane_lib",
                                 "frontend_ready timeout after 3500ms, forcing main window reveal"));
}

TEST(Reveal, WithoutAMainWindowWarnsAndMinimizeFails) {
    // Set-up is not run, so neither window nor tray exists. The page still gets a null answer,
    // with only a warning logged, while minimizing returns an error that names the tray because
    // that is looked up first.
    ipc::CommandHost host;
    register_app_commands(host.registry);
    log::CapturedRecords records;
    EXPECT_EQ(host.client().call("frontend_ready").json, "null");
    EXPECT_TRUE(records.contains(log::Level::Warn, "quorvane_lib", "main window not found while trying to reveal UI"));
    EXPECT_EQ(host.client().call("minimize_main_window_to_tray").json, R"("main tray icon not found")");
}

}  // namespace
}  // namespace quorvane::app
