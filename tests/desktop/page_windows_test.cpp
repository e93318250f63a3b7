// The shell's own commands as a page in `main` or a workspace window uses
// them: windows it opens, their state, monitors, menus, tray icons, images.
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/memory_budget.hpp"
#include "codec/codec.hpp"
#include "desktop/plugins.hpp"
#include "image/fixtures.hpp"
#include "support/scripted_shell.hpp"
#include "support/temp_dir.hpp"
#include "support/test_client.hpp"

namespace quorvane::desktop {
namespace {

using codec::Json;

// Each test gets a new fixture, so it starts from one window, `main`, one tray icon, `main-tray`,
// and an empty operation log. Tests send a command as JSON text through the client, check the
// answer's text, and then look at the scripted shell itself for state or for the log of
// operations. Limits that count windows or resources depend on this starting point: `main` already
// takes one of the 64 window places.
class PageWindows : public ::testing::Test {
protected:
    // The checks here are EXPECT and not ASSERT because a fatal assertion returns from its
    // function with a value expression, which a constructor cannot do. A failed setup is therefore
    // reported, and the test body still runs.
    PageWindows() {
        shell::WindowConfig main;
        main.label = "main";
        EXPECT_TRUE(shell.create_window(main));
        EXPECT_TRUE(shell.create_tray({.id = "main-tray",
                                       .tooltip = "Quorvane",
                                       .menu = {},
                                       .menu_on_left_click = false,
                                       .on_menu_event = {},
                                       .on_icon_event = {}}));
        // Drops what the setup above logged. Tests compare the log from its first entry, such as
        // `window workspace-1: create`, so a leftover entry would shift every index.
        shell.clear_operations();
    }
    // Adds the `plugin:` prefix, so tests write `window|title` for `plugin:window|title`. The last
    // argument is the label of the window the call comes from, not the window it acts on; that one
    // goes in the arguments as `label`.
    shell::Answer call(std::string command, std::string_view args = "{}", std::string window = "main") {
        return client.call("plugin:" + command, args, std::move(window));
    }
    // Reports a failed answer but carries on, and turns text that does not parse into null. A
    // comparison with null alone would not tell the two apart; the check on `ok` does that.
    Json value(std::string command, std::string_view args = "{}") {
        const auto answer = call(std::move(command), args);
        EXPECT_TRUE(answer.ok) << answer.json;
        return codec::parse_json(answer.json).value_or(Json());
    }
    // An error arrives as a JSON string, so the expected words are encoded the same way before
    // comparing. The match is on the whole text, quotes included, which makes any change of
    // wording show up here.
    void expect_error(std::string command, std::string_view args, std::string_view error) {
        const auto answer = call(command, args);
        EXPECT_FALSE(answer.ok) << command << " " << args;
        EXPECT_EQ(answer.json, codec::to_text(std::string(error))) << command << " " << args;
    }

    // Members are built in this order and destroyed in reverse. The environment is in place before
    // the shell starts and outlasts it, and the client, which is built from the shell, goes first.
    test::IsolatedEnvironment env;
    test_support::ScriptedShell shell;
    shell::TestClient client{shell};
};

// Every command the capability grants, as the page names them.
constexpr std::string_view kGranted[] = {
    "app|bundle_type",
    "app|identifier",
    "app|register_listener",
    "app|remove_listener",
    "app|version",
    "app|shell_version",
    "dialog|ask",
    "dialog|confirm",
    "dialog|message",
    "dialog|open",
    "dialog|save",
    "event|emit",
    "event|emit_to",
    "event|listen",
    "event|unlisten",
    "image|from_bytes",
    "image|from_path",
    "image|new",
    "image|rgba",
    "image|size",
    "menu|append",
    "menu|create_default",
    "menu|insert",
    "menu|is_checked",
    "menu|is_enabled",
    "menu|items",
    "menu|popup",
    "menu|prepend",
    "menu|remove",
    "menu|remove_at",
    "menu|set_accelerator",
    "menu|set_as_app_menu",
    "menu|set_as_help_menu_for_nsapp",
    "menu|set_as_window_menu",
    "menu|set_as_windows_menu_for_nsapp",
    "menu|set_checked",
    "menu|set_enabled",
    "menu|set_icon",
    "menu|set_text",
    "menu|text",
    "opener|open_url",
    "opener|reveal_item_in_dir",
    "path|basename",
    "path|dirname",
    "path|extname",
    "path|is_absolute",
    "path|join",
    "path|normalize",
    "path|resolve",
    "path|resolve_directory",
    "process|exit",
    "process|restart",
    "resources|close",
    "tray|get_by_id",
    "tray|remove_by_id",
    "tray|set_icon",
    "tray|set_icon_as_template",
    "tray|set_menu",
    "tray|set_show_menu_on_left_click",
    "tray|set_temp_dir_path",
    "tray|set_title",
    "tray|set_tooltip",
    "tray|set_visible",
    "updater|check",
    "updater|download",
    "updater|download_and_install",
    "updater|install",
    "webview|create_webview_window",
    "webview|get_all_webviews",
    "webview|internal_toggle_devtools",
    "webview|webview_position",
    "webview|webview_size",
    "window|available_monitors",
    "window|close",
    "window|create",
    "window|current_monitor",
    "window|cursor_position",
    "window|destroy",
    "window|get_all_windows",
    "window|hide",
    "window|inner_position",
    "window|inner_size",
    "window|internal_toggle_maximize",
    "window|is_always_on_top",
    "window|is_closable",
    "window|is_decorated",
    "window|is_enabled",
    "window|is_focused",
    "window|is_fullscreen",
    "window|is_maximizable",
    "window|is_maximized",
    "window|is_minimizable",
    "window|is_minimized",
    "window|is_resizable",
    "window|is_visible",
    "window|maximize",
    "window|minimize",
    "window|monitor_from_point",
    "window|outer_position",
    "window|outer_size",
    "window|primary_monitor",
    "window|scale_factor",
    "window|set_always_on_top",
    "window|set_decorations",
    "window|set_focus",
    "window|set_position",
    "window|set_resizable",
    "window|set_size",
    "window|set_skip_taskbar",
    "window|show",
    "window|start_dragging",
    "window|theme",
    "window|title",
    "window|unmaximize",
};

// Checks both sides of the permission for each name in the list: a workspace window gets past the
// lookup, and a window with another label is turned away. A command added to the list without a
// handler fails the first check.
TEST_F(PageWindows, EveryGrantedCommandIsKnownAndRefusedToOtherWindows) {
    for (std::string_view name : kGranted) {
        // Arguments are left out: a missing key is an answer, "not found" is not.
        if (name == "process|exit" || name == "window|close" || name == "window|destroy") continue;
        const std::string command = "plugin:" + std::string(name);
        // No window with this label is opened here; the label itself is what the permission is
        // matched against. The answer may be a success or a missing-key error, as long as it is
        // not the not-found text.
        const auto answer = client.call(command, "{}", "workspace-3");
        EXPECT_NE(answer.json, not_found_answer(command)) << command;
        // The arguments are as empty as before, yet the expected answer is about permission and
        // not about a missing key. The window is therefore checked before the arguments are read.
        const auto refused = client.call(command, "{}", "other");
        EXPECT_FALSE(refused.ok) << command;
        EXPECT_EQ(refused.json, codec::to_text(command + " not allowed on window other"));
    }
    // Spells the not-found text out. The loop only checks that answers differ from what
    // `not_found_answer` returns, so a wrong text from that helper would go unnoticed there.
    EXPECT_EQ(call("window|nosuch").json, R"("Command plugin:window|nosuch not found")");
}

TEST_F(PageWindows, PageOpensWorkspaceWindowsOnly) {
    EXPECT_EQ(value("webview|create_webview_window",
                    R"({"options":{"label":"workspace-1","title":"W1","width":900,"height":700,"x":10,"y":20}})"),
              Json(nullptr));
    EXPECT_EQ(value("window|create", R"({"options":{"label":"workspace-2","visible":false}})"), Json(nullptr));
    // The list follows the order of creation, with `main` first from the fixture, and it includes
    // `workspace-2` although that window was created hidden.
    EXPECT_EQ(value("window|get_all_windows"), Json::parse(R"(["main","workspace-1","workspace-2"])"));
    EXPECT_EQ(value("webview|get_all_webviews")[1],
              Json::parse(R"({"label":"workspace-1","windowLabel":"workspace-1"})"));

    struct Refusal {
        std::string_view options;
        std::string_view error;
    };
    // Each row breaks one rule. An empty label gets its own message before the allowed-names rule;
    // `workspace-x y` has an allowed prefix but holds a space. The `workspace-9` rows have a good,
    // unused label, so the answer must come from the other field: 1e6 is over the limit of 100000,
    // and -100001 is one past the lowest x.
    const Refusal refusals[] = {
        {R"({"label":"evil"})",
         "window label `evil` is not allowed: a page may open only `main` and `workspace-*` windows"},
        {R"({"label":""})", "window label is required"},
        {R"({"label":"workspace-1","title":"again"})", "a window with the label `workspace-1` already exists"},
        {R"({"label":"workspace-x y"})",
         "window label `workspace-x y` must be non-empty and made of letters, digits, '-', '/', ':' and '_'"},
        {R"({"label":"workspace-9","width":1e6})", "width must be above 0 and at most 100000"},
        {R"({"label":"workspace-9","height":-5})", "height must be above 0 and at most 100000"},
        {R"({"label":"workspace-9","x":-100001})", "x must be between -100000 and 100000"},
        {R"({"label":"workspace-9","visible":"yes"})", "invalid type for key visible"},
        {R"({"title":"no label"})", "missing required key label"},
    };
    for (const auto& refusal : refusals) {
        expect_error("window|create", "{\"options\":" + std::string(refusal.options) + "}", refusal.error);
    }
    // The refused duplicate left the first window as it was.
    EXPECT_EQ(value("window|title", R"({"label":"workspace-1"})"), "W1");
    // `main` and the two workspace windows: none of the nine refused requests opened one,
    // `workspace-9` included.
    EXPECT_EQ(value("window|get_all_windows").size(), 3u);
    EXPECT_EQ(value("window|inner_position", R"({"label":"workspace-1"})"), Json::parse(R"({"x":10,"y":20})"));

    // One window goes by destroy and the other by close. Both leave the list at once, but the log
    // below keeps them apart by name.
    EXPECT_EQ(value("window|destroy", R"({"label":"workspace-1"})"), Json(nullptr));
    EXPECT_EQ(value("window|close", R"({"label":"workspace-2"})"), Json(nullptr));
    EXPECT_EQ(value("window|get_all_windows"), Json::parse(R"(["main"])"));
    // The whole log is compared, so it also shows what is not in it: the refused creations and the
    // queries for titles, lists and positions add no entry.
    EXPECT_EQ(shell.operations(),
              (std::vector<std::string>{"window workspace-1: create", "window workspace-2: create",
                                        "window workspace-1: destroy", "window workspace-2: close"}));
    // Closing both workspace windows does not end the application while `main` is still there.
    EXPECT_FALSE(shell.exit_code());
}

TEST_F(PageWindows, AtMostSixtyFourWindows) {
    // Runs from 1 to 63, which with the fixture's `main` makes exactly 64 windows. The next one is
    // the 65th and is refused.
    for (int i = 1; i < 64; ++i) {
        ASSERT_TRUE(call("window|create", "{\"options\":{\"label\":\"workspace-" + std::to_string(i) + "\"}}").ok) << i;
    }
    expect_error("window|create", R"({"options":{"label":"workspace-64"}})", "too many windows (at most 64)");
    // Removing one window frees one place. The same label that was just refused then works, so the
    // refused attempt did not leave the label taken.
    ASSERT_TRUE(call("window|destroy", R"({"label":"workspace-63"})").ok);
    EXPECT_TRUE(call("window|create", R"({"options":{"label":"workspace-64"}})").ok);
}

TEST_F(PageWindows, WindowStateFollowsTheCommands) {
    // A scale of 2.0 makes logical and physical units differ, so a mix-up shows in the numbers.
    // The window is created at 800x600 logical and its inner size reads back as 1600x1200
    // physical.
    shell.set_monitors(shell::Monitor{{0, 0}, {3840, 2160}, 2.0}, shell::Monitor{{0, 0}, {3840, 2160}, 2.0});
    ASSERT_TRUE(
        call("window|create", R"({"options":{"label":"workspace-1","width":800,"height":600,"theme":"dark"}})").ok);
    // The closing brace is left off on purpose: each step appends its extra arguments, which begin
    // with a comma, and then the brace.
    const std::string w = R"({"label":"workspace-1")";
    struct Step {
        std::string_view command;
        std::string_view extra;  // more arguments after the label
        std::string_view answer;
    };
    // The steps share one window and depend on their order. A physical size of 1000x500 reads back
    // unchanged, while the logical position -50,30 reads back as -100,60 at scale 2.0. The
    // maximize toggle is tried while resizing is off and again once it is on, so moving either
    // step changes the answers after it.
    const Step steps[] = {
        {"window|inner_size", "", R"({"height":1200,"width":1600})"},
        {"window|set_size", R"(,"value":{"Physical":{"width":1000,"height":500}})", "null"},
        {"window|outer_size", "", R"({"height":500,"width":1000})"},
        {"webview|webview_size", "", R"({"height":500,"width":1000})"},
        {"window|set_size", R"(,"value":{"Logical":{"width":700,"height":400}})", "null"},
        {"window|set_position", R"(,"value":{"Logical":{"x":-50,"y":30}})", "null"},
        {"window|outer_position", "", R"({"x":-100,"y":60})"},
        {"window|scale_factor", "", "2.0"},
        {"window|theme", "", R"("dark")"},
        {"window|set_always_on_top", R"(,"value":true)", "null"},
        {"window|is_always_on_top", "", "true"},
        {"window|set_resizable", R"(,"value":false)", "null"},
        {"window|internal_toggle_maximize", "", "null"},
        {"window|is_maximized", "", "false"},  // not resizable: the toggle does nothing
        {"window|set_resizable", R"(,"value":true)", "null"},
        {"window|internal_toggle_maximize", "", "null"},
        {"window|is_maximized", "", "true"},
        {"window|set_decorations", R"(,"value":false)", "null"},
        {"window|is_decorated", "", "false"},
        {"window|set_skip_taskbar", R"(,"value":true)", "null"},
        {"window|minimize", "", "null"},
        {"window|is_minimized", "", "true"},
        {"window|set_focus", "", "null"},
        {"window|is_focused", "", "true"},
        {"window|is_enabled", "", "true"},
        {"window|is_closable", "", "true"},
        {"window|start_dragging", "", "null"},
    };
    for (const auto& step : steps) {
        const auto answer = call(std::string(step.command), w + std::string(step.extra) + "}");
        EXPECT_TRUE(answer.ok) << step.command;
        // Compares the raw text and not parsed values, so member order and number form count:
        // `height` comes before `width`, and the scale is `2.0`, not `2`.
        EXPECT_EQ(answer.json, step.answer) << step.command;
    }
    // Focus belongs to one window at a time: giving it to `workspace-1` in the steps took it from
    // `main`.
    EXPECT_FALSE(*shell.is_window_focused("main"));
    expect_error("window|set_size", R"({"value":{"Logical":{"width":0,"height":10}}})",
                 "width must be above 0 and at most 100000");
    // 1e300 is a valid JSON number, so it is the range check that must stop it. The position is
    // also given without a `Logical` or `Physical` wrapper and is still read as far as its x.
    expect_error("window|set_position", R"({"value":{"x":1e300,"y":0}})", "x must be between -100000 and 100000");
    expect_error("window|set_always_on_top", "{}", "missing required key value");
    const auto ops = shell.operations();
    // Entry 0 is the creation, and the size query between the two adds nothing, so entry 1 is the
    // first resize. It was asked for as 1000x500 physical and is logged in logical units: 1000 / 2
    // by 500 / 2.
    EXPECT_EQ(ops[1], "window workspace-1: set_size 500x250");
    // The three refused calls came after the dragging step, so its entry being last shows that a
    // refused command is not logged.
    EXPECT_EQ(ops.back(), "window workspace-1: start_dragging");
}

TEST_F(PageWindows, MonitorsAreTheConfiguredWorkAreas) {
    // The first monitor is the one the window is on, the second is the primary. They differ in
    // place, size and scale, so an answer that took the wrong one would not match.
    shell.set_monitors(shell::Monitor{{1920, 0}, {2560, 1400}, 1.5}, shell::Monitor{{0, 0}, {1920, 1040}, 1.0});
    // The work area doubles as the full size: both `size` and `workArea` carry the configured
    // 1920x1040, and the position is repeated in each.
    const Json primary = Json::parse(
        R"({"name":null,"position":{"x":0,"y":0},"scaleFactor":1.0,"size":{"height":1040,"width":1920},
            "workArea":{"position":{"x":0,"y":0},"size":{"height":1040,"width":1920}}})");
    EXPECT_EQ(value("window|primary_monitor"), primary);
    EXPECT_EQ(value("window|available_monitors").size(), 2u);
    EXPECT_EQ(value("window|current_monitor")["scaleFactor"], 1.5);
    // The first monitor covers x from 1920 up to 1920 + 2560 = 4480, so 2000 falls on it. A point
    // at x = -1 lies left of both, which answers null and not an error or the nearest monitor.
    EXPECT_EQ(value("window|monitor_from_point", R"({"x":2000,"y":10})")["position"]["x"], 1920);
    EXPECT_EQ(value("window|monitor_from_point", R"({"x":-1,"y":10})"), Json(nullptr));
}

TEST_F(PageWindows, MenusAreResourcesWithIds) {
    const Json menu = value("menu|create_default");
    // A menu is answered as an array whose first element is its resource id. That id, together
    // with the kind, is the handle the later calls pass back.
    const auto rid = menu[0].get<ResourceId>();
    // Left without its closing brace, like the other argument prefixes here, so each call can add
    // its own members.
    const std::string m = "{\"rid\":" + std::to_string(rid) + ",\"kind\":\"Menu\"";
    ASSERT_TRUE(
        call("menu|append", m + R"(,"items":[{"id":"open","text":"Open"},{"id":"dark","text":"Dark","checked":true}]})")
            .ok);
    ASSERT_TRUE(call("menu|prepend", m + R"(,"items":[{"id":"first","text":"First","accelerator":"Ctrl+F"}]})").ok);
    // The prepended item lands in front of the two appended ones, giving First, Open, Dark. Each
    // entry is an id and a kind; Dark is a `Check` because it was given a `checked` member, and
    // the indexes used below rely on this order.
    const Json items = value("menu|items", m + "}");
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[2][1], "Check");
    const std::string first = "{\"rid\":" + items[0][0].dump() + ",\"kind\":\"MenuItem\"";
    const std::string check = "{\"rid\":" + items[2][0].dump() + ",\"kind\":\"Check\"";
    EXPECT_EQ(value("menu|text", first + "}"), "First");
    ASSERT_TRUE(call("menu|set_text", first + R"(,"text":"Erst"})").ok);
    EXPECT_EQ(value("menu|text", first + "}"), "Erst");
    EXPECT_EQ(value("menu|is_checked", check + "}"), true);
    ASSERT_TRUE(call("menu|set_checked", check + R"(,"checked":false})").ok);
    EXPECT_EQ(value("menu|is_checked", check + "}"), false);
    // Asking a plain item for its checked state is an error and not `false`, so a page cannot take
    // it for an unchecked item.
    expect_error("menu|is_checked", first + "}", "only a check item has a checked state");
    ASSERT_TRUE(call("menu|set_enabled", first + R"(,"enabled":false})").ok);
    EXPECT_EQ(value("menu|is_enabled", first + "}"), false);
    // A menu cannot hold itself; a failed append leaves no item behind.
    expect_error("menu|append", m + ",\"items\":[{\"text\":\"ok\"},[" + std::to_string(rid) + ",\"Menu\"]]}",
                 "menu resource " + std::to_string(rid) + " cannot be put inside menu " + std::to_string(rid));
    // The refused list had a valid item ahead of the menu itself. Appending one by one until the
    // failure would have left four items here.
    EXPECT_EQ(value("menu|items", m + "}").size(), 3u);
    // Removing by position answers with the removed entry, the same id and kind that the listing
    // gave for First.
    EXPECT_EQ(value("menu|remove_at", m + R"(,"position":0})"), items[0]);
    EXPECT_EQ(value("menu|set_as_app_menu", m + "}"), Json(nullptr));
    ASSERT_TRUE(call("menu|popup", m + R"(,"window":"main"})").ok);
    // Answers null like the app menu call above, but it has no entry in the log compared below.
    EXPECT_EQ(value("menu|set_as_help_menu_for_nsapp", m + "}"), Json(nullptr));
    // Closing an item's resource also takes it out of the menu that holds it. First went by
    // position and Open goes here, so Dark is what remains.
    ASSERT_TRUE(call("resources|close", "{\"rid\":" + items[1][0].dump() + "}").ok);
    EXPECT_EQ(value("menu|items", m + "}"), Json::array({items[2]}));
    const std::string r = std::to_string(rid);
    // Ids are put in at run time, since the test does not fix their values. Item changes are
    // logged under the item's own id, menu changes under the menu's, and neither the refused
    // append nor the queries appear.
    EXPECT_EQ(
        shell.operations(),
        (std::vector<std::string>{
            "menu " + r + ": append", "menu " + r + ": prepend", "menu " + items[0][0].dump() + ": set_text",
            "menu " + items[2][0].dump() + ": set_checked false", "menu " + items[0][0].dump() + ": set_enabled false",
            "menu " + r + ": remove_at", "menu " + r + ": set_as_app_menu", "menu " + r + ": popup on main",
            "resource " + items[1][0].dump() + ": close"}));
}

TEST_F(PageWindows, AtMostTenTwentyFourMenuItems) {
    const auto rid = value("menu|create_default")[0].get<ResourceId>();
    Json many = Json::array();
    // 1023 items and not 1024: the numbers fit the limit when the menu itself takes one place, 1 +
    // 1023 = 1024, so that a single further item is too many.
    for (int i = 0; i < 1023; ++i) many.push_back({{"text", std::to_string(i)}});
    ASSERT_TRUE(client.invoke_value("plugin:menu|append", {{"rid", rid}, {"kind", "Menu"}, {"items", many}}).get().ok);
    const auto refused = client
                             .invoke_value("plugin:menu|append",
                                           {{"rid", rid}, {"kind", "Menu"}, {"items", Json::array({{{"text", "x"}}})}})
                             .get();
    // The raw string needs the `j` delimiter because the text holds a closing parenthesis right
    // before a quote, which would end a plain raw string early.
    EXPECT_EQ(refused.json, R"j("too many menu items (at most 1024)")j");
}

TEST_F(PageWindows, TrayIconsThroughTheirHandles) {
    const Json rid = value("tray|get_by_id", R"({"id":"main-tray"})");
    ASSERT_TRUE(rid.is_number_unsigned());
    // Looking the same icon up again gives the same handle, so repeated lookups do not pile up
    // resources.
    EXPECT_EQ(value("tray|get_by_id", R"({"id":"main-tray"})"), rid);
    // An unknown id is an ordinary answer, null, while an unknown resource id further down is an
    // error.
    EXPECT_EQ(value("tray|get_by_id", R"({"id":"nosuch"})"), Json(nullptr));
    const std::string t = "{\"rid\":" + rid.dump();
    ASSERT_TRUE(call("tray|set_tooltip", t + R"(,"tooltip":"Busy"})").ok);
    ASSERT_TRUE(call("tray|set_title", t + R"(,"title":"Q"})").ok);
    ASSERT_TRUE(call("tray|set_visible", t + R"(,"visible":true})").ok);
    ASSERT_TRUE(call("tray|set_show_menu_on_left_click", t + R"(,"onLeft":true})").ok);
    ASSERT_TRUE(call("tray|set_icon_as_template", t + R"(,"asTemplate":true})").ok);
    const auto menu = value("menu|create_default")[0];
    ASSERT_TRUE(
        call("menu|append", "{\"rid\":" + menu.dump() + R"(,"kind":"Menu","items":[{"id":"a","text":"A"}]})").ok);
    ASSERT_TRUE(call("tray|set_menu", t + ",\"menu\":[" + menu.dump() + ",\"Menu\"]}").ok);
    // Reads the icon's state from the shell itself, so the calls above are checked by their effect
    // and not just by their answers. The menu was passed as an id and kind, yet the icon holds its
    // items.
    const auto state = shell.tray_state("main-tray");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->config.tooltip, "Busy");
    EXPECT_EQ(state->title, "Q");
    EXPECT_TRUE(state->visible);
    EXPECT_TRUE(state->config.menu_on_left_click);
    ASSERT_EQ(state->config.menu.size(), 1u);
    EXPECT_EQ(state->config.menu[0].id, "a");
    expect_error("tray|set_tooltip", R"({"rid":999,"tooltip":"x"})", "tray resource 999 not found");
    EXPECT_EQ(value("tray|remove_by_id", R"({"id":"main-tray"})"), true);
    EXPECT_FALSE(shell.has_tray("main-tray"));
    // The handle outlives the icon. The resource id is still known, so the error names the icon
    // `main-tray` and not the resource, unlike the made-up id 999 above.
    expect_error("tray|set_visible", t + R"(,"visible":false})", "tray icon main-tray not found");
    const auto ops = shell.operations();
    // Compares the first five entries, which belong to the five setters in call order; the menu
    // work that follows is left out. Making the icon visible is logged as `show`.
    EXPECT_EQ(std::vector<std::string>(ops.begin(), ops.begin() + 5),
              (std::vector<std::string>{"tray main-tray: set_tooltip", "tray main-tray: set_title",
                                        "tray main-tray: show", "tray main-tray: set_show_menu_on_left_click true",
                                        "tray main-tray: set_icon_as_template true"}));
}

// A 2x3 red PNG, a 4x2 JPEG, and the header of a PNG 20000 pixels wide.
constexpr std::string_view kPng =
    "89504e470d0a1a0a0000000d4948445200000002000000030806000000b9eade810000001149444154789c63f8cfc0f01f8419301800a1790b"
    "f5"
    "4dc49a070000000049454e44ae426082";
constexpr std::string_view kJpeg =
    "ffd8ffe000104a46494600010200000100010000fffe00104c61766335392e33372e31303000ffdb0043000804040404040505050505050606"
    "060606060606060606060606070707080808070707060607070808080809090908080808090a0a0a0c0c0b0b0e0e0e111114ffc4004c000101"
    "000000000000000000000000000000070101010000000000000000000000000000050710010000000000000000000000000000000011010000"
    "0"
    "000000000000000000000000000ffc00011080002000403012200021100031100ffda000c03010002110311003f008e00bf8b7fffd9";
constexpr std::string_view kHugePngHeader = "89504e470d0a1a0a0000000d4948445200004e200000000108060000003bb49e8e";

// Takes two hex digits per byte. A last digit without a partner is dropped: `89504` gives 0x89 and
// 0x50. A pair that does not start with a hex digit makes `std::stoi` throw.
std::string hex_to_bytes(std::string_view hex) {
    std::string bytes;
    // Testing `i + 1 < size` rather than `i < size - 1` matters for empty input: the size is
    // unsigned, so 0 - 1 would wrap round to a huge number.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return bytes;
}

Json byte_array(std::string_view bytes) {
    Json array = Json::array();
    // The loop variable is `unsigned char` so that bytes of 128 and up become numbers from 128 to
    // 255. With a signed `char`, 0x89 would go in as -119 and be rejected as a byte.
    for (unsigned char b : bytes) array.push_back(b);
    return array;
}

TEST_F(PageWindows, ImagesFromPixelsBytesAndScopedPaths) {
    // 2 pixels by 1 at four bytes each need exactly the eight values given. The answer is the bare
    // resource id as text, which is why it can be pasted straight into the next call's arguments.
    const auto made = client
                          .invoke_value("plugin:image|new",
                                        {{"rgba", Json::array({1, 2, 3, 4, 5, 6, 7, 8})}, {"width", 2}, {"height", 1}})
                          .get();
    ASSERT_TRUE(made.ok) << made.json;
    EXPECT_EQ(value("image|size", "{\"rid\":" + made.json + "}"), Json::parse(R"({"height":1,"width":2})"));
    EXPECT_EQ(value("image|rgba", "{\"rid\":" + made.json + "}"), Json::parse("[1,2,3,4,5,6,7,8]"));

    const auto png = client.invoke_value("plugin:image|from_bytes", {{"bytes", byte_array(hex_to_bytes(kPng))}}).get();
    ASSERT_TRUE(png.ok) << png.json;
    EXPECT_EQ(value("image|size", "{\"rid\":" + png.json + "}"), Json::parse(R"({"height":3,"width":2})"));
    EXPECT_EQ(value("image|rgba", "{\"rid\":" + png.json + "}")[0], 255);
    // The same command also takes the image as a raw body, without wrapping the bytes in a JSON
    // array as the PNG above does.
    const auto jpeg = client
                          .invoke_bytes("plugin:image|from_bytes",
                                        [] {
                                            // The string is kept in a local because both iterators
                                            // must come from the same object; two separate calls
                                            // would give iterators into two different strings.
                                            const std::string b = hex_to_bytes(kJpeg);
                                            return std::vector<std::uint8_t>(b.begin(), b.end());
                                        }())
                          .get();
    ASSERT_TRUE(jpeg.ok) << jpeg.json;
    EXPECT_EQ(value("image|size", "{\"rid\":" + jpeg.json + "}"), Json::parse(R"({"height":2,"width":4})"));

    struct Refusal {
        Json args;
        std::string_view error;
    };
    // The first row holds a header and no pixel data, so its answer must come from the size alone:
    // 20000 is over 16384 even though the height is 1. In the last row 256 is one more than a byte
    // can hold.
    const Refusal refusals[] = {
        {{{"bytes", byte_array(hex_to_bytes(kHugePngHeader))}}, "image of 20000x1 pixels exceeds 16384 pixels a side"},
        {{{"bytes", byte_array("GIF89a....")}}, "unsupported image format: only PNG and JPEG are decoded"},
        {{{"bytes", Json::array({256})}}, "invalid type for key bytes"},
    };
    for (const auto& refusal : refusals) {
        EXPECT_EQ(client.invoke_value("plugin:image|from_bytes", refusal.args).get().json,
                  codec::to_text(std::string(refusal.error)));
    }
    expect_error("image|new", R"({"rgba":[1,2,3],"width":1,"height":1})", "rgba holds 3 bytes, 1x1 pixels need 4");
    // The pixel array is empty as well, which would be an error of its own. The answer is about
    // the sides, so they are checked before the length.
    expect_error("image|new", R"({"rgba":[],"width":20000,"height":1})",
                 "image width and height must be whole numbers from 1 to 16384");

    // Paths: only inside the asset scope, never through "..".
    test::write_file(env.tmp() / "icons/a.png", hex_to_bytes(kPng));
    test::write_file(env.home() / "secret.png", hex_to_bytes(kPng));
    shell.asset_scope().allow_directory(env.tmp() / "icons", true);
    const auto path_args = [](const std::filesystem::path& p) { return Json{{"path", p.string()}}; };
    EXPECT_TRUE(client.invoke_value("plugin:image|from_path", path_args(env.tmp() / "icons/a.png")).get().ok);
    // The second path begins inside the allowed directory as text and leaves it through `..`. The
    // error repeats the path as it was given, not a resolved form.
    for (const auto& outside : {env.home() / "secret.png", env.tmp() / "icons/../../home/secret.png"}) {
        EXPECT_EQ(client.invoke_value("plugin:image|from_path", path_args(outside)).get().json,
                  codec::to_text("path not allowed: " + outside.string()));
    }
    // Closing gives up the id for good as far as the page can see: the next use of it is an error
    // naming that id.
    ASSERT_TRUE(call("resources|close", "{\"rid\":" + png.json + "}").ok);
    expect_error("image|size", "{\"rid\":" + png.json + "}", "image resource " + png.json + " not found");
}

TEST_F(PageWindows, AtMostTwoHundredFiftySixImages) {
    const Json pixel = {{"rgba", Json::array({0, 0, 0, 0})}, {"width", 1}, {"height", 1}};
    // Fills all 256 places with the smallest possible image, one pixel of four bytes, so that the
    // limit on the count is reached and not the one on memory.
    for (int i = 0; i < 256; ++i) ASSERT_TRUE(client.invoke_value("plugin:image|new", pixel).get().ok) << i;
    const auto refused = client.invoke_value("plugin:image|new", pixel).get();
    EXPECT_EQ(refused.json, R"j("too many image resources (at most 256)")j");
}

// A kept image holds its pixels' share of the memory budget until it is
// closed, however it was made; one that finds no room now is not kept.
TEST_F(PageWindows, KeptImagesHoldTheirPixelsInTheMemoryBudget) {
    // Gives n values that repeat from 0 to 255, so each one fits a byte whatever the length asked
    // for.
    const auto rgba = [](std::size_t n) {
        Json array = Json::array();
        for (std::size_t i = 0; i < n; ++i) array.push_back(i % 256);
        return array;
    };
    // `pixels` counts bytes, not pixels: 4 * 4 * 4 = 64, 64 * 32 * 4 = 8192 and 2 * 3 * 4 = 24.
    // `make` is a function so that the image is made inside the loop, after the budget has been
    // read.
    const struct {
        std::string_view how;
        std::function<shell::Answer()> make;
        std::uint64_t pixels;
    } cases[] = {
        {"pixels",
         [&] {
             return client.invoke_value("plugin:image|new", {{"rgba", rgba(64)}, {"width", 4}, {"height", 4}}).get();
         },
         64},
        {"decoded raw body",
         [&] {
             return client
                 .invoke_bytes("plugin:image|from_bytes", image::fixture::png_of(image::fixture::gradient(64, 32)))
                 .get();
         },
         64 * 32 * 4},
        {"decoded bytes",
         [&] {
             return client.invoke_value("plugin:image|from_bytes", {{"bytes", byte_array(hex_to_bytes(kPng))}}).get();
         },
         2 * 3 * 4},
    };
    for (const auto& c : cases) {
        const std::uint64_t before = base::memory_budget_held();
        const auto made = c.make();
        ASSERT_TRUE(made.ok) << c.how << ": " << made.json;
        // An exact match, so nothing a decode needed besides the kept pixels may still be counted
        // when the answer arrives.
        EXPECT_EQ(base::memory_budget_held(), before + c.pixels) << c.how;
        ASSERT_TRUE(call("resources|close", "{\"rid\":" + made.json + "}").ok) << c.how;
        EXPECT_EQ(base::memory_budget_held(), before) << c.how;
    }

    // Room for less than 64x64 pixels: refused in the budget's words, nothing kept.
    const std::uint64_t before = base::memory_budget_held();
    // Takes all that is free but 1000 bytes. The image below needs 64 * 64 * 4 = 16384, so it
    // cannot fit until the filler goes.
    auto filler = base::try_reserve_memory(base::memory_budget_bytes() - before - 1000);
    ASSERT_TRUE(filler);
    // Read before and after the refused call. An unchanged next id shows that the refusal came
    // without an image being added and taken out again.
    const ResourceId next = shell.resources().with([](ShellResources& r) { return r.next_id(); });
    const auto refused =
        client.invoke_value("plugin:image|new", {{"rgba", rgba(64 * 64 * 4)}, {"width", 64}, {"height", 64}}).get();
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.json, codec::to_text(base::memory_not_found("image resource", 64 * 64 * 4, {})));
    EXPECT_EQ(shell.resources().with([](ShellResources& r) { return r.next_id(); }), next);
    EXPECT_EQ(base::memory_budget_held(), before + filler->bytes());
}

// A decode that waits for room in the memory budget holds no sequence of
// calls: the window work behind it answers meanwhile, and the decode ends
// once room comes back.
TEST_F(PageWindows, ADecodeWaitingForMemoryLeavesWindowWorkAnswering) {
    // Leaves 1000 bytes free, while the 64x32 image has 64 * 32 * 4 = 8192 bytes of pixels. The
    // decode therefore has to wait, but it could fit later, so it is not refused outright.
    const std::uint64_t before = base::memory_budget_held();
    auto filler = base::try_reserve_memory(base::memory_budget_bytes() - before - 1000);
    ASSERT_TRUE(filler);
    auto decode =
        client.invoke_bytes("plugin:image|from_bytes", image::fixture::png_of(image::fixture::gradient(64, 32)));
    // Still unfinished after 100 ms, which shows the decode is waiting. Without this check the
    // window call below could pass simply because the decode was already over.
    EXPECT_EQ(decode.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    // Sent after the decode and expected before it ends. If the waiting decode held up the calls
    // behind it, this one would run into its one-second limit.
    auto windows = client.invoke("plugin:window|get_all_windows");
    ASSERT_EQ(windows.wait_for(std::chrono::seconds(1)), std::future_status::ready);
    EXPECT_EQ(windows.get().json, R"(["main"])");
    *filler = base::MemoryShare();
    // Waits without a time limit; what lets it return is the filler's share having been replaced
    // by an empty one just above.
    const auto decoded = decode.get();
    ASSERT_TRUE(decoded.ok) << decoded.json;
    ASSERT_TRUE(call("resources|close", "{\"rid\":" + decoded.json + "}").ok);
}

// The rgba answer is written as the codec writes an array of numbers, and
// its text takes its share before it is written and keeps it until its
// reader lets it go: one that finds no room is refused instead of built.
TEST_F(PageWindows, RgbaAnswerIsCountedBeforeItIsWritten) {
    // Every byte value once, so numbers of one, two and three digits all occur, and 256 bytes are
    // exactly 8 * 8 * 4. The digits alone come to 10 + 180 + 468 = 658, so the text is well over
    // twice the size of the pixels.
    std::vector<std::uint8_t> bytes(256);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
    const auto made = client.invoke_value("plugin:image|new", {{"rgba", bytes}, {"width", 8}, {"height", 8}}).get();
    ASSERT_TRUE(made.ok) << made.json;
    const std::string rid_args = "{\"rid\":" + made.json + "}";
    const std::string expected = codec::write_json(Json(bytes));
    // Taken after the image was made, so its 256 bytes are already inside this figure and later
    // differences come from the answer's text.
    const std::uint64_t before = base::memory_budget_held();
    {
        const auto answer = call("image|rgba", rid_args);
        ASSERT_TRUE(answer.ok) << answer.json;
        EXPECT_EQ(answer.json, expected);
        // Counted while its reader keeps the text.
        EXPECT_GE(base::memory_budget_held(), before + expected.size());
    }
    // Given back once the reader lets it go.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The share may come back a little after the answer is gone, so this polls for up to ten
    // seconds. The check after the loop is what fails if it never does.
    while (base::memory_budget_held() != before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(base::memory_budget_held(), before);

    // Leaves `expected.size() - 1` bytes free, one too few for the text. The refusal therefore
    // also proves that the full length is asked for and not an estimate below it.
    auto filler = base::try_reserve_memory(base::memory_budget_bytes() - before - expected.size() + 1);
    ASSERT_TRUE(filler);
    expect_error("image|rgba", rid_args,
                 base::memory_not_found("the rgba answer of image " + made.json, expected.size(), {}));
    *filler = base::MemoryShare();
    // With the filler gone the same call succeeds, so the refusal did not harm the kept image.
    EXPECT_EQ(call("image|rgba", rid_args).json, expected);
}

TEST_F(PageWindows, EventsKeepTheMemberOrderOfFinishedText) {
    // Finished text goes out as written, with `type` ahead of `requestId` and `b`. The `generic`
    // event below is handed over as a JSON value instead, and its members come out sorted: `a`
    // before `type`.
    ASSERT_TRUE(shell.emit_to("workspace-1", "text-stream",
                              shell::Payload::json_text(R"({"type":"delta","requestId":"r","b":1})")));
    ASSERT_TRUE(shell.emit("generic", Json{{"type", "x"}, {"a", 1}}));
    ASSERT_TRUE(shell.send_channel_message("main", 4, shell::Payload::json_text(R"({"z":1,"a":2})")));
    // Events are delivered apart from the calls that send them, so the recorded lists are read
    // after this and not before.
    client.settle();
    const auto streamed = client.events_named("text-stream");
    ASSERT_EQ(streamed.size(), 1u);
    EXPECT_EQ(streamed[0].window, "workspace-1");
    EXPECT_EQ(streamed[0].payload_text, R"({"type":"delta","requestId":"r","b":1})");
    EXPECT_EQ(streamed[0].payload["type"], "delta");
    EXPECT_EQ(client.events_named("generic")[0].payload_text, R"({"a":1,"type":"x"})");
    EXPECT_EQ(client.channel_texts(4), std::vector<std::string>{R"({"z":1,"a":2})"});
    // A page targets a window by label or by a target object.
    ASSERT_TRUE(
        call("event|emit_to", R"({"target":{"kind":"WebviewWindow","label":"main"},"event":"e","payload":1})").ok);
    ASSERT_TRUE(call("event|emit_to", R"({"target":"main","event":"e","payload":2})").ok);
    // Waits for both forms of the target to arrive, the object and the bare label, before the
    // first of the two is looked at.
    ASSERT_TRUE(client.wait_for_event("e", 2));
    EXPECT_EQ(client.events_named("e")[0].window, "main");
}

TEST_F(PageWindows, AppAndPathAnswers) {
    EXPECT_EQ(value("app|shell_version"), std::string(kShellVersion));
    EXPECT_EQ(value("app|bundle_type"), Json(nullptr));
    EXPECT_EQ(value("app|register_listener", R"({"event":"back"})"), Json(nullptr));
    // Each part is applied to the result so far: `/a/b` with `../c` gives `/a/c`, and `./d/` then
    // gives `/a/c/d`, without the trailing slash.
    EXPECT_EQ(value("path|resolve", R"({"paths":["/a/b","../c","./d/"]})"), "/a/c/d");
    EXPECT_EQ(value("webview|internal_toggle_devtools"), Json(nullptr));
}

}  // namespace
}  // namespace quorvane::desktop
