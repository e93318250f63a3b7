#pragma once
// Opening a URL or a path with the desktop's default handler.
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace quorvane::shell {

class Opener {
public:
    virtual ~Opener() = default;
    [[nodiscard]] virtual base::Status open_path(const std::filesystem::path& path) = 0;
    [[nodiscard]] virtual base::Status open_url(std::string_view url) = 0;
};

// Runs `xdg-open <target>` as a child with an argument vector (never a
// shell) and does not wait for it: the handler may run for as long as the
// user keeps the file open.
class XdgOpener final : public Opener {
public:
    explicit XdgOpener(std::string program = "xdg-open") : program_(std::move(program)) {}
    [[nodiscard]] base::Status open_path(const std::filesystem::path& path) override;
    [[nodiscard]] base::Status open_url(std::string_view url) override;

private:
    [[nodiscard]] base::Status spawn(const std::string& target);
    std::string program_;
};

// Records what would have been opened; the headless shell's default.
class RecordingOpener final : public Opener {
public:
    [[nodiscard]] base::Status open_path(const std::filesystem::path& path) override;
    [[nodiscard]] base::Status open_url(std::string_view url) override;
    // "path:/x/y" and "url:https://..." in call order.
    std::vector<std::string> opened() const;
    // Makes every later call fail with `error` (empty: succeed again).
    void fail_with(std::string error);

private:
    mutable std::mutex mutex_;
    std::vector<std::string> opened_;
    std::string error_;
};

}  // namespace quorvane::shell
