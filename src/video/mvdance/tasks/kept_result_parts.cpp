/*
 * Names, finds and removes the partial downloads kept for a task's next try. Going forward, an
 * attempt id is turned into a file name; the sweep in `clear_mvdance_kept_parts` goes backward,
 * reducing each file in the folder to a part name and asking a predicate whether that part is
 * still wanted. The store-backed predicate recovers the attempt id from the name, or looks it up
 * among the names of all tasks when the name is shortened. Where the store cannot give an answer,
 * the file stays.
 */
#include "video/mvdance/tasks/kept_result_parts.hpp"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/file_name.hpp"
#include "file/file_system.hpp"
#include "video/mvdance/tasks/task_rows.hpp"

namespace quorvane::video::mvdance {
namespace fs = std::filesystem;
namespace {

// ".mvdance-<attempt id in hex>.result.part", its validators the same name
// with ".json".
constexpr std::string_view kKeptPartPrefix = ".mvdance-";
constexpr std::string_view kValidatorsSuffix = ".json";

// Upper-case digits are refused, since the names are written in lower case only.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The attempt id a part's name spells in full; none when the id was long
// and the name ends in its digest.
std::optional<std::string> spelled_attempt(std::string_view name) {
    // The name must already be known to carry the prefix and the suffix, because both are cut off
    // by length alone.
    name.remove_prefix(kKeptPartPrefix.size());
    name.remove_suffix(kKeptPartSuffix.size());
    if (name.empty() || name.size() % 2 != 0) return std::nullopt;
    std::string id;
    for (std::size_t i = 0; i < name.size(); i += 2) {
        const int high = hex_digit(name[i]);
        const int low = hex_digit(name[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // Two digits make one byte: "6131" gives 0x61 and 0x31, the id "a1".
        id += static_cast<char>(high * 16 + low);
    }
    return id;
}

// The kept part a part or its validators belongs to, by its file name:
// one that spells its attempt id in hex or ends in a long id's digest.
std::optional<std::string> kept_part_name(std::string_view name) {
    // A validators file is reduced to its part's name, so that both files get the same verdict.
    if (name.ends_with(kValidatorsSuffix)) name.remove_suffix(kValidatorsSuffix.size());
    if (!name.starts_with(kKeptPartPrefix) || !name.ends_with(kKeptPartSuffix)) return std::nullopt;
    const std::string_view stem =
        name.substr(kKeptPartPrefix.size(), name.size() - kKeptPartPrefix.size() - kKeptPartSuffix.size());
    // Hex never contains '~', so that sign is what admits a shortened name.
    // ".mvdance-notes.result.part" is neither and is left alone by the sweep.
    if (!spelled_attempt(name) && stem.find('~') == std::string_view::npos) return std::nullopt;
    return std::string(name);
}

}  // namespace

fs::path mvdance_kept_result_part(const fs::path& results_dir, std::string_view attempt_id) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    // The bytes are read as unsigned; a negative char would give an index outside the digit table.
    for (const unsigned char byte : attempt_id) {
        hex += kHex[byte >> 4];
        hex += kHex[byte & 15];
    }
    // The validators' name, the longest, is written through a durable replace.
    constexpr std::size_t kHexLimit =
        base::kMaxReplacedFileNameBytes - kKeptPartPrefix.size() - kKeptPartSuffix.size() - kValidatorsSuffix.size();
    // The same id has to give the same name each time: the next try and the owner lookup below
    // both rely on recomputing it.
    return results_dir /
           (std::string(kKeptPartPrefix) + base::bounded_name_part(hex, kHexLimit) + std::string(kKeptPartSuffix));
}

// The suffix is appended, not swapped for the extension, which lets `kept_part_name` get the
// part's name back by cutting it off.
fs::path mvdance_kept_part_validators(const fs::path& part) {
    return part.string() + std::string(kValidatorsSuffix);
}

void remove_mvdance_kept_result_part(const fs::path& results_dir, std::string_view attempt_id) {
    const fs::path part = mvdance_kept_result_part(results_dir, attempt_id);
    // The error code is not read, so a removal that fails is not reported to the caller.
    std::error_code ignored;
    file::remove(part, ignored);
    file::remove(mvdance_kept_part_validators(part), ignored);
}

void drop_mvdance_kept_part_when_settled(const MvdanceStorageContext& context, const TaskRecord& record) {
    if (is_settled_mvdance_task(record))
        remove_mvdance_kept_result_part(context.project_dir / "mvdance" / kResultsFolder, record.attempt_id);
}

bool mvdance_task_may_resume(sqlite::Database& db, std::string_view attempt_id) {
    auto row = load_mvdance_task_row(db, attempt_id);
    // Only a row that is known to be missing counts as gone; every other load error answers true
    // and keeps the part.
    if (!row) return row.error().code != "task_not_found";
    return !is_settled_mvdance_task(row->record);
}

KeptPartWanted mvdance_kept_parts_wanted_by_store(const shell::AppHandle& app) {
    struct Store {
        std::optional<sqlite::Database> db;
        bool failed = false;
        // Part name to attempt id of every task, read once when a part named
        // after a long id's digest is met.
        std::optional<std::map<std::string, std::string, std::less<>>> owners;
    };
    // The state sits behind a shared pointer because a std::function may be copied; all copies
    // then use one database and one owner list.
    return [app, store = std::make_shared<Store>()](std::string_view part_name) {
        if (!store->db && !store->failed) {
            if (auto db = open_mvdance_task_store(app))
                store->db.emplace(std::move(*db));
            else
                store->failed = true;
        }
        // A failed opening is remembered in `failed`, so the store is not tried again for each
        // further part.
        if (!store->db) return true;
        if (auto attempt = spelled_attempt(part_name)) return mvdance_task_may_resume(*store->db, *attempt);
        if (!store->owners) {
            std::map<std::string, std::string, std::less<>> owners;
            auto statement = store->db->prepare("SELECT attempt_id FROM mvdance_video_tasks");
            if (!statement) return true;
            // When this read fails, `owners` stays unset: this part is kept and the next shortened
            // name tries the read again.
            auto listed = sqlite::for_each_row(*statement, [&](const sqlite::Statement& row) -> sqlite::DbResult<void> {
                auto attempt = row.text(0);
                if (!attempt) return std::unexpected(std::move(attempt.error()));
                // The move is a mere cast until `emplace` builds the entry, by which time the name
                // has been made from the id.
                owners.emplace(mvdance_kept_result_part({}, *attempt).filename().string(), std::move(*attempt));
                return {};
            });
            if (!listed) return true;
            store->owners = std::move(owners);
        }
        const auto owner = store->owners->find(part_name);
        // A shortened name that matches no task is unwanted. The owner list is cached, but the
        // task's state is read anew on each call.
        return owner != store->owners->end() && mvdance_task_may_resume(*store->db, owner->second);
    };
}

void clear_mvdance_kept_parts(const fs::path& results_dir, const KeptPartWanted& wanted) {
    std::vector<std::pair<std::string, fs::path>> parts;
    for (const file::FolderEntry& entry : file::list_folder_entries(results_dir).entries) {
        if (entry.type != fs::file_type::regular) continue;
        if (auto attempt = kept_part_name(entry.path.filename().string()))
            parts.emplace_back(std::move(*attempt), entry.path);
    }
    std::map<std::string, bool, std::less<>> judged;
    for (const auto& [name, path] : parts) {
        // A part and its ".json" share one entry, so `wanted` is asked once for the pair.
        auto [verdict, fresh] = judged.try_emplace(name, true);
        if (fresh) verdict->second = wanted(name);
        std::error_code ignored;
        if (!verdict->second) file::remove(path, ignored);
    }
}

}  // namespace quorvane::video::mvdance
