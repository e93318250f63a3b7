/*
 * Creates image tasks, polls them and runs chats for an image-task provider passed in by the
 * caller. A creation sends either JSON or a multipart form built from the same fields and yields a
 * task id; that id becomes a status URL, and each poll of it gives an image, an error or nothing
 * yet. The blocking wait and the single job query share one poll function, so both judge an answer
 * alike. No state is kept between calls: the key, client and base URL are asked of the provider
 * each time.
 */
#include "ai/providers/zhenzhen/zhenzhen_tasks.hpp"

#include <algorithm>
#include <array>
#include <span>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ai/compatible_config.hpp"
#include "ai/provider_error_texts.hpp"
#include "ai/providers/alibaba/alibaba_provider.hpp"
#include "ai/providers/async_image/image_task_request.hpp"
#include "ai/providers/async_image/reference_bytes.hpp"
#include "ai/providers/async_image/task_exchange.hpp"
#include "ai/providers/kit/exchange.hpp"
#include "ai/providers/kit/request_helpers.hpp"
#include "base/percent.hpp"
#include "base/text.hpp"
#include "codec/codec.hpp"
#include "codec/json_pointer.hpp"
#include "image/remote_fetch.hpp"
#include "log/log.hpp"
#include "net/endpoint_origin.hpp"
#include "process/shutdown.hpp"
#include "storage/path_text.hpp"

namespace quorvane::ai::zhenzhen {

namespace {

constexpr std::string_view kGenerationsPath = "/v1/images/generations?async=true";
constexpr std::string_view kEditsPath = "/v1/images/edits?async=true";
constexpr std::string_view kTasksPath = "/v1/images/tasks/";

// Both lists are in upper case because read_zhenzhen_task_status raises the word before it is
// compared. A word in neither list counts as still running, so a new final state must be added
// here or the wait goes on until its poll limit.
constexpr std::array<std::string_view, 4> kFinishedWords{"DONE", "SUCCESS", "SUCCEEDED", "COMPLETED"};
constexpr std::array<std::string_view, 4> kFailedWords{"ERROR", "FAILED", "FAILURE", "CANCELLED"};

bool is_one_of(std::string_view word, std::span<const std::string_view> words) {
    return std::ranges::find(words, word) != words.end();
}

// Sets no Content-Type, because that depends on the body. The JSON callers add theirs; the edit
// adds none, as a multipart type must name a boundary that is not known here.
net::HttpRequest authorized_request(std::string method, std::string url, std::string_view key) {
    net::HttpRequest request;
    request.method = std::move(method);
    request.url = std::move(url);
    request.header("Authorization", fmt::format("Bearer {}", key)).header("Accept", "application/json");
    return request;
}

// The generation and edit tables share the error reader and differ in their texts and in the error
// for a missing task id, so a failure shows which of the two requests it came from.
const async_image::CreationWords kGenerationWords{kZhenzhenLogTarget,
                                                  "[Zhenzhen API]",
                                                  "Zhenzhen request failed",
                                                  "Failed to parse Zhenzhen response",
                                                  extract_zhenzhen_error_message,
                                                  zhenzhen_missing_generation_task_id_error};
const async_image::CreationWords kEditWords{kZhenzhenLogTarget,
                                            "[Zhenzhen API]",
                                            "Zhenzhen edit request failed",
                                            "Failed to parse Zhenzhen edit response",
                                            extract_zhenzhen_error_message,
                                            zhenzhen_missing_edit_task_id_error};

const async_image::StatusWords kStatusWords{kZhenzhenLogTarget, "[Zhenzhen API] Task status response",
                                            "Zhenzhen task status request failed",
                                            "Failed to parse Zhenzhen task status response"};

// The id "a/b" gives a URL ending in "/v1/images/tasks/a%2Fb".
std::string zhenzhen_task_url(const async_image::ImageTaskProvider& provider, std::string_view task_id) {
    // One path segment: an id with "/", "?" or ".." must not move the
    // authenticated poll to another path.
    return provider.base_url() + std::string(kTasksPath) + base::percent_encode_path_segment(task_id);
}

// One status request: the image, nothing while the task runs, or why it ended.
async_image::TaskPollStep poll_zhenzhen_task_once(const async_image::ImageTaskProvider& provider,
                                                  const std::string& url, const net::CancelToken& cancel) {
    // Asked for on each poll, so a long wait uses the key the provider returns at that moment.
    auto key = provider.require_api_key();
    RETURN_IF_ERROR(key);
    auto answer = async_image::read_task_status(provider.client(), authorized_request("GET", url, *key), *key,
                                                kStatusWords, cancel);
    RETURN_IF_ERROR(answer);
    const std::string& body = answer->body;
    const codec::Json* parsed = &answer->value;
    // An image ends the wait whatever the status says.
    if (auto image = extract_zhenzhen_task_image(*parsed)) return std::move(*image);
    auto status = read_zhenzhen_task_status(*parsed);
    const std::string quoted = net::quote_body(body, *key);
    // A missing status is an error, unlike an unknown one: without the field there is nothing to
    // tell a running task from an ended one.
    if (!status)
        return std::unexpected(
            AiError::provider(
                fmt::format("Zhenzhen task status response missing status field. Response was: {}", quoted))
                .answered(kit::kSuccessAnswer));
    // The image was already looked for above, so a finished word here means there is none to come
    // and further polls would not help.
    if (is_one_of(*status, kFinishedWords))
        return std::unexpected(
            AiError::provider(
                fmt::format("Zhenzhen task completed but response did not include image data: {}", quoted))
                .answered(kit::kSuccessAnswer));
    // The service ended the task, so this is a task failure and not a provider error. Its own
    // reason is preferred; without one, a status of "failure" gives "Task failed with status
    // FAILURE".
    if (is_one_of(*status, kFailedWords)) {
        auto reason = async_image::read_failure_reason(*parsed, *key);
        return std::unexpected(
            AiError::task_failed(reason ? std::move(*reason) : fmt::format("Task failed with status {}", *status)));
    }
    // Any other word, for example "IN_PROGRESS", means the task has not ended: no image and no
    // error, so the caller may poll again.
    return std::nullopt;
}

}  // namespace

std::optional<std::string> resolve_zhenzhen_image_size_tier(std::string_view model, std::string_view size) {
    // This model gets no tier whatever the size says, so it is tested before the name's suffix.
    if (async_image::is_gpt_image_2_model(model)) return std::nullopt;
    // Trimmed and lowered only for the suffix test, so " Foo-4K " counts as carrying its own tier.
    // An aliased name such as "nano-banana-pro-4k" reaches this as "nano-banana-pro" and takes its
    // tier from the size.
    std::string lowered = base::ascii_lower(base::trim_unicode_white_space(model));
    if (lowered.ends_with("-2k") || lowered.ends_with("-4k")) return std::nullopt;
    return kit::size_tier_of(size);
}

std::optional<std::string> extract_zhenzhen_error_message(const codec::Json& answer) {
    // One list serves the task and the chat answers, and its order is the priority: an error
    // object's message comes before a task's fail reason, and a chat refusal comes last.
    return codec::first_string_at(answer, {"/error/message", "/message", "/msg", "/data/fail_reason", "/fail_reason",
                                           "/choices/0/message/refusal"});
}

std::optional<std::string> extract_zhenzhen_task_image(const codec::Json& answer) {
    // The image list may sit one, two or three "data" levels deep; {"data": {"data": [image]}} is
    // found by the second pointer. Only the first entry of a list is looked at.
    return async_image::task_image_at(answer, {"/data/0", "/data/data/0", "/data/data/data/0"});
}

std::optional<std::string> read_zhenzhen_task_status(const codec::Json& answer) {
    // The outer status wins over the one inside "data" when an answer has both.
    auto status = codec::first_string_at(answer, {"/status", "/data/status"});
    if (!status) return std::nullopt;
    return base::ascii_upper(*status);
}

Result<std::string> submit_zhenzhen_image_task(const async_image::ImageTaskProvider& provider,
                                               const GenerateRequestDto& request, std::string_view upstream_model,
                                               bool has_images) {
    auto key = provider.require_api_key();
    RETURN_IF_ERROR(key);
    // Both branches below use these fields, as a JSON text or as form fields, so a change to them
    // reaches generations and edits alike.
    async_image::ImageTaskFields fields = async_image::image_task_fields(
        request, std::string(upstream_model), resolve_zhenzhen_image_size_tier(upstream_model, request.size));

    if (!has_images) {
        const std::string url = provider.base_url() + std::string(kGenerationsPath);
        log::info(kZhenzhenLogTarget, "[Zhenzhen API] Async generations URL: {}, model: {}, size: {}, aspect_ratio: {}",
                  net::endpoint_origin_for_log(url), upstream_model, request.size, request.aspect_ratio);
        net::HttpRequest post = authorized_request("POST", url, *key);
        post.header("Content-Type", "application/json");
        post.body = codec::to_text(fields);
        return async_image::create_task(provider.client(), post, *key, kGenerationWords);
    }

    // Declared outside the builder because the log line after it reports them.
    std::vector<std::string> descriptions;
    std::uint64_t total_bytes = 0;
    std::size_t n = 0;
    // None of the references waits for room while earlier ones hold theirs.
    auto edit_form = kit::build_references_together(
        process::stop_token(), base::memory_wait_deadline(), [&]() -> Result<net::StreamedForm> {
            net::StreamedForm form;
            // The text fields go in before the images, with the model first. Their null second
            // member marks a part that has no reference behind it.
            for (net::MultipartPart& field :
                 async_image::image_task_form_fields(fields, async_image::FormOrder::ModelFirst))
                form.parts.push_back({std::move(field), nullptr});
            // Start from nothing on each run of this lambda. If it ran twice over two images
            // without this, the log would report four and the byte total would double.
            descriptions.clear();
            total_bytes = 0;
            n = 0;
            // Dereferenced without a test: has_images may be true only when the request holds a
            // reference list.
            for (const std::string& reference : *request.reference_images) {
                // Raised before the read, so the error names the position counted from one: a bad
                // third reference gives "Failed to read image 3".
                ++n;
                // A file is read as the body goes out, never held whole here.
                auto part = zhenzhen_reference_part(reference);
                if (!part)
                    return std::unexpected(
                        AiError::invalid_request(fmt::format("Failed to read image {}: {}", n, part.error())));
                std::string extension = zhenzhen_reference_extension(reference);
                // Taken now, because the part is moved into the form below.
                const std::uint64_t size = (*part)->length;
                total_bytes += size;
                descriptions.push_back(fmt::format("#{}:{}:{} bytes", n, extension, size));
                // Each image uses the same field name, "image", and its file name tells them
                // apart: a second reference with extension "png" is sent as "image_2.png".
                form.parts.push_back({{"image", std::string(), fmt::format("image_{}.{}", n, extension),
                                       kit::image_mime_type_for_extension(extension)},
                                      std::move(*part)});
            }
            return form;
        });
    RETURN_IF_ERROR(edit_form);
    const std::string url = provider.base_url() + std::string(kEditsPath);
    // Logged after the build, when the count, the sizes and the descriptions are final.
    log::info(
        kZhenzhenLogTarget,
        "[Zhenzhen API] Async edits URL: {}, model: {}, size: {}, aspect_ratio: {}, images: {}, upload_bytes: {}, "
        "image_parts: {}",
        net::endpoint_origin_for_log(url), upstream_model, request.size, request.aspect_ratio, n, total_bytes,
        fmt::join(descriptions, ", "));
    net::HttpRequest post = authorized_request("POST", url, *key);
    post.body = std::move(*edit_form);
    return async_image::create_task(provider.client(), post, *key, kEditWords);
}

Result<std::string> wait_for_zhenzhen_task(const async_image::ImageTaskProvider& provider, std::string_view task_id) {
    log::info(kZhenzhenLogTarget, "[Zhenzhen API] Task ID: {}", task_id);
    // The id does not change during the wait, so the URL is built once and each poll reuses it.
    const std::string url = zhenzhen_task_url(provider, task_id);
    // Prepared ahead for poll_task to return when the polls run out. It has no answer status,
    // since no single answer caused it.
    const AiError timed_out =
        AiError::provider(fmt::format("Zhenzhen task timed out after {} retries", async_image::kMaxTaskPolls))
            .of_our_own();
    // Each poll gets a default cancel token, as this function has none from its caller; the pauses
    // use the provider's sleeper.
    return async_image::poll_task(provider.sleeper(), timed_out, kZhenzhenLogTarget, task_id,
                                  [&] { return poll_zhenzhen_task_once(provider, url, {}); });
}

Result<ResumableTaskPoll> poll_zhenzhen_task(const async_image::ImageTaskProvider& provider, std::string_view task_id,
                                             const net::CancelToken& cancel) {
    // One step without a loop or a sleep: the spacing and the number of polls are up to the
    // caller, whose token is handed to the request.
    return async_image::task_poll_of(poll_zhenzhen_task_once(provider, zhenzhen_task_url(provider, task_id), cancel));
}

Result<std::string> run_zhenzhen_chat(const async_image::ImageTaskProvider& provider, const GenerateRequestDto& request,
                                      std::string_view upstream_model) {
    auto key = provider.require_api_key();
    RETURN_IF_ERROR(key);
    // Counts the inlined references, then the body, until it is sent.
    auto text = async_image::inlined_chat_body(
        request, strip_model_provider_prefix(upstream_model), [](std::string_view trimmed) {
            // The image type is derived from the reference's extension, by the same rule as the
            // edit form's file parts.
            return kit::image_mime_type_for_extension(zhenzhen_reference_extension(trimmed));
        });
    RETURN_IF_ERROR(text);
    net::HttpRequest post = authorized_request("POST", provider.base_url() + "/v1/chat/completions", *key);
    post.header("Content-Type", "application/json");
    post.body = std::move(text->value);
    // Built once, on the first chat, and shared by later ones. The answer text is read by the
    // Alibaba provider's extractor, so a change to that function also changes this route.
    static const async_image::ChatWords words{"Zhenzhen chat request failed", "Failed to parse Zhenzhen chat response",
                                              extract_zhenzhen_error_message, alibaba::extract_text_from_response_json,
                                              zhenzhen_missing_chat_text_error};
    return async_image::run_chat(provider.client(), post, *key, words);
}

}  // namespace quorvane::ai::zhenzhen
