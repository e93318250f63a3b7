#include "storage/process_owner.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <system_error>

#include <sys/file.h>
#include <sys/stat.h>

#include "base/os_error.hpp"
#include "base/uuid.hpp"
#include "base/worker_pool.hpp"
#include "file/exclusive_file.hpp"
#include "file/file_ops.hpp"
#include "file/file_system.hpp"
#include "file/regular_file_read.hpp"
#include "storage/answering_folder.hpp"
#include "storage/config.hpp"

namespace quorvane::storage {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLeaseSuffix = ".lease";
constexpr int kTakeAttempts = 8;

// A row's owner is outside input to a path: only a name we hand out is one.
bool is_owner_name(std::string_view name) {
    return name.size() == 36 && base::is_uuid_text(name);
}

fs::path lease_path(const fs::path& dir, std::string_view name) {
    return dir / (std::string(name) + std::string(kLeaseSuffix));
}

// An existing lease, opened without blocking and never through a link.
file::FileResult<file::FileDescriptor> open_lease(const fs::path& path) {
    auto opened = file::open_regular_file(path);
    if (!opened) return std::unexpected(opened.error());
    return std::move(opened->fd);
}

// Removes the lease files no process holds. Best effort.
void clear_dead_leases(const fs::path& dir, std::string_view own) {
    for (const file::FolderEntry& entry : file::list_folder_entries(dir).entries) {
        const std::string file_name = entry.path.filename().string();
        if (!file_name.ends_with(kLeaseSuffix)) continue;
        const std::string_view name = std::string_view(file_name).substr(0, file_name.size() - kLeaseSuffix.size());
        if (!is_owner_name(name) || name == own) continue;
        auto fd = open_lease(entry.path);
        if (!fd || !file::try_lock_file(fd->get(), /*exclusive=*/true)) continue;
        (void)file::remove_file_if_exists(entry.path);
    }
}

struct OwnLeases {
    std::mutex mutex;
    std::map<fs::path, OwnerLease> by_dir;
};

OwnLeases& own_leases() {
    static OwnLeases leases;
    return leases;
}

// When each leases' folder last answered a look.
struct FolderAnswers {
    std::mutex mutex;
    std::map<fs::path, std::chrono::steady_clock::time_point> last;
};

FolderAnswers& folder_answers() {
    static FolderAnswers answers;
    return answers;
}

// A folder that answered a moment ago is taken as answering: the page's
// status calls and the polls judge owners many times a second.
constexpr std::chrono::seconds kAnsweredRecently{1};

// The leases' folder may be a link onto a share that stopped answering: it
// is looked at on the store's lane first (never behind a user's share), so
// a status call is not held by it and a submission is told so by name.
base::Result<fs::path> lease_dir(const shell::AppHandle& app) {
    ASSIGN_OR_RETURN(fs::path data, storage::ensure_app_data_dir(app));
    fs::path dir = data / kOwnerLeaseFolder;
    FolderAnswers& answers = folder_answers();
    {
        std::lock_guard lock(answers.mutex);
        auto found = answers.last.find(dir);
        if (found != answers.last.end() && std::chrono::steady_clock::now() - found->second < kAnsweredRecently)
            return dir;
    }
    auto looked = storage::answer_within<bool>(
        app, "job-owners\n" + dir.string(),
        [dir] {
            (void)file::stat_path(dir, /*follow_link=*/true);
            return true;
        },
        storage::kFolderAnswerBound, base::ThreadLane{base::WaitLane::Store, {}});
    if (!looked) return base::fail(storage::folder_does_not_answer("The job owners' folder", dir.string()));
    std::lock_guard lock(answers.mutex);
    answers.last[dir] = std::chrono::steady_clock::now();
    return dir;
}

}  // namespace

base::Result<OwnerLease> OwnerLease::take(const fs::path& dir) {
    if (auto made = file::make_folder(dir, 0700); !made && made.error().error_number != EEXIST)
        return base::fail("Failed to make the job owners' folder: " + base::os_error_text(made.error().error_number));
    for (int attempt = 0; attempt < kTakeAttempts; ++attempt) {
        std::string name = base::new_uuid_v4();
        const fs::path path = lease_path(dir, name);
        auto fd = file::create_exclusive_file(path, 0600);
        if (!fd) {
            if (fd.error().error_number == EEXIST) continue;
            return base::fail("Failed to take the job owner's lease: " + base::os_error_text(fd.error().error_number));
        }
        // A clearer may have judged the new file dead before its lock was
        // taken and removed it: then the lease is made again.
        struct stat held {};
        if (!file::try_lock_file(fd->get(), /*exclusive=*/true) || ::fstat(fd->get(), &held) != 0) continue;
        const auto named = file::stat_path(path, /*follow_link=*/true);
        if (!named || held.st_ino != named->st_ino || held.st_dev != named->st_dev) continue;
        clear_dead_leases(dir, name);
        return OwnerLease(std::move(name), std::move(*fd));
    }
    return base::fail("Failed to take the job owner's lease: no free name");
}

base::Result<std::string> own_process_owner(const shell::AppHandle& app) {
    ASSIGN_OR_RETURN(fs::path dir, lease_dir(app));
    OwnLeases& leases = own_leases();
    std::lock_guard lock(leases.mutex);
    if (auto found = leases.by_dir.find(dir); found != leases.by_dir.end()) return found->second.name();
    // A poll running as a fiber asks too: the lease's files are made off it.
    ASSIGN_OR_RETURN(OwnerLease taken,
                     base::run_blocking_off_fiber([&dir] { return OwnerLease::take(dir); }, base::WaitLane::Store));
    std::string name = taken.name();
    leases.by_dir.emplace(std::move(dir), std::move(taken));
    return name;
}

OwnerState owner_state_in(const fs::path& dir, std::string_view own, std::string_view owner) {
    if (!own.empty() && owner == own) return OwnerState::Own;
    if (!is_owner_name(owner)) return OwnerState::Gone;
    auto fd = open_lease(lease_path(dir, owner));
    // No file: its owner is gone and a later process cleared it.
    if (!fd) return fd.error().error_number == ENOENT ? OwnerState::Gone : OwnerState::Alive;
    if (auto locked = file::try_lock_file(fd->get(), /*exclusive=*/false); !locked)
        return locked.error().error_number == EWOULDBLOCK ? OwnerState::Alive : OwnerState::Gone;
    return OwnerState::Gone;
}

OwnerState process_owner_state(const shell::AppHandle& app, std::string_view owner) {
    auto dir = lease_dir(app);
    // Unreadable leases judge nobody: the row is left as it is.
    if (!dir) return OwnerState::Alive;
    // A process that only reads rows takes no lease of its own.
    std::string own;
    {
        OwnLeases& leases = own_leases();
        std::lock_guard lock(leases.mutex);
        if (auto found = leases.by_dir.find(*dir); found != leases.by_dir.end()) own = found->second.name();
    }
    // The polls judge owners as fibers: the lease is opened off the carrier.
    return base::run_blocking_off_fiber([&] { return owner_state_in(*dir, own, owner); }, base::WaitLane::Store);
}

}  // namespace quorvane::storage
