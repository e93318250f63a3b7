#pragma once
// The two copies of the tool the bridge can run (the packaged one beside its
// manifest, the one the official installer puts in the profile's bin) and
// which of them runs. Every read is best effort: an unreadable or malformed
// record is simply absent.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "dreamina/runtime/layout.hpp"
#include "dreamina/runtime/records.hpp"
#include "dreamina/runtime/tools.hpp"

namespace quorvane::dreamina {

enum class DreaminaCliSource { Bundled, UserInstalled, SystemPath };

// "bundled", "userInstalled" or "systemPath".
std::string_view cli_source_name(DreaminaCliSource source);

struct DreaminaCliInstallation {
    std::optional<std::filesystem::path> cli_path;  // none exactly for SystemPath
    std::optional<std::string> current_version;
    std::optional<std::string> packaged_version;
    DreaminaCliSource active_source = DreaminaCliSource::SystemPath;
};

inline constexpr std::string_view kManifestFileName = ".dreamina-cli-manifest.json";
// Where the installer leaves the tool and its version record in the profile.
// These names are the one rule: the runner starts that copy, and the
// installed check and the install's and update's last step look for both.
inline constexpr std::string_view kProfileCliFile = "bin/dreamina.exe";
inline constexpr std::string_view kProfileVersionFile = ".dreamina_cli/version.json";

// The record in `text`: one JSON object, blanks around it only.
std::optional<DreaminaCliManifest> parse_dreamina_cli_manifest(std::string_view text);
std::optional<DreaminaCliVersionRecord> parse_dreamina_cli_version_record(std::string_view text);

std::optional<DreaminaCliManifest> read_dreamina_cli_manifest(const DreaminaToolPaths& tools);
std::optional<std::string> read_user_cli_version(const DreaminaHomeLayout& home);
DreaminaCliInstallation resolve_installed_dreamina_cli(const DreaminaToolPaths& tools, const DreaminaHomeLayout& home);

}  // namespace quorvane::dreamina
