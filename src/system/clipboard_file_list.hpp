#pragma once
// The files another program has put on the desktop clipboard. Under X11 the
// list is the clipboard's text/uri-list, read through xclip.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace quorvane::system {

// The local paths of a text/uri-list: "file:" URIs whose host is empty or
// "localhost", percent-decoded, in list order; comments, blank lines and
// other URIs are left out.
std::vector<std::filesystem::path> parse_uri_list_file_paths(std::string_view uri_list);

// Of `paths`, the regular files that exist, each canonical (else as given),
// as text; a text that is blank is left out.
std::vector<std::string> existing_clipboard_files(const std::vector<std::filesystem::path>& paths);

class XclipFileList {
public:
    explicit XclipFileList(std::string program = "xclip", std::chrono::milliseconds deadline = std::chrono::seconds(5))
        : program_(std::move(program)), deadline_(deadline) {}
    // The existing files listed on the clipboard; none when it holds no list.
    [[nodiscard]] base::Result<std::vector<std::string>> read() const;

private:
    std::string program_;
    std::chrono::milliseconds deadline_;
};

}  // namespace quorvane::system
