/*
 * Turns the login log in a workspace folder, and the QR image that may lie beside it, into what a
 * login dialog needs: an image as a data URL, a poll interval, a device code and a progress
 * message. Nothing is kept between calls; the log is read again for each question, so two answers
 * inside one call can come from different states of a log that is still growing. Small readers for
 * fields, addresses, paths and exit codes feed one ordered chain of tests, whose first match
 * becomes the progress message, and the caller's note is joined on last. The classifiers towards
 * the end judge text handed to them.
 */
#include "dreamina/login/login_progress.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <span>
#include <system_error>

#include "base/text.hpp"
#include "dreamina/login/diagnosis.hpp"
#include "dreamina/login/login.hpp"
#include "dreamina/login/qr_code.hpp"
#include "dreamina/run/answers.hpp"
#include "dreamina/run/bounded_read.hpp"
#include "dreamina/run/lines.hpp"
#include "file/file_system.hpp"
#include "image/base64.hpp"

namespace quorvane::dreamina {
namespace {

namespace fs = std::filesystem;

// This prefix has to open the line, whereas kQrReadyMarker is accepted anywhere in it.
constexpr std::string_view kQrSavedPrefix = "二维码 PNG 已保存到：";
constexpr std::string_view kWebLoginPath = "/passport/web/web_login";
// Whole strings, not single characters: the two full-width marks take three bytes each in UTF-8.
constexpr std::array<std::string_view, 4> kUrlTrailers{",", ";", "，", "。"};
constexpr std::uint64_t kMinimumPollMs = 500;
// Five reads have four pauses between them, so an unreadable image costs 600 ms of waiting at
// most.
constexpr int kQrReadAttempts = 5;
constexpr std::chrono::milliseconds kQrReadPause{150};
constexpr std::string_view kPngDataPrefix = "data:image/png;base64,";

std::optional<std::string> read_login_log(const fs::path& workspace) {
    return read_text_file_bounded(workspace / kLoginLogFileName);
}

bool contains(std::string_view text, std::string_view word) {
    return text.find(word) != std::string_view::npos;
}

bool contains_any(std::string_view text, std::span<const std::string_view> words) {
    return std::ranges::any_of(words, [&](std::string_view word) { return contains(text, word); });
}

bool is_regular_file_no_throw(const fs::path& path) {
    std::error_code error;
    return file::is_regular_file(path, error);
}

// The text up to its first White_Space character.
std::string_view up_to_white_space(std::string_view text) {
    std::size_t offset = 0;
    while (offset < text.size()) {
        char32_t c = 0;
        const std::size_t length = base::decode_utf8_at(text.substr(offset), c);
        if (length == 0) {
            // A byte that does not decode counts as part of the text; without this step the loop
            // would stay on it for good.
            ++offset;
            continue;
        }
        if (base::is_white_space(c)) break;
        offset += length;
    }
    return text.substr(0, offset);
}

std::string_view without_url_trailers(std::string_view token) {
    for (bool removed = true; removed;) {
        removed = false;
        for (std::string_view trailer : kUrlTrailers) {
            if (token.ends_with(trailer)) {
                token.remove_suffix(trailer.size());
                removed = true;
            }
        }
    }
    return token;
}

// An address with the web login path wins wherever it stands in the log; the first other https
// address is the fallback. One address per line is considered, the leftmost.
std::optional<std::string> manual_login_page_in(std::string_view log) {
    std::optional<std::string> first;
    for (std::string_view line : split_lines(log)) {
        const std::size_t start = line.find("https://");
        if (start == std::string_view::npos) continue;
        const std::string_view token =
            without_url_trailers(base::trim_unicode_white_space(up_to_white_space(line.substr(start))));
        if (contains(token, kWebLoginPath)) return std::string(token);
        if (!first) first = std::string(token);
    }
    return first;
}

// The QR path a log line names, if it names one.
std::optional<std::string_view> named_qr_path(std::string_view line) {
    // A marker with nothing after it names no path, so the line still gets the prefix test below.
    if (const std::size_t marker = line.find(kQrReadyMarker); marker != std::string_view::npos) {
        const std::string_view path = base::trim_unicode_white_space(line.substr(marker + kQrReadyMarker.size()));
        if (!path.empty()) return path;
    }
    if (line.starts_with(kQrSavedPrefix)) {
        const std::string_view path = base::trim_unicode_white_space(line.substr(kQrSavedPrefix.size()));
        if (!path.empty()) return path;
    }
    return std::nullopt;
}

// The image's bytes when it is a regular file within the limit: a FIFO or a
// device named by the tool's output would block the read, a huge file fill
// memory.
std::optional<std::string> read_qr_image(const fs::path& path) {
    return read_file_bounded(path, kLoginQrReadLimit).bytes;
}

std::string png_data_url(std::span<const std::uint8_t> bytes) {
    std::string url(kPngDataPrefix);
    image::base64_append(url, bytes);
    return url;
}

std::optional<int> parse_exit_code(std::string_view text) {
    // std::from_chars takes a minus sign but no plus, hence the removal. The number must fill the
    // whole text: "+1" gives 1, "-1" gives -1, and "1x" or an empty text gives none.
    if (text.starts_with('+')) text.remove_prefix(1);
    int code = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), code);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return code;
}

// The exit code of the latest exit line that carries one.
std::optional<int> login_exit_code(std::string_view log) {
    const std::vector<std::string_view> lines = split_lines(log);
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        const std::size_t marker = line->find(kLoginExitMarker);
        if (marker == std::string_view::npos) continue;
        if (auto code = parse_exit_code(base::trim_unicode_white_space(line->substr(marker + kLoginExitMarker.size()))))
            return code;
    }
    return std::nullopt;
}

// The order of the tests decides the message, because one log can show several states at once. A
// membership failure outranks the success marker, and success outranks the QR image, which would
// otherwise keep asking for a scan while its file exists.
std::optional<std::string> progress_without_note(const fs::path& workspace) {
    auto with_retry_note = [&](std::string text) { return append_headless_retry_note(workspace, std::move(text)); };
    if (auto membership = premium_membership_login_failure(workspace)) return membership;
    if (login_success_marked(workspace)) {
        return "Dreamina confirmed the QR-code login. Verifying the local session with `dreamina user_credit`.";
    }
    if (find_login_qr_file(workspace)) {
        return "The QR code is ready. Scan it with Douyin and confirm the login on your phone.";
    }
    // A log that cannot be read is treated as empty from here on, so the tests on its text find
    // nothing.
    const std::string log = read_login_log(workspace).value_or("");
    const auto page = find_manual_login_page_url(workspace);
    // Both are required: an address alone may be an ordinary link in the output, while the device
    // code shows that the device flow has begun. The user code is optional and has a placeholder.
    if (page && find_login_device_code(workspace)) {
        const auto user_code = find_log_field_value(log, "user_code");
        return with_retry_note(
            "Dreamina switched to OAuth Device Flow. Open the verification page and complete authorization in the "
            "browser, then keep this dialog open while the app keeps checking login status.\nverification_uri: " +
            *page + "\nuser_code: " + user_code.value_or("(not parsed)"));
    }
    // Reached when there is neither a QR image nor a device flow with a page, which is what lets
    // the message say that the exit came before a QR code.
    if (auto code = login_exit_code(log)) {
        const std::string tail = last_text_lines(log, 20);
        return with_retry_note("Dreamina login exited before producing a QR code (exit code: " + std::to_string(*code) +
                               "). Latest login output:\n" +
                               (tail.empty() ? std::string("Dreamina login log is still empty.") : tail));
    }
    const std::string tail20 = last_text_lines(log, 20);
    const std::string lowered20 = base::ascii_lower(tail20);
    // Tested before the general failure words, since the same lines may also contain "error" and
    // the page address would then be left out. The lowered copy serves the search; the message
    // quotes the original text.
    if (contains(lowered20, "google-chrome") && contains(lowered20, "executable file not found")) {
        return with_retry_note(
            "Dreamina CLI could not auto-open a browser inside the bundled runtime, so it is waiting for manual web "
            "authorization instead.\nManual login page:\n" +
            page.value_or("Manual login page URL was not parsed from the current log yet.") +
            "\n\nLatest Dreamina login output:\n" + tail20);
    }
    static constexpr std::array<std::string_view, 6> kFailureWords{
        "get_qrcode", "empty response body", "callback server", "listen tcp", "bind:", "error"};
    // The words are plain substrings, so the window is kept to the last 12 lines: an older failure
    // drops out once enough new output follows it.
    const std::string tail12 = last_text_lines(log, 12);
    if (contains_any(base::ascii_lower(tail12), kFailureWords)) {
        return with_retry_note("Latest Dreamina login output:\n" + tail12);
    }
    if (auto diagnosis = diagnose_latest_dreamina_cli_log(workspace, 6)) return diagnosis;
    if (auto credential = inspect_dreamina_credential_file(workspace)) return with_retry_note(std::move(*credential));
    // The last resort. No value at all means that the log has no text to show either, and the
    // caller may have just its note.
    if (const std::string tail6 = last_text_lines(log, 6); !tail6.empty()) {
        return with_retry_note("Dreamina is still preparing the login QR code. Latest login output:\n" + tail6);
    }
    return std::nullopt;
}

}  // namespace

// The key is compared without regard to ASCII case and must be all that stands before the colon.
std::optional<std::string> find_log_field_value(std::string_view text, std::string_view key) {
    const std::string wanted = base::ascii_lower(key);
    for (std::string_view line : split_lines(text)) {
        line = base::trim_unicode_white_space(line);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (base::ascii_lower(base::trim_unicode_white_space(line.substr(0, colon))) != wanted) continue;
        // A blank value does not end the search; a later line with the same key can still supply
        // one.
        if (auto value = base::trimmed_or_none(line.substr(colon + 1))) return value;
    }
    return std::nullopt;
}

std::optional<std::string> find_login_device_code(const fs::path& workspace) {
    auto log = read_login_log(workspace);
    if (!log) return std::nullopt;
    return find_log_field_value(*log, "device_code");
}

// Reads whole seconds with an optional "s" and answers in milliseconds: "5s" gives 5000, "0" gives
// 500 through the lower limit, and "1.5s" gives none because the parse stops at the point.
std::optional<std::uint64_t> login_poll_interval_ms(const fs::path& workspace) {
    auto log = read_login_log(workspace);
    if (!log) return std::nullopt;
    auto value = find_log_field_value(*log, "poll_interval");
    if (!value) return std::nullopt;
    std::string_view number = base::trim_unicode_white_space(*value);
    while (number.ends_with('s')) number.remove_suffix(1);
    // The second trim handles a space before the unit, as in "5 s".
    number = base::trim_unicode_white_space(number);
    if (number.starts_with('+')) number.remove_prefix(1);
    std::uint64_t seconds = 0;
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), seconds);
    if (number.empty() || error != std::errc() || end != number.data() + number.size()) return std::nullopt;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // Saturates instead of wrapping, as a huge number of seconds would otherwise turn into an
    // arbitrary, possibly short, interval.
    const std::uint64_t millis = seconds > kMax / 1000 ? kMax : seconds * 1000;
    return std::max(millis, kMinimumPollMs);
}

std::optional<std::string> find_manual_login_page_url(const fs::path& workspace) {
    auto log = read_login_log(workspace);
    if (!log) return std::nullopt;
    return manual_login_page_in(*log);
}

// The image under the fixed file name comes first; the log is consulted when that file is absent.
std::optional<fs::path> find_login_qr_file(const fs::path& workspace) {
    const fs::path image = workspace / kLoginQrFileName;
    if (is_regular_file_no_throw(image)) return image;
    auto log = read_login_log(workspace);
    if (!log) return std::nullopt;
    const std::vector<std::string_view> lines = split_lines(*log);
    // The latest line that names a path decides. If its file is not there the answer is none, and
    // earlier lines are not tried, as they name older images. An absolute path replaces the
    // workspace when the two are joined.
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        auto named = named_qr_path(*line);
        if (!named) continue;
        // A relative path is the tool's, whose folder is the workspace.
        const fs::path candidate = workspace / fs::path(std::string(*named));
        if (is_regular_file_no_throw(candidate)) return candidate;
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::string> dreamina_login_qr_data_url(const DreaminaContext& context, const fs::path& workspace) {
    if (auto qr = find_login_qr_file(workspace)) {
        // Retried because the file may exist before it can be read. When all attempts fail the
        // function gives up and does not draw the page address instead, so an existing image file
        // rules out the drawn code.
        for (int attempt = 0; attempt < kQrReadAttempts; ++attempt) {
            if (attempt > 0) context.sleep(kQrReadPause);
            if (auto bytes = read_qr_image(*qr)) {
                return png_data_url(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
            }
        }
        return std::nullopt;
    }
    // Drawn here: the address carries the device flow's codes.
    auto page = find_manual_login_page_url(workspace);
    if (!page) return std::nullopt;
    auto png = render_qr_png(*page);
    if (!png) return std::nullopt;
    return png_data_url(*png);
}

bool login_success_marked(const fs::path& workspace) {
    // The whole log is searched, not its tail, so the login still counts as done however much
    // output follows the marker.
    auto log = read_login_log(workspace);
    return log && (contains(*log, kLoginSuccessMarker) || contains(*log, kLoginReusedMarker));
}

std::optional<std::string> premium_membership_login_failure(const fs::path& workspace) {
    auto log = read_login_log(workspace);
    if (!log || !is_dreamina_membership_failure(*log)) return std::nullopt;
    return std::string(kMembershipFailureText);
}

bool mentions_callback_port_in_use(std::string_view text) {
    // The text is lowered before the search, so entries here must be lower case. The colon in
    // "bind:" keeps words such as "binding" from matching.
    static constexpr std::array<std::string_view, 4> kWords{"callback server", "listen tcp",
                                                            "bind:", "port is already in use"};
    return contains_any(base::ascii_lower(text), kWords);
}

bool login_callback_port_conflict(const fs::path& workspace) {
    // Two sources are asked, the tool's own log through its diagnosis and then the tail of the
    // login log; a match in either is enough.
    if (auto diagnosis = diagnose_latest_dreamina_cli_log(workspace, 8);
        diagnosis && mentions_callback_port_in_use(*diagnosis))
        return true;
    auto tail = dreamina_login_log_tail(workspace, 8);
    return tail && mentions_callback_port_in_use(*tail);
}

bool is_device_code_invalid(std::string_view text) {
    // Needs both the subject and the verdict: "device_code expired" matches, "session expired"
    // does not.
    const std::string lowered = base::ascii_lower(text);
    return (contains(lowered, "device_code") || contains(lowered, "device code")) &&
           (contains(lowered, "expired") || contains(lowered, "invalid"));
}

bool is_authorization_pending(std::string_view text) {
    // Timeouts count as pending too, so a check that ran out of time keeps the dialog waiting.
    // Lowering touches ASCII alone and leaves the Chinese entries comparable.
    static constexpr std::array<std::string_view, 11> kWords{"authorization_pending",
                                                             "still pending",
                                                             "still waiting",
                                                             "waiting for browser authorization",
                                                             "waiting for login",
                                                             "wait for login",
                                                             "等待登录",
                                                             "请先登录",
                                                             "请重试",
                                                             "timed out",
                                                             "timeout"};
    return contains_any(base::ascii_lower(text), kWords);
}

std::string checklogin_status_text(const std::optional<std::string>& output) {
    constexpr std::string_view kWaiting =
        "Dreamina is still waiting for browser authorization. Complete authorization in the browser and keep this "
        "dialog open.";
    const std::string trimmed = output ? base::trimmed_copy(*output) : std::string();
    if (trimmed.empty()) return std::string(kWaiting);
    // Tested before the pending words, because output such as "device_code expired: timeout"
    // matches both and waiting longer would not help. Missing or blank output has already been
    // answered as waiting.
    if (is_device_code_invalid(trimmed)) {
        return "Dreamina OAuth device_code is no longer valid. Refresh the login page and authorize again.\nLatest "
               "checklogin output:\n" +
               trimmed;
    }
    if (is_authorization_pending(trimmed)) return std::string(kWaiting) + "\nLatest checklogin output:\n" + trimmed;
    return "Dreamina checklogin returned a non-ready status:\n" + trimmed;
}

std::optional<std::string> dreamina_login_progress_detail(const fs::path& workspace,
                                                          const std::optional<std::string>& note) {
    std::optional<std::string> detail = progress_without_note(workspace);
    const std::string extra = note ? base::trimmed_copy(*note) : std::string();
    if (extra.empty()) return detail;
    if (!detail) return extra;
    // A note that the detail already quotes is not repeated, as when both come from the same log
    // lines.
    if (contains(*detail, extra)) return detail;
    if (!base::is_blank(*detail)) *detail += "\n\n";
    *detail += extra;
    return detail;
}

std::string qr_render_timeout_text(const std::optional<std::string>& detail) {
    if (detail) return *detail;
    return "Dreamina did not render a login QR code in time. Please retry to refresh the QR code.";
}

}  // namespace quorvane::dreamina
