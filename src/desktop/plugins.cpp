/*
 * Answers the shell's own commands that arrive with the plugin prefix. deliver_on_main sends such
 * a call to handle_plugin_command, which looks the name up in the command groups, checks the
 * window's label and queues a task on one of four worker lanes; other calls go to the
 * application's handler. The task runs the command's function, which takes its arguments from the
 * call and returns a Reply: a Json value, an answer already written as JSON, or an error text.
 * run_plugin_command turns that Reply into one call on the invocation's responder, so the
 * functions do not answer the page themselves.
 */
#include "desktop/plugins.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <functional>
#include <memory>

#include <fmt/format.h>
#include <sys/stat.h>

#include "base/os_error.hpp"
#include "base/path_from_text.hpp"
#include "base/result.hpp"
#include "base/text.hpp"
#include "base/worker_pool.hpp"
#include "codec/codec.hpp"
#include "desktop/plugin_call.hpp"
#include "file/path_walk.hpp"
#include "shell/sequences.hpp"

namespace quorvane::desktop {
namespace {

using Json = codec::Json;

// The null Json only marks success, so that callers can wrap the call in RETURN_IF_ERROR; the text
// itself comes back through `out`, which stays untouched when the key is missing or not a string.
Reply require_text(const Json& args, std::string_view key, std::string& out) {
    auto value = text_arg(args, key);
    RETURN_IF_ERROR(value);
    out = std::move(*value);
    return Json(nullptr);
}

Reply event_emit(const PluginCall& c) {
    std::string event;
    RETURN_IF_ERROR(require_text(c.args, "event", event));
    // A missing payload is sent as null. require_text has succeeded by now, which it does only for
    // an object, so value() has an object to look in.
    const Json payload = c.args.value("payload", Json(nullptr));
    return from_status(c.shell.emit(event, payload));
}

Reply event_emit_to(const PluginCall& c) {
    std::string event;
    RETURN_IF_ERROR(require_text(c.args, "event", event));
    // A label, or a target object that names one ({"kind":...,"label":...}).
    const Json* target_value = arg(c.args, "target");
    if (!target_value) return std::unexpected(missing_key("target"));
    // Both "main" and {"label":"main"} reach the window main; other fields of the object are not
    // looked at. An object without a label is reported as the missing key label, while a number is
    // an invalid type for target.
    auto target = target_value->is_object() ? text_arg(*target_value, "label") : text_arg(c.args, "target");
    RETURN_IF_ERROR(target);
    const Json payload = c.args.value("payload", Json(nullptr));
    return from_status(c.shell.emit_to(*target, event, payload));
}

// Every event already reaches every transport; listening only hands the page
// an id to unlisten with.
Reply event_listen(const PluginCall&) {
    // One counter serves all pages. It is atomic because commands run on worker threads, and
    // fetch_add returns the value before the increment, so the first id is 1. The id is not
    // recorded anywhere, which is why event_unlisten has nothing to look up.
    static std::atomic<std::uint64_t> next_id{1};
    return Json(next_id.fetch_add(1));
}
Reply event_unlisten(const PluginCall&) {
    return Json(nullptr);
}

Reply path_resolve_directory(const PluginCall& c) {
    std::string directory;
    RETURN_IF_ERROR(require_text(c.args, "directory", directory));
    const shell::Paths paths = c.shell.paths();
    // Starts out as the error and is overwritten by the one name that matches, so an unknown name,
    // or one in another letter case, falls through to RETURN_IF_ERROR with this text. A failure
    // from the matching lookup replaces it and is reported instead.
    base::Result<std::filesystem::path> resolved = std::unexpected("unknown directory " + directory);
    if (directory == "appData") resolved = paths.app_data_dir();
    if (directory == "appLocalData") resolved = paths.app_local_data_dir();
    if (directory == "data") resolved = paths.data_dir();
    if (directory == "home") resolved = paths.home_dir();
    if (directory == "download") resolved = paths.download_dir();
    if (directory == "temp") resolved = paths.temp_dir();
    RETURN_IF_ERROR(resolved);
    return Json(resolved->string());
}

Reply path_join(const PluginCall& c) {
    // Arguments that are no object yield end() here, so the next test reports them as a missing
    // key just like an object without paths.
    auto parts = c.args.is_object() ? c.args.find("paths") : c.args.end();
    if (parts == c.args.end() || !parts->is_array()) return std::unexpected(std::string("missing required key paths"));
    std::filesystem::path joined;
    for (const auto& part : *parts) {
        if (!part.is_string()) return std::unexpected(std::string("paths must be strings"));
        // An absolute part discards what was joined before it: ["a", "b"] gives a/b, but ["a",
        // "/b"] gives /b. Dots are kept as they are, and an empty list gives an empty text.
        joined /= part.get<std::string>();
    }
    return Json(joined.string());
}

// Shared frame of the commands that turn one path into another text. The transforms passed in work
// on the text of the path alone, so the path need not exist.
template <class F>
Reply with_path(const PluginCall& c, F&& transform) {
    std::string path;
    RETURN_IF_ERROR(require_text(c.args, "path", path));
    return Json(transform(std::filesystem::path(path)));
}

// Joined onto the working folder, then normalised, as a shell resolves.
Reply path_resolve(const PluginCall& c) {
    auto joined = path_join(c);
    if (!joined) return joined;
    std::error_code ec;
    // On success path_join holds a Json string, so both get calls match what is stored. Symbolic
    // links are not followed; only the text is completed.
    const auto absolute = std::filesystem::absolute(std::get<Json>(*joined).get<std::string>(), ec);
    if (ec) return std::unexpected("failed to resolve path: " + ec.message());
    auto normal = absolute.lexically_normal().string();
    // Normalising can leave a slash at the end: /a/b/.. becomes /a/, returned as /a. The size test
    // keeps the root / from becoming empty.
    if (normal.size() > 1 && normal.ends_with('/')) normal.pop_back();
    return Json(normal);
}

// A path that ends in a slash has an empty last part, so /a/b.txt gives b.txt while /a/b/ gives an
// empty text.
Reply path_basename(const PluginCall& c) {
    return with_path(c, [](const std::filesystem::path& p) { return p.filename().string(); });
}
// Drops only what follows the last slash: /a/b gives /a, /a/b/ gives /a/b, and a bare name gives
// an empty text.
Reply path_dirname(const PluginCall& c) {
    return with_path(c, [](const std::filesystem::path& p) { return p.parent_path().string(); });
}
Reply path_extname(const PluginCall& c) {
    return with_path(c, [](const std::filesystem::path& p) {
        auto ext = p.extension().string();
        // The extension comes with its dot, which the page does not get: a.tar.gz gives gz. The
        // test for empty is needed because substr(1) throws on an empty string, as for a file
        // named .profile, which counts as having no extension.
        return ext.empty() ? ext : ext.substr(1);
    });
}
Reply path_is_absolute(const PluginCall& c) {
    std::string path;
    RETURN_IF_ERROR(require_text(c.args, "path", path));
    return Json(std::filesystem::path(path).is_absolute());
}
// Unlike path_resolve this neither completes a relative path nor drops a slash at the end: a/../b/
// gives b/.
Reply path_normalize(const PluginCall& c) {
    return with_path(c, [](const std::filesystem::path& p) { return p.lexically_normal().string(); });
}

Reply opener_open_url(const PluginCall& c) {
    std::string url;
    RETURN_IF_ERROR(require_text(c.args, "url", url));
    static constexpr std::array<std::string_view, 4> kSchemes = {"http:", "https:", "mailto:", "tel:"};
    const std::string lower = base::ascii_lower(std::string_view(url).substr(0, 8));
    const bool allowed = std::any_of(kSchemes.begin(), kSchemes.end(),
                                     [&](std::string_view scheme) { return lower.starts_with(scheme); });
    if (!allowed) return std::unexpected(fmt::format("Not allowed to open url {}", url));
    return from_status(c.shell.opener().open_url(url));
}

Reply opener_reveal_item_in_dir(const PluginCall& c) {
    std::string path;
    RETURN_IF_ERROR(require_text(c.args, "path", path));
    // A text holding a NUL names no file: the opener would be shown the
    // folder named before the NUL.
    const auto item = base::path_from_text(path);
    if (!item) return std::unexpected(fmt::format("Path names no file: {}", path));
    if (!item->is_absolute()) return std::unexpected(fmt::format("Not an absolute path: {}", path));
    // Only a folder is handed over: some openers launch a `.desktop` file or
    // a program they are given. Judged on what the walk opened, and that
    // very place handed over; a folder not there yet is handed as named.
    const std::filesystem::path parent = item->parent_path();
    const file::PathWalk walk = file::walk_path(parent);
    if (walk.error == ENOENT) return from_status(c.shell.opener().open_path(parent));
    // ENOENT has already returned, and the mode is looked at only when the walk had no error, so
    // `info` is not read after a failed walk. Other errors, such as a folder that may not be
    // entered, go on to the next test.
    if (walk.error == ENOTDIR || (walk.error == 0 && !S_ISDIR(walk.info.st_mode)))
        return std::unexpected(fmt::format("Not a folder: {}", parent.string()));
    if (walk.error != 0)
        return std::unexpected(fmt::format("{}: {}", base::os_error_text(walk.error), parent.string()));
    return from_status(c.shell.opener().open_path(walk.real));
}

// File dialogs answer with a scripted choice, else as if cancelled.
Reply dialog_file(const PluginCall& c) {
    return c.shell.take_dialog_answer().value_or(Json(nullptr));
}
// Without a scripted choice the question counts as declined, so the default is false rather than
// the null of the other dialogs.
Reply dialog_question(const PluginCall& c) {
    return c.shell.take_dialog_answer().value_or(Json(false));
}
Reply dialog_message(const PluginCall& c) {
    return c.shell.take_dialog_answer().value_or(Json(nullptr));
}

Reply process_exit(const PluginCall& c) {
    // A missing code, or one that is not an integer such as 1.5 or "2", is not an error: the exit
    // goes ahead with 0.
    int code = 0;
    if (c.args.is_object()) {
        if (auto found = c.args.find("code"); found != c.args.end() && found->is_number_integer()) {
            code = found->get<int>();
        }
    }
    c.shell.request_exit(code);
    return Json(nullptr);
}

Reply process_restart(const PluginCall&) {
    return std::unexpected(std::string("restarting is not supported on this platform"));
}

// This build never downloads or runs an installer.
Reply updater_unsupported(const PluginCall&) {
    return std::unexpected(std::string("updates are not supported on this platform"));
}

Reply app_version(const PluginCall&) {
    return Json(std::string(shell::kAppVersion));
}
Reply app_identifier(const PluginCall&) {
    return Json(std::string(shell::kAppIdentifier));
}
Reply app_shell_version(const PluginCall&) {
    return Json(std::string(kShellVersion));
}
// Not installed from a package of its own: the answer a development build gives.
Reply app_bundle_type(const PluginCall&) {
    return Json(nullptr);
}
// Listeners on the application object exist on mobile platforms only.
Reply app_listener(const PluginCall&) {
    return Json(nullptr);
}

// Names stand here without the plugin prefix, since handle_plugin_command strips it before the
// lookup. The flags after the function choose the worker lane; an entry without flags runs in the
// windows' sequence.
constexpr PluginCommand kPluginCommands[] = {
    {"app|version", app_version},
    {"app|identifier", app_identifier},
    {"app|shell_version", app_shell_version},
    {"app|bundle_type", app_bundle_type},
    {"app|register_listener", app_listener},
    {"app|remove_listener", app_listener},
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
    {"path|resolve", path_resolve},
    {"opener|open_url", opener_open_url},
    {"opener|reveal_item_in_dir", opener_reveal_item_in_dir, true},
    {"dialog|open", dialog_file, false, false, true},
    {"dialog|save", dialog_file, false, false, true},
    {"dialog|ask", dialog_question, false, false, true},
    {"dialog|confirm", dialog_question, false, false, true},
    {"dialog|message", dialog_message, false, false, true},
    {"process|exit", process_exit},
    {"process|restart", process_restart},
    {"updater|check", updater_unsupported},
    {"updater|download", updater_unsupported},
    {"updater|install", updater_unsupported},
    {"updater|download_and_install", updater_unsupported},
};

// The first table needs the explicit span because std::array deduces its type only when all
// elements share one. The groups are searched in this order, so for a name listed twice the
// earlier group wins.
auto plugin_command_groups() {
    return std::array{std::span<const PluginCommand>(kPluginCommands), window_plugin_commands(), menu_plugin_commands(),
                      image_plugin_commands()};
}

// The result points into the command table itself, not into the array of spans built for this
// search. It is kept by a queued task, so each group's table has to outlive the tasks.
const PluginCommand* find_plugin_command(std::string_view name) {
    for (auto group : plugin_command_groups()) {
        auto found = std::find_if(group.begin(), group.end(), [&](const PluginCommand& c) { return c.name == name; });
        if (found != group.end()) return &*found;
    }
    return nullptr;
}

void run_plugin_command(HeadlessShell& shell, const PluginCommand& command, shell::Invocation& invocation) {
    const PluginCall call{shell, invocation.args, invocation.window_label, invocation.raw_body};
    Reply reply = command.run(call);
    if (!reply) {
        invocation.responder.error(codec::to_text(reply.error()));
        return;
    }
    if (auto* written = std::get_if<WrittenAnswer>(&*reply)) {
        // The JSON is already written and is passed on as it is, together with its share, whose
        // ownership moves to the answer. A command that returns a WrittenAnswer must have set
        // `share`, as it is dereferenced here.
        invocation.responder.answer(shell::Answer(true, std::move(written->json), std::move(*written->share)));
        return;
    }
    invocation.responder.ok(codec::write_json(std::get<Json>(*reply)));
}

}  // namespace

// The shell's own commands are answered here, before the application's
// handler sees an invocation; living beside them keeps the shell's core free
// of the command files that call back into it.
void HeadlessShell::deliver_on_main(shell::Invocation invocation) {
    // Tested first, so the application's handler cannot take over a name with this prefix, not
    // even an unknown one.
    if (invocation.command.starts_with(kPluginPrefix)) {
        handle_plugin_command(*this, invocation);
        return;
    }
    shell::InvokeHandler handler;
    {
        // The handler is copied under the lock and called after its release, so the application's
        // code does not run with handlers_mutex_ held.
        std::lock_guard lock(handlers_mutex_);
        handler = invoke_handler_;
    }
    // True means the handler took the call. On false the responder and command are still used
    // below, so a handler that declines must leave both in place.
    if (handler && handler(invocation)) return;
    invocation.responder.error(not_found_answer(invocation.command));
}

// The pointer leads into `args` and holds only as long as that object is unchanged. A key present
// with the value null is found, so the typed helpers report it as an invalid type, not as missing.
const Json* arg(const Json& args, std::string_view key) {
    if (!args.is_object()) return nullptr;
    auto found = args.find(key);
    return found == args.end() ? nullptr : &*found;
}

std::string missing_key(std::string_view key) {
    return fmt::format("missing required key {}", key);
}
std::string invalid_type(std::string_view key) {
    return fmt::format("invalid type for key {}", key);
}

base::Result<std::string> text_arg(const Json& args, std::string_view key) {
    const Json* value = arg(args, key);
    if (!value) return std::unexpected(missing_key(key));
    if (!value->is_string()) return std::unexpected(invalid_type(key));
    return value->get<std::string>();
}

base::Result<bool> bool_arg(const Json& args, std::string_view key) {
    const Json* value = arg(args, key);
    if (!value) return std::unexpected(missing_key(key));
    if (!value->is_boolean()) return std::unexpected(invalid_type(key));
    return value->get<bool>();
}

// Integers and fractions both pass, so 3 comes back as 3.0, but the text "3" is refused.
base::Result<double> number_arg(const Json& args, std::string_view key) {
    const Json* value = arg(args, key);
    if (!value) return std::unexpected(missing_key(key));
    if (!value->is_number()) return std::unexpected(invalid_type(key));
    return value->get<double>();
}

base::Result<ResourceId> rid_arg(const Json& args, std::string_view key) {
    const Json* value = arg(args, key);
    if (!value) return std::unexpected(missing_key(key));
    // The range is judged in 64 bits before the narrowing to ResourceId: 4294967295 passes, while
    // -1 and 4294967296 are refused instead of wrapping round to the id of some other resource. A
    // fraction is refused as well.
    if (!value->is_number_integer() || value->get<std::int64_t>() < 0 || value->get<std::int64_t>() > UINT32_MAX) {
        return std::unexpected(invalid_type(key));
    }
    return value->get<ResourceId>();
}

// Turns a call that only succeeds or fails into a Reply: the page gets null for success, otherwise
// the status's error.
Reply from_status(const base::Status& status) {
    RETURN_IF_ERROR(status);
    return Json(nullptr);
}

bool plugin_commands_allowed(std::string_view window_label) {
    // The main label must match exactly and the other by its start: workspace-2 passes, main2 does
    // not.
    return window_label == "main" || window_label.starts_with("workspace-");
}

std::string not_found_answer(std::string_view command) {
    return codec::to_text(fmt::format("Command {} not found", command));
}

void handle_plugin_command(HeadlessShell& shell, shell::Invocation& invocation) {
    // The caller must have checked the prefix, as substr throws on a shorter command. The view
    // points into invocation.command and must not be used once the invocation is moved below.
    const std::string_view name = std::string_view(invocation.command).substr(kPluginPrefix.size());
    const PluginCommand* command = find_plugin_command(name);
    if (!command) {
        invocation.responder.error(not_found_answer(invocation.command));
        return;
    }
    if (!plugin_commands_allowed(invocation.window_label)) {
        invocation.responder.error(
            codec::to_text(fmt::format("{} not allowed on window {}", invocation.command, invocation.window_label)));
        return;
    }
    // The task outlives this call, so it takes the invocation with it; from here on the responder
    // is reached only through `moved`. The shell is held by reference and has to outlive the
    // queued tasks.
    auto moved = std::make_shared<shell::Invocation>(std::move(invocation));
    auto task = [&shell, command, moved] {
        try {
            run_plugin_command(shell, *command, *moved);
        } catch (const std::exception& e) {
            // An exception from a command becomes an error answer, so the page is not left waiting
            // for a reply.
            moved->responder.error(codec::to_text(fmt::format("{} failed: {}", moved->command, e.what())));
        }
    };
    // Window work is ordered against the synchronous commands on the windows
    // (a claim of a project judges the windows open), so it takes their
    // sequence; what looks at files the lane of work that waits; a decode
    // that may wait for memory the shared pool, so its wait holds no
    // sequence; a dialog the dialogs' sequence, in order among themselves.
    // Each answers when done.
    if (command->files) {
        // The first flag that is set decides, so a command marked both files and asks_user would
        // run here and not in the dialogs' sequence.
        shell.workers().spawn_waiting(std::move(task));
    } else if (command->waits_for_memory) {
        shell.workers().spawn(std::move(task));
    } else if (command->asks_user) {
        shell.workers().spawn_in_sequence({shell::sequences::kDialogs}, std::move(task));
    } else {
        shell.workers().spawn_in_sequence({shell::sequences::kWindows}, std::move(task));
    }
}

std::vector<PluginCommandLane> plugin_command_lanes() {
    std::vector<PluginCommandLane> lanes;
    for (auto group : plugin_command_groups())
        for (const PluginCommand& command : group)
            lanes.push_back({std::string(kPluginPrefix) + std::string(command.name), command.files});
    // Names carry the prefix again, as a page would call them. Only the files flag is reported, so
    // a dialog and a window command both show false.
    return lanes;
}

}  // namespace quorvane::desktop
