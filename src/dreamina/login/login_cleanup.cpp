/*
 * Ends what an earlier login left behind and reports who still holds the callback port.
 * dreamina_cleanup_inputs gathers the tool's paths, the runtime root and the temporary folder.
 * These feed either a PowerShell script text or the built-in clean-up, which goes through the
 * process table in stages and then clears temporary files. Stopping a process takes two tests: it
 * must look like the tool, its browser or a shell, and Ownership must tie it to the current user
 * and this runtime. The port inspection stops nothing and lists foreign processes too.
 */
#include "dreamina/login/login_cleanup.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <array>
#include <system_error>

#include "base/text.hpp"
#include "codec/codec.hpp"
#include "dreamina/run/runner.hpp"
#include "dreamina/runtime/layout.hpp"
#include "file/file_system.hpp"

namespace quorvane::codec {

// Lets the codec read the port check's JSON; each of the three members may be missing.
template <>
struct Declaration<dreamina::WindowsPortOwnerRecord> {
    using R = dreamina::WindowsPortOwnerRecord;
    // The keys are those of the object that the port check script builds, so the two must change
    // together.
    static constexpr auto value = record<R>("WindowsPortOwnerRecord", opt("ProcessId", &R::process_id),
                                            opt("Name", &R::name), opt("CommandLine", &R::command_line));
};

}  // namespace quorvane::codec

namespace quorvane::dreamina {
namespace {

namespace fs = std::filesystem;

// The stages after the four assignments, in the script's order.
constexpr std::array<std::string_view, 8> kCleanupStages{
    R"PS(; if ($paths.Count -gt 0) { Get-Process dreamina -ErrorAction SilentlyContinue | Where-Object { $_.Path -and ($paths -contains $_.Path) } | Stop-Process -Force -ErrorAction SilentlyContinue; }; )PS",
    R"PS(Get-CimInstance Win32_Process -ErrorAction SilentlyContinue | Where-Object { $cmd = $_.CommandLine; if (-not $cmd) { return $false }; )PS",
    R"PS($isRuntimeChrome = $_.Name -eq 'chrome.exe' -and (($cmd -like "*$tempDir*") -or ($cmd -like "*$runtimeRoot*") -or (($cmd -like '*chromedp-runner*') -and ($cmd -like '*dreamina-cli-runtime*')) -or (($cmd -like '*chromedp-runner*') -and ($cmd -like '*dreamina-cli-runtime-userprofile-test*'))); )PS",
    R"PS($isLoginShell = (($_.Name -eq 'powershell.exe') -or ($_.Name -eq 'bash.exe') -or ($_.Name -eq 'sh.exe')) -and (($cmd -like '*dreamina login*') -and (($cmd -like '*dreamina-cli-runtime*') -or ($cmd -like '*com.nimbrella*'))); )PS",
    R"PS($isRuntimeChrome -or $isLoginShell } | ForEach-Object { Stop-Process -Id $_.ProcessId -Force -ErrorAction SilentlyContinue; }; )PS",
    R"PS(Get-NetTCPConnection -State Listen -LocalPort $callbackPort -ErrorAction SilentlyContinue | Select-Object -ExpandProperty OwningProcess -Unique | ForEach-Object { $owner = Get-CimInstance Win32_Process -Filter ("ProcessId = " + $_) -ErrorAction SilentlyContinue; if ($owner) { $cmd = $owner.CommandLine; )PS",
    R"PS(if (($owner.Name -in @('dreamina.exe','chrome.exe','powershell.exe','bash.exe','sh.exe')) -or ($cmd -and (($cmd -like '*dreamina*') -or ($cmd -like '*chromedp-runner*') -or ($cmd -like '*com.nimbrella*')))) { Stop-Process -Id $owner.ProcessId -Force -ErrorAction SilentlyContinue; } } }; )PS",
    R"PS(if (Test-Path -LiteralPath $tempDir) { Get-ChildItem -LiteralPath $tempDir -Force -ErrorAction SilentlyContinue | Where-Object { $_.Name -like 'chromedp-runner*' -or $_.Name -like '*.tmp' } | ForEach-Object { Remove-Item -LiteralPath $_.FullName -Recurse -Force -ErrorAction SilentlyContinue; }; })PS"};
// The rest of the port check script, continuing a command that is still open. Without a listener
// it prints [] and exits with 0. ConvertTo-Json writes a single owner as a bare object and several
// as an array, which is why the reader below accepts both.
constexpr std::array<std::string_view, 4> kPortCheckSteps{
    R"PS( -ErrorAction SilentlyContinue; if (-not $connections) { '[]'; exit 0 }; )PS",
    R"PS($owners = foreach ($connection in $connections) { $process = Get-CimInstance Win32_Process -Filter ("ProcessId = " + $connection.OwningProcess) -ErrorAction SilentlyContinue; )PS",
    R"PS([PSCustomObject]@{ ProcessId = $connection.OwningProcess; Name = if ($process) { $process.Name } else { $null }; CommandLine = if ($process) { $process.CommandLine } else { $null } } }; )PS",
    R"PS($owners | Sort-Object ProcessId -Unique | ConvertTo-Json -Compress)PS"};

// Limit on how much of each command line the warning shows.
constexpr std::size_t kCommandLineShown = 220;
constexpr std::string_view kInspectFailure = "failed to inspect Dreamina callback port owner";
constexpr const char* kCleanupFailure = "failed to clean up the previous Dreamina login session: ";

// The absolute form with links resolved, or the path as built.
std::string canonical_text(const fs::path& path) {
    // canonical fails for a path that does not exist, and then the path is used as given. The text
    // form matters because executables and folders are later compared as strings.
    std::error_code error;
    const fs::path canonical = file::canonical(path, error);
    return base::lossy_utf8((error ? path : canonical).native());
}

// Quotes each text and puts ", " between them, to stand inside @( ). An empty list gives an empty
// string and so an empty PowerShell array.
std::string join_literals(std::span<const std::string> texts) {
    std::string joined;
    for (const std::string& literal : quote_single_quoted_arguments(texts)) {
        if (!joined.empty()) joined += ", ";
        joined += literal;
    }
    return joined;
}

std::string single_literal(const std::string& text) {
    return quote_single_quoted_arguments(std::span(&text, 1)).front();
}

// An image name as Windows would give it, without ".exe" and case.
std::string image_stem(std::string_view name) {
    // "Bash.EXE" becomes "bash", and a name without the ending is only lowered. That lets Windows
    // image names be compared with the names in the process table.
    std::string stem = base::ascii_lower(name);
    if (stem.ends_with(".exe")) stem.resize(stem.size() - 4);
    return stem;
}

// Whether the process runs the program a Windows image name stands for.
bool runs_image(const ProcessInfo& process, std::string_view windows_image) {
    const std::string have = image_stem(process.name);
    const std::string want = image_stem(windows_image);
    if (have == want) return true;
    if (want == "sh") return have == "dash";
    if (want == "powershell") return have == "pwsh";
    return false;
}

bool runs_any_image(const ProcessInfo& process, std::span<const std::string_view> images) {
    return std::ranges::any_of(images, [&](std::string_view image) { return runs_image(process, image); });
}

// Arguments are joined by single spaces without quoting, so their borders are lost; that is enough
// for substring tests. A process without arguments gives an empty text.
std::string command_line(const ProcessInfo& process) {
    std::string joined;
    for (const std::string& argument : process.arguments) {
        if (!joined.empty()) joined += ' ';
        joined += argument;
    }
    return joined;
}

// What `-like '*word*'` tests: a substring, ASCII case ignored.
bool like_contains(std::string_view lowered_text, std::string_view word) {
    // Only the word is lowered here. The caller must pass text that is already lower case, or
    // matches are missed.
    return lowered_text.find(base::ascii_lower(word)) != std::string_view::npos;
}

// Compares text only, so both paths should already have their links resolved. Root "/a/run" holds
// "/a/run" and "/a/run/x" but not "/a/runner", because the byte after the root must be a slash. An
// empty root holds nothing.
bool path_inside(std::string_view path, std::string_view root) {
    if (root.empty() || !path.starts_with(root)) return false;
    return path.size() == root.size() || root.ends_with('/') || path[root.size()] == '/';
}

// The kernel keeps this much of a process's name.
constexpr std::size_t kShortNameLength = 15;

bool names_process(const fs::path& file, const std::string& name) {
    // The file name is cut to the kernel's length before comparing: "dreamina-launcher" matches a
    // process named "dreamina-launch".
    return file.filename().string().substr(0, kShortNameLength) == name;
}

// A script started through its #! line runs the interpreter, but the kernel
// names the process after the script, which is argv[1].
std::optional<std::string> stage_executable(const ProcessInfo& process) {
    if (!process.executable) return std::nullopt;
    // When the names differ, argv[1] is tried as the script. For /opt/t/dreamina run by bash the
    // executable is bash but the process is called "dreamina", so the script's path is returned.
    // If argv[1] does not fit the name either, the executable's path is used.
    if (process.arguments.size() >= 2 && !names_process(*process.executable, process.name)) {
        fs::path script(process.arguments[1]);
        if (names_process(script, process.name)) {
            // A relative script path is meant from the process's own working folder, not from
            // ours.
            if (script.is_relative() && process.working_dir) script = *process.working_dir / script;
            return canonical_text(script);
        }
    }
    return base::lossy_utf8(process.executable->native());
}

// What the clean-up may touch at all: the current user's processes of this
// runtime.
class Ownership {
public:
    // Keeps a reference to the inputs, which must outlive this object.
    Ownership(const DreaminaCleanupInputs& inputs, std::uint32_t user) : inputs_(inputs), user_(user) {}

    // Works by exact text, so the listed paths are stored with their links resolved, as the
    // script's path is.
    bool listed_executable(const ProcessInfo& process) const {
        auto executable = stage_executable(process);
        return executable && std::ranges::find(inputs_.executable_paths, *executable) != inputs_.executable_paths.end();
    }

    // The user test comes first and cannot be made up for: a process with another or an unknown
    // owner is refused. After that, one tie to this runtime is enough, be it a listed program, a
    // path or working folder under the root, or the root in the command line.
    bool belongs(const ProcessInfo& process) const {
        if (!process.owner_uid || *process.owner_uid != user_) return false;
        if (listed_executable(process)) return true;
        const std::string_view root = inputs_.runtime_root;
        if (auto executable = stage_executable(process); executable && path_inside(*executable, root)) return true;
        // The line above may have judged a script's path; this one also accepts an interpreter
        // that itself lies inside the runtime.
        if (process.executable && path_inside(base::lossy_utf8(process.executable->native()), root)) return true;
        if (process.working_dir && path_inside(base::lossy_utf8(process.working_dir->native()), root)) return true;
        // The root must not be empty here, because find would then succeed in every command line.
        // Unlike the tests by name, this one heeds case.
        return !root.empty() && command_line(process).find(root) != std::string::npos;
    }

private:
    const DreaminaCleanupInputs& inputs_;
    std::uint32_t user_;
};

// Stage 1: the listed copies of the tool.
void stop_listed_tools(const ProcessTable& table, const Ownership& ownership, std::span<const ProcessInfo> processes) {
    for (const ProcessInfo& process : processes) {
        // A listed executable already satisfies the path part of belongs, so the last condition
        // adds the check of the user.
        if (runs_image(process, "dreamina") && ownership.listed_executable(process) && ownership.belongs(process)) {
            table.stop(process);
        }
    }
}

// Stage 2: the tool's browsers and login shells.
void stop_runtime_browsers_and_shells(const ProcessTable& table, const Ownership& ownership,
                                      const DreaminaCleanupInputs& inputs, std::span<const ProcessInfo> processes) {
    static constexpr std::array<std::string_view, 3> kShells{"powershell.exe", "bash.exe", "sh.exe"};
    for (const ProcessInfo& process : processes) {
        const std::string cmd = base::ascii_lower(command_line(process));
        // The tests below need a command line; the script's filter likewise drops processes
        // without one.
        if (cmd.empty()) continue;
        // The script has a further pattern for "dreamina-cli-runtime-userprofile-test". It needs
        // no counterpart here, since a text with the longer word also contains
        // "dreamina-cli-runtime".
        const bool runtime_chrome =
            runs_image(process, "chrome.exe") &&
            (like_contains(cmd, inputs.temp_dir) || like_contains(cmd, inputs.runtime_root) ||
             (like_contains(cmd, "chromedp-runner") && like_contains(cmd, "dreamina-cli-runtime")));
        // The shell's name alone is not enough: its command line must also mention the login and
        // one of the two runtime words, so that the user's ordinary shells are left alone.
        const bool login_shell = runs_any_image(process, kShells) && like_contains(cmd, "dreamina login") &&
                                 (like_contains(cmd, "dreamina-cli-runtime") || like_contains(cmd, "com.nimbrella"));
        // Matching words only make a candidate; without a tie to this user and runtime it keeps
        // running.
        if ((runtime_chrome || login_shell) && ownership.belongs(process)) table.stop(process);
    }
}

// Stage 3: what of the tool's kind still listens on the callback port.
base::Status stop_callback_port_owners(const ProcessTable& table, const Ownership& ownership) {
    static constexpr std::array<std::string_view, 5> kImages{"dreamina.exe", "chrome.exe", "powershell.exe", "bash.exe",
                                                             "sh.exe"};
    // If the listeners cannot be read the stage fails, and with it the clean-up, before temporary
    // files are removed.
    ASSIGN_OR_RETURN(const auto listeners, table.listeners(kDreaminaCallbackPort));
    for (const std::optional<int>& pid : listeners) {
        // A listener whose process is unknown cannot be stopped; the later inspection still
        // reports it.
        if (!pid) continue;
        auto owner = table.find(*pid);
        // The process may have ended since the port was read.
        if (!owner) continue;
        const std::string cmd = base::ascii_lower(command_line(*owner));
        // Unlike in stage 2, a fitting image name is enough without any words, because the process
        // is known to hold the port. A browser that does not belong to this runtime still fails
        // the next test and stays.
        const bool of_kind = runs_any_image(*owner, kImages) || like_contains(cmd, "dreamina") ||
                             like_contains(cmd, "chromedp-runner") || like_contains(cmd, "com.nimbrella");
        if (of_kind && ownership.belongs(*owner)) table.stop(*owner);
    }
    return {};
}

// Stage 4: the browser run folders and temporary files; links are removed,
// never followed.
void remove_temporary_entries(const std::string& temp_dir) {
    std::error_code error;
    // Without a temporary folder there is nothing to clear, and that is no error.
    if (!file::is_directory(fs::path(temp_dir), error)) return;
    for (const file::FolderEntry& entry : file::list_folder_entries(fs::path(temp_dir)).entries) {
        const std::string name = entry.path.filename().string();
        // fnmatch returns 0 for a match, so an entry is skipped only when both patterns miss. Case
        // is ignored as with -like: "A.TMP" is removed and "a.tmp.txt" is kept.
        if (::fnmatch("chromedp-runner*", name.c_str(), FNM_CASEFOLD) != 0 &&
            ::fnmatch("*.tmp", name.c_str(), FNM_CASEFOLD) != 0)
            continue;
        std::error_code removal;
        // An entry that cannot be removed is left behind without failing the clean-up, as the
        // script's SilentlyContinue does.
        file::remove_all(entry.path, removal);
    }
}

}  // namespace

// Collects paths as text with links resolved where possible, so that they can be compared with
// those of running processes. Nothing is stopped or removed here.
DreaminaCleanupInputs dreamina_cleanup_inputs(const DreaminaToolPaths& tools, const DreaminaHomeLayout& home) {
    DreaminaCleanupInputs inputs;
    std::vector<fs::path> candidates;
    if (tools.packaged_cli_dir) candidates.push_back(*tools.packaged_cli_dir / "dreamina.exe");
    candidates.push_back(home.profile_dir / "bin" / "dreamina.exe");
    for (const fs::path& candidate : candidates) {
        std::error_code error;
        // Copies that do not exist are left out. The list may end up empty, and the first stage is
        // then skipped.
        if (file::exists(candidate, error)) inputs.executable_paths.push_back(canonical_text(candidate));
    }
    // The root is the folder above the profile, so it also covers the profile's neighbours.
    // Without a parent the profile folder itself serves.
    inputs.runtime_root = canonical_text(parent_of(home.profile_dir).value_or(home.profile_dir));
    inputs.temp_dir = canonical_text(home.temp_dir);
    return inputs;
}

// Only builds the text and runs nothing. The assignments must come first because the stages use
// their variables, and the first stage begins with the semicolon that ends the last assignment.
// Paths go in as quoted literals, so that PowerShell does not read their characters as code.
std::string build_dreamina_login_cleanup_script(const DreaminaCleanupInputs& inputs) {
    std::string script = "$paths = @(" + join_literals(inputs.executable_paths) +
                         "); $runtimeRoot = " + single_literal(inputs.runtime_root) +
                         "; $tempDir = " + single_literal(inputs.temp_dir) +
                         "; $callbackPort = " + std::to_string(kDreaminaCallbackPort);
    for (std::string_view stage : kCleanupStages) script += stage;
    return script;
}

std::string build_dreamina_callback_port_check_script() {
    // The command is left unfinished here: the first step continues it with a space and its
    // remaining option.
    std::string script =
        "$connections = Get-NetTCPConnection -State Listen -LocalPort " + std::to_string(kDreaminaCallbackPort);
    for (std::string_view step : kPortCheckSteps) script += step;
    return script;
}

// Turns a finished port check into records. A non-zero exit code is an error whatever was printed,
// with the trimmed error output added if there is one.
base::Result<std::vector<WindowsPortOwnerRecord>> read_dreamina_callback_port_check_output(
    int exit_code, std::string_view stdout_text, std::string_view stderr_text) {
    if (exit_code != 0) {
        const std::string error = base::trimmed_copy(base::lossy_utf8(stderr_text));
        if (error.empty()) return base::fail(std::string(kInspectFailure));
        return base::fail(std::string(kInspectFailure) + ": " + error);
    }
    const std::string owners = base::trimmed_copy(base::lossy_utf8(stdout_text));
    // No output, null and [] all mean that nobody listens, which is a success with an empty list.
    if (owners.empty() || owners == "null" || owners == "[]") return std::vector<WindowsPortOwnerRecord>{};
    if (owners.starts_with('[')) {
        auto list = codec::from_text<std::vector<WindowsPortOwnerRecord>>(owners);
        if (!list) return base::fail("failed to parse Dreamina callback port owners: " + list.error().text());
        return std::move(*list);
    }
    // Text that does not open with a bracket is read as one bare object and returned as a list of
    // one.
    auto one = codec::from_text<WindowsPortOwnerRecord>(owners);
    if (!one) return base::fail("failed to parse Dreamina callback port owner: " + one.error().text());
    return std::vector<WindowsPortOwnerRecord>{std::move(*one)};
}

base::Status run_dreamina_login_cleanup_script(const DreaminaContext& context, const DreaminaCleanupInputs& inputs) {
    // context.processes must be set, as it is dereferenced without a test.
    const ProcessTable& table = *context.processes;
    // inputs belongs to the caller and lives through this whole call, as the reference kept inside
    // requires.
    const Ownership ownership(inputs, table.current_user());
    // Each stage looks afresh, as each of the script's pipelines does.
    if (!inputs.executable_paths.empty()) {
        auto processes = table.list();
        RETURN_IF_ERROR_WITH(processes, base::prefixed(kCleanupFailure));
        stop_listed_tools(table, ownership, *processes);
    }
    // A new listing, because the first one may still hold tools that stage 1 has just stopped.
    auto processes = table.list();
    RETURN_IF_ERROR_WITH(processes, base::prefixed(kCleanupFailure));
    stop_runtime_browsers_and_shells(table, ownership, inputs, *processes);
    // Runs after the browsers and shells were told to stop, so fewer of them should still hold the
    // port.
    auto port = stop_callback_port_owners(table, ownership);
    RETURN_IF_ERROR_WITH(port, base::prefixed(kCleanupFailure));
    // Files go last, once the processes that may be using them have been dealt with. An error in
    // an earlier stage returns before this point and leaves the folder untouched.
    remove_temporary_entries(inputs.temp_dir);
    return {};
}

base::Status cleanup_dreamina_login_session(const DreaminaContext& context, const DreaminaToolPaths& tools,
                                            const DreaminaHomeLayout& home) {
    return run_dreamina_login_cleanup_script(context, dreamina_cleanup_inputs(tools, home));
}

// Reports each listener without asking whose it is, since a foreign process blocks the login just
// as well. It is meant to follow the clean-up, so that only what survived appears.
base::Result<std::vector<WindowsPortOwnerRecord>> inspect_dreamina_callback_port_owners(
    const DreaminaContext& context) {
    const ProcessTable& table = *context.processes;
    auto listeners = table.listeners(kDreaminaCallbackPort);
    RETURN_IF_ERROR_WITH(listeners, base::prefixed(std::string(kInspectFailure) + ": "));
    std::vector<WindowsPortOwnerRecord> owners;
    for (const std::optional<int>& pid : *listeners) {
        // The record is kept even if nothing more is learned: without a process id all its fields
        // stay absent, and for a process that has since ended only the id is filled.
        WindowsPortOwnerRecord record;
        if (pid) {
            record.process_id = static_cast<std::uint32_t>(*pid);
            if (auto process = table.find(*pid)) {
                record.name = process->name;
                // An empty command line stays absent instead of being stored as an empty text.
                if (std::string cmd = command_line(*process); !cmd.empty()) record.command_line = std::move(cmd);
            }
        }
        owners.push_back(std::move(record));
    }
    return owners;
}

// States that the port is occupied whatever the list holds, so callers must pass at least one
// owner, as the login start does.
std::string describe_dreamina_callback_port_owners(std::span<const WindowsPortOwnerRecord> owners) {
    const std::string port = std::to_string(kDreaminaCallbackPort);
    std::string text =
        "Dreamina uses local callback port " + port + " for QR login, but it is still occupied after cleanup.";
    for (const WindowsPortOwnerRecord& owner : owners) {
        text += "\n- PID " + (owner.process_id ? std::to_string(*owner.process_id) : std::string("unknown")) + " | ";
        // A missing name and a blank one are treated alike and shown as "unknown".
        const std::string name = owner.name ? base::trimmed_copy(*owner.name) : std::string();
        text += name.empty() ? std::string("unknown") : name;
        const std::string cmd = owner.command_line ? base::trimmed_copy(*owner.command_line) : std::string();
        // Without a command line the entry ends after the name, for example "- PID 4120 | chrome".
        if (cmd.empty()) continue;
        // The cut is measured by the UTF-8 helper and not at a fixed byte, which could split a
        // character. The dots appear only when something was left out.
        const std::size_t shown = base::utf8_prefix_bytes(cmd, kCommandLineShown);
        text += " | " + cmd.substr(0, shown);
        if (shown < cmd.size()) text += "...";
    }
    text += "\nPlease close the process above or free port " + port + ", then retry QR login.";
    return text;
}

}  // namespace quorvane::dreamina
