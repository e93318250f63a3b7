/*
 * Sends one Seedance creation as a single curl run and turns the outcome into either a status with
 * its body text or an error. The request and the answer travel through files in a temporary
 * folder, while stdout carries just the HTTP code and stderr the reason for a failed transport.
 * Setup, run, exit check, code parsing and the read of the answer follow in that order, and the
 * first step that fails ends the call. Each error also says whether the request may have gone out,
 * which decides if it can be sent again.
 */
#include "video/seedance/seedance_curl.hpp"

#include <algorithm>
#include <array>

#include "base/text.hpp"
#include "base/uuid.hpp"
#include "net/curl_answer.hpp"
#include "net/curl_transport.hpp"
#include "net/exchange.hpp"
#include "net/service_origins.hpp"
#include "process/runner.hpp"
#include "storage/path_text.hpp"

namespace quorvane::video::seedance {

namespace {

namespace fs = std::filesystem;
using net::CurlArg;

std::string trimmed_lossy(std::string_view bytes) {
    return base::trimmed_copy(base::lossy_utf8(bytes));
}

// The flag defaults to false, so a failure that says nothing about it counts as possibly sent.
std::unexpected<SeedanceCurlError> failure(std::string text, bool nothing_sent = false) {
    return std::unexpected(SeedanceCurlError{std::move(text), nothing_sent});
}

std::string exit_status_text(const process::RunResult& ran) {
    if (ran.end == process::RunResult::End::Exited) return "exit status " + std::to_string(ran.code);
    return "exit status " + ran.exit_text();
}

}  // namespace

std::string seedance_tasks_endpoint() {
    return std::string(net::service_origin::volcengine_ark.origin) + "/api/v3/contents/generations/tasks";
}

// An HTTP error is still a value here: `--fail` is not among the arguments, so a 429 comes back as
// a response with its body for the caller to judge.
base::Expected<SeedanceCurlResponse, SeedanceCurlError> run_seedance_curl_request(const std::string& api_key,
                                                                                  const std::string& body,
                                                                                  std::stop_token stop) {
    // Safety: the request and response files live in a private folder of
    // this run, are created 0600 and exclusively, and go with the folder on
    // every path.
    auto folder = net::TempFolder::create("seedance-");
    if (!folder) return failure("Failed to persist Seedance curl payload: " + folder.error(), true);
    net::TempFiles files;
    const fs::path request_file = folder->path() / ("nimbrella-seedance-request-" + base::new_uuid_v4() + ".json");
    const fs::path response_file = folder->path() / ("nimbrella-seedance-response-" + base::new_uuid_v4() + ".txt");
    if (auto written = files.create(request_file, body); !written)
        return failure("Failed to persist Seedance curl payload: " + written.error(), true);
    // Made empty beforehand so that curl's `-o` writes into a file that already has its restricted
    // mode.
    if (auto made = files.create(response_file, ""); !made)
        return failure("Failed to persist Seedance curl payload: " + made.error(), true);

    net::CurlRunRequest curl;
    // `--connect-timeout` bounds the connection phase alone, to 30 seconds; `--max-time` bounds
    // the whole transfer.
    for (std::string_view arg : {"-sS", "--http1.1", "--connect-timeout", "30", "--max-time"})
        curl.args.push_back(CurlArg::plain(std::string(arg)));
    curl.args.push_back(CurlArg::plain(std::to_string(kSeedanceCurlMaxTimeSecs)));
    curl.args.push_back(CurlArg::plain("-X"));
    curl.args.push_back(CurlArg::plain("POST"));
    curl.args.push_back(CurlArg::url(seedance_tasks_endpoint()));
    for (std::string_view header : {"Accept: application/json", "Content-Type: application/json"}) {
        curl.args.push_back(CurlArg::plain("-H"));
        curl.args.push_back(CurlArg::plain(std::string(header)));
    }
    // Safety: the key reaches curl through its private config file, never
    // its command line, which any local user can read.
    curl.args.push_back(CurlArg::secret_header("Authorization: Bearer " + api_key));
    // `--data-binary` sends the file's bytes unchanged, where plain `--data` would drop its line
    // breaks. Since `-o` takes the body away, `-w` leaves the code alone on stdout.
    for (const std::string& arg : {std::string("--data-binary"), "@" + request_file.string(), std::string("-o"),
                                   response_file.string(), std::string("-w"), std::string("%{http_code}")})
        curl.args.push_back(CurlArg::plain(arg));
    curl.max_time_secs = kSeedanceCurlMaxTimeSecs;
    // `stop` is moved from here on, so the read below uses `curl.stop`.
    curl.stop = std::move(stop);

    auto ran = net::run_curl(curl);
    if (!ran) return failure("Failed to execute curl for Seedance request: " + ran.error(), true);
    if (!ran->success()) {
        // A failed exit can also come after the request went out, for example on a timeout while
        // waiting for the answer, so the run itself has to settle the flag.
        const bool nothing_sent = net::curl_request_never_left(*ran);
        std::string detail = trimmed_lossy(ran->stderr_bytes);
        if (detail.empty()) detail = exit_status_text(*ran);
        return failure("curl transport failed for Seedance request: " + detail, nothing_sent);
    }
    // From here on curl has finished its exchange and a task may exist, so the errors below keep
    // `nothing_sent` false.
    auto status = net::parse_curl_status(trimmed_lossy(ran->stdout_bytes));
    if (!status) return failure("Failed to parse Seedance curl HTTP status: " + status.error());
    // Counted from its size before it is read, until it is turned into text.
    base::MemoryShare share;
    auto bytes =
        net::read_curl_response_file_counted(response_file, kSeedanceMaxResponseBytes, net::kCountedAnswerBytesPerByte,
                                             &net::task_answer_memory(), share, curl.stop);
    if (!bytes) return failure("Failed to read Seedance curl response: " + bytes.error());
    // Codes have three digits: 99 and 1000 are refused, 100 and 999 pass.
    if (*status < 100 || *status > 999) return failure("Invalid Seedance curl HTTP status: " + std::to_string(*status));
    return SeedanceCurlResponse{*status, base::lossy_utf8(*bytes)};
}

}  // namespace quorvane::video::seedance
