/*
 * Builds the request bodies for generations, edits and chat, and turns reference strings into form
 * parts, bytes or image URLs. A reference is trimmed and then classified by its text: data URL,
 * raw Base64, web URL, or else a local path. The edits form and load_bltcy_reference_bytes share
 * held_reference_bytes for the first three, while chat has its own chat_image_url, which hands on
 * URLs without fetching them. Image bytes held in memory are counted through a MemoryShare or an
 * InlineBody, and that count has to travel with the bytes. Building an edits form can therefore
 * download, wait for memory or open files before the request itself exists.
 */
#include "ai/providers/bltcy/bltcy_requests.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ai/compatible_config.hpp"
#include "ai/providers/kit/exchange.hpp"
#include "ai/providers/kit/gpt_image_rules.hpp"
#include "ai/providers/kit/request_helpers.hpp"
#include "base/text.hpp"
#include "image/remote_fetch.hpp"
#include "process/shutdown.hpp"
#include "storage/path_text.hpp"

namespace quorvane::ai::bltcy {

namespace {

// Expects trimmed text: with a leading blank, a URL would be taken for a local path.
bool is_web_url(std::string_view text) {
    return text.starts_with("http://") || text.starts_with("https://");
}

// One GET on a fresh client: capped, time-bounded and counted against the
// memory budget as it arrives, and an answer outside 2xx is refused instead
// of being taken as image bytes. The share stays with the bytes.
Result<kit::Bytes> download_reference_bytes(std::string_view url, base::MemoryShare& share) {
    // A client that cannot be made and a refused status count as an invalid request; a transfer
    // that breaks off counts as a network error.
    auto client = kit::reference_download_client();
    RETURN_IF_ERROR_WITH(client, AiError::invalid_request);
    net::HttpRequest request;
    request.url = std::string(url);
    auto answer = kit::exchange_reference_download(*client, request);
    RETURN_IF_ERROR_WITH(answer, AiError::network);
    if (!answer->head.is_success())
        return std::unexpected(AiError::invalid_request(
            fmt::format("failed to download image: HTTP {}", net::status_with_reason(answer->head.status))));
    RETURN_IF_ERROR_WITH(answer->body, AiError::network);
    return kit::take_downloaded_bytes(*answer, share);
}

// Decoded inline bytes, counted before they are decoded.
Result<kit::Bytes> decode_counted(std::string_view payload, base::MemoryShare& share) {
    // Upper bound for the decoded size: four characters give three bytes, and the added 3 covers
    // the remainder that the division drops. Ten unpadded characters reserve 10 / 4 * 3 + 3 = 9
    // bytes and decode to 7, to which the share then shrinks.
    auto taken = base::reserve_memory(payload.size() / 4 * 3 + 3, "a reference image", process::stop_token(),
                                      base::memory_wait_deadline());
    if (!taken) return std::unexpected(AiError::invalid_request(std::move(taken.error())).unsent());
    // Handed to the caller before decoding, so the room is held while the bytes come into being.
    // If decoding fails, the caller's share gives it back when it goes out of scope.
    share = std::move(*taken);
    auto bytes = kit::decode_base64_payload(payload);
    if (bytes) share.shrink_to(bytes->size());
    return bytes;
}

// A data URL, raw Base64 or a download, with its share; nothing for a local file.
std::optional<Result<kit::Bytes>> held_reference_bytes(std::string_view trimmed, base::MemoryShare& share) {
    // The optional tells whether the source is one of these kinds, the Result inside it whether
    // reading worked. The payload follows the first comma: "data:image/png;base64,AAAA" gives
    // "AAAA".
    if (kit::is_base64_data_url(trimmed)) return decode_counted(trimmed.substr(trimmed.find(',') + 1), share);
    // Tested before the path case, so text that passes as raw Base64 is not looked up as a file.
    if (kit::is_raw_base64(trimmed)) return decode_counted(trimmed, share);
    if (is_web_url(trimmed)) return download_reference_bytes(trimmed, share);
    return std::nullopt;
}

// Only file URLs are converted; a plain path is used as it stands, so "a%20b.png" keeps its
// percent sign.
std::string reference_path(std::string_view trimmed) {
    return trimmed.starts_with("file://") ? bltcy_file_url_to_path(trimmed) : std::string(trimmed);
}

// Keeps the cause's message but not its kind: a reference that cannot be read is reported as an
// invalid request.
AiError path_failure(std::string_view path, const AiError& error) {
    return AiError::invalid_request(fmt::format("failed to read path \"{}\": {}", path, error.message));
}

// Web and data URLs go as they are; raw Base64 and files are inlined into
// the counted body.
Result<std::string> chat_image_url(std::string_view source, kit::InlineBody& body) {
    std::string_view trimmed = base::trim_unicode_white_space(source);
    // Every "data:" text passes here, Base64 or not, whereas held_reference_bytes takes only the
    // Base64 form.
    if (trimmed.starts_with("data:") || is_web_url(trimmed)) return std::string(trimmed);
    // The type comes from the source text, not from the image bytes, so the bytes are not checked
    // against it.
    std::string mime = kit::image_mime_type_for_extension(bltcy_reference_extension(trimmed));
    // Has to precede the Base64 and file cases, which would otherwise be handed an empty text.
    if (trimmed.empty()) return std::unexpected(AiError::invalid_request("image source is empty"));
    if (kit::is_raw_base64(trimmed)) {
        auto bytes = body.decode(trimmed);
        RETURN_IF_ERROR(bytes);
        return body.data_url(mime, std::move(*bytes));
    }
    const std::string path = reference_path(trimmed);
    auto bytes = body.read_file(path);
    if (!bytes) return std::unexpected(path_failure(path, bytes.error()));
    return body.data_url(mime, std::move(*bytes));
}

}  // namespace

// Used for routing in the provider and for choosing fields in the edits form; both must agree, or
// a model gets the other one's fields.
bool is_bltcy_gpt_image_2_model(std::string_view upstream_model) {
    return base::ascii_lower(strip_model_provider_prefix(upstream_model)) == "gpt-image-2";
}

// A size that cannot be resolved stays in the body as null, while the edits form leaves the part
// out.
codec::Json build_bltcy_generations_body(std::string_view upstream_model, const GenerateRequestDto& request) {
    auto size = kit::resolve_gpt_image_size(request.size, request.aspect_ratio);
    return codec::Json{
        {"model", std::string(upstream_model)},
        {"prompt", request.prompt},
        {"quality", kit::resolve_gpt_image_quality(request)},
        {"response_format", "url"},
        {"size", size ? codec::Json(*size) : codec::Json(nullptr)},
    };
}

Result<net::StreamedForm> build_bltcy_edit_form(std::string_view upstream_model, const GenerateRequestDto& request) {
    if (!request.reference_images || request.reference_images->empty())
        return std::unexpected(AiError::invalid_request(std::string(kMissingReferenceText)));
    net::StreamedForm form;
    // Text parts carry their value inline, with no file name, type or byte source. Reference parts
    // do the reverse: an empty value and a source.
    auto text_part = [&](std::string name, std::string value) {
        form.parts.push_back({{std::move(name), std::move(value), std::nullopt, std::nullopt}, nullptr});
    };
    text_part("prompt", request.prompt);
    text_part("model", std::string(upstream_model));
    text_part("response_format", "url");
    if (is_bltcy_gpt_image_2_model(upstream_model)) {
        if (auto size = kit::resolve_gpt_image_size(request.size, request.aspect_ratio)) text_part("size", *size);
        text_part("quality", kit::resolve_gpt_image_quality(request));
    } else {
        // For "nano-banana-2-4k" the tier is empty because of the "-4k" ending, so no image_size
        // part is sent.
        if (auto tier = resolve_bltcy_image_size_tier(upstream_model, request.size)) text_part("image_size", *tier);
        // An empty or unsupported ratio is left out without an error.
        if (!request.aspect_ratio.empty() && kit::is_supported_image_aspect_ratio(request.aspect_ratio))
            text_part("aspect_ratio", request.aspect_ratio);
    }
    // The references' parts, built so that none waits for room while
    // earlier ones hold theirs.
    auto reference_parts = kit::build_references_together(
        process::stop_token(), base::memory_wait_deadline(), [&]() -> Result<std::vector<net::StreamedPart>> {
            // The list and the counter live inside the lambda, so each run starts again at
            // image_1, and the form receives nothing until every reference is ready.
            std::vector<net::StreamedPart> parts;
            std::size_t n = 0;
            for (const std::string& source : *request.reference_images) {
                auto part = bltcy_reference_part(source);
                RETURN_IF_ERROR(part);
                std::string extension = bltcy_reference_extension(source);
                // All references share the field name "image"; only the file names differ, as in
                // "image_1.png" and "image_2.png".
                parts.push_back({{"image", std::string(), fmt::format("image_{}.{}", ++n, extension),
                                  kit::image_mime_type_for_extension(extension)},
                                 std::move(*part)});
            }
            return parts;
        });
    RETURN_IF_ERROR(reference_parts);
    std::ranges::move(*reference_parts, std::back_inserter(form.parts));
    return form;
}

Result<kit::ReferencePart> bltcy_reference_part(std::string_view source) {
    std::string_view trimmed = base::trim_unicode_white_space(source);
    if (trimmed.empty()) return std::unexpected(AiError::invalid_request("image source is empty"));
    base::MemoryShare share;
    if (auto held = held_reference_bytes(trimmed, share)) {
        RETURN_IF_ERROR(*held);
        // A redirect that keeps the body sends it again: the bytes stay
        // until the request is done.
        return kit::held_reference_part(std::move(**held), std::move(share), kit::HeldUntil::PartGoes);
    }
    // The file is opened while the form is built, so a wrong path fails before anything is sent.
    const std::string path = reference_path(trimmed);
    auto part = kit::open_reference_file_part(path);
    if (!part) return std::unexpected(path_failure(path, part.error()));
    return std::move(*part);
}

// Prompt "cat", size "2K" and ratio "16:9" give "cat", a blank line, then "Preferred size: 2K.
// Preferred aspect ratio: 16:9." Without hints the prompt goes out unchanged.
std::string bltcy_chat_message_text(const GenerateRequestDto& request) {
    std::vector<std::string> hints;
    if (std::string size = base::trimmed_copy(request.size); !size.empty())
        hints.push_back(fmt::format("Preferred size: {}.", size));
    if (std::string ratio = base::trimmed_copy(request.aspect_ratio); !ratio.empty())
        hints.push_back(fmt::format("Preferred aspect ratio: {}.", ratio));
    if (hints.empty()) return request.prompt;
    return fmt::format("{}\n\n{}", request.prompt, fmt::join(hints, " "));
}

Result<codec::Json> build_bltcy_chat_body(std::string_view upstream_model, const GenerateRequestDto& request,
                                          kit::InlineBody& body) {
    codec::Json content = codec::Json::array();
    content.push_back({{"text", bltcy_chat_message_text(request)}, {"type", "text"}});
    if (request.reference_images) {
        for (const std::string& source : *request.reference_images) {
            // The first reference that fails ends the whole build; none is skipped.
            auto url = chat_image_url(source, body);
            RETURN_IF_ERROR(url);
            content.push_back({{"image_url", {{"url", std::move(*url)}}}, {"type", "image_url"}});
        }
    }
    codec::Json message{{"content", std::move(content)}, {"role", "user"}};
    // Streaming is off because the provider parses the answer as one JSON document.
    return codec::Json{
        {"messages", codec::Json::array({std::move(message)})},
        {"model", std::string(upstream_model)},
        {"stream", false},
    };
}

std::optional<std::string> resolve_bltcy_image_size_tier(std::string_view model, std::string_view size) {
    // No prefix is stripped here, so the equality test needs a bare name; the two endings match
    // either way.
    std::string lowered = base::ascii_lower(base::trim_unicode_white_space(model));
    // These model names carry their own size.
    if (lowered == "gpt-image-2" || lowered.ends_with("-4k") || lowered.ends_with("-2k")) return std::nullopt;
    return kit::size_tier_of(size);
}

// Accepts the same sources as bltcy_reference_part, but reads a local file whole into memory
// instead of leaving it to be read during sending.
Result<kit::HeldReference> load_bltcy_reference_bytes(std::string_view source) {
    std::string_view trimmed = base::trim_unicode_white_space(source);
    if (trimmed.empty()) return std::unexpected(AiError::invalid_request("image source is empty"));
    base::MemoryShare share;
    if (auto held = held_reference_bytes(trimmed, share)) {
        RETURN_IF_ERROR(*held);
        return kit::HeldReference{std::move(**held), std::move(share)};
    }
    const std::string path = reference_path(trimmed);
    auto read = kit::read_reference_file_held(path, process::stop_token(), base::memory_wait_deadline());
    if (!read) return std::unexpected(path_failure(path, read.error()));
    return std::move(*read);
}

// The form's file names and both MIME look-ups go through this one function, so a part's name and
// type agree.
std::string bltcy_reference_extension(std::string_view source) {
    return kit::image_extension_for_source(source);
}

std::string bltcy_file_url_to_path(std::string_view text) {
    return storage::file_url_to_local_path(text);
}

}  // namespace quorvane::ai::bltcy
