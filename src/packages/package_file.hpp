#pragma once
// Writing a package file where the user chose to put it.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "storage/file_ops.hpp"

namespace quorvane::packages {

// Creates the folder that is to hold `target`, with its missing parents.
[[nodiscard]] base::Status ensure_output_parent_dir(const std::filesystem::path& target);

// Writes the package through a temporary file beside the target that is
// renamed over it, so a failed write neither leaves a truncated package nor
// destroys the file that was there. A target that is a symbolic link keeps
// the link (the file it leads to is replaced), and an existing file keeps its
// permission bits.
[[nodiscard]] std::expected<void, storage::FileError> write_package_file(const std::filesystem::path& target,
                                                                         std::string_view text);

// The system's text for a failed package write; a failure that carries no
// error number (no free temporary name, a name that is not UTF-8) gets the
// nearest one.
std::string package_write_cause(const storage::FileError& failure);

}  // namespace quorvane::packages
