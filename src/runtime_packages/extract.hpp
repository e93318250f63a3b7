#pragma once
// Unpacking a runtime package's zip archive into a staging folder. Only plain
// files and folders come out: every name stays inside the folder, and links,
// devices and pipes are refused, so no entry can steer a write elsewhere.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stop_token>
#include <string_view>

#include "base/result.hpp"
#include "runtime_packages/folders.hpp"

namespace quorvane::runtime_packages {

// The relative path an entry name stands for, or nothing when the name is
// unsafe. "/" and "\" both separate; empty and "." parts are dropped; a
// leading separator, a drive prefix at the start or a ".." part is unsafe, and
// so is a name that leaves no part at all.
std::optional<std::filesystem::path> runtime_package_entry_path(std::string_view name);

inline constexpr std::uint64_t kMaxUnpackedBytes = 8ull << 30;
inline constexpr std::uint64_t kMaxDictionaryBytes = 64ull << 20;

struct ExtractOptions {
    // Files written 0755 whatever the archive says (the package's programs).
    std::span<const std::string_view> executables;
    std::uint64_t max_total_bytes = kMaxUnpackedBytes;
    // The largest LZMA or xz dictionary an entry may declare: the decoder
    // allocates it before the first byte comes out.
    std::uint64_t max_dictionary_bytes = kMaxDictionaryBytes;
    FolderOps ops;
    // Ends the wait for the decoder's memory (the install's cancel).
    std::stop_token stop;
};

[[nodiscard]] base::Status extract_runtime_package_archive(const std::filesystem::path& archive,
                                                           const std::filesystem::path& target,
                                                           const ExtractOptions& options = {});
// The same from an archive already open (read from its start).
[[nodiscard]] base::Status extract_runtime_package_archive_from(int archive_fd, const std::filesystem::path& target,
                                                                const ExtractOptions& options = {});

}  // namespace quorvane::runtime_packages
