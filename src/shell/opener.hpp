#pragma once
// Opening a URL or a path with the desktop's default handler.
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::shell {

class Opener {
public:
    virtual ~Opener() = default;
    virtual std::expected<void, std::string> open_path(const std::filesystem::path& path) = 0;
    virtual std::expected<void, std::string> open_url(std::string_view url) = 0;
};

// Runs `xdg-open <target>` as a child with an argument vector (never a
// shell) and does not wait for it: the handler may run for as long as the
// user keeps the file open.
class XdgOpener final : public Opener {
public:
    explicit XdgOpener(std::string program = "xdg-open") : program_(std::move(program)) {}
    std::expected<void, std::string> open_path(const std::filesystem::path& path) override;
    std::expected<void, std::string> open_url(std::string_view url) override;

private:
    std::expected<void, std::string> spawn(const std::string& target);
    std::string program_;
};

// Records what would have been opened; the headless shell's default.
class RecordingOpener final : public Opener {
public:
    std::expected<void, std::string> open_path(const std::filesystem::path& path) override;
    std::expected<void, std::string> open_url(std::string_view url) override;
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
