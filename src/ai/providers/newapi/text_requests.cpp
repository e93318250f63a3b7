/*
 * Builds the JSON bodies of the gateway's Chat Completions and Responses calls and sends them.
 * Each send function settles the URL and the image profile first, then gives send_counted a lambda
 * that makes the body. That lambda takes a ready message list from extra_params where it may and
 * finds one, and otherwise forms the input from the prompt and the references. Since the lambda
 * can run more than once, it keeps its work in locals and leaves the request and the profile
 * unchanged. The body is posted only once a round has succeeded.
 */
#include "ai/providers/newapi/text_requests.hpp"

#include "ai/providers/kit/inline_body.hpp"
#include "ai/providers/kit/references.hpp"
#include "ai/providers/kit/request_helpers.hpp"
#include "ai/providers/newapi/message_list.hpp"
#include "ai/providers/newapi/request_bodies.hpp"
#include "ai/text_stream/answer_extraction.hpp"
#include "base/text.hpp"
#include "net/cancel_token.hpp"
#include "storage/path_text.hpp"

namespace quorvane::ai::newapi {

namespace {

// Not for text alone: chat image requests use it too, as do Responses images of any size but 4K.
constexpr std::uint64_t kTextTimeBudgetSecs = 1000;
constexpr std::uint64_t kLargeImageTimeBudgetSecs = 2400;

// An unset value leaves the member out of the body altogether; no null is written for it.
void set_when_present(codec::Json& body, const char* key, const std::optional<std::string>& value) {
    if (value) body[key] = *value;
}

// A list that is present but empty counts as no references, so the chat content stays a plain
// string.
bool has_references(const GenerateRequestDto& request) {
    return request.reference_images && !request.reference_images->empty();
}

// The parts of `kind` for every reference, resolved one after another.
Result<void> append_reference_parts(const GenerateRequestDto& request, codec::Json& parts, bool chat_parts,
                                    kit::InlineBody& counted) {
    if (!request.reference_images) return {};
    for (const std::string& source : *request.reference_images) {
        auto url = kit::reference_image_url(source, kit::kImageReaderUrlRule, counted);
        // The first reference that fails ends the build with its error; the parts gathered so far
        // are not sent.
        RETURN_IF_ERROR(url);
        codec::Json part = codec::Json::object();
        // The two formats nest the URL differently: Chat wants {"image_url": {"url": "..."},
        // "type": "image_url"}, Responses wants {"image_url": "...", "type": "input_image"}.
        if (chat_parts) {
            part["image_url"] = codec::Json{{"url", std::move(*url)}};
            part["type"] = "image_url";
        } else {
            part["image_url"] = std::move(*url);
            part["type"] = "input_image";
        }
        parts.push_back(std::move(part));
    }
    return {};
}

// The body `build` makes, its inlined references counted from their first
// byte and the body until the answer is read; a wait for memory ends with the
// cancel. A round in which a later reference found no room is built again.
template <typename Build>
Result<codec::Json> send_counted(NewApiExchange gateway, NewApiJsonRequest exchange, Build build) {
    const net::CancelStop stop(gateway.options.cancel);
    auto text = kit::build_inline_body(stop.token(), base::memory_wait_deadline(),
                                       [&](kit::InlineBody& counted) -> Result<std::shared_ptr<const std::string>> {
                                           auto body = build(counted);
                                           RETURN_IF_ERROR(body);
                                           return counted.write(*body);
                                       });
    RETURN_IF_ERROR(text);
    // The body travels as its own argument, already written out as text; the Json slot in
    // `exchange` is left empty by both callers.
    return send_newapi_json_body_request(gateway.client, std::move(exchange), std::move(text->value), gateway.options);
}

}  // namespace

std::uint64_t image_time_budget_secs(std::string_view size) {
    std::string_view trimmed = base::trim_unicode_white_space(size);
    // The conditional binds last, so either spelling picks the larger budget: " 4K " trims to a
    // match and gives 2400, while "2K" or an empty size gives 1000.
    return trimmed == "4K" || trimmed == "4k" ? kLargeImageTimeBudgetSecs : kTextTimeBudgetSecs;
}

// Members are set in alphabetical order. The token limit is not among them: the chat send adds it
// to the finished body.
codec::Json build_newapi_chat_body(const ImageRequestProfile& profile, codec::Json content) {
    codec::Json body = codec::Json::object();
    set_when_present(body, "aspect_ratio", profile.aspect_ratio);
    // Stays nested under its own key, so its members cannot overwrite the ones set beside it.
    if (profile.extra_body) body["extra_body"] = *profile.extra_body;
    set_when_present(body, "image_backend", profile.image_backend);
    set_when_present(body, "image_size", profile.image_size);
    codec::Json message = codec::Json::object();
    message["content"] = std::move(content);
    message["role"] = "user";
    body["messages"] = codec::Json::array();
    body["messages"].push_back(std::move(message));
    body["model"] = profile.model;
    set_when_present(body, "quality", profile.quality);
    set_when_present(body, "size", profile.size);
    // The send functions return one Json value, so the answer is asked for whole and not as a
    // stream of events.
    body["stream"] = false;
    return body;
}

void token_limit_field_for_format(codec::Json& body, std::string_view model, bool responses_body,
                                  std::optional<std::uint32_t> token_limit) {
    // Only an absent limit is left out; a limit of 0 is a value and is written.
    if (!token_limit) return;
    const std::size_t slash = model.rfind('/');
    // Drops a routing prefix before the name is tested: "vendor/O3-mini" becomes "o3-mini" and
    // takes "max_completion_tokens". "omni" has no digit after its "o" and keeps "max_tokens".
    const std::string name = base::ascii_lower(slash == std::string_view::npos ? model : model.substr(slash + 1));
    const char* member = "max_tokens";
    // The format is tested before the name, so a gpt-* model on Responses still gets
    // "max_output_tokens".
    if (responses_body) {
        member = "max_output_tokens";
    } else if (name.starts_with("gpt-") || (name.size() >= 2 && name[0] == 'o' && name[1] >= '0' && name[1] <= '9')) {
        member = "max_completion_tokens";
    }
    body[member] = static_cast<std::uint64_t>(*token_limit);
}

bool is_manual_text_retry_policy(const GenerateRequestDto& request) {
    if (!request.extra_params || request.extra_params->empty()) return false;
    // Having the member is enough, whatever it contains; it overrides a "manual" policy.
    if (request.extra_param("copilot_messages") != nullptr) return false;
    const codec::Json* policy = request.extra_param("text_retry_policy");
    // The type is checked before the value is read, so a number or boolean here simply means the
    // policy is not manual.
    return policy != nullptr && policy->is_string() && policy->get<std::string>() == "manual";
}

Result<codec::Json> send_newapi_chat_request(std::optional<std::uint32_t> token_limit, NewApiExchange gateway,
                                             const GenerateRequestDto& request, const NewApiConfig& config,
                                             const std::string& api_key, const codec::KeptValues* kept) {
    std::string url = newapi_chat_completions_url(config.endpoint_url);
    auto profile = resolve_image_request_profile(request, config.request_model);
    // A refused size or quality ends the call here, before any reference is read or counted.
    RETURN_IF_ERROR(profile);
    return send_counted(gateway,
                        {std::move(url), api_key, "openai-chat", codec::Json(), kTextTimeBudgetSecs,
                         is_manual_text_retry_policy(request), kept},
                        [&](kit::InlineBody& counted) -> Result<codec::Json> {
                            // Two outcomes are kept apart: an error ends the build, while an empty
                            // optional means there is no ready list and the prompt is used.
                            auto messages = build_newapi_message_list(request.extra_params, true, counted);
                            RETURN_IF_ERROR(messages);
                            codec::Json body;
                            // A ready list replaces the prompt and the references; neither is read
                            // in this branch.
                            if (*messages) {
                                // The null content is only a placeholder: the next line replaces
                                // the whole "messages" array that holds it.
                                body = build_newapi_chat_body(*profile, nullptr);
                                body["messages"] = std::move(**messages);
                            } else {
                                std::string prompt = kit::append_preferred_size_hints(request);
                                if (has_references(request)) {
                                    // With references the content becomes an array, the text part
                                    // first and the images after it in the order of the request.
                                    codec::Json parts = codec::Json::array();
                                    parts.push_back(codec::Json{{"text", std::move(prompt)}, {"type", "text"}});
                                    RETURN_IF_ERROR(append_reference_parts(request, parts, true, counted));
                                    body = build_newapi_chat_body(*profile, std::move(parts));
                                } else {
                                    body = build_newapi_chat_body(*profile, std::move(prompt));
                                }
                            }
                            // The member is chosen by the configured request model, while the
                            // body's "model" comes from the profile.
                            token_limit_field_for_format(body, config.request_model, false, token_limit);
                            return body;
                        });
}

// One path for images and text. In `image_mode` the message list, the token limit and the manual
// retry policy are ignored, the image body builder is used, and the time budget follows the
// requested size.
Result<codec::Json> send_newapi_responses_request(std::optional<std::uint32_t> token_limit, NewApiExchange gateway,
                                                  const GenerateRequestDto& request, const NewApiConfig& config,
                                                  const std::string& api_key, bool image_mode) {
    std::string url = newapi_responses_url(config.endpoint_url);
    auto profile = resolve_image_request_profile(request, config.request_model);
    RETURN_IF_ERROR(profile);

    // Counted as the chat body is.
    auto build = [&](kit::InlineBody& counted) -> Result<codec::Json> {
        // Stays empty in image mode, so an image's input is built from the prompt and the
        // references even when extra_params carries messages.
        std::optional<codec::Json> messages;
        if (!image_mode) {
            auto built = build_newapi_message_list(request.extra_params, false, counted);
            RETURN_IF_ERROR(built);
            messages = std::move(*built);
        }
        codec::Json body;
        if (messages) {
            // Built with an empty input list, which the next line replaces with the ready
            // messages.
            body = build_responses_body(profile->model, {});
            body["input"] = std::move(*messages);
        } else {
            codec::Json parts = codec::Json::array();
            std::string prompt =
                build_image_prompt(request.aspect_ratio, *profile, base::trim_unicode_white_space(request.prompt));
            parts.push_back(codec::Json{{"text", std::move(prompt)}, {"type", "input_text"}});
            RETURN_IF_ERROR(append_reference_parts(request, parts, false, counted));
            // The parts are moved out of the array because inlined image URLs can be large;
            // `parts` must not be read after this.
            std::vector<codec::Json> list(std::make_move_iterator(parts.begin()), std::make_move_iterator(parts.end()));
            body = image_mode ? build_responses_image_body(*profile, std::move(list))
                              : build_responses_body(profile->model, std::move(list));
        }
        if (!image_mode) token_limit_field_for_format(body, config.request_model, true, token_limit);
        return body;
    };
    // The fields are filled by position, so their order must match NewApiJsonRequest. Only text
    // answers name the values to keep; an image request passes null.
    NewApiJsonRequest exchange{std::move(url),
                               api_key,
                               image_mode ? "openai-responses" : "openai-responses-text",
                               codec::Json(),
                               image_mode ? image_time_budget_secs(request.size) : kTextTimeBudgetSecs,
                               !image_mode && is_manual_text_retry_policy(request),
                               image_mode ? nullptr : &newapi_text_answer_values(NewApiTextFormat::ResponsesText)};
    return send_counted(gateway, std::move(exchange), build);
}

}  // namespace quorvane::ai::newapi
