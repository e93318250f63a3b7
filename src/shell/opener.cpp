#include "shell/opener.hpp"

#include "base/result.hpp"
#include "process/runner.hpp"

namespace quorvane::shell {

base::Status XdgOpener::open_path(const std::filesystem::path& path) {
    return spawn(path.string());
}

base::Status XdgOpener::open_url(std::string_view url) {
    return spawn(std::string(url));
}

base::Status XdgOpener::spawn(const std::string& target) {
    // "--" is not understood by xdg-open; a target that starts with '-' would
    // be read as an option, so make it a path that cannot be one.
    std::string argument = target;
    if (!argument.empty() && argument.front() == '-') argument = "./" + argument;
    // Not waited for: the handler may run for as long as the user keeps the file open.
    auto spawned = process::spawn_detached(program_, {std::move(argument)});
    RETURN_IF_ERROR_WITH(spawned, base::prefixed("failed to run " + program_ + ": "));
    return {};
}

base::Status RecordingOpener::open_path(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    if (!error_.empty()) return std::unexpected(error_);
    opened_.push_back("path:" + path.string());
    return {};
}

base::Status RecordingOpener::open_url(std::string_view url) {
    std::lock_guard lock(mutex_);
    if (!error_.empty()) return std::unexpected(error_);
    opened_.push_back("url:" + std::string(url));
    return {};
}

std::vector<std::string> RecordingOpener::opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
}

void RecordingOpener::fail_with(std::string error) {
    std::lock_guard lock(mutex_);
    error_ = std::move(error);
}

}  // namespace quorvane::shell
