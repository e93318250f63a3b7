/*
 * Turns a request's reference images into http URLs that a KIE task can name. A reference that is
 * a URL already is passed on; another one is uploaded as Base64 inside a JSON body and, if that
 * fails, as a file in a multipart form. Both uploads sort the source with
 * held_kie_reference_bytes, name the file by kie_reference_extension and end in send_upload, which
 * posts the request and checks the answer. References go one after another, and one that fails
 * both ways ends the whole list. Decoded bytes are counted against a memory share while they are
 * held.
 */
#include "ai/providers/kie/kie_upload.hpp"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "ai/providers/kit/exchange.hpp"
#include "ai/providers/kit/inline_body.hpp"
#include "ai/providers/kit/request_helpers.hpp"
#include "ai/providers/task_answer.hpp"
#include "base/result.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "codec/codec.hpp"
#include "codec/counted_tree.hpp"
#include "codec/json_pointer.hpp"
#include "image/base64.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "net/service_origins.hpp"
#include "process/shutdown.hpp"
#include "storage/path_text.hpp"

namespace quorvane::ai::kie {

namespace {

constexpr std::string_view kTarget = log::targets::kAiProvidersKie;

// The words of one of the two upload kinds.
struct UploadTexts {
    // The service path of this upload kind. The other members are the openings of its error
    // messages, to which the details are added.
    std::string_view path;
    std::string_view failed;
    std::string_view invalid_json;
    std::string_view rejected;
    std::string_view missing_url;
    std::string_view non_http_url;
};
// Filled by position: the order must follow the members above, and since all of them are string
// views, a swapped pair would still compile.
constexpr UploadTexts kBase64Texts{
    "/api/file-base64-upload",    "KIE base64 upload failed",          "KIE base64 upload invalid JSON response",
    "KIE base64 upload rejected", "KIE base64 upload missing fileUrl", "KIE base64 upload returned non-http URL"};
constexpr UploadTexts kStreamTexts{
    "/api/file-stream-upload",  "KIE file upload failed",          "KIE file upload invalid JSON response",
    "KIE file upload rejected", "KIE file upload missing fileUrl", "KIE upload returned non-http URL"};

bool is_http_reference(std::string_view text) {
    return (text.starts_with("http://") && text.size() >= 7) || text.starts_with("https://");
}

using base::ascii_lower;

// The UUID keeps names apart where the position cannot: two requests both have a first reference,
// and a stream upload may follow a Base64 upload of the same one. Position 1 with "png" gives
// "ref-1-", the UUID and ".png".
std::string upload_file_name(std::size_t position, std::string_view extension) {
    return fmt::format("ref-{}-{}.{}", position, base::new_uuid_v4(), extension);
}

AiError read_failure(std::string_view error, std::string_view source) {
    // The source may be megabytes of Base64: quoted capped.
    return AiError::invalid_request(fmt::format("Failed to read reference image for KIE upload: {}; source={}", error,
                                                kit::quote_reference(source)));
}

// Whatever is not a file URL is taken for a path, so data URLs, raw Base64 and the refused schemes
// must be ruled out before this is called.
std::string kie_reference_path(std::string_view trimmed) {
    return trimmed.starts_with("file://") ? storage::file_url_to_local_path(trimmed) : std::string(trimmed);
}

std::string path_failure(std::string_view path, const AiError& error) {
    return fmt::format("failed to read path \"{}\": {}", path, error.message);
}

// Every form but a local file, decoded with its share; nothing for a file.
std::optional<base::Result<kit::Bytes>> held_kie_reference_bytes(std::string_view trimmed, base::MemoryShare& share) {
    // The result has two layers: an empty optional leaves the source to be opened as a file, a
    // filled one settles it here with bytes or an error. Callers must test the optional first. An
    // empty source is refused at once, or it would go on as an empty path.
    if (trimmed.empty()) return base::fail("source is empty");
    // The payload starts after the first comma: "data:image/png;base64,AAAA" decodes "AAAA".
    if (kit::is_base64_data_url(trimmed))
        return kit::decode_counted_base64(trimmed.substr(trimmed.find(',') + 1), "invalid data-url base64 payload",
                                          share);
    // Tried before the source is taken for a path, so text that passes as Base64 is not looked up
    // as a file.
    if (kit::is_raw_base64(trimmed)) return kit::decode_counted_base64(trimmed, "invalid base64 payload", share);
    // Our shell serves its page over http, so only these two local schemes exist.
    if (trimmed.starts_with("asset://") || trimmed.starts_with("app://"))
        return base::fail(fmt::format("unsupported local protocol source: {}", kit::quote_reference(trimmed)));
    return std::nullopt;
}

// Counts an answer as refused only on a clear sign, and either sign is enough: success true with
// code 500 is refused, and so is success false with code 200. A missing code, or one given as
// text, is no sign; such an answer still has to show a URL later.
bool rejects(const codec::Json& answer) {
    if (!answer.is_object()) return false;
    auto success = answer.find("success");
    if (success != answer.end() && success->is_boolean() && !success->get<bool>()) return true;
    auto code = answer.find("code");
    if (code == answer.end()) return false;
    // Unsigned values are read as they are: one beyond the signed range could turn negative in the
    // other reading and slip under 399.
    if (code->is_number_unsigned()) return code->get<std::uint64_t>() > 399;
    return code->is_number_integer() && code->get<std::int64_t>() > 399;
}

// The caller brings the body and, where needed, its content type; method, URL and authorization
// are set here. Success means more than a good HTTP status: the answer must be JSON, must not
// refuse the upload and must hold an http URL.
Result<std::string> send_upload(const net::HttpClient& client, net::HttpRequest http, std::string_view api_key,
                                const UploadTexts& texts) {
    http.method = "POST";
    http.url = kit::service_url(net::service_origin::kie_upload, texts.path);
    // Put in front, so that Authorization comes before a Content-Type the caller has set, the same
    // order as in create_kie_task.
    http.headers.insert(http.headers.begin(), {"Authorization", fmt::format("Bearer {}", api_key)});
    auto answer = kit::exchange_task_answer(client, http);
    RETURN_IF_ERROR_WITH(answer, AiError::network);
    auto text = providers::success_text_or_status_error(*answer, texts.failed, api_key);
    RETURN_IF_ERROR(text);
    auto parsed = codec::parse_json_counted(*text);
    if (!parsed)
        return std::unexpected(AiError::provider(fmt::format("{}: {}; raw={}", texts.invalid_json,
                                                             parsed.error().text(), net::quote_body(*text, api_key)))
                                   .answered(kit::kSuccessAnswer));
    if (rejects(*parsed)) {
        // Only a text msg is quoted; a missing one or one of another type gives the general words.
        // The pointer looks into the parsed answer, which outlives its use.
        const std::string* msg = parsed->is_object() && parsed->contains("msg") && (*parsed)["msg"].is_string()
                                     ? &(*parsed)["msg"].get_ref<const std::string&>()
                                     : nullptr;
        // Marked refused, unlike the neighbouring errors: here the service itself said no to the
        // upload.
        return std::unexpected(
            AiError::provider(fmt::format("{}: {}", texts.rejected, msg ? *msg : std::string("unknown upload error")))
                .refused(kit::kSuccessAnswer));
    }
    const std::string raw = net::quote_body(codec::write_json(*parsed), api_key);
    auto url = extract_kie_upload_url(*parsed);
    if (!url)
        return std::unexpected(AiError::provider(fmt::format("{}, raw response: {}", texts.missing_url, raw))
                                   .answered(kit::kSuccessAnswer));
    // Creating the task accepts nothing but http URLs, so another kind is stopped here, where the
    // service's answer can still be quoted.
    if (!url->starts_with("http://") && !url->starts_with("https://"))
        return std::unexpected(AiError::provider(fmt::format("{}: {}, raw response: {}", texts.non_http_url, *url, raw))
                                   .answered(kit::kSuccessAnswer));
    return std::move(*url);
}

}  // namespace

// The number of references used for a model, not a reason to refuse: with 20 references,
// "nano-banana-pro" gets the first 8. Names not listed here, "nano-banana-2" among them, get 14.
std::size_t kie_reference_limit(std::string_view upstream_model) {
    if (upstream_model == "gpt-image-2-image-to-image" || upstream_model == "gpt-image-2") return 16;
    if (upstream_model == "nano-banana-pro") return 8;
    return 14;
}

// Gives one URL for each used reference, in the order of the request, because the task body takes
// the list as it is. A request without a reference list gives an empty one, not an error.
Result<std::vector<std::string>> upload_kie_reference_images(const net::HttpClient& client, std::string_view api_key,
                                                             const GenerateRequestDto& request,
                                                             std::string_view upstream_model) {
    std::vector<std::string> urls;
    if (!request.reference_images) return urls;
    const std::vector<std::string>& references = *request.reference_images;
    const std::size_t count = std::min(references.size(), kie_reference_limit(upstream_model));
    for (std::size_t index = 0; index < count; ++index) {
        const std::string& source = references[index];
        if (is_http_reference(source)) {
            urls.push_back(source);
            continue;
        }
        // Positions in file names count from 1. The fallback follows any failure, a payload over
        // the Base64 limit as well as a refusal by the service.
        auto uploaded = upload_kie_reference_base64(client, api_key, source, index + 1);
        if (!uploaded) {
            log::info(kTarget, "[KIE upload] base64 upload failed, falling back to stream upload: {}",
                      ai_error_code(uploaded.error()));
            uploaded = upload_kie_reference_stream(client, api_key, source, index + 1);
            // Only the second upload's error reaches the caller; the first is just logged by its
            // code. URLs gathered so far are dropped.
            RETURN_IF_ERROR(uploaded);
        }
        urls.push_back(std::move(*uploaded));
    }
    return urls;
}

Result<std::string> upload_kie_reference_base64(const net::HttpClient& client, std::string_view api_key,
                                                std::string_view source, std::size_t position) {
    // Not final for the request: the caller answers this error with the stream upload. The limit
    // is held against the raw bytes, not their Base64 text, which is a third longer, 3 bytes
    // becoming 4 characters.
    const auto too_large = [] {
        return std::unexpected(
            AiError::invalid_request(fmt::format("KIE base64 upload payload exceeds {} bytes", kMaxBase64UploadBytes)));
    };
    // The one reference, then the body, counted until it is sent.
    auto text = kit::build_inline_body(
        process::stop_token(), base::memory_wait_deadline(),
        [&](kit::InlineBody& inline_body) -> Result<std::shared_ptr<const std::string>> {
            std::string_view trimmed = base::trim_unicode_white_space(source);
            base::MemoryShare share;
            std::optional<std::string> data;
            if (auto held = held_kie_reference_bytes(trimmed, share)) {
                if (!*held) return std::unexpected(read_failure(held->error(), source));
                if ((*held)->size() > kMaxBase64UploadBytes) return too_large();
                // Strict Base64 encodes back to the very text it came from.
                share = base::MemoryShare();
                // The share from decoding is given up just before this, since inline_body does the
                // counting from here on.
                auto stand_in = inline_body.inline_bytes(kie_data_url_head(source), std::move(**held));
                RETURN_IF_ERROR(stand_in);
                data = std::move(*stand_in);
            } else {
                // The file's size is judged before it is read: a larger one goes by
                // the stream upload, read as it is sent.
                const std::string path = kie_reference_path(trimmed);
                // Opened only to learn the length. The part is let go again before read_file,
                // which goes by the path.
                auto part = kit::open_reference_file_part(path);
                if (!part) return std::unexpected(read_failure(path_failure(path, part.error()), source));
                if ((*part)->length > kMaxBase64UploadBytes) return too_large();
                part->reset();
                auto bytes = inline_body.read_file(path);
                if (!bytes) return std::unexpected(read_failure(path_failure(path, bytes.error()), source));
                // Checked a second time because the file may have grown since its length was
                // taken.
                if (bytes->size() > kMaxBase64UploadBytes) return too_large();
                auto stand_in = inline_body.inline_bytes(kie_data_url_head(source), std::move(*bytes));
                RETURN_IF_ERROR(stand_in);
                data = std::move(*stand_in);
            }
            codec::Json body{{"base64Data", std::move(*data)},
                             {"fileName", upload_file_name(position, kie_reference_extension(source))},
                             {"uploadPath", kUploadPath}};
            return inline_body.write(body);
        });
    RETURN_IF_ERROR(text);
    net::HttpRequest http;
    http.header("Content-Type", "application/json");
    // Only the value is moved out; text itself stays in scope until send_upload has returned, and
    // with it whatever else it holds.
    http.body = std::move(text->value);
    return send_upload(client, std::move(http), api_key, kBase64Texts);
}

Result<std::string> upload_kie_reference_stream(const net::HttpClient& client, std::string_view api_key,
                                                std::string_view source, std::size_t position) {
    auto part = kie_reference_part(source);
    if (!part) return std::unexpected(read_failure(part.error(), source));
    const std::string extension = kie_reference_extension(source);
    // Made once and used for both the file part and the fileName field: a second call would draw
    // another UUID and the two would differ.
    const std::string file_name = upload_file_name(position, extension);
    net::StreamedForm form;
    form.parts.push_back({{"file", {}, file_name, kit::image_mime_type_for_extension(extension)}, std::move(*part)});
    // The plain fields carry their value as text and have a null part, as there is nothing to
    // stream for them.
    form.parts.push_back({{"uploadPath", std::string(kUploadPath), std::nullopt, std::nullopt}, nullptr});
    form.parts.push_back({{"fileName", file_name, std::nullopt, std::nullopt}, nullptr});
    net::HttpRequest http;
    http.body = std::move(form);
    return send_upload(client, std::move(http), api_key, kStreamTexts);
}

// Bytes given inline are decoded into memory, while a local file is only opened. That is why this
// way needs no size check of its own and can take files the Base64 upload turns down.
base::Result<kit::ReferencePart> kie_reference_part(std::string_view source) {
    std::string_view trimmed = base::trim_unicode_white_space(source);
    base::MemoryShare share;
    if (auto held = held_kie_reference_bytes(trimmed, share)) {
        RETURN_IF_ERROR(*held);
        // A redirect that keeps the body sends it again: the bytes stay
        // until the request is done.
        return kit::held_reference_part(std::move(**held), std::move(share), kit::HeldUntil::PartGoes);
    }
    const std::string path = kie_reference_path(trimmed);
    auto part = kit::open_reference_file_part(path);
    if (!part) return base::fail(path_failure(path, part.error()));
    return std::move(*part);
}

// The head ends with its comma, so the Base64 text can follow directly. A head that came with the
// source is kept as written, so its media type is not judged again.
std::string kie_data_url_head(std::string_view source) {
    if (kit::is_base64_data_url(source)) {
        std::string_view trimmed = base::trim_unicode_white_space(source);
        return std::string(trimmed.substr(0, trimmed.find(',') + 1));
    }
    // Raw Base64 names no type, so PNG is assumed. The file name agrees: Base64 text has no dot,
    // and kie_reference_extension then gives "png" too.
    if (kit::is_raw_base64(base::trim_unicode_white_space(source))) return "data:image/png;base64,";
    return fmt::format("data:{};base64,", kit::image_mime_type_for_extension(kie_reference_extension(source)));
}

// The bytes are used only for a source that is not Base64 yet. The two text forms are passed on
// trimmed, which saves encoding them again.
std::string build_kie_reference_data_url(std::string_view source, const kit::Bytes& bytes) {
    std::string_view trimmed = base::trim_unicode_white_space(source);
    if (kit::is_base64_data_url(source)) return std::string(trimmed);
    if (kit::is_raw_base64(trimmed)) return kie_data_url_head(source) + std::string(trimmed);
    return kie_data_url_head(source) + image::base64_encode(bytes);
}

// Looks at a data URL's head first, then at the file name, and falls back to "png", so the
// upload's file name has an extension in any case.
std::string kie_reference_extension(std::string_view source) {
    std::string_view trimmed = base::trim_unicode_white_space(source);
    // Lower case serves only the comparison with the heads. The path below is taken from the text
    // as given, since file names can be case-sensitive.
    const std::string lower = ascii_lower(trimmed);
    constexpr std::pair<std::string_view, std::string_view> kDataHeads[] = {
        {"data:image/jpeg", "jpg"}, {"data:image/jpg", "jpg"},   {"data:image/webp", "webp"}, {"data:image/gif", "gif"},
        {"data:image/bmp", "bmp"},  {"data:image/avif", "avif"}, {"data:image/png", "png"},
    };
    for (const auto& [head, extension] : kDataHeads)
        if (lower.starts_with(head)) return std::string(extension);
    std::string path = trimmed.starts_with("file://") ? storage::file_url_to_local_path(trimmed) : std::string(trimmed);
    std::string name = std::filesystem::path(path).filename().string();
    std::size_t dot = name.rfind('.');
    // A name without a dot has no extension, and neither has one whose only dot comes first, such
    // as ".webp": both give "png".
    if (dot == std::string::npos || dot == 0) return "png";
    // Only what follows the last dot counts, in lower case: "a.b.JPG" is looked up as "jpg". An
    // ending that is not known as an image type gives "png".
    auto canonical = kit::canonical_image_extension(ascii_lower(base::trim_unicode_white_space(name.substr(dot + 1))));
    return canonical.value_or("png");
}

// The places are listed by preference, those inside data before those at the top level. "/data"
// comes last, for an answer whose data is the URL text itself; where data is an object, that entry
// finds no string.
std::optional<std::string> extract_kie_upload_url(const codec::Json& answer) {
    // Services' URLs are passed on byte for byte: not trimmed.
    return codec::first_string_at(
        answer,
        {"/data/downloadUrl", "/data/fileUrl", "/data/file_url", "/data/url", "/data/download_url", "/fileUrl",
         "/file_url", "/url", "/downloadUrl", "/download_url", "/data"},
        codec::StringPick::NonBlank);
}

}  // namespace quorvane::ai::kie
