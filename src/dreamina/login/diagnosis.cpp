/*
 * Gathers hints from local files about why a login has not worked and joins them into one text for
 * the user. explain_dreamina_login_failure drives the rest: it checks the session file, then the
 * tool's newest internal log, and falls back to the bridge's login log when the internal one
 * yields nothing. Each reader returns nothing when it has no finding or cannot tell, so a missing
 * note does not prove a working login. The retry note can be requested at several levels because
 * it is added only once.
 */
#include "dreamina/login/diagnosis.hpp"

#include <array>
#include <chrono>
#include <system_error>
#include <vector>

#include "base/text.hpp"
#include "codec/value.hpp"
#include "dreamina/run/bounded_read.hpp"
#include "dreamina/run/lines.hpp"
#include "dreamina/runtime/layout.hpp"
#include "file/file_system.hpp"

namespace quorvane::dreamina {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSecretKey = "random_secret_key";

// Nothing comes back when no home layout can be derived from the workspace; both callers then stay
// silent.
std::optional<fs::path> tool_data_dir(const fs::path& workspace) {
    auto layout = dreamina_home_layout(workspace);
    if (!layout) return std::nullopt;
    return layout->profile_dir / ".dreamina_cli";
}

bool has_log_extension(const fs::path& path) {
    // The comparison ignores ASCII case, so "run.LOG" counts. A file named just ".log" has no
    // extension for std::filesystem and does not.
    return base::iequals_ascii(path.extension().string(), ".log");
}

// The newest file with the extension "log" one level below `logs`; a later
// entry wins a tie.
std::optional<fs::path> newest_internal_log(const fs::path& logs) {
    const file::FolderListing folders = file::list_folder_entries(logs);
    if (folders.open_error) return std::nullopt;
    std::optional<fs::path> newest;
    fs::file_time_type newest_time{};
    for (const file::FolderEntry& folder : folders.entries) {
        std::error_code kind_error;
        if (!folder.is_directory(kind_error)) continue;
        for (const file::FolderEntry& entry : file::list_folder_entries(folder.path).entries) {
            std::error_code file_error;
            if (!has_log_extension(entry.path) || !entry.is_regular_file(file_error)) continue;
            fs::file_time_type written = file::last_write_time(entry.path, file_error);
            // A log whose time cannot be read counts as written in 1970: it loses to any log with
            // a later time but is still found when it is the only one.
            if (file_error) written = fs::file_time_type::clock::from_sys(std::chrono::system_clock::time_point{});
            if (!newest || written >= newest_time) {
                newest = entry.path;
                newest_time = written;
            }
        }
    }
    return newest;
}

// One headline and the words that call for it; a single hit is enough. Words must be lower case,
// because they are looked for in lowered text. Unused places stay empty.
struct HeadlineRule {
    std::array<std::string_view, 4> words;
    std::string_view headline;
};

// The order is a priority: an excerpt with both "bind:" and "credential.json" gets the headline
// about the port, because that rule comes first.
constexpr std::array<HeadlineRule, 3> kLogHeadlines{{
    {{"get_qrcode", "empty response body"}, "Dreamina could not fetch the official login QR code yet."},
    {{"callback server", "listen tcp", "bind:"},
     "Dreamina could not start the local login callback server because the port is still in use."},
    {{"require usable credential", "parse auth token failed", "credential.json", "command=dreamina user_credit"},
     "Dreamina still needs a usable local login session."},
}};
constexpr std::string_view kPreparingHeadline = "Dreamina is still preparing the login QR code.";

std::string_view log_headline(std::string_view lowered_excerpt) {
    for (const HeadlineRule& rule : kLogHeadlines) {
        for (std::string_view word : rule.words) {
            // The empty places must be skipped: find of an empty word succeeds in every text, so
            // the first rule with one would always win.
            if (!word.empty() && lowered_excerpt.find(word) != std::string_view::npos) return rule.headline;
        }
    }
    return kPreparingHeadline;
}

}  // namespace

std::string last_text_lines(std::string_view text, std::size_t count) {
    const std::vector<std::string_view> lines = split_lines(text);
    const std::size_t first = lines.size() > count ? lines.size() - count : 0;
    std::string joined;
    for (std::size_t i = first; i < lines.size(); ++i) {
        if (i > first) joined += '\n';
        joined += lines[i];
    }
    return joined;
}

// An unreadable log and one without text both give nothing, so callers need not tell them apart.
std::optional<std::string> dreamina_login_log_tail(const fs::path& workspace, std::size_t count) {
    auto text = read_text_file_bounded(workspace / kLoginLogFileName);
    if (!text) return std::nullopt;
    std::string tail = last_text_lines(*text, count);
    if (tail.empty()) return std::nullopt;
    return tail;
}

std::string append_headless_retry_note(const fs::path& workspace, std::string text) {
    // Makes repeated calls harmless: the log diagnosis already carries the note when
    // explain_dreamina_login_failure asks for it again. Any text that mentions this command, a
    // quoted log line included, is likewise returned unchanged.
    if (text.find("dreamina login --headless") != std::string::npos) return text;
    return text + "\n\nThis app already retried the login with `dreamina login --headless`.\nLogin log: " +
           (workspace / kLoginLogFileName).string() + "\nExpected QR file: " + (workspace / kLoginQrFileName).string();
}

// Walks nested values and stops at the first one with content. Null, false, blank strings and
// empty containers are blank; true and every number, even 0, are content. So {"a": "", "b": [null,
// false]} is blank and {"a": 0} is not.
bool is_blank_credential_value(const codec::Json& value) {
    if (value.is_null()) return true;
    if (value.is_boolean()) return !value.get<bool>();
    if (value.is_number()) return false;
    if (value.is_string()) return base::is_blank(value.get_ref<const std::string&>());
    if (value.is_array()) {
        for (const codec::Json& element : value) {
            if (!is_blank_credential_value(element)) return false;
        }
        return true;
    }
    for (const auto& [key, member] : value.items()) {
        // Since objects are walked recursively, the excepted key is passed over at every depth,
        // not just at the top.
        if (key != kSecretKey && !is_blank_credential_value(member)) return false;
    }
    return true;
}

// Nothing is returned both when the file seems to hold a session and when its state cannot be
// judged.
std::optional<std::string> inspect_dreamina_credential_file(const fs::path& workspace) {
    auto data = tool_data_dir(workspace);
    if (!data) return std::nullopt;
    const fs::path path = *data / "credential.json";
    auto read = read_file_bounded(path);
    if (!read.bytes) {
        // Only ENOENT proves the file absent. After another error, such as a denied read, saying
        // it is missing would mislead.
        if (read.error_number != ENOENT) return std::nullopt;
        return "Dreamina credential.json is missing, so this computer still needs login. Expected path: " +
               path.string();
    }
    const std::string text = base::lossy_utf8(*read.bytes);
    if (base::is_blank(text)) {
        return "Dreamina credential.json exists but is still empty, so this computer still needs login. Path: " +
               path.string();
    }
    // The parser's message names a position and a category, never the bytes.
    auto document = codec::parse_json(text);
    if (!document) {
        return "Dreamina credential.json is present but could not be parsed yet (" + document.error().text() +
               "). Path: " + path.string();
    }
    // An empty object counts as blank and gets the message below; a document that is not an object
    // is left unjudged.
    if (!document->is_object() || !is_blank_credential_value(*document)) return std::nullopt;
    return "Dreamina credential.json does not contain a usable login session yet. Path: " + path.string();
}

std::optional<std::string> diagnose_latest_dreamina_cli_log(const fs::path& workspace, std::size_t count) {
    auto data = tool_data_dir(workspace);
    if (!data) return std::nullopt;
    auto newest = newest_internal_log(*data / "logs");
    if (!newest) return std::nullopt;
    auto tail = read_file_tail(*newest);
    if (!tail) return std::nullopt;
    // Log bytes need not be valid UTF-8, so they are converted before being split and shown.
    const std::string lines = last_text_lines(base::lossy_utf8(*tail), count);
    if (lines.empty()) return std::nullopt;
    const std::string excerpt = newest->string() + ":\n" + lines;
    // Only the copy used for matching is lowered; the excerpt shown keeps its case.
    const std::string_view headline = log_headline(base::ascii_lower(excerpt));
    return append_headless_retry_note(workspace, std::string(headline) + "\nLatest Dreamina internal log:\n" + excerpt);
}

std::string explain_dreamina_login_failure(const fs::path& workspace, std::string_view message) {
    std::vector<std::string> notes;
    if (auto credential = inspect_dreamina_credential_file(workspace)) notes.push_back(std::move(*credential));
    if (auto diagnosis = diagnose_latest_dreamina_cli_log(workspace, 8)) {
        notes.push_back(std::move(*diagnosis));
    } else if (auto tail = dreamina_login_log_tail(workspace, 8)) {
        notes.push_back("Latest Dreamina login output:\n" + *tail);
    }
    // Without notes the message is passed on untrimmed, with only the retry note added.
    if (notes.empty()) return append_headless_retry_note(workspace, std::string(message));
    std::string text(base::trim_unicode_white_space(message));
    for (const std::string& note : notes) text += "\n\n" + note;
    return append_headless_retry_note(workspace, std::move(text));
}

}  // namespace quorvane::dreamina
