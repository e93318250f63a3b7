/*
 * Drives the headless shell and its test client without a real display. Operations on windows and
 * trays are checked twice, through the log of text lines the shell keeps and through its state
 * queries. The loop tests give run() a thread of its own and reach it through run_on_main, after
 * waiting until it runs. The client tests play the part of the user and the page: they send tray
 * input, page loads and commands, and look at what the handlers and the event record received.
 */
#include <thread>

#include <gtest/gtest.h>

#include "support/scripted_shell.hpp"
#include "support/test_client.hpp"

namespace quorvane::desktop {
namespace {

// Windows start hidden, so a later visible state can come only from an explicit show.
shell::WindowConfig window(std::string label) {
    shell::WindowConfig config;
    config.label = std::move(label);
    config.visible = false;
    return config;
}

TEST(HeadlessShell, RecordsWindowAndTrayOperationsInOrder) {
    HeadlessShell shell;
    ASSERT_TRUE(shell.create_window(window("main")));
    ASSERT_TRUE(shell.create_tray({.id = "main-tray",
                                   .tooltip = "Q",
                                   .menu = {},
                                   .menu_on_left_click = false,
                                   .on_menu_event = {},
                                   .on_icon_event = {}}));
    ASSERT_TRUE(shell.set_tray_visible("main-tray", false));
    ASSERT_TRUE(shell.show_window("main"));
    ASSERT_TRUE(shell.focus_window("main"));
    ASSERT_TRUE(shell.set_window_size("main", {1658.5, 861}));
    // The log keeps the order of the calls across windows and trays. set_tray_visible with false
    // is logged as "hide", and sizes drop a needless fraction: 861 stays "861" while 1658.5 keeps
    // its half.
    EXPECT_EQ(shell.operations(), (std::vector<std::string>{"window main: create", "tray main-tray: create",
                                                            "tray main-tray: hide", "window main: show",
                                                            "window main: focus", "window main: set_size 1658.5x861"}));
    EXPECT_EQ(shell.is_window_visible("main"), true);
    EXPECT_EQ(shell.is_window_focused("main"), true);
    EXPECT_EQ(shell.tray_visible("main-tray"), false);
    EXPECT_EQ(shell.window_size("main")->width, 1658.5);
}

TEST(HeadlessShell, MissingTargetsAndInjectedFailuresAreErrors) {
    test_support::ScriptedShell shell;
    EXPECT_EQ(shell.show_window("main").error(), "window main not found");
    EXPECT_EQ(shell.set_tray_visible("main-tray", true).error(), "tray icon main-tray not found");
    ASSERT_TRUE(shell.create_window(window("main")));
    // A label can be taken once; creating "main" again must fail.
    EXPECT_FALSE(shell.create_window(window("main")));
    // The failure is keyed by the same text that the log uses for the operation, so the two
    // spellings must stay in step.
    shell.fail_operation("window main: show", "compositor gone");
    EXPECT_EQ(shell.show_window("main").error(), "compositor gone");
    // The query returns a result that may hold an error. Comparing with false asks for a
    // successful answer of "hidden", whereas the EXPECT_FALSE at the end of this test asks for a
    // failed query.
    EXPECT_EQ(shell.is_window_visible("main"), false);  // a failed show changes nothing
    // With an empty message in place of the failure, the same call is expected to succeed again.
    shell.fail_operation("window main: show", "");
    EXPECT_TRUE(shell.show_window("main"));
    shell.fail_operation("window main: is_visible", "query failed");
    EXPECT_FALSE(shell.is_window_visible("main"));
}

TEST(HeadlessShell, ClosingTheLastWindowEndsTheLoop) {
    HeadlessShell shell;
    ASSERT_TRUE(shell.create_window(window("main")));
    ASSERT_TRUE(shell.create_window(window("workspace-1")));
    bool hook_ran = false;
    shell.set_exit_handler([&] { hook_ran = true; });
    std::thread loop([&] { EXPECT_EQ(shell.run(), 0); });
    // Without this wait the work below could arrive before the loop runs and be done inline on the
    // test's thread.
    shell.wait_until_running();
    // An ASSERT inside a lambda leaves just the lambda, so a failure here is recorded but the test
    // goes on.
    shell.run_on_main([&] { ASSERT_TRUE(shell.close_window("workspace-1")); });
    // One window is still open, so no exit code may be set yet; closing the second one sets it to
    // 0.
    EXPECT_FALSE(shell.exit_code());
    shell.run_on_main([&] { ASSERT_TRUE(shell.close_window("main")); });
    EXPECT_EQ(shell.wait_for_exit(), 0);
    // The join must come before hook_ran is read: it is a plain bool, and joining makes writes of
    // the loop thread visible here.
    loop.join();
    EXPECT_TRUE(hook_ran);
    EXPECT_EQ(shell.operations().back(), "exit 0");
}

TEST(HeadlessShell, MainThreadWorkRunsInlineWithoutALoopAndOnTheLoopOtherwise) {
    HeadlessShell shell;
    // A default id stands for no thread, so the equality below also proves that the work ran at
    // all.
    std::thread::id ran_on;
    shell.run_on_main([&] { ran_on = std::this_thread::get_id(); });
    EXPECT_EQ(ran_on, std::this_thread::get_id());

    std::thread::id loop_id;
    std::thread loop([&] {
        loop_id = std::this_thread::get_id();
        shell.run();
    });
    shell.wait_until_running();
    std::thread::id nested;
    shell.run_on_main([&] {
        // Already on the main thread: inline, no deadlock.
        shell.run_on_main([&] { nested = std::this_thread::get_id(); });
    });
    shell.request_exit(3);
    loop.join();
    // Both ids were written on other threads' behalf and are read after the join. Equality shows
    // that the nested call stayed on the loop's thread.
    EXPECT_EQ(nested, loop_id);
    EXPECT_EQ(shell.exit_code(), 3);
    shell.request_exit(0);  // the first request decides
    EXPECT_EQ(shell.exit_code(), 3);
}

TEST(TestClient, TrayInputReachesTheHandlersAndRightPressOpensTheMenu) {
    HeadlessShell shell;
    std::vector<std::string> seen;
    shell::TrayConfig tray;
    tray.id = "main-tray";
    // With this off, a left click must reach the handler without opening the menu; the count at
    // the end checks that.
    tray.menu_on_left_click = false;
    tray.on_menu_event = [&](std::string_view item) { seen.push_back("menu " + std::string(item)); };
    tray.on_icon_event = [&](const shell::TrayIconEvent& e) {
        seen.push_back(std::string(e.button == shell::MouseButton::Left ? "left " : "other ") +
                       (e.state == shell::ButtonState::Up ? "up" : "down"));
    };
    ASSERT_TRUE(shell.create_tray(std::move(tray)));
    shell::TestClient client(shell);
    // One click call produces two events, down and then up, while the next line sends a single
    // press.
    client.tray_left_click();
    client.tray_icon_event({shell::TrayIconEvent::Kind::Click, shell::MouseButton::Right, shell::ButtonState::Down});
    client.tray_menu("quit-app");
    EXPECT_EQ(seen, (std::vector<std::string>{"left down", "left up", "other down", "menu quit-app"}));
    const auto operations = shell.operations();
    EXPECT_EQ(operations.back(), "tray main-tray: menu opened");
    // Three icon events lead to one opening, so it came from the right press and not from the left
    // click.
    EXPECT_EQ(std::count(operations.begin(), operations.end(), "tray main-tray: menu opened"), 1);
}

TEST(TestClient, PageLoadReportsStartedAndFinished) {
    HeadlessShell shell;
    std::vector<std::pair<std::string, shell::PageLoadEvent>> loads;
    // The label arrives as a view, so it is stored as a string of its own that stays valid after
    // the handler returns.
    shell.set_page_load_handler([&](std::string_view label, shell::PageLoadEvent e) { loads.emplace_back(label, e); });
    shell::TestClient client(shell);
    client.page_load("workspace-3");
    ASSERT_EQ(loads.size(), 2u);
    EXPECT_EQ(loads[0], (std::pair<std::string, shell::PageLoadEvent>{"workspace-3", shell::PageLoadEvent::Started}));
    EXPECT_EQ(loads[1].second, shell::PageLoadEvent::Finished);
}

TEST(TestClient, UnhandledCommandsAreNotFoundAndEventsAreRecorded) {
    HeadlessShell shell;
    shell::TestClient client(shell);
    auto answer = client.call("anything", R"({"a":1})");
    EXPECT_FALSE(answer.ok);
    // The answer is JSON text, so the message carries its own quotes.
    EXPECT_EQ(answer.json, R"("Command anything not found")");
    ASSERT_TRUE(shell.emit("ps:image-received", codec::Json{{"path", "/x.png"}}));
    ASSERT_TRUE(shell.emit_to("workspace-1", "runtime-package://progress", codec::Json(5)));
    ASSERT_TRUE(client.wait_for_event("runtime-package://progress"));
    const auto events = client.events();
    ASSERT_EQ(events.size(), 2u);
    // An event sent with emit has an empty window name; emit_to records the label it was aimed at.
    EXPECT_EQ(events[0].window, "");
    EXPECT_EQ(events[0].payload["path"], "/x.png");
    EXPECT_EQ(events[1].window, "workspace-1");
    // Arguments that do not parse as JSON raise an exception, unlike an unknown command, which
    // comes back as an answer that is not ok.
    EXPECT_THROW(client.invoke("x", "{not json"), std::invalid_argument);
}

}  // namespace
}  // namespace quorvane::desktop
