/*
 * Resolves an image source text to bytes in memory or to an open file. The text is classified in a
 * fixed order: data URL, long raw Base64, local path, http(s) URL, and finally a plain path.
 * read_image_source_bytes loads whichever it is, while open_image_source leaves local files on
 * disk and loads only the others. Local access goes through SourceFile, which refuses pseudo files
 * and oversized files on opening and keeps counting bytes as it reads.
 */
#include "image/source_reader.hpp"

#include <unistd.h>

#include <cerrno>

#include "base/os_error.hpp"
#include "base/path_from_text.hpp"
#include "base/result.hpp"
#include "base/text.hpp"
#include "base/worker_pool.hpp"
#include "file/file_system.hpp"
#include "file/regular_file_read.hpp"
#include "image/base64.hpp"
#include "image/codecs.hpp"
#include "image/remote_fetch.hpp"
#include "image/source_names.hpp"

namespace quorvane::image {
namespace {

std::string too_large_text() {
    return "file is larger than the limit of " + std::to_string(kMaxSourceBytes) + " bytes";
}

// Padding is accepted anywhere and the length is not checked; this only sorts texts, and
// base64_decode reports what is malformed.
bool raw_base64_alphabet(std::string_view text) {
    for (char c : text) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                        c == '/' || c == '=';
        if (!ok) return false;
    }
    return true;
}

bool is_data_url(std::string_view text) {
    return text.size() >= 5 && text.starts_with("data:");
}
// Slashes and letters are Base64 characters too, so a short path such as "/tmp/a" would match the
// alphabet. The length settles it: up to 256 characters the text goes on to the path and URL
// tests. A dot or a colon rules out raw Base64 at any length.
bool is_raw_base64(std::string_view text) {
    return text.size() >= 257 && raw_base64_alphabet(text);
}

base::Result<ImageSourceBytes> read_local(const std::filesystem::path& path) {
    auto bytes = read_whole_file(path);
    RETURN_IF_ERROR_WITH(bytes, base::prefixed(std::string(kLocalReadFailure)));
    const auto extension = file_name_extension(path.filename().string());
    return ImageSourceBytes{std::move(*bytes), normalize_image_extension(extension.value_or(""))};
}

base::Result<ImageSourceBytes> read_remote(std::string_view url) {
    auto fetched = fetch_remote_source(url);
    RETURN_IF_ERROR(fetched);
    // The type the server declared wins over the one in the URL, and "png" stands in when neither
    // gives one, so the extension is not left unset.
    std::string extension = fetched->content_type_extension ? *fetched->content_type_extension
                                                            : image_extension_from_url(url).value_or("png");
    // The share moves along with the body, so the memory stays accounted for as long as the bytes
    // are held.
    return ImageSourceBytes{std::move(fetched->body), std::move(extension), std::move(fetched->share)};
}

}  // namespace

base::Result<FetchedImage> fetch_remote_source(std::string_view url) {
    auto client = image_source_http_client();
    RETURN_IF_ERROR_WITH(client, base::prefixed("Failed to download remote image: "));
    auto fetched = fetch_image(*client, url);
    if (fetched) return std::move(*fetched);
    const FetchFailure& f = fetched.error();
    // Only a Status failure is described by its status code; the other two stages carry their
    // reason in the error message. Body leaves the switch for the return below it.
    switch (f.stage) {
        case FetchFailure::Stage::Send: return std::unexpected("Failed to download remote image: " + f.error.message);
        case FetchFailure::Stage::Status:
            return std::unexpected("Remote image request failed with status " + net::status_with_reason(f.status));
        case FetchFailure::Stage::Body: break;
    }
    return std::unexpected("Failed to read remote image body: " + f.error.message);
}

// Sources are read on services' fibers too: there each open and read runs
// off the carrier, the fiber yielding meanwhile (elsewhere it runs here).
base::Result<SourceFile> SourceFile::open(const std::filesystem::path& path) {
    return base::run_blocking_off_fiber([&] { return open_here(path); });
}

base::Result<SourceFile> SourceFile::open_here(const std::filesystem::path& path) {
    // A path text holding a NUL names no file; opening it would reach the
    // file named before the NUL.
    if (!base::path_from_text(path.native())) return std::unexpected(base::os_error_text(ENOENT));
    // The kernel's and devices' pseudo files are never pictures, and some
    // hold secrets (a process's environment).
    std::error_code ignored;
    // Resolving links first means that a link elsewhere that leads into /proc is caught by its
    // target. The comparison below needs the exact name or the name with a slash, so a directory
    // such as "/devices" is not mistaken for "/dev".
    const std::string resolved = file::weakly_canonical(path, ignored).string();
    for (std::string_view pseudo : {"/proc", "/sys", "/dev"})
        if (resolved == pseudo || resolved.starts_with(std::string(pseudo) + "/"))
            return std::unexpected(std::string(kNotARegularFile));
    // A picture may be reached through a link the user made.
    auto opened = file::open_regular_file(path, {.refuse_final_link = false, .max_bytes = kMaxSourceBytes});
    // The first two refusals have fixed texts because no system error number describes them; other
    // steps report the operating system's.
    if (!opened) {
        switch (opened.error().step) {
            case file::FileStep::NotRegularFile: return std::unexpected(std::string(kNotARegularFile));
            case file::FileStep::TooLarge: return std::unexpected(too_large_text());
            default: return std::unexpected(base::os_error_text(opened.error().error_number));
        }
    }
    return SourceFile(std::move(opened->fd), opened->size);
}

base::Result<std::size_t> SourceFile::fill(std::span<std::uint8_t> into) {
    auto filled = base::run_blocking_off_fiber(
        [&] { return file::read_into(fd_.get(), std::span(reinterpret_cast<char*>(into.data()), into.size())); });
    if (!filled) return std::unexpected(base::os_error_text(filled.error().error_number));
    read_ += *filled;
    // The size check at opening can't see a file that grows afterwards, so the running total is
    // checked after each read. The bytes are already in the buffer by then, but the caller gets
    // the error instead of a count.
    if (read_ > kMaxSourceBytes) return std::unexpected(too_large_text());
    return *filled;
}

base::Status SourceFile::seek(std::uint64_t offset) {
    if (::lseek(fd_.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return base::fail(base::os_error_text(errno));
    // The count follows the position. Without this, reading a file a second time would add to the
    // first pass and could exceed the limit for a file of permitted size.
    read_ = offset;
    return {};
}

namespace {

base::Status read_whole_file_into(const std::filesystem::path& path, std::vector<std::uint8_t>& out) {
    ASSIGN_OR_RETURN(SourceFile file, SourceFile::open(path));
    // Read in place, one byte beyond the size so that the end is seen without
    // growing; a file that grew meanwhile grows the buffer.
    out.resize(static_cast<std::size_t>(file.size()) + 1);
    std::size_t filled = 0;
    while (true) {
        ASSIGN_OR_RETURN(const std::size_t n, file.fill(std::span(out).subspan(filled)));
        filled += n;
        // A fill that leaves room means the end was reached. A 1000-byte file gets a 1001-byte
        // buffer, the first fill answers 1000, and the loop ends without a second read. A full
        // buffer proves nothing, so it grows by 64 KiB and reading goes on.
        if (filled < out.size()) break;
        out.resize(out.size() + (std::size_t{1} << 16));
    }
    // Drops the spare byte and any unused growth, so the size is exactly what was read.
    out.resize(filled);
    return {};
}

}  // namespace

base::Result<std::vector<std::uint8_t>> read_whole_file(const std::filesystem::path& path) {
    std::vector<std::uint8_t> out;
    // One hand-off for the whole file rather than one per read.
    RETURN_IF_ERROR(base::run_blocking_off_fiber([&] { return read_whole_file_into(path, out); }));
    return out;
}

base::Result<ImageSourceBytes> decode_base64_data_url(std::string_view data_url) {
    const auto comma = data_url.find(',');
    if (comma == std::string_view::npos) return std::unexpected(std::string("Invalid data URL format"));
    const std::string_view header = data_url.substr(0, comma);
    // The length of 12 is that of "data:" plus ";base64", which keeps the subtraction below from
    // wrapping. Both markers are matched in lower case only.
    if (!header.starts_with("data:") || !header.ends_with(";base64") || header.size() < 12) {
        return std::unexpected(std::string("Only base64 data URL is supported"));
    }
    // For "data:image/png;base64", 21 characters long, this takes 9 characters from position 5,
    // giving "image/png". Further parameters before ";base64" would stay in the text.
    const std::string_view mime = header.substr(5, header.size() - 5 - 7);
    auto bytes = base64_decode(data_url.substr(comma + 1));
    RETURN_IF_ERROR_WITH(bytes, base::prefixed("Failed to decode data URL: "));
    return ImageSourceBytes{std::move(*bytes), image_extension_for_mime(mime)};
}

std::optional<std::filesystem::path> local_file_of_source(std::string_view text) {
    if (is_data_url(text) || is_raw_base64(text)) return std::nullopt;
    // This is asked before the http(s) test, so a URL that it maps to a file is read from disk and
    // not fetched. What remains after both tests is taken as a plain path, whether or not such a
    // file exists.
    if (auto path = local_image_source_path(text)) return path;
    if (text.starts_with("http://") || text.starts_with("https://")) return std::nullopt;
    return std::filesystem::path(std::string(text));
}

base::Result<ImageSourceBytes> read_image_source_bytes(std::string_view source) {
    const std::string_view text = base::trim_unicode_white_space(source);
    if (is_data_url(text)) return decode_base64_data_url(text);
    if (is_raw_base64(text)) {
        auto bytes = base64_decode(text);
        RETURN_IF_ERROR_WITH(bytes, base::prefixed("Failed to decode base64 image source: "));
        return ImageSourceBytes{std::move(*bytes), "png"};
    }
    if (const auto path = local_file_of_source(text)) return read_local(*path);
    // Inline forms were handled above, so having no local path here leaves only an http(s) URL.
    return read_remote(text);
}

base::Result<OpenedImageSource> open_image_source(std::string_view source) {
    const std::string_view text = base::trim_unicode_white_space(source);
    const auto path = local_file_of_source(text);
    if (!path) {
        // Inline and remote sources have no file to read in pieces, so they are loaded whole now
        // and keep their own error texts.
        ASSIGN_OR_RETURN(ImageSourceBytes read, read_image_source_bytes(text));
        return OpenedImageSource{std::nullopt, std::move(read)};
    }
    auto file = SourceFile::open(*path);
    RETURN_IF_ERROR_WITH(file, base::prefixed(std::string(kLocalReadFailure)));
    const auto extension = file_name_extension(path->filename().string());
    // The bytes stay empty on purpose: encoded() and size() go by whether the file is set. The
    // extension comes from the name alone, as nothing has been read yet.
    return OpenedImageSource{std::move(*file), ImageSourceBytes{{}, normalize_image_extension(extension.value_or(""))}};
}

base::Result<BudgetedImage> decode_image_source(std::string_view source) {
    auto opened = open_image_source(source);
    RETURN_IF_ERROR(opened);
    auto image = decode_image_budgeted(opened->encoded());
    RETURN_IF_ERROR_WITH(image, base::prefixed("Failed to decode image source: "));
    return image;
}

}  // namespace quorvane::image
