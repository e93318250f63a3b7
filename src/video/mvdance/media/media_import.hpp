#pragma once
// Chunked import of a reference that only the page holds: begin declares the
// file and gets an id, appends stream its bytes in order into a private
// temporary file, finish probes and freezes it exactly as a prepared
// reference, cancel abandons it. Pending imports live in one process-wide
// registry (at most 8, each for 900 seconds), owned by the window that began them.
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "codec/record.hpp"
#include "video/mvdance/media/reference_storage.hpp"
#include "video/mvdance/mvdance_error.hpp"
#include "video/mvdance/payload_records.hpp"

namespace quorvane::shell {
class AppHandle;
}

namespace quorvane::video::mvdance {

struct BeginMvdanceMediaImportResult {
    std::string import_id;
};

inline constexpr std::size_t kMaxPendingMvdanceImports = 8;
inline constexpr std::size_t kMaxMvdanceImportChunk = 262'144;
inline constexpr std::chrono::milliseconds kMvdanceImportLifetime{900'000};

// What the command wiring may change about imports.
struct MvdanceImportOptions {
    // How long an import lives (sweeps and the expiry timer).
    std::chrono::milliseconds lifetime = kMvdanceImportLifetime;
};

// The calling window's label (from `app`) owns the import.
MvdanceResult<BeginMvdanceMediaImportResult> begin_mvdance_media_import_session(
    const shell::AppHandle& app, const BeginMvdanceMediaImportPayload& payload,
    const MvdanceImportOptions& options = {});
MvdanceResult<void> append_mvdance_media_chunk(const shell::AppHandle& app, std::string_view import_id,
                                               std::uint64_t offset, std::span<const std::uint8_t> bytes);
// One finish consumes its import whatever the outcome.
MvdanceResult<PreparedMvdanceMedia> finish_mvdance_media_import(const shell::AppHandle& app,
                                                                std::string_view import_id);
MvdanceResult<void> cancel_mvdance_media_import_session(std::string_view window_label, std::string_view import_id);

}  // namespace quorvane::video::mvdance

namespace quorvane::codec {
template <>
struct Declaration<video::mvdance::BeginMvdanceMediaImportResult> {
    using R = video::mvdance::BeginMvdanceMediaImportResult;
    static constexpr auto value = record<R>("BeginMvdanceMediaImportResult", req("import_id", &R::import_id)).closed();
};
}  // namespace quorvane::codec
