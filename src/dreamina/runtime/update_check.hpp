#pragma once
// The vendor's published version: found through the manifest, or through the
// VERSION_URL line of the installer script, and compared with the copy in use.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "dreamina/runtime/context.hpp"
#include "dreamina/runtime/installation.hpp"

namespace quorvane::dreamina {

struct DreaminaCliUpdateCheckResult {
    std::string active_source;
    std::optional<std::string> current_version;
    std::optional<std::string> bundled_version;
    std::optional<std::string> latest_version;
    std::optional<std::string> release_date;
    std::optional<std::string> release_notes;
    bool has_update = false;
    std::optional<std::string> check_error;
};

// Both requests together may take this long each (connection, head and body).
inline constexpr std::chrono::milliseconds kVersionCheckTimeout{8000};
// Neither the script nor the metadata is read into memory past this size.
inline constexpr std::uint64_t kVersionCheckBodyLimit = 1024 * 1024;

// The vendor's CLI endpoint, which serves the installer script.
std::string dreamina_cli_endpoint();

std::optional<std::string> manifest_version_metadata_url(const std::optional<DreaminaCliManifest>& manifest);
// The literal value of the first non-empty `name=` line (quotes stripped).
std::optional<std::string> find_script_assignment(std::string_view script, std::string_view name);
// `timeout` replaces the 8 s for tests.
[[nodiscard]] base::Result<DreaminaCliVersionRecord> fetch_dreamina_cli_version_metadata(
    const std::optional<DreaminaCliManifest>& manifest, std::chrono::milliseconds timeout = kVersionCheckTimeout);

[[nodiscard]] base::Result<DreaminaCliUpdateCheckResult> check_dreamina_cli_update(const DreaminaContext& context);

}  // namespace quorvane::dreamina
