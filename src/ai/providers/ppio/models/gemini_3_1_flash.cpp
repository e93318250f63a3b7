/*
 * Registers one ppio image model and builds its requests. Static initialisation links the model
 * into the process-wide list, from which the provider picks it by alias. build_request then
 * chooses between two endpoints by the presence of references: an edit that carries their
 * payloads, or plain text-to-image. Either way the record is encoded to text and written through
 * the same InlineBody that counted the references.
 */
#include "ai/providers/ppio/models/gemini_3_1_flash.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "ai/providers/kit/exchange.hpp"
#include "ai/providers/kit/inline_body.hpp"
#include "ai/providers/kit/references.hpp"
#include "ai/providers/kit/request_helpers.hpp"
#include "base/text.hpp"
#include "codec/codec.hpp"

namespace quorvane::ai::ppio {

struct TextToImageRequest {
    std::string prompt;
    std::optional<std::string> size;
    std::optional<std::string> aspect_ratio;
    std::optional<std::string> output_format;
};

// Differs from the text-to-image record by the payload list, which is required here.
struct ImageEditRequest {
    std::string prompt;
    std::optional<std::string> size;
    std::optional<std::string> aspect_ratio;
    std::vector<std::string> image_base64s;
    std::optional<std::string> output_format;
};

}  // namespace quorvane::ai::ppio

namespace quorvane::codec {

// The declarations must come before the first codec::to_text on these records, since a
// specialisation has to be declared before its first use. That is why the ppio namespace is closed
// and opened again around them.
template <>
struct Declaration<ai::ppio::TextToImageRequest> {
    using T = ai::ppio::TextToImageRequest;
    static constexpr auto value =
        record<T>("TextToImageRequest", req("prompt", &T::prompt), opt("size", &T::size),
                  opt("aspect_ratio", &T::aspect_ratio), opt("output_format", &T::output_format));
};

template <>
struct Declaration<ai::ppio::ImageEditRequest> {
    using T = ai::ppio::ImageEditRequest;
    // The order of the entries is the order of the members in the JSON body.
    static constexpr auto value = record<T>(
        "ImageEditRequest", req("prompt", &T::prompt), opt("size", &T::size), opt("aspect_ratio", &T::aspect_ratio),
        req("image_base64s", &T::image_base64s), opt("output_format", &T::output_format));
};

}  // namespace quorvane::codec

namespace quorvane::ai::ppio {

namespace {

// The first entry is the only one with a "/", so it becomes the model_id(). The "-edit" alias does
// not select the edit mode; only references do.
constexpr std::array<std::string_view, 3> kAliases{"ppio/gemini-3.1-flash", "gemini-3.1-flash",
                                                   "gemini-3.1-flash-edit"};
constexpr std::string_view kOutputFormat = "image/png";

const PpioImageModel& gemini_3_1_flash_model() {
    // Built on the first call, so the factory works whatever the order in which static objects are
    // constructed.
    static const Gemini31FlashModel model;
    return model;
}

// The list links this record by address and writes its `next`, so it must be mutable and live as
// long as the process.
PpioModelRegistration registration{gemini_3_1_flash_model};

// Links the model into the process-wide list before main work starts.
[[maybe_unused]] const bool registered = (register_model(registration), true);

}  // namespace

void link_gemini_3_1_flash() {}

std::vector<std::string> Gemini31FlashModel::model_aliases() const {
    return {kAliases.begin(), kAliases.end()};
}

// The match is exact, including letter case and surrounding spaces.
bool Gemini31FlashModel::accepts_model(std::string_view model) const {
    return std::ranges::find(kAliases, model) != kAliases.end();
}

Result<PpioBuiltRequest> Gemini31FlashModel::build_request(const GenerateRequestDto& request, std::string_view base_url,
                                                           kit::InlineBody& counted) const {
    const std::size_t prompt_chars = kit::character_count(request.prompt);
    if (request.reference_images && !request.reference_images->empty()) {
        std::vector<std::string> payloads;
        for (const std::string& source : *request.reference_images) {
            auto payload = reference_to_base64_payload(source, counted);
            RETURN_IF_ERROR(payload);
            // Blank and unreadable references are skipped, so the edit may carry fewer images than
            // were asked for: of three sources with one blank and one unreadable, a single payload
            // is sent.
            if (*payload) payloads.push_back(std::move(**payload));
        }
        // When every reference was skipped the request ends as invalid; it does not fall back to
        // text-to-image.
        if (payloads.empty())
            return std::unexpected(
                AiError::invalid_request("Reference images are present but no valid base64 payload was found"));
        // Must be formatted before the record below, which moves `payloads` away and would leave
        // the count at zero. The prompt enters the log line only as its length.
        std::string summary = fmt::format(
            "model: ppio/gemini-3.1-flash, mode: edit, images: {}, size: {}, aspect_ratio: {}, prompt_chars: {}",
            payloads.size(), request.size, request.aspect_ratio, prompt_chars);
        ImageEditRequest body{request.prompt, request.size, request.aspect_ratio, std::move(payloads),
                              std::string(kOutputFormat)};
        auto text = counted.write_text(codec::to_text(body));
        RETURN_IF_ERROR(text);
        return PpioBuiltRequest{std::string(base_url) + "/v3/gemini-3.1-flash-image-edit", std::move(summary),
                                std::move(*text)};
    }
    std::string summary =
        fmt::format("model: ppio/gemini-3.1-flash, mode: generate, size: {}, aspect_ratio: {}, prompt_chars: {}",
                    request.size, request.aspect_ratio, prompt_chars);
    TextToImageRequest body{request.prompt, request.size, request.aspect_ratio, std::string(kOutputFormat)};
    auto text = counted.write_text(codec::to_text(body));
    RETURN_IF_ERROR(text);
    return PpioBuiltRequest{std::string(base_url) + "/v3/gemini-3.1-flash-image-text-to-image", std::move(summary),
                            std::move(*text)};
}

// Three outcomes: a payload, an empty optional that tells the caller to skip the reference, and an
// error that ends the whole build.
Result<std::optional<std::string>> reference_to_base64_payload(std::string_view source, kit::InlineBody& counted) {
    std::string_view trimmed = base::trim_unicode_white_space(source);
    if (trimmed.empty()) return std::nullopt;
    Result<std::string> stand_in;
    // Cut after the first comma: "data:image/png;base64,QUJD" yields "QUJD". Any other text is
    // taken as a file to read.
    if (kit::is_base64_data_url(trimmed)) {
        stand_in = counted.inline_text(trimmed.substr(trimmed.find(',') + 1));
    } else {
        auto bytes = counted.read_file(trimmed);
        // An unreadable file is left out; one the budget refused is not.
        if (!bytes && !kit::is_budget_failure(bytes.error())) return std::nullopt;
        // Only a budget failure can still be an error at this point; it passes up through
        // build_request to build_inline_body.
        RETURN_IF_ERROR(bytes);
        stand_in = counted.inline_bytes("", std::move(*bytes));
    }
    RETURN_IF_ERROR(stand_in);
    return std::move(*stand_in);
}

}  // namespace quorvane::ai::ppio
