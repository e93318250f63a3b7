#pragma once
// The one exclusive creation of a new private file.
#include <expected>
#include <filesystem>
#include <string>

#include <sys/types.h>

#include "file/file_descriptor.hpp"

namespace quorvane::file {

// Creates `path` for writing with `mode` (less the umask), never through
// anything already there: a name that is taken, by a link too (dangling or
// not), fails with EEXIST and the thing it names is left alone.
FileResult<FileDescriptor> create_exclusive_file(const std::filesystem::path& path, mode_t mode);
// The same for the entry `name` of the open folder `dir_fd`.
FileResult<FileDescriptor> create_exclusive_file_at(int dir_fd, const std::string& name, mode_t mode);

}  // namespace quorvane::file
