#pragma once
// The two small records that describe the tool's copies: the manifest beside
// the packaged copy and the version record of the installed one (also the
// vendor's published version metadata).
#include <optional>
#include <string>

namespace quorvane::dreamina {

struct DreaminaCliManifest {
    std::optional<std::string> installer_url;
    std::optional<std::string> download_base;
    std::optional<std::string> version_url;
    std::optional<std::string> version;
    std::optional<std::string> release_date;
    std::optional<std::string> release_notes;
};

struct DreaminaCliVersionRecord {
    std::optional<std::string> version;
    std::optional<std::string> release_date;
    std::optional<std::string> release_notes;
};

}  // namespace quorvane::dreamina
