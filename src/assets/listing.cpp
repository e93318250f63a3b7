#include "assets/listing.hpp"

#include <algorithm>
#include <map>
#include <unordered_map>

#include <sys/stat.h>

#include "assets/item_files.hpp"
#include "assets/item_load.hpp"
#include "assets/paths.hpp"
#include "assets/project_sync.hpp"
#include "assets/records_codec.hpp"
#include "base/memory_budget.hpp"
#include "codec/codec.hpp"
#include "codec/utf8.hpp"
#include "file/file_system.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "project/database.hpp"
#include "project/media_fields.hpp"
#include "project/writer_gate.hpp"
#include "sqlite/read_transaction.hpp"
#include "sqlite/statements.hpp"
#include "storage/path_text.hpp"
#include "storage/references.hpp"

namespace quorvane::assets {
namespace {

sqlite::DbResult<AssetLibraryRecord> read_library_row(const sqlite::Statement& row) {
    auto library = project::read_asset_library_row(row);
    RETURN_IF_ERROR(library);
    return AssetLibraryRecord{library->id, library->name, library->created_at, library->updated_at, {}, {}};
}

template <class T>
std::unordered_map<std::string, std::vector<T>> group_by_library(std::vector<T> rows) {
    std::unordered_map<std::string, std::vector<T>> groups;
    for (T& row : rows) groups[row.library_id].push_back(std::move(row));
    return groups;
}

// The folders of one listing, computed once: the media folder list, the
// preview folder and each media type's originals folder, with the keys that
// the inside test compares.
class ListingFolders {
public:
    static base::Result<ListingFolders> load(const shell::AppHandle& app) {
        ListingFolders folders(app);
        ASSIGN_OR_RETURN(auto previews, asset_previews_dir(app));
        folders.previews_key_ = storage::lower_path_key_no_trailing_slash(previews);
        folders.previews_ = std::move(previews);
        return folders;
    }
    struct ForType {
        ItemStorageFolders folders;
        std::string originals_key;
    };
    base::Result<const ForType*> for_media_type(const std::string& media_type) {
        auto known = by_type_.find(media_type);
        if (known == by_type_.end()) {
            ASSIGN_OR_RETURN(auto dir, asset_originals_dir(*app_, media_type));
            std::string key = storage::lower_path_key_no_trailing_slash(dir);
            known = by_type_
                        .emplace(media_type,
                                 ForType{ItemStorageFolders{std::move(dir), found_again_.found_again, previews_},
                                         std::move(key)})
                        .first;
        }
        return &known->second;
    }
    const std::string& previews_key() const { return previews_key_; }
    // The listing's files that moved with an earlier root, looked up once.
    base::Status find_moved(const std::vector<std::string>& candidates) {
        RETURN_IF_ERROR(find_moved_item_files(*app_, candidates, found_again_));
        for (auto& [type, known] : by_type_) known.folders.found_again = found_again_.found_again;
        return {};
    }

private:
    explicit ListingFolders(const shell::AppHandle& app) : app_(&app) {}
    const shell::AppHandle* app_;
    ItemStorageFolders found_again_;
    std::filesystem::path previews_;
    std::string previews_key_;
    std::map<std::string, ForType> by_type_;
};

bool is_same_or_inside_key(std::string_view key, std::string_view dir_key) {
    return key.starts_with(dir_key) && (key.size() == dir_key.size() || key[dir_key.size()] == '/');
}

// Storage references in the plain form the app writes: "sb://storage/" and
// segments of ASCII letters, digits, '.', '_' and '-' (none empty, "." or
// ".."). For them the general conversions come down to joining the root's
// text and the rest, so a listing of many items is spared them. The root's
// text is checked once against those conversions.
class PlainReferences {
public:
    static std::optional<PlainReferences> load(const project::StorageUris& uris) {
        constexpr std::string_view kProbe = "x";
        const std::string probe = std::string(storage::kStorageUriPrefix) + std::string(kProbe);
        std::string local = uris.to_local(probe);
        if (!local.ends_with(kProbe)) return std::nullopt;
        local.resize(local.size() - kProbe.size());
        // An absolute root in the form every path key takes: valid UTF-8,
        // forward slashes only.
        if (!local.starts_with('/') || !local.ends_with('/') || local.find('\\') != std::string::npos ||
            !codec::is_valid_utf8(local))
            return std::nullopt;
        if (uris.to_storage(local + std::string(kProbe)) != probe) return std::nullopt;
        PlainReferences plain;
        plain.key_prefix_ = base::ascii_lower(local);
        plain.local_prefix_ = std::move(local);
        return plain;
    }

    // The part after the prefix when `stored` is a plain reference.
    static std::optional<std::string_view> rest_of(std::string_view stored) {
        if (!stored.starts_with(storage::kStorageUriPrefix)) return std::nullopt;
        const std::string_view rest = stored.substr(storage::kStorageUriPrefix.size());
        std::size_t segment = 0;
        for (std::size_t i = 0; i <= rest.size(); ++i) {
            if (i == rest.size() || rest[i] == '/') {
                const std::string_view part = rest.substr(segment, i - segment);
                if (part.empty() || part == "." || part == "..") return std::nullopt;
                segment = i + 1;
                continue;
            }
            const char c = rest[i];
            if (!base::is_ascii_letter(c) && !base::is_ascii_digit(c) && c != '.' && c != '_' && c != '-')
                return std::nullopt;
        }
        return rest;
    }
    std::string local(std::string_view rest) const { return local_prefix_ + std::string(rest); }
    std::string key(std::string_view rest) const { return key_prefix_ + base::ascii_lower(rest); }

private:
    std::string local_prefix_;
    std::string key_prefix_;
};

// The item as the listing answers it when both its files are plain storage
// references to files that exist in the folders the item settles into: then
// nothing is moved or written, and the answer holds the local paths. None
// when the item needs the general way.
std::optional<std::pair<std::string, std::optional<std::string>>> settled_plain_item(
    const PlainReferences& plain, const ListingFolders& folders, const ListingFolders::ForType& type,
    const AssetItemRecord& item) {
    const auto settled = [&](std::string_view stored, ItemFileRole role) -> std::optional<std::string> {
        const auto rest = PlainReferences::rest_of(stored);
        if (!rest) return std::nullopt;
        std::string local = plain.local(*rest);
        // A missing file may have moved with an earlier root.
        if (!file::stat_path(local, /*follow_link=*/false)) return std::nullopt;
        const std::string key = plain.key(*rest);
        if (is_same_or_inside_key(key, type.originals_key)) return local;
        if (role == ItemFileRole::Preview && is_same_or_inside_key(key, folders.previews_key())) return local;
        return std::nullopt;
    };
    auto source = settled(item.source_path, ItemFileRole::Source);
    if (!source) return std::nullopt;
    if (!item.preview_path) return std::pair{std::move(*source), std::optional<std::string>()};
    auto preview = settled(*item.preview_path, ItemFileRole::Preview);
    if (!preview) return std::nullopt;
    return std::pair{std::move(*source), std::optional<std::string>(std::move(*preview))};
}

// Brings one item's files into storage when they lie outside it or moved
// with an earlier root. Stored paths are compared in stored form, so an item
// whose files stay where they are is neither written nor synced.
struct ItemFileCandidates {
    std::string source;
    std::optional<std::string> preview;
};

ItemFileCandidates item_file_candidates(const project::StorageUris& uris, const AssetItemRecord& item) {
    ItemFileCandidates local{
        std::string(base::trim_unicode_white_space(uris.to_local(base::trim_unicode_white_space(item.source_path)))),
        trim_optional_text(item.preview_path)};
    if (local.preview) local.preview = uris.to_local(*local.preview);
    return local;
}

base::Status migrate_item(const shell::AppHandle& app, sqlite::Database& db, const project::StorageUris& uris,
                          const ItemStorageFolders& folders, AssetItemRecord& item) {
    const auto [local_source, local_preview] = item_file_candidates(uris, item);
    ASSIGN_OR_RETURN(const std::string source,
                     settle_asset_file(app, local_source, folders, item.media_type, ItemFileRole::Source));
    std::optional<std::string> preview;
    if (local_preview) {
        ASSIGN_OR_RETURN(preview,
                         settle_asset_file(app, *local_preview, folders, item.media_type, ItemFileRole::Preview));
    }
    const std::string source_ref = uris.to_storage(source);
    const std::optional<std::string> preview_ref = preview ? std::optional(uris.to_storage(*preview)) : std::nullopt;
    if (source_ref == item.source_path && preview_ref == item.preview_path) return {};

    RETURN_IF_ERROR(wait_for_asset_project_lookup(app));
    ASSIGN_OR_RETURN(auto transaction, project::begin_write(db, "Failed to begin asset item migration transaction: "));
    ASSIGN_OR_RETURN(const bool written,
                     update_asset_item_paths_if_unchanged(transaction.writer(), item.id, source_ref, preview_ref,
                                                          item.source_path, item.preview_path));
    if (!written) {
        // Another writer changed the item since it was read: its change
        // stands, and the item is answered as it now is.
        RETURN_IF_ERROR(project::commit_write(transaction, "Failed to commit asset item migration transaction: "));
        ASSIGN_OR_RETURN(item, load_asset_item(db, item.id));
        return {};
    }
    RETURN_IF_ERROR(replace_asset_item_image_refs(transaction.writer(), item.id, source, preview));
    RETURN_IF_ERROR(project::commit_write(transaction, "Failed to commit asset item migration transaction: "));
    item.source_path = source;
    item.preview_path = preview;
    return sync_asset_into_projects(app, db, item);
}

// The listing's text in the memory budget, counted as it is written: its
// size is outside input's, and it is held until the door has written it.
class ListingMemory {
public:
    // Room for `bytes` in all, grown by half again at least so a long
    // listing asks seldom; taken only when there is room now, since the
    // text is held for as long as its reader takes.
    base::Status hold(std::uint64_t bytes) {
        if (bytes <= share_.bytes()) return {};
        if (bytes > base::memory_budget_bytes()) return base::fail(base::memory_refusal(kWhat, bytes));
        const std::uint64_t step = std::max(bytes, share_.bytes() + share_.bytes() / 2);
        if (share_.try_grow_to(std::min(step, base::memory_budget_bytes())) || share_.try_grow_to(bytes)) return {};
        return base::fail(base::memory_not_found(kWhat, bytes, {}));
    }
    // What the texts hold now: their sizes beside each other.
    std::uint64_t written = 0;
    base::MemoryShare take() { return std::move(share_); }

private:
    static constexpr std::string_view kWhat = "the asset listing";
    base::MemoryShare share_;
};

// One library's items as JSON text, in the order of their rows: each after
// a comma but the first. An item whose files are brought in first is
// written later at the place its row had.
struct LibraryItemsText {
    struct Later {
        std::size_t at = 0;
        bool first = false;
        AssetItemRecord item;
        std::string text;
    };
    std::string text;
    std::vector<Later> later;
    bool any = false;

    base::Status write(const AssetItemRecord& item, ListingMemory& memory) {
        const std::size_t before = text.size();
        if (any) text.push_back(',');
        codec::append_text(text, item);
        any = true;
        memory.written += text.size() - before;
        return memory.hold(memory.written);
    }
    void keep_for_later(AssetItemRecord item) {
        later.push_back({text.size(), !any, std::move(item), {}});
        any = true;
    }
    base::Status write_later(Later& item, ListingMemory& memory) {
        if (!item.first) item.text.push_back(',');
        codec::append_text(item.text, item.item);
        item.item = {};
        memory.written += item.text.size();
        return memory.hold(memory.written);
    }
    // The items, with those written later in their places.
    void append_to(std::string& out) {
        std::size_t from = 0;
        for (Later& item : later) {
            out.append(text, from, item.at - from);
            out += item.text;
            std::string().swap(item.text);
            from = item.at;
        }
        out.append(text, from);
        std::string().swap(text);
    }
};

// The libraries as the codec writes them, each library's items in their
// place: the same text a list of the records gives. One library's items are
// held twice for a moment, while they move into the answer.
base::Result<shell::WrittenJson> write_listing(const std::vector<AssetLibraryRecord>& libraries,
                                               std::unordered_map<std::string, LibraryItemsText>& items_by_library,
                                               ListingMemory& memory) {
    std::vector<std::string> heads;
    heads.reserve(libraries.size());
    std::uint64_t total = 2 + libraries.size();
    std::uint64_t largest = 0;
    for (const AssetLibraryRecord& library : libraries) {
        // Written with no items, it ends in `[]}`: the items go in between.
        std::string head = codec::to_text(library);
        head.resize(head.size() - 2);
        total += head.size() + 2;
        heads.push_back(std::move(head));
        const LibraryItemsText& items = items_by_library.at(library.id);
        std::uint64_t items_size = items.text.size();
        for (const auto& later : items.later) items_size += later.text.size();
        total += items_size;
        largest = std::max(largest, items_size);
    }
    RETURN_IF_ERROR(memory.hold(total + largest));
    std::string out;
    out.reserve(total);
    out.push_back('[');
    for (std::size_t i = 0; i < libraries.size(); ++i) {
        if (i > 0) out.push_back(',');
        out += heads[i];
        std::string().swap(heads[i]);
        items_by_library.at(libraries[i].id).append_to(out);
        out += "]}";
    }
    out.push_back(']');
    return shell::WrittenJson{std::move(out), memory.take()};
}

}  // namespace

base::Result<shell::WrittenJson> list_asset_libraries(const shell::AppHandle& app) {
    ASSIGN_OR_RETURN(auto db, project::open_project_database(app));
    // The three lists from one snapshot (an item added beside this call
    // with its library shows whole or not at all); it ends before the
    // migration below writes.
    auto snapshot = sqlite::ReadTransaction::begin(db);
    if (!snapshot) return sqlite::fail_with("Failed to begin read transaction: ", snapshot.error());
    ASSIGN_OR_RETURN(auto libraries,
                     sqlite::read_all_rows<AssetLibraryRecord>(
                         db, "SELECT id, name, created_at, updated_at FROM asset_libraries ORDER BY updated_at DESC",
                         {"Failed to prepare asset libraries query: ", "Failed to query asset libraries: ",
                          "Failed to read asset library: "},
                         read_library_row));
    ASSIGN_OR_RETURN(auto subcategories,
                     sqlite::read_all_rows<AssetSubcategoryRecord>(
                         db,
                         "SELECT id, library_id, category, name, created_at, updated_at FROM asset_subcategories "
                         "ORDER BY category ASC, name COLLATE NOCASE ASC",
                         {"Failed to prepare all asset subcategories query: ",
                          "Failed to query all asset subcategories: ", "Failed to read asset subcategory row: "},
                         project::read_asset_subcategory_row));
    auto subcategories_by_library = group_by_library(std::move(subcategories));
    // Rows whose library does not exist are dropped.
    std::unordered_map<std::string, LibraryItemsText> items_by_library;
    for (AssetLibraryRecord& library : libraries) {
        if (auto found = subcategories_by_library.find(library.id); found != subcategories_by_library.end())
            library.subcategories = std::move(found->second);
        items_by_library.try_emplace(library.id);
    }

    // Items are written as text as their rows come, each into its library's
    // text; only those whose files must be brought in first are kept.
    const project::StorageUris uris(app);
    ASSIGN_OR_RETURN(auto folders, ListingFolders::load(app));
    const auto plain = PlainReferences::load(uris);
    ListingMemory memory;
    std::vector<std::string> candidates;
    const sqlite::QueryTexts item_texts{"Failed to prepare all asset items query: ",
                                        "Failed to query all asset items: ", "Failed to read asset item row: "};
    {
        ASSIGN_OR_RETURN(auto statement, sqlite::query(db, kAllAssetItemsSql, item_texts));
        RETURN_IF_ERROR(sqlite::for_each_row(statement, item_texts, [&](const sqlite::Statement& row) -> base::Status {
            auto read = read_asset_item_row(row);
            if (!read) return sqlite::fail_with(item_texts.row, read.error());
            AssetItemRecord& item = *read;
            const auto library = items_by_library.find(item.library_id);
            if (library == items_by_library.end()) return {};
            ASSIGN_OR_RETURN(const auto* type, folders.for_media_type(item.media_type));
            if (plain) {
                if (auto settled = settled_plain_item(*plain, folders, *type, item)) {
                    item.source_path = std::move(settled->first);
                    item.preview_path = std::move(settled->second);
                    return library->second.write(item, memory);
                }
            }
            auto local = item_file_candidates(uris, item);
            candidates.push_back(std::move(local.source));
            if (local.preview) candidates.push_back(std::move(*local.preview));
            library->second.keep_for_later(std::move(item));
            return {};
        }));
    }
    snapshot->end();

    // One bounded look for all of them: a former root on a share that went
    // away holds the listing at most that once.
    if (!candidates.empty()) RETURN_IF_ERROR(folders.find_moved(candidates));
    for (const AssetLibraryRecord& record : libraries) {
        LibraryItemsText& library = items_by_library.at(record.id);
        for (auto& later : library.later) {
            AssetItemRecord& item = later.item;
            ASSIGN_OR_RETURN(const auto* type, folders.for_media_type(item.media_type));
            // An item that cannot be brought in (its outside file gone) is
            // answered as it is stored, so the panel still shows it and can
            // delete it; the rest of the listing goes on.
            if (auto migrated = migrate_item(app, db, uris, type->folders, item); !migrated)
                log::warn(log::targets::kRoot, "asset item {} left as it is: {}", item.id, migrated.error());
            localize_asset_item_paths(uris, item);
            RETURN_IF_ERROR(library.write_later(later, memory));
        }
    }
    return write_listing(libraries, items_by_library, memory);
}

}  // namespace quorvane::assets
