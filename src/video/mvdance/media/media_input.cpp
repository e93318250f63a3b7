/*
 * Turns one reference source, a local path, a data URL or a web address, into a prepared reference
 * in project storage. Local resolution is tried first; what it does not recognize is decoded as a
 * data URL or downloaded. Each route ends in a staged temporary file, and from there one path
 * checks size, probed format, accepted formats and claimed metadata before storing. The model's
 * file limit is applied early on each route, so oversized input is refused before it is fully
 * decoded or received where possible.
 */
#include "video/mvdance/media/media_input.hpp"

#include <chrono>
#include <limits>

#include "base/path_from_text.hpp"
#include "base/percent.hpp"
#include "base/text.hpp"
#include "codec/utf8.hpp"
#include "image/base64.hpp"
#include "net/body_limit.hpp"
#include "net/exchange.hpp"
#include "net/http_client.hpp"
#include "net/shutdown_token.hpp"
#include "net/web_url.hpp"
#include "storage/path_text.hpp"
#include "storage/references.hpp"
#include "storage/storage_lease.hpp"
#include "video/mvdance/catalog/media_rules.hpp"
#include "video/mvdance/catalog/model_capabilities.hpp"
#include "video/mvdance/client/service_client.hpp"

namespace quorvane::video::mvdance {
namespace fs = std::filesystem;
using base::ascii_lower;
namespace {

// Early checks, before the bytes themselves are known.
constexpr std::string_view kTooLargeEarlyMessage = "The reference exceeds the selected model file limit.";

std::unexpected<MvdanceError> invalid_source() {
    return std::unexpected(mvdance_error_new("invalid_media_source", kInvalidMediaSourceMessage));
}
std::unexpected<MvdanceError> too_large_early() {
    return std::unexpected(mvdance_error_new("media_too_large", kTooLargeEarlyMessage));
}
// Shares its code with the early variant and differs only in text, so code that matches on
// "media_too_large" sees both.
std::unexpected<MvdanceError> too_large() {
    return std::unexpected(mvdance_error_new("media_too_large", kMediaTooLargeMessage));
}
std::unexpected<MvdanceError> empty() {
    return std::unexpected(mvdance_error_new("media_empty", kMediaEmptyMessage));
}
MvdanceError download_error(const net::HttpError& error) {
    if (error.is_timeout()) return mvdance_error_new("media_download_timeout", "The reference download timed out.");
    return mvdance_error_new("media_download_failed", "Unable to download the reference file.");
}

// Divides before multiplying so that the test itself cannot overflow. With a = 4 and b = 2^62 the
// quotient is 2^62 - 1, so the result is the maximum instead of wrapping to 0.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    return a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a ? std::numeric_limits<std::uint64_t>::max()
                                                                       : a * b;
}

// An absolute path the text names; a NUL would cut the path short at the
// system call, so such a text names no file.
MvdanceResult<std::optional<fs::path>> absolute_path(std::string_view text) {
    // Success always carries a path. The optional is there to match resolve_mvdance_local_source,
    // where an empty one means that the source is not local.
    if (!text.starts_with('/')) return invalid_source();
    std::optional<fs::path> path = base::path_from_text(text);
    if (!path) return invalid_source();
    return path;
}

// "scheme:" by the URL grammar (a letter, then letters, digits, "+", "-", ".").
std::optional<std::string> url_scheme(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    const std::string_view scheme = text.substr(0, colon);
    if (!base::is_ascii_letter(scheme.front())) return std::nullopt;
    for (char c : scheme)
        if (!base::is_ascii_alphanumeric(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    // Lowercased so that callers can compare with "http" and "https" directly.
    return ascii_lower(scheme);
}

std::string_view trim_url_edges(std::string_view text) {
    // The URL standard drops leading and trailing C0 controls and spaces.
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
    return text;
}

// Gives the header value whole, parameters included, or nothing when it is absent, holds a byte
// other than tab or printable ASCII, or is the generic application/octet-stream. That type says
// nothing about the format, so it must not reach the metadata check as a claim.
std::optional<std::string> source_content_type(const net::HttpResponseHead& head) {
    const std::string* value = head.header("content-type");
    if (!value) return std::nullopt;
    for (char c : *value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return std::nullopt;
    }
    const std::string_view essence =
        base::trim_unicode_white_space(std::string_view(*value).substr(0, value->find(';')));
    if (ascii_lower(essence) == "application/octet-stream") return std::nullopt;
    return *value;
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

base::Result<net::HttpClient> build_media_staging_http_client() {
    return net::build_policy_http_client(net::NetworkTrafficClass::General,
                                         mvdance_transfer_settings(std::chrono::seconds(180)));
}

// Three outcomes: a path, an error for a local form that is malformed, and an empty optional for a
// source of another kind. The asset prefixes are tested first because two of them would otherwise
// pass for web downloads.
MvdanceResult<std::optional<fs::path>> resolve_mvdance_local_source(std::string_view source) {
    const std::string lower = ascii_lower(source);
    for (std::string_view prefix : {"http://asset.localhost/", "https://asset.localhost/", "asset://localhost/"}) {
        if (!lower.starts_with(prefix)) continue;
        std::string_view rest = source.substr(prefix.size());
        rest = rest.substr(0, rest.find_first_of("?#"));
        std::string decoded = base::percent_decode(rest);
        if (!codec::is_valid_utf8(decoded)) return invalid_source();
        return absolute_path(decoded);
    }
    if (lower.starts_with("file:")) {
        auto url = net::WebUrl::parse(source);
        if (!url || url->scheme() != "file") return invalid_source();
        // Another host would name a network share, which this platform has no paths for.
        if (!url->host().empty() && url->host() != "localhost") return invalid_source();
        return absolute_path(base::percent_decode(url->path()));
    }
    if (source.starts_with('/')) return absolute_path(source);
    // Not a failure: the caller goes on to the data URL and download routes.
    return std::optional<fs::path>();
}

MvdanceResult<MediaBytes> decode_mvdance_data_url(std::string_view source, std::uint64_t limit) {
    // The caller must have matched "data:" in any letter case; substr throws on a text shorter
    // than five characters.
    const std::string_view after_scheme = source.substr(5);
    const auto comma = after_scheme.find(',');
    if (comma == std::string_view::npos) return invalid_source();
    const std::string_view header = after_scheme.substr(0, comma);
    const std::string_view data = after_scheme.substr(comma + 1);
    // A coarse bound tested before any copy is made. A fully escaped plain byte takes three
    // characters and unescaped base64 takes four for three bytes, so both fit; a limit of 30
    // allows 124 characters.
    if (data.size() > base::saturating_add<std::uint64_t>(saturating_mul(4, limit), 4)) return too_large_early();

    MediaBytes out;
    bool base64 = false;
    std::size_t start = 0;
    // The first segment is the MIME type and later ones are parameters, of which only "base64"
    // matters: "image/png;charset=x;base64" gives "image/png" and the flag. An empty first segment
    // leaves the type unset. At the last segment the count is too large and substr clamps it to
    // the end.
    for (std::size_t index = 0;; ++index) {
        const auto semicolon = header.find(';', start);
        const std::string_view segment = header.substr(start, semicolon - start);
        if (index == 0 && !segment.empty()) out.mime_type = std::string(segment);
        if (index > 0 && ascii_lower(segment) == "base64") base64 = true;
        if (semicolon == std::string_view::npos) break;
        start = semicolon + 1;
    }
    std::string decoded = base::percent_decode(data);
    if (base64) {
        // The encoded length for the limit, rounded up to whole groups of four: a limit of 10
        // allows 4 * (3 + 1) = 16 characters. Those can hold 12 bytes, so the decoded size is
        // still tested below.
        if (decoded.size() > saturating_mul(4, limit / 3 + (limit % 3 != 0))) return too_large_early();
        auto bytes = image::base64_decode(decoded);
        if (!bytes) return invalid_source();
        out.bytes = std::move(*bytes);
    } else {
        out.bytes.assign(decoded.begin(), decoded.end());
    }
    if (out.bytes.empty()) return empty();
    if (out.bytes.size() > limit) return too_large();
    return out;
}

MvdanceResult<MediaBytes> download_mvdance_media(std::string_view source, std::uint64_t limit) {
    const std::string_view trimmed = trim_url_edges(source);
    const auto scheme = url_scheme(trimmed);
    if (scheme && *scheme != "http" && *scheme != "https")
        return std::unexpected(mvdance_error_new("unsupported_media_source",
                                                 "Convert browser Blob references to file data before preparing "
                                                 "them."));
    auto url = net::WebUrl::parse(trimmed);
    if (!url) return invalid_source();
    if (!url->is_special_http())
        return std::unexpected(mvdance_error_new("unsupported_media_source",
                                                 "Convert browser Blob references to file data before preparing "
                                                 "them."));
    // Addresses with embedded credentials are refused, not stripped.
    if (url->host().empty() || !url->username().empty() || !url->password().empty()) return invalid_source();

    auto client = build_media_staging_http_client();
    if (!client)
        return std::unexpected(mvdance_error_new("media_download_failed", "Unable to download the reference file."));
    net::HttpRequest request;
    request.url = url->text();
    auto response = client->open(request, net::process_shutdown_token());
    RETURN_IF_ERROR_WITH(response, download_error);
    const net::HttpResponseHead& head = response->head();
    if (!head.is_success())
        return std::unexpected(
            mvdance_error_new("media_http_error", "The reference server rejected the download or redirected it."));

    MediaBytes out;
    out.mime_type = source_content_type(head);
    // Counted as it arrives, for the text and the copy made of it.
    base::MemoryShare share;
    const net::CancelStop stop(net::process_shutdown_token());
    auto body = net::read_counted(*response, limit, 2, nullptr, share, stop.token());
    // The limit failure is recognized by its message text, so body_over_limit must be given the
    // same limit as read_counted. Otherwise an oversized body would be reported as a failed
    // download.
    if (!body && body.error().message == net::body_over_limit(limit).message) return too_large_early();
    RETURN_IF_ERROR_WITH(body, download_error);
    const auto bytes = as_bytes(*body);
    out.bytes.assign(bytes.begin(), bytes.end());
    if (out.bytes.empty()) return empty();
    return out;
}

MvdanceResult<PreparedMvdanceMedia> prepare_mvdance_media_inputs(const shell::AppHandle& app,
                                                                 const PrepareMvdanceMediaPayload& payload) {
    const auto view = [](const std::optional<std::string>& text) -> std::optional<std::string_view> {
        if (!text) return std::nullopt;
        return std::string_view(*text);
    };
    // The model's rules and the media kind are settled before storage is captured or any source is
    // read, so a wrong kind costs no download.
    ASSIGN_OR_RETURN(const MvdanceMediaRules rules,
                     resolve_mvdance_media_rules(view(payload.model_id), view(payload.discovery_id),
                                                 view(payload.capability_version)));
    RETURN_IF_ERROR(check_mvdance_media_kind(rules, payload.kind));
    ASSIGN_OR_RETURN(const MvdanceReferenceStorage storage, capture_mvdance_reference_storage(app, payload.project_id));

    const std::uint64_t limit = rules.max_file_bytes;
    std::optional<MvdanceStagedReference> staged;
    std::optional<std::string> source_name;
    std::optional<std::string> source_mime;
    ASSIGN_OR_RETURN(const std::optional<fs::path> local, resolve_mvdance_local_source(payload.source_url));
    if (local) {
        // From here on the checks and the store work on the staged file and not on the user's own
        // path.
        ASSIGN_OR_RETURN(FrozenLocalSource frozen,
                         freeze_mvdance_reference_blocking(*local, storage.project_dir, payload.kind, limit));
        staged.emplace(std::move(frozen.staged));
        // A local source supplies a name but no MIME type; the other routes supply at most a MIME
        // type. The second metadata check relies on absent values being passed as empty optionals.
        source_name = std::move(frozen.file_name);
    } else {
        const std::string_view source = payload.source_url;
        // Local paths have already had their own NUL check, so this covers what goes on to
        // decoding or download.
        if (base::is_blank(source) || source.find('\0') != std::string_view::npos) return invalid_source();
        MediaBytes media;
        if (ascii_lower(source.substr(0, 5)) == "data:") {
            ASSIGN_OR_RETURN(media, decode_mvdance_data_url(source, limit));
        } else {
            ASSIGN_OR_RETURN(media, download_mvdance_media(source, limit));
        }
        ASSIGN_OR_RETURN(MvdanceStagedReference bytes,
                         stage_mvdance_reference_bytes_blocking(storage.project_dir, payload.kind, limit, media.bytes));
        staged.emplace(std::move(bytes));
        source_mime = std::move(media.mime_type);
    }

    // Applied to the bytes actually staged, on all routes, whatever the earlier limit checks
    // concluded.
    RETURN_IF_ERROR(check_mvdance_media_size(staged->bytes_written(), rules));
    ASSIGN_OR_RETURN(const ProbedMediaFormat format,
                     probe_mvdance_media_file(app, staged->temp_path(), payload.kind, rules.mp3_only));
    // The accepted formats are a bit mask tested against the probed extension; when it is absent,
    // this step refuses nothing.
    if (rules.accepted_formats && !(*rules.accepted_formats & mvdance_media_format_of(format.extension)))
        return std::unexpected(mvdance_invalid_media_format_error());
    // The caller's claims and the source's own are checked separately, so a fitting name in the
    // payload does not hide a contradicting name or content type from the source.
    RETURN_IF_ERROR(check_mvdance_media_metadata(format, payload.file_name, payload.mime_type));
    RETURN_IF_ERROR(check_mvdance_media_metadata(format, source_name, source_mime));
    // The root is judged and the file stored in it as one step: a move of
    // the root runs before it (and the check refuses) or after it.
    const auto storage_lease = storage::hold_storage_for_write();
    if (!storage_lease) return std::unexpected(mvdance_error(MvdanceErrorCode::StorageWriteBlocked));
    RETURN_IF_ERROR(recheck_mvdance_reference_storage(storage, app));
    // The caller's file name wins over the local file's name; a download without a given name is
    // stored with none. Storing consumes the staged file, so nothing may use it afterwards.
    return std::move(*staged).store(format, payload.file_name ? payload.file_name : source_name);
}

}  // namespace quorvane::video::mvdance
