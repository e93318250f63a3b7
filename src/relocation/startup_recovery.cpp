/*
 * Adopts the storage of an earlier installation when this one has none, and opens the storage
 * folders to the asset protocol. `recover_storage_on_startup` goes on only if no custom path is
 * configured and the default root shows no storage data. It then has `collect_candidates` gather
 * roots from neighbouring folders, ranks them and writes the best one into the configuration.
 * `inspect_storage_candidate` both judges the default root and grades the roots found. Folders
 * that may not answer are looked at under a time bound, in lambdas that own copies of their paths.
 */
#include "relocation/startup_recovery.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <set>
#include <system_error>
#include <vector>

#include "base/os_error.hpp"
#include "base/result.hpp"
#include "base/time.hpp"
#include "file/file_ops.hpp"
#include "file/file_system.hpp"
#include "log/log.hpp"
#include "relocation/move_checks.hpp"
#include "shell/shell.hpp"
#include "storage/answering_folder.hpp"
#include "storage/config.hpp"
#include "storage/path_text.hpp"

namespace quorvane::relocation {

namespace fs = std::filesystem;

namespace {

// Folders of earlier installations beside the application data folder: the
// application's name in two letter cases and in Chinese, then its earlier names.
constexpr std::array<std::string_view, 6> kEarlierInstallationNames = {
    "Quorvane",
    "quorvane",
    "\xE6\xBE\x9C\xE9\x95\x9C",
    "Nimbrella",
    "\xE6\xA0\x96\xE7\xA6\xBE",
    "\xE9\xBB\x8E\xE5\xB2\xAB",
};

// None when the time cannot be read, so the caller can turn to another path; a negative time
// becomes 0.
std::optional<std::int64_t> modified_ms(const fs::path& path) {
    std::error_code ec;
    const auto time = file::last_write_time(path, ec);
    if (ec) return std::nullopt;
    return std::max<std::int64_t>(0, base::file_time_millis(time));
}

// A directory holds an entry when listing it yields a first item, even an
// unreadable one.
bool holds_entry(const fs::path& path) {
    std::error_code ec;
    if (!file::is_directory(path, ec)) return false;
    return file::directory_has_entries(path);
}

// Path order component by component, each component byte-wise.
bool path_components_less(const fs::path& a, const fs::path& b) {
    // Comparing whole texts would give another order: "/a-b" sorts before "/a/b" as text, because
    // '-' is less than '/', but after it here, because "a" is less than "a-b".
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](const fs::path& x, const fs::path& y) { return x.native() < y.native(); });
}

// What one folder tells of itself as a storage root: none when it is no
// folder.
struct LookedAtRoot {
    // Kept apart from `candidate` so that a folder without storage data can be told from a path
    // that is no folder; `collect_candidates` treats the two differently.
    bool is_folder = false;
    std::optional<StorageRootCandidate> candidate;
};

// Earlier roots may lie on a share that stopped answering: each folder is
// looked at on the files lane, all side by side, and one that does not answer
// is passed over. Many stalled folders so cost one bound, not one each.
std::vector<StorageRootCandidate> collect_candidates(const shell::AppHandle& app, const std::vector<fs::path>& folders,
                                                     const fs::path& default_root) {
    // First round: each folder is asked which storage roots it knows. The second round inspects
    // those roots and has a bound of its own, so the rounds can together wait for two bounds.
    // Answers are matched to their questions by index, so the lists must keep the same order.
    std::vector<std::pair<std::string, std::function<std::vector<fs::path>()>>> known_looks;
    for (const fs::path& folder : folders)
        known_looks.emplace_back("storage-roots-known\n" + folder.string(),
                                 [folder] { return storage::storage_roots_known_to_folder(folder); });
    const auto known = storage::answers_within(app, std::move(known_looks), storage::kFolderAnswerBound);
    std::vector<fs::path> roots;
    for (std::size_t i = 0; i < folders.size(); ++i) {
        if (!known[i]) {
            log::warn(kStorageLogTarget, "{}",
                      storage::folder_does_not_answer("The folder", storage::path_text(folders[i])));
            continue;
        }
        // The default root is left out because the caller has already found no storage data in it.
        for (const fs::path& root : *known[i])
            if (!storage::is_same_storage_path(root, default_root)) roots.push_back(root);
    }

    std::vector<std::pair<std::string, std::function<LookedAtRoot()>>> root_looks;
    for (const fs::path& root : roots)
        root_looks.emplace_back("storage-candidate\n" + root.string(), [root] {
            std::error_code ec;
            if (!file::is_directory(root, ec)) return LookedAtRoot{};
            return LookedAtRoot{true, inspect_storage_candidate(root)};
        });
    const auto looked = storage::answers_within(app, std::move(root_looks), storage::kFolderAnswerBound);
    std::vector<StorageRootCandidate> candidates;
    std::set<std::string> seen;
    for (std::size_t i = 0; i < roots.size(); ++i) {
        if (!looked[i]) {
            log::warn(kStorageLogTarget, "{}",
                      storage::folder_does_not_answer("The former storage folder", storage::path_text(roots[i])));
            continue;
        }
        if (!looked[i]->is_folder) continue;
        // Keys ignore letter case, as the folders of the earlier names are one
        // folder on a case-blind file system; here a missing "Quorvane" must
        // not hide an existing "quorvane".
        if (!seen.insert(storage::lower_path_key_keep_trailing_slash(roots[i])).second) continue;
        // A folder without storage data has taken its key by now, so a later root with the same
        // key is passed over as well.
        if (looked[i]->candidate) candidates.push_back(std::move(*looked[i]->candidate));
    }
    return candidates;
}

}  // namespace

// The strongest sign alone sets the evidence; signs do not add up. A folder with an empty
// projects.db and a filled images folder gets 3, whatever backups or configuration it also holds.
std::optional<StorageRootCandidate> inspect_storage_candidate(const fs::path& folder) {
    std::error_code ec;
    if (!file::is_directory(folder, ec)) return std::nullopt;
    const fs::path database = folder / "projects.db";
    const fs::path config = folder / storage::kStorageConfigFileName;
    const auto database_size = file::file_size(database, ec);
    // The error is checked along with the size, since the size returned by a failed read says
    // nothing. An empty database file is no evidence.
    const bool has_database = !ec && database_size > 0;
    const bool has_config = file::metadata_readable(config);
    const bool has_images = holds_entry(folder / "images");
    const bool has_backups = holds_entry(folder / "backups" / "db");

    StorageRootCandidate candidate{folder, 0, 0};
    if (has_database) {
        candidate.evidence = 4;
    } else if (has_images) {
        candidate.evidence = 3;
    } else if (has_backups) {
        candidate.evidence = 2;
    } else if (has_config) {
        candidate.evidence = 1;
    } else {
        return std::nullopt;
    }
    // The time has its own order: database, then configuration, then folders. A root with images
    // and a configuration file so has evidence 3 but the configuration file's time.
    std::optional<std::int64_t> time;
    if (has_database) {
        time = modified_ms(database);
    } else if (has_config) {
        time = modified_ms(config);
    } else {
        time = modified_ms(folder / "images");
        if (!time) time = modified_ms(folder / "backups" / "db");
    }
    // An unreadable time becomes 0, which ranks the root behind dated ones of equal evidence but
    // does not drop it.
    candidate.modified_ms = time.value_or(0);
    return candidate;
}

base::Result<std::optional<std::string>> recover_storage_on_startup(const shell::AppHandle& app) {
    // Read as it is: this is the look that the configuration's other readers
    // wait for.
    auto config_path = storage::storage_config_path(app);
    RETURN_IF_ERROR(config_path);
    auto config = storage::read_storage_config(*config_path);
    RETURN_IF_ERROR(config);
    // A custom path ends the search even if its folder is empty or gone; it is not checked here.
    if (config->custom_path) return std::nullopt;
    auto default_root = storage::default_storage_root(app);
    RETURN_IF_ERROR(default_root);
    // Any evidence keeps the default root, even a lone configuration file with evidence 1.
    if (inspect_storage_candidate(*default_root)) return std::nullopt;
    // The earlier folders are looked for beside the default root, so it needs a parent other than
    // itself; the parent of "/" is "/" again.
    if (!default_root->has_parent_path() || default_root->parent_path() == *default_root) return std::nullopt;
    const fs::path parent = default_root->parent_path();

    std::vector<fs::path> folders;
    for (std::string_view name : kEarlierInstallationNames) folders.push_back(parent / fs::path(std::string(name)));
    auto again = storage::storage_config_path(app);
    RETURN_IF_ERROR(again);
    // The folder of the present configuration is asked too, after the earlier names.
    folders.push_back(again->has_parent_path() ? again->parent_path() : *default_root);
    std::vector<StorageRootCandidate> candidates = collect_candidates(app, folders, *default_root);

    // Evidence outweighs age: a database from years ago (4) goes before images changed today (3).
    // Time decides only between equal evidence, and the path settles the rest, so the same
    // candidates give the same choice at each start.
    std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
        if (a.evidence != b.evidence) return a.evidence > b.evidence;
        if (a.modified_ms != b.modified_ms) return a.modified_ms > b.modified_ms;
        return path_components_less(a.path, b.path);
    });
    if (candidates.empty()) return std::nullopt;
    const StorageRootCandidate& best = candidates.front();
    auto normalized = storage::trimmed_path_key(storage::path_text(best.path));
    if (!normalized)
        return std::unexpected("Failed to normalize recovered storage path: " + storage::path_text(best.path));
    log::info(kStorageLogTarget, "Recovered legacy storage root {} for empty default storage {}",
              storage::path_text(best.path), storage::path_text(*default_root));
    storage::StorageConfig adopted;
    adopted.custom_path = *normalized;
    // The new configuration starts out blank, so the known legacy paths are carried over; without
    // this line the write would lose them.
    adopted.legacy_paths = config->legacy_paths;
    adopted = storage::normalize_storage_config(std::move(adopted));
    RETURN_IF_ERROR(storage::write_storage_config(app, adopted));
    // Taken after normalizing, so the caller gets the text that was handed to the write.
    return adopted.custom_path;
}

base::Status allow_storage_directory_in_asset_scope(const shell::AppHandle& app, const fs::path& directory) {
    // A relative folder would be created and allowed wherever the process
    // happens to run.
    if (!directory.is_absolute()) {
        return std::unexpected("Failed to allow storage directory for asset protocol (" +
                               storage::path_text(directory) + "): the path is not absolute");
    }
    // A former root may lie on a share that stopped answering.
    auto made = storage::answer_within<std::error_code>(
        app, "storage-scope\n" + directory.string(),
        [directory] {
            // The code is returned as the answer, which keeps two failures apart: no answer within
            // the bound, and an answer that the folder could not be made. A folder that already
            // exists is no error.
            std::error_code ec;
            file::create_directories(directory, ec);
            return ec;
        },
        storage::kFolderAnswerBound);
    if (!made)
        return std::unexpected(storage::folder_does_not_answer("The storage folder", storage::path_text(directory)));
    if (*made) return std::unexpected("Failed to create storage scope directory: " + base::os_error_text(*made));
    // Reached only once the folder is known to exist; `true` takes in everything below it.
    app.shell().asset_scope().allow_directory(directory, true);
    return {};
}

// Stops at the first failure: the roots before it stay allowed, and those after it are not reached
// in this call.
base::Status allow_storage_root_in_asset_scope(const shell::AppHandle& app) {
    auto current = storage::resolve_storage_root(app);
    RETURN_IF_ERROR(current);
    RETURN_IF_ERROR(allow_storage_directory_in_asset_scope(app, *current));
    auto default_root = storage::default_storage_root(app);
    RETURN_IF_ERROR(default_root);
    if (*default_root != *current) {
        RETURN_IF_ERROR(allow_storage_directory_in_asset_scope(app, *default_root));
    }
    auto config = storage::load_storage_config(app);
    RETURN_IF_ERROR(config);
    for (const std::string& legacy : config->legacy_paths) {
        const fs::path path(legacy);
        // Legacy paths may repeat a root handled above; skipping them saves another bounded wait
        // on the same folder.
        if (path == *current || path == *default_root) continue;
        RETURN_IF_ERROR(allow_storage_directory_in_asset_scope(app, path));
    }
    return {};
}

}  // namespace quorvane::relocation
