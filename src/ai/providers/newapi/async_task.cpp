/*
 * Carries a gateway image task from the submission answer to the finished picture. The submission
 * reader either hands back a finished result or packs the task id and a JSON meta; a later poll
 * works from those two alone. One poll asks the status URL, sorts the status word into running,
 * failed or succeeded, and on success downloads the content in the same call and returns it as a
 * data URL. Both downloads go through one bounded GET helper, and the status answer's memory must
 * be given back before the content is fetched.
 */
#include "ai/providers/newapi/async_task.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "ai/providers/kit/exchange.hpp"
#include "ai/providers/kit/request_id.hpp"
#include "ai/providers/newapi/exchange.hpp"
#include "ai/providers/newapi/image_result.hpp"
#include "base/text.hpp"
#include "codec/codec.hpp"
#include "image/base64.hpp"
#include "image/remote_fetch.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "net/body_limit.hpp"
#include "net/endpoint_origin.hpp"
#include "net/exchange.hpp"
#include "net/redaction.hpp"
#include "net/web_url.hpp"

namespace quorvane::ai::newapi {
namespace {

constexpr std::string_view kTarget = log::targets::kAiProvidersNewapi;
constexpr std::size_t kErrorPreviewBytes = 1000;
constexpr std::size_t kImagePreviewBytes = 512;

// The three word lists are compared exactly, after the status was trimmed and lower-cased, so
// entries must be in lower case. A word in none of them makes the poll an error rather than a
// running task.
constexpr std::array<std::string_view, 5> kRunningWords{"queued", "running", "submitted", "processing", "in_progress"};
constexpr std::array<std::string_view, 3> kSucceededWords{"success", "succeeded", "completed"};
constexpr std::array<std::string_view, 4> kFailedWords{"error", "failed", "failure", "expired"};

bool is_one_of(std::span<const std::string_view> words, std::string_view word) {
    return std::ranges::find(words, word) != words.end();
}

using base::ascii_lower;

// A meta member that is a JSON string, or nothing.
const std::string* meta_string(const codec::Json& meta, std::string_view key) {
    // A poll without a given meta passes a default-made Json here, so the object test must come
    // before the lookup.
    if (!meta.is_object()) return nullptr;
    auto found = meta.find(std::string(key));
    if (found == meta.end() || !found->is_string()) return nullptr;
    // Points into `meta`: it holds only while that Json lives and is not changed.
    return found->get_ptr<const std::string*>();
}

AiError payload_error(const codec::CodecError& error) {
    return AiError::json(error.text());
}

// The key goes only to the gateway's own origin: a status or content URL
// that an answer names may point anywhere (a CDN, another host).
bool same_origin(std::string_view url, std::string_view endpoint_url) {
    // A URL that does not parse counts as foreign, which keeps the key out of the request.
    auto target = net::WebUrl::parse(url);
    auto endpoint = net::WebUrl::parse(endpoint_url);
    if (!target || !endpoint) return false;
    // The whole triple must match: the same host on another port, or under http instead of https,
    // is another origin and gets no key.
    return target->scheme() == endpoint->scheme() && target->host() == endpoint->host() &&
           target->port() == endpoint->port();
}

net::HttpRequest task_request(std::string url, std::string_view accept, std::string_view api_key,
                              std::string_view endpoint_url) {
    net::HttpRequest request;
    // `url` is moved from here on, so the origin test below has to read request.url.
    request.url = std::move(url);
    request.header("Accept", std::string(accept));
    if (same_origin(request.url, endpoint_url)) {
        // Both key headers are set inside this one branch; a new header that carries the key
        // belongs here too.
        request.header("Authorization", "Bearer " + std::string(api_key));
        request.header("X-API-Key", std::string(api_key));
    }
    // Set outside the branch, so a foreign host receives the client tag as well.
    request.header("X-Banana-Client", std::string(kGatewayClientTag));
    return request;
}

// Body and share belong together: letting the share go while the body is still held would leave
// that memory uncounted.
struct TaskResponse {
    net::HttpResponseHead head;
    std::string body;
    base::MemoryShare share;  // the body and what is made of it, while held
};

// Sends a GET and reads its body up to `limit` bytes, counted as it arrives
// against `pool` (the whole budget when null). Only http and https URLs are
// asked.
Result<TaskResponse> fetch(const net::HttpClient& client, const net::HttpRequest& request, std::uint64_t limit,
                           base::MemoryPool* pool, std::string_view over_limit_text, const net::CancelToken& cancel) {
    // Tested before anything is sent, so a URL with another scheme, taken from an answer, ends as
    // an error marked unsent. The text names only what endpoint_origin_for_log gives, not the full
    // URL.
    auto parsed = net::WebUrl::parse(request.url);
    if (!parsed || !parsed->is_special_http())
        return std::unexpected(AiError::provider(fmt::format("NewAPI async image task URL is not an http(s) URL: {}",
                                                             net::endpoint_origin_for_log(request.url)))
                                   .unsent());
    // Failure has two levels here: the outer result fails when there is no answer at all, while
    // the inner body result can fail although the head, and so a status, has arrived.
    net::HttpResult<net::ExchangeAnswer> answer = net::exchange_counted(client, request, cancel, limit, pool);
    RETURN_IF_ERROR_WITH(answer, AiError::network);
    auto& body = answer->body;
    if (body) return TaskResponse{std::move(answer->head), std::move(*body), std::move(answer->share)};
    // The size limit is recognised by its exact message, because the kind tested below also covers
    // the memory budget's refusal. This test has to stay first, or the caller's own wording for an
    // answer that is too long could be lost.
    if (body.error().message == net::body_over_limit(limit).message)
        return std::unexpected(AiError::provider(std::string(over_limit_text)).answered(answer->head.status));
    // The memory budget's refusal names the answer's size and the budget.
    if (body.error().kind == net::HttpErrorKind::TooLarge)
        return std::unexpected(AiError::provider(fmt::format("NewAPI async image task: {}", body.error().message))
                                   .answered(answer->head.status));
    // What remains is a body that broke off on the way, reported as a network error like a request
    // that got no answer.
    return std::unexpected(AiError::network(std::move(body.error())));
}

std::string preview(std::string_view body, std::size_t bytes) {
    // Cut before decoding, so that a download of many megabytes costs no more than its first
    // `bytes` bytes. The cut counts bytes and may split a multi-byte character at the end.
    return net::decode_body_text(body.substr(0, std::min(body.size(), bytes)), nullptr);
}

// Visible ASCII and tab only; anything else counts as no content type.
std::optional<std::string> readable_content_type(const net::HttpResponseHead& head) {
    const std::string* value = head.header("Content-Type");
    if (value == nullptr) return std::nullopt;
    const bool readable = std::ranges::all_of(*value, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte == '\t' || (byte >= 32 && byte <= 126);
    });
    // One bad byte drops the whole value; the MIME type is then decided by the leading bytes of
    // the content. An empty header value passes and is returned as an empty string.
    if (!readable) return std::nullopt;
    return *value;
}

enum class Signature { Png, Jpeg, Gif, WebP, Tiff, Dds, Bmp, Ico, Hdr, Avif, OpenExr, Qoi, Pnm, Farbfeld };

// One test on the leading bytes; with an empty `second` the lead alone decides. The rules are
// built from sv literals because some leads hold zero bytes: as a plain C string "II*\x00" would
// be measured as three bytes, not four.
struct SignatureRule {
    constexpr SignatureRule(Signature format_, std::string_view lead_, std::string_view second_ = {},
                            std::size_t second_at_ = 0)
        : format(format_), lead(lead_), second(second_), second_at(second_at_) {}
    Signature format;
    std::string_view lead;    // the first bytes
    std::string_view second;  // more bytes that must stand at `second_at`
    // Counted from the start of the content, not from the end of `lead`; without a `second` it is
    // not looked at.
    std::size_t second_at;
};

using namespace std::string_view_literals;
// In the order they are tried.
constexpr std::array kSignatures{
    SignatureRule{Signature::Png, "\x89PNG\r\n\x1a\n"sv},
    SignatureRule{Signature::Jpeg, "\xff\xd8\xff"sv},
    SignatureRule{Signature::Gif, "GIF89a"sv},
    SignatureRule{Signature::Gif, "GIF87a"sv},
    SignatureRule{Signature::WebP, "RIFF"sv, "WEBP"sv, 8},
    SignatureRule{Signature::Tiff, "MM\x00*"sv},
    SignatureRule{Signature::Tiff, "II*\x00"sv},
    SignatureRule{Signature::Dds, "DDS "sv},
    SignatureRule{Signature::Bmp, "BM"sv},
    SignatureRule{Signature::Ico, "\x00\x00\x01\x00"sv},
    SignatureRule{Signature::Hdr, "#?RADIANCE"sv},
    SignatureRule{Signature::Avif, "\x00\x00"sv, "ftypavif"sv, 4},
    SignatureRule{Signature::OpenExr, "\x76\x2f\x31\x01"sv},
    SignatureRule{Signature::Qoi, "qoif"sv},
    SignatureRule{Signature::Pnm, "P1"sv},
    SignatureRule{Signature::Pnm, "P2"sv},
    SignatureRule{Signature::Pnm, "P3"sv},
    SignatureRule{Signature::Pnm, "P4"sv},
    SignatureRule{Signature::Pnm, "P5"sv},
    SignatureRule{Signature::Pnm, "P6"sv},
    SignatureRule{Signature::Pnm, "P7"sv},
    SignatureRule{Signature::Farbfeld, "farbfeld"sv},
};

// The size test comes first because substr throws when `at` lies past the end. With "WEBP" at 8,
// content shorter than 12 bytes gives false.
bool has_at(std::string_view bytes, std::size_t at, std::string_view expected) {
    return bytes.size() >= at + expected.size() && bytes.substr(at, expected.size()) == expected;
}

// The first rule that matches wins, so a longer or stricter lead must stand before a shorter one
// that it begins with. Empty content matches nothing.
std::optional<Signature> detect_signature(std::string_view bytes) {
    for (const SignatureRule& rule : kSignatures) {
        if (!has_at(bytes, 0, rule.lead)) continue;
        // Rejects containers that share a lead: a "RIFF" file without "WEBP" at byte 8 moves on to
        // the later rules.
        if (!rule.second.empty() && !has_at(bytes, rule.second_at, rule.second)) continue;
        return rule.format;
    }
    return std::nullopt;
}

// Png has no case of its own and is answered by the default, as is each other format not listed. A
// new Signature that needs another type needs its own case.
std::string_view mime_of(Signature format) {
    switch (format) {
        case Signature::Jpeg: return "image/jpeg";
        case Signature::Gif: return "image/gif";
        case Signature::WebP: return "image/webp";
        case Signature::Bmp: return "image/bmp";
        case Signature::Avif: return "image/avif";
        default: return "image/png";
    }
}

// Header values that are accepted without a look at the bytes. Others, such as
// "application/octet-stream", leave the decision to the signature; "image/jpg" is rewritten before
// the lookup and needs no entry.
constexpr std::array<std::string_view, 6> kKnownContentTypes{"image/png", "image/gif",  "image/webp",
                                                             "image/bmp", "image/avif", "image/jpeg"};

}  // namespace

Result<ResumableTaskSubmission> read_async_image_submission(const NewApiConfig& config, codec::Json answer,
                                                            std::string_view api_key) {
    // Points into `answer`, which therefore must not be moved or changed before the id has been
    // copied out.
    const codec::Json* task_id_value = nullptr;
    // Without the configuration flag a task_id in the answer is ignored, and with the flag a
    // missing, blank or non-string one still leads to the direct reading.
    if (config.async_image_task && answer.is_object()) {
        auto found = answer.find("task_id");
        if (found != answer.end() && found->is_string() && !base::is_blank(found->get_ref<const std::string&>()))
            task_id_value = &*found;
    }
    if (task_id_value == nullptr) {
        // The only place where `answer` is moved away; the task path below still reads it.
        auto output = read_newapi_generation_answer(std::move(answer), config, api_key);
        RETURN_IF_ERROR(output);
        return ResumableTaskSubmission::completed(std::move(*output));
    }

    const std::string task_id = base::trimmed_copy(task_id_value->get_ref<const std::string&>());
    // The task id is kept whatever else the answer lacks: its status is
    // then asked at the gateway's own status URL.
    auto payload = codec::from_value<AsyncImageTaskPayload>(answer);
    if (!payload) {
        log::warn(kTarget, "[NewAPI] async image task {} answer incomplete: {}", task_id, payload.error().text());
        // An empty payload leaves status and both URLs blank, so the poll falls back to addresses
        // built from the endpoint and the task id.
        payload = AsyncImageTaskPayload{};
    }
    const std::string initial_status = base::ascii_lower_trimmed(payload->status);

    // The poll finds its values under these same key names, so a renamed key has to change on both
    // sides. Tasks already submitted may still carry the old names.
    codec::Json meta = codec::Json::object();
    meta["content_url"] = payload->content_url;
    // The poll gets no configuration, so the endpoint must travel with the task; a poll whose meta
    // lacks it refuses to run.
    meta["endpoint_url"] = config.endpoint_url;
    meta["expires_at"] = payload->expires_at;
    meta["initial_status"] = initial_status;
    meta["status_url"] = payload->status_url;
    // A failure already known now is stored as text and ends the first poll without a request.
    // Other status words, "error" and "failure" included, are left for the poll to judge.
    if (initial_status == "failed" || initial_status == "expired") {
        std::optional<std::string> reason =
            kit::extract_newapi_task_error_text(payload->error ? &*payload->error : nullptr);
        // Redacted before it is stored, because the poll later returns this text only trimmed.
        meta["initial_error"] =
            redact_api_key(reason ? *reason : async_image_task_failure_text(task_id, initial_status), api_key);
    }
    return ResumableTaskSubmission::submitted(task_id, std::move(meta));
}

std::string async_image_task_failure_text(std::string_view task_id, std::string_view status) {
    return fmt::format("NewAPI async image task {} {}", task_id, status.empty() ? "failed" : status);
}

// Does no input or output: it judges one parsed answer. Its messages may quote that answer with
// the key still inside, so the caller redacts them, as poll_async_image_task does.
Result<AsyncTaskStatus> map_async_image_task_status(const codec::Json& answer, const AsyncImageTaskPayload& payload,
                                                    const codec::Json& meta, std::string_view endpoint_url,
                                                    std::string_view task_id) {
    const std::string_view status = base::trim_unicode_white_space(payload.status);
    // A blank status is an error and not "still running", since nothing in such an answer says
    // that the task goes on.
    if (status.empty())
        return std::unexpected(
            AiError::provider("NewAPI async image task result missing status: " + codec::write_json(answer))
                .answered(kit::kSuccessAnswer));
    const std::string word = ascii_lower(status);
    // A default-made ResumableTaskPoll is the answer for a task still at work.
    if (is_one_of(kRunningWords, word)) return ResumableTaskPoll{};
    if (is_one_of(kFailedWords, word)) {
        // The reason is looked for from the most specific place outwards: the `error` member, then
        // the answer as a whole, then a built sentence such as "NewAPI async image task 42
        // expired". A failed poll thus has a message even when the gateway gives none.
        std::optional<std::string> message =
            kit::extract_newapi_task_error_text(payload.error ? &*payload.error : nullptr);
        if (!message) message = kit::extract_newapi_error_message(answer);
        if (!message) message = async_image_task_failure_text(task_id, word);
        return ResumableTaskPoll{ResumableTaskPoll::State::Failed, {}, std::move(*message)};
    }
    if (is_one_of(kSucceededWords, word)) {
        // The status answer's URL wins over the one stored at submission, as the later word on the
        // same task. If both are blank, the resolver takes the fallback: the task's status URL
        // with "/content" added.
        std::string candidate;
        if (!base::is_blank(payload.content_url))
            candidate = payload.content_url;
        else if (const std::string* stored = meta_string(meta, "content_url"))
            candidate = *stored;
        const std::string fallback = newapi_task_status_url(endpoint_url, task_id) + "/content";
        return AsyncTaskContentUrl{resolve_newapi_result_url(candidate, endpoint_url, fallback)};
    }
    return std::unexpected(AiError::provider("NewAPI async image task returned unexpected task status: " + word)
                               .answered(kit::kSuccessAnswer));
}

Result<std::string> resolve_async_task_content_mime(const std::optional<std::string>& content_type,
                                                    std::span<const std::uint8_t> bytes) {
    if (content_type) {
        // Without a ';' find gives npos and the whole value is kept. "Image/JPG; q=1" becomes
        // "Image/JPG", then "image/jpg", then "image/jpeg", and is accepted.
        const std::string_view value = std::string_view(*content_type).substr(0, content_type->find(';'));
        std::string mime = base::ascii_lower_trimmed(value);
        if (mime == "image/jpg") mime = "image/jpeg";
        if (is_one_of(kKnownContentTypes, mime)) return mime;
    }
    // Reached when the header is absent, unreadable or not a known image type; the view shares the
    // caller's bytes without a copy.
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (auto format = detect_signature(text)) return std::string(mime_of(*format));
    return std::unexpected(
        AiError::provider(
            fmt::format("NewAPI async image task content was not a recognizable image: The image format could not be "
                        "determined. Content-Type: {}. Response preview: {}",
                        content_type.value_or(""), preview(text, kImagePreviewBytes)))
            .of_our_own());
}

// Steps run in a fixed order: stored failure, endpoint, status request, mapping, then the
// download. It does not wait or repeat; a task still running is returned at once and has to be
// polled again.
Result<ResumableTaskPoll> poll_async_image_task(const net::HttpClient& client, std::string_view api_key,
                                                std::string_view task_id, const std::optional<codec::Json>& given_meta,
                                                const net::CancelToken& cancel) {
    const codec::Json meta = given_meta.value_or(codec::Json());
    if (const std::string* initial = meta_string(meta, "initial_error"); initial && !base::is_blank(*initial))
        return ResumableTaskPoll{ResumableTaskPoll::State::Failed, {}, base::trimmed_copy(*initial)};
    const std::string* endpoint_value = meta_string(meta, "endpoint_url");
    const std::string endpoint_url = endpoint_value ? base::trimmed_copy(*endpoint_value) : std::string();
    // Checked before any request, because the endpoint both builds the fallback URL and decides
    // whether the key is sent.
    if (endpoint_url.empty())
        return std::unexpected(AiError::provider("NewAPI async image task metadata missing endpoint_url").of_our_own());

    const std::string* stored_status_url = meta_string(meta, "status_url");
    // The stored URL may be absolute, relative or blank; a blank one gives the status URL built
    // from the task id.
    const std::string status_url =
        resolve_newapi_result_url(stored_status_url ? *stored_status_url : std::string(), endpoint_url,
                                  newapi_task_status_url(endpoint_url, task_id));
    // Counted against the pool for task answers, not the whole budget. The limit is 16 * 1024 *
    // 1024, so the error text reads "exceeded 16777216 bytes".
    auto status = fetch(
        client, task_request(status_url, "application/json", api_key, endpoint_url), kMaxAsyncTaskStatusBytes,
        &kit::task_answer_memory(),
        fmt::format("NewAPI async image task status response exceeded {} bytes", kMaxAsyncTaskStatusBytes), cancel);
    RETURN_IF_ERROR(status);
    const std::string status_line = net::status_with_reason(status->head.status);
    log::info(kTarget, "[NewAPI] async image task poll {} -> {}, response bytes: {}",
              net::endpoint_origin_for_log(status_url), status_line, status->body.size());
    // The quoted body is the gateway's own text and may repeat the key, hence the redaction around
    // the finished message.
    if (!status->head.is_success())
        return std::unexpected(
            AiError::provider(redact_api_key(fmt::format("NewAPI async image task status request failed {}: {}",
                                                         status_line, net::quote_body(status->body)),
                                             api_key))
                .answered(status->head.status));

    // Static, so the list is built once and shared by later polls. These are places where a
    // failure reason may stand.
    static const codec::KeptValues kStatusValues{"/error",   "/message", "/detail",
                                                 "/details", "/msg",     "/choices/0/message/refusal"};
    auto answer = kit::parse_answer(status->body, kStatusValues);
    if (!answer)
        return std::unexpected(
            AiError::provider(
                redact_api_key(fmt::format("Failed to parse NewAPI async image task response: {}. Response was: {}",
                                           answer.error().text(), net::quote_body(status->body)),
                               api_key))
                .answered(status->head.status));
    // The body is read a second time, now into the typed payload, so it must not be released
    // before this line.
    auto payload = codec::from_text<AsyncImageTaskPayload>(status->body);
    RETURN_IF_ERROR_WITH(payload, payload_error);
    auto mapped = map_async_image_task_status(*answer, *payload, meta, endpoint_url, task_id);
    if (!mapped) {
        mapped.error().message = redact_api_key(std::move(mapped.error().message), api_key);
        return std::unexpected(std::move(mapped.error()));
    }
    // Running and failed both end here; only a succeeded task goes on to the download.
    if (auto* poll = std::get_if<ResumableTaskPoll>(&*mapped)) {
        poll->message = redact_api_key(std::move(poll->message), api_key);
        return std::move(*poll);
    }

    // The other alternative has returned above, so get cannot throw.
    const std::string content_url = std::get<AsyncTaskContentUrl>(*mapped).url;
    // The status answer goes first: the content never waits for room while
    // its own poll holds a share.
    status->body = std::string();
    // Given back after the body was emptied, so that the buffer is not held uncounted.
    status->share = base::MemoryShare();
    // The content URL may lie on another host, in which case task_request leaves the key out. A
    // null pool counts the image against the whole budget, up to 512 MiB.
    auto content =
        fetch(client, task_request(content_url, "image/*, application/octet-stream", api_key, endpoint_url),
              kMaxAsyncTaskContentBytes, nullptr,
              fmt::format("NewAPI async image task content exceeded {} bytes", kMaxAsyncTaskContentBytes), cancel);
    RETURN_IF_ERROR(content);
    const std::optional<std::string> content_type = readable_content_type(content->head);
    const std::string content_line = net::status_with_reason(content->head.status);
    log::info(kTarget, "[NewAPI] async image task content {} -> {} bytes={} content_type={}",
              net::endpoint_origin_for_log(content_url), content_line, content->body.size(), content_type.value_or(""));
    if (!content->head.is_success())
        return std::unexpected(
            AiError::provider(
                redact_api_key(fmt::format("NewAPI async image task content request failed {} for {}: {}", content_line,
                                           task_id, preview(content->body, kErrorPreviewBytes)),
                               api_key))
                .answered(content->head.status));
    // Needed although the status was a success: with a known Content-Type, an empty body would
    // otherwise become a data URL without an image.
    if (content->body.empty())
        return std::unexpected(AiError::provider(fmt::format("NewAPI async image task {} content was empty", task_id))
                                   .answered(content->head.status));
    // A view into content->body, which has to stay unchanged until the encoding is done.
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(content->body.data()),
                                              content->body.size());
    auto mime = resolve_async_task_content_mime(content_type, bytes);
    RETURN_IF_ERROR(mime);
    // Written once, beside the body, within the body's share.
    std::string data_url = "data:" + *mime + ";base64,";
    // Base64 writes four characters for each started group of three bytes: 10 bytes give (10 + 2)
    // / 3 = 4 groups, so 16 characters. Reserving them avoids regrowth, which would briefly hold
    // two copies of a large text.
    data_url.reserve(data_url.size() + (bytes.size() + 2) / 3 * 4);
    image::base64_append(data_url, bytes);
    return ResumableTaskPoll{ResumableTaskPoll::State::Succeeded, std::move(data_url), {}};
}

}  // namespace quorvane::ai::newapi
