#pragma once
// Copying one file to another name: the source is opened as any named file
// is read here (no open that waits, nothing but a regular file), and the
// copy reaches its target only whole, through the durable replacement.
#include <filesystem>

#include "file/file_ops.hpp"
#include "file/regular_file_read.hpp"

namespace quorvane::file {

// Copies the regular file `from` over `to` with replace_file_durably (a
// link at `to` is replaced, never written through): the bytes are streamed
// into a synced temporary beside `to`, which then takes the source's
// permission bits and is renamed over `to`. The source is opened as
// open_regular_file does under `source`: a FIFO, device or socket is refused
// with FileStep::NotRegularFile before a byte is read, a final link too
// unless `source.refuse_final_link` is false. A failed read of the source is
// FileStep::Read; the other failures are those of replace_file_durably.
[[nodiscard]] FileResult<void> copy_file_durably(const std::filesystem::path& from, const std::filesystem::path& to,
                                                 const RegularFileReadOptions& source = {});

}  // namespace quorvane::file
