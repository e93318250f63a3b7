// The gpt_best_video create request sent by the curl program, for bodies too
// large to hand the HTTP client comfortably. The body goes on curl's
// standard input and the key through the curl layer's private config file,
// so neither appears on curl's command line.
#include "base/text.hpp"
#include "base/worker_pool.hpp"
#include "net/curl_answer.hpp"
#include "net/curl_transport.hpp"
#include "net/exchange.hpp"
#include "process/runner.hpp"
#include "storage/path_text.hpp"
#include "video/gpt_best/gpt_best_video.hpp"

namespace quorvane::video::gpt_best {

namespace {

using net::CurlArg;

// Whether the curl program can be started at all: only its absence lets the
// same body go out through the HTTP client instead. The runner's own lookup,
// which looks at files: never on the network fiber's carrier.
bool program_found(const std::string& program) {
    return base::run_blocking_off_fiber([&] { return process::find_program(program).has_value(); },
                                        base::WaitLane::Children);
}

base::Result<std::uint16_t> status_line(std::string_view text) {
    // Three digits at most, so a zero-padded code is refused as well.
    std::string_view digits = base::trim_unicode_white_space(text);
    auto status = net::parse_curl_status(digits);
    if (!status || digits.size() > 3 + (digits.starts_with('+') ? 1 : 0) || *status < 100 || *status > 999)
        return base::fail("Invalid video HTTP status");
    return *status;
}

}  // namespace

base::Result<VideoHttpAnswer> run_video_curl_transport(const std::string& url, const std::string& api_key,
                                                       const std::string& body, std::stop_token stop) {
    if (!program_found(std::string(net::kCurlProgram))) return base::fail(std::string(kCurlUnavailable));
    net::CurlRunRequest curl;
    for (std::string_view arg : {"-sS", "--http1.1", "--connect-timeout", "30", "--max-time", "600", "-X", "POST"})
        curl.args.push_back(CurlArg::plain(std::string(arg)));
    curl.args.push_back(CurlArg::url(url));
    for (const std::string& header :
         {std::string("Accept: application/json"), std::string("Content-Type: application/json"),
          "User-Agent: " + gpt_best_video_user_agent()}) {
        curl.args.push_back(CurlArg::plain("-H"));
        curl.args.push_back(CurlArg::plain(header));
    }
    // Safety: the key reaches curl through its private config file, never
    // its command line, which any local user can read.
    curl.args.push_back(CurlArg::secret_header("Authorization: Bearer " + api_key));
    for (std::string_view arg : {"--data-binary", "@-", "-w", "\n%{http_code}"})
        curl.args.push_back(CurlArg::plain(std::string(arg)));
    curl.stdin_bytes = body;
    curl.max_time_secs = 600;
    curl.stop = std::move(stop);
    // The answer and the status line after it; more is refused below.
    curl.stdout_cap = kVideoAnswerMaxBytes + 16;
    // Counted as it arrives, in the part of the budget task answers share.
    net::CountedOutput counted(&net::task_answer_memory(), curl.stop);
    curl.stdout_room = counted.room();

    auto ran = net::run_curl(curl);
    if (!ran) return base::fail("Failed to start video transport: " + ran.error());
    // Past the start, curl may have delivered the body: only a run that
    // never made its connection left no task behind.
    if (counted.refusal())
        return base::fail(video_create_may_have_been_taken("Failed to read video response: " + *counted.refusal()));
    if (!ran->success()) {
        std::string detail = base::trimmed_copy(base::lossy_utf8(ran->stderr_bytes));
        if (detail.empty()) detail = ran->exit_text();
        std::string text = "Video transport interrupted: " + detail;
        if (net::curl_request_never_left(*ran)) return base::fail(std::move(text));
        return base::fail(video_create_may_have_been_taken(text));
    }
    if (ran->stdin_incomplete)
        return base::fail("Failed to send video payload: the transport did not read the whole body");
    if (ran->stdout_truncated)
        return base::fail(video_create_may_have_been_taken("Failed to read video response: response larger than " +
                                                           std::to_string(kVideoAnswerMaxBytes) + " bytes"));
    std::string text = base::lossy_utf8(ran->stdout_bytes);
    const std::size_t last = text.rfind('\n');
    if (last == std::string::npos) return base::fail("Invalid video HTTP response");
    ASSIGN_OR_RETURN(std::uint16_t status, status_line(std::string_view(text).substr(last + 1)));
    text.resize(last);
    return VideoHttpAnswer{status, std::move(text), counted.take_share()};
}

}  // namespace quorvane::video::gpt_best
