#pragma once
// Where media files go under the storage root and how their bytes get there:
// named by content digest, written to a synced temporary file and renamed.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "codec/record.hpp"
#include "file/file_ops.hpp"

namespace quorvane::shell {
class AppHandle;
}

namespace quorvane::storage {

struct MediaPersistContext {
    std::optional<std::string> project_id;
    std::optional<std::string> project_name;
    std::optional<std::string> media_type;
    std::optional<std::string> role;
    friend bool operator==(const MediaPersistContext&, const MediaPersistContext&) = default;
};

// Lower-case [a-z0-9]{1,16} ("jpeg" becomes "jpg"); anything else is "bin".
std::string normalize_file_extension(std::string_view extension);
// "image", "video", "audio" or "model".
std::string_view media_folder_for_extension(std::string_view extension);
// ASCII letters, digits, '-' and '_' only, trimmed of '-' then '_'; none when
// nothing is left.
std::optional<std::string> sanitize_storage_segment(std::string_view text);
// The readable folder name of a project: slug of the name + '-' + short id.
std::optional<std::string> project_folder_name(const MediaPersistContext& context);

std::filesystem::path build_media_output_dir(const std::filesystem::path& root,
                                             const std::optional<MediaPersistContext>& context,
                                             std::string_view extension, std::string_view default_role);
[[nodiscard]] base::Result<std::filesystem::path> resolve_media_output_dir(
    const shell::AppHandle& app, const std::optional<MediaPersistContext>& context, std::string_view extension,
    std::string_view default_role);

struct MediaWriteOptions {
    // Runs after the temporary file is synced and before it is renamed onto
    // its final name: the one moment a crash or a concurrent writer matters.
    std::function<void(const std::filesystem::path& temp, const std::filesystem::path& target)> before_rename;
};

// The persisted file's absolute path as text.
[[nodiscard]] base::Result<std::string> persist_media_bytes(const shell::AppHandle& app,
                                                            std::span<const std::uint8_t> bytes,
                                                            std::string_view extension,
                                                            const std::optional<MediaPersistContext>& context,
                                                            std::string_view default_role,
                                                            const MediaWriteOptions& options = {});

// What a streamed copy reads from: a descriptor already opened (and judged)
// by the caller, read from its position to its end.
struct MediaSource {
    int fd = -1;
    std::uint64_t max_bytes = 0;  // more fails as too large, as soon as it is read
    // What a failed read starts with ("Failed to read local image source: ").
    std::string_view read_failure;
};

// persist_media_bytes for a file: copied in pieces into a new file beside the
// target while its digest is taken, so it is never held whole in memory.
[[nodiscard]] base::Result<std::string> persist_media_file(const shell::AppHandle& app, const MediaSource& source,
                                                           std::string_view extension,
                                                           const std::optional<MediaPersistContext>& context,
                                                           std::string_view default_role,
                                                           const MediaWriteOptions& options = {});

// The failure of a stream whose producer stopped it (a body cut short, a
// transfer cancelled); the producer's own reason is the caller's to tell.
inline constexpr std::string_view kMediaStreamAbandoned = "Failed to persist media: the content did not arrive whole";

// persist_media_bytes for content that arrives piece by piece (a download):
// written to a new file in the media folder as it comes, synced on the way,
// digested and renamed once `produce` answers true; false leaves nothing.
[[nodiscard]] base::Result<std::string> persist_media_stream(const shell::AppHandle& app,
                                                             const file::ByteProducer& produce,
                                                             std::string_view extension,
                                                             const std::optional<MediaPersistContext>& context,
                                                             std::string_view default_role,
                                                             const MediaWriteOptions& options = {});

// Removes what killed writes left in the media folders below `root`: every
// temporary no live writer holds.
void clear_dead_media_temporaries(const std::filesystem::path& root);

// Accepts a non-empty regular file (not a symbolic link).
[[nodiscard]] base::Status inspect_persisted_media(const std::filesystem::path& path);

[[nodiscard]] base::Result<std::optional<std::filesystem::path>> resolve_project_storage_dir(
    const shell::AppHandle& app, std::string_view project_id);
[[nodiscard]] base::Result<std::filesystem::path> ensure_debug_dir(const shell::AppHandle& app);

// Moves a file or folder to the desktop trash; refuses the media folders of a
// storage root. A missing path is no error.
[[nodiscard]] base::Status move_path_to_recycle_bin(const std::filesystem::path& path);

}  // namespace quorvane::storage

// The JSON form in which commands take the context; keys in written order.
namespace quorvane::codec {

template <>
struct Declaration<storage::MediaPersistContext> {
    using R = storage::MediaPersistContext;
    static constexpr auto value =
        record<R>("MediaPersistContext", opt("projectId", &R::project_id), opt("projectName", &R::project_name),
                  opt("mediaType", &R::media_type), opt("role", &R::role));
};

}  // namespace quorvane::codec
