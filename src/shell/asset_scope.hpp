#pragma once
// The folders whose files the page may load through the asset protocol.
// A file is allowed when its real path (symlinks resolved) lies inside an
// allowed folder, so a link inside the scope cannot reach out of it. A path
// is walked once, one part at a time from the folder already opened, each
// link followed by its text in our own mount namespace and a /proc magic
// link (/proc/PID/root into another namespace) never followed: the
// judgement is made on what that walk opened and met, never on a path
// resolved again later, so a link flipped in between changes nothing.
#include <expected>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <vector>

#include "file/path_walk.hpp"
#include "file/regular_file_read.hpp"

namespace quorvane::shell {

// A file of the scope, open for reading, and the real path it was judged by.
struct ScopedFile {
    file::RegularFile file;
    std::filesystem::path real;
};

// Why a path the page asked for gives no file.
struct AssetRefusal {
    enum class Kind {
        Outside,        // outside the scope, or where that cannot be told (a link leading out, an unsearchable folder)
        Missing,        // inside the scope, and nothing is there
        NotAFile,       // inside the scope: a folder, FIFO, device or socket
        Denied,         // inside the scope, and we may not read it
        NoDescriptors,  // the process or the system is out of descriptors: worth a retry
        Unreadable,     // inside the scope, and opening it failed otherwise (an I/O error)
    } kind = Kind::Outside;
    int error_number = 0;
    std::filesystem::path real;  // set once the file was judged inside
};

class AssetScope {
public:
    // recursive: every depth below `dir`; otherwise its direct entries only.
    void allow_directory(const std::filesystem::path& dir, bool recursive);
    void allow_file(const std::filesystem::path& file);
    // False for paths that do not exist, are relative, or hold a NUL.
    bool is_allowed(const std::filesystem::path& path) const;
    // A path the page asked for as text, opened when it is absolute, has no
    // ".." part and what it leads to lies inside the scope. A path that
    // names nothing is Missing only when the missing name lies inside and no
    // link followed on the way (dangling or not) led outside the scope, so
    // an answer never tells whether something outside exists.
    std::expected<ScopedFile, AssetRefusal> open_request(std::string_view text) const;
    // The same in two halves, for a caller that takes the walk itself one
    // lookup at a time: the walk of the text (refused as above when the text
    // itself is), then the file that walk, once done, gives.
    static std::expected<file::PathWalker, AssetRefusal> begin_request(std::string_view text);
    std::expected<ScopedFile, AssetRefusal> finish_request(file::PathWalk walk) const;

private:
    static bool is_plain_request(std::string_view text);
    bool contains(const std::filesystem::path& real) const;
    bool contains_locked(const std::filesystem::path& real) const;
    // Inside a folder of the scope (at any depth), or a folder above an entry.
    bool on_the_way_locked(const std::filesystem::path& place) const;
    bool covers_missing(const file::PathWalk& walk) const;

    struct Entry {
        std::filesystem::path path;  // canonical when it existed at the time, else lexically normal
        enum class Kind { Recursive, Shallow, File } kind;
    };
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

}  // namespace quorvane::shell
