/*
 * Streams an opened source file piece by piece into a durable replacement of the target, and
 * reports whichever side made the copy stop.
 */
#include "file/file_copy.hpp"

#include <optional>

#include "base/blocking.hpp"
#include "base/result.hpp"

namespace quorvane::file {

FileResult<void> copy_file_durably(const std::filesystem::path& from, const std::filesystem::path& to,
                                   const RegularFileReadOptions& source) {
    const base::ScopedBlockingCall blocking("a file copy");
    auto opened = open_regular_file(from, source);
    RETURN_IF_ERROR(opened);
    ReplaceOptions options;
    options.new_file_mode = opened->mode;
    std::optional<FileError> read_error;
    auto copied = replace_file_durably(to, options, [&](const ByteSink& sink) {
        auto read = read_pieces(opened->fd.get(), sink);
        // A refused piece is the sink's failed write, which the replacement
        // reports itself.
        if (!read && read.error().step == FileStep::Read) read_error = read.error();
        return read.has_value();
    });
    // Looked at before `copied`: a producer that returns false makes the replacement fail as well,
    // and that error would hide the errno of the source's read.
    if (read_error) return std::unexpected(*read_error);
    return copied;
}

}  // namespace quorvane::file
