/*
 * Hands an opened media file to storage, through the bound file writer if there is one, else by
 * reading it into memory within the source's limit and passing the bytes on.
 */
#include "image/media_sink.hpp"

#include "base/os_error.hpp"
#include "file/regular_file_read.hpp"

namespace quorvane::image {

base::Result<std::string> PersistMedia::file(const storage::MediaSource& source, std::string_view extension,
                                             std::string_view fallback_role) const {
    if (file_) return file_(source, extension, fallback_role);
    auto read = file::read_descriptor(source.fd, source.max_bytes);
    if (!read) {
        // Exceeding the limit is worded here, with the limit itself; other failures take the
        // system's error text.
        if (read.error().step == file::FileStep::TooLarge)
            return std::unexpected(std::string(source.read_failure) + "file is larger than the limit of " +
                                   std::to_string(source.max_bytes) + " bytes");
        return std::unexpected(std::string(source.read_failure) + base::os_error_text(read.error().error_number));
    }
    // The span borrows the buffer in read, which is freed when this function returns.
    return bytes_(std::span(reinterpret_cast<const std::uint8_t*>(read->data()), read->size()), extension,
                  fallback_role);
}

}  // namespace quorvane::image
