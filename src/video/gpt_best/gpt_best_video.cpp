/*
 * Creates, queries and downloads videos at a third-party service over HTTP. Each public command
 * hands its core function to run_gpt_best_video_request with the shared registry, the page's
 * request id and a time limit. The cores check provider, key and Base URL first, build their
 * address from one API root, and read fields from the answer by trying lists of JSON pointers.
 * Creation is the delicate part: once a request may have reached the service, a failure is worded
 * as possibly accepted, because the task may already exist and cost money.
 */
#include "video/gpt_best/gpt_best_video.hpp"

#include <array>
#include <charconv>
#include <limits>
#include <mutex>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <fmt/format.h>

#include "base/file_name.hpp"
#include "base/text.hpp"
#include "codec/codec.hpp"
#include "codec/counted_tree.hpp"
#include "codec/json_pointer.hpp"
#include "image/remote_fetch.hpp"
#include "net/body_limit.hpp"
#include "net/body_text.hpp"
#include "net/exchange.hpp"
#include "net/file_download.hpp"
#include "net/paid_create.hpp"
#include "net/redaction.hpp"
#include "net/web_url.hpp"
#include "shell/version.hpp"
#include "storage/media.hpp"
#include "storage/path_text.hpp"

namespace quorvane::video::gpt_best {

namespace {

using namespace std::string_view_literals;

// Answers come in several shapes, so a field is looked up under "/data", under "/data/data" and at
// the root. A new shape is supported by adding its pointer to the list.
constexpr std::array kStatusPointers{"/data/status"sv, "/data/data/status"sv, "/status"sv,
                                     "/data/state"sv,  "/data/data/state"sv,  "/state"sv};
constexpr std::array kModelPointers{"/data/model"sv, "/data/data/model"sv, "/model"sv};
constexpr std::array kCoverUrlPointers{"/data/cover_url"sv,  "/data/data/cover_url"sv,  "/cover_url"sv,
                                       "/data/poster_url"sv, "/data/data/poster_url"sv, "/poster_url"sv};
// Besides the nesting, the output itself varies: an object with a member, an array whose first
// element counts, or the bare address. That is why "/data/output" is listed along with pointers
// into it.
constexpr std::array kOutputUrlPointers{
    "/data/output_url"sv,
    "/data/data/output_url"sv,
    "/data/output/video_url"sv,
    "/data/data/output/video_url"sv,
    "/data/output/video_url/url"sv,
    "/data/data/output/video_url/url"sv,
    "/data/output/url"sv,
    "/data/data/output/url"sv,
    "/data/output/0/video_url"sv,
    "/data/data/output/0/video_url"sv,
    "/data/output/0/video_url/url"sv,
    "/data/data/output/0/video_url/url"sv,
    "/data/output/0/url"sv,
    "/data/data/output/0/url"sv,
    "/data/output"sv,
    "/data/data/output"sv,
    "/data/video_url"sv,
    "/data/data/video_url"sv,
    "/data/url"sv,
    "/data/data/url"sv,
    "/data/result_url"sv,
    "/data/data/result_url"sv,
    "/data/result/video_url"sv,
    "/data/data/result/video_url"sv,
    "/data/result/url"sv,
    "/data/data/result/url"sv,
    "/data/results/0/video_url"sv,
    "/data/data/results/0/video_url"sv,
    "/data/results/0/url"sv,
    "/data/data/results/0/url"sv,
    "/output_url"sv,
    "/output/video_url"sv,
    "/output/video_url/url"sv,
    "/output/url"sv,
    "/output/0/video_url"sv,
    "/output/0/video_url/url"sv,
    "/output/0/url"sv,
    "/output"sv,
    "/video_url"sv,
    "/result_url"sv,
    "/result/video_url"sv,
    "/result/url"sv,
    "/results/0/video_url"sv,
    "/results/0/url"sv,
    "/url"sv,
    "/video/url"sv,
};
// Pins the size of the list, so adding or losing a pointer stops the build until the number is
// changed too.
static_assert(kOutputUrlPointers.size() == 46);
constexpr std::array kSizePointers{"/data/size"sv, "/data/data/size"sv, "/size"sv};
// "/message" and "/msg" are also used by services for plain success texts; read_create_answer
// drops those after the lookup.
constexpr std::array kErrorMessagePointers{"/error/message"sv,
                                           "/error_msg"sv,
                                           "/errorMessage"sv,
                                           "/message"sv,
                                           "/msg"sv,
                                           "/data/error"sv,
                                           "/data/data/error"sv,
                                           "/data/error_message"sv,
                                           "/data/data/error_message"sv,
                                           "/data/fail_reason"sv,
                                           "/data/data/fail_reason"sv};
constexpr std::array kCreatedAtPointers{"/data/created_at"sv, "/data/data/created_at"sv, "/created_at"sv};
constexpr std::array kUpdatedAtPointers{"/data/updated_at"sv, "/data/data/updated_at"sv, "/updated_at"sv};

constexpr std::array kCreateTaskIdPointers{"/task_id"sv,          "/data/task_id"sv,         "/taskId"sv,
                                           "/data/taskId"sv,      "/data/request_id"sv,      "/data/data/task_id"sv,
                                           "/data/data/taskId"sv, "/data/data/request_id"sv, "/request_id"sv};
// Kept apart from the task id pointers because a bare "id" is reported as the response id and
// stands in for the task id only when none of those matched.
constexpr std::array kCreateResponseIdPointers{"/data/data/id"sv, "/data/id"sv, "/id"sv};
constexpr std::array kCreateSecondsPointers{"/data/seconds"sv, "/data/data/seconds"sv, "/seconds"sv};
// Unlike an answer to creation, a query answer may give the length under "/video/duration" as
// well.
constexpr std::array kQuerySecondsPointers{"/data/seconds"sv, "/data/data/seconds"sv, "/seconds"sv,
                                           "/video/duration"sv};
constexpr std::array kQueryProgressPointers{"/data/progress"sv, "/data/data/progress"sv, "/progress"sv};

// A ratio from the page is sent on only when it is one of these, compared exactly after trimming;
// otherwise the size decides.
constexpr std::array kRatios{"1:1"sv, "3:2"sv, "2:3"sv, "16:9"sv, "9:16"sv};

constexpr std::string_view kCreateLabel = "create video task";
constexpr std::string_view kQueryLabel = "query video task";
constexpr std::string_view kContentLabel = "download video content";
constexpr std::string_view kDirectLabel = "download video output";
constexpr std::string_view kContentAccept = "video/mp4,application/octet-stream,*/*";

std::string without_trailing_slashes(std::string_view text) {
    while (text.ends_with('/')) text.remove_suffix(1);
    return std::string(text);
}

// Safety: a header value with a line break or NUL could smuggle further
// headers into the request; it is refused before anything is sent. The text
// never quotes the value, which is a secret.
base::Status check_bearer_key(std::string_view key) {
    // The explicit length of 3 puts the NUL into the searched set; built from the plain literal,
    // the view would end before it.
    if (key.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
        return base::fail("the API key holds a line break or NUL and cannot be sent as a header value");
    return {};
}

// Safety: a task id (from the page or a remote answer) is one path segment,
// whatever characters it holds.
std::string path_segment(std::string_view text) {
    // Everything outside the unreserved characters is percent-encoded, so "a/b" becomes "a%2Fb"
    // and adds no further path level.
    return boost::urls::encode(text, boost::urls::unreserved_chars);
}

// A value outside the 32-bit range becomes absent instead of wrapping: 2147483647 is kept,
// 2147483648 is dropped.
std::optional<std::int32_t> as_i32(std::optional<std::int64_t> value) {
    if (!value || *value < std::numeric_limits<std::int32_t>::min() ||
        *value > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(*value);
}

// Unicode scalar values, not bytes.
std::string first_characters(std::string_view text, std::size_t count, bool& cut) {
    std::size_t at = 0;
    std::size_t seen = 0;
    while (at < text.size() && seen < count) {
        const auto lead = static_cast<unsigned char>(text[at]);
        // The lead byte alone gives the step. With count 1, "é!" moves two bytes, keeps "é" and
        // sets `cut`.
        at += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        ++seen;
    }
    // A character truncated at the end of the text can carry the position past it; this brings it
    // back before substr is called.
    at = std::min(at, text.size());
    cut = at < text.size();
    return std::string(text.substr(0, at));
}

// The Content-Type value when it is printable ASCII (and tabs) alone.
std::optional<std::string> printable_content_type(const net::HttpResponseHead& head) {
    const std::string* value = head.header("Content-Type");
    if (value == nullptr) return std::nullopt;
    // Bytes above 0x7F are refused whether char is signed or not: they compare either below the
    // space or above '~'. DEL is above '~' as well.
    for (char c : *value)
        if (c != '\t' && (c < ' ' || c > '~')) return std::nullopt;
    return *value;
}

// Safety: an answer is read into memory only up to `cap` bytes, counted in
// the part of the memory budget task answers share while `share` is kept.
std::expected<std::string, std::string> read_capped(net::HttpStream& stream, std::size_t cap, base::MemoryShare& share,
                                                    const net::CancelToken& cancel) {
    // The read is given this guard's token instead of the caller's own, so the guard has to live
    // until the read returns.
    const net::CancelStop stop(cancel);
    auto bytes = net::read_task_answer(stream, cap, share, stop.token());
    if (bytes) return std::move(*bytes);
    // The size limit is recognised by comparing the message with the one body_over_limit makes for
    // the same cap, and is then reworded with the byte count. Other read errors keep their text.
    if (bytes.error().message == net::body_over_limit(cap).message)
        return std::unexpected("response larger than " + std::to_string(cap) + " bytes");
    return std::unexpected(std::move(bytes.error().message));
}

}  // namespace

// These spans only refer to the arrays above, which have static storage and so last as long as the
// program.
const std::span<const std::string_view> video_task_status_pointers{kStatusPointers};
const std::span<const std::string_view> video_task_model_pointers{kModelPointers};
const std::span<const std::string_view> video_task_cover_url_pointers{kCoverUrlPointers};
const std::span<const std::string_view> video_task_output_url_pointers{kOutputUrlPointers};
const std::span<const std::string_view> video_task_size_pointers{kSizePointers};
const std::span<const std::string_view> video_error_message_pointers{kErrorMessagePointers};
const std::span<const std::string_view> video_task_created_at_pointers{kCreatedAtPointers};
const std::span<const std::string_view> video_task_updated_at_pointers{kUpdatedAtPointers};

// Outer white space and ASCII case are ignored, so the served provider's id matches however the
// page capitalises it.
bool is_served_video_provider(std::string_view provider_id) {
    return base::ascii_lower(base::trim_unicode_white_space(provider_id)) == kServedVideoProvider;
}

base::Result<std::string> validate_video_base_url(std::string_view base_url) {
    std::string text = without_trailing_slashes(base::trim_unicode_white_space(base_url));
    if (text.empty()) return base::fail("Third-party video Base URL is required");
    if (!text.starts_with("http://") && !text.starts_with("https://"))
        return base::fail("Third-party video Base URL must start with http:// or https://");
    // The parser only checks the text; its normalised form is never sent.
    auto parsed = net::WebUrl::parse(text);
    if (!parsed) return base::fail("Third-party video Base URL is invalid");
    if (parsed->host().empty()) return base::fail("Third-party video Base URL must include a host");
    return text;
}

// Completes whatever part of the path the user left out, without repeating what is there. A base
// ending in "/v1" gains "/videos", one ending in "/v1/videos" stays, a full create address loses
// "/generations", and anything else gains "/v1/videos".
std::string third_party_video_api_root(std::string_view base_url) {
    std::string text = without_trailing_slashes(base_url);
    if (text.ends_with("/v1/videos/generations"))
        return text.substr(0, text.size() - std::string_view("/generations").size());
    if (text.ends_with("/v1/videos")) return text;
    if (text.ends_with("/v1")) return text + "/videos";
    return text + "/v1/videos";
}

std::string third_party_video_create_url(std::string_view base_url) {
    // A base that is already the full create address loses its "/generations" in the root and gets
    // it back here, so it comes out unchanged.
    return third_party_video_api_root(base_url) + "/generations";
}

base::Result<std::string> gpt_best_video_content_url(std::string_view base_url, std::string_view provider_id,
                                                     std::string_view task_id) {
    // The provider is checked here too, since this function can be called without going through
    // check_access.
    if (!is_served_video_provider(provider_id)) return base::fail(std::string(kVideoProviderUnavailable));
    return third_party_video_api_root(base_url) + "/" + path_segment(task_id) + "/content";
}

base::Result<net::HttpClient> build_gpt_best_video_http_client() {
    auto client = net::build_http_client_with_timeouts(net::NetworkTrafficClass::Ai, std::chrono::seconds(30),
                                                       std::chrono::seconds(600), true);
    if (!client) return base::fail("Failed to build third-party video HTTP client: " + client.error());
    return client;
}

// Returns the first usable integer in pointer order. A value that is missing, of another type,
// malformed or too large does not end the search; the next pointer is tried.
std::optional<std::int64_t> first_json_integer_at(const codec::Json& value,
                                                  std::span<const std::string_view> pointers) {
    for (std::string_view pointer : pointers) {
        const codec::Json* found = codec::json_at(value, pointer);
        if (found == nullptr) continue;
        // Tested before the signed case so that a number above the int64 maximum is skipped here
        // and never converted to a negative one.
        if (found->is_number_unsigned()) {
            const auto n = found->get<std::uint64_t>();
            if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return static_cast<std::int64_t>(n);
            continue;
        }
        if (found->is_number_integer()) return found->get<std::int64_t>();
        // Fractional numbers end up here as well: they are neither integer nor string, so they are
        // passed over and not rounded.
        if (!found->is_string()) continue;
        std::string_view digits = base::trim_unicode_white_space(found->get_ref<const std::string&>());
        const bool negative = digits.starts_with('-');
        // The sign is taken off by hand because std::from_chars accepts a minus but not a plus. "
        // +5 " therefore reads as 5, while "--5" leaves "-5" as its digits and is refused by the
        // next check.
        if (negative || digits.starts_with('+')) digits.remove_prefix(1);
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) continue;
        const std::string signed_digits = (negative ? "-" : "") + std::string(digits);
        std::int64_t parsed = 0;
        auto [end, error] = std::from_chars(signed_digits.data(), signed_digits.data() + signed_digits.size(), parsed);
        // Digits that overflow int64, such as "9223372036854775808", give an error code here and
        // the loop moves on to the next pointer.
        if (error == std::errc() && end == signed_digits.data() + signed_digits.size()) return parsed;
    }
    return std::nullopt;
}

// The error text carries both the parser's reason and a quote of the body. The key is passed along
// so that the quote can be made with it in view.
base::Result<codec::Json> parse_gpt_best_video_json(std::string_view body, std::string_view label,
                                                    std::string_view key) {
    auto parsed = codec::parse_json_counted(body);
    if (!parsed)
        return base::fail(fmt::format("Failed to parse third-party video {} response JSON: {}. Response was: {}", label,
                                      parsed.error().text(), net::quote_body(body, key)));
    return std::move(*parsed);
}

namespace {

// The service's own message, else the answer quoted short; both redacted.
std::optional<std::string> video_error_text(const codec::Json& value, std::string_view key) {
    if (auto message = codec::first_string_at(value, video_error_message_pointers))
        return net::redact_key(*message, key, net::kMinRedactedKeyBytes);
    return std::nullopt;
}

}  // namespace

std::string gpt_best_video_http_error_message(std::string_view body, std::string_view label, std::uint16_t status,
                                              std::string_view url, std::string_view key) {
    // A JSON answer is searched for the service's own message first, and that message alone is
    // returned. Only without one does the text name the status, the address and the quoted body.
    if (auto parsed = codec::parse_json_counted(body)) {
        if (auto message = video_error_text(*parsed, key)) return std::move(*message);
        return fmt::format("Third-party video {} API returned {} from {}: {}", label, net::status_with_reason(status),
                           url, net::quote_body(codec::write_json(*parsed), key));
    }
    bool cut = false;
    // Redaction runs on the whole body before it is cut to 500 characters. Cutting first could
    // split the key at the edge and leave a part that no longer matches it.
    std::string preview =
        first_characters(base::collapse_white_space(net::redact_key(body, key, net::kMinRedactedKeyBytes)), 500, cut);
    if (cut) preview += "...";
    return fmt::format(
        "Third-party video {} API returned non-JSON HTTP {} from {}. Please check the Base URL and endpoint path. "
        "Response preview: {}",
        label, net::status_with_reason(status), url, preview);
}

std::string gpt_best_video_bytes_error_message(std::string_view bytes, std::string_view label, std::uint16_t status,
                                               std::string_view key) {
    // A download answers with raw bytes that need not be UTF-8, so they are made valid text before
    // being parsed or quoted.
    const std::string text = base::lossy_utf8(bytes);
    if (auto parsed = codec::parse_json_counted(text)) {
        if (auto message = video_error_text(*parsed, key)) return std::move(*message);
        return fmt::format("Third-party video {} API returned {}: {}", label, net::status_with_reason(status),
                           net::quote_body(codec::write_json(*parsed), key));
    }
    return fmt::format("Third-party video {} API returned {}: {}", label, net::status_with_reason(status),
                       net::quote_body(text, key));
}

std::string video_extension_for_content_type(const std::optional<std::string>& content_type) {
    const std::string lower = base::ascii_lower(base::trim_unicode_white_space(content_type.value_or("")));
    // A substring search, so that parameters after the type do not matter: "video/mp4;
    // charset=binary" still gives "mp4". A missing or unknown type also ends as "mp4", so the
    // result is never empty.
    if (lower.find("video/mp4") != std::string::npos) return "mp4";
    if (lower.find("video/quicktime") != std::string::npos) return "mov";
    return "mp4";
}

// Accepts the address itself or an object holding it. A blank string, or a value that is neither
// string nor object, counts as no image and not as an error.
std::optional<std::string> reference_image_url_from_json(const codec::Json& value) {
    if (value.is_string()) {
        std::string trimmed = base::trimmed_copy(value.get_ref<const std::string&>());
        if (trimmed.empty()) return std::nullopt;
        return trimmed;
    }
    if (!value.is_object()) return std::nullopt;
    static constexpr std::array kMembers{"/url"sv, "/image"sv, "/image_url"sv};
    return codec::first_string_at(value, kMembers);
}

codec::Json build_third_party_video_request_body(std::string_view model, std::string_view prompt, std::int32_t seconds,
                                                 std::string_view size, const std::optional<std::string>& aspect_ratio,
                                                 std::string_view resolution,
                                                 const std::optional<std::string>& image_url) {
    std::string ratio = base::trimmed_copy(aspect_ratio.value_or(""));
    // An absent or unlisted ratio is derived from the size. "4:3" with "720x1280" becomes "9:16",
    // and no ratio with "1280x720" becomes "16:9", which is also the answer for any size not named
    // here.
    if (std::ranges::find(kRatios, ratio) == kRatios.end()) {
        const std::string_view trimmed_size = base::trim_unicode_white_space(size);
        if (trimmed_size == "720x1280" || trimmed_size == "1024x1792") {
            ratio = "9:16";
        } else if (trimmed_size == "1024x1024") {
            ratio = "1:1";
        } else {
            ratio = "16:9";
        }
    }
    // The value's object keeps its members in key order.
    codec::Json body = codec::Json::object();
    body["model"] = std::string(model);
    body["prompt"] = std::string(prompt);
    body["duration"] = seconds;
    body["aspect_ratio"] = ratio;
    body["resolution"] = std::string(resolution);
    // The member is left out entirely when there is no image, so the service sees no empty or null
    // reference.
    if (image_url) body["image"] = codec::Json{{"url", *image_url}};
    return body;
}

std::string gpt_best_video_user_agent() {
    return "Nimbrella/" + std::string(shell::kAppVersion);
}

namespace {

// Sends the create request once and returns any answer it could read, whatever its status; the
// caller judges the status. Failures are sorted by whether the service could already have taken
// the task.
base::Result<VideoHttpAnswer> send_gpt_best_video_create_request(const net::HttpClient& client, const std::string& url,
                                                                 const std::string& key, const std::string& body,
                                                                 const VideoWork& work) {
    net::HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.header("Accept", "application/json");
    request.header("Authorization", "Bearer " + key);
    request.header("Content-Type", "application/json");
    request.header("User-Agent", gpt_best_video_user_agent());
    request.body = body;
    auto opened = client.open(request, work.cancel);
    if (!opened) {
        std::string text = "Failed to call third-party video create task API: " + opened.error().message;
        // Only a request that never made its connection surely left nothing behind.
        if (net::request_never_left(opened.error())) return base::fail(std::move(text));
        return base::fail(video_create_may_have_been_taken(text));
    }
    base::MemoryShare share;
    auto bytes = read_capped(*opened, kVideoAnswerMaxBytes, share, work.cancel);
    if (!bytes) {
        std::string text = "Failed to read video response: " + bytes.error();
        // The status line has arrived even though the body failed, so it decides: when it may
        // stand for an accepted task, the error is worded as possibly taken.
        if (!net::status_may_hide_task(opened->status())) return base::fail(std::move(text));
        return base::fail(video_create_may_have_been_taken(text));
    }
    // The memory share moves out with the body, so the bytes stay counted in the budget for as
    // long as the caller holds the answer.
    return VideoHttpAnswer{opened->status(), net::decode_body_text(*bytes, opened->head().header("Content-Type")),
                           std::move(share)};
}

// The fields creation and query read alike from a 2xx answer.
template <class Result>
void read_task_fields(const codec::Json& value, std::span<const std::string_view> seconds_pointers, Result& result) {
    result.model = codec::first_string_at(value, video_task_model_pointers);
    result.cover_url = codec::first_string_at(value, video_task_cover_url_pointers);
    result.size = codec::first_string_at(value, video_task_size_pointers);
    // The pointer list is the caller's because creation and query look for the length in different
    // places. A length that does not fit 32 bits is reported as absent.
    result.seconds = as_i32(first_json_integer_at(value, seconds_pointers));
    result.error_message = codec::first_string_at(value, video_error_message_pointers);
    result.created_at = first_json_integer_at(value, video_task_created_at_pointers);
    result.updated_at = first_json_integer_at(value, video_task_updated_at_pointers);
}

// Only reads the answer and refuses nothing; the caller decides whether a result without a task id
// and output address is a failure.
CreateGptBestVideoTaskResult read_create_answer(const codec::Json& value) {
    CreateGptBestVideoTaskResult result;
    result.task_id = codec::first_string_at(value, kCreateTaskIdPointers);
    result.output_url = codec::first_string_at(value, video_task_output_url_pointers);
    result.response_id = codec::first_string_at(value, kCreateResponseIdPointers);
    // Services that name the task only by `id` accepted it all the same:
    // calling that a failure would make the user pay for it again.
    if (!result.task_id) result.task_id = result.response_id;
    result.status = codec::first_string_at(value, video_task_status_pointers);
    // An address without a status means the video is already there, so it is reported as done. A
    // status sent by the service is never replaced.
    if (!result.status && result.output_url) result.status = "succeeded";
    read_task_fields(value, kCreateSecondsPointers, result);
    // A "success" beside the task is no error of it.
    if (result.error_message && net::is_success_message(*result.error_message)) result.error_message.reset();
    return result;
}

// The checks every command makes first: provider, key and Base URL.
struct VideoAccess {
    // Trimmed and not empty, but not yet checked for line breaks; check_bearer_key does that
    // before the key goes into a header.
    std::string key;
    // As validate_video_base_url returns it: trimmed, with an http or https scheme and a host, and
    // without a trailing slash.
    std::string base_url;
};

// Runs without touching the network and stops at the first failure, in the order provider, key,
// address, so the user sees one problem at a time.
base::Result<VideoAccess> check_access(std::string_view provider_id, std::string_view api_key,
                                       std::string_view base_url) {
    if (!is_served_video_provider(provider_id)) return base::fail(std::string(kVideoProviderUnavailable));
    std::string key = base::trimmed_copy(api_key);
    if (key.empty()) return base::fail("Third-party video API key is required");
    ASSIGN_OR_RETURN(std::string url, validate_video_base_url(base_url));
    return VideoAccess{std::move(key), std::move(url)};
}

}  // namespace

// Everything up to the choice of transport is checked locally and fails with a plain message. From
// the sending on, each failure has to be sorted into surely refused or possibly accepted, because
// repeating an accepted creation makes a second paid task.
base::Result<CreateGptBestVideoTaskResult> create_gpt_best_video_task_core(const CreateGptBestVideoTaskPayload& payload,
                                                                           const VideoWork& work) {
    ASSIGN_OR_RETURN(VideoAccess access, check_access(payload.provider_id, payload.api_key, payload.base_url));
    const std::string model = base::trimmed_copy(payload.model);
    if (model.empty()) return base::fail("Third-party video model is required");
    const std::string prompt = base::trimmed_copy(payload.prompt);
    if (prompt.empty()) return base::fail("Third-party video prompt is required");
    if (payload.seconds < 1) return base::fail("Third-party video seconds must be greater than 0");
    const std::string size = base::trimmed_copy(payload.size);
    if (size.empty()) return base::fail("Third-party video size is required");

    std::string resolution = base::trimmed_copy(payload.resolution.value_or(""));
    // Absent and blank resolutions are treated alike, so the request body always names one.
    if (resolution.empty()) resolution = "720p";
    std::optional<std::string> image;
    if (payload.image) image = reference_image_url_from_json(*payload.image);
    const std::string body = codec::write_json(build_third_party_video_request_body(
        model, prompt, payload.seconds, size, payload.aspect_ratio, resolution, image));
    ASSIGN_OR_RETURN(net::HttpClient client, build_gpt_best_video_http_client());
    const std::string url = third_party_video_create_url(access.base_url);
    // Checked ahead of both transports, so the curl road cannot be reached with a key that the
    // header would not hold.
    if (auto checked = check_bearer_key(access.key); !checked)
        return base::fail("Failed to call third-party video create task API: " + checked.error());

    // Starting from the "curl unavailable" error lets small bodies fall straight through to the
    // HTTP client. A body of at least kVideoCurlBodyBytes goes to curl first, and the client takes
    // over only on that same error. Any other curl failure is final, since curl may have sent the
    // request and a second sending could create a second task.
    base::Result<VideoHttpAnswer> answer = base::fail(std::string(kCurlUnavailable));
    if (body.size() >= kVideoCurlBodyBytes) answer = run_video_curl_transport(url, access.key, body, work.stop);
    if (!answer && answer.error() == kCurlUnavailable)
        answer = send_gpt_best_video_create_request(client, url, access.key, body, work);
    if (!answer) return base::fail(std::move(answer.error()));

    // Whatever named no task: a 4xx, or a 2xx carrying the service's own
    // error, refused it; after any other answer the service may be making
    // (and charging for) the video.
    if (answer->status < 200 || answer->status > 299) {
        std::string text =
            gpt_best_video_http_error_message(answer->body, kCreateLabel, answer->status, url, access.key);
        if (!net::status_may_hide_task(answer->status)) return base::fail(std::move(text));
        return base::fail(video_create_may_have_been_taken(text));
    }
    auto value = parse_gpt_best_video_json(answer->body, kCreateLabel, access.key);
    // The status was a success, so an unreadable body says nothing against the task: it may exist
    // although its id is lost.
    if (!value) return base::fail(video_create_may_have_been_taken(value.error()));
    CreateGptBestVideoTaskResult result = read_create_answer(*value);
    // Either one is enough: a task id can be queried later, and an output address needs no query.
    // With neither, an error message from the service counts as a refusal, while silence leaves
    // the outcome open.
    if (!result.task_id && !result.output_url) {
        if (result.error_message)
            return base::fail(net::redact_key(*result.error_message, access.key, net::kMinRedactedKeyBytes));
        return base::fail(video_create_may_have_been_taken(
            "Third-party video create task response did not include task_id or output_url: " +
            net::quote_body(codec::write_json(*value), access.key)));
    }
    return result;
}

// Fails only when no usable answer came back: a bad input, a broken connection or read, or a
// success whose body is not JSON. A refusal by the service is returned as a result with its HTTP
// status.
base::Result<GetGptBestVideoTaskResult> query_gpt_best_video_task(const GetGptBestVideoTaskPayload& payload,
                                                                  const VideoWork& work) {
    ASSIGN_OR_RETURN(VideoAccess access, check_access(payload.provider_id, payload.api_key, payload.base_url));
    const std::string task_id = base::trimmed_copy(payload.task_id);
    if (task_id.empty()) return base::fail("Third-party video task_id is required");
    ASSIGN_OR_RETURN(net::HttpClient client, build_gpt_best_video_http_client());
    const std::string url = third_party_video_api_root(access.base_url) + "/" + path_segment(task_id);
    if (auto checked = check_bearer_key(access.key); !checked)
        return base::fail("Failed to call third-party video query task API: " + checked.error());

    net::HttpRequest request;
    request.url = url;
    request.header("Accept", "application/json");
    request.header("Authorization", "Bearer " + access.key);
    auto opened = client.open(request, work.cancel);
    if (!opened) return base::fail("Failed to call third-party video query task API: " + opened.error().message);
    // Declared in this scope so that the answer stays counted in the memory budget until the
    // function returns, while it is decoded and parsed.
    base::MemoryShare share;
    auto bytes = read_capped(*opened, kVideoAnswerMaxBytes, share, work.cancel);
    if (!bytes) return base::fail("Failed to read third-party video query video task response: " + bytes.error());
    const std::string body = net::decode_body_text(*bytes, opened->head().header("Content-Type"));

    GetGptBestVideoTaskResult result;
    // The id is the one asked for, not one read from the answer, so the page can match the result
    // even on a refusal.
    result.task_id = task_id;
    result.http_status = opened->status();
    if (!opened->head().is_success()) {
        // A refused query is an answer the page acts on, not a failed call.
        const bool retryable = result.http_status == 429 || (result.http_status >= 500 && result.http_status <= 599);
        result.retryable = retryable;
        result.status = retryable ? "retryable_error" : "failed";
        result.error_message =
            gpt_best_video_http_error_message(body, kQueryLabel, result.http_status, url, access.key);
        return result;
    }
    ASSIGN_OR_RETURN(codec::Json value, parse_gpt_best_video_json(body, kQueryLabel, access.key));
    // The page always gets a status: a successful answer without one reads "UNKNOWN", which is
    // neither success nor failure.
    result.status = codec::first_string_at(value, video_task_status_pointers).value_or("UNKNOWN");
    result.progress = as_i32(first_json_integer_at(value, kQueryProgressPointers));
    result.output_url = codec::first_string_at(value, video_task_output_url_pointers);
    read_task_fields(value, kQuerySecondsPointers, result);
    return result;
}

namespace {

// Large reads from the connection: a video runs to hundreds of MiB.
constexpr std::size_t kContentReceiveBufferBytes = std::size_t{256} << 10;

struct StoredVideo {
    std::string path;
    std::string extension;
};

// Why a GET of the video stored nothing: its own failure (another address
// may still be tried), or the media folder's (final).
struct VideoFetchFailure {
    std::string message;
    bool stored = false;  // the body came whole and the media folder failed
};

// One GET of the video, its body streamed into the media folder (at most
// 1 GiB, never held whole in memory); a run already dropped stores nothing.
std::expected<StoredVideo, VideoFetchFailure> fetch_video(const shell::AppHandle& app,
                                                          const DownloadGptBestVideoContentPayload& payload,
                                                          const net::HttpClient& client, net::HttpRequest request,
                                                          std::string_view label, std::string_view key,
                                                          const VideoWork& work) {
    // Set here so that both the service's content address and the direct address are read with the
    // large buffer.
    request.receive_buffer_bytes = kContentReceiveBufferBytes;
    auto opened = client.open(request, work.cancel);
    // `stored` stays false, so the caller may go on to the direct address after a connection
    // failure.
    if (!opened) return std::unexpected(VideoFetchFailure{opened.error().message});
    const auto read_failure = [&](std::string_view cause) {
        return std::unexpected(
            VideoFetchFailure{fmt::format("Failed to read third-party video {} response bytes: {}", label, cause)});
    };
    // Non-2xx answers are error texts: no need to hold more than any answer.
    if (!opened->head().is_success()) {
        base::MemoryShare share;
        auto bytes = read_capped(*opened, kVideoAnswerMaxBytes, share, work.cancel);
        if (!bytes) return read_failure(bytes.error());
        return std::unexpected(
            VideoFetchFailure{gpt_best_video_bytes_error_message(*bytes, label, opened->status(), key)});
    }
    // The extension is settled from the headers before any byte is read, because the media folder
    // needs it when the streaming begins.
    StoredVideo stored{{}, video_extension_for_content_type(printable_content_type(opened->head()))};
    // Carries the media folder's own message out of the callback below, whose error type can only
    // tell that the download was abandoned.
    std::optional<std::string> store_error;
    net::FileDownloadOptions download;
    download.max_bytes = kVideoContentMaxBytes;
    download.refused = net::RefusedStatuses::AllButSuccess;
    auto received = net::download_through(
        *opened, download, [&](const file::ByteProducer& produce) -> std::expected<void, file::FileError> {
            // A cancel is looked at once more after the last byte, so a body that came whole for a
            // stopped run still makes the producer report failure.
            auto path = storage::persist_media_stream(
                app, [&](const file::ByteSink& sink) { return produce(sink) && !work.cancel.cancelled(); },
                stored.extension, payload.media_context, "original");
            if (!path) {
                store_error = std::move(path.error());
                return std::unexpected(file::FileError{file::FileStep::Abandoned});
            }
            stored.path = std::move(*path);
            return {};
        });
    if (received) return stored;
    // Tested before the kind of failure, because a stop can surface as any of them. Setting
    // `stored` keeps the caller from trying the direct address for a request the user has ended.
    if (work.cancel.cancelled()) return std::unexpected(VideoFetchFailure{std::string(kVideoRequestStopped), true});
    switch (received.error().failure) {
        case net::FileDownloadFailure::TooLarge:
            return read_failure("response larger than " + std::to_string(kVideoContentMaxBytes) + " bytes");
        // The body was not at fault, so fetching it from another address would not help; the
        // failure is marked final. The fallback text covers a file failure that left no message of
        // its own.
        case net::FileDownloadFailure::File:
            return std::unexpected(
                VideoFetchFailure{store_error.value_or(std::string(storage::kMediaStreamAbandoned)), true});
        default: return read_failure(received.error().http.message);
    }
}

}  // namespace

// Tries the service's content address first when there is a task id, then the direct output
// address. The second is used only if the first failed for reasons of its own, not after a stop or
// a failure of the media folder.
base::Result<DownloadGptBestVideoContentResult> download_gpt_best_video_content_core(
    const shell::AppHandle& app, const DownloadGptBestVideoContentPayload& payload, const VideoWork& work) {
    ASSIGN_OR_RETURN(VideoAccess access, check_access(payload.provider_id, payload.api_key, payload.base_url));
    const std::string task_id = base::trimmed_copy(payload.task_id);
    std::optional<std::string> direct;
    // The scheme is matched exactly and without trimming; an address of any other form is ignored,
    // and the download then depends on the task id.
    if (payload.output_url &&
        (payload.output_url->starts_with("https://") || payload.output_url->starts_with("http://")))
        direct = *payload.output_url;
    if (!direct && task_id.empty()) return base::fail("Video source is required");
    ASSIGN_OR_RETURN(net::HttpClient client, build_gpt_best_video_http_client());

    // Starts as a failure that is not final, so without a task id the code passes the check below
    // and goes straight to the direct address.
    std::expected<StoredVideo, VideoFetchFailure> fetched = std::unexpected(VideoFetchFailure{});
    if (!task_id.empty()) {
        ASSIGN_OR_RETURN(std::string url, gpt_best_video_content_url(access.base_url, payload.provider_id, task_id));
        // Needed on this road only, since the direct request below sends no Authorization header.
        if (auto checked = check_bearer_key(access.key); !checked) return base::fail(checked.error());
        net::HttpRequest request;
        request.url = url;
        request.header("Accept", std::string(kContentAccept));
        request.header("Authorization", "Bearer " + access.key);
        fetched = fetch_video(app, payload, client, std::move(request), kContentLabel, access.key, work);
    }
    // Without a direct address, or after a final failure, the first error is what the user sees.
    // Otherwise it is dropped, and only the second attempt's error can be reported.
    if (!fetched && (!direct || fetched.error().stored)) return base::fail(std::move(fetched.error().message));
    if (!fetched) {
        // The output address may belong to another host, so the request carries no key;
        // fetch_video gets the key only to keep it out of error texts.
        net::HttpRequest request;
        request.url = *direct;
        fetched = fetch_video(app, payload, client, std::move(request), kDirectLabel, access.key, work);
        if (!fetched) return base::fail(std::move(fetched.error().message));
    }
    // The service's id is part of the name the file is saved under.
    constexpr std::string_view kNamePrefix = "third-party-video-";
    // The id gets what the fixed parts leave of the name limit: 18 bytes of prefix, the dot and a
    // three-letter extension take 22. A long id is therefore shortened while the extension stays
    // whole.
    const std::string name_id =
        base::bounded_name_part(task_id, base::kMaxFileNameBytes - kNamePrefix.size() - 1 - fetched->extension.size());
    return DownloadGptBestVideoContentResult{std::move(fetched->path),
                                             std::string(kNamePrefix) + name_id + "." + fetched->extension};
}

// Only creation passes VideoStopRoad::RunsThroughDrain; query and download take the runner's
// default. The work refers to `payload` by reference, so it must not run on after this call
// returns.
base::Result<CreateGptBestVideoTaskResult> create_gpt_best_video_task(const CreateGptBestVideoTaskPayload& payload,
                                                                      const GptBestVideoLimits& limits) {
    return run_gpt_best_video_request<CreateGptBestVideoTaskResult>(
        video_request_registry(), payload.request_id, limits.create,
        [&](const VideoWork& work) { return create_gpt_best_video_task_core(payload, work); },
        VideoStopRoad::RunsThroughDrain);
}

base::Result<GetGptBestVideoTaskResult> get_gpt_best_video_task(const GetGptBestVideoTaskPayload& payload,
                                                                const GptBestVideoLimits& limits) {
    return run_gpt_best_video_request<GetGptBestVideoTaskResult>(
        video_request_registry(), payload.request_id, limits.query,
        [&](const VideoWork& work) { return query_gpt_best_video_task(payload, work); });
}

// The app handle and the payload are captured by reference, so both have to stay valid until the
// runner is done with the work.
base::Result<DownloadGptBestVideoContentResult> download_gpt_best_video_content(
    const shell::AppHandle& app, const DownloadGptBestVideoContentPayload& payload, const GptBestVideoLimits& limits) {
    return run_gpt_best_video_request<DownloadGptBestVideoContentResult>(
        video_request_registry(), payload.request_id, limits.download,
        [&](const VideoWork& work) { return download_gpt_best_video_content_core(app, payload, work); });
}

}  // namespace quorvane::video::gpt_best
