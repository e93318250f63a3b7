#include "midjourney/curl.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "base/os_error.hpp"
#include "base/text.hpp"
#include "base/worker_pool.hpp"
#include "codec/counted_tree.hpp"
#include "codec/value.hpp"
#include "file/file_ops.hpp"
#include "midjourney/prompt.hpp"
#include "net/curl_answer.hpp"
#include "net/curl_transport.hpp"
#include "net/exchange.hpp"
#include "net/redaction.hpp"
#include "net/shutdown_token.hpp"
#include "process/runner.hpp"
#include "storage/path_text.hpp"

namespace quorvane::midjourney {

namespace {

namespace fs = std::filesystem;
using net::CurlArg;

constexpr std::uint64_t kCurlMaxTimeSecs = 180;

// A request file named "{prefix}-{pid}-{ms}.{extension}" in the private
// curl folder, created exclusively; a second run in the same millisecond
// gets a counter before the extension. Removed when it goes; a removal
// that fails is told on standard error.
class RequestFile {
public:
    static base::Result<RequestFile> create(std::string_view prefix, std::string_view extension, std::string_view bytes,
                                            std::string_view write_failure, std::string_view removal_failure) {
        const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
        const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
        const std::string stem = std::string(prefix) + "-" + std::to_string(::getpid()) + "-" + std::to_string(millis);
        // The folder and the names tried touch the temporary folder: off the
        // network fiber's carrier, whose stall would hold every service call,
        // on the store's lane, never behind a user's share.
        return base::run_blocking_off_fiber(
            [&]() -> base::Result<RequestFile> {
                auto dir = net::curl_temp_dir();
                if (!dir)
                    return base::fail(std::string(write_failure) + stem + "." + std::string(extension) + ": " +
                                      dir.error());
                for (int attempt = 1;; ++attempt) {
                    const std::string suffix = attempt == 1 ? "" : "-" + std::to_string(attempt);
                    const fs::path path = *dir / (stem + suffix + "." + std::string(extension));
                    auto written = net::write_private_file(path, bytes);
                    if (written) return RequestFile(path, std::string(removal_failure));
                    if (attempt < 100 && file::entry_exists(path)) continue;
                    return base::fail(std::string(write_failure) + path.string() + ": " + written.error());
                }
            },
            base::WaitLane::Store);
    }
    RequestFile(RequestFile&& other) noexcept
        : path_(std::exchange(other.path_, {})), removal_failure_(std::move(other.removal_failure_)) {}
    RequestFile& operator=(RequestFile&&) = delete;
    ~RequestFile() {
        if (path_.empty()) return;
        auto removed =
            base::run_blocking_off_fiber([&] { return file::remove_file_if_exists(path_); }, base::WaitLane::Store);
        if (!removed)
            std::fprintf(stderr, "%s%s: %s\n", removal_failure_.c_str(), path_.c_str(), removed.error().text().c_str());
    }
    const fs::path& path() const { return path_; }

private:
    RequestFile(fs::path path, std::string removal_failure)
        : path_(std::move(path)), removal_failure_(std::move(removal_failure)) {}
    fs::path path_;
    std::string removal_failure_;
};

// The arguments both runs begin with. curl adds "--proto =http,https" itself.
std::vector<CurlArg> head_args(const std::string& url, const std::string& api_key) {
    std::vector<CurlArg> args;
    // No redirect is followed: with its POST it would send the body on to
    // wherever the answer points, the service address overrides not applied.
    for (std::string_view arg : {"--silent", "--show-error", "--max-time", "180", "--request", "POST"})
        args.push_back(CurlArg::plain(std::string(arg)));
    args.push_back(CurlArg::url(url));
    // Safety: the key goes to curl's private config file, never its command
    // line, which any local user can read.
    args.push_back(CurlArg::secret_header("Authorization: Bearer " + api_key));
    return args;
}

std::vector<CurlArg> tail_args() {
    return {CurlArg::plain("--write-out"), CurlArg::plain("\n" + std::string(kCurlStatusMarker) + "%{http_code}"),
            // A redirect may not lead to another scheme either.
            CurlArg::plain("--proto-redir"), CurlArg::plain("=http,https")};
}

base::Result<MidjourneyReply> run(const std::string& url, std::vector<CurlArg> args) {
    net::CurlRunRequest request;
    request.args = std::move(args);
    request.max_time_secs = kCurlMaxTimeSecs;
    request.stdout_cap = kMaxJsonAnswerBytes + 64;
    // Counted as it arrives and while it is parsed, in the part of the budget task answers share.
    // A create or an upload: its wait for memory ends with the paid requests.
    net::CountedOutput counted(&net::task_answer_memory(), net::paid_request_stop_token());
    request.stdout_room = counted.room();
    auto ran = net::run_curl(request);
    if (!ran) return base::fail("failed to launch curl.exe for " + url + ": " + ran.error());
    if (counted.refusal()) return base::fail("failed to read Midjourney response body: " + *counted.refusal());
    if (ran->stdout_truncated)
        return base::fail("failed to read Midjourney response body: response larger than " +
                          std::to_string(kMaxJsonAnswerBytes) + " bytes");
    const int exit_code = ran->end == process::RunResult::End::Exited ? ran->code : -1;
    return parse_midjourney_curl_output(ran->stdout_bytes, ran->stderr_bytes, exit_code);
}

// Only letters and digits reach a file name: the extension may come from a
// user's path, and curl's form syntax gives ';', ',' and quotes a meaning.
std::string safe_extension(std::string_view extension) {
    std::string_view text = base::trim_unicode_white_space(extension);
    while (text.starts_with('.')) text.remove_prefix(1);
    if (text.empty()) return "bin";
    for (char c : text)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return "bin";
    return std::string(text);
}

}  // namespace

base::Result<MidjourneyReply> parse_midjourney_curl_output(std::string_view stdout_bytes, std::string_view stderr_bytes,
                                                           int exit_code) {
    const std::string out = base::lossy_utf8(stdout_bytes);
    const std::string err = base::trimmed_copy(base::lossy_utf8(stderr_bytes));
    const std::size_t marker = out.rfind(kCurlStatusMarker);
    if (marker == std::string::npos) return base::fail("curl response missing status marker. stderr: " + err);
    const std::string body = base::trimmed_copy(std::string_view(out).substr(0, marker));
    const std::string status_text = base::trimmed_copy(std::string_view(out).substr(marker + kCurlStatusMarker.size()));
    auto status = net::parse_curl_status(status_text);
    if (!status) return base::fail("failed to parse curl http status " + status_text + ": " + status.error());
    if (exit_code != 0 && body.empty())
        return base::fail("curl request failed with exit code " + std::to_string(exit_code) + ": " + err);
    auto parsed = codec::parse_json_counted(body);
    if (!parsed)
        return base::fail("failed to parse curl response JSON: " + parsed.error().text() +
                          ". Response: " + net::quote_body(body) + ". stderr: " + err);
    return MidjourneyReply{*status, std::move(*parsed)};
}

base::Result<MidjourneyReply> run_midjourney_curl_request(const std::string& url, const std::string& api_key,
                                                          const codec::Json& body) {
    ASSIGN_OR_RETURN(RequestFile file, RequestFile::create("storyboard-mj-request", "json", codec::write_json(body),
                                                           "failed to write temp Midjourney request body ",
                                                           "failed to remove temp Midjourney request file "));
    std::vector<CurlArg> args = head_args(url, api_key);
    for (std::string arg : {std::string("--header"), std::string("Content-Type: application/json"),
                            std::string("--data-binary"), "@" + file.path().string()})
        args.push_back(CurlArg::plain(std::move(arg)));
    std::ranges::move(tail_args(), std::back_inserter(args));
    return run(url, std::move(args));
}

base::Result<MidjourneyReply> upload_midjourney_file_via_curl(const std::string& url, const std::string& api_key,
                                                              const MidjourneyUploadFile& upload) {
    ASSIGN_OR_RETURN(RequestFile file, RequestFile::create("storyboard-mj-upload", safe_extension(upload.extension),
                                                           upload.bytes, "failed to write temp upload file ",
                                                           "failed to remove temp Midjourney upload file "));
    std::vector<CurlArg> args = head_args(url, api_key);
    std::string form = "file=@" + file.path().string();
    // curl reads parameters after ';' as its own form options (one of them
    // names a file to read headers from), so only "type/subtype" goes on.
    if (auto essence = parse_mime_type(upload.mime_type)) form += ";type=" + *essence;
    args.push_back(CurlArg::plain("--form"));
    args.push_back(CurlArg::plain(std::move(form)));
    std::ranges::move(tail_args(), std::back_inserter(args));
    return run(url, std::move(args));
}

}  // namespace quorvane::midjourney
