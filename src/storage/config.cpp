#include "storage/config.hpp"

#include <cerrno>
#include <chrono>
#include <mutex>
#include <set>
#include <system_error>

#include "base/os_error.hpp"
#include "base/path_from_text.hpp"
#include "base/result.hpp"
#include "base/wait_condition.hpp"
#include "codec/codec.hpp"
#include "codec/utf8.hpp"
#include "file/file_lanes.hpp"
#include "file/file_ops.hpp"
#include "file/file_system.hpp"
#include "file/regular_file_read.hpp"
#include "shell/shell.hpp"
#include "storage/answering_folder.hpp"
#include "storage/path_text.hpp"

namespace quorvane::storage {

namespace fs = std::filesystem;

base::Result<fs::path> app_data_dir(const shell::AppHandle& app) {
    auto dir = app.paths().app_data_dir();
    RETURN_IF_ERROR_WITH(dir, base::prefixed("Failed to resolve app data dir: "));
    return *dir;
}

base::Result<fs::path> ensure_app_data_dir(const shell::AppHandle& app) {
    auto dir = app_data_dir(app);
    if (!dir) return dir;
    std::error_code ec;
    file::create_directories(*dir, ec);
    if (ec) return std::unexpected("Failed to create app data dir: " + base::os_error_text(ec));
    return dir;
}

base::Result<fs::path> storage_config_path(const shell::AppHandle& app) {
    auto dir = ensure_app_data_dir(app);
    if (!dir) return dir;
    return *dir / kStorageConfigFileName;
}

base::Result<StorageConfig> read_storage_config(const fs::path& path) {
    if (!file::metadata_readable(path)) return StorageConfig{};
    auto bytes = file::read_file_bytes(path, file::kSmallFileMaxBytes);
    if (!bytes) {
        const char* what = bytes.error().step == file::FileStep::Read ? "Failed to read storage config: "
                                                                      : "Failed to open storage config: ";
        return std::unexpected(what + bytes.error().text());
    }
    if (!codec::is_valid_utf8(*bytes)) {
        return std::unexpected("Failed to read storage config: stream did not contain valid UTF-8");
    }
    auto config = codec::from_text<StorageConfig>(*bytes);
    if (!config) return std::unexpected("Failed to parse storage config: " + config.error().text());
    StorageConfig normalized = normalize_storage_config(std::move(*config));
    // A text holding a NUL names no folder: the storage would be the folder
    // named before the NUL.
    if (normalized.custom_path && !base::path_from_text(*normalized.custom_path))
        return std::unexpected("Failed to parse storage config: customPath names no folder: " +
                               *normalized.custom_path);
    // A relative folder would be taken from whatever the working folder is.
    if (normalized.custom_path && !fs::path(*normalized.custom_path).is_absolute())
        return std::unexpected("Failed to parse storage config: customPath must be an absolute path: " +
                               *normalized.custom_path);
    return normalized;
}

base::Status write_storage_config(const shell::AppHandle& app, const StorageConfig& config) {
    auto path = storage_config_path(app);
    RETURN_IF_ERROR(path);
    const std::string text = codec::to_text_indented(config);
    auto written = file::replace_file_durably(*path, text);
    if (written) return {};
    const file::FileError& failure = written.error();
    switch (failure.step) {
        case file::FileStep::Write:
        case file::FileStep::Close:
        case file::FileStep::Sync:
        case file::FileStep::Rename: return std::unexpected("Failed to write storage config: " + failure.text());
        case file::FileStep::NoFreeName:
            return std::unexpected(std::string("Failed to create storage config: no free temporary name"));
        default: return std::unexpected("Failed to create storage config: " + failure.text());
    }
}

StorageConfig normalize_storage_config(StorageConfig config) {
    StorageConfig out;
    std::optional<std::string> custom_key;
    if (config.custom_path) {
        out.custom_path = trimmed_path_key(*config.custom_path);
        if (out.custom_path) custom_key = base::ascii_lower(*out.custom_path);
    }
    std::set<std::string> seen;
    for (const std::string& entry : config.legacy_paths) {
        auto normalized = trimmed_path_key(entry);
        // A former root whose text holds a NUL names no folder to look in.
        if (!normalized || !base::path_from_text(*normalized)) continue;
        std::string key = base::ascii_lower(*normalized);
        if (custom_key && key == *custom_key) continue;
        if (!seen.insert(std::move(key)).second) continue;
        out.legacy_paths.push_back(std::move(*normalized));
    }
    return out;
}

base::Result<fs::path> default_storage_root(const shell::AppHandle& app) {
    auto dir = app.paths().app_data_dir();
    RETURN_IF_ERROR_WITH(dir, base::prefixed("Failed to resolve default storage path: "));
    return *dir;
}

namespace {

// Start-up adopts an earlier installation's storage after the core answers;
// until it has looked, no call may resolve the root (and create a database
// in the empty default root that would make the adoption pass it over).
struct StartupCheck {
    std::mutex mutex;
    base::WaitCondition done;
    bool pending = false;
};

StartupCheck& startup_check() {
    static auto* check = new StartupCheck;
    return *check;
}

// Far beyond what the look takes: it looks at its folders side by side, in
// two rounds (the earlier settings, then the roots they name), each waiting
// at most the folder answer bound.
constexpr std::chrono::seconds kStartupCheckBound{20};

base::Status wait_for_startup_check() {
    StartupCheck& check = startup_check();
    std::unique_lock lock(check.mutex);
    if (check.done.wait(
            lock, std::stop_token(), [&] { return !check.pending; },
            std::chrono::steady_clock::now() + kStartupCheckBound))
        return {};
    return std::unexpected(
        std::string("The storage folder is still being looked for after start-up; please try again in a moment."));
}

}  // namespace

void hold_storage_root_until_startup_checked() {
    std::lock_guard lock(startup_check().mutex);
    startup_check().pending = true;
}

void release_storage_root_after_startup_check() {
    {
        std::lock_guard lock(startup_check().mutex);
        startup_check().pending = false;
    }
    startup_check().done.notify_all();
}

base::Result<StorageConfig> load_storage_config(const shell::AppHandle& app) {
    RETURN_IF_ERROR(wait_for_startup_check());
    auto path = storage_config_path(app);
    RETURN_IF_ERROR(path);
    return read_storage_config(*path);
}

base::Result<fs::path> resolve_storage_root(const shell::AppHandle& app) {
    auto config = load_storage_config(app);
    RETURN_IF_ERROR(config);
    if (config->custom_path && !config->custom_path->empty()) {
        fs::path root(*config->custom_path);
        // A custom root may lie on a share that stopped answering, also long
        // after start-up: the call is told so by name instead of waiting
        // with it. The folder's own attributes may still come from a cache
        // while its server is gone, so the look also asks for a name inside
        // it, the database every call of the storage opens next; callers
        // side by side share one look.
        auto made = answer_within<std::error_code>(
            app, "storage-root\n" + root.string(),
            [root] {
                std::error_code ec;
                file::create_directories(root, ec);
                // Only that it answers counts here; the open says what is wrong.
                std::error_code ignored;
                if (!ec) (void)file::symlink_status(root / kDatabaseFileName, ignored);
                return ec;
            },
            kFolderAnswerBound, file::lane_for_path(root));
        if (!made) return std::unexpected(folder_does_not_answer("The storage folder", path_text(root)));
        if (*made) return std::unexpected("Failed to create custom storage dir: " + base::os_error_text(*made));
        return root;
    }
    return default_storage_root(app);
}

base::Status storage_database_answers(const shell::AppHandle& app, const fs::path& database_path) {
    // Only the log: SQLite holds POSIX locks on the database and its shared
    // memory index, and any close of another descriptor on those files in
    // this process would drop them under its connections. The log it never
    // locks. Only that it answers counts; the open that follows says what is
    // wrong with the files.
    const bool answered = answer_within<bool>(
                              app, "storage-database\n" + database_path.string(),
                              [database_path] {
                                  auto opened = file::open_regular_file(fs::path(database_path.native() + "-wal"));
                                  if (opened) {
                                      char header[32];
                                      (void)file::read_into(opened->fd.get(), header);
                                  }
                                  return true;
                              },
                              kFolderAnswerBound)
                              .has_value();
    if (!answered)
        return std::unexpected(folder_does_not_answer("The storage folder", path_text(database_path.parent_path())));
    return {};
}

base::Result<fs::path> resolve_database_path(const shell::AppHandle& app) {
    auto root = resolve_storage_root(app);
    if (!root) return root;
    return *root / kDatabaseFileName;
}

std::vector<fs::path> storage_roots_known_to_folder(const fs::path& folder) {
    std::vector<fs::path> list;
    std::set<std::string> keys;
    push_unique_storage_path(list, keys, folder);
    auto config = read_storage_config(folder / kStorageConfigFileName);
    if (!config) return list;
    if (config->custom_path) push_unique_storage_path(list, keys, fs::path(*config->custom_path));
    for (const std::string& legacy : config->legacy_paths) push_unique_storage_path(list, keys, fs::path(legacy));
    return list;
}

base::Status open_storage_folder_in_explorer(const shell::AppHandle& app,
                                             const std::optional<std::string>& storage_path) {
    const std::optional<std::string> requested = storage_path ? trimmed_path_key(*storage_path) : std::nullopt;
    auto root = resolve_storage_root(app);
    RETURN_IF_ERROR(root);
    fs::path target = *root;
    if (requested && !is_same_storage_path(fs::path(*requested), *root)) {
        // A relative path would be taken from whatever folder the process runs in.
        if (!fs::path(*requested).is_absolute())
            return std::unexpected("Failed to open folder: path is not absolute: " + *requested);
        // A text holding a NUL names no folder, and none can be created.
        const auto named = base::path_from_text(*requested);
        if (!named) return std::unexpected("Failed to create storage directory: " + base::os_error_text(ENOENT));
        target = *named;
    }
    std::error_code ec;
    file::create_directories(target, ec);
    if (ec) return std::unexpected("Failed to create storage directory: " + base::os_error_text(ec));
    auto opened = app.shell().opener().open_path(target);
    RETURN_IF_ERROR_WITH(opened, base::prefixed("Failed to open folder: "));
    return {};
}

}  // namespace quorvane::storage
