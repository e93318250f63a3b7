/*
 * Finds out the operating system's name, version and proxy settings, on Windows by running reg,
 * cmd and netsh, on Linux from os-release files and uname. Commands go through one runner that
 * answers trimmed text or none, and separate parsers pick the wanted piece out of that text
 * without touching the system. A failure is not reported as an error: the name and version fall
 * back to a fixed word, and a proxy part that cannot be had is left out.
 */
#include "system/system_info_probes.hpp"

#include <array>
#include <cstdlib>

#include <sys/utsname.h>

#include "base/text.hpp"
#include "codec/utf8.hpp"
#include "file/regular_file_read.hpp"
#include "net/network_policy.hpp"
#include "process/runner.hpp"
#include "system/output_lines.hpp"

namespace quorvane::system {
namespace {

constexpr std::size_t kProbeOutputCap = std::size_t{1} << 20;
// The file is read up to this size and the rest is dropped, so a longer one still gives a name if
// it stands near the top.
constexpr std::size_t kOsReleaseCap = 64 * 1024;

constexpr std::string_view kInternetSettingsKey =
    "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
constexpr std::array<std::string_view, 3> kInternetSettingsValues{"ProxyEnable", "ProxyServer", "AutoConfigURL"};

std::optional<std::string> utf8_environment_variable(std::string_view name) {
    // A string_view need not end in a NUL, which getenv requires, hence the copy. The result
    // points into the environment and is copied out before returning.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr || !codec::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

// A shell-style value: quotes removed, a backslash keeps the next character.
std::string unquote_os_release_value(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        // Quotes are dropped wherever they stand, not just at the ends, while an escaped one is
        // kept: "A \"B\"" in quotes comes out as A "B".
        if (c == '"' || c == '\'') continue;
        // A backslash at the very end has nothing to keep and is taken as an ordinary character.
        if (c == '\\' && i + 1 < value.size()) {
            out.push_back(value[++i]);
            continue;
        }
        out.push_back(c);
    }
    return out;
}

// The head of the file; os-release is a link into /usr/lib.
std::optional<std::string> read_small_file(const std::filesystem::path& path) {
    auto text =
        file::read_regular_file(path, {.refuse_final_link = false, .max_bytes = kOsReleaseCap, .keep_prefix = true});
    if (!text) return std::nullopt;
    return std::move(*text);
}

}  // namespace

// Every probe has a deadline and an output cap: the command runs on the main
// thread, where a hung child would freeze the application.
std::optional<std::string> run_hidden_command_output(const std::string& program, std::vector<std::string> args,
                                                     std::chrono::milliseconds deadline) {
    process::RunOptions options;
    options.program = program;
    options.args = std::move(args);
    // A child that asks for input meets the end of it at once and does not wait for the deadline.
    options.stdin_null = true;
    options.capture_stderr = false;
    options.stdout_cap = kProbeOutputCap;
    options.kill_on_cap = true;
    options.timeout = deadline;
    auto result = process::run(std::move(options));
    // A failed start, an unsuccessful end and output that is not UTF-8 all become none, so callers
    // need one fallback and never parse the text of a failed command.
    if (!result || !result->success() || !codec::is_valid_utf8(result->stdout_bytes)) return std::nullopt;
    const std::string_view trimmed = base::trim_unicode_white_space(result->stdout_bytes);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::string os_version_from_ver_output(std::string_view output) {
    const std::size_t open = output.find('[');
    if (open == std::string_view::npos) return "unknown";
    const std::size_t close = output.find(']', open + 1);
    if (close == std::string_view::npos) return "unknown";
    // "Microsoft Windows [Version 10.0.19045.3803]" yields "Version 10.0.19045.3803" and, without
    // the 7 letters of the word, "10.0.19045.3803". If another word stands there, the bracket's
    // text is kept as it is.
    std::string_view version = base::trim_unicode_white_space(output.substr(open + 1, close - open - 1));
    if (version.starts_with("Version")) version = base::trim_unicode_white_space(version.substr(7));
    return std::string(version);
}

std::optional<std::string> product_name_from_reg_output(std::string_view output) {
    for (const std::string_view line : output_lines(output)) {
        if (line.find("ProductName") == std::string_view::npos) continue;
        // The data follows the type word; it may hold blanks of its own.
        std::size_t type_at = std::string_view::npos;
        std::size_t type_length = 0;
        for (const std::string_view type : {std::string_view("REG_SZ"), std::string_view("REG_EXPAND_SZ")}) {
            const std::size_t at = line.find(type);
            // npos is the largest value, so the first type word found always wins over it, and
            // after that the leftmost one does. A type word inside the data thus cannot move the
            // start: "ProductName    REG_SZ    Windows 10 Pro" gives "Windows 10 Pro".
            if (at < type_at) {
                type_at = at;
                type_length = type.size();
            }
        }
        // The first line that mentions ProductName decides; later lines are not tried when it
        // holds no type or no data.
        if (type_at == std::string_view::npos) return std::nullopt;
        const std::size_t after = type_at + type_length;
        const std::string_view name = base::trim_unicode_white_space(line.substr(after));
        if (name.empty()) return std::nullopt;
        return std::string(name);
    }
    return std::nullopt;
}

std::optional<std::string> os_release_name(std::string_view os_release) {
    // Holds the first NAME that is not blank, as a reserve. The search goes on after it, because
    // PRETTY_NAME wins wherever it stands in the file.
    std::optional<std::string> name;
    for (std::string_view line : output_lines(os_release)) {
        line = base::trim_unicode_white_space(line);
        // The 12 here and the 5 below are the lengths of the keys with their "=". The key must
        // open the line, so "VERSION_CODENAME=" is not taken for "NAME=".
        if (line.starts_with("PRETTY_NAME=")) {
            std::string value = unquote_os_release_value(line.substr(12));
            if (!base::is_blank(value)) return value;
        } else if (line.starts_with("NAME=") && !name) {
            std::string value = unquote_os_release_value(line.substr(5));
            if (!base::is_blank(value)) name = std::move(value);
        }
    }
    return name;
}

std::string WindowsSystemInfoProbes::os_name() {
    auto output = run_hidden_command_output(
        "reg", {"query", "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "/v", "ProductName"});
    if (!output) return "Windows";
    return product_name_from_reg_output(*output).value_or("Windows");
}

std::string WindowsSystemInfoProbes::os_version() {
    // The fallback text has no bracket, so a failed command comes out of the parser as "unknown".
    return os_version_from_ver_output(run_hidden_command_output("cmd", {"/C", "ver"}).value_or("Microsoft Windows"));
}

std::optional<std::string> WindowsSystemInfoProbes::environment_variable(std::string_view name) {
    return utf8_environment_variable(name);
}

std::vector<std::string> WindowsSystemInfoProbes::proxy_setting_parts() {
    std::vector<std::string> parts;
    if (auto winhttp = run_hidden_command_output("netsh", {"winhttp", "show", "proxy"})) {
        // Masking comes before shortening, so it sees the whole output.
        parts.push_back("winhttp=" + summarize_command_output(net::redact_proxy_url(*winhttp), kProxySummaryLimit));
    }
    // Each value is queried by itself, so one that is not set fails alone and leaves out just its
    // own part. The value's name also ends the label, as in "internet_settings_ProxyServer=".
    for (const std::string_view value : kInternetSettingsValues) {
        auto output =
            run_hidden_command_output("reg", {"query", std::string(kInternetSettingsKey), "/v", std::string(value)});
        if (!output) continue;
        parts.push_back("internet_settings_" + std::string(value) + "=" +
                        summarize_command_output(net::redact_proxy_url(*output), kInternetSettingsSummaryLimit));
    }
    return parts;
}

std::string LinuxSystemInfoProbes::os_name() {
    for (const auto& file : os_release_files_) {
        auto text = read_small_file(file);
        if (!text) continue;
        // The first file that can be read settles the answer: if it holds no usable name the
        // result is "Linux", and the files after it are not tried.
        return os_release_name(*text).value_or("Linux");
    }
    return "Linux";
}

std::string LinuxSystemInfoProbes::os_version() {
    struct utsname names {};
    if (::uname(&names) != 0) return "unknown";
    // This is the kernel's release, not the distribution's version. The array lives in the local
    // struct and is copied into the returned string.
    return names.release;
}

std::optional<std::string> LinuxSystemInfoProbes::environment_variable(std::string_view name) {
    return utf8_environment_variable(name);
}

}  // namespace quorvane::system
