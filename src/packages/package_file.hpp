#pragma once
// Reading and writing package files where the user chose to put them.
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "file/file_ops.hpp"

namespace quorvane::packages {

// Creates the folder that is to hold `target`, with its missing parents.
[[nodiscard]] base::Status ensure_output_parent_dir(const std::filesystem::path& target);

// Reads a whole file the page named: a regular file only (a FIFO, device or
// final link fails as file::FileStep::NotRegularFile, never blocks), in
// one buffer sized from the file's length. The step tells a failed open from
// a failed read.
file::FileResult<std::string> read_whole_file(const std::filesystem::path& path);

// Writes the package through a temporary file beside the target that is
// renamed over it, so a failed write neither leaves a truncated package nor
// destroys the file that was there. A target that is a symbolic link keeps
// the link (the file it leads to is replaced), and an existing file keeps its
// permission bits.
file::FileResult<void> write_package_file(const std::filesystem::path& target, std::string_view text);

// The system's text for a failed package write; a failure that carries no
// error number (no free temporary name, a name that is not UTF-8) gets the
// nearest one.
std::string package_write_cause(const file::FileError& failure);

// One packaged file before its Base64 text exists.
struct PackageBlobBytes {
    std::string id;
    std::string file_name;
    std::string bytes;
};

// The indented text of a package whose last member is "assetBlobs": `head`
// is the document written by the codec's indented writer with that list
// empty, and the blobs are put in as that writer would put them. Each file's
// Base64 text is written straight into the one buffer, which is sized once:
// no Base64 string per file and no copy of it into a growing document.
std::string package_text_with_blobs(std::string head, std::span<const PackageBlobBytes> blobs);

}  // namespace quorvane::packages
