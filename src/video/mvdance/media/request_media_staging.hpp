#pragma once
// Turning a frozen reference into the bytes of an upload: the reference's
// path and facts are checked against the project's references folder, the
// file is copied into a private staging folder while hashed, the copy is
// hashed again, and the upload streams the copy and removes it at its end.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "net/http_client.hpp"
#include "video/mvdance/media/media_probe.hpp"
#include "video/mvdance/mvdance_error.hpp"
#include "video/mvdance/payload_records.hpp"
#include "video/mvdance/tasks/snapshot_records.hpp"

namespace quorvane::video::mvdance {

struct MvdanceStagedFile {
    std::filesystem::path path;  // canonical
    std::string file_name;
    std::string mime_type;
    std::string sha256;
    std::uint64_t byte_length = 0;
    MvdanceMediaKind kind = MvdanceMediaKind::Image;
};

MvdanceResult<MvdanceStagedFile> stage_mvdance_request_media(const Reference& reference,
                                                             const std::filesystem::path& project_dir);

// A verified private copy in ".mvdance-upload-<uuid>/original"; the copy and
// its folder are removed when this goes away.
class MvdanceStagedCopy {
public:
    MvdanceStagedCopy(MvdanceStagedCopy&&) noexcept;
    MvdanceStagedCopy& operator=(MvdanceStagedCopy&&) noexcept;
    ~MvdanceStagedCopy();

    const std::filesystem::path& folder() const;
    const std::filesystem::path& path() const;
    std::uint64_t size() const;

private:
    friend MvdanceResult<MvdanceStagedCopy> copy_mvdance_staged_reference(const std::filesystem::path&,
                                                                          const std::filesystem::path&,
                                                                          std::string_view, std::uint64_t,
                                                                          std::uint64_t);
    friend base::Result<std::string> read_mvdance_staged_chunk(MvdanceStagedCopy& copy);
    struct State;
    explicit MvdanceStagedCopy(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

MvdanceResult<MvdanceStagedCopy> copy_mvdance_staged_reference(const std::filesystem::path& parent,
                                                               const std::filesystem::path& staged_path,
                                                               std::string_view sha256, std::uint64_t size,
                                                               std::uint64_t byte_limit);
// The next at most 65,536 bytes of the copy; empty at its end.
base::Result<std::string> read_mvdance_staged_chunk(MvdanceStagedCopy& copy);

// The upload body over a staged copy: read to its end (or to a read error)
// it releases the copy; dropped half-read it releases it too.
std::shared_ptr<net::MultipartSource> mvdance_upload_source(MvdanceStagedCopy copy);

// The file part of the create request, after the declared name and type (and
// the frozen file's own name) agree with the format found.
MvdanceResult<net::StreamedPart> validate_mvdance_prepared_media(MvdanceStagedCopy copy,
                                                                 const ProbedMediaFormat& format,
                                                                 const std::string& part_name,
                                                                 const std::optional<std::string>& file_name,
                                                                 const std::optional<std::string>& mime_type,
                                                                 const std::optional<std::string>& frozen_name);

}  // namespace quorvane::video::mvdance
