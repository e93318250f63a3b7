#pragma once
// Reference images come from the user's own folders, so a local path is
// allowed; what is sent or stored must still be a picture: a regular file
// outside the system's pseudo folders, within the reader's size cap, whose
// bytes sniff as an image format the reader knows.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "image/media_sink.hpp"
#include "image/source_reader.hpp"

namespace quorvane::image {

// "Reference image is not an image: {source}" (a data URL shown by its head only).
std::string not_an_image_text(std::string_view source);

// Refused unless `bytes` start as a known image format.
[[nodiscard]] base::Status require_picture(std::span<const std::uint8_t> bytes, std::string_view source);

// A data URL passed on as it is: refused unless the head of its payload
// sniffs as a picture (only that head is decoded).
[[nodiscard]] base::Status require_picture_data_url(std::string_view data_url);

// read_image_source_bytes for a reference image: a local or inline source
// that is not a picture is refused before anything is sent or stored. What a
// remote URL answers is the service's own and passes as it is.
[[nodiscard]] base::Result<ImageSourceBytes> read_reference_source_bytes(std::string_view source);

// What a ReferenceFileReader reads at a time: a multiple of three, so that
// only the last piece's Base64 carries padding.
inline constexpr std::size_t kReferencePieceBytes = 3 * (std::size_t{1} << 16);

// A local reference file under the same checks, whose Base64 text is written
// straight into a larger text without the file being held whole. Every check
// that can refuse it, the bytes' signature included, is made when it opens.
class ReferenceFileReader {
public:
    // `source` is the trimmed source text, `path` its local_file_of_source.
    [[nodiscard]] static base::Result<ReferenceFileReader> open(std::string_view source,
                                                                const std::filesystem::path& path);
    // The size when it was opened.
    std::uint64_t size() const { return file_.size(); }
    // Appends the Base64 text of the file as it was when opened (a file that
    // grew meanwhile sends no more, one cut short what it still holds), so a
    // body sized from size() is never outgrown; once only.
    [[nodiscard]] base::Status append_base64(std::string& out);

private:
    explicit ReferenceFileReader(SourceFile file) : file_(std::move(file)), left_(file_.size()) {}
    base::Status fill();

    SourceFile file_;
    std::vector<std::uint8_t> piece_;
    std::size_t filled_ = 0;
    // Bytes of the opened size not yet read.
    std::uint64_t left_ = 0;
};

// The reference read as above, then stored as an original through `persist`.
[[nodiscard]] base::Result<std::string> persist_reference_image_file(std::string_view source,
                                                                     const PersistMedia& persist);

}  // namespace quorvane::image
