/*
 * Sends POST requests through the curl program and turns its exit, its standard output and its
 * files into answers or errors. The two JSON entry points build their arguments and share
 * run_json, while the multipart one runs the same kind of sequence itself and also parses the
 * JSON. The order is fixed: create the files, run curl, check the size limit and the exit, then
 * take the status and the body. Errors carry how far the request got: unsent before curl runs,
 * unanswered once it may have left, answered with the status once one is known.
 */
#include "ai/providers/kit/curl_runs.hpp"

#include <algorithm>
#include <cerrno>

#include <sys/stat.h>

#include "ai/providers/kit/request_helpers.hpp"
#include "ai/providers/kit/request_id.hpp"
#include "base/result.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "base/worker_pool.hpp"
#include "codec/in_place.hpp"
#include "codec/kept.hpp"
#include "codec/utf8.hpp"
#include "codec/value.hpp"
#include "file/file_system.hpp"
#include "file/regular_file_read.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "net/curl_answer.hpp"
#include "net/curl_transport.hpp"
#include "net/endpoint_origin.hpp"
#include "net/exchange.hpp"
#include "net/redaction.hpp"
#include "process/runner.hpp"
#include "storage/path_text.hpp"

namespace quorvane::ai::kit {

namespace {

// A curl run that failed: whether its request surely never left.
AnswerFact left_or_not(const process::RunResult& ran) {
    // Doubt counts as sent: unless the run proves that nothing left, the error says unanswered.
    return net::curl_request_never_left(ran) ? AnswerFact::unsent() : AnswerFact::unanswered();
}

namespace fs = std::filesystem;
using net::CurlArg;

constexpr std::string_view kNewApiTarget = log::targets::kAiProvidersNewapi;
// In seconds, so 16 minutes 40 seconds. It goes both to curl's --max-time and to the runner's own
// limit.
constexpr std::uint64_t kCompatibleMaxTime = 1000;
constexpr std::size_t kMaxHeaderBytes = std::size_t{1} << 20;

// Counted before it is read, as an answer read from a stream is.
base::Result<std::string> read_response_file(const fs::path& path, base::MemoryShare& share, std::stop_token stop) {
    // The share comes from the caller because it must outlive this call: run_json hands it on
    // together with the body it counts.
    return net::read_curl_response_file_counted(path, net::kCurlMaxFileSize, net::kCountedAnswerBytesPerByte, nullptr,
                                                share, std::move(stop));
}

// The header dump, at most 1 MiB of it; missing or unreadable is empty. Read
// on the store's lane: the core's own file, never behind a user's share.
std::string read_header_file(const fs::path& path) {
    auto bytes = base::run_blocking_off_fiber(
        [&] {
            // With keep_prefix a longer dump is cut at the limit instead of failing the read.
            return file::read_regular_file(
                path, {.refuse_final_link = false, .max_bytes = kMaxHeaderBytes, .keep_prefix = true});
        },
        base::WaitLane::Store);
    // The headers only serve to find a request id, so a failed read costs that id and not the
    // answer.
    return bytes ? std::move(*bytes) : std::string();
}

// curl's exit code when --max-filesize stopped the transfer.
constexpr int kCurlFileSizeExceeded = 63;

std::string size_limit_text(std::string_view word, std::string_view label) {
    return fmt::format("{} {} response exceeded {} bytes", word, label, net::kCurlMaxFileSize);
}

// Asked from a service's fiber: the look at the file runs off its carrier,
// on the store's lane (curl's files are the core's own, in its temporary
// folder).
bool over_size_limit(const process::RunResult& result, const fs::path& response_file) {
    // The exit code is asked first because curl can refuse an announced length before it writes
    // anything, and then the file's size would show nothing.
    if (result.end == process::RunResult::End::Exited && result.code == kCurlFileSizeExceeded) return true;
    return base::run_blocking_off_fiber(
        [&] {
            std::error_code ignored;
            // A file of exactly the limit still passes; one byte more is over.
            return file::file_size(response_file, ignored) > net::kCurlMaxFileSize;
        },
        base::WaitLane::Store);
}

// curl's output is raw bytes, so it is made valid UTF-8 before it is trimmed, parsed or put into
// an error message.
std::string trimmed_lossy(std::string_view bytes) {
    return base::trimmed_copy(base::lossy_utf8(bytes));
}

bool is_success(std::uint16_t status) {
    return status >= 200 && status <= 299;
}

// A body as text: as it is when it is UTF-8 (a large answer is not copied), else with replacements.
std::string utf8_text(std::string bytes) {
    // Returning the by-value parameter moves it, which is what spares the copy.
    if (codec::is_valid_utf8(bytes)) return bytes;
    return base::lossy_utf8(bytes);
}

std::optional<std::string> find_request_id(const std::string& headers, const std::string& body, std::uint16_t status) {
    // The header wins over the body, and it is the only source for a successful answer.
    if (auto id = net::extract_request_id_from_header_text(headers)) return id;
    // A success is not parsed for it: a large answer would be held twice.
    if (is_success(status)) return std::nullopt;
    return extract_request_id_from_error_body(body);
}

// The exit's own text; a run we had to stop says so rather than "exit status".
std::string exit_detail(const process::RunResult& result, std::string_view prefix) {
    // run_json passes "exit status " as the prefix and the multipart run an empty one; both are
    // dropped for a run that timed out or was cancelled.
    if (result.end == process::RunResult::End::TimedOut || result.end == process::RunResult::End::Cancelled)
        return result.exit_text();
    return std::string(prefix) + result.exit_text();
}

// The two JSON runs differ in their word, their files and the id they look for.
struct JsonRun {
    std::string_view word;  // "compatible" or "NewAPI"
    std::string_view file_prefix;
    // The label and the body are borrowed from the caller's request, which has to live until
    // run_json returns.
    const std::string& label;
    std::string_view body;
    // Already holds --max-time, so it must be built from the same number as max_time below.
    std::vector<CurlArg> args_before_files;  // up to and including the Content-Type header(s)
    // Without a dump, the headers of the output stay empty and no header file is made.
    bool dump_headers;
    std::uint64_t max_time;
    // When false, an oversized answer that makes curl exit with an error is reported as a
    // transport failure like any other.
    bool says_size_limit;  // an answer over the limit says so in its own words
    bool end_at_shutdown;
};

struct JsonRunOutput {
    std::uint16_t status;
    std::string body;
    std::string headers;
    // Moves along with the body into the response, so the memory stays counted while the response
    // is held.
    base::MemoryShare share;
};

// Runs one JSON exchange from payload file to body text. Any HTTP status from 100 to 999 is a
// result here, error statuses included; judging it is left to the callers.
Result<JsonRunOutput> run_json(JsonRun run, std::stop_token stop) {
    // Before curl runs, nothing can have left.
    auto failure = [&](std::string_view what, const std::string& detail) {
        // The word and label go in the middle: "Failed to persist" with "curl payload: ..." reads
        // "Failed to persist NewAPI {label} curl payload: ...".
        return std::unexpected(
            AiError::provider(fmt::format("{} {} {} {}", what, run.word, run.label, detail)).unsent());
    };
    auto dir = net::curl_temp_dir();
    if (!dir) return failure("Failed to persist", "curl payload: " + dir.error());
    net::TempFiles files;
    // The UUID keeps runs that share the temporary folder from meeting in one file.
    const fs::path request_file =
        *dir / fmt::format("nimbrella-{}-request-{}.json", run.file_prefix, base::new_uuid_v4());
    const fs::path response_file =
        *dir / fmt::format("nimbrella-{}-response-{}.txt", run.file_prefix, base::new_uuid_v4());
    std::optional<fs::path> headers_file;
    if (run.dump_headers)
        headers_file = *dir / fmt::format("nimbrella-{}-response-headers-{}.txt", run.file_prefix, base::new_uuid_v4());

    // The payload travels by file, which keeps a large body off the command line and its length
    // limit.
    if (auto written = files.create(request_file, run.body); !written)
        return failure("Failed to persist", "curl payload: " + written.error());
    // Response and header files exist (empty, ours, 0600) before curl writes
    // them, so nobody else can have made them first.
    std::vector<fs::path> outputs{response_file};
    if (headers_file) outputs.push_back(*headers_file);
    for (const fs::path& path : outputs)
        if (auto made = files.create(path, ""); !made)
            return failure("Failed to persist", "curl payload: " + made.error());

    net::CurlRunRequest curl;
    curl.args = std::move(run.args_before_files);
    // Unlike --data, --data-binary sends the file byte for byte, line breaks included.
    curl.args.push_back(CurlArg::plain("--data-binary"));
    curl.args.push_back(CurlArg::plain("@" + request_file.string()));
    if (headers_file) {
        curl.args.push_back(CurlArg::plain("-D"));
        curl.args.push_back(CurlArg::plain(headers_file->string()));
    }
    // The body goes to the file, so standard output carries nothing but the status code that -w
    // prints.
    curl.args.push_back(CurlArg::plain("-o"));
    curl.args.push_back(CurlArg::plain(response_file.string()));
    curl.args.push_back(CurlArg::plain("-w"));
    curl.args.push_back(CurlArg::plain("%{http_code}"));
    curl.max_time_secs = run.max_time;
    curl.stop = stop;
    curl.end_at_shutdown = run.end_at_shutdown;

    auto ran = net::run_curl(curl);
    // An error from run_curl itself, unlike a run that ended badly, is treated as curl never
    // having sent anything, hence unsent.
    if (!ran) return failure("Failed to execute curl for", "request: " + ran.error());
    // Has to come before the success check: the size limit's exit code is a failure too and would
    // otherwise be reported as a transport error.
    if (run.says_size_limit && over_size_limit(*ran, response_file))
        return std::unexpected(AiError::provider(size_limit_text(run.word, run.label)).unanswered());
    if (!ran->success()) {
        // curl's own error text says more than its exit code, so the exit is used only when
        // standard error is blank.
        std::string detail = trimmed_lossy(ran->stderr_bytes);
        if (detail.empty()) detail = exit_detail(*ran, "exit status ");
        return std::unexpected(
            AiError::provider(fmt::format("curl transport failed for {} {} request: {}", run.word, run.label, detail))
                .with(left_or_not(*ran)));
    }
    auto status = net::parse_curl_status(trimmed_lossy(ran->stdout_bytes));
    if (!status)
        return std::unexpected(AiError::provider(fmt::format("Failed to parse curl HTTP status for {} {} request: {}",
                                                             run.word, run.label, status.error()))
                                   .unanswered());
    base::MemoryShare share;
    auto bytes = read_response_file(response_file, share, stop);
    // The status is known by now, so even an unreadable body counts as answered.
    if (!bytes)
        return std::unexpected(AiError::provider(fmt::format("Failed to read curl response for {} {} request: {}",
                                                             run.word, run.label, bytes.error()))
                                   .answered(*status));
    // Only three-digit codes pass: 100 and 999 are accepted, 99 and 1000 are not. Such a number is
    // no real HTTP answer, so the error says unanswered.
    if (*status < 100 || *status > 999)
        return std::unexpected(
            AiError::provider(
                fmt::format("Invalid curl HTTP status for {} {} request: invalid status code", run.word, run.label))
                .unanswered());
    JsonRunOutput output{*status, utf8_text(std::move(*bytes)), {}, std::move(share)};
    if (headers_file) output.headers = base::lossy_utf8(read_header_file(*headers_file));
    return output;
}

std::vector<CurlArg> common_head(std::uint64_t max_time, const std::string& url) {
    // -s hides the progress meter and -S keeps error messages, which the failure texts take from
    // standard error. The 30 seconds cover connecting only and count towards max_time.
    return {CurlArg::plain("-sS"), CurlArg::plain("--http1.1"),  CurlArg::plain("--connect-timeout"),
            CurlArg::plain("30"),  CurlArg::plain("--max-time"), CurlArg::plain(std::to_string(max_time)),
            CurlArg::plain("-X"),  CurlArg::plain("POST"),       CurlArg::url(url)};
}

// For headers without secrets only, as these become plain arguments; a key has to go through
// CurlArg::secret_header.
void header(std::vector<CurlArg>& args, std::string line) {
    args.push_back(CurlArg::plain("-H"));
    args.push_back(CurlArg::plain(std::move(line)));
}

}  // namespace

// Returns the answer whatever its HTTP status, so a 404 or 500 arrives as a response and not as an
// error. No header dump is asked for, and so no request id is looked up.
Result<CurlHttpResponse> run_compatible_curl_request(CompatibleCurlRequest request, std::stop_token stop) {
    std::vector<CurlArg> args = common_head(kCompatibleMaxTime, request.url);
    header(args, "Accept: application/json");
    header(args, "Content-Type: application/json");
    // Safety: the key goes to curl's config file, never its command line.
    if (request.api_format == CompatibleApiFormat::GeminiGenerateContent)
        args.push_back(CurlArg::secret_header("x-goog-api-key: " + request.api_key));
    else
        args.push_back(CurlArg::secret_header("Authorization: Bearer " + request.api_key));
    // Filled by position: the first false is dump_headers, the second says_size_limit.
    auto output = run_json({"compatible", "compatible", request.label, request.body, std::move(args), false,
                            kCompatibleMaxTime, false, request.end_at_shutdown},
                           stop);
    RETURN_IF_ERROR(output);
    return CurlHttpResponse{output->status, std::move(output->body), std::move(output->share)};
}

// Differs from the compatible run in dumping the headers for the request id, in naming the size
// limit in its error and in leaving end_at_shutdown off. The time limit comes from the request.
Result<NewApiCurlJsonResponse> run_newapi_curl_json_request(NewApiCurlJsonRequest request, std::stop_token stop) {
    std::vector<CurlArg> args = common_head(request.max_time_secs, request.url);
    args.push_back(CurlArg::secret_header("Authorization: Bearer " + request.api_key));
    header(args, "Content-Type: application/json");
    auto output = run_json(
        {"NewAPI", "newapi", request.label, request.body, std::move(args), true, request.max_time_secs, true, false},
        stop);
    RETURN_IF_ERROR(output);
    // Must run before the return below, which moves the body away.
    auto id = find_request_id(output->headers, output->body, output->status);
    return NewApiCurlJsonResponse{output->status, std::move(output->body), std::move(id), std::move(output->share)};
}

// Sends text fields and files as one form and returns the parsed JSON. Unlike the JSON runs, it
// turns any status outside 200 to 299 into an error, with the request id added to the message.
Result<codec::Json> run_newapi_curl_multipart_request(const NewApiCurlMultipartRequest& request, std::stop_token stop) {
    const std::string& label = request.label;
    // Once curl ran, the request may have left.
    auto fail = [&](std::string message) {
        return std::unexpected(AiError::provider(std::move(message)).unanswered());
    };
    // For every failure up to and including curl not starting.
    auto fail_unsent = [&](std::string message) {
        return std::unexpected(AiError::provider(std::move(message)).unsent());
    };
    auto dir = net::curl_temp_dir();
    if (!dir) return fail_unsent(fmt::format("Failed to persist NewAPI {} multipart file: {}", label, dir.error()));
    net::TempFiles files;
    const fs::path response_file = *dir / ("nimbrella-newapi-multipart-response-" + base::new_uuid_v4() + ".txt");
    const fs::path headers_file =
        *dir / ("nimbrella-newapi-multipart-response-headers-" + base::new_uuid_v4() + ".txt");

    std::vector<CurlArg> args = common_head(request.max_time_secs, request.url);
    // Safety: both key headers go to curl's config file, never its command line.
    args.push_back(CurlArg::secret_header("Authorization: Bearer " + request.api_key));
    header(args, "Accept: application/json");
    args.push_back(CurlArg::secret_header("X-API-Key: " + request.api_key));
    header(args, "X-Banana-Client: " + std::string(kBananaClient));
    for (const auto& [name, value] : request.text_fields) {
        // --form-string takes the value literally; with --form, a value starting with "@" or "<"
        // would be read as a file name.
        args.push_back(CurlArg::plain("--form-string"));
        args.push_back(CurlArg::plain(name + "=" + value));
    }
    for (std::size_t i = 0; i < request.file_parts.size(); ++i) {
        const MultipartFilePart& part = request.file_parts[i];
        // The extension becomes part of a file name: nothing that could leave the folder.
        bool plain_extension = std::ranges::all_of(part.extension, [](char c) {
            // Plain ASCII ranges, independent of the locale: "png" passes, while "../x" fails on
            // its first character. An empty extension passes as well and leaves a name ending in a
            // dot.
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        });
        if (!plain_extension)
            return fail_unsent(
                fmt::format("Failed to persist NewAPI {} multipart file: invalid file extension", label));
        // The number counts from 1, so the first part's file ends in "-1." and its extension.
        const fs::path path =
            *dir / fmt::format("nimbrella-newapi-multipart-{}-{}.{}", base::new_uuid_v4(), i + 1, part.extension);
        if (auto written = files.create(path, part.bytes); !written)
            return fail_unsent(fmt::format("Failed to persist NewAPI {} multipart file: {}", label, written.error()));
        // The type the HTTP client's form gives the part, not one curl guesses
        // from the temporary name.
        args.push_back(CurlArg::plain("--form"));
        args.push_back(CurlArg::plain(fmt::format("{}=@{};type={}", part.field_name, path.string(),
                                                  image_mime_type_for_extension(part.extension))));
    }
    // Made before curl starts, for the same reason as in run_json: the files are then already ours
    // when curl opens them.
    for (const auto* path : {&response_file, &headers_file})
        if (auto made = files.create(*path, ""); !made)
            return fail_unsent(fmt::format("Failed to persist NewAPI {} multipart file: {}", label, made.error()));
    for (std::string_view arg :
         {std::string_view("-D"), std::string_view(headers_file.native()), std::string_view("-o"),
          std::string_view(response_file.native()), std::string_view("-w"), std::string_view("%{http_code}")})
        args.push_back(CurlArg::plain(std::string(arg)));

    net::CurlRunRequest curl{std::move(args), request.max_time_secs, stop};
    auto ran = net::run_curl(curl);
    if (!ran) return fail_unsent(fmt::format("Failed to run curl for NewAPI {} request: {}", label, ran.error()));
    // Checked ahead of the exit, as in run_json, so that the limit is named instead of a transport
    // failure.
    if (over_size_limit(*ran, response_file)) return fail(size_limit_text("NewAPI", label));
    if (!ran->success()) {
        std::string detail = trimmed_lossy(ran->stderr_bytes);
        if (detail.empty()) detail = exit_detail(*ran, "");
        return std::unexpected(AiError::provider(fmt::format("NewAPI {} curl transport failed: {}", label, detail))
                                   .with(left_or_not(*ran)));
    }
    base::MemoryShare share;
    auto bytes = read_response_file(response_file, share, stop);
    if (!bytes)
        return fail(fmt::format("Failed to read curl response for NewAPI {} request: {}", label, bytes.error()));
    std::string body = utf8_text(std::move(*bytes));
    // A status that cannot be parsed becomes 0, which is no success, so the run ends in the error
    // below and its body is never parsed as a result.
    std::uint16_t status = net::parse_curl_status(trimmed_lossy(ran->stdout_bytes)).value_or(0);
    log::info(kNewApiTarget, "[NewAPI] {} {} -> {} via curl multipart", label,
              net::endpoint_origin_for_log(request.url), status);
    // Only the length is logged, not the body.
    log::info(kNewApiTarget, "[NewAPI] {} response bytes: {}", label, body.size());
    if (!is_success(status))
        return std::unexpected(
            AiError::provider(append_request_id_to_message(
                                  fmt::format("NewAPI {} request failed {}: {}", label, status,
                                              net::quote_body(body, request.api_key)),
                                  find_request_id(base::lossy_utf8(read_header_file(headers_file)), body, status)))
                .answered(status));
    // The kept parser is used only when the caller gave a place for it and the body is larger than
    // the threshold; a body of exactly that size is parsed the ordinary way. The size is read
    // before either branch moves the body.
    auto parsed = request.kept != nullptr && body.size() > codec::kWholeTreeTextBytes
                      ? codec::parse_json_kept_in_place(std::move(body), *request.kept)
                      : codec::parse_json_in_place(std::move(body));
    // A failed read leaves the body as it was.
    if (!parsed)
        return std::unexpected(
            AiError::provider(fmt::format("Failed to parse NewAPI {} response: {}. Response was: {}", label,
                                          parsed.error().text(), net::quote_body(body, request.api_key)))
                .answered(status));
    return std::move(*parsed);
}

}  // namespace quorvane::ai::kit
