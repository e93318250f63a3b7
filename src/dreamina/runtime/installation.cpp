/*
 * Decides which copy of the tool runs and which versions are reported.
 * resolve_installed_dreamina_cli looks for the two executables, reads a version for each from its
 * JSON record, lets choose_source pick, and then fills in the path and version that belong to the
 * choice. Nothing is cached, so each call sees the files as they are at that moment, and a record
 * that cannot be read or parsed only leaves its version empty.
 */
#include "dreamina/runtime/installation.hpp"

#include "codec/codec.hpp"
#include "dreamina/run/bounded_read.hpp"
#include "dreamina/runtime/records_codec.hpp"
#include "dreamina/runtime/versions.hpp"

namespace quorvane::dreamina {
namespace {

namespace fs = std::filesystem;

template <class T>
std::optional<T> parse_record(std::string_view text) {
    auto record = codec::from_text<T>(text);
    if (!record) return std::nullopt;
    return std::move(*record);
}

template <class T>
std::optional<T> read_record(const fs::path& path) {
    auto text = read_text_file_bounded(path);
    if (!text) return std::nullopt;
    return parse_record<T>(*text);
}

// With both copies present, the packaged one wins only if its version is known and the user's is
// unknown or lower. A packaged copy of unknown version loses to the user's, even when that version
// is unknown too. With neither copy, the search path is left to find the tool.
DreaminaCliSource choose_source(bool user_copy, bool packaged_copy, const std::optional<std::string>& packaged_version,
                                const std::optional<std::string>& user_version) {
    if (!user_copy) return packaged_copy ? DreaminaCliSource::Bundled : DreaminaCliSource::SystemPath;
    if (!packaged_copy || !packaged_version) return DreaminaCliSource::UserInstalled;
    if (!user_version) return DreaminaCliSource::Bundled;
    // A tie goes to the user's copy.
    return compare_dreamina_versions(*user_version, *packaged_version) < 0 ? DreaminaCliSource::Bundled
                                                                           : DreaminaCliSource::UserInstalled;
}

}  // namespace

std::string_view cli_source_name(DreaminaCliSource source) {
    switch (source) {
        case DreaminaCliSource::Bundled: return "bundled";
        case DreaminaCliSource::UserInstalled: return "userInstalled";
        case DreaminaCliSource::SystemPath: return "systemPath";
    }
    return "systemPath";
}

std::optional<DreaminaCliManifest> parse_dreamina_cli_manifest(std::string_view text) {
    return parse_record<DreaminaCliManifest>(text);
}

std::optional<DreaminaCliVersionRecord> parse_dreamina_cli_version_record(std::string_view text) {
    return parse_record<DreaminaCliVersionRecord>(text);
}

std::optional<DreaminaCliManifest> read_dreamina_cli_manifest(const DreaminaToolPaths& tools) {
    if (!tools.packaged_cli_dir) return std::nullopt;
    // The manifest lies beside the packaged folder, not in it: for "/opt/pkg/bin" it is read from
    // "/opt/pkg". A folder without a parent is searched itself.
    const fs::path folder = parent_of(*tools.packaged_cli_dir).value_or(*tools.packaged_cli_dir);
    return read_record<DreaminaCliManifest>(folder / kManifestFileName);
}

std::optional<std::string> read_user_cli_version(const DreaminaHomeLayout& home) {
    auto record = read_record<DreaminaCliVersionRecord>(home.profile_dir / kProfileVersionFile);
    if (!record) return std::nullopt;
    return normalize_dreamina_version(record->version);
}

DreaminaCliInstallation resolve_installed_dreamina_cli(const DreaminaToolPaths& tools, const DreaminaHomeLayout& home) {
    std::optional<fs::path> packaged;
    if (tools.packaged_cli_dir && is_regular_file_at(*tools.packaged_cli_dir / "dreamina.exe")) {
        packaged = *tools.packaged_cli_dir / "dreamina.exe";
    }
    std::optional<std::string> packaged_version;
    if (auto manifest = read_dreamina_cli_manifest(tools))
        packaged_version = normalize_dreamina_version(manifest->version);
    const fs::path user = home.profile_dir / kProfileCliFile;
    const bool user_copy = is_regular_file_at(user);
    std::optional<std::string> user_version = read_user_cli_version(home);

    DreaminaCliInstallation installation;
    // Set from the manifest alone, so a packaged version can be reported even when the packaged
    // executable is absent or not the copy chosen.
    installation.packaged_version = packaged_version;
    installation.active_source = choose_source(user_copy, packaged.has_value(), packaged_version, user_version);
    switch (installation.active_source) {
        case DreaminaCliSource::UserInstalled:
            installation.cli_path = user;
            // user_version may be moved from only now, after choose_source has compared it.
            installation.current_version = std::move(user_version);
            break;
        case DreaminaCliSource::Bundled:
            installation.cli_path = packaged;
            installation.current_version = packaged_version;
            break;
        // cli_path stays empty, which makes the runner use the bare command word. The version is
        // the one in the profile's record, which can exist without the executable beside it.
        case DreaminaCliSource::SystemPath: installation.current_version = std::move(user_version); break;
    }
    return installation;
}

}  // namespace quorvane::dreamina
