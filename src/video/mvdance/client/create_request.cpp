/*
 * Turns a validated request and its prepared file parts into one of two multipart forms, then
 * wraps a form in a POST with the key as bearer token. Whether the request has a resolution
 * decides which builder fits, and each refuses the other's case. The entries run parallel to the
 * request's references, so index i means the same reference in both lists. A builder's form is
 * handed on to the encoder, which measures it and checks the size limit before moving it into the
 * request.
 */
#include "video/mvdance/client/create_request.hpp"

#include <string>
#include <utility>

#include "base/uuid.hpp"
#include "net/multipart_body.hpp"
#include "net/web_url.hpp"
#include "video/mvdance/client/image_url_check.hpp"

namespace quorvane::video::mvdance {
namespace {

// An unexpected value converts to the result type of whichever function returns it, so the
// builders and the encoder share this one helper.
std::unexpected<MvdanceError> refused(std::string_view code) {
    return std::unexpected(mvdance_frozen_request_error(code));
}

net::StreamedPart text_part(std::string name, std::string value) {
    net::StreamedPart part;
    part.part.name = std::move(name);
    part.part.data = std::move(value);
    return part;
}

// Form fields are text, so a boolean travels as a word.
std::string_view flag(bool value) {
    return value ? "true" : "false";
}

}  // namespace

MvdanceResult<net::StreamedForm> build_mvdance_reference_video_body(const MvdanceValidatedRequest& request,
                                                                    std::vector<MvdancePreparedEntry> entries) {
    const std::vector<Reference>& references = request.references;
    // This body has no resolution field, so a request that has one is refused instead of losing it
    // silently. Equal sizes are what make entries[i] valid in the loop.
    if (request.resolution || entries.size() != references.size()) return refused("invalid_prepared_media");
    net::StreamedForm form;
    form.parts.push_back(text_part("model", request.model_id));
    form.parts.push_back(text_part("prompt", request.request_prompt));
    form.parts.push_back(text_part("duration", std::to_string(request.duration_seconds)));
    form.parts.push_back(text_part("ratio", request.aspect_ratio));
    form.parts.push_back(text_part("gen_type", "reference_to_video"));
    for (std::size_t i = 0; i < references.size(); ++i) {
        const Reference& reference = references[i];
        // Taken out of the list for URL references too; a part supplied for one is dropped at the
        // end of that turn and not sent.
        std::optional<net::StreamedPart> entry = std::move(entries[i].part);
        if (reference.transport == "url") {
            // The field name repeats: three URL references give three "image_urls" parts, in the
            // order of the references.
            form.parts.push_back(text_part("image_urls", reference.source_url));
            continue;
        }
        // The file name and type are written from the reference below, so both must be there as
        // well as the part itself.
        if (!entry || !reference.file_name || !reference.mime_type) return refused("invalid_prepared_media");
        // The type ends up in the part's own header, so it has to be well formed before it is
        // copied there.
        if (!net::is_valid_multipart_content_type(*reference.mime_type)) return refused("invalid_media_format");
        entry->part.name = reference.kind == "image" ? "images" : "audios";
        entry->part.file_name = reference.file_name;
        entry->part.content_type = reference.mime_type;
        form.parts.push_back(std::move(*entry));
    }
    return form;
}

MvdanceResult<net::StreamedForm> build_mvdance_videos_body(const MvdanceValidatedRequest& request,
                                                           std::vector<MvdancePreparedEntry> entries) {
    const std::vector<Reference>& references = request.references;
    // The mirror of the check in the reference-to-video builder: here the resolution is a required
    // field and is dereferenced below.
    if (!request.resolution) return refused("invalid_protocol_profile");
    if (entries.size() != references.size()) return refused("invalid_prepared_media");
    net::StreamedForm form;
    form.parts.push_back(text_part("model", request.model_id));
    form.parts.push_back(text_part("prompt", request.request_prompt));
    form.parts.push_back(text_part("seconds", std::to_string(request.duration_seconds)));
    form.parts.push_back(text_part("aspect_ratio", request.aspect_ratio));
    form.parts.push_back(text_part("resolution", *request.resolution));
    form.parts.push_back(text_part("generate_audio", std::string(flag(request.generate_audio))));
    form.parts.push_back(text_part("face", std::string(flag(request.face))));
    for (std::size_t i = 0; i < references.size(); ++i) {
        const Reference& reference = references[i];
        std::optional<net::StreamedPart> entry = std::move(entries[i].part);
        std::string name;
        // The kind is settled before the transport is looked at, so a URL reference of an unknown
        // kind is refused as well.
        if (reference.kind == "image")
            name = "images";
        else if (reference.kind == "audio")
            name = "audios";
        else if (reference.kind == "video")
            name = "videos";
        else
            return refused("invalid_media_kind");
        // The service reads every URL reference from "images", whatever its kind.
        if (reference.transport == "url") {
            form.parts.push_back(text_part("images", reference.source_url));
            continue;
        }
        if (!entry) return refused("invalid_prepared_media");
        // Just the field name is set here. The file name and content type stay as the prepared
        // entry had them, unlike in the reference-to-video builder.
        entry->part.name = std::move(name);
        form.parts.push_back(std::move(*entry));
    }
    return form;
}

MvdanceResult<MvdanceCreateRequest> encode_mvdance_create_request(std::string_view site_root, std::string_view api_key,
                                                                  net::StreamedForm form) {
    auto url = net::WebUrl::parse(site_root);
    if (!url || url->host().empty()) return refused("invalid_base_url");
    url->set_path("/v1/videos");
    url->clear_query();
    url->clear_fragment();

    MvdanceCreateRequest out;
    // The boundary is part of every delimiter in the body, so the measured length holds only if
    // the same string is later stored in the request.
    std::string boundary = "quorvane-" + base::new_uuid_v4();
    // The length the transfer will announce, from the same boundary; reading
    // the parts' sources has not begun, so nothing is consumed here.
    auto encoded = net::MultipartBody::encode(form, boundary);
    if (!encoded) return refused("invalid_request");
    out.content_length = encoded->content_length();
    // A body of exactly 100,000,000 bytes passes; one byte more is refused.
    if (out.content_length > kMvdanceMaxCreateRequestBytes) return refused("request_too_large");

    out.request.method = "POST";
    out.request.url = url->text();
    out.request.header("Authorization", "Bearer " + std::string(api_key));
    out.request.multipart_boundary = std::move(boundary);
    // Moved last, because the measurement above still needs the form whole.
    out.request.body = std::move(form);
    return out;
}

}  // namespace quorvane::video::mvdance
