#pragma once
// The folders whose files the page may load through the asset protocol.
// A file is allowed when its real path (symlinks resolved) lies inside an
// allowed folder, so a link inside the scope cannot reach out of it.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace quorvane::shell {

class AssetScope {
public:
    // recursive: every depth below `dir`; otherwise its direct entries only.
    void allow_directory(const std::filesystem::path& dir, bool recursive);
    void allow_file(const std::filesystem::path& file);
    // False for paths that do not exist, are relative, or hold a NUL.
    bool is_allowed(const std::filesystem::path& path) const;
    // A path the page asked for as text: its real path when it is absolute,
    // has no ".." part and lies inside the scope; else nothing.
    std::optional<std::filesystem::path> resolve_request(std::string_view text) const;
    // A path the page asked for that names nothing (yet): true when it would
    // lie inside the scope once it existed, its existing folders resolved,
    // so that a missing file reads as missing, not as forbidden.
    bool covers_missing(std::string_view text) const;

private:
    static bool is_plain_request(std::string_view text);
    bool contains(const std::filesystem::path& real) const;

    struct Entry {
        std::filesystem::path path;  // canonical when it existed at the time, else lexically normal
        enum class Kind { Recursive, Shallow, File } kind;
    };
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

}  // namespace quorvane::shell
