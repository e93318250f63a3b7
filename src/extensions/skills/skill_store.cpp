/*
 * Keeps imported skills as folders directly under one managed root, and lists, loads, copies,
 * deletes and reads from them. An import first takes a fresh folder with
 * allocate_managed_skill_folder, then copy_skill_folder fills it from the sorted listing of
 * list_skill_files, and load_local_skill_directory reads a folder back as one record. Deleting and
 * resource reading resolve paths to canonical form before is_direct_child compares them with the
 * root, so links and ".." are judged by where they lead. No lock is held here: a folder name is
 * claimed by creating it, and callers must order other writes themselves.
 */
#include "extensions/skills/skill_store.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include <sys/stat.h>

#include "base/os_error.hpp"
#include "base/path_from_text.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "codec/utf8.hpp"
#include "extensions/skills/skill_text_file.hpp"
#include "file/exclusive_file.hpp"
#include "file/file_ops.hpp"
#include "file/file_system.hpp"
#include "file/regular_file_read.hpp"
#include "shell/shell.hpp"
#include "storage/path_text.hpp"

namespace quorvane::extensions {
namespace {

namespace fs = std::filesystem;
using base::os_error_text;

// Build and cache folders of the usual tool chains; compared exactly.
constexpr std::array<std::string_view, 7> kSkippedFolderNames{".git",   "dist",        "build",       ".venv",
                                                              "target", "__pycache__", "node_modules"};

// Written in lower case without the dot, because is_text_resource_name lowers the extension before
// it looks here.
constexpr std::array<std::string_view, 6> kTextResourceExtensions{"md", "txt", "json", "yaml", "yml", "csv"};

// Counted in characters of the slug, inserted hyphens included, not in bytes.
constexpr std::size_t kSlugLimit = 64;
constexpr int kAllocationAttempts = 1000;

std::string too_many_files_text() {
    return "Skill folder contains more than " + std::to_string(kSkillFileLimit) + " files.";
}

// A name that the listing gave for one entry: anything but a plain name
// would let a relative path climb out of the folder.
bool is_plain_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// "NOTES.MD" passes as "md"; "README" and ".md" have no extension and are refused, and so is
// "notes.", whose extension is empty.
bool is_text_resource_name(std::string_view name) {
    const auto extension = skill_file_extension(name);
    if (!extension) return false;
    const std::string lowered = base::ascii_lower(*extension);
    return std::ranges::find(kTextResourceExtensions, lowered) != kTextResourceExtensions.end();
}

// A final link at the source names its errno (ELOOP), a folder is no
// regular file, as for any other kind of entry.
std::string source_failure_text(const file::FileError& error) {
    if (error.step == file::FileStep::NotRegularFile && error.error_number == ELOOP) return base::os_error_text(ELOOP);
    if (error.step == file::FileStep::Open && error.error_number == EISDIR) return "not a regular file";
    return error.text();
}

// Copies the first `size` bytes of `from` into the empty `to`, only the
// parts that hold data: a hole stays a hole, so a sparse file takes no more
// disk in the copy than in the source. Bytes added after the size was read
// are left out.
base::Status copy_data_keeping_holes(int from, int to, std::uint64_t size) {
    // One 64 KiB buffer serves the whole copy, so memory use does not grow with the file.
    std::string buffer(std::size_t{1} << 16, '\0');
    const auto end = static_cast<off_t>(size);
    off_t at = 0;
    while (at < end) {
        // Moving the source's offset does no harm, since the bytes are read with pread at explicit
        // offsets. For a 300000-byte file with data only at 0-4096 and 196608-200704, the loop
        // writes those two ranges and then finds no more data.
        const off_t data = ::lseek(from, at, SEEK_DATA);
        if (data < 0 && errno == ENXIO) break;  // only a hole up to the end
        if (data < 0) return base::fail(os_error_text(errno));
        if (data >= end) break;
        off_t hole = ::lseek(from, data, SEEK_HOLE);
        if (hole < 0) return base::fail(os_error_text(errno));
        // The file may have grown since its size was read, so a data range can reach past the end
        // that is to be copied.
        hole = std::min(hole, end);
        for (off_t offset = data; offset < hole;) {
            const auto want = static_cast<std::size_t>(std::min<off_t>(hole - offset, off_t(buffer.size())));
            const ssize_t got = ::pread(from, buffer.data(), want, offset);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return base::fail(os_error_text(errno));
            if (got == 0) return {};  // cut short meanwhile: the copy ends there too
            // write_all writes at the descriptor's own offset, so that is set for each piece;
            // skipping forward over unwritten bytes is what leaves the hole in the copy.
            if (::lseek(to, offset, SEEK_SET) < 0) return base::fail(os_error_text(errno));
            if (auto written = file::write_all(to, std::string_view(buffer.data(), std::size_t(got))); !written)
                return base::fail(written.error().text());
            // pread may give fewer bytes than wanted, so the loop goes on from what arrived, not
            // from what was asked for.
            offset += got;
        }
        at = hole;
    }
    // A hole at the end has no data to write: the length makes it.
    if (::ftruncate(to, end) != 0) return base::fail(os_error_text(errno));
    return {};
}

// Copies one regular file without following a link at the source and
// without writing through anything already at the destination, so an entry
// swapped for a link after the listing cannot leak another part of the disk.
base::Status copy_regular_file_no_follow(const fs::path& from, const fs::path& to) {
    auto source = file::open_regular_file(from);
    if (!source) return base::fail(source_failure_text(source.error()));
    // The size includes holes, so a sparse file is judged by its full length and not by the disk
    // space it takes.
    if (source->size > kSkillImportFileLimit)
        return base::fail("file is larger than the limit of " + std::to_string(kSkillImportFileLimit) + " bytes");
    // Only the permission bits carry over; set-user-ID, set-group-ID and sticky bits are dropped.
    // Exclusive creation fails if the name is already taken.
    auto created = file::create_exclusive_file(to, source->mode & 0777);
    if (!created) return base::fail(created.error().text());
    file::FileDescriptor target = std::move(*created);
    RETURN_IF_ERROR(copy_data_keeping_holes(source->fd.get(), target.get(), source->size));
    // Some file systems report a failed write only at close, so the copy counts as done only after
    // this succeeds.
    if (auto closed = target.close(); !closed) return base::fail(closed.error().text());
    return {};
}

}  // namespace

// The text after the last dot: "a.tar.gz" gives "gz" and "notes." gives an empty extension. A name
// whose only dot comes first, such as ".md", has none.
std::optional<std::string_view> skill_file_extension(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

// Splits at the same dot as skill_file_extension, so ".md" stays whole and "a.tar.gz" gives
// "a.tar".
std::string_view skill_file_stem(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return name;
    return name.substr(0, dot);
}

// Compares component by component without touching the disk: "/a//b" equals "/a/b", but a link and
// its target differ. Callers who care where a path leads must pass canonical paths.
bool same_path(const fs::path& a, const fs::path& b) {
    return std::ranges::equal(a, b);
}

bool is_direct_child(const fs::path& path, const fs::path& root) {
    // The parent path of "/" is "/" itself, so without this test the file system root would pass
    // as its own child.
    if (!path.has_relative_path()) return false;  // the file system root has no parent
    return same_path(path.parent_path(), root);
}

base::Result<fs::path> managed_skill_root(const shell::AppHandle& app) {
    auto data_dir = app.paths().app_data_dir();
    if (!data_dir) return base::fail("Failed to resolve app data dir: " + data_dir.error());
    const fs::path root = *data_dir / "local-skills";
    std::error_code ec;
    file::create_directories(root, ec);
    if (ec) return base::fail("Failed to create managed Skill root: " + base::os_error_text(ec));
    // Resolved after the folder is created, since canonical needs an existing path. Callers
    // compare this form with other canonical paths, which would fail if the data folder were
    // reached through a link.
    fs::path canonical = file::canonical(root, ec);
    if (ec) return base::fail("Failed to resolve managed Skill root: " + base::os_error_text(ec));
    return canonical;
}

base::Result<fs::path> resolve_skill_folder(const fs::path& path) {
    std::error_code ec;
    const fs::file_status status = file::status(path, ec);
    if (ec) return base::fail("Skill folder does not exist.");
    if (!file::is_directory(status)) return base::fail("Skill path must be a folder.");
    fs::path canonical = file::canonical(path, ec);
    if (ec) return base::fail("Failed to resolve skill folder: " + base::os_error_text(ec));
    return canonical;
}

// The label only names the file in messages. The stat refuses an oversized file before a buffer is
// allocated, and read_small_text_file enforces the limit again on the bytes it gets, as the file
// may grow in between.
base::Result<std::string> read_skill_text_file(const fs::path& path, std::string_view label) {
    const std::string name(label);
    const auto info = file::stat_path(path, /*follow_link=*/true);
    if (!info) {
        return base::fail("Failed to read " + name + " metadata: " + base::os_error_text(info.error().error_number));
    }
    if (std::uintmax_t(info->st_size) > kSkillTextLimit) return base::fail(name + " is too large to read.");
    auto text = read_small_text_file(path, kSkillTextLimit);
    if (text) return std::move(*text);
    switch (text.error().kind) {
        case TextFileFailure::TooLarge: return base::fail(name + " is too large to read.");
        case TextFileFailure::NotRegular: return base::fail("Failed to read " + name + ": not a regular file");
        case TextFileFailure::NotUtf8:
            return base::fail("Failed to read " + name + ": stream did not contain valid UTF-8");
        // These two kinds carry an errno, so they share the message below; the others set none and
        // are worded above.
        case TextFileFailure::Open:
        case TextFileFailure::Read: break;
    }
    return base::fail("Failed to read " + name + ": " + base::os_error_text(text.error().error_number));
}

// An explicit stack instead of recursion: the walk runs on the main thread
// and a deep tree must not exhaust its stack.
base::Result<std::vector<std::string>> list_skill_files(const fs::path& folder) {
    struct Pending {
        fs::path path;
        std::string relative;  // "" for the top, else "a/b/"
    };
    std::vector<Pending> stack{{folder, ""}};
    std::vector<std::string> files;
    while (!stack.empty()) {
        // Taken from the back, so folders are visited in no useful order; the sort at the end
        // makes the result stable.
        Pending current = std::move(stack.back());
        stack.pop_back();
        const file::FolderListing listing = file::list_folder_entries(current.path);
        if (listing.open_error)
            return base::fail("Failed to read skill folder: " + base::os_error_text(listing.open_error));
        for (const file::FolderEntry& entry : listing.entries) {
            // The kind as listed, links not followed: a link is never walked.
            std::error_code ec;
            fs::file_status status(entry.type);
            // Not every listing can tell the kind of an entry; only then is the entry itself
            // examined, again without following a link.
            if (entry.type == fs::file_type::none) status = file::symlink_status(entry.path, ec);
            if (ec) return base::fail("Failed to read skill folder entry: " + base::os_error_text(ec));
            if (file::is_symlink(status)) continue;
            const std::string name = entry.path.filename().string();
            if (file::is_directory(status)) {
                // Only folders are skipped by name; a plain file called "build" is still listed.
                if (std::ranges::find(kSkippedFolderNames, name) != kSkippedFolderNames.end()) continue;
                if (!is_plain_name(name)) return base::fail("Skill folder contains unsafe relative path.");
                stack.push_back({entry.path, current.relative + base::lossy_utf8(name) + "/"});
                continue;
            }
            // Checked before adding, so exactly the limit is allowed and the next file fails the
            // whole listing. Folders and links do not count.
            if (files.size() >= kSkillFileLimit) return base::fail(too_many_files_text());
            if (!is_plain_name(name)) return base::fail("Skill folder contains unsafe relative path.");
            files.push_back(current.relative + base::lossy_utf8(name));
        }
        // The entries gathered before a read error may be incomplete, so the listing fails as a
        // whole instead of giving a partial result.
        if (listing.read_error)
            return base::fail("Failed to read skill folder entry: " + base::os_error_text(listing.read_error));
    }
    // std::string compares its chars as unsigned, i.e. by UTF-8 bytes.
    std::ranges::sort(files);
    return files;
}

// SKILL.md must be there, while storyboard.skill.json is optional and its field is left as
// constructed when the file is absent. If the config file exists but cannot be read as text, the
// whole load fails.
base::Result<LocalSkillDirectory> load_local_skill_directory(const fs::path& folder) {
    const fs::path markdown_path = folder / "SKILL.md";
    if (!file::metadata_readable(markdown_path)) return base::fail("Skill folder must contain SKILL.md.");
    LocalSkillDirectory directory;
    ASSIGN_OR_RETURN(directory.skill_markdown, read_skill_text_file(markdown_path, "SKILL.md"));
    const fs::path config_path = folder / "storyboard.skill.json";
    if (file::metadata_readable(config_path)) {
        ASSIGN_OR_RETURN(directory.runtime_config_text, read_skill_text_file(config_path, "storyboard.skill.json"));
    }
    ASSIGN_OR_RETURN(directory.files, list_skill_files(folder));
    directory.local_path = storage::path_text(folder);
    directory.entry = "SKILL.md";
    directory.scanned_at = base::current_time_millis();
    return directory;
}

// Letters, digits, "_" and "-" stay, with their case; each run of other characters becomes one
// hyphen. "My  Skill!" builds "My-Skill-" and, after the outer hyphens go, gives "My-Skill". With
// no slash or dot left in it, the slug cannot lead out of the root.
std::string skill_slug(std::string_view name) {
    std::string slug;
    std::size_t characters = 0;
    bool after_inserted_hyphen = false;
    for (const char32_t c : base::decode_utf8(base::trim_unicode_white_space(name))) {
        if (c == '_' || c == '-' || is_unicode_alphanumeric(c)) {
            base::append_utf8(slug, c);
            ++characters;
            // A hyphen from the name itself also clears the flag, so "a- b" gives "a--b": only
            // inserted hyphens are merged.
            after_inserted_hyphen = false;
        } else if (!after_inserted_hyphen && !slug.empty()) {
            slug.push_back('-');
            ++characters;
            after_inserted_hyphen = true;
        }
        if (characters >= kSlugLimit) break;
    }
    const std::size_t first = slug.find_first_not_of('-');
    // Reached for an empty name and for one made up only of hyphens or dropped characters, such as
    // "!!!".
    if (first == std::string::npos) return "skill";
    const std::size_t last = slug.find_last_not_of('-');
    return slug.substr(first, last - first + 1);
}

base::Result<fs::path> allocate_managed_skill_folder(const fs::path& root, std::string_view name) {
    const std::string slug = skill_slug(name);
    // One reading of the clock, so the attempts differ only in their number.
    const std::int64_t millis = base::current_time_millis();
    std::error_code ec;
    // The error is not looked at here; if the root is still missing, make_folder fails below and
    // that failure is reported.
    file::create_directories(root, ec);
    // Taken by creating it: two imports side by side never share a folder.
    for (int attempt = 0; attempt < kAllocationAttempts; ++attempt) {
        // With slug "notes" and clock 1700000000000 the first try is "notes-1700000000000-0", the
        // second "notes-1700000000000-1".
        fs::path candidate = root / (slug + "-" + std::to_string(millis) + "-" + std::to_string(attempt));
        const auto made = file::make_folder(candidate, 0755);
        if (made) return candidate;
        // Only a taken name is worth another number; any other error would meet the next attempt
        // too.
        if (made.error().error_number != EEXIST)
            return base::fail("Failed to create local Skill folder: " + base::os_error_text(made.error().error_number));
    }
    return base::fail("Failed to allocate a unique managed Skill folder.");
}

// The listing comes first, so a source that is too large in files or unreadable is refused before
// anything is copied. Only listed files bring their folders along, so empty folders, links and
// skipped folders are missing from the copy.
base::Status copy_skill_folder(const fs::path& source, const fs::path& destination) {
    std::error_code ec;
    auto listed = list_skill_files(source);
    if (!listed) {
        file::remove(destination, ec);  // the empty folder its allocation made
        return std::unexpected(listed.error());
    }
    const std::vector<std::string>& files = *listed;
    file::create_directories(destination, ec);
    if (ec) return base::fail("Failed to create managed Skill folder: " + base::os_error_text(ec));
    // Every failure inside the lambda comes out at one place, where the half-filled destination is
    // removed.
    auto copy_all = [&]() -> base::Status {
        for (const std::string& relative : files) {
            const fs::path target = destination / relative;
            file::create_directories(target.parent_path(), ec);
            if (ec) return base::fail("Failed to create managed Skill subfolder: " + base::os_error_text(ec));
            auto copied = copy_regular_file_no_follow(source / relative, target);
            if (!copied) return base::fail("Failed to copy Skill file " + relative + ": " + copied.error());
        }
        return {};
    };
    auto copied = copy_all();
    // The result of the removal is dropped, so the caller gets the error that stopped the copy.
    if (!copied) file::remove_all(destination, ec);
    return copied;
}

// False means that nothing was deleted: the path is not there, or it does not lead to a folder
// directly under the root. The root itself and anything deeper inside a skill are refused in this
// way.
base::Result<bool> delete_managed_skill_folder(const fs::path& root, const fs::path& path) {
    if (!file::metadata_readable(path)) return false;
    std::error_code ec;
    const fs::path canonical_root = file::canonical(root, ec);
    if (ec) return base::fail("Failed to resolve managed Skill root: " + base::os_error_text(ec));
    const fs::path canonical = file::canonical(path, ec);
    if (ec) return base::fail("Failed to resolve managed Skill folder: " + base::os_error_text(ec));
    // Judged after links are resolved, so a link placed under the root that leads elsewhere is
    // refused, and its target stays untouched.
    if (!is_direct_child(canonical, canonical_root)) return false;
    file::remove_all(canonical, ec);
    if (ec) return base::fail("Failed to delete managed Skill folder: " + base::os_error_text(ec));
    return true;
}

// The texts are checked first, then the resolved paths, since text checks cannot see links. After
// that come the kind of file, its extension and its size, so nothing is read before all of these
// hold.
base::Result<std::string> read_local_skill_resource(const shell::AppHandle& app, std::string_view package_id,
                                                    std::string_view relative_path) {
    ASSIGN_OR_RETURN(const fs::path root, managed_skill_root(app));
    const std::string quoted(relative_path);
    auto unsafe = [&] { return base::fail("Unsafe Skill resource: " + quoted); };

    if (package_id.empty() || package_id == "." || package_id == ".." ||
        package_id.find_first_of("/:\\") != std::string_view::npos) {
        return base::fail("Invalid Skill package identifier");
    }

    // Backslashes separate components as "/" does, so the checks hold for a
    // path written in either form; "." components are dropped.
    if (relative_path.find(':') != std::string_view::npos) return unsafe();
    if (!relative_path.empty() && (relative_path.front() == '/' || relative_path.front() == '\\')) return unsafe();
    // Rebuilt from the checked components, so the path that is opened is the one examined:
    // "docs\guide.md" and "docs/./guide.md" both become "docs/guide.md".
    std::string inside_text;
    for (const std::string_view component : base::relative_path_components(relative_path)) {
        if (component == "..") return unsafe();
        if (!inside_text.empty()) inside_text += '/';
        inside_text += component;
    }
    // Either conversion may give none; that is answered only further down, after the storage root
    // has been resolved.
    const auto package_name = base::path_from_text(package_id);
    const auto inside = base::path_from_text(inside_text);

    std::error_code ec;
    const fs::path canonical_root = file::canonical(root, ec);
    if (ec) return base::fail("Skill storage unavailable");
    if (!package_name) return base::fail("Imported Skill package is missing");
    const fs::path package = file::canonical(canonical_root / *package_name, ec);
    if (ec) return base::fail("Imported Skill package is missing");
    // A package that is a link to a folder elsewhere resolves outside the root and stops here.
    if (!is_direct_child(package, canonical_root)) return base::fail("Skill package is outside managed storage");
    if (!inside) return base::fail("Skill resource is missing: " + quoted);
    const fs::path resource = file::canonical(package / *inside, ec);
    if (ec) return base::fail("Skill resource is missing: " + quoted);
    // Inside means that all components of the package path match the start of the resource path.
    // For package "/r/p", "/r/p/a.md" uses up the package and passes, while "/r/p2/a.md" stops at
    // "p2", which a plain string prefix would let through. An empty relative path leads to the
    // package folder itself, which is no regular file.
    const auto [package_end, resource_at] = std::ranges::mismatch(package, resource);
    if (package_end != package.end() || !file::is_regular_file(file::status(resource, ec))) return unsafe();
    // The resolved name counts, so a link called "a.md" to a file of another type is refused.
    if (!is_text_resource_name(resource.filename().string())) {
        return base::fail("Unsupported text resource: " + quoted);
    }
    const auto info = file::stat_path(resource, /*follow_link=*/true);
    if (!info) return base::fail("Cannot inspect Skill resource: " + quoted);
    if (std::uintmax_t(info->st_size) > kSkillTextLimit) return base::fail("Skill resource exceeds 1 MiB: " + quoted);
    auto text = read_small_text_file(resource, kSkillTextLimit);
    if (text) return std::move(*text);
    // The file may have grown since the size was taken, so the reader's own limit gives the same
    // answer as the check above.
    if (text.error().kind == TextFileFailure::TooLarge) {
        return base::fail("Skill resource exceeds 1 MiB: " + quoted);
    }
    return base::fail("Cannot read Skill resource as UTF-8: " + quoted);
}

}  // namespace quorvane::extensions
