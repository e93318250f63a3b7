/*
 * Keeps a small JSON record in the application data folder while a move copies into its target,
 * paired with a writer marker in that target. `begin` writes the record and then takes the marker,
 * and the destructor gives them up in the opposite order. At a later start `clear_dead_move_copy`
 * reads the record back and has `clear_recorded_copy` delete the entries it names. Writer and
 * reader both take the entry names from `move_entry_names` and the owner text from `kMarkerOwner`,
 * so the two sides have to change together.
 */
#include "relocation/pending_move.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "codec/counted_tree.hpp"
#include "codec/value.hpp"
#include "file/file_lanes.hpp"
#include "file/file_ops.hpp"
#include "file/file_system.hpp"
#include "file/regular_file_read.hpp"
#include "log/log.hpp"
#include "relocation/move_checks.hpp"
#include "storage/answering_folder.hpp"
#include "storage/config.hpp"
#include "storage/path_text.hpp"

namespace quorvane::relocation {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRecordName = "pending_storage_move.json";
constexpr std::string_view kMarkerOwner = "storage-move";

// The entries a move makes at the top of its target; a record naming
// anything else is not followed.
std::vector<std::string> move_entry_names() {
    std::vector<std::string> names{std::string(storage::kDatabaseFileName)};
    for (const MoveFolder& folder : kMoveFolders) names.emplace_back(folder.name);
    return names;
}

base::Result<fs::path> record_path(const shell::AppHandle& app) {
    auto dir = storage::app_data_dir(app);
    RETURN_IF_ERROR(dir);
    return *dir / std::string(kRecordName);
}

// True only for ENOENT. Any other failure to look counts as present, so the entry stays out of the
// record and no later start deletes it. Links are not followed: a dangling link is an entry too.
bool entry_missing_at(int dir_fd, const std::string& name) {
    auto info = file::stat_at(dir_fd, name.c_str(), /*follow_link=*/false);
    return !info && info.error().error_number == ENOENT;
}

struct Record {
    fs::path target;
    std::set<std::string, std::less<>> entries;
    bool made_target = false;
};

// None for a record that cannot be read, parsed or used; the caller then drops the record and
// leaves the target alone.
std::optional<Record> read_record(const fs::path& path) {
    auto text = file::read_file_bytes(path, file::kSmallFileMaxBytes);
    if (!text) return std::nullopt;
    auto json = codec::parse_json_counted(*text);
    if (!json || !json->is_object()) return std::nullopt;
    const auto target = json->find("target");
    const auto entries = json->find("entries");
    const auto made = json->find("madeTarget");
    if (target == json->end() || !target->is_string() || entries == json->end() || !entries->is_array())
        return std::nullopt;
    Record record;
    record.target = fs::path(target->get<std::string>());
    // A relative target would name a different folder depending on where the process runs, and
    // entries are deleted below it.
    if (!record.target.is_absolute()) return std::nullopt;
    const auto known = move_entry_names();
    for (const auto& entry : *entries) {
        // A bad or unknown entry is skipped without giving up the record: from ["images", 7,
        // "../x"] at most "images" can remain, so no path that leads out of the target gets
        // through.
        if (!entry.is_string()) continue;
        const std::string name = entry.get<std::string>();
        if (std::ranges::find(known, name) != known.end()) record.entries.insert(name);
    }
    // Missing or not a boolean counts as false, which keeps the target folder itself.
    record.made_target = made != json->end() && made->is_boolean() && made->get<bool>();
    return record;
}

// The database's side files belong to it.
std::optional<std::string> owner_in(const Record& record, std::string_view entry) {
    // Side files are claimed only when the record lists the database. If it was in the target
    // before the move, its "-wal" file belongs to that older database and gets no owner here.
    if (record.entries.contains(entry)) return std::string(kMarkerOwner);
    const std::string database(storage::kDatabaseFileName);
    if (!record.entries.contains(database) || !entry.starts_with(database)) return std::nullopt;
    const std::string_view suffix = entry.substr(database.size());
    if (suffix == "-wal" || suffix == "-shm" || suffix == "-journal") return std::string(kMarkerOwner);
    return std::nullopt;
}

bool is_storage_root_now(const shell::AppHandle& app, const fs::path& target) {
    auto root = storage::resolve_storage_root(app);
    // True is the answer that prevents deletion, so it is also the answer to a failed lookup. The
    // comparison of texts still matches when the two folders cannot be compared on disk.
    if (!root) return true;  // unknown: leave the folder alone
    std::error_code ec;
    return file::equivalent(*root, target, ec) || storage::path_text(*root) == storage::path_text(target);
}

}  // namespace

PendingMove::PendingMove(fs::path record, file::WriterMarker marker)
    : marker_(std::move(marker)), record_(std::move(record)) {}

PendingMove::PendingMove(PendingMove&& other) noexcept
    : marker_(std::move(other.marker_)), record_(std::exchange(other.record_, {})) {
    // An optional that was moved from still holds a value, so it is emptied by hand. The emptied
    // `record_` keeps the other object's destructor from deleting a record that now belongs to
    // this one.
    other.marker_.reset();
}

PendingMove::~PendingMove() {
    if (record_.empty()) return;
    marker_.reset();
    std::error_code ignored;
    file::remove(record_, ignored);
}

base::Result<PendingMove> PendingMove::begin(const shell::AppHandle& app, const MoveRoot& target, bool made_target) {
    auto path = record_path(app);
    RETURN_IF_ERROR(path);
    codec::Json entries = codec::Json::array();
    for (const std::string& name : move_entry_names()) {
        // Only what is missing now is listed. With the database already there and every folder
        // missing, the record names the folders alone.
        if (entry_missing_at(target.fd.get(), name)) entries.push_back(name);
    }
    codec::Json record = codec::Json::object();
    record["target"] = storage::path_text(target.path);
    record["entries"] = std::move(entries);
    record["madeTarget"] = made_target;
    RETURN_IF_ERROR(storage::ensure_app_data_dir(app));
    if (auto written = file::replace_file_durably(*path, codec::write_json(record)); !written)
        return std::unexpected("Failed to record the move: " + written.error().text());
    // The record is already on disk here, so a marker that cannot be made takes the record back
    // out before the error is returned.
    auto marker = file::WriterMarker::create(target.path, kMarkerOwner);
    if (!marker) {
        std::error_code ignored;
        file::remove(*path, ignored);
        return std::unexpected("Failed to mark the move's target: " + marker.error().text());
    }
    return PendingMove(std::move(*path), std::move(*marker));
}

// What the record names removed from its target, then the record; false
// while some of it stays (a live move's, or what could not be removed).
bool clear_recorded_copy(const Record& record, const fs::path& path) {
    file::clear_dead_marked_entries(record.target, [&](std::string_view entry) { return owner_in(record, entry); });
    std::error_code ec;
    for (const auto& name : record.entries) {
        // One remaining entry keeps the record, so a later start can try again. The link itself is
        // looked at, so a dangling one counts as remaining.
        if (file::exists(file::symlink_status(record.target / name, ec))) return false;
    }
    // A folder the move made goes when nothing else came into it.
    if (record.made_target) (void)file::remove(record.target, ec);
    file::remove(path, ec);
    return true;
}

void clear_dead_move_copy(const shell::AppHandle& app) {
    auto path = record_path(app);
    if (!path) return;
    std::error_code ec;
    if (!file::exists(*path, ec)) return;
    auto record = read_record(*path);
    // A target that is the storage root by now holds live data: only the record goes, and its
    // entries stay.
    if (!record || is_storage_root_now(app, record->target)) {
        file::remove(*path, ec);
        return;
    }
    // The target may lie on a share that stopped answering: the start waits
    // for it a bound at most, and the work finishes on its own lane.
    auto cleared = storage::answer_within<bool>(
        app, "dead-move-copy\n" + record->target.string(),
        [record = *record, path = *path] { return clear_recorded_copy(record, path); }, storage::kFolderAnswerBound,
        file::lane_for_path(record->target));
    // No value means the bound ran out; false means the work finished but entries remain. The
    // lambda above holds copies because it may still run after this function has returned.
    if (!cleared) {
        log::warn(kStorageLogTarget, "{}",
                  storage::folder_does_not_answer("A stopped move's target", storage::path_text(record->target)));
    } else if (!*cleared) {
        log::warn(kStorageLogTarget, "A stopped or running move's copy is still in {}",
                  storage::path_text(record->target));
    }
}

}  // namespace quorvane::relocation
