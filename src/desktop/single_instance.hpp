#pragma once
// One running application per user: the first instance listens on a local
// socket; a later one hands it its arguments and working folder and ends.
// Only a peer of the same user is listened to (checked with SO_PEERCRED).
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/result.hpp"

namespace quorvane::desktop {

// The socket's folder: $XDG_RUNTIME_DIR/com.quorvane.app when the runtime
// folder is set, else a 0700 folder "quorvane-<uid>" under the temporary one.
[[nodiscard]] base::Result<std::filesystem::path> single_instance_socket_path();

class SingleInstance {
public:
    using Callback = std::function<void(std::vector<std::string> args, std::string cwd)>;

    struct Outcome {
        // Set when this process is the first: keep it alive while running.
        std::unique_ptr<SingleInstance> primary;
        // True when a running instance took the arguments: end this process.
        bool handed_over = false;
    };

    // Either hands `args` and `cwd` to the running instance, or becomes the
    // running instance and calls `on_second_instance` for each later launch.
    [[nodiscard]] static base::Result<Outcome> acquire(const std::filesystem::path& socket_path,
                                                       const std::vector<std::string>& args, const std::string& cwd,
                                                       Callback on_second_instance);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

private:
    SingleInstance(std::filesystem::path path, int listen_fd, int wake_fd_read, int wake_fd_write, Callback callback);
    void serve();

    std::filesystem::path path_;
    int listen_fd_;
    int wake_read_;
    int wake_write_;
    Callback callback_;
    std::thread thread_;
};

}  // namespace quorvane::desktop
