#pragma once
// The page's exports: a text or bytes written to a path it names.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "file/file_ops.hpp"

namespace quorvane::system {

// Writes `bytes` at `path` as given (missing folders made). The old file is
// replaced only once the new one is complete; a link at the path stays and
// the file it leads to is replaced.
[[nodiscard]] base::Status save_file_bytes(const std::string& path, std::string_view bytes);

[[nodiscard]] base::Status save_text_file(const std::string& path, const std::string& content);
[[nodiscard]] base::Status save_binary_file(const std::string& path, const std::vector<std::uint8_t>& content);

// The system's text of a failed write, or a sentence for the steps that fail
// without one.
std::string write_failure_text(const file::FileError& error);

}  // namespace quorvane::system
