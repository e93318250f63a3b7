#include "system/clipboard_file_list.hpp"

#include <cstdlib>

#include <sys/stat.h>

#include "base/path_from_text.hpp"
#include "base/percent.hpp"
#include "base/text.hpp"
#include "file/file_system.hpp"
#include "process/runner.hpp"
#include "system/final_path.hpp"
#include "system/output_lines.hpp"

namespace quorvane::system {
namespace {

constexpr std::size_t kUriListCap = std::size_t{4} << 20;

// The path of a local "file:" URI; none for another scheme or host.
std::optional<std::filesystem::path> local_file_path(std::string_view uri) {
    constexpr std::string_view kScheme = "file:";
    if (uri.size() < kScheme.size() || !base::iequals_ascii(uri.substr(0, kScheme.size()), kScheme)) {
        return std::nullopt;
    }
    std::string_view rest = uri.substr(kScheme.size());
    rest = rest.substr(0, rest.find_first_of("?#"));
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const std::size_t slash = rest.find('/');
        if (slash == std::string_view::npos) return std::nullopt;
        const std::string_view host = rest.substr(0, slash);
        if (!host.empty() && !base::iequals_ascii(host, "localhost")) return std::nullopt;
        rest.remove_prefix(slash);
    }
    if (!rest.starts_with('/')) return std::nullopt;
    // A path cannot hold a NUL byte; such a URI names no file.
    return base::path_from_text(base::percent_decode(rest));
}

base::Result<std::vector<std::string>> clipboard_failure(std::string_view cause) {
    return base::fail("OpenClipboard failed: " + std::string(cause));
}

}  // namespace

std::vector<std::filesystem::path> parse_uri_list_file_paths(std::string_view uri_list) {
    std::vector<std::filesystem::path> paths;
    for (std::string_view line : output_lines(uri_list)) {
        line = base::trim_unicode_white_space(line);
        if (line.empty() || line.starts_with('#')) continue;
        if (auto path = local_file_path(line)) paths.push_back(std::move(*path));
    }
    return paths;
}

// The names come from another program: only what exists as a regular file
// is answered, after canonicalisation, and nothing is opened or read.
std::vector<std::string> existing_clipboard_files(const std::vector<std::filesystem::path>& paths) {
    std::vector<std::string> files;
    for (const auto& path : paths) {
        const auto info = file::stat_path(path, /*follow_link=*/true);
        if (!info || !S_ISREG(info->st_mode)) continue;
        std::string text = base::lossy_utf8(final_path_or_given(path));
        if (base::is_blank(text)) continue;
        files.push_back(std::move(text));
    }
    return files;
}

base::Result<std::vector<std::string>> XclipFileList::read() const {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') return clipboard_failure("no X display (DISPLAY is not set)");
    process::RunOptions options;
    options.program = program_;
    options.args = {"-selection", "clipboard", "-o", "-t", "text/uri-list"};
    options.stdin_null = true;
    // A hung or flooding xclip must not hold its call for ever.
    options.timeout = deadline_;
    options.stdout_cap = kUriListCap;
    options.kill_on_cap = true;
    auto result = process::run(std::move(options));
    if (!result) return clipboard_failure(result.error());
    if (result->success()) return existing_clipboard_files(parse_uri_list_file_paths(result->stdout_bytes));
    // xclip says so when the clipboard holds no uri-list: no files, no error.
    if (result->end == process::RunResult::End::Exited &&
        result->stderr_bytes.find("not available") != std::string::npos) {
        return std::vector<std::string>{};
    }
    const std::string detail(base::trim_unicode_white_space(base::lossy_utf8(result->stderr_bytes)));
    if (result->end != process::RunResult::End::Exited || detail.empty()) {
        return clipboard_failure("xclip " + result->exit_text());
    }
    return clipboard_failure(detail);
}

}  // namespace quorvane::system
