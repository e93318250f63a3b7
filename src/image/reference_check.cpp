#include "image/reference_check.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "image/base64.hpp"
#include "image/codecs.hpp"
#include "image/source_names.hpp"

namespace quorvane::image {

std::string not_an_image_text(std::string_view source) {
    // A data URL may run to megabytes; its head says enough.
    if (source.starts_with("data:")) source = source.substr(0, std::min<std::size_t>(source.find(','), 64));
    return fmt::format("Reference image is not an image: {}", source);
}

base::Status require_picture(std::span<const std::uint8_t> bytes, std::string_view source) {
    if (!guess_image_format(bytes)) return base::fail(not_an_image_text(source));
    return {};
}

base::Status require_picture_data_url(std::string_view data_url) {
    const std::size_t comma = data_url.find(',');
    if (comma == std::string_view::npos) return base::fail(not_an_image_text(data_url));
    const std::string_view header = data_url.substr(0, comma);
    std::string_view payload = data_url.substr(comma + 1);
    std::vector<std::uint8_t> head;
    if (header.ends_with(";base64")) {
        // 32 characters are 24 bytes: more than any signature needs.
        std::string prefix(payload.substr(0, 32));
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
        if (read.error().ends_with(kNotARegularFile)) return base::fail(not_an_image_text(trimmed));
        return read;
    }
    if (trimmed.starts_with("http://") || trimmed.starts_with("https://")) return read;
    RETURN_IF_ERROR(require_picture(read->bytes, trimmed));
    return read;
}

base::Result<std::string> persist_reference_image_file(std::string_view source, const PersistMedia& persist) {
    const std::string_view trimmed = base::trim_unicode_white_space(source);
    if (trimmed.empty()) return base::fail("Image source is empty");
    ASSIGN_OR_RETURN(ImageSourceBytes read, read_reference_source_bytes(trimmed));
    return persist(read.bytes, safe_file_extension(read.extension), "original");
}

}  // namespace quorvane::image
