/*
 * Gets a request's reference images to the service. For an upload, a token request names the
 * storage address and the object key, the bytes are posted there as a form, and the public URL is
 * put together from the token's domain and key. A reference that is already a web URL skips this.
 * The outcomes are kept in the order of the references; the body then takes the URL or, with the
 * fallback on, the reference itself. An upload holds its bytes and answers under the memory budget
 * and is rerun as a whole when there is no room.
 */
#include "ai/providers/grsai/grsai_references.hpp"

#include <fmt/format.h>

#include "ai/provider_error_texts.hpp"
#include "ai/providers/grsai/grsai_answers.hpp"
#include "ai/providers/kit/exchange.hpp"
#include "ai/providers/kit/request_helpers.hpp"
#include "base/memory_budget.hpp"
#include "base/result.hpp"
#include "base/text.hpp"
#include "codec/byte_scan.hpp"
#include "codec/codec.hpp"
#include "codec/json_pointer.hpp"
#include "codec/utf8.hpp"
#include "image/reference_check.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "net/http_client.hpp"
#include "process/shutdown.hpp"
#include "storage/path_text.hpp"

namespace quorvane::ai::grsai {

namespace {

constexpr std::string_view kTarget = log::targets::kAiProvidersGrsai;
constexpr std::string_view kUploadTokenPath = "/client/resource/newUploadTokenZH";

std::string_view trimmed_reference(std::string_view reference) {
    return kit::trim_reference(reference, true);
}

bool is_web_url(std::string_view text) {
    return text.starts_with("http://") || text.starts_with("https://");
}

// A missing comma needs no check: find gives npos, npos + 1 is 0, and the whole text comes back.
std::string_view data_url_payload(std::string_view data_url) {
    return data_url.substr(data_url.find(',') + 1);
}

std::string local_path_of(std::string_view trimmed) {
    return trimmed.starts_with("file://") ? grsai_file_url_to_path(trimmed) : std::string(trimmed);
}

Result<net::HttpClient> fresh_client() {
    auto client = net::build_provider_http_client(net::NetworkTrafficClass::Ai);
    if (!client) return std::unexpected(AiError::provider(std::move(client.error())).unsent());
    return std::move(*client);
}

// An absent, non-string or empty member is the same failure. It is marked unsent, because so far
// only a token was asked for and no image was requested.
Result<std::string> token_field(const codec::Json& token, std::string_view name) {
    const codec::Json* value = codec::json_member(token, name);
    if (value == nullptr || !value->is_string() || value->get_ref<const std::string&>().empty())
        return std::unexpected(AiError::provider(fmt::format("GRSAI upload token missing {}", name)).unsent());
    return value->get<std::string>();
}

}  // namespace

std::string grsai_file_url_to_path(std::string_view trimmed) {
    return storage::file_url_to_local_path(trimmed);
}

// Gives the lower-case type sent with the token request and used in the upload's file name:
// "data:image/PNG;base64,QUJD" gives "png", "photo.JPG" gives "jpg". A reference with no usable
// extension is called "png", so the result is never empty.
std::string grsai_reference_extension(std::string_view reference) {
    std::string_view text = trimmed_reference(reference);
    if (text.size() > 10 && text.starts_with("data:image/")) {
        // Cut at the comma first, so that the payload is left out of the search for ";".
        // "data:image/png;base64" then loses its first 11 characters, and "png" is what stands
        // before the ";".
        std::string_view head = text.substr(0, text.find(','));
        while (head.starts_with("data:image/")) head.remove_prefix(11);
        std::string_view subtype = base::trim_unicode_white_space(head.substr(0, head.find(';')));
        if (!subtype.empty()) return base::unicode_lower(subtype);
    }
    if (is_web_url(text)) return "png";
    std::string path = local_path_of(text);
    auto extension = kit::path_extension(path);
    // Bytes of a path need not be UTF-8, but the extension goes into a JSON body.
    if (!extension || !codec::is_valid_utf8(*extension)) return "png";
    std::string_view cleaned = base::trim_unicode_white_space(*extension);
    if (cleaned.empty()) return "png";
    return base::unicode_lower(cleaned);
}

base::Result<kit::ReferencePart> grsai_reference_part(std::string_view reference) {
    std::string_view text = trimmed_reference(reference);
    if (text.empty()) return std::unexpected(std::string("source is empty"));
    base::MemoryShare share;
    std::optional<base::Result<kit::Bytes>> held;
    if (kit::is_base64_data_url(text))
        held = kit::decode_counted_base64(data_url_payload(text), "invalid data URL payload", share);
    else if (kit::is_raw_base64(text))
        held = kit::decode_counted_base64(text, "invalid base64 payload", share);
    // Set means one of the Base64 forms matched. A failed decode is then the final error and is
    // not tried again as a path.
    if (held) {
        RETURN_IF_ERROR(*held);
        // A redirect that keeps the body sends it again.
        return kit::held_reference_part(std::move(**held), std::move(share), kit::HeldUntil::PartGoes);
    }
    std::string path = local_path_of(text);
    auto part = kit::open_reference_file_part(path);
    if (!part) return std::unexpected(fmt::format("failed to read path \"{}\": {}", path, part.error().message));
    return std::move(*part);
}

// Gives the text that stands for a reference in the body; a file's content comes in when the same
// InlineBody writes that body. A nullopt means an empty source, a file that cannot be read or no
// room in the budget, and the caller cannot tell these apart.
std::optional<std::string> inline_reference_for_grsai(std::string_view reference, kit::InlineBody& counted) {
    std::string_view text = trimmed_reference(reference);
    if (text.empty()) {
        log::info(kTarget, "[GRSAI API] encode_reference_for_grsai: source is empty");
        return std::nullopt;
    }
    // A text passed on is counted from here; a file stays on disk until the
    // body is written, its Base64 counted from now.
    const auto passed_on = [&](std::string_view what, std::string_view payload) -> std::optional<std::string> {
        log::info(kTarget, "[GRSAI API] encode_reference_for_grsai: {}", what);
        auto stand_in = counted.inline_text(payload);
        if (!stand_in) return std::nullopt;
        return std::move(*stand_in);
    };
    // URL and Base64 forms are tested before the path, because whatever is left is opened as a
    // file. A data URL loses its head: of "data:image/png;base64,QUJD" only "QUJD" is passed on.
    if (is_web_url(text)) return passed_on("returning URL as-is", text);
    if (kit::is_base64_data_url(text)) return passed_on("returning data URL payload", data_url_payload(text));
    if (kit::is_raw_base64(text)) return passed_on("returning as base64", text);
    std::string path = local_path_of(text);
    log::info(kTarget, "[GRSAI API] encode_reference_for_grsai: reading reference file");
    auto reader = image::ReferenceFileReader::open(path, path);
    // Worded from the open's own failure: a look at the path again would
    // touch a share that may have stopped answering, on the network fiber.
    if (!reader) {
        log::info(kTarget, "[GRSAI API] encode_reference_for_grsai: failed to read file: {}", reader.error());
        return std::nullopt;
    }
    // Taken before the reader is moved into the body, since the log line below still needs it.
    const std::uint64_t size = reader->size();
    auto inlined = counted.inline_file("", std::move(*reader));
    if (!inlined) {
        log::info(kTarget, "[GRSAI API] encode_reference_for_grsai: failed to read file: {}", inlined.error().message);
        return std::nullopt;
    }
    log::info(kTarget, "[GRSAI API] encode_reference_for_grsai: successfully read {} bytes", size);
    return std::move(*inlined);
}

// Does for a single reference what the request body does for several: the reference is written as
// a JSON document of one string and parsed back, which yields the full text, a file's Base64
// included.
std::optional<std::string> encode_reference_for_grsai(std::string_view reference) {
    kit::InlineBody counted(process::stop_token(), base::memory_wait_deadline());
    auto stand_in = inline_reference_for_grsai(reference, counted);
    if (!stand_in) return std::nullopt;
    auto written = counted.write(codec::Json(std::move(*stand_in)));
    if (!written) return std::nullopt;
    auto text = codec::parse_json(**written);
    if (!text || !text->is_string()) return std::nullopt;
    return text->get<std::string>();
}

namespace {

// One upload: the token's answer, the reference's bytes and the upload's
// answer, held together by the caller.
Result<std::string> upload_once(std::string_view base_url, std::string_view api_key, std::string_view reference) {
    // Worked out once, so that the token request and the uploaded file's name carry the same
    // extension.
    std::string extension = grsai_reference_extension(reference);

    net::HttpRequest token_request;
    token_request.method = "POST";
    token_request.url = std::string(base_url) + std::string(kUploadTokenPath);
    token_request.header("Authorization", fmt::format("Bearer {}", api_key)).header("Content-Type", "application/json");
    token_request.body = codec::write_json(codec::Json{{"sux", extension}});
    auto token_client = fresh_client();
    RETURN_IF_ERROR(token_client);
    Result<std::string> token_text;
    {
        // The answer goes before the reference's bytes come.
        auto token_answer = kit::exchange_task_answer(*token_client, token_request);
        RETURN_IF_ERROR_WITH(token_answer, AiError::network);
        token_text = kit::read_text_status_first(*token_answer, "GRSAI upload token request failed", api_key);
    }
    RETURN_IF_ERROR(token_text);
    auto token_json = codec::parse_json(*token_text);
    if (!token_json) return std::unexpected(kit::answer_decode_error(token_json.error().text()));
    auto token = unwrap_grsai_envelope(*token_json);
    RETURN_IF_ERROR(token);

    // The four fields are checked before the reference is opened, so a token answer that lacks one
    // costs no image bytes.
    auto storage_token = token_field(*token, "token");
    RETURN_IF_ERROR(storage_token);
    auto key = token_field(*token, "key");
    RETURN_IF_ERROR(key);
    auto upload_url = token_field(*token, "url");
    RETURN_IF_ERROR(upload_url);
    auto domain = token_field(*token, "domain");
    RETURN_IF_ERROR(domain);

    auto part = grsai_reference_part(reference);
    if (!part) return std::unexpected(grsai_reference_image_read_error(part.error(), kit::quote_reference(reference)));

    // The answer names this address: it gets the storage token and the
    // image, never the user's key, and only over the web schemes.
    if (!is_web_url(*upload_url))
        return std::unexpected(AiError::provider("GRSAI upload token url is not an http or https URL").unsent());
    net::HttpRequest upload;
    upload.method = "POST";
    upload.url = *upload_url;
    net::StreamedForm form;
    // The two text fields have no part of their own (nullptr). The image part is moved into the
    // form, and the form into the request, which then owns the bytes or the open file.
    form.parts.push_back({{"token", *storage_token, std::nullopt, std::nullopt}, nullptr});
    form.parts.push_back({{"key", *key, std::nullopt, std::nullopt}, nullptr});
    form.parts.push_back({{"file", std::string(), fmt::format("ref.{}", extension), std::nullopt}, std::move(*part)});
    upload.body = std::move(form);
    auto upload_client = fresh_client();
    RETURN_IF_ERROR(upload_client);
    auto upload_answer = kit::exchange_task_answer(*upload_client, upload);
    RETURN_IF_ERROR_WITH(upload_answer, AiError::network);
    // The body of a 2xx answer is not read, since the token already gave the address. For other
    // statuses read_text_status_first must return an error, because .error() is taken without a
    // check.
    if (!upload_answer->head.is_success())
        return std::unexpected(
            kit::read_text_status_first(*upload_answer, "GRSAI file upload failed", api_key).error());

    // Slashes at the join are stripped on both sides: domain "cdn//" and key "/a/b.png" give
    // "cdn/a/b.png". The storage itself was sent the key unstripped.
    std::string_view public_domain = *domain;
    while (public_domain.ends_with('/')) public_domain.remove_suffix(1);
    std::string_view object_key = *key;
    while (object_key.starts_with('/')) object_key.remove_prefix(1);
    return fmt::format("{}/{}", public_domain, object_key);
}

}  // namespace

// A rerun repeats upload_once from its token request; nothing is carried over from the round
// before.
Result<std::string> upload_reference_image_zh(std::string_view base_url, std::string_view api_key,
                                              std::string_view reference) {
    // Untrimmed on purpose: a URL with blanks around it takes the upload path.
    if (is_web_url(reference)) return std::string(reference);
    // The bytes and the upload's answer never wait while the token's answer
    // or the bytes are held: a round without room is run again.
    return kit::build_references_together(process::stop_token(), base::memory_wait_deadline(),
                                          [&] { return upload_once(base_url, api_key, reference); });
}

std::vector<Result<std::string>> upload_grsai_references(std::string_view base_url, std::string_view api_key,
                                                         const GenerateRequestDto& request, bool fallback_enabled) {
    // Entry i belongs to reference i, and prepare_grsai_reference_payloads relies on that.
    // References past kMaxGrsaiReferences are left out without an error.
    std::vector<Result<std::string>> uploads;
    if (!request.reference_images) return uploads;
    const std::vector<std::string>& references = *request.reference_images;
    log::info(kTarget, "[GRSAI API] Reference images count: {}", references.size());
    for (std::size_t i = 0; i < references.size() && i < kMaxGrsaiReferences; ++i) {
        // The uploads run one after another. With the fallback on, a failure is stored in its
        // place and the next reference is still tried.
        uploads.push_back(upload_reference_image_zh(base_url, api_key, references[i]));
        // Without a fallback the first failure ends the request.
        if (!uploads.back() && !fallback_enabled) break;
    }
    return uploads;
}

Result<std::vector<std::string>> prepare_grsai_reference_payloads(const GenerateRequestDto& request,
                                                                  const std::vector<Result<std::string>>& uploads,
                                                                  bool fallback_enabled, kit::InlineBody& counted) {
    std::vector<std::string> payloads;
    for (std::size_t i = 0; i < uploads.size(); ++i) {
        const Result<std::string>& uploaded = uploads[i];
        // A request without reference images has no uploads, so the optional is read only when it
        // is set.
        const std::string& reference = (*request.reference_images)[i];
        if (uploaded) {
            auto stand_in = counted.inline_text(*uploaded);
            RETURN_IF_ERROR(stand_in);
            payloads.push_back(std::move(*stand_in));
            continue;
        }
        log::info(kTarget, "[GRSAI API] upload_reference_image_zh failed, fallback enabled={}, error={}",
                  fallback_enabled, ai_error_code(uploaded.error()));
        // Whatever the upload's answer, the image request was not sent.
        if (!fallback_enabled) return std::unexpected(AiError(uploaded.error()).unsent());
        // A budget without room fails it too, and the body is built again.
        auto encoded = inline_reference_for_grsai(reference, counted);
        // The upload's error is reported, not the fallback's, whose own reason is at most in the
        // log.
        if (!encoded) return std::unexpected(AiError(uploaded.error()).unsent());
        payloads.push_back(std::move(*encoded));
    }
    log::info(kTarget, "[GRSAI API] Prepared reference payload count: {}", payloads.size());
    return payloads;
}

}  // namespace quorvane::ai::grsai
