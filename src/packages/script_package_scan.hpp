#pragma once
// The scan of a script package: a folder of Markdown documents chosen by the
// user, read into its recognised documents and the list of other files,
// without ever leaving the folder.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace quorvane::packages {

struct ScriptPackageTextFile {
    std::string relative_path;
    std::string name;
    std::uint64_t byte_size = 0;
    std::string content;
    friend bool operator==(const ScriptPackageTextFile&, const ScriptPackageTextFile&) = default;
};

struct ScriptPackageIgnoredFile {
    std::string relative_path;
    std::string name;
    std::uint64_t byte_size = 0;
    friend bool operator==(const ScriptPackageIgnoredFile&, const ScriptPackageIgnoredFile&) = default;
};

struct ScriptPackageScanResult {
    std::string root_path;
    std::vector<ScriptPackageTextFile> files;
    std::vector<ScriptPackageIgnoredFile> ignored_files;
    std::uint64_t total_text_bytes = 0;
};

inline constexpr std::uint64_t kMaxScriptPackageFileBytes = 4'194'304;
inline constexpr std::uint64_t kMaxScriptPackageTotalBytes = 25'165'824;

// Whether a path below the chosen folder ("/" between segments) is one of the
// recognised documents at one of the recognised places (exact, case-sensitive).
bool is_recognized_script_package_file(std::string_view relative_path);

// Walks the folder at `root_path` (relative paths from the current folder) in
// depth-first, byte-sorted order. Any failure ends the scan with its text.
[[nodiscard]] base::Result<ScriptPackageScanResult> scan_script_package(std::string_view root_path);

}  // namespace quorvane::packages
