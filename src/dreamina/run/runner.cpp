/*
 * Turns a call of the tool into one bash script, runs it, and turns the ended process into text
 * output or an error. compose_dreamina_command joins the exports from
 * build_dreamina_shell_prelude, the command word and the quoted arguments. run_git_bash_script and
 * run_git_bash_submission both hand a script to run_bash, which adds the limits and the profile's
 * variables; they part over a run the core ended early, which one reports as an error and the
 * other returns with its output. No state is kept between calls: paths, environment and limits
 * arrive with each one.
 */
#include "dreamina/run/runner.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <system_error>

#include "base/text.hpp"
#include "codec/utf8.hpp"
#include "dreamina/runtime/installation.hpp"
#include "file/file_system.hpp"
#include "process/runner.hpp"

namespace quorvane::dreamina {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 3> kChromeVariables{"ProgramFiles", "ProgramFiles(x86)", "LOCALAPPDATA"};
constexpr std::array<std::string_view, 2> kFixedChromeFolders{R"(C:\Program Files\Google\Chrome\Application)",
                                                              R"(C:\Program Files (x86)\Google\Chrome\Application)"};
constexpr std::array<std::string_view, 3> kDefaultWindowsFolders{
    "/c/Windows/System32", "/c/Windows/System32/WindowsPowerShell/v1.0", "/c/Windows"};

std::string path_text(const fs::path& path) {
    return base::lossy_utf8(path.native());
}

bool has_drive(std::string_view text) {
    return text.size() >= 2 && text[1] == ':';
}

// Only texts in Windows form carry backslash separators; elsewhere a
// backslash is part of a name.
bool windows_form(std::string_view text) {
    return has_drive(text) || text.starts_with(R"(\\)");
}

std::string with_forward_slashes(std::string text) {
    if (windows_form(text)) std::ranges::replace(text, '\\', '/');
    return text;
}

// A value that is not valid UTF-8 counts as unset, so callers skip it or use their default instead
// of writing broken text into the script.
std::optional<std::string> unicode_variable(const DreaminaContext& context, std::string_view name) {
    auto value = context.environment(name);
    if (!value || !codec::is_valid_utf8(*value)) return std::nullopt;
    return value;
}

std::string export_statement(std::string_view name, std::string_view value) {
    return "export " + std::string(name) + "=" + bash_single_quote(value);
}

}  // namespace

// Maps "C:\Users\Ana" to "/c/Users/Ana": the separators are turned first, then the drive becomes a
// lower-case folder and the slashes after the colon are dropped so that exactly one follows it.
// Text without a drive is returned after the first step, so "\\server\share" becomes
// "//server/share" and "/opt/x" stays as it is.
std::string to_git_bash_path(const fs::path& path) {
    const std::string text = with_forward_slashes(path_text(path));
    if (!has_drive(text)) return text;
    std::string_view rest = std::string_view(text).substr(2);
    while (rest.starts_with('/')) rest.remove_prefix(1);
    return "/" + std::string(1, base::ascii_lower(text[0])) + "/" + std::string(rest);
}

std::string to_forward_slash_path(const fs::path& path) {
    std::error_code error;
    fs::path canonical = file::canonical(path, error);
    std::string text = path_text(error ? path : canonical);
    // The longer prefix has to be tested first, since "\\?\" matches it too.
    // "\\?\UNC\server\share" loses 8 characters, gains "\\" and ends as "//server/share";
    // "\\?\C:\x" loses 4 and ends as "C:/x". Both tests look for backslashes, so they must run
    // before the separators are turned.
    if (text.starts_with(R"(\\?\UNC\)")) {
        text.replace(0, 8, R"(\\)");
    } else if (text.starts_with(R"(\\?\)")) {
        text.erase(0, 4);
    }
    return with_forward_slashes(std::move(text));
}

void push_git_bash_dir(const DreaminaContext& context, std::vector<std::string>& list, const fs::path& folder) {
    if (!context.is_folder(folder)) return;
    // Duplicates are judged on the bash text, so "C:\Tools" and "c:/Tools" count as one folder,
    // and the earlier place in the list stays.
    std::string text = to_git_bash_path(folder);
    if (std::ranges::find(list, text) == list.end()) list.push_back(std::move(text));
}

// Inside single quotes bash takes everything literally, including $, backslashes and line feeds,
// so only the quote itself needs work: the quoted part is closed, a double-quoted ' is added, and
// a new part is opened. Empty text gives '' and so still counts as an argument.
std::string bash_single_quote(std::string_view text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += R"('"'"')";
        else
            quoted += c;
    }
    quoted += '\'';
    return quoted;
}

std::vector<std::string> quote_single_quoted_arguments(std::span<const std::string> texts) {
    std::vector<std::string> quoted;
    quoted.reserve(texts.size());
    for (const std::string& text : texts) {
        std::string literal = "'";
        for (char c : text) {
            literal += c;
            if (c == '\'') literal += '\'';
        }
        quoted.push_back(literal + "'");
    }
    return quoted;
}

// Pairs with git_bash_home_path: for the profile "C:\Users\Ana" this gives "C:" and the other
// "\Users\Ana", which joined name the profile again. When the profile has no drive, the two fall
// back to HOMEDRIVE and HOMEPATH from the context, then to "C:" and "\".
std::string git_bash_home_drive(const DreaminaContext& context, const fs::path& profile) {
    const std::string text = path_text(profile);
    if (has_drive(text)) return text.substr(0, 2);
    return unicode_variable(context, "HOMEDRIVE").value_or("C:");
}

std::string git_bash_home_path(const DreaminaContext& context, const fs::path& profile) {
    const std::string text = path_text(profile);
    if (!has_drive(text)) return unicode_variable(context, "HOMEPATH").value_or("\\");
    // All separators after the drive are dropped and one backslash is put back, so "C:" alone
    // gives "\" and "C:/Users/Ana" gives "\Users\Ana".
    std::string_view rest = std::string_view(text).substr(2);
    while (!rest.empty() && (rest.front() == '\\' || rest.front() == '/')) rest.remove_prefix(1);
    std::string home = "\\" + std::string(rest);
    std::ranges::replace(home, '/', '\\');
    return home;
}

std::string dreamina_cli_command_word(const DreaminaToolPaths& tools, const DreaminaHomeLayout& home) {
    const DreaminaCliInstallation installation = resolve_installed_dreamina_cli(tools, home);
    if (!installation.cli_path) return "dreamina";
    return bash_single_quote(to_forward_slash_path(*installation.cli_path));
}

std::string build_dreamina_shell_prelude(const DreaminaContext& context, const DreaminaToolPaths& tools,
                                         const DreaminaHomeLayout& home) {
    // Bash takes the first match along its search path, so the order here is the precedence: the
    // profile's bin, the packaged tool, Chrome, Git's own tools, then Windows. push_git_bash_dir
    // leaves out folders that do not exist.
    std::vector<std::string> search;
    push_git_bash_dir(context, search, home.profile_dir / "bin");
    if (tools.packaged_cli_dir) push_git_bash_dir(context, search, *tools.packaged_cli_dir);
    for (std::string_view variable : kChromeVariables) {
        if (auto base = unicode_variable(context, variable)) {
            push_git_bash_dir(context, search, fs::path(*base) / "Google" / "Chrome" / "Application");
        }
    }
    for (std::string_view folder : kFixedChromeFolders) push_git_bash_dir(context, search, fs::path(folder));
    if (tools.git_root) {
        push_git_bash_dir(context, search, *tools.git_root / "usr" / "bin");
        push_git_bash_dir(context, search, *tools.git_root / "mingw64" / "bin");
    }
    if (auto windows = unicode_variable(context, "WINDIR")) {
        const fs::path root(*windows);
        push_git_bash_dir(context, search, root / "System32");
        push_git_bash_dir(context, search, root / "System32" / "WindowsPowerShell" / "v1.0");
        // Unlike its two subfolders, the Windows folder is added without an existence or duplicate
        // test; so are the three defaults used when WINDIR is unset or not UTF-8.
        search.push_back(to_git_bash_path(root));
    } else {
        search.insert(search.end(), kDefaultWindowsFolders.begin(), kDefaultWindowsFolders.end());
    }
    std::string joined;
    for (const std::string& entry : search) {
        if (!joined.empty()) joined += ':';
        joined += entry;
    }

    // $PATH stands outside the quotes so that bash expands it and the inherited entries follow the
    // ones built here. PATH and HOME take bash's path form, while USERPROFILE, APPDATA,
    // LOCALAPPDATA, TEMP and TMP keep the path's own text.
    const std::array statements{
        "export PATH=" + bash_single_quote(joined) + ":$PATH",
        export_statement("USERPROFILE", path_text(home.profile_dir)),
        export_statement("HOME", to_git_bash_path(home.profile_dir)),
        export_statement("HOMEDRIVE", git_bash_home_drive(context, home.profile_dir)),
        export_statement("HOMEPATH", git_bash_home_path(context, home.profile_dir)),
        export_statement("APPDATA", path_text(home.roaming_dir)),
        export_statement("LOCALAPPDATA", path_text(home.local_dir)),
        export_statement("TEMP", path_text(home.temp_dir)),
        export_statement("TMP", path_text(home.temp_dir)),
    };
    std::string prelude;
    for (const std::string& statement : statements) {
        if (!prelude.empty()) prelude += "; ";
        prelude += statement;
    }
    return prelude;
}

std::string compose_dreamina_command(const DreaminaContext& context, const DreaminaToolPaths& tools,
                                     const DreaminaHomeLayout& home, std::span<const std::string> args) {
    std::string script =
        build_dreamina_shell_prelude(context, tools, home) + "; " + dreamina_cli_command_word(tools, home);
    for (const std::string& arg : args) script += " " + bash_single_quote(arg);
    return script;
}

std::vector<std::pair<std::string, std::optional<std::string>>> git_bash_environment(const DreaminaContext& context,
                                                                                     const DreaminaHomeLayout& home) {
    // These are the names the prelude exports, apart from PATH, so a script composed without the
    // prelude still gets the private profile. HOME is the native path here; the prelude's export
    // replaces it with the bash form.
    return {
        {"USERPROFILE", home.profile_dir.string()},
        {"HOME", home.profile_dir.string()},
        {"HOMEDRIVE", git_bash_home_drive(context, home.profile_dir)},
        {"HOMEPATH", git_bash_home_path(context, home.profile_dir)},
        {"APPDATA", home.roaming_dir.string()},
        {"LOCALAPPDATA", home.local_dir.string()},
        {"TEMP", home.temp_dir.string()},
        {"TMP", home.temp_dir.string()},
    };
}

namespace {

base::Result<process::RunResult> run_bash(const DreaminaContext& context, const fs::path& folder,
                                          const DreaminaToolPaths& tools, const DreaminaHomeLayout& home,
                                          const std::string& script, std::chrono::milliseconds timeout,
                                          DreaminaEnvChanges extra_env) {
    // bash would read the script only up to the NUL and fail on a quote left
    // open there (or, worse, run the part before it).
    if (script.find('\0') != std::string::npos) {
        return std::unexpected(std::string("Text for the Dreamina tool cannot contain a NUL character."));
    }
    process::RunOptions options;
    options.program = tools.bash_path.string();
    options.args = {"--noprofile", "--norc", "-lc", script};
    options.working_dir = folder;
    // With no input to read, a tool that asks a question gets end of file instead of waiting for
    // an answer until the time-out.
    options.stdin_null = true;
    options.stdout_cap = kDreaminaOutputLimit;
    options.stderr_cap = kDreaminaOutputLimit;
    options.kill_on_cap = true;
    options.timeout = timeout;
    options.end_at_shutdown = true;
    options.env = git_bash_environment(context, home);
    std::ranges::move(extra_env, std::back_inserter(options.env));
    auto run = process::run(std::move(options));
    RETURN_IF_ERROR_WITH(run, base::prefixed("failed to launch Git Bash for Dreamina: "));
    return std::move(*run);
}

// Why the core ended the run, when it did.
std::optional<std::string> ended_by_core(const process::RunResult& run, std::chrono::milliseconds timeout) {
    switch (run.end) {
        case process::RunResult::End::TimedOut:
            return "timed out after " +
                   std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) + " s";
        case process::RunResult::End::Overflowed:
            return "output larger than " + std::to_string(kDreaminaOutputLimit) + " bytes";
        case process::RunResult::End::Cancelled: return std::string("the application is shutting down");
        case process::RunResult::End::Exited:
        case process::RunResult::End::Signalled: break;
    }
    return std::nullopt;
}

// The signal that ended the tool: bash's own, or the one bash reports as
// 128 + N for a child it did not hand its place to.
std::optional<int> ending_signal(const process::RunResult& run) {
    if (run.end == process::RunResult::End::Signalled) return run.code;
    constexpr int kBashSignalBase = 128;
    constexpr int kLastSignal = 64;
    // Exit code 137 gives signal 9. Only 129 to 192 count; 128 itself and codes from 193 up stay
    // ordinary exit codes.
    if (run.end == process::RunResult::End::Exited && run.code > kBashSignalBase &&
        run.code <= kBashSignalBase + kLastSignal)
        return run.code - kBashSignalBase;
    return std::nullopt;
}

DreaminaCommandOutput output_of(const process::RunResult& run) {
    return DreaminaCommandOutput{base::lossy_utf8(run.stdout_bytes), run.success(), base::lossy_utf8(run.stderr_bytes),
                                 std::nullopt};
}

}  // namespace

base::Result<DreaminaCommandOutput> run_git_bash_script(const DreaminaContext& context, const DreaminaToolPaths& tools,
                                                        const fs::path& folder, const DreaminaHomeLayout& home,
                                                        const std::string& script, std::chrono::milliseconds timeout,
                                                        DreaminaEnvChanges extra_env) {
    ASSIGN_OR_RETURN(const process::RunResult run,
                     run_bash(context, folder, tools, home, script, timeout, std::move(extra_env)));
    // The output is dropped along with the run here. A run ended by a signal is not caught by this
    // test and comes back as ordinary output.
    if (auto why = ended_by_core(run, timeout)) return std::unexpected("failed to await Dreamina command: " + *why);
    return output_of(run);
}

base::Result<DreaminaCommandOutput> run_git_bash_submission(const DreaminaContext& context,
                                                            const DreaminaToolPaths& tools, const fs::path& folder,
                                                            const DreaminaHomeLayout& home, const std::string& script,
                                                            std::chrono::milliseconds timeout) {
    // A NUL in the script is still an error, since bash is not started then, and so is a failure
    // reported by process::run.
    ASSIGN_OR_RETURN(const process::RunResult run, run_bash(context, folder, tools, home, script, timeout, {}));
    DreaminaCommandOutput output = output_of(run);
    output.cut_short = ended_by_core(run, timeout);
    // The core's own reason goes first; the signal is looked at only when there is none, so a
    // time-out is not reported as a death by signal.
    if (!output.cut_short) {
        if (auto signal = ending_signal(run))
            output.cut_short = "the tool was ended by signal " + std::to_string(*signal);
    }
    return output;
}

}  // namespace quorvane::dreamina
