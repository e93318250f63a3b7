#pragma once
// Preparing one reference for a video request: where its bytes come from (a
// local path, an asset or file URL, a data URL or a download), the model's
// limits, the probe, the checks of the declared name and type, and the
// content-addressed store in the project's folder.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "net/http_client.hpp"
#include "video/mvdance/media/reference_storage.hpp"
#include "video/mvdance/mvdance_error.hpp"
#include "video/mvdance/payload_records.hpp"

namespace quorvane::shell {
class AppHandle;
}

namespace quorvane::video::mvdance {

inline constexpr std::string_view kInvalidMediaSourceMessage =
    "Provide an absolute local file path or a valid media URL.";

// The local path a source names, nothing when it is not local, or
// "invalid_media_source" for a malformed asset or file URL.
MvdanceResult<std::optional<std::filesystem::path>> resolve_mvdance_local_source(std::string_view source);

struct MediaBytes {
    std::vector<std::uint8_t> bytes;
    std::optional<std::string> mime_type;
};

// The bytes of a "data:" URL, held to `limit`.
MvdanceResult<MediaBytes> decode_mvdance_data_url(std::string_view source, std::uint64_t limit);

// Downloads an http(s) source into memory, held to `limit` before and while reading.
// The client of reference downloads: the service's settings with 180 s in all.
[[nodiscard]] base::Result<net::HttpClient> build_media_staging_http_client();
MvdanceResult<MediaBytes> download_mvdance_media(std::string_view source, std::uint64_t limit);

MvdanceResult<PreparedMvdanceMedia> prepare_mvdance_media_inputs(const shell::AppHandle& app,
                                                                 const PrepareMvdanceMediaPayload& payload);

}  // namespace quorvane::video::mvdance
