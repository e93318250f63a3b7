/*
 * Writes an already resolved ImageRequestProfile, and the request's own texts, into JSON bodies
 * and prompts. Nothing here reports an error: sizes and qualities were checked or chosen when the
 * profile was resolved, and an unset profile field simply leaves its key out. The Responses image
 * body is the plain Responses body with a tool added, and the generation body takes its prompt
 * from build_image_prompt.
 */
#include "ai/providers/newapi/request_bodies.hpp"

#include <fmt/format.h>

#include "ai/providers/newapi/model_family.hpp"
#include "base/text.hpp"
#include "storage/path_text.hpp"

namespace quorvane::ai::newapi {

namespace {

// An absent value leaves no key at all rather than a null. A present but empty string would still
// be written, so callers turn blanks into absent values beforehand.
void set_when_present(codec::Json& body, const char* key, const std::optional<std::string>& value) {
    if (value) body[key] = *value;
}

// Both places are needed: with a configured profile, resolve_image_request_profile puts the
// gateway's own model name into profile.model, and the family then shows only in the request's
// settings.
bool is_grok_imagine_2_family(const GenerateRequestDto& request, const ImageRequestProfile& profile) {
    return base::ascii_lower(base::trim_unicode_white_space(profile.model)) == "grok-imagine-image-2.0" ||
           configured_request_profile(request) == "grok-imagine-image-2.0";
}

}  // namespace

codec::Json build_images_generation_body(const GenerateRequestDto& request, const ImageRequestProfile& profile) {
    codec::Json body = codec::Json::object();
    set_when_present(body, "aspect_ratio", profile.aspect_ratio);
    if (profile.extra_body) body["extra_body"] = *profile.extra_body;
    set_when_present(body, "image_backend", profile.image_backend);
    set_when_present(body, "image_size", profile.image_size);
    body["model"] = profile.model;
    body["n"] = 1;
    body["prompt"] = build_image_prompt(request.aspect_ratio, profile, base::trim_unicode_white_space(request.prompt));
    set_when_present(body, "quality", profile.quality);
    // The grok-imagine 2.0 family reads its tier from "resolution" as well.
    if (profile.size && is_grok_imagine_2_family(request, profile))
        body["resolution"] = base::ascii_lower(*profile.size);
    set_when_present(body, "size", profile.size);
    return body;
}

codec::Json build_responses_body(std::string_view model, std::vector<codec::Json> content_parts) {
    codec::Json message = codec::Json::object();
    message["content"] = codec::Json(std::move(content_parts));
    message["role"] = "user";
    codec::Json body = codec::Json::object();
    body["input"] = codec::Json::array({std::move(message)});
    body["model"] = std::string(model);
    return body;
}

// Only quality and size reach the tool. The profile's aspect ratio, image_size and extra_body
// aren't read here, so a ratio must be carried by the content parts if it matters.
codec::Json build_responses_image_body(const ImageRequestProfile& profile, std::vector<codec::Json> content_parts) {
    codec::Json body = build_responses_body(profile.model, std::move(content_parts));
    codec::Json tool = codec::Json::object();
    set_when_present(tool, "quality", profile.quality);
    set_when_present(tool, "size", profile.size);
    tool["type"] = "image_generation";
    body["tools"] = codec::Json::array({std::move(tool)});
    return body;
}

std::string build_image_prompt(std::string_view aspect_ratio, const ImageRequestProfile& profile,
                               std::string_view prompt) {
    std::string_view ratio = base::trim_unicode_white_space(aspect_ratio);
    // gpt_image_2_profile sets the backend to "auto", which marks the family here. An unset
    // backend compares unequal to "auto" and so returns the prompt as it came.
    if (profile.image_backend != "auto" || ratio.empty()) return std::string(prompt);
    std::vector<std::string> lines{
        std::string(prompt),
        fmt::format("Strict output canvas requirement: final image aspect ratio must be exactly {}. Do not crop, pad, "
                    "or resize to any other aspect ratio.",
                    ratio)};
    if (profile.size)
        lines.push_back(
            fmt::format("Use the requested output size {} for this {} aspect ratio.", *profile.size, ratio));
    std::string out;
    for (const std::string& line : lines) {
        // A blank prompt is skipped, so the text then starts with the canvas sentence instead of
        // empty lines. With a prompt, "16:9" and a size, the result is three paragraphs parted by
        // blank lines.
        if (base::is_blank(line)) continue;
        if (!out.empty()) out += "\n\n";
        out += line;
    }
    return out;
}

// Uses the request's size as the user gave it, not the profile's pixels: "A cat" with "2K" and
// "16:9" gives "A cat [size: 2K, aspect ratio: 16:9]". Blank values are left out, and an empty
// prompt leaves just the brackets.
std::string build_prompt_with_size_hints(const GenerateRequestDto& request, bool with_size_hints) {
    std::string prompt = base::trimmed_copy(request.prompt);
    if (!with_size_hints) return prompt;
    std::string hints;
    auto add = [&](std::string_view name, std::string_view value) {
        std::string_view trimmed = base::trim_unicode_white_space(value);
        if (trimmed.empty()) return;
        if (!hints.empty()) hints += ", ";
        hints += fmt::format("{}: {}", name, trimmed);
    };
    add("size", request.size);
    add("aspect ratio", request.aspect_ratio);
    if (hints.empty()) return prompt;
    if (prompt.empty()) return "[" + hints + "]";
    return prompt + " [" + hints + "]";
}

}  // namespace quorvane::ai::newapi
