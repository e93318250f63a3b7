/*
 * Gives tests folders, environment variables and files that vanish or are put back when their
 * objects go. `TempDir` owns a folder through its path, and an empty path means it owns nothing.
 * `ScopedEnv` keeps a log of old values and plays it back, and `IsolatedEnvironment` joins the two
 * by pointing the user's folders into a `TempDir`. The free functions write, read and check
 * fixture files.
 */
#include "support/temp_dir.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>

#include <sys/stat.h>

namespace quorvane::test {

TempDir::TempDir(std::string_view prefix) : TempDir(std::filesystem::temp_directory_path(), prefix) {}

TempDir::TempDir(const std::filesystem::path& parent, std::string_view prefix) {
    // For parent /tmp and prefix quorvane-env this is /tmp/quorvane-env-XXXXXX; `mkdtemp` replaces
    // the six X in place, so `pattern` then holds the real name.
    std::string pattern = (parent / prefix).string() + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    }
    // Some code under test resolves symlinks; give it the canonical path up front.
    path_ = std::filesystem::canonical(pattern);
}

// Removal is best effort: errors go into `ec` and are dropped, since a destructor must not throw.
// A moved-from object has an empty path and removes nothing.
TempDir::~TempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    // Tests may leave read-only folders behind; make them writable so removal works.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // The walk enters a folder only on the next increment, so rights added here are in time
        // for its contents. Links are left out because `permissions` follows them and would change
        // a target outside this tree.
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
        }
    }
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

// Emptying the source's path leaves one owner, so the folder is removed once.
TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
    if (this != &other) {
        // `old` takes over the current folder and removes it at the end of this block, after
        // `path_` already names the new one.
        TempDir old(std::move(*this));
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

namespace {

// Whether every folder from the root down to `dir` lets others pass.
bool others_may_pass_to(const std::filesystem::path& dir) {
    std::error_code ec;
    // Links are resolved first, so the folders checked are the ones really passed through.
    const std::filesystem::path real = std::filesystem::canonical(dir, ec);
    if (ec) return false;
    std::filesystem::path walked;
    for (const auto& part : real) {
        // For /run/user/1000 this checks /, /run, /run/user and then the folder itself; one
        // without the execute bit for others closes the way.
        walked /= part;
        struct stat status {};
        if (::stat(walked.c_str(), &status) != 0 || (status.st_mode & S_IXOTH) == 0) return false;
    }
    return true;
}

}  // namespace

std::optional<TempDir> temp_dir_for_other_users(std::string_view prefix) {
    for (const std::filesystem::path& parent :
         {std::filesystem::temp_directory_path(), std::filesystem::path("/tmp")}) {
        if (!others_may_pass_to(parent)) continue;
        TempDir dir(parent, prefix);
        // `mkdtemp` makes the folder with mode 0700; this makes it 0711, so other accounts can
        // pass through but not list it.
        std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all |
                                                     std::filesystem::perms::group_exec |
                                                     std::filesystem::perms::others_exec);
        // The folder moves into the result, so the local object's destructor finds an empty path
        // and leaves it in place.
        return dir;
    }
    return std::nullopt;
}

ScopedEnv::~ScopedEnv() {
    // Restore in reverse so a variable changed twice ends with its first value.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->second) {
            ::setenv(it->first.c_str(), it->second->c_str(), 1);
        } else {
            ::unsetenv(it->first.c_str());
        }
    }
}

void ScopedEnv::remember(const std::string& name) {
    const char* old = std::getenv(name.c_str());
    // The value is copied now because a later `setenv` may invalidate the pointer. No value means
    // the variable was unset, which differs from set but empty.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
}

IsolatedEnvironment::IsolatedEnvironment() : root_("quorvane-env") {
    // The folders are made before the variables name them, so nothing started afterwards finds one
    // missing.
    for (const auto& dir : {home(), data_home(), config_home(), cache_home(), tmp()}) {
        std::filesystem::create_directories(dir);
    }
    std::filesystem::create_directories(runtime_dir());
    ::chmod(runtime_dir().c_str(), 0700);
    env_.set("HOME", home().string());
    env_.set("XDG_DATA_HOME", data_home().string());
    env_.set("XDG_CONFIG_HOME", config_home().string());
    env_.set("XDG_CACHE_HOME", cache_home().string());
    env_.set("XDG_RUNTIME_DIR", runtime_dir().string());
    // `root_` was made under the earlier temporary folder; a `TempDir` made on the default path
    // from here on lands inside it.
    env_.set("TMPDIR", tmp().string());
}

void write_file(const std::filesystem::path& path, std::string_view content) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // A failed open is caught here too, since the stream stays failed through the write.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_foreign_storage_session(const std::filesystem::path& storage_root) {
    // Milliseconds since the epoch, used for both the start and the update time.
    const auto now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    write_file(storage_root / "storage-session.json",
               R"({"machineId":"other-machine","sessionId":"s","processId":4242,"startedAt":)" + std::to_string(now) +
                   R"(,"updatedAt":)" + std::to_string(now) + "}");
}

bool holds_no_files(const std::filesystem::path& dir) {
    return holds_no_files(dir, {});
}

bool holds_no_files(const std::filesystem::path& dir, std::string_view except) {
    std::error_code error;
    // If `dir` cannot be opened, `error` is set and the loop has no entries, so the answer is
    // true.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, error))
        if (!entry.is_directory() && (except.empty() || !entry.path().filename().string().starts_with(except)))
            return false;
    return true;
}

}  // namespace quorvane::test
