#include "system/remote_commands.hpp"

#include "base/worker_pool.hpp"
#include "ipc/registry.hpp"
#include "system/file_saves.hpp"
#include "system/release_check.hpp"
#include "system/remote_downloads.hpp"
#include "system/remote_resources.hpp"

namespace quorvane::system {

void register_remote_resource_commands(ipc::CommandRegistry& registry) {
    registry.add("read_remote_resource_cache",
                 [](const shell::AppHandle& app, std::string kind) { return read_remote_resource_cache(app, kind); });
    registry.add("write_remote_resource_cache", [](const shell::AppHandle& app, std::string kind, std::string content) {
        return write_remote_resource_cache(app, kind, content);
    });
    registry.add("clear_remote_resource_cache", [](const shell::AppHandle& app, std::optional<std::string> kind) {
        return clear_remote_resource_cache(app, kind);
    });
    registry.add("remove_remote_download", [](const shell::AppHandle& app, std::string relative_target) {
        return remove_remote_download(app, relative_target);
    });
    registry.add("fetch_remote_text", [](std::string url) { return fetch_remote_text(url); });
    // The body is written to the file as it arrives: the whole transfer runs
    // off the network fiber's carrier, where those writes may block, on the
    // store's lane: the target is the core's own folder, and a user's
    // stalled share must not hold it.
    registry.add("download_remote_file", [](const shell::AppHandle& app, std::string url, std::string relative_target) {
        return base::run_blocking_off_fiber([&] { return download_remote_file(app, url, relative_target); },
                                            base::WaitLane::Store);
    });
    registry.add("save_text_file", [](std::string path, std::string content, const shell::AppHandle&) {
        return save_text_file(path, content);
    });
    registry.add("save_binary_file", [](std::string path, std::vector<std::uint8_t> content, const shell::AppHandle&) {
        return save_binary_file(path, content);
    });
    registry.add("check_latest_release_tag", [] { return check_latest_release_tag(); });
}

}  // namespace quorvane::system
