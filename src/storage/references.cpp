#include "storage/references.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <system_error>

#include "base/path_from_text.hpp"
#include "base/percent.hpp"
#include "base/result.hpp"
#include "base/text.hpp"
#include "base/wait_condition.hpp"
#include "base/worker_pool.hpp"
#include "codec/utf8.hpp"
#include "codec/value.hpp"
#include "shell/shell.hpp"
#include "storage/config.hpp"
#include "storage/media_lookups.hpp"
#include "storage/media_refs_json.hpp"
#include "storage/path_text.hpp"

namespace quorvane::storage {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 17> kMediaPathFields{
    "imageUrl",      "videoUrl",       "audioUrl",        "sourceUrl",       "sourcePath",        "image_path",
    "previewPath",   "source_path",    "thumbnailUrl",    "maskImageUrl",    "referenceUrl",      "preview_path",
    "waveform_path", "sourceImageUrl", "previewImageUrl", "posterSourceUrl", "preview_image_path"};

// Values that are addresses rather than paths; the last is the page's own
// scheme in this shell.
constexpr std::array<std::string_view, 6> kNonPathPrefixes{"data:",    "blob:",    "http://",
                                                           "https://", "asset://", "quorvane:"};

constexpr std::array<std::string_view, 6> kSharedMediaDirs{"images/originals", "images/previews", "images/cache",
                                                           "videos",           "audio",           "models"};

std::vector<std::string_view> split_slash(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = text.find('/', start);
        if (slash == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, slash - start));
        start = slash + 1;
    }
}

bool has_control_character(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7F;
    });
}

MediaRefsRewrite rewrite_json_text(std::string_view json_text, const MediaPathConversion& convert) {
    auto document = codec::parse_json(json_text);
    if (!document) return std::unexpected("Failed to parse media ref json payload: " + document.error().text());
    if (!rewrite_media_fields_in_json_value(*document, convert)) return std::optional<std::string>();
    return std::optional<std::string>(codec::write_json(*document));
}

void add_media_dirs_of(const fs::path& base, std::vector<fs::path>& list, std::set<std::string>& keys) {
    for (std::string_view dir : kSharedMediaDirs) push_unique_storage_path(list, keys, base / fs::path(dir));
}

}  // namespace

std::string path_to_storage_uri(const fs::path& root, std::string_view value) {
    const std::string unchanged(value);
    std::string_view t = base::trim_unicode_white_space(value);
    if (t.empty() || t.starts_with(kStorageUriPrefix)) return unchanged;
    const std::string lower = base::ascii_lower(t);
    for (std::string_view prefix : kNonPathPrefixes) {
        if (lower.starts_with(prefix)) return unchanged;
    }
    std::string candidate;
    if (lower.starts_with("file://")) {
        while (t.starts_with("file://")) t.remove_prefix(7);
        candidate = base::percent_decode(t);
        if (!codec::is_valid_utf8(candidate)) candidate = std::string(t);
        if (candidate.size() > 2 && candidate[0] == '/' && base::is_ascii_letter(candidate[1]) && candidate[2] == ':') {
            candidate.erase(0, 1);
        }
    } else {
        candidate = std::string(t);
    }
    const auto key = trimmed_path_key(candidate);
    if (!key) return unchanged;
    const auto root_key = trimmed_path_key(path_text(root));
    if (!root_key) return unchanged;
    const std::string lower_key = base::ascii_lower(*key);
    const std::string lower_root = base::ascii_lower(*root_key);
    if (lower_key == lower_root) return unchanged;
    if (!(lower_key.size() > lower_root.size() + 1 && lower_key.starts_with(lower_root) &&
          lower_key[lower_root.size()] == '/')) {
        return unchanged;
    }
    const std::string_view rest = std::string_view(*key).substr(root_key->size() + 1);
    for (std::string_view segment : split_slash(rest)) {
        if (segment.empty() || segment == "." || segment == "..") return unchanged;
    }
    return std::string(kStorageUriPrefix) + std::string(rest);
}

std::string storage_uri_to_path(const fs::path& root, std::string_view value) {
    const std::string unchanged(value);
    const std::string_view t = base::trim_unicode_white_space(value);
    if (t.size() < kStorageUriPrefix.size() || !t.starts_with(kStorageUriPrefix)) return unchanged;
    const std::string_view rest = t.substr(kStorageUriPrefix.size());
    if (base::is_blank(rest)) return unchanged;
    fs::path path = root;
    for (std::string_view segment : split_slash(rest)) {
        if (segment.empty()) return unchanged;
        const std::string decoded = base::percent_decode(segment);
        if (!codec::is_valid_utf8(decoded)) return unchanged;
        if (decoded.empty() || decoded == "." || decoded == "..") return unchanged;
        if (decoded.find_first_of("/\\:") != std::string::npos) return unchanged;
        // A decoded NUL or control character would cut or disguise the path.
        if (has_control_character(decoded)) return unchanged;
        path /= decoded;
    }
    return path_text(path);
}

std::string to_storage_uri(const shell::AppHandle& app, std::string_view value) {
    auto root = resolve_storage_root(app);
    if (!root) return std::string(value);
    return path_to_storage_uri(*root, value);
}

std::string resolve_storage_uri(const shell::AppHandle& app, std::string_view value) {
    auto root = resolve_storage_root(app);
    if (!root) return std::string(value);
    return storage_uri_to_path(*root, value);
}

bool is_media_path_field(std::string_view key) {
    return std::find(kMediaPathFields.begin(), kMediaPathFields.end(), key) != kMediaPathFields.end();
}

bool rewrite_media_fields_in_json_value(codec::Json& value, const MediaPathConversion& convert) {
    bool changed = false;
    if (value.is_object()) {
        for (auto& [key, member] : value.items()) {
            if (is_media_path_field(key) && member.is_string()) {
                const auto& text = member.get_ref<const std::string&>();
                std::string converted = convert(text);
                if (converted != text) {
                    member = std::move(converted);
                    changed = true;
                }
            }
            changed = rewrite_media_fields_in_json_value(member, convert) || changed;
        }
    } else if (value.is_array()) {
        for (auto& element : value) changed = rewrite_media_fields_in_json_value(element, convert) || changed;
    }
    return changed;
}

MediaRefsRewrite localize_media_refs_json(const shell::AppHandle& app, std::string_view json_text) {
    return rewrite_json_text(json_text, [&app](std::string_view v) { return resolve_storage_uri(app, v); });
}

MediaRefsRewrite externalize_media_refs_json(const shell::AppHandle& app, std::string_view json_text) {
    return rewrite_json_text(json_text, [&app](std::string_view v) { return to_storage_uri(app, v); });
}

MediaRefsRewrite externalize_media_refs_json_text(const shell::AppHandle& app, std::string_view json_text) {
    return externalize_media_refs_json(app, json_text);
}

MediaRefsRewrite rebase_media_refs_json(std::string_view json_text, const fs::path& old_root,
                                        const fs::path& new_root) {
    return rewrite_json_text(json_text, [&](std::string_view v) {
        auto rebased = rebase_storage_path(v, old_root, new_root);
        return rebased ? *rebased : std::string(v);
    });
}

base::Result<std::vector<fs::path>> list_storage_roots(const shell::AppHandle& app) {
    std::vector<fs::path> list;
    std::set<std::string> keys;
    auto current = resolve_storage_root(app);
    RETURN_IF_ERROR(current);
    push_unique_storage_path(list, keys, *current);
    auto fallback = default_storage_root(app);
    RETURN_IF_ERROR(fallback);
    push_unique_storage_path(list, keys, *fallback);
    auto config = load_storage_config(app);
    RETURN_IF_ERROR(config);
    for (const std::string& legacy : config->legacy_paths) push_unique_storage_path(list, keys, fs::path(legacy));
    return list;
}

namespace {

struct StoredMediaPath {
    std::string key;  // trimmed, with '/'
    fs::path path;
};

// The stored text as a local path worth a search: none for a storage
// reference, a remote URL, an empty text, one holding a NUL or a file name
// that is not UTF-8.
std::optional<StoredMediaPath> searchable_media_path(std::string_view value) {
    // A remote file that shares a name with a local one is still remote, and
    // a storage reference already follows the root wherever it moves.
    const std::string_view trimmed = base::trim_unicode_white_space(value);
    if (trimmed.starts_with(kStorageUriPrefix)) return std::nullopt;
    const std::string scheme = base::ascii_lower(std::string(trimmed.substr(0, 8)));
    if (scheme.starts_with("http://") || scheme.starts_with("https://")) return std::nullopt;
    auto key = trimmed_path_key(value);
    if (!key) return std::nullopt;
    // A text holding a NUL names no file, so no media file stands in for it.
    auto path = base::path_from_text(*key);
    if (!path) return std::nullopt;
    const fs::path name = path->filename();
    if (name.empty() || !codec::is_valid_utf8(name.native())) return std::nullopt;
    return StoredMediaPath{std::move(*key), std::move(*path)};
}

// The project folder a stored path names by its text, as in
// ".../projects/<folder>/images/originals/<name>": a former root's project
// folders are found from the paths that name them, never by listing it.
std::optional<std::string> project_folder_named_by(std::string_view key) {
    const std::vector<std::string_view> parts = split_slash(key);
    for (std::size_t i = parts.size(); i-- > 0;) {
        if (i + 3 >= parts.size() || base::ascii_lower(std::string(parts[i])) != "projects") continue;
        const std::string_view folder = parts[i + 1];
        if (folder.empty() || folder == "." || folder == "..") continue;
        std::string media_dir;
        for (std::size_t j = i + 2; j + 1 < parts.size(); ++j) {
            if (!media_dir.empty()) media_dir += '/';
            media_dir += base::ascii_lower(std::string(parts[j]));
        }
        if (std::ranges::find(kSharedMediaDirs, media_dir) != kSharedMediaDirs.end()) return std::string(folder);
    }
    return std::nullopt;
}

// The folder that stalls with a look-up of the stored path: the known root
// it lies in by its text, else its own folder.
std::string stall_scope_of(const StoredMediaPath& stored, const std::vector<std::string>& root_keys) {
    const std::string lower = base::ascii_lower(stored.key);
    for (const std::string& root : root_keys) {
        if (lower.size() > root.size() && lower.starts_with(root) && lower[root.size()] == '/') return root;
    }
    const std::size_t slash = lower.rfind('/');
    return slash == std::string::npos || slash == 0 ? lower : lower.substr(0, slash);
}

struct RelocationContext {
    std::vector<fs::path> roots;  // the current root first
    std::vector<std::string> root_keys;
    LookupLimits limits;
    // The current root's project folders, listed once when a path needs
    // them; none when the listing did not answer in time.
    std::optional<std::optional<std::vector<fs::path>>> current_projects;
};

// The folders to look for the file name in, for one root, in search order.
std::vector<fs::path> candidate_dirs(RelocationContext& context, std::size_t root_index,
                                     const std::optional<std::string>& named_folder) {
    const fs::path& root = context.roots[root_index];
    std::vector<fs::path> dirs;
    std::set<std::string> keys;
    push_unique_storage_path(dirs, keys, root / "images");
    add_media_dirs_of(root / "shared", dirs, keys);
    if (named_folder) add_media_dirs_of(root / "projects" / *named_folder, dirs, keys);
    // Only the current root is listed: it is the storage in use, where a
    // listing answers; a former root may lie on a share that went away.
    if (root_index != 0) return dirs;
    if (!context.current_projects) {
        context.current_projects =
            look_up_project_folders(root / "projects", context.root_keys[root_index], context.limits);
    }
    if (*context.current_projects) {
        for (const fs::path& folder : **context.current_projects) add_media_dirs_of(folder, dirs, keys);
    }
    return dirs;
}

std::optional<std::string> relocate_looked_up(const StoredMediaPath& stored, RelocationContext& context) {
    // A path that names an existing file is the user's choice, and one whose
    // look-up did not answer may well name one: both stay.
    const auto exists = look_up_entry(stored.path, stall_scope_of(stored, context.root_keys), context.limits);
    if (!exists || *exists) return std::nullopt;
    const fs::path name = stored.path.filename();
    const std::string lower_key = base::ascii_lower(stored.key);
    const auto named_folder = project_folder_named_by(stored.key);
    for (std::size_t r = 0; r < context.roots.size(); ++r) {
        for (const fs::path& dir : candidate_dirs(context, r, named_folder)) {
            if (LookupClock::now() >= context.limits.deadline) return std::nullopt;
            const fs::path candidate = dir / name;
            // A folder that does not answer is passed over, as one without
            // the entry is.
            const auto found = look_up_entry(candidate, context.root_keys[r], context.limits);
            if (!found || !*found) continue;
            auto candidate_key = trimmed_path_key(path_text(candidate));
            if (!candidate_key) return std::nullopt;
            if (base::ascii_lower(*candidate_key) != lower_key) return candidate_key;
        }
    }
    return std::nullopt;
}

// What the files lane hands back, path by path, as each is settled.
struct ProjectRelocation {
    std::vector<StoredMediaPath> paths;
    RelocationContext context;
    std::mutex mutex;
    base::WaitCondition settled;
    std::vector<std::optional<std::string>> relocated;
    std::size_t done = 0;
};

}  // namespace

base::Result<std::vector<std::optional<std::string>>> relocate_stored_media_paths(
    const shell::AppHandle& app, const std::vector<std::string>& values, std::chrono::milliseconds bound) {
    auto roots = list_storage_roots(app);
    RETURN_IF_ERROR(roots);
    std::vector<std::optional<std::string>> answer(values.size());
    // By text first: storage references, remote URLs and texts that name no
    // file need no look-up, and each distinct path is looked up once.
    auto state = std::make_shared<ProjectRelocation>();
    std::map<std::string_view, std::size_t> index_of;
    std::vector<std::size_t> slot(values.size(), SIZE_MAX);
    for (std::size_t i = 0; i < values.size(); ++i) {
        auto [at, added] = index_of.try_emplace(values[i], state->paths.size());
        if (added) {
            auto stored = searchable_media_path(values[i]);
            if (!stored) {
                index_of.erase(at);
                continue;
            }
            state->paths.push_back(std::move(*stored));
        }
        slot[i] = at->second;
    }
    if (state->paths.empty()) return answer;

    const auto deadline = LookupClock::now() + bound;
    state->context.roots = std::move(*roots);
    for (const fs::path& root : state->context.roots)
        state->context.root_keys.push_back(lower_path_key_no_trailing_slash(root));
    state->context.limits = LookupLimits{deadline, bound};
    state->relocated.resize(state->paths.size());
    app.shell().workers().spawn_waiting(base::WaitLane::Files, [state] {
        for (std::size_t i = 0; i < state->paths.size(); ++i) {
            // Past the caller's deadline nobody takes the answers.
            if (LookupClock::now() >= state->context.limits.deadline) break;
            auto relocated = relocate_looked_up(state->paths[i], state->context);
            std::lock_guard lock(state->mutex);
            state->relocated[i] = std::move(relocated);
            ++state->done;
        }
        std::lock_guard lock(state->mutex);
        state->done = state->paths.size();
        state->settled.notify_all();
    });
    std::unique_lock lock(state->mutex);
    state->settled.wait(
        lock, std::stop_token(), [&] { return state->done == state->paths.size(); }, deadline);
    // What was settled by now counts; the rest stays as it is.
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (slot[i] != SIZE_MAX && slot[i] < state->done) answer[i] = state->relocated[slot[i]];
    }
    return answer;
}

base::Result<std::optional<std::string>> relocate_stored_media_path(const shell::AppHandle& app, std::string_view value,
                                                                    std::chrono::milliseconds bound) {
    auto relocated = relocate_stored_media_paths(app, {std::string(value)}, bound);
    RETURN_IF_ERROR(relocated);
    return std::move(relocated->front());
}

std::optional<std::string> rebase_storage_path(std::string_view value, const fs::path& old_root,
                                               const fs::path& new_root) {
    const auto v = trimmed_path_key(value);
    const auto o = trimmed_path_key(path_text(old_root));
    const auto n = trimmed_path_key(path_text(new_root));
    if (!v || !o || !n) return std::nullopt;
    const std::string lower_v = base::ascii_lower(*v);
    const std::string lower_o = base::ascii_lower(*o);
    if (lower_v == lower_o) return *n;
    if (lower_v.size() > lower_o.size() && lower_v.starts_with(lower_o) && lower_v[lower_o.size()] == '/') {
        return *n + "/" + v->substr(o->size() + 1);
    }
    return std::nullopt;
}

}  // namespace quorvane::storage
