/*
 * Builds and sends the requests behind Comfly's image tasks and chat, and reads their JSON
 * answers. A submission posts JSON or a multipart form and returns a task id; the id goes into a
 * status URL, and one status request yields an image, nothing yet, or an error. The single job
 * poll and the blocking wait share that status step, so they judge a task alike. The key is asked
 * of the provider anew for each request to Comfly.
 */
#include "ai/providers/comfly/comfly_tasks.hpp"

#include <fmt/format.h>

#include "ai/compatible_config.hpp"
#include "ai/provider_error_texts.hpp"
#include "ai/providers/async_image/image_task_request.hpp"
#include "ai/providers/async_image/reference_bytes.hpp"
#include "ai/providers/async_image/task_exchange.hpp"
#include "ai/providers/kit/exchange.hpp"
#include "ai/providers/kit/request_helpers.hpp"
#include "ai/response_text.hpp"
#include "base/percent.hpp"
#include "base/text.hpp"
#include "codec/codec.hpp"
#include "codec/json_pointer.hpp"
#include "log/log.hpp"
#include "net/endpoint_origin.hpp"
#include "process/shutdown.hpp"
#include "storage/path_text.hpp"

namespace quorvane::ai::comfly {

namespace {

// These paths are appended directly to the base URL, so each brings its own leading slash.
// kTasksPath also ends in one because the encoded id follows it.
constexpr std::string_view kGenerationsPath = "/v1/images/generations?async=true";
constexpr std::string_view kEditsPath = "/v1/images/edits?async=true";
constexpr std::string_view kTasksPath = "/v1/images/tasks/";

// The log target, error texts and error readers handed to the shared task creation. Generations
// and edits both use them, so their failures read the same.
const async_image::CreationWords kCreationWords{kComflyLogTarget,
                                                "[Comfly API]",
                                                "Comfly request failed",
                                                "Failed to parse Comfly response",
                                                kit::extract_error_message_from_response,
                                                comfly_missing_task_id_error};

// Sets no content type: the JSON posts add theirs, while the status request and the edit's form go
// without one here.
net::HttpRequest authorized_request(std::string method, std::string url, std::string_view key) {
    net::HttpRequest request;
    request.method = std::move(method);
    request.url = std::move(url);
    request.header("Authorization", fmt::format("Bearer {}", key));
    return request;
}

// Shared last step of both submissions. The id is logged only on success; an error goes back to
// the caller unchanged.
Result<std::string> create(const async_image::ImageTaskProvider& provider, const net::HttpRequest& request,
                           std::string_view key) {
    auto task_id = async_image::create_task(provider.client(), request, key, kCreationWords);
    if (task_id) log::info(kComflyLogTarget, "[Comfly API] Task ID: {}", *task_id);
    return task_id;
}

const async_image::StatusWords kStatusWords{kComflyLogTarget, "", "Comfly task status request failed",
                                            "Failed to parse task status response"};

// One status request: the image, nothing while the task runs, or why it ended.
async_image::TaskPollStep poll_comfly_task_once(const async_image::ImageTaskProvider& provider, const std::string& url,
                                                const net::CancelToken& cancel) {
    // Asked for on each poll rather than once per wait, so a failure to get the key ends the
    // polling step with that error.
    auto key = provider.require_api_key();
    RETURN_IF_ERROR(key);
    auto answer = async_image::read_task_status(provider.client(), authorized_request("GET", url, *key), *key,
                                                kStatusWords, cancel);
    RETURN_IF_ERROR(answer);
    // Points into answer, which must stay alive and in place for as long as parsed is read.
    const codec::Json* parsed = &answer->value;
    const std::string quoted = net::quote_body(answer->body, *key);
    auto status = read_comfly_task_status(*parsed);
    // An answer without a status is an error, not a running task; otherwise a wait would keep
    // polling an answer it cannot understand until its limit.
    if (!status)
        return std::unexpected(
            AiError::provider(fmt::format("Task status response missing status field. Response was: {}", quoted))
                .answered(kit::kSuccessAnswer));
    // The status was upper-cased, so "success" matches too. A successful task without an image at
    // a known place is reported as an error at once instead of being polled again.
    if (*status == "SUCCESS") {
        if (auto image = extract_comfly_task_image(*parsed)) return std::move(*image);
        return std::unexpected(comfly_task_result_missing_error(quoted).answered(kit::kSuccessAnswer));
    }
    // All three spellings end the task. Without a readable reason the message becomes "Task
    // failed: Unknown error".
    if (*status == "ERROR" || *status == "FAILED" || *status == "FAILURE") {
        auto reason = async_image::read_failure_reason(*parsed, *key);
        // A provider error by design: comfly's failed task is not the task-failed kind.
        return std::unexpected(AiError::provider(fmt::format("Task failed: {}", reason.value_or("Unknown error")))
                                   .answered(kit::kSuccessAnswer));
    }
    // Any other status, including a word not known here, counts as still running. A new final
    // status of the service must therefore be added above, or a wait would end only by its poll
    // limit.
    return std::nullopt;
}

std::string comfly_task_url(const async_image::ImageTaskProvider& provider, std::string_view task_id) {
    // One path segment: an id with "/", "?" or ".." must not move the
    // authenticated poll to another path.
    return provider.base_url() + std::string(kTasksPath) + base::percent_encode_path_segment(task_id);
}

}  // namespace

std::optional<std::string> resolve_comfly_image_size_tier(std::string_view model, std::string_view size) {
    if (async_image::is_gpt_image_2_model(model)) return std::nullopt;
    return kit::size_tier_of(size);
}

// The top-level status is looked up before the nested one, so {"data": {"status": "success"}}
// gives "SUCCESS" when no top-level string exists.
std::optional<std::string> read_comfly_task_status(const codec::Json& answer) {
    auto status = codec::first_string_at(answer, {"/status", "/data/status"});
    if (!status) return std::nullopt;
    return base::ascii_upper(*status);
}

// Looks at the first entry of the result list at two depths, since the list may sit one "data"
// level deeper. Further images of the same task are not looked at.
std::optional<std::string> extract_comfly_task_image(const codec::Json& answer) {
    return async_image::task_image_at(answer, {"/data/data/0", "/data/data/data/0"});
}

std::optional<std::string> extract_comfly_chat_text(const codec::Json& answer) {
    if (auto content = chat_message_content_text(answer)) return content;
    return codec::first_string_at(answer, {"/output_text"});
}

base::Result<kit::HeldReference> read_comfly_reference_bytes(std::string_view source) {
    return async_image::read_reference_bytes(source, kit::reference_download_client);
}

std::string comfly_file_url_to_path(std::string_view text) {
    return storage::file_url_to_local_path(text);
}

// Returns the id of the created task. When has_images is true, request.reference_images must be
// set, because the edit branch dereferences it without a check.
Result<std::string> submit_comfly_image_task(const async_image::ImageTaskProvider& provider,
                                             const GenerateRequestDto& request, std::string_view resolved_model,
                                             bool has_images) {
    // Built once for both branches, so the JSON body and the form fields describe the same model,
    // prompt and size.
    async_image::ImageTaskFields fields = async_image::image_task_fields(
        request, std::string(resolved_model), resolve_comfly_image_size_tier(resolved_model, request.size));

    if (!has_images) {
        const std::string url = provider.base_url() + std::string(kGenerationsPath);
        auto key = provider.require_api_key();
        RETURN_IF_ERROR(key);
        log::info(kComflyLogTarget, "[Comfly API] Text2Img URL: {}, model: {}, size: {}, aspect_ratio: {}",
                  net::endpoint_origin_for_log(url), resolved_model, request.size, request.aspect_ratio);
        net::HttpRequest post = authorized_request("POST", url, *key);
        post.header("Content-Type", "application/json");
        post.body = codec::to_text(fields);
        return create(provider, post, *key);
    }

    const std::string url = provider.base_url() + std::string(kEditsPath);
    // Asked for before the references are opened or downloaded, so a missing key fails without
    // that work.
    auto key = provider.require_api_key();
    RETURN_IF_ERROR(key);
    const std::vector<std::string>& references = *request.reference_images;
    log::info(kComflyLogTarget, "[Comfly API] Img2Img URL: {}, model: {}, size: {}, aspect_ratio: {}, images: {}",
              net::endpoint_origin_for_log(url), resolved_model, request.size, request.aspect_ratio, references.size());
    // None of the references waits for room while earlier ones hold theirs.
    auto edit_form = kit::build_references_together(
        process::stop_token(), base::memory_wait_deadline(), [&]() -> Result<net::StreamedForm> {
            // The form belongs to this one call: a reference that fails half way leaves no partly
            // filled form behind.
            net::StreamedForm form;
            // A text field carries its value in the part itself, hence the null source. The images
            // follow after all of these.
            for (net::MultipartPart& field :
                 async_image::image_task_form_fields(fields, async_image::FormOrder::PromptFirst))
                form.parts.push_back({std::move(field), nullptr});
            // Every image part is named "image" and only the file name tells them apart: two
            // references become image_0.png and image_1.png, in request order. The first one that
            // cannot be read ends the whole edit, and the error gives its zero-based index.
            for (std::size_t index = 0; index < references.size(); ++index) {
                // A file is read as the body goes out, never held whole here.
                auto part = async_image::reference_part(references[index], kit::reference_download_client);
                if (!part)
                    return std::unexpected(
                        AiError::invalid_request(fmt::format("Failed to read image {}: {}", index, part.error())));
                // Sent as they are, labelled PNG whatever they hold.
                form.parts.push_back(
                    {{"image", std::string(), fmt::format("image_{}.png", index), "image/png"}, std::move(*part)});
            }
            return form;
        });
    RETURN_IF_ERROR(edit_form);
    net::HttpRequest post = authorized_request("POST", url, *key);
    post.body = std::move(*edit_form);
    return create(provider, post, *key);
}

// Blocks until the task yields an image, fails or runs out of polls, pausing through the
// provider's sleeper. The URL and the timeout error are built once, before the first poll.
Result<std::string> wait_for_comfly_task(const async_image::ImageTaskProvider& provider, std::string_view task_id) {
    const std::string url = comfly_task_url(provider, task_id);
    const AiError timed_out =
        AiError::provider(fmt::format("Task timed out after {} retries", async_image::kMaxTaskPolls)).of_our_own();
    // The empty token carries no caller's cancellation, unlike poll_comfly_task, which passes on
    // the token it was given.
    return async_image::poll_task(provider.sleeper(), timed_out, kComflyLogTarget, task_id,
                                  [&] { return poll_comfly_task_once(provider, url, {}); });
}

// Makes exactly one request and never sleeps; a task that still runs arrives here as an empty
// step, and the caller decides when to ask again.
Result<ResumableTaskPoll> poll_comfly_task(const async_image::ImageTaskProvider& provider, std::string_view task_id,
                                           const net::CancelToken& cancel) {
    return async_image::task_poll_of(poll_comfly_task_once(provider, comfly_task_url(provider, task_id), cancel));
}

// Runs one chat completion and returns its text, with no task involved. Inlined references are
// labelled image/png whatever they hold, because the type callback ignores its argument.
Result<std::string> run_comfly_chat(const async_image::ImageTaskProvider& provider, const GenerateRequestDto& request,
                                    std::string_view resolved_model) {
    const std::string url = provider.base_url() + "/v1/chat/completions";
    auto key = provider.require_api_key();
    RETURN_IF_ERROR(key);
    // Counts the inlined references, then the body, until it is sent.
    auto text = async_image::inlined_chat_body(request, strip_model_provider_prefix(resolved_model),
                                               [](std::string_view) { return std::string("image/png"); });
    RETURN_IF_ERROR(text);
    net::HttpRequest post = authorized_request("POST", url, *key);
    post.header("Content-Type", "application/json");
    // Only the value is moved out. The holder stays alive until the function returns, so its count
    // still covers the body while the request is being sent.
    post.body = std::move(text->value);
    // Built on the first chat call and reused by later ones; it holds nothing that depends on the
    // request.
    static const async_image::ChatWords words{"Comfly chat request failed", "Failed to parse Comfly chat response",
                                              kit::extract_error_message_from_response, extract_comfly_chat_text,
                                              comfly_missing_chat_text_error};
    return async_image::run_chat(provider.client(), post, *key, words);
}

}  // namespace quorvane::ai::comfly
