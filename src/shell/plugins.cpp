/*
 * Answers the page's calls to the shell's built-in commands: windows, events, paths, opener,
 * dialogs, exit and some fixed refusals. The dispatcher at the end strips the prefix, looks the
 * rest up in one table, checks the calling window and runs the matching handler with references to
 * the shell and the arguments. Handlers return either a JSON value or an error text and never
 * touch the responder, which the dispatcher answers once from that result. Apart from a counter
 * for listener ids, no state is kept here; the handlers act on the shell.
 */
#include "shell/plugins.hpp"

#include "codec/codec.hpp"
#include "shell/headless_shell.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <atomic>
#include <filesystem>
#include <functional>

namespace quorvane::shell {
namespace {

using Json = codec::Json;
using Reply = std::expected<Json, std::string>;

// Holds references only, so it is valid just while handle_plugin_command runs; a handler that left
// work for later would have to copy what it needs.
struct PluginCall {
    HeadlessShell& shell;
    const Json& args;
    const std::string& window_label;
};

std::optional<std::string> text_arg(const Json& args, std::string_view key) {
    if (!args.is_object()) return std::nullopt;
    auto found = args.find(key);
    if (found == args.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// On success `out` is filled and the null JSON is a mere placeholder; on failure `out` is
// untouched and handlers return the error as their own reply. A value that is not text, such as 5,
// is reported as missing too.
Reply require_text(const Json& args, std::string_view key, std::string& out) {
    auto value = text_arg(args, key);
    if (!value) return std::unexpected(fmt::format("missing required key {}", key));
    out = std::move(*value);
    return Json(nullptr);
}

// The window a window command acts on: its `label` argument, else the caller.
std::string target_window(const PluginCall& call) {
    // A label that is not text also falls back to the caller, while an empty text is passed on as
    // given.
    return text_arg(call.args, "label").value_or(call.window_label);
}

Reply from_status(const Status& status) {
    if (!status) return std::unexpected(status.error());
    return Json(nullptr);
}

template <class T>
Reply from_value(const std::expected<T, std::string>& value) {
    if (!value) return std::unexpected(value.error());
    return Json(*value);
}

Reply window_show(const PluginCall& c) { return from_status(c.shell.show_window(target_window(c))); }
Reply window_hide(const PluginCall& c) { return from_status(c.shell.hide_window(target_window(c))); }
Reply window_set_focus(const PluginCall& c) { return from_status(c.shell.focus_window(target_window(c))); }
Reply window_close(const PluginCall& c) { return from_status(c.shell.close_window(target_window(c))); }
Reply window_minimize(const PluginCall& c) { return from_status(c.shell.minimize_window(target_window(c))); }
Reply window_maximize(const PluginCall& c) { return from_status(c.shell.set_window_maximized(target_window(c), true)); }
Reply window_unmaximize(const PluginCall& c) {
    return from_status(c.shell.set_window_maximized(target_window(c), false));
}
Reply window_is_visible(const PluginCall& c) { return from_value(c.shell.is_window_visible(target_window(c))); }
Reply window_is_maximized(const PluginCall& c) { return from_value(c.shell.is_window_maximized(target_window(c))); }
Reply window_is_focused(const PluginCall& c) { return from_value(c.shell.is_window_focused(target_window(c))); }

Reply event_emit(const PluginCall& c) {
    std::string event;
    if (auto ok = require_text(c.args, "event", event); !ok) return ok;
    // `value` throws on anything but an object; require_text has already refused other arguments,
    // so it must stay ahead of this line. A missing payload is sent as null.
    const Json payload = c.args.value("payload", Json(nullptr));
    return from_status(c.shell.emit(event, payload));
}

Reply event_emit_to(const PluginCall& c) {
    std::string event;
    std::string target;
    if (auto ok = require_text(c.args, "event", event); !ok) return ok;
    if (auto ok = require_text(c.args, "target", target); !ok) return ok;
    const Json payload = c.args.value("payload", Json(nullptr));
    return from_status(c.shell.emit_to(target, event, payload));
}

// Every event already reaches every transport; listening only hands the page
// an id to unlisten with.
Reply event_listen(const PluginCall&) {
    // Shared by all windows and atomic, so ids run 1, 2, 3 without repeats even for calls on
    // several threads. Nothing records them, which is why event_unlisten can accept any argument.
    static std::atomic<std::uint64_t> next_id{1};
    return Json(next_id.fetch_add(1));
}
Reply event_unlisten(const PluginCall&) { return Json(nullptr); }

Reply path_resolve_directory(const PluginCall& c) {
    std::string directory;
    if (auto ok = require_text(c.args, "directory", directory); !ok) return ok;
    const Paths paths = c.shell.paths();
    // Starts as the error, which stays unless one of the exact, case-sensitive names below
    // replaces it: `appdata` is unknown. A lookup that fails puts its own error here instead.
    std::expected<std::filesystem::path, std::string> resolved = std::unexpected("unknown directory " + directory);
    if (directory == "appData") resolved = paths.app_data_dir();
    if (directory == "appLocalData") resolved = paths.app_local_data_dir();
    if (directory == "data") resolved = paths.data_dir();
    if (directory == "home") resolved = paths.home_dir();
    if (directory == "download") resolved = paths.download_dir();
    if (directory == "temp") resolved = paths.temp_dir();
    if (!resolved) return std::unexpected(resolved.error());
    return Json(resolved->string());
}

Reply path_join(const PluginCall& c) {
    auto parts = c.args.is_object() ? c.args.find("paths") : c.args.end();
    if (parts == c.args.end() || !parts->is_array()) return std::unexpected(std::string("missing required key paths"));
    std::filesystem::path joined;
    for (const auto& part : *parts) {
        if (!part.is_string()) return std::unexpected(std::string("paths must be strings"));
        // An absolute part discards what came before it: `/a` and `b` give `/a/b`, but `/a` and
        // `/b` give `/b`. An empty array yields an empty text.
        joined /= part.get<std::string>();
    }
    return Json(joined.string());
}

// Handles the missing path once for the commands that turn one path into text; `transform` sees
// only the path, and its result must convert to JSON.
template <class F>
Reply with_path(const PluginCall& c, F&& transform) {
    std::string path;
    if (auto ok = require_text(c.args, "path", path); !ok) return ok;
    return Json(transform(std::filesystem::path(path)));
}

Reply path_basename(const PluginCall& c) {
    return with_path(c, [](const std::filesystem::path& p) { return p.filename().string(); });
}
Reply path_dirname(const PluginCall& c) {
    return with_path(c, [](const std::filesystem::path& p) { return p.parent_path().string(); });
}
Reply path_extname(const PluginCall& c) {
    return with_path(c, [](const std::filesystem::path& p) {
        auto ext = p.extension().string();
        // The dot is dropped: `a.tar.gz` gives `gz`. A name without an extension, or a dot file
        // such as `.profile`, gives an empty text, on which substr(1) would throw.
        return ext.empty() ? ext : ext.substr(1);
    });
}
Reply path_is_absolute(const PluginCall& c) {
    std::string path;
    if (auto ok = require_text(c.args, "path", path); !ok) return ok;
    return Json(std::filesystem::path(path).is_absolute());
}
Reply path_normalize(const PluginCall& c) {
    // Purely textual, so `/a/./b/../c` becomes `/a/c` even when `b` does not exist or is a symlink
    // leading elsewhere.
    return with_path(c, [](const std::filesystem::path& p) { return p.lexically_normal().string(); });
}

Reply opener_open_url(const PluginCall& c) {
    std::string url;
    if (auto ok = require_text(c.args, "url", url); !ok) return ok;
    static constexpr std::array<std::string_view, 4> kSchemes = {"http:", "https:", "mailto:", "tel:"};
    std::string lower;
    for (char ch : url.substr(0, 8)) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
    const bool allowed = std::any_of(kSchemes.begin(), kSchemes.end(),
                                     [&](std::string_view scheme) { return lower.starts_with(scheme); });
    if (!allowed) return std::unexpected(fmt::format("Not allowed to open url {}", url));
    return from_status(c.shell.opener().open_url(url));
}

Reply opener_reveal_item_in_dir(const PluginCall& c) {
    std::string path;
    if (auto ok = require_text(c.args, "path", path); !ok) return ok;
    const std::filesystem::path item(path);
    if (!item.is_absolute()) return std::unexpected(fmt::format("Not an absolute path: {}", path));
    // Opens the containing folder without selecting the item: `/a/b.txt` opens `/a`.
    return from_status(c.shell.opener().open_path(item.parent_path()));
}

// File dialogs answer with a scripted choice, else as if cancelled.
Reply dialog_file(const PluginCall& c) { return c.shell.take_dialog_answer().value_or(Json(nullptr)); }
Reply dialog_question(const PluginCall& c) { return c.shell.take_dialog_answer().value_or(Json(false)); }
Reply dialog_message(const PluginCall& c) { return c.shell.take_dialog_answer().value_or(Json(nullptr)); }

Reply process_exit(const PluginCall& c) {
    int code = 0;
    if (c.args.is_object()) {
        // A missing code, or one that is not an integer, such as 2.0 or a text, leaves the exit
        // code at 0.
        if (auto found = c.args.find("code"); found != c.args.end() && found->is_number_integer()) {
            code = found->get<int>();
        }
    }
    c.shell.request_exit(code);
    return Json(nullptr);
}

// Listed as a command all the same, so the page learns the reason instead of getting a not-found
// answer.
Reply process_restart(const PluginCall&) {
    return std::unexpected(std::string("restarting is not supported on this platform"));
}

// This build never downloads or runs an installer.
Reply updater_unsupported(const PluginCall&) {
    return std::unexpected(std::string("updates are not supported on this platform"));
}

Reply app_version(const PluginCall&) { return Json(std::string(kAppVersion)); }
Reply app_identifier(const PluginCall&) { return Json(std::string(kAppIdentifier)); }

struct PluginCommand {
    std::string_view name;
    Reply (*run)(const PluginCall&);
};

// The names are what follows the prefix and must match exactly. The dispatcher reaches a handler
// only through its entry here, and several names may share one.
constexpr PluginCommand kPluginCommands[] = {
    {"app|version", app_version},
    {"app|identifier", app_identifier},
    {"window|show", window_show},
    {"window|hide", window_hide},
    {"window|set_focus", window_set_focus},
    {"window|close", window_close},
    {"window|minimize", window_minimize},
    {"window|maximize", window_maximize},
    {"window|unmaximize", window_unmaximize},
    {"window|is_visible", window_is_visible},
    {"window|is_maximized", window_is_maximized},
    {"window|is_focused", window_is_focused},
    {"event|emit", event_emit},
    {"event|emit_to", event_emit_to},
    {"event|listen", event_listen},
    {"event|unlisten", event_unlisten},
    {"path|resolve_directory", path_resolve_directory},
    {"path|join", path_join},
    {"path|basename", path_basename},
    {"path|dirname", path_dirname},
    {"path|extname", path_extname},
    {"path|is_absolute", path_is_absolute},
    {"path|normalize", path_normalize},
    {"opener|open_url", opener_open_url},
    {"opener|reveal_item_in_dir", opener_reveal_item_in_dir},
    {"dialog|open", dialog_file},
    {"dialog|save", dialog_file},
    {"dialog|ask", dialog_question},
    {"dialog|confirm", dialog_question},
    {"dialog|message", dialog_message},
    {"process|exit", process_exit},
    {"process|restart", process_restart},
    {"updater|check", updater_unsupported},
    {"updater|download", updater_unsupported},
    {"updater|install", updater_unsupported},
    {"updater|download_and_install", updater_unsupported},
};

}  // namespace

// The dash is part of the prefix: `workspace-2` passes, `workspace` and `main-2` do not.
bool plugin_commands_allowed(std::string_view window_label) {
    return window_label == "main" || window_label.starts_with("workspace-");
}

std::string not_found_answer(std::string_view command) {
    return codec::to_text(fmt::format("Command {} not found", command));
}

void handle_plugin_command(HeadlessShell& shell, Invocation& invocation) {
    // The caller must have seen the prefix already: substr throws if the command is shorter than
    // it. `name` is a view into the command, which has to stay unchanged while the lookup runs.
    const std::string_view name = std::string_view(invocation.command).substr(kPluginPrefix.size());
    const auto* command = std::find_if(std::begin(kPluginCommands), std::end(kPluginCommands),
                                       [&](const PluginCommand& c) { return c.name == name; });
    // The lookup comes before the window check, so an unknown command gets the not-found answer
    // whichever window calls.
    if (command == std::end(kPluginCommands)) {
        invocation.responder.error(not_found_answer(invocation.command));
        return;
    }
    if (!plugin_commands_allowed(invocation.window_label)) {
        invocation.responder.error(
            codec::to_text(fmt::format("{} not allowed on window {}", invocation.command, invocation.window_label)));
        return;
    }
    const PluginCall call{shell, invocation.args, invocation.window_label};
    Reply reply = command->run(call);
    if (!reply) {
        invocation.responder.error(codec::to_text(reply.error()));
        return;
    }
    invocation.responder.ok(codec::write_json(*reply));
}

}  // namespace quorvane::shell
