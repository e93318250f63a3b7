#include "storage/media_lookups.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "base/wait_condition.hpp"
#include "file/file_system.hpp"
#include "storage/path_text.hpp"

namespace quorvane::storage {

namespace fs = std::filesystem;

namespace {

enum class LookupKind { Entry, ProjectFolders };

// One look-up under way; it stays listed until its stat or listing returns,
// which on a stalled share may be never.
struct Flight {
    LookupKind kind;
    std::string target;  // the path as given: two look-ups of it are one
    std::string scope;   // lowered path key of the folder that stalls with it
    LookupClock::time_point began;
    bool done = false;
    bool exists = false;
    std::vector<fs::path> folders;
};

class Flights {
public:
    struct Joined {
        std::shared_ptr<Flight> flight;
        bool mine = false;  // the caller makes the look-up itself
    };

    // The flight to wait on, or none when the target lies in a folder where
    // a look-up has gone unanswered past the bound.
    std::optional<Joined> join(LookupKind kind, const fs::path& target, std::string_view scope,
                               const LookupLimits& limits) {
        const auto now = LookupClock::now();
        const std::string target_key = lower_path_key_no_trailing_slash(target);
        std::lock_guard lock(mutex_);
        for (const auto& flight : live_) {
            if (now - flight->began >= limits.bound && lies_in(target_key, flight->scope)) return std::nullopt;
        }
        for (const auto& flight : live_) {
            if (flight->kind == kind && flight->target == target.native()) return Joined{flight, false};
        }
        auto flight =
            std::make_shared<Flight>(Flight{kind, target.native(), std::string(scope), now, false, false, {}});
        live_.push_back(flight);
        return Joined{std::move(flight), true};
    }

    void land(const std::shared_ptr<Flight>& flight) {
        {
            std::lock_guard lock(mutex_);
            flight->done = true;
            std::erase(live_, flight);
        }
        landed_.notify_all();
    }

    // True when the flight landed before the caller's deadline and before
    // the bound from its start.
    bool wait(const Flight& flight, const LookupLimits& limits) {
        const auto until = std::min(limits.deadline, flight.began + limits.bound);
        std::unique_lock lock(mutex_);
        return landed_.wait_until(lock, until, [&flight] { return flight.done; });
    }

private:
    static bool lies_in(std::string_view key, std::string_view scope) {
        if (scope.empty() || !key.starts_with(scope)) return false;
        return key.size() == scope.size() || key[scope.size()] == '/' || scope.ends_with('/');
    }

    std::mutex mutex_;
    base::WaitCondition landed_;
    std::vector<std::shared_ptr<Flight>> live_;
};

Flights& flights() {
    static Flights all;
    return all;
}

}  // namespace

std::optional<bool> look_up_entry(const fs::path& path, std::string_view scope, const LookupLimits& limits) {
    auto joined = flights().join(LookupKind::Entry, path, scope, limits);
    if (!joined) return std::nullopt;
    const std::shared_ptr<Flight> keep = joined->flight;
    if (joined->mine) {
        std::error_code ec;
        keep->exists = file::exists(file::symlink_status(path, ec));
        flights().land(keep);
        return keep->exists;
    }
    if (!flights().wait(*keep, limits)) return std::nullopt;
    return keep->exists;
}

std::optional<std::vector<fs::path>> look_up_project_folders(const fs::path& projects, std::string_view scope,
                                                             const LookupLimits& limits) {
    auto joined = flights().join(LookupKind::ProjectFolders, projects, scope, limits);
    if (!joined) return std::nullopt;
    const std::shared_ptr<Flight> flight = joined->flight;
    if (joined->mine) {
        for (const file::FolderEntry& entry : file::list_folder_entries(projects).entries) {
            std::error_code entry_ec;
            if (entry.is_directory(entry_ec) && !entry_ec) flight->folders.push_back(entry.path);
        }
        flights().land(flight);
        return flight->folders;
    }
    if (!flights().wait(*flight, limits)) return std::nullopt;
    return flight->folders;
}

}  // namespace quorvane::storage
