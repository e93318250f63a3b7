#pragma once
// Freezing references into the project's folder: bytes go into a private
// temporary file in the kind folder, are hashed as they are written, and the
// file is renamed to its SHA-256 name only after it was synced and verified.
// A frozen file is never rewritten; later stores verify and reuse it.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "codec/record.hpp"
#include "video/mvdance/media/media_probe.hpp"
#include "video/mvdance/mvdance_error.hpp"
#include "video/mvdance/payload_records.hpp"

namespace quorvane::shell {
class AppHandle;
}

namespace quorvane::video::mvdance {

struct PreparedMvdanceMedia {
    std::string source_url;
    std::string mime_type;
    std::uint64_t byte_length = 0;
    std::string sha256;
    std::string file_name;
    friend bool operator==(const PreparedMvdanceMedia&, const PreparedMvdanceMedia&) = default;
};

inline constexpr std::string_view kMediaStorageFailedMessage = "Unable to freeze the reference in project storage.";
inline constexpr std::string_view kMediaTooLargeMessage = "The reference exceeds the selected model's file limit.";
inline constexpr std::string_view kMediaEmptyMessage = "Reference files must not be empty.";
MvdanceError mvdance_media_storage_failed_error();

// The storage facts a preparation began with; re-checked before the store.
struct MvdanceReferenceStorage {
    std::string root_path;
    std::string session_id;
    std::optional<std::int64_t> started_at;
    std::string project_id;
    std::filesystem::path project_dir;
};

MvdanceResult<MvdanceReferenceStorage> capture_mvdance_reference_storage(const shell::AppHandle& app,
                                                                         std::string_view project_id);
// "storage_session_changed" when the root, its session or the project folder moved.
MvdanceResult<void> recheck_mvdance_reference_storage(const MvdanceReferenceStorage& captured,
                                                      const shell::AppHandle& app);

// Whether `child` is `parent` or below it, by whole path components.
bool path_lies_within(const std::filesystem::path& child, const std::filesystem::path& parent);

// "images", "audio" or "videos".
std::string_view mvdance_reference_kind_folder(MvdanceMediaKind kind);

// One reference on its way into storage. The temporary file is ours alone
// (created exclusively, mode 0600, never through a link) and is deleted when
// the record goes away without a store.
class MvdanceStagedReference {
public:
    static MvdanceResult<MvdanceStagedReference> begin(const std::filesystem::path& project_dir, MvdanceMediaKind kind,
                                                       std::uint64_t byte_limit);
    MvdanceStagedReference(MvdanceStagedReference&&) noexcept;
    MvdanceStagedReference& operator=(MvdanceStagedReference&&) noexcept;
    ~MvdanceStagedReference();

    // "media_too_large" (nothing written) when the chunk would pass the limit.
    MvdanceResult<void> append(std::span<const std::uint8_t> chunk);
    // Appends what can be read from `fd` to its end; "media_read_failed" when a read fails.
    MvdanceResult<void> append_from(int fd);

    const std::filesystem::path& temp_path() const;
    const std::filesystem::path& directory() const;
    std::uint64_t bytes_written() const;
    std::uint64_t byte_limit() const;

    // Renames the verified copy to "<sha256>.<extension>" (or verifies and
    // reuses a file already there) and describes the frozen file.
    MvdanceResult<PreparedMvdanceMedia> store(const ProbedMediaFormat& format,
                                              const std::optional<std::string>& display_name) &&;

private:
    struct State;
    explicit MvdanceStagedReference(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// Size and SHA-256 of a stored file, read without following a link.
MvdanceResult<void> verify_mvdance_stored_reference(const std::filesystem::path& path, std::string_view sha256,
                                                    std::uint64_t size, std::uint64_t byte_limit);

struct FrozenLocalSource {
    MvdanceStagedReference staged;
    std::optional<std::string> file_name;  // the source's last component, when valid UTF-8
};

// Copies a local file into staging: regular files only, 1 byte up to the limit.
MvdanceResult<FrozenLocalSource> freeze_mvdance_reference_blocking(const std::filesystem::path& source,
                                                                   const std::filesystem::path& project_dir,
                                                                   MvdanceMediaKind kind, std::uint64_t byte_limit);
MvdanceResult<MvdanceStagedReference> stage_mvdance_reference_bytes_blocking(const std::filesystem::path& project_dir,
                                                                             MvdanceMediaKind kind,
                                                                             std::uint64_t byte_limit,
                                                                             std::span<const std::uint8_t> bytes);

}  // namespace quorvane::video::mvdance

namespace quorvane::codec {
template <>
struct Declaration<video::mvdance::PreparedMvdanceMedia> {
    using R = video::mvdance::PreparedMvdanceMedia;
    static constexpr auto value =
        record<R>("PreparedMvdanceMedia", req("source_url", &R::source_url), req("mime_type", &R::mime_type),
                  req("byte_length", &R::byte_length), req("sha256", &R::sha256), req("file_name", &R::file_name))
            .closed();
};
}  // namespace quorvane::codec
