#include "tools/media_tool.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "storage/config.hpp"

namespace quorvane::tools {
namespace {

bool is_executable_file(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    return ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

base::Result<std::filesystem::path> resolve_media_tool_binary(const shell::AppHandle& app, std::string_view name) {
    // A name with a separator would search outside the listed folders.
    if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..")
        return base::fail("invalid media tool name");
    std::vector<std::filesystem::path> folders;
    if (auto data = storage::app_data_dir(app)) folders.push_back(*data / kMediaRuntimeFolder);
    if (const char* path = std::getenv("PATH")) {
        std::string_view rest(path);
        while (true) {
            const auto colon = rest.find(':');
            const std::string_view entry = rest.substr(0, colon);
            // An empty or relative entry would depend on the working folder.
            if (!entry.empty() && entry.front() == '/') folders.emplace_back(entry);
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    std::string searched;
    for (const auto& folder : folders) {
        const auto candidate = folder / name;
        if (is_executable_file(candidate)) return candidate;
        if (!searched.empty()) searched += ", ";
        searched += folder.string();
    }
    return base::fail(std::string(name) + " was not found in: " + (searched.empty() ? "(no folder)" : searched));
}

}  // namespace quorvane::tools
