#pragma once
// Turning any image source text into the image's bytes and an extension that
// names its type: data URLs, raw Base64, local files and asset or file URLs,
// remote http(s) URLs, plain paths.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/memory_budget.hpp"
#include "base/result.hpp"
#include "file/file_ops.hpp"
#include "image/codecs.hpp"
#include "image/image.hpp"
#include "image/remote_fetch.hpp"

namespace quorvane::image {

struct ImageSourceBytes {
    std::vector<std::uint8_t> bytes;
    std::string extension;  // lower case, never empty; from the declared type or name
    // A download's part of the memory budget, held with its bytes.
    base::MemoryShare share = {};
};

[[nodiscard]] base::Result<ImageSourceBytes> read_image_source_bytes(std::string_view source);
[[nodiscard]] base::Result<ImageSourceBytes> decode_base64_data_url(std::string_view data_url);
// The local file read_image_source_bytes reads for `source` (already
// trimmed), when it names one rather than inline bytes or a remote URL.
[[nodiscard]] std::optional<std::filesystem::path> local_file_of_source(std::string_view source);

// A remote source fetched as read_image_source_bytes fetches it, with its
// errors, the bytes still holding their share of the memory budget.
[[nodiscard]] base::Result<FetchedImage> fetch_remote_source(std::string_view url);

// What a failed read of a local source's file starts with.
inline constexpr std::string_view kLocalReadFailure = "Failed to read local image source: ";

// The source opened, then decoded whole by its signature under the decoding
// budget.
[[nodiscard]] base::Result<BudgetedImage> decode_image_source(std::string_view source);

// The refusal of a file that is not a regular one (a device, a FIFO, or
// anything under /proc, /sys or /dev).
inline constexpr std::string_view kNotARegularFile = "not a regular file";

// Reads a whole regular file, refusing one above the source size limit. The
// error is the operating system's description, or kNotARegularFile.
[[nodiscard]] base::Result<std::vector<std::uint8_t>> read_whole_file(const std::filesystem::path& path);

// A file opened under read_whole_file's checks and errors, read in pieces by
// a caller that never holds it whole.
class SourceFile {
public:
    [[nodiscard]] static base::Result<SourceFile> open(const std::filesystem::path& path);
    // The size when it was opened.
    std::uint64_t size() const { return size_; }
    // For a caller that reads it in pieces of its own (a streamed copy).
    int descriptor() const { return fd_.get(); }
    // Fills `into` until it is full or the file ends, and answers the count
    // read; refuses a file that grows past the source size limit.
    [[nodiscard]] base::Result<std::size_t> fill(std::span<std::uint8_t> into);
    // Reads on from `offset` (a body sent again reads its file again).
    [[nodiscard]] base::Status seek(std::uint64_t offset);

private:
    SourceFile(file::FileDescriptor fd, std::uint64_t size) : fd_(std::move(fd)), size_(size) {}
    static base::Result<SourceFile> open_here(const std::filesystem::path& path);

    file::FileDescriptor fd_;
    std::uint64_t size_ = 0;
    std::uint64_t read_ = 0;
};

// An image source opened for decoding: a local file stays on disk, read by
// the loaders in pieces, never whole; inline and remote sources are bytes in
// memory. Errors are read_image_source_bytes's.
struct OpenedImageSource {
    std::optional<SourceFile> file;
    ImageSourceBytes read;  // no bytes when `file` is set
    EncodedImage encoded() const { return file ? EncodedImage::file(file->descriptor()) : EncodedImage(read.bytes); }
    std::uint64_t size() const { return file ? file->size() : read.bytes.size(); }
};
[[nodiscard]] base::Result<OpenedImageSource> open_image_source(std::string_view source);

}  // namespace quorvane::image
