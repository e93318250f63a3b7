/*
 * Checks that a reference image really is a picture before its bytes are used, judging by the
 * leading bytes and not by a name or declared type. Sources arrive as data URLs, local files or
 * http and https addresses, and are read whole, encoded to base64 piece by piece, or persisted.
 * Refusals share one message, and other failures to read a local file keep their own cause.
 * Sources with an http or https prefix pass through without this check.
 */
#include "image/reference_check.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/text.hpp"
#include "image/base64.hpp"
#include "image/codecs.hpp"
#include "image/node_image.hpp"
#include "image/source_names.hpp"

namespace quorvane::image {

std::string not_an_image_text(std::string_view source) {
    return fmt::format("Reference image is not an image: {}", source_for_message(source));
}

base::Status require_picture(std::span<const std::uint8_t> bytes, std::string_view source) {
    if (!guess_image_format(bytes)) return base::fail(not_an_image_text(source));
    return {};
}

// Judges a data URL from the start of its payload, so a large image is not decoded just to be
// recognised. A URL without a comma has no payload and is refused.
base::Status require_picture_data_url(std::string_view data_url) {
    const std::size_t comma = data_url.find(',');
    if (comma == std::string_view::npos) return base::fail(not_an_image_text(data_url));
    const std::string_view header = data_url.substr(0, comma);
    std::string_view payload = data_url.substr(comma + 1);
    std::vector<std::uint8_t> head;
    if (header.ends_with(";base64")) {
        // 32 characters are 24 bytes: more than any signature needs.
        std::string prefix(payload.substr(0, 32));
        // Base64 decodes in groups of four characters, so an incomplete group is dropped: 30
        // characters become 28, which decode to 21 bytes. If decoding fails, head stays empty and
        // is judged as such.
        prefix.resize(prefix.size() - prefix.size() % 4);
        auto decoded = base64_decode(prefix);
        if (decoded) head = std::move(*decoded);
    } else {
        head.assign(payload.begin(),
                    payload.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(payload.size(), 24)));
    }
    return require_picture(head, data_url);
}

base::Result<ImageSourceBytes> read_reference_source_bytes(std::string_view source) {
    const std::string_view trimmed = base::trim_unicode_white_space(source);
    auto read = read_image_source_bytes(trimmed);
    if (!read) {
        // The suffix is compared because the error may carry a prefix before its cause.
        if (read.error().ends_with(kNotARegularFile)) return base::fail(not_an_image_text(trimmed));
        return read;
    }
    if (trimmed.starts_with("http://") || trimmed.starts_with("https://")) return read;
    RETURN_IF_ERROR(require_picture(read->bytes, trimmed));
    return read;
}

base::Result<ReferenceFileReader> ReferenceFileReader::open(std::string_view source,
                                                            const std::filesystem::path& path) {
    auto file = SourceFile::open(path);
    if (!file) {
        if (file.error() == kNotARegularFile) return base::fail(not_an_image_text(source));
        return base::fail(std::string(kLocalReadFailure) + file.error());
    }
    ReferenceFileReader reader(std::move(*file));
    reader.piece_.resize(kReferencePieceBytes);
    // The first piece is read here and kept, so the signature check costs no extra read and
    // append_base64 begins with it.
    RETURN_IF_ERROR(reader.fill());
    RETURN_IF_ERROR(require_picture(std::span(reader.piece_).first(reader.filled_), source));
    return reader;
}

base::Status ReferenceFileReader::fill() {
    // left_ caps the request, so a file that grows while being read does not add to the result.
    auto n = file_.fill(std::span(piece_).first(std::min<std::uint64_t>(piece_.size(), left_)));
    RETURN_IF_ERROR_WITH(n, base::prefixed(std::string(kLocalReadFailure)));
    filled_ = *n;
    left_ -= *n;
    return {};
}

// Encodes the piece already held before fetching another, so it depends on open having filled the
// first. Nothing here rewinds the file, so a reader serves for one pass.
base::Status ReferenceFileReader::append_base64(std::string& out) {
    while (true) {
        // Base64 turns 3 bytes into 4 characters and pads a shorter group, so a piece that is not
        // the last needs a length divisible by 3.
        base64_append(out, std::span(piece_).first(filled_));
        // A short piece marks the end of the file; left_ covers a file that ends exactly on a
        // piece boundary.
        if (filled_ < piece_.size() || left_ == 0) return {};
        RETURN_IF_ERROR(fill());
        if (filled_ == 0) return {};
    }
}

base::Result<std::string> persist_reference_image_file(std::string_view source, const PersistMedia& persist) {
    const std::string_view trimmed = base::trim_unicode_white_space(source);
    if (trimmed.empty()) return base::fail("Image source is empty");
    auto opened = open_image_source(trimmed);
    if (!opened) {
        if (opened.error().ends_with(kNotARegularFile)) return base::fail(not_an_image_text(trimmed));
        return base::fail(std::move(opened.error()));
    }
    if (opened->file) {
        // The signature is judged from the first bytes; the copy then starts
        // again from the file's start.
        std::array<std::uint8_t, 32> head{};
        auto n = opened->file->fill(head);
        RETURN_IF_ERROR_WITH(n, base::prefixed(std::string(kLocalReadFailure)));
        // Only the bytes actually read are judged, so the zeros left in head by a short file are
        // not taken for content.
        RETURN_IF_ERROR(require_picture(std::span(head).first(*n), trimmed));
    } else if (!trimmed.starts_with("http://") && !trimmed.starts_with("https://")) {
        RETURN_IF_ERROR(require_picture(opened->read.bytes, trimmed));
    }
    // The copy uses the source opened above instead of opening the path again, so what was checked
    // and what is stored come from the same open file.
    return persist_opened_source(*opened, persist);
}

}  // namespace quorvane::image
