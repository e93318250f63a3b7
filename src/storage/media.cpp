/*
 * Stores media under names made from the MD5 of their bytes, in folders chosen by project, media
 * type and role, so storing the same content again in the same folder answers the file already
 * there. A write takes the storage lease before it resolves the root, fills a locked temporary in
 * the target folder, syncs and closes it, and renames it into place. Bytes in memory give their
 * name at once; files and streams go to an incoming temporary and are named when their digest is
 * complete. The rest clears leftover temporaries and keeps storage folders out of the trash.
 */
#include "storage/media.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include <sys/stat.h>

#include "base/digest.hpp"
#include "base/os_error.hpp"
#include "base/result.hpp"
#include "base/sha256_digest.hpp"
#include "base/text.hpp"
#include "base/worker_pool.hpp"
#include "codec/utf8.hpp"
#include "file/exclusive_file.hpp"
#include "file/file_copy.hpp"
#include "file/file_digest.hpp"
#include "file/file_ops.hpp"
#include "file/file_system.hpp"
#include "file/regular_file_read.hpp"
#include "file/writer_temporary.hpp"
#include "storage/config.hpp"
#include "storage/path_text.hpp"
#include "storage/storage_lease.hpp"
#include "storage/trash.hpp"

namespace quorvane::storage {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxExtensionLength = 16;
// Counted in code points, so a slug of 48 four-byte characters takes 192 bytes.
constexpr std::size_t kSlugLength = 48;
constexpr std::size_t kShortIdLength = 8;

struct ExtensionType {
    std::string_view extension;
    std::string_view type;
};
// Matched against normalized extensions, so an entry must be lower case, without a dot and at most
// 16 characters long, or it never matches.
constexpr std::array<ExtensionType, 16> kExtensionTypes{{
    {"mp4", "video"},
    {"mov", "video"},
    {"avi", "video"},
    {"mkv", "video"},
    {"ogv", "video"},
    {"webm", "video"},
    {"mp3", "audio"},
    {"wav", "audio"},
    {"ogg", "audio"},
    {"oga", "audio"},
    {"m4a", "audio"},
    {"aac", "audio"},
    {"flac", "audio"},
    {"glb", "model"},
    {"fbx", "model"},
    {"gltf", "model"},
}};

constexpr std::array<std::string_view, 4> kMediaTypes{"audio", "image", "model", "video"};

// Decodes valid UTF-8 (callers pass lossy-converted text) into code points
// with their byte spans.
struct CodePoint {
    char32_t value;
    std::string_view bytes;
};
std::vector<CodePoint> code_points(std::string_view text) {
    std::vector<CodePoint> out;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b0 = static_cast<unsigned char>(text[i]);
        // The lead byte alone gives the length. 0xC3 starts with the bits 110, so it opens two
        // bytes, and 0xC3 0xA9 becomes (3 << 6) | 0x29 = 0xE9.
        std::size_t len = b0 < 0x80 ? 1 : (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : 4;
        // Keeps a sequence at the end of the text from being read past it.
        len = std::min(len, text.size() - i);
        char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
        for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        // The spans point into the caller's text, which must outlive the result.
        out.push_back({cp, text.substr(i, len)});
        i += len;
    }
    return out;
}

// True for characters that a slug replaces with a dash: the ones listed as reserved, controls, the
// space and other Unicode white space.
bool is_slug_break(char32_t c) {
    constexpr std::u32string_view kReserved = U"*/:<>?\\|\"";
    if (kReserved.find(c) != std::u32string_view::npos) return true;
    if (c <= 32 || (c >= 127 && c <= 159)) return true;
    return base::is_white_space(c);
}

// Keeps letters of any script and their case, and collapses a run of separators and breaks to its
// first one: "My  Film: v2" becomes "My-Film-v2", and "a_-b" becomes "a_b". The result is nullopt
// when nothing but separators was left.
std::optional<std::string> project_slug(std::string_view name) {
    // The pieces below are views into this string, so it has to live until the slug is joined.
    const std::string clean = base::lossy_utf8(base::trim_unicode_white_space(name));
    std::vector<std::string_view> pieces;
    bool previous_separator = false;
    for (const CodePoint& cp : code_points(clean)) {
        const bool self_separator = cp.value == '-' || cp.value == '.' || cp.value == '_';
        if (self_separator || is_slug_break(cp.value)) {
            if (previous_separator) continue;
            pieces.push_back(self_separator ? cp.bytes : std::string_view("-"));
            previous_separator = true;
            continue;
        }
        pieces.push_back(cp.bytes);
        previous_separator = false;
    }
    auto is_trimmed = [](std::string_view p) { return p == " " || p == "-" || p == "." || p == "_"; };
    while (!pieces.empty() && is_trimmed(pieces.front())) pieces.erase(pieces.begin());
    while (!pieces.empty() && is_trimmed(pieces.back())) pieces.pop_back();
    // Each piece is one whole code point, so the cut never splits a UTF-8 character.
    if (pieces.size() > kSlugLength) pieces.resize(kSlugLength);
    if (pieces.empty()) return std::nullopt;
    std::string slug;
    for (std::string_view p : pieces) slug += p;
    return slug;
}

// Takes the first eight ASCII letters and digits and passes over everything else: "3f2a-91bc-77"
// gives "3f2a91bc". An id without any gives an empty string.
std::string short_project_id(std::string_view project_id) {
    std::string out;
    for (char c : project_id) {
        if (out.size() == kShortIdLength) break;
        if (base::is_ascii_alphanumeric(c)) out += c;
    }
    return out;
}

// An unknown or empty role falls to "originals", so the image folders stay limited to the three
// that clear_dead_media_temporaries visits.
std::string_view role_folder(std::string_view role) {
    const std::string r = base::ascii_lower(base::trim_unicode_white_space(role));
    if (r == "cache") return "cache";
    if (r == "preview" || r == "previews" || r == "thumbnail" || r == "thumbnails") return "previews";
    return "originals";
}

// A media write's own temporary in the media folder: a locked writer
// temporary, so the folder's clean-up tells a killed write's leftover from
// one in progress, whichever process made it.
struct MediaTemporary {
    fs::path path;
    file::WriterTemporary held;  // its lock is kept until the file is renamed or removed
};

constexpr std::string_view kIncomingStem = ".incoming.";

// Sweeps the folder before adding to it, so the leftovers of killed writes go with the next write
// there.
base::Result<MediaTemporary> create_media_temporary(const fs::path& dir, const std::string& stem) {
    file::clear_dead_writer_temporaries(dir);
    auto held = file::create_writer_temporary(dir / stem, 0644);
    if (!held) return std::unexpected("Failed to create temp media file: " + held.error().text());
    // The stem is only a request; the name of the file really created is the one `held` reports.
    fs::path path = dir / held->name;
    return MediaTemporary{std::move(path), std::move(*held)};
}

// Publishes a synced temporary file at the target; returns the target text or
// the error, having removed the temporary file.
base::Result<std::string> publish_media_file(const fs::path& temp, const fs::path& target,
                                             const MediaWriteOptions& options) {
    // The callers have filled, synced and closed the temporary by now, so the hook sees the
    // finished file just before it gets its name.
    if (options.before_rename) options.before_rename(temp, target);
    const std::string target_text = path_text(target);
    const auto renamed = file::rename_replacing(temp, target);
    if (renamed) {
        // A rename lasts through a power loss only once the folder that holds the name is synced.
        file::sync_directory(target.parent_path());
        RETURN_IF_ERROR(inspect_persisted_media(target));
        return target_text;
    }
    const std::string rename_error = base::os_error_text(renamed.error().error_number);
    if (inspect_persisted_media(target)) {
        (void)file::remove_file_if_exists(temp);
        return target_text;
    }
    std::error_code ec;
    // Asked without following links, so a link that leads nowhere still counts as something
    // standing at the target.
    if (!file::exists(file::symlink_status(target, ec))) {
        (void)file::remove_file_if_exists(temp);
        return std::unexpected("Failed to finalize media file: " + rename_error);
    }
    // Something stands at the target that failed the inspection, an empty file for example, and
    // the rename did not replace it, so the bytes are copied there instead.
    auto copied = file::copy_file_durably(temp, target);
    (void)file::remove_file_if_exists(temp);
    if (!copied) return std::unexpected("Failed to finalize media file: " + copied.error().text());
    RETURN_IF_ERROR(inspect_persisted_media(target));
    return target_text;
}

// Compared in lower case, so "Images" is protected too, which matters where the file system
// ignores case.
bool is_protected_media_dir_name(std::string_view name) {
    constexpr std::array<std::string_view, 5> kProtected{"images", "projects", "shared", "backups", "debug"};
    const std::string lower = base::ascii_lower(name);
    return std::find(kProtected.begin(), kProtected.end(), lower) != kProtected.end();
}

}  // namespace

// Always gives a usable token: ".JPEG " becomes "jpg", while "tar.gz", an empty text or 17 letters
// become "bin". A second pass changes nothing, so callers may hand normalized text to functions
// that normalize again.
std::string normalize_file_extension(std::string_view extension) {
    std::string_view t = base::trim_unicode_white_space(extension);
    while (t.starts_with('.')) t.remove_prefix(1);
    std::string lower = base::ascii_lower(t);
    if (lower == "jpeg") return "jpg";
    // Only a plain token reaches a stored file name: no separator, no "..".
    const bool plain = !lower.empty() && lower.size() <= kMaxExtensionLength &&
                       std::all_of(lower.begin(), lower.end(),
                                   [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
    return plain ? lower : "bin";
}

// An unusable extension normalizes to "bin", which the table lacks, so it counts as an image like
// any other unlisted one.
std::string_view media_folder_for_extension(std::string_view extension) {
    const std::string normalized = normalize_file_extension(extension);
    for (const auto& entry : kExtensionTypes) {
        if (entry.extension == normalized) return entry.type;
    }
    return "image";
}

// Keeps only ASCII letters, digits, '-' and '_', so neither a separator nor ".." survives in a
// folder name. Text of which nothing remains gives nullopt, which callers must handle rather than
// join an empty segment to a path.
std::optional<std::string> sanitize_storage_segment(std::string_view text) {
    const std::string_view t = base::trim_unicode_white_space(text);
    if (t.empty()) return std::nullopt;
    std::string kept;
    for (char c : t) {
        if (base::is_ascii_alphanumeric(c) || c == '-' || c == '_') kept += c;
    }
    auto trim_char = [&kept](char c) {
        const std::size_t first = kept.find_first_not_of(c);
        // Nothing but `c` is left, or nothing at all; substr would throw if it were given npos as
        // its start.
        if (first == std::string::npos) {
            kept.clear();
            return;
        }
        kept = kept.substr(first, kept.find_last_not_of(c) - first + 1);
    };
    // Dashes go first and underscores second, each once: "--ab_1__" ends as "ab_1", but in "_-a-_"
    // the dashes are shielded and "-a-" remains.
    trim_char('-');
    trim_char('_');
    if (kept.empty()) return std::nullopt;
    return kept;
}

// Joins the slug and the short id, so "My Film" with the id "3f2a-91bc-77" gives
// "My-Film-3f2a91bc". Without a usable name the whole sanitized id serves. Without a usable id the
// result is nullopt, even when there is a name, and build_media_output_dir then takes the shared
// folder.
std::optional<std::string> project_folder_name(const MediaPersistContext& context) {
    if (!context.project_id) return std::nullopt;
    auto segment = sanitize_storage_segment(*context.project_id);
    if (!segment) return std::nullopt;
    std::optional<std::string> slug = context.project_name ? project_slug(*context.project_name) : std::nullopt;
    if (!slug) return segment;
    const std::string short_id = short_project_id(*context.project_id);
    // Possible although the segment was accepted: the id "_-_" sanitizes to "-" yet holds no
    // letter or digit.
    if (short_id.empty()) return slug;
    return *slug + "-" + short_id;
}

// Only works out the path and touches no disk. A requested media type wins over the extension if
// it is one of the four known; any other is ignored. The role matters for images alone: a png with
// the role "thumbnail" and no project goes to shared/images/previews, while an mp4 goes to
// shared/videos whatever its role.
fs::path build_media_output_dir(const fs::path& root, const std::optional<MediaPersistContext>& context,
                                std::string_view extension, std::string_view default_role) {
    std::string type(media_folder_for_extension(extension));
    if (context && context->media_type) {
        const std::string requested = base::ascii_lower(base::trim_unicode_white_space(*context->media_type));
        if (std::find(kMediaTypes.begin(), kMediaTypes.end(), requested) != kMediaTypes.end()) type = requested;
    }
    const std::string_view role = context && context->role ? std::string_view(*context->role) : default_role;
    const std::optional<std::string> project = context ? project_folder_name(*context) : std::nullopt;
    const fs::path base = project ? root / "projects" / *project : root / "shared";
    if (type == "video") return base / "videos";
    if (type == "audio") return base / "audio";
    if (type == "model") return base / "models";
    return base / "images" / role_folder(role);
}

// Creates the folder as well, but takes no lease: a caller that is going to write there must hold
// one first, as start_incoming_media does.
base::Result<fs::path> resolve_media_output_dir(const shell::AppHandle& app,
                                                const std::optional<MediaPersistContext>& context,
                                                std::string_view extension, std::string_view default_role) {
    auto root = resolve_storage_root(app);
    if (!root) return root;
    fs::path dir = build_media_output_dir(*root, context, normalize_file_extension(extension), default_role);
    std::error_code ec;
    file::create_directories(dir, ec);
    if (ec) return std::unexpected("Failed to create media output dir: " + base::os_error_text(ec));
    return dir;
}

// The least a stored file must meet: it exists, is a regular file and is not empty. Its content is
// not compared with the digest in its name.
base::Status inspect_persisted_media(const fs::path& path) {
    std::error_code ec;
    // Links are not followed, so a link at a media name is refused even when it leads to a good
    // file.
    const fs::file_status status = file::symlink_status(path, ec);
    if (ec || !file::exists(status)) {
        // Nothing there may come without an error code, so one is filled in to give the message a
        // cause.
        if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
        return std::unexpected("Failed to inspect persisted media: " + base::os_error_text(ec));
    }
    if (!file::is_regular_file(status)) return std::unexpected("Persisted media is not a file: " + path_text(path));
    const auto size = file::file_size(path, ec);
    if (ec) return std::unexpected("Failed to inspect persisted media: " + base::os_error_text(ec));
    if (size == 0) return std::unexpected("Persisted media is empty: " + path_text(path));
    return {};
}

namespace {

// True when the path is a regular file (not a link) holding exactly these bytes.
bool file_holds_bytes(const fs::path& path, std::string_view content) {
    auto file = file::open_regular_file(path);
    // The sizes are compared first, so a file of another length is ruled out without reading it.
    if (!file || file->size != content.size()) return false;
    std::size_t offset = 0;
    auto read = file::read_pieces(file->fd.get(), [&](std::string_view piece) {
        // If the file grew after it was opened, substr returns less than the piece near the end of
        // the content, and the comparison fails instead of running over.
        if (content.substr(offset, piece.size()) != piece) return false;
        offset += piece.size();
        return true;
    });
    // A file that shrank meanwhile ends the reading early without a mismatch; the offset catches
    // that.
    return read && offset == content.size();
}

}  // namespace

base::Result<std::string> persist_media_bytes(const shell::AppHandle& app, std::span<const std::uint8_t> bytes,
                                              std::string_view extension,
                                              const std::optional<MediaPersistContext>& context,
                                              std::string_view default_role, const MediaWriteOptions& options) {
    // The root is resolved under the lease, so a file never lands in a root
    // that a move has already copied.
    auto lease = hold_storage_for_write();
    RETURN_IF_ERROR(lease);
    auto root = resolve_storage_root(app);
    RETURN_IF_ERROR(root);
    const std::string normalized = normalize_file_extension(extension);
    const fs::path dir = build_media_output_dir(*root, context, normalized, default_role);
    // The whole content is at hand, so the final name is known before anything is written: the
    // bytes "hello" with the extension "txt" give 5d41402abc4b2a76b9719d911017c592.txt.
    const fs::path target =
        dir /
        (base::md5_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())) + "." + normalized);
    // Checked before the folder is created, so an empty write adds no media folder.
    if (bytes.empty()) return std::unexpected(std::string("Failed to persist media: bytes are empty"));
    std::error_code ec;
    file::create_directories(dir, ec);
    if (ec) return std::unexpected("Failed to create media output dir: " + base::os_error_text(ec));
    const std::string_view content(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // The digest-named file may already be there: with the same bytes nothing
    // is written; a file of that name with other bytes (cut short, damaged)
    // is replaced instead of being answered as if it held this content.
    if (file_holds_bytes(target, content)) return path_text(target);

    // Placed in the target's own folder, because a rename cannot cross file systems; the leading
    // dot keeps it out of plain listings.
    ASSIGN_OR_RETURN(MediaTemporary temp, create_media_temporary(dir, "." + target.filename().native()));
    const auto fail = [&](std::string text) -> base::Result<std::string> {
        (void)file::remove_file_if_exists(temp.path);
        return std::unexpected(std::move(text));
    };
    if (auto written = file::write_all(temp.held.file.get(), content); !written)
        return fail("Failed to write temp media file: " + written.error().text());
    // Must come before the rename: after a crash the final name could otherwise stand on a file
    // whose bytes never reached the disk.
    if (::fsync(temp.held.file.get()) != 0)
        return fail("Failed to sync temp media file: " + base::os_error_text(errno));
    // A close can bring up a write error that was held back until then, so it is checked while the
    // target is still untouched.
    if (auto closed = temp.held.file.close(); !closed)
        return fail("Failed to write temp media file: " + closed.error().text());
    return publish_media_file(temp.path, target, options);
}

namespace {

// True when `target` is a regular file (not a link) holding what the file
// `ours` holds: `size` bytes.
bool file_holds_file_bytes(const fs::path& target, const fs::path& ours, std::uint64_t size) {
    auto theirs = file::open_regular_file(target);
    if (!theirs || theirs->size != size) return false;
    // Opened anew by its path, so the reading starts at the first byte and leaves the writer's
    // position alone.
    auto mine = file::open_regular_file(ours);
    if (!mine) return false;
    std::string buffer(std::size_t{1} << 16, '\0');
    std::uint64_t offset = 0;
    auto read = file::read_pieces(theirs->fd.get(), [&](std::string_view piece) {
        // A piece may be longer than the 64 KiB buffer: one of 100000 bytes is compared as 65536
        // and then 34464.
        while (!piece.empty()) {
            const std::size_t want = std::min(piece.size(), buffer.size());
            auto got = file::read_into(mine->fd.get(), std::span(buffer.data(), want));
            // Anything but exactly `want` equal bytes counts as a difference, so a failed read
            // leads to the target being replaced, not to its being answered as a match.
            if (!got || *got != want || std::string_view(buffer.data(), want) != piece.substr(0, want)) return false;
            piece.remove_prefix(want);
            offset += want;
        }
        return true;
    });
    return read && offset == size;
}

// Both forms begin with the source's own read_failure text. The size limit is spelt out because it
// is a rule of the caller, for which no system error text would give the number.
std::string media_source_failure(const MediaSource& source, const file::FileError& error) {
    if (error.step == file::FileStep::TooLarge)
        return std::string(source.read_failure) + "file is larger than the limit of " +
               std::to_string(source.max_bytes) + " bytes";
    return std::string(source.read_failure) + base::os_error_text(error.error_number);
}

// A failed sync comes after the writes were accepted, so it gets its own wording; every other step
// reads as a failed write.
std::string temp_media_failure(const file::FileError& error) {
    if (error.step == file::FileStep::Sync)
        return "Failed to sync temp media file: " + base::os_error_text(error.error_number);
    return "Failed to write temp media file: " + error.text();
}

// A file whose name waits for its digest, on its way into the media folder:
// the root held for writing (resolved under the lease, so the file never
// lands in a root that a move has already copied) until it is published.
struct IncomingMedia {
    // Members are destroyed in reverse order, so being first keeps the lease held until the
    // temporary is gone.
    StorageWriteLease lease;
    fs::path dir;
    std::string extension;  // normalized
    MediaTemporary temp;
    fs::path target(const std::string& md5_hex) const { return dir / (md5_hex + "." + extension); }
};

base::Result<IncomingMedia> start_incoming_media(const shell::AppHandle& app, std::string_view extension,
                                                 const std::optional<MediaPersistContext>& context,
                                                 std::string_view default_role) {
    // The order counts: the lease, then the folder under the root, then the temporary inside that
    // folder. A failure at any step returns before a later one has begun, and the lease is dropped
    // with its local variable.
    ASSIGN_OR_RETURN(StorageWriteLease lease, hold_storage_for_write());
    std::string normalized = normalize_file_extension(extension);
    ASSIGN_OR_RETURN(fs::path dir, resolve_media_output_dir(app, context, normalized, default_role));
    // The digest is not known yet, so an mp4 gets the stem ".incoming.mp4" in place of its final
    // name.
    ASSIGN_OR_RETURN(MediaTemporary temp, create_media_temporary(dir, std::string(kIncomingStem) + normalized));
    return IncomingMedia{std::move(lease), std::move(dir), std::move(normalized), std::move(temp)};
}

// The bytes of an incoming file with their digest known, at `target`: an
// empty file is refused; a target holding the same bytes is answered as it
// is; otherwise the file is made durable (`sync`, when the file is not yet)
// and renamed into place.
base::Result<std::string> publish_incoming_media(MediaTemporary& temp, const fs::path& target, std::uint64_t size,
                                                 const MediaWriteOptions& options,
                                                 const std::function<file::FileResult<void>()>& sync) {
    // Every refusal in this function goes through here, so none leaves the temporary behind.
    const auto fail = [&](std::string text) -> base::Result<std::string> {
        (void)file::remove_file_if_exists(temp.path);
        return std::unexpected(std::move(text));
    };
    if (size == 0) return fail("Failed to persist media: bytes are empty");
    // The digest-named file may already be there: with the same bytes it
    // is answered as it is; with other bytes it is replaced.
    if (file_holds_file_bytes(target, temp.path, size)) {
        (void)file::remove_file_if_exists(temp.path);
        return path_text(target);
    }
    // Duplicates have been answered above, so a file that is already stored costs no sync.
    if (sync) {
        if (auto synced = sync(); !synced) return fail(temp_media_failure(synced.error()));
    }
    if (auto closed = temp.held.file.close(); !closed)
        return fail("Failed to write temp media file: " + closed.error().text());
    return publish_media_file(temp.path, target, options);
}

}  // namespace

base::Result<std::string> persist_media_file(const shell::AppHandle& app, const MediaSource& source,
                                             std::string_view extension,
                                             const std::optional<MediaPersistContext>& context,
                                             std::string_view default_role, const MediaWriteOptions& options) {
    // The name needs the digest, known only once the copy is done: the bytes
    // go to a new file of their own first.
    ASSIGN_OR_RETURN(IncomingMedia incoming, start_incoming_media(app, extension, context, default_role));
    // A reference into `incoming`, which must stay alive until publishing returns, since it also
    // holds the lease.
    MediaTemporary& temp = incoming.temp;
    // Hashes and copies in one pass, so the digest belongs to the bytes that went into the
    // temporary, even if the source changes meanwhile.
    auto copied = file::md5_of_descriptor(source.fd, {.max_bytes = source.max_bytes, .copy_to = temp.held.file.get()});
    if (!copied) {
        (void)file::remove_file_if_exists(temp.path);
        // The step tells which side failed: Write means the temporary, and everything else is put
        // down to the source in the source's own words.
        if (copied.error().step == file::FileStep::Write)
            return std::unexpected("Failed to write temp media file: " + copied.error().text());
        return std::unexpected(media_source_failure(source, copied.error()));
    }
    return publish_incoming_media(temp, incoming.target(copied->md5_hex), copied->size, options,
                                  [&temp]() -> file::FileResult<void> {
                                      // A failure is marked as Sync so that temp_media_failure can
                                      // tell it from a failed write.
                                      if (::fsync(temp.held.file.get()) != 0)
                                          return std::unexpected(file::FileError{file::FileStep::Sync, errno});
                                      return {};
                                  });
}

base::Result<std::string> persist_media_stream(const shell::AppHandle& app, const file::ByteProducer& produce,
                                               std::string_view extension,
                                               const std::optional<MediaPersistContext>& context,
                                               std::string_view default_role, const MediaWriteOptions& options) {
    // The producer may be a download on a fiber: every file step runs off
    // its carrier, the fiber yielding meanwhile.
    ASSIGN_OR_RETURN(IncomingMedia incoming, base::run_blocking_off_fiber([&] {
                         return start_incoming_media(app, extension, context, default_role);
                     }));
    MediaTemporary& temp = incoming.temp;
    const auto drop_temporary = [&] {
        base::run_blocking_off_fiber([&] { (void)file::remove_file_if_exists(temp.path); });
    };
    // Started before the producer runs, so a missing digest is found out before any data is
    // fetched.
    std::optional<base::Md5Digest> digest = base::Md5Digest::try_start();
    if (!digest) {
        drop_temporary();
        return std::unexpected(std::string("Failed to persist media: no digest available"));
    }
    // Synced on the way: a download of hundreds of MiB ends without a long
    // last sync.
    file::DurableBodyFile body(temp.held.file.get());
    std::optional<file::FileError> write_error;
    const bool whole = produce([&](std::string_view piece) {
        // Returning false asks the producer to stop. The error is kept outside the lambda because
        // the producer's answer is only true or false.
        if (auto added = base::run_blocking_off_fiber([&] { return body.add(piece); }); !added) {
            write_error = added.error();
            return false;
        }
        // Updated only after the body took the piece, so the digest covers exactly what was added
        // to the file.
        digest->update(piece);
        return true;
    });
    if (!whole) {
        drop_temporary();
        // With no write error noted, the producer itself gave up, and the caller gets the fixed
        // text for an abandoned stream.
        if (write_error) return std::unexpected("Failed to write temp media file: " + write_error->text());
        return std::unexpected(std::string(kMediaStreamAbandoned));
    }
    // Whole on disk before it is compared with a file of the same digest.
    if (auto finished = base::run_blocking_off_fiber([&] { return body.finish(); }); !finished) {
        drop_temporary();
        return std::unexpected(temp_media_failure(finished.error()));
    }
    // The empty sync argument says that finish() has already done that step. A stream that brought
    // no bytes arrives here with size 0 and is refused inside.
    return base::run_blocking_off_fiber(
        [&] { return publish_incoming_media(temp, incoming.target(digest->finish_hex()), body.size(), options, {}); });
}

// Visits the folders that build_media_output_dir can return, under the shared folder and under
// each project. A new media type or role folder has to be added here too, or its leftovers wait
// for the next write into that folder.
void clear_dead_media_temporaries(const fs::path& root) {
    const auto clear_base = [](const fs::path& base) {
        for (std::string_view folder : {"videos", "audio", "models"})
            file::clear_dead_writer_temporaries(base / folder);
        for (std::string_view role : {"originals", "cache", "previews"})
            file::clear_dead_writer_temporaries(base / "images" / role);
    };
    clear_base(root / "shared");
    for (const file::FolderEntry& entry : file::list_folder_entries(root / "projects").entries)
        if (entry.type == fs::file_type::directory) clear_base(entry.path);
}

// Names the folder by the sanitized id alone, which is what project_folder_name gives when there
// is no usable project name. It creates nothing, and an id with nothing usable in it gives an
// empty optional rather than an error.
base::Result<std::optional<fs::path>> resolve_project_storage_dir(const shell::AppHandle& app,
                                                                  std::string_view project_id) {
    auto root = resolve_storage_root(app);
    RETURN_IF_ERROR(root);
    auto segment = sanitize_storage_segment(project_id);
    if (!segment) return std::optional<fs::path>();
    return std::optional<fs::path>(*root / "projects" / *segment);
}

// The folder exists when this succeeds, so a caller can write into it directly.
base::Result<fs::path> ensure_debug_dir(const shell::AppHandle& app) {
    auto root = resolve_storage_root(app);
    if (!root) return root;
    fs::path dir = *root / "debug";
    std::error_code ec;
    file::create_directories(dir, ec);
    if (ec) return std::unexpected("Failed to create debug dir: " + base::os_error_text(ec));
    return dir;
}

// A path that does not exist counts as done. A folder with one of the protected names is refused
// only if its parent looks like a storage root, so an "images" folder elsewhere can still go to
// the trash.
base::Status move_path_to_recycle_bin(const fs::path& path) {
    std::error_code ec;
    // Follows links, so a link named "projects" that leads to a folder is put to the same test as
    // the folder would be.
    const fs::file_status status = file::status(path, ec);
    if (ec || !file::exists(status)) return {};
    const fs::path name = path.filename();
    const fs::path parent = path.parent_path();
    if (file::is_directory(status) && codec::is_valid_utf8(name.native()) &&
        is_protected_media_dir_name(name.native()) && !parent.empty() && parent != path) {
        auto present = [&parent](std::string_view entry) {
            std::error_code e;
            return file::exists(file::symlink_status(parent / entry, e));
        };
        int media_dirs = 0;
        for (std::string_view dir : {"images", "projects", "shared", "backups", "debug"}) media_dirs += present(dir);
        // Either known file marks a storage root by itself. The folder to be moved is counted too,
        // so for "/x/images" one neighbour such as "/x/backups" is enough to refuse, while
        // "/x/images" alone makes 1 and passes.
        if (present("projects.db") || present("storage_config.json") || media_dirs >= 2) {
            return std::unexpected("Refusing to move protected storage media directory to trash: " + path_text(path));
        }
    }
    return move_path_to_trash(path);
}

}  // namespace quorvane::storage
