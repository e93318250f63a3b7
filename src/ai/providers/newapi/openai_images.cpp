/*
 * Sends image requests to the gateway's images endpoints, as JSON for generations or as a
 * multipart form for edits, and decides when a failed request may be tried again in another
 * format. Control moves one way: images to chat, chat to edits or generateContent, edits to
 * generateContent. Each step needs a provider error that says the work was not taken, so that one
 * image is not made and charged for twice; the model, the references or the error text then narrow
 * the choice. References are turned into PNG parts under a memory share before a form goes out.
 */
#include "ai/providers/newapi/openai_images.hpp"

#include <fmt/format.h>

#include "ai/providers/kit/references.hpp"
#include "ai/providers/kit/request_helpers.hpp"
#include "ai/providers/kit/request_id.hpp"
#include "ai/providers/newapi/generate_content.hpp"
#include "ai/providers/newapi/model_family.hpp"
#include "ai/providers/newapi/reference_images.hpp"
#include "ai/providers/newapi/request_bodies.hpp"
#include "ai/providers/newapi/request_profile.hpp"
#include "ai/providers/newapi/text_requests.hpp"
#include "base/text.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "process/shutdown.hpp"
#include "storage/path_text.hpp"

namespace quorvane::ai::newapi {

namespace {

constexpr std::string_view kTarget = log::targets::kAiProvidersNewapi;

using Outcome = Result<codec::Json>;
using Fields = std::vector<std::pair<std::string, std::string>>;

// A missing list and an empty one both count as zero.
std::size_t reference_count(const GenerateRequestDto& request) {
    return request.reference_images ? request.reference_images->size() : 0;
}

// The form's fields; the third is "n" for the images request and
// "response_format" for the edits request, the only difference.
Fields form_fields(const GenerateRequestDto& request, const ImageRequestProfile& profile,
                   std::pair<std::string, std::string> third) {
    Fields fields{
        {"model", profile.model},
        {"prompt", build_image_prompt(request.aspect_ratio, profile, base::trim_unicode_white_space(request.prompt))},
        std::move(third)};
    // Unset profile values are left out of the form instead of being sent empty.
    auto add = [&](const char* name, const std::optional<std::string>& value) {
        if (value) fields.emplace_back(name, *value);
    };
    add("size", profile.size);
    add("image_size", profile.image_size);
    add("aspect_ratio", profile.aspect_ratio);
    add("image_backend", profile.image_backend);
    add("quality", profile.quality);
    return fields;
}

// Parts and share travel together: whoever moves the parts out must keep the share alive for as
// long as the bytes are in use.
struct PngParts {
    std::vector<kit::MultipartFilePart> parts;
    // The parts' share of the memory budget while they are held.
    base::MemoryShare share;
};

// One PNG part per reference, loaded one after another, counted while they
// are held (none waits for room while earlier ones are held); the first
// failure ends it.
Result<PngParts> png_file_parts(const GenerateRequestDto& request, std::string_view label) {
    auto built =
        kit::build_references_together(process::stop_token(), base::memory_wait_deadline(), [&]() -> Result<PngParts> {
            // Starts from empty parts and an empty share inside the callback, so a failure drops
            // the parts already built together with their share.
            PngParts out;
            // The list is dereferenced unchecked. Both routes into send_form have already made
            // sure there is at least one reference.
            for (const std::string& source : *request.reference_images) {
                auto png = load_reference_image_as_counted_png(source, out.share);
                RETURN_IF_ERROR(png);
                // The part's text is a copy of the PNG: counted while both stand.
                const std::uint64_t size = png->size();
                // Room for the copy is claimed before the copy is made, and a refusal ends the
                // request instead of waiting. With a share of 5 MB after loading a 5 MB PNG, it
                // grows to 10 MB for the copy and drops to 5 MB afterwards; a 3 MB second image
                // then takes it to 8, 11 and back to 8.
                if (!out.share.try_grow_to(out.share.bytes() + size))
                    return std::unexpected(
                        AiError::invalid_request(fmt::format("a reference image's PNG copy of {} bytes found no room "
                                                             "in the memory budget beside what is held",
                                                             size))
                            .unsent());
                out.parts.push_back({"image", std::string(png->begin(), png->end()), "png"});
                *png = {};
                out.share.shrink_to(out.share.bytes() - size);
            }
            return out;
        });
    RETURN_IF_ERROR(built);
    std::size_t total = 0;
    for (const kit::MultipartFilePart& part : built->parts) total += part.bytes.size();
    log::info(kTarget, "[NewAPI] prepared {} normalized reference images for {} upload: total_bytes={}",
              built->parts.size(), label, total);
    return built;
}

Outcome send_form(NewApiExchange gateway, const GenerateRequestDto& request, std::string url,
                  const std::string& api_key, Fields fields, std::string_view label) {
    // The parts' share lasts until the request is done.
    auto parts = png_file_parts(request, label);
    // A reference that cannot be prepared ends the request here, before the form is sent.
    RETURN_IF_ERROR(parts);
    // Only the part list is moved out; the share stays in the local result until the call returns.
    return send_newapi_multipart_request(gateway.client,
                                         {std::move(url), api_key, std::move(fields), std::move(parts->parts),
                                          std::string(label), image_time_budget_secs(request.size)},
                                         gateway.options);
}

}  // namespace

// On success the value tells the caller which endpoint to use: true for edits, false for
// generations. Only two ids have a rule of their own; "grok-imagine-image-2.0", like any other
// model, works with or without references.
Result<bool> check_grok_reference_images(std::string_view model, std::size_t count) {
    const std::string lowered = base::ascii_lower_trimmed(model);
    if (lowered == "grok-imagine-image-quality" && count > 0)
        return std::unexpected(AiError::invalid_request("grok-imagine-image-quality does not accept reference images"));
    if (lowered == "grok-imagine-image" && count == 0)
        return std::unexpected(AiError::invalid_request("grok-imagine-image requires at least one reference image"));
    return count > 0;
}

Outcome send_openai_images_request(NewApiExchange gateway, const GenerateRequestDto& request,
                                   const NewApiConfig& config, const std::string& api_key) {
    auto with_references = check_grok_reference_images(config.request_model, reference_count(request));
    RETURN_IF_ERROR(with_references);
    // The presence of references alone picks the endpoint. Both branches carry the asynchronous
    // setting in the URL, which send_openai_edits_request does not.
    if (*with_references) {
        std::string url = append_async_query(newapi_images_edits_url(config.endpoint_url), config.async_image_task);
        auto profile = resolve_image_request_profile(request, config.request_model);
        RETURN_IF_ERROR(profile);
        return send_form(gateway, request, std::move(url), api_key, form_fields(request, *profile, {"n", "1"}),
                         "openai-images-edits");
    }
    std::string url = append_async_query(newapi_images_generations_url(config.endpoint_url), config.async_image_task);
    auto profile = resolve_image_request_profile(request, config.request_model);
    RETURN_IF_ERROR(profile);
    return send_newapi_json_request(
        gateway.client,
        {std::move(url), api_key, "openai-images-generations", build_images_generation_body(request, *profile),
         image_time_budget_secs(request.size), false},
        gateway.options);
}

Outcome send_openai_edits_request(NewApiExchange gateway, const GenerateRequestDto& request, const NewApiConfig& config,
                                  const std::string& api_key) {
    std::string url = newapi_images_edits_url(config.endpoint_url);
    auto profile = resolve_image_request_profile(request, config.request_model);
    RETURN_IF_ERROR(profile);
    // Checked before the form is built, because send_form relies on a non-empty reference list.
    if (reference_count(request) == 0)
        return std::unexpected(AiError::invalid_request("OpenAI 编辑接口至少需要一张参考图"));
    Outcome outcome = send_form(gateway, request, std::move(url), api_key,
                                form_fields(request, *profile, {"response_format", "url"}), "openai-edits");
    // Every condition must hold for the retry. An "unsupported multipart" provider error that left
    // the work untaken moves "gemini-3.0-pro-image" on to generateContent, while the same error
    // for "gpt-image-2" is returned as it is. Testing the outcome first keeps error() from being
    // read on a success.
    if (outcome || outcome.error().kind != AiErrorKind::Provider || !outcome.error().work_not_taken() ||
        !is_native_json_fallback_error(outcome.error().message) || !is_gemini_image_model(config.request_model))
        return outcome;
    log::info(kTarget,
              "[NewAPI] openai-edits provider error matched native JSON fallback criteria, retrying with "
              "generateContent");
    return send_generate_content_with_fallbacks(gateway, request, config, api_key);
}

Outcome send_openai_images_with_chat_fallback(NewApiExchange gateway, const GenerateRequestDto& request,
                                              const NewApiConfig& config, const std::string& api_key) {
    // An asynchronous task may already be queued at the gateway: never send another.
    if (config.async_image_task) return send_openai_images_request(gateway, request, config, api_key);
    // A recognised profile or an id from the two fixed lists ties the request to the images
    // endpoint. "gpt-image-2-2k-high" therefore returns its first error, while
    // "gemini-3.0-pro-image" without a profile may go on to chat. Timeouts are returned for every
    // model.
    const bool fallback_allowed = !configured_request_profile(request) && !is_gpt_image_2_model(config.request_model) &&
                                  !is_grok_imagine_model(config.request_model);
    Outcome outcome = send_openai_images_request(gateway, request, config, api_key);
    // Another endpoint only when this one did not take the work: never after
    // a 2xx, whose body may carry the image beside any message.
    if (outcome || outcome.error().kind != AiErrorKind::Provider || !fallback_allowed ||
        !outcome.error().work_not_taken() || is_timeout_error_text(outcome.error().message))
        return outcome;
    log::warn(kTarget, "[NewAPI] openai-images provider error, retrying via chat/completions fallback");
    // From here the caller sees only the chat route's result; the images error is dropped.
    return send_openai_compatible_with_fallbacks(gateway, request, config, api_key);
}

Outcome send_openai_compatible_with_fallbacks(NewApiExchange gateway, const GenerateRequestDto& request,
                                              const NewApiConfig& config, const std::string& api_key) {
    const bool with_references = reference_count(request) > 0;
    const bool native_image_model = is_gemini_image_model(config.request_model);
    Outcome outcome = send_newapi_chat_request(std::nullopt, gateway, request, config, api_key);

    // Another format only after an error that says the work was not taken:
    // a 2xx may have been made and charged for, whatever message it holds.
    if (outcome || outcome.error().kind != AiErrorKind::Provider || !outcome.error().work_not_taken()) return outcome;
    // Refers into the outcome, which must therefore stay untouched until the loop below has
    // finished testing it.
    const std::string& message = outcome.error().message;

    // The image-compatibility fallback is tried first.
    using Request = Outcome (*)(NewApiExchange, const GenerateRequestDto&, const NewApiConfig&, const std::string&);
    // One possible retry: whether this request qualifies at all, the test on the error text, the
    // line to log and the function that sends it.
    struct ChatFallback {
        bool applies;
        bool (*test)(std::string_view);
        std::string_view error_line;
        Request run;
    };
    // Order matters because one text can pass both tests. "Invalid JSON payload received:
    // image_url" goes to the edits endpoint when there are references; without them that row does
    // not apply, and a Gemini image model goes to generateContent.
    const ChatFallback fallbacks[] = {
        {with_references, is_image_compatibility_error,
         "openai-compatible provider error matched image compatibility fallback criteria, retrying with OpenAI edits",
         send_openai_edits_request},
        {native_image_model, is_native_json_fallback_error,
         "openai-compatible provider error matched native JSON fallback criteria, retrying with generateContent",
         send_generate_content_with_fallbacks},
    };
    for (const ChatFallback& fallback : fallbacks) {
        if (!fallback.applies || !fallback.test(message)) continue;
        log::info(kTarget, "[NewAPI] {}", fallback.error_line);
        // The first match is final: its result is returned even when it fails, and later rows are
        // not tried.
        return fallback.run(gateway, request, config, api_key);
    }
    return outcome;
}

// A broad test on fragments, in any order and any case: "Invalid image_url" and "image input
// unsupported" match, "image too large" does not. A JSON decode error matches here and in
// is_native_json_fallback_error, so the caller's order settles which retry it leads to.
bool is_image_compatibility_error(std::string_view text) {
    if (kit::is_json_decode_error_message(text)) return true;
    const std::string l = base::ascii_lower_trimmed(text);
    return (l.contains("image_url") && l.contains("invalid")) || (l.contains("unsupported") && l.contains("image")) ||
           (l.contains("invalid") && l.contains("image"));
}

// Looks for signs that the request's format was refused rather than its content. The fragments
// must be lower case, since the text is lowered before the search.
bool is_native_json_fallback_error(std::string_view text) {
    if (kit::is_json_decode_error_message(text)) return true;
    const std::string l = base::ascii_lower_trimmed(text);
    if (l.contains("invalid json payload received") || l.contains("unable to parse number")) return true;
    if (l.contains("multipart") && (l.contains("invalid") || l.contains("unsupported"))) return true;
    if ((l.contains("form-data") || l.contains("content-type")) && l.contains("unsupported")) return true;
    // The looser phrases count only beside "upstream_error": "upstream_error: unable to parse
    // body" matches, "unable to parse body" alone does not, though "unable to parse number" has
    // already matched above.
    return l.contains("upstream_error") && (l.contains("invalid json") || l.contains("unable to parse") ||
                                            l.contains("multipart") || l.contains("form-data"));
}

}  // namespace quorvane::ai::newapi
