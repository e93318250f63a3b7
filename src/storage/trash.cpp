#include "storage/trash.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <system_error>

#include <sys/stat.h>

#include "base/os_error.hpp"
#include "base/percent.hpp"
#include "base/result.hpp"
#include "file/exclusive_file.hpp"
#include "file/file_ops.hpp"
#include "shell/paths.hpp"
#include "storage/path_text.hpp"

namespace quorvane::storage {

namespace fs = std::filesystem;

namespace {

std::string local_deletion_date() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &local);
    return buffer;
}

// The mount point of the file system that holds `path`.
fs::path top_directory(const fs::path& path, dev_t device) {
    fs::path current = path.parent_path();
    for (;;) {
        const fs::path up = current.parent_path();
        struct stat st {};
        if (up == current || ::stat(up.c_str(), &st) != 0 || st.st_dev != device) return current;
        current = up;
    }
}

struct TrashTarget {
    fs::path trash_dir;
    std::string recorded_path;  // Path= of the .trashinfo
};

base::Result<TrashTarget> choose_trash(const fs::path& path, dev_t device) {
    auto data = shell::Paths().data_dir();
    if (data) {
        std::error_code ec;
        fs::create_directories(*data, ec);
        struct stat st {};
        if (!ec && ::stat(data->c_str(), &st) == 0 && st.st_dev == device) {
            return TrashTarget{*data / "Trash", path.native()};
        }
    }
    const fs::path top = top_directory(path, device);
    const fs::path trash = top / (".Trash-" + std::to_string(::getuid()));
    if (::mkdir(trash.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(base::os_error_text(errno));
    // The folder must be this user's own real folder, not a planted link.
    struct stat st {};
    if (::lstat(trash.c_str(), &st) != 0) return std::unexpected(base::os_error_text(errno));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
        return std::unexpected("trash folder " + path_text(trash) + " is not owned by this user");
    }
    return TrashTarget{trash, fs::relative(path, top).native()};
}

}  // namespace

base::Status move_path_to_trash(const fs::path& given) {
    std::error_code ec;
    const fs::path path = fs::absolute(given, ec).lexically_normal();
    const std::string prefix = "Failed to move " + path_text(given) + " to Recycle Bin: ";
    struct stat st {};
    if (ec || ::lstat(path.c_str(), &st) != 0)
        return std::unexpected(prefix + base::os_error_text(ec ? ec.value() : errno));
    auto trash = choose_trash(path, st.st_dev);
    RETURN_IF_ERROR_WITH(trash, base::prefixed(prefix));
    const fs::path files = trash->trash_dir / "files";
    const fs::path info = trash->trash_dir / "info";
    fs::create_directories(files, ec);
    if (!ec) fs::create_directories(info, ec);
    if (ec) return std::unexpected(prefix + base::os_error_text(ec));

    const std::string base = path.filename().native();
    const std::string record = "[Trash Info]\nPath=" + base::percent_encode(trash->recorded_path, base::kPathBytes) +
                               "\nDeletionDate=" + local_deletion_date() + "\n";
    // The .trashinfo file is created exclusively first: it reserves the name.
    for (int n = 1; n < 10000; ++n) {
        const std::string name = n == 1 ? base : base + "." + std::to_string(n);
        const fs::path info_file = info / (name + ".trashinfo");
        auto file = file::create_exclusive_file(info_file, 0644);
        if (!file) {
            if (file.error().error_number == EEXIST) continue;
            return std::unexpected(prefix + file.error().text());
        }
        const auto written = file::write_all(file->get(), record);
        const auto closed = file->close();
        if (!written || !closed) {
            ::unlink(info_file.c_str());
            return std::unexpected(prefix + (!written ? written.error() : closed.error()).text());
        }
        const fs::path destination = files / name;
        if (auto moved = file::rename_no_replace(path, destination); !moved) {
            ::unlink(info_file.c_str());
            if (moved.error().error_number == EEXIST) continue;
            return std::unexpected(prefix + moved.error().text());
        }
        return {};
    }
    return std::unexpected(prefix + "no free name in the trash");
}

}  // namespace quorvane::storage
