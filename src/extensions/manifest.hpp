/*
 * Defines the data that passes from a package's JSON file to the code that resolves and lists
 * packages. The plain structs hold the values, and the Declaration specialisations below them tie
 * each JSON key to a member, so a new field needs a line in both. A missing required key fails the
 * load, while the other keys fall back to an empty value.
 */
#pragma once
// The package manifest "storyboard-extension.json": its records, their JSON
// form (read and written field by field, open to unknown keys) and the loader
// every extension command calls afresh.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "codec/record.hpp"

namespace quorvane::extensions {

inline constexpr std::string_view kLogTarget = "quorvane_lib::commands::extensions";
// Joined directly to the package folder, so a manifest in a subfolder is not found.
inline constexpr std::string_view kManifestFileName = "storyboard-extension.json";
// The runtime kind that runs as one persistent process, compared byte for byte.
inline constexpr std::string_view kPythonBridge = "python-bridge";

struct ExtensionFeatureSet {
    std::vector<std::string> nodes;
    std::vector<std::string> settings_sections;
    std::vector<std::string> entry_points;
};

struct ExtensionStartupStep {
    std::string id;
    std::string label;
    std::optional<std::string> description;
    // Optional so that a step without a duration can be told from one that gives 0.
    std::optional<std::uint64_t> duration_ms;
};

// Texts as the manifest gives them. resolve_extension_runtime_entry trims kind and accepts only
// "python", then resolves python and script against the package folder.
struct ExtensionRuntimeEntry {
    std::string kind;
    std::optional<std::string> script;
    std::optional<std::string> python;
};

// The loader keeps path as text and does not check that anything exists there.
struct ExtensionModelAsset {
    std::string id;
    std::string path;
    std::optional<std::string> role;
};

struct ExtensionHardwareRequirements {
    std::optional<std::string> summary;
    std::vector<std::string> recommendations;
    std::vector<std::string> notes;
};

struct ExtensionPackageManifest {
    std::uint32_t schema_version = 0;
    // Also the key for duplicates: the listing shows only the first package it accepts with a
    // given id.
    std::string id;
    std::string name;
    std::string version;
    std::string description;
    // Separate from entry->kind: a persistent package has "python-bridge" here and "python" there.
    std::string runtime;
    std::optional<std::uint64_t> startup_health_timeout_ms;
    ExtensionFeatureSet features;
    std::vector<ExtensionStartupStep> startup_steps;
    // A manifest without an entry still loads; resolving its runtime entry is what fails.
    std::optional<ExtensionRuntimeEntry> entry;
    std::vector<ExtensionModelAsset> models;
    std::optional<ExtensionHardwareRequirements> hardware_requirements;

    // Nothing is trimmed, so "python-bridge " with a trailing space gives false, unlike
    // entry->kind, which is trimmed before it is compared.
    bool is_python_bridge() const { return runtime == kPythonBridge; }
};

// Reads and checks `folder`/storyboard-extension.json; the folder itself was
// validated by the caller.
[[nodiscard]] base::Result<ExtensionPackageManifest> load_extension_manifest(const std::filesystem::path& folder);

}  // namespace quorvane::extensions

namespace quorvane::codec {

template <>
struct Declaration<extensions::ExtensionFeatureSet> {
    using T = extensions::ExtensionFeatureSet;
    static constexpr auto value =
        record<T>("ExtensionFeatureSet", dflt("nodes", &T::nodes), dflt("settingsSections", &T::settings_sections),
                  dflt("entryPoints", &T::entry_points));
};

template <>
struct Declaration<extensions::ExtensionStartupStep> {
    using T = extensions::ExtensionStartupStep;
    // Steps are optional as a list, but one that is present needs both id and label or the parse
    // fails.
    static constexpr auto value =
        record<T>("ExtensionStartupStep", req("id", &T::id), req("label", &T::label),
                  opt_dflt("description", &T::description), opt_dflt("durationMs", &T::duration_ms));
};

template <>
struct Declaration<extensions::ExtensionRuntimeEntry> {
    using T = extensions::ExtensionRuntimeEntry;
    // An entry without "kind" parses with an empty text, which resolve_extension_runtime_entry
    // then refuses as unsupported.
    static constexpr auto value = record<T>("ExtensionRuntimeEntry", dflt("kind", &T::kind),
                                            opt_dflt("script", &T::script), opt_dflt("python", &T::python));
};

template <>
struct Declaration<extensions::ExtensionModelAsset> {
    using T = extensions::ExtensionModelAsset;
    static constexpr auto value =
        record<T>("ExtensionModelAsset", dflt("id", &T::id), dflt("path", &T::path), opt_dflt("role", &T::role));
};

template <>
struct Declaration<extensions::ExtensionHardwareRequirements> {
    using T = extensions::ExtensionHardwareRequirements;
    static constexpr auto value = record<T>("ExtensionHardwareRequirements", opt_dflt("summary", &T::summary),
                                            dflt("recommendations", &T::recommendations), dflt("notes", &T::notes));
};

template <>
struct Declaration<extensions::ExtensionPackageManifest> {
    using T = extensions::ExtensionPackageManifest;
    // The quoted keys are the file format: a member can be renamed freely, but changing a key
    // breaks existing manifests.
    static constexpr auto value =
        record<T>("ExtensionPackageManifest", req("schemaVersion", &T::schema_version), req("id", &T::id),
                  req("name", &T::name), req("version", &T::version), req("description", &T::description),
                  req("runtime", &T::runtime), opt_dflt("startupHealthTimeoutMs", &T::startup_health_timeout_ms),
                  dflt("features", &T::features), dflt("startupSteps", &T::startup_steps), opt_dflt("entry", &T::entry),
                  dflt("models", &T::models), opt_dflt("hardwareRequirements", &T::hardware_requirements));
};

}  // namespace quorvane::codec
