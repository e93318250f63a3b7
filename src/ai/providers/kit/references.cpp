/*
 * Turns a reference given as text (a data URL, raw Base64, a path, a file URL or a web URL) into
 * what a provider request needs: a URL, bytes, or a multipart part. Sources are trimmed first
 * where the whole text is taken, then sorted by their form; local files go through the image
 * reader's checks, web ones through a download. Bytes that stay in memory can travel with a
 * MemoryShare, which is reserved at an upper bound and shrunk to the real size once that is known.
 * Parts are pull-style: a length, a read closure that ends with an empty piece, and, where the
 * body can be sent again, a rewind closure sharing the same state.
 */
#include "ai/providers/kit/references.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "ai/provider_error_texts.hpp"
#include "ai/providers/kit/exchange.hpp"
#include "ai/providers/kit/request_helpers.hpp"
#include "base/result.hpp"
#include "base/text.hpp"
#include "file/file_ops.hpp"
#include "image/base64.hpp"
#include "image/reference_check.hpp"
#include "image/remote_fetch.hpp"
#include "image/source_names.hpp"
#include "image/source_reader.hpp"
#include "process/runner.hpp"
#include "process/shutdown.hpp"
#include "storage/path_text.hpp"

namespace quorvane::ai::kit {

namespace {

constexpr std::size_t kQuotedCharacters = 200;
// What a part reads of its file or hands on at a time.
constexpr std::size_t kPartPieceBytes = std::size_t{1} << 20;
// Enough of a file's head for every picture signature.
constexpr std::size_t kSignatureBytes = 64;

bool is_base64_byte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
}

}  // namespace

std::string_view trim_reference(std::string_view source, bool backticks) {
    // Taking off backticks can bare more white space and the other way round, so both run until a
    // round changes nothing: "` `a` `" takes several rounds to come down to "a". Comparing sizes
    // is enough, as trimming only ever shortens the view.
    while (true) {
        std::string_view trimmed = base::trim_unicode_white_space(source);
        if (backticks) {
            while (trimmed.starts_with('`')) trimmed.remove_prefix(1);
            while (trimmed.ends_with('`')) trimmed.remove_suffix(1);
        }
        if (trimmed.size() == source.size()) return trimmed;
        source = trimmed;
    }
}

bool is_base64_data_url(std::string_view text) {
    if (!text.starts_with("data:")) return false;
    std::size_t comma = text.find(',');
    if (comma == std::string_view::npos) return false;
    // The marker must stand right before the first comma, and at least one character must follow
    // it: "data:image/png;base64,AA" passes, "data:image/png;base64," does not.
    return text.substr(0, comma).ends_with(";base64") && comma + 1 < text.size();
}

bool is_raw_base64(std::string_view text) {
    // The length floor keeps short paths made only of letters, digits and slashes from being taken
    // for Base64. A single dot, dash or space rules a text out at any length. Only the alphabet is
    // checked here; padding and grouping are left to the decoder.
    return text.size() >= 257 && std::all_of(text.begin(), text.end(), is_base64_byte);
}

Result<Bytes> decode_base64_payload(std::string_view text) {
    auto decoded = image::base64_decode(text);
    if (!decoded) return std::unexpected(AiError::invalid_request(invalid_base64_payload_error(decoded.error())));
    return std::move(*decoded);
}

base::Result<Bytes> decode_counted_base64(std::string_view payload, std::string_view what, base::MemoryShare& share) {
    // Four characters decode to three bytes, and the added 3 covers the tail the integer division
    // drops: 10 characters reserve 2 * 3 + 3 = 9 bytes for at most 7 decoded. Room is taken before
    // the decoder allocates.
    auto taken = base::reserve_memory(payload.size() / 4 * 3 + 3, "a reference image", process::stop_token(),
                                      base::memory_wait_deadline());
    RETURN_IF_ERROR(taken);
    auto decoded = image::base64_decode(payload);
    if (!decoded) return base::fail(fmt::format("{}: {}", what, decoded.error()));
    taken->shrink_to(decoded->size());
    // The caller's share is written only on success; after a failure it still holds what it held
    // before.
    share = std::move(*taken);
    return std::move(*decoded);
}

Result<Bytes> read_reference_file(std::string_view text) {
    std::string path = text.starts_with("file://") ? storage::file_url_to_local_path(text) : std::string(text);
    // The image reader's checks and cap: no device, pseudo file or FIFO.
    auto bytes = image::read_whole_file(path);
    // The reader tells this case by its error text alone, so it is picked out by comparison:
    // something that is not a regular file is the request's fault, other read failures are
    // reported as I/O errors.
    if (!bytes && bytes.error() == image::kNotARegularFile)
        return std::unexpected(AiError::invalid_request(image::not_an_image_text(text)));
    if (!bytes) return std::unexpected(AiError::io(std::move(bytes.error())));
    // Only a picture leaves the machine: a text file named as a reference
    // must not reach a service as Base64.
    if (auto picture = image::require_picture(*bytes, text); !picture)
        return std::unexpected(AiError::invalid_request(std::move(picture.error())));
    return std::move(*bytes);
}

Result<Bytes> read_inline_reference_bytes(std::string_view trimmed) {
    if (trimmed.empty()) return std::unexpected(AiError::invalid_request("image source is empty"));
    // Raw Base64 is tested before the path, so a long text made only of Base64 characters is
    // decoded and never looked up on disk. Data URLs are not recognised here and would be taken as
    // paths.
    if (is_raw_base64(trimmed)) return decode_base64_payload(trimmed);
    return read_reference_file(trimmed);
}

std::string data_url(std::string_view mime_type, const Bytes& bytes) {
    return fmt::format("data:{};base64,{}", mime_type, image::base64_encode(bytes));
}

Result<Bytes> read_reference_image_bytes(std::string_view source) {
    std::string_view trimmed = base::trim_unicode_white_space(source);
    if (trimmed.empty()) return std::unexpected(AiError::invalid_request("image source is empty"));
    auto read = image::read_reference_source_bytes(trimmed);
    RETURN_IF_ERROR_WITH(read, AiError::invalid_request);
    return std::move(read->bytes);
}

Result<std::optional<std::string>> reference_url_as_given(std::string_view trimmed, const ReferenceUrlRule& rule) {
    // The picture check applies to data URLs alone, and only when the rule asks for it; web URLs
    // pass on unread.
    if (rule.data_url_must_be_picture && trimmed.starts_with("data:"))
        RETURN_IF_ERROR_WITH(image::require_picture_data_url(trimmed), AiError::invalid_request);
    if (trimmed.starts_with("http://") || trimmed.starts_with("https://") || trimmed.starts_with("data:"))
        return std::string(trimmed);
    // No value means the source is no URL the service could take, and the caller has to read its
    // bytes.
    return std::nullopt;
}

Result<ReferenceUrlParts> reference_url_parts(std::string_view source, const ReferenceUrlRule& rule) {
    std::string_view trimmed = base::trim_unicode_white_space(source);
    auto url = reference_url_as_given(trimmed, rule);
    RETURN_IF_ERROR(url);
    // Either url is set and the other two fields are empty, or url is empty and mime and bytes are
    // filled; callers tell the cases apart by url.
    if (*url) return ReferenceUrlParts{std::move(**url), {}, {}};
    // The MIME type comes from the source's name, not from its content.
    std::string mime = image_mime_type_for_extension(image_extension_for_source(trimmed));
    // The rule supplies the reader, so each caller decides how the bytes are read and checked.
    auto bytes = rule.read_bytes(trimmed);
    RETURN_IF_ERROR(bytes);
    return ReferenceUrlParts{std::nullopt, std::move(mime), std::move(*bytes)};
}

Result<std::string> reference_image_url(std::string_view source, const ReferenceUrlRule& rule) {
    auto parts = reference_url_parts(source, rule);
    RETURN_IF_ERROR(parts);
    if (parts->url) return std::move(*parts->url);
    return data_url(parts->mime, parts->bytes);
}

std::string quote_reference(std::string_view source) {
    std::size_t characters = 0;
    for (std::size_t i = 0; i < source.size(); ++i) {
        // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so characters are
        // counted rather than bytes.
        if ((static_cast<unsigned char>(source[i]) & 0xC0) == 0x80) continue;
        // The cut falls on the first byte of the 201st character, so no character is split; a text
        // of exactly 200 characters comes back whole, without the dots.
        if (characters++ == kQuotedCharacters) return std::string(source.substr(0, i)) + "...";
    }
    return std::string(source);
}

base::Result<net::HttpClient> reference_download_client() {
    using std::chrono::seconds;
    return net::build_http_client_with_timeouts(net::NetworkTrafficClass::Ai, seconds(30), seconds(300), false);
}

net::HttpResult<net::ExchangeAnswer> exchange_reference_download(const net::HttpClient& client,
                                                                 const net::HttpRequest& request) {
    return net::exchange_counted(client, request, net::CancelToken{}, kMaxReferenceDownloadBytes, nullptr);
}

Bytes take_downloaded_bytes(net::ExchangeAnswer& answer, base::MemoryShare& share) {
    Bytes bytes;
    if (answer.body) {
        // The text is moved into a local that ends with this block, so it is freed before the
        // share shrinks to the copied bytes alone.
        std::string body = std::move(*answer.body);
        bytes.assign(body.begin(), body.end());
    }
    // The share is taken over even when there is no body; it then shrinks to zero along with the
    // empty result.
    share = std::move(answer.share);
    share.shrink_to(bytes.size());
    return bytes;
}

Result<DownloadedReference> download_reference(const net::HttpClient& client, std::string_view url,
                                               std::string_view label) {
    net::HttpRequest request;
    request.url = std::string(url);
    auto answer = exchange_reference_download(client, request);
    // The paid request that needs the reference was not sent.
    auto failed = [&](net::HttpError error) {
        // Only the message gains the label; the error's kind stays, so callers can still judge by
        // it.
        error.message = fmt::format("{}: {}", label, error.message);
        return std::unexpected(AiError::network(std::move(error)).unsent());
    };
    if (!answer) return failed(std::move(answer.error()));
    // The status is looked at before the body, so a refused download reports its HTTP status even
    // when its body could not be read either.
    if (!answer->head.is_success())
        return std::unexpected(
            AiError::provider(fmt::format("{}: HTTP {}", label, net::status_with_reason(answer->head.status)))
                .unsent());
    if (!answer->body) return failed(std::move(answer->body.error()));
    DownloadedReference out;
    out.bytes = take_downloaded_bytes(*answer, out.share);
    if (const std::string* type = answer->head.header("content-type")) out.content_type = *type;
    return out;
}

namespace {

// An opened file as a part, judged a picture from its first bytes; a failed
// read of them is `read_failed`'s error.
Result<ReferencePart> judged_file_part(image::SourceFile file, std::string_view text,
                                       AiError (*read_failed)(std::string)) {
    // Shared by the read and rewind closures, which must see the same file position and counters;
    // the file stays open for as long as one of them lives.
    struct Reading {
        image::SourceFile file;
        std::string head;  // judged before anything was sent; goes out first
        std::uint64_t left = 0;
        std::size_t head_given = 0;
    };
    auto reading = std::make_shared<Reading>(Reading{std::move(file), std::string(kSignatureBytes, '\0'), 0, 0});
    reading->left = reading->file.size();
    // A file shorter than the signature buffer asks only for its own size, and the head is then
    // cut to what was really read.
    auto head = reading->file.fill(std::span(reinterpret_cast<std::uint8_t*>(reading->head.data()),
                                             std::min<std::uint64_t>(kSignatureBytes, reading->left)));
    if (!head) return std::unexpected(read_failed(std::move(head.error())));
    reading->head.resize(*head);
    // From here left counts only the bytes after the head, which keeps head size plus left equal
    // to the length promised below.
    reading->left -= *head;
    if (auto picture = image::require_picture(
            std::span(reinterpret_cast<const std::uint8_t*>(reading->head.data()), reading->head.size()), text);
        !picture)
        return std::unexpected(AiError::invalid_request(std::move(picture.error())));
    auto source = std::make_shared<net::MultipartSource>();
    // The size when it was opened: a file that changes while it is sent ends the body.
    source->length = reading->head.size() + reading->left;
    // A body sent again starts after the judged head, which it sends again.
    source->rewind = [reading, rest = reading->left]() -> base::Status {
        // For a file of 1,000,000 bytes the head holds 64 and rest is 999,936: the file goes back
        // to offset 64, not to 0, because the head is sent again from memory.
        RETURN_IF_ERROR(reading->file.seek(reading->head.size()));
        reading->head_given = 0;
        reading->left = rest;
        return {};
    };
    // This closure moves the pointer out of reading, so it has to be set after rewind, which
    // copies it.
    source->read = [reading = std::move(reading)]() -> base::Result<std::string> {
        // The head goes out as one piece, so head_given is either zero or the whole head size.
        if (reading->head_given < reading->head.size()) {
            reading->head_given = reading->head.size();
            return reading->head;
        }
        // Once left reaches zero the piece is empty, and that empty piece is what marks the end of
        // the body.
        std::string piece(std::min<std::uint64_t>(kPartPieceBytes, reading->left), '\0');
        if (piece.empty()) return piece;
        auto n = reading->file.fill(std::span(reinterpret_cast<std::uint8_t*>(piece.data()), piece.size()));
        if (!n) return std::unexpected(std::move(n.error()));
        piece.resize(*n);
        reading->left -= *n;
        // The file ended earlier than its size at opening said. Clearing left makes further calls
        // end at once instead of reading again.
        if (*n == 0) reading->left = 0;
        return piece;
    };
    return source;
}

}  // namespace

// Takes a path or a file URL only, untrimmed, and reports open and read failures as I/O errors;
// reference_image_part reports them as invalid requests instead.
Result<ReferencePart> open_reference_file_part(std::string_view text) {
    std::string path = text.starts_with("file://") ? storage::file_url_to_local_path(text) : std::string(text);
    auto file = image::SourceFile::open(path);
    if (!file && file.error() == image::kNotARegularFile)
        return std::unexpected(AiError::invalid_request(image::not_an_image_text(text)));
    if (!file) return std::unexpected(AiError::io(std::move(file.error())));
    return judged_file_part(std::move(*file), text, [](std::string error) { return AiError::io(std::move(error)); });
}

namespace {

// read_reference_image_bytes's texts for a local file.
AiError local_failure(std::string error) {
    return AiError::invalid_request(std::string(image::kLocalReadFailure) + error);
}

Result<image::SourceFile> open_local_reference(const std::filesystem::path& path, std::string_view trimmed) {
    // SourceFile::open only opens the file, so the picture check is still the caller's to make
    // before any byte is used.
    auto file = image::SourceFile::open(path);
    if (!file && file.error() == image::kNotARegularFile)
        return std::unexpected(AiError::invalid_request(image::not_an_image_text(trimmed)));
    if (!file) return std::unexpected(local_failure(std::move(file.error())));
    return std::move(*file);
}

// An inline or web source read, its bytes counted: inline ones before they
// are decoded, a download as it arrives.
Result<image::ImageSourceBytes> read_held_reference(std::string_view trimmed) {
    base::MemoryShare share;
    // A web source reserves nothing up front, since its size is unknown here; its share comes back
    // with the bytes.
    if (!trimmed.starts_with("http://") && !trimmed.starts_with("https://")) {
        // The bound is taken over the whole text, so a data URL's prefix makes it a little too
        // large; the shrink below gives the surplus back.
        auto taken = base::reserve_memory(trimmed.size() / 4 * 3 + 3, "a reference image", process::stop_token(),
                                          base::memory_wait_deadline());
        if (!taken) return std::unexpected(AiError::invalid_request(std::move(taken.error())).unsent());
        share = std::move(*taken);
    }
    auto read = image::read_reference_source_bytes(trimmed);
    RETURN_IF_ERROR_WITH(read, AiError::invalid_request);
    // A source read without a share of its own takes the one reserved above; a download that
    // brought one keeps it.
    if (read->share.bytes() == 0) read->share = std::move(share);
    read->share.shrink_to(read->bytes.size());
    return std::move(*read);
}

}  // namespace

Result<ReferencePart> reference_image_part(std::string_view source) {
    std::string_view trimmed = base::trim_unicode_white_space(source);
    if (trimmed.empty()) return std::unexpected(AiError::invalid_request("image source is empty"));
    // A local file is streamed from disk piece by piece and never held whole, so it needs no
    // share; other sources are read into memory and counted.
    if (auto path = image::local_file_of_source(trimmed)) {
        auto file = open_local_reference(*path, trimmed);
        RETURN_IF_ERROR(file);
        return judged_file_part(std::move(*file), trimmed, local_failure);
    }
    auto read = read_held_reference(trimmed);
    RETURN_IF_ERROR(read);
    // A redirect that keeps the body sends it again.
    return held_reference_part(std::move(read->bytes), std::move(read->share), HeldUntil::PartGoes);
}

Result<image::OpenedImageSource> open_reference_image(std::string_view source) {
    std::string_view trimmed = base::trim_unicode_white_space(source);
    if (trimmed.empty()) return std::unexpected(AiError::invalid_request("image source is empty"));
    if (auto path = image::local_file_of_source(trimmed)) {
        auto file = open_local_reference(*path, trimmed);
        RETURN_IF_ERROR(file);
        std::array<std::uint8_t, kSignatureBytes> head{};
        auto n = file->fill(head);
        if (!n) return std::unexpected(local_failure(std::move(n.error())));
        // Only the bytes really read are judged, so the zeros left in the array after a very short
        // file play no part.
        RETURN_IF_ERROR_WITH(image::require_picture(std::span(head).first(*n), trimmed), AiError::invalid_request);
        // Judging the head moved the file position; without going back, the reader of the returned
        // file would miss its first bytes.
        if (auto back = file->seek(0); !back) return std::unexpected(local_failure(std::move(back.error())));
        const auto extension = image::file_name_extension(path->filename().string());
        // A local result carries the open file with empty bytes and its extension taken from the
        // name; the return at the end carries bytes and no file.
        return image::OpenedImageSource{std::move(*file),
                                        {{}, image::normalize_image_extension(extension.value_or("")), {}}};
    }
    auto read = read_held_reference(trimmed);
    RETURN_IF_ERROR(read);
    return image::OpenedImageSource{std::nullopt, std::move(*read)};
}

ReferencePart held_reference_part(Bytes bytes, base::MemoryShare share, HeldUntil until) {
    // Bytes and share sit in one object owned by the closures, so the room stays counted for as
    // long as the bytes exist.
    struct Held {
        Bytes bytes;
        base::MemoryShare share;
        std::size_t given = 0;
    };
    auto held = std::make_shared<Held>(Held{std::move(bytes), std::move(share), 0});
    auto source = std::make_shared<net::MultipartSource>();
    source->length = held->bytes.size();
    // Only a part that keeps its bytes can be rewound. With HeldUntil::Sent they are gone after
    // the last piece, so no rewind is offered.
    if (until == HeldUntil::PartGoes)
        source->rewind = [held]() -> base::Status {
            held->given = 0;
            return {};
        };
    // The pointer is moved in here, so this has to follow the rewind closure, which copies it.
    source->read = [held = std::move(held), until]() -> base::Result<std::string> {
        // A part of 2.5 MiB gives pieces of 1, 1 and 0.5 MiB; on the next call n is 0 and the
        // empty piece ends the body.
        const std::size_t n = std::min(kPartPieceBytes, held->bytes.size() - held->given);
        std::string piece(reinterpret_cast<const char*>(held->bytes.data()) + held->given, n);
        held->given += n;
        // Sent whole: the bytes and their share go at once.
        if (until == HeldUntil::Sent && held->given == held->bytes.size()) {
            held->bytes = Bytes();
            held->share = base::MemoryShare();
            // given must return to zero together with the emptied bytes: otherwise size minus
            // given would wrap below zero on the next call and a piece would be read from freed
            // memory.
            held->given = 0;
        }
        return piece;
    };
    return source;
}

}  // namespace quorvane::ai::kit
