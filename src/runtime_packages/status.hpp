#pragma once
// The marker an installation leaves in its current folder and the status the
// page shows for one package.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "codec/record.hpp"
#include "shell/shell.hpp"

namespace quorvane::runtime_packages {

struct InstalledRuntimePackageManifest {
    std::string package_id;
    std::string version;
    std::string platform;
    std::uint64_t installed_at = 0;  // whole seconds since the Unix epoch
};

struct RuntimePackageStatus {
    std::string package_id;
    bool installed = false;
    bool ready = false;
    std::optional<std::string> version;
    std::optional<std::string> path;
    std::vector<std::string> missing_files;
    std::optional<std::string> message;
};

inline constexpr std::string_view kNotReadyMessage = "Runtime package is not installed or is incomplete.";

// The marker's text: two-space indented, no final line break.
std::string runtime_package_marker_text(const InstalledRuntimePackageManifest& marker);
// The marker read strictly; nothing when it is absent or faulty in any way.
std::optional<InstalledRuntimePackageManifest> read_runtime_package_marker(const std::filesystem::path& current);

// The required files of `id` that are not regular files below `folder`.
[[nodiscard]] base::Result<std::vector<std::string>> missing_runtime_package_files(std::string_view id,
                                                                                   const std::filesystem::path& folder);

// The status of one package; `package_id` is trimmed first. Creates the root
// folder and changes nothing else.
[[nodiscard]] base::Result<RuntimePackageStatus> read_runtime_package_status(const shell::AppHandle& app,
                                                                             std::string_view package_id);

}  // namespace quorvane::runtime_packages

namespace quorvane::codec {

template <>
struct Declaration<runtime_packages::InstalledRuntimePackageManifest> {
    using R = runtime_packages::InstalledRuntimePackageManifest;
    static constexpr auto value =
        record<R>("InstalledRuntimePackageManifest", req("packageId", &R::package_id), req("version", &R::version),
                  req("platform", &R::platform), req("installedAt", &R::installed_at));
};

template <>
struct Declaration<runtime_packages::RuntimePackageStatus> {
    using R = runtime_packages::RuntimePackageStatus;
    static constexpr auto value =
        record<R>("RuntimePackageStatus", req("packageId", &R::package_id), req("installed", &R::installed),
                  req("ready", &R::ready), opt("version", &R::version), opt("path", &R::path),
                  req("missingFiles", &R::missing_files), opt("message", &R::message));
};

}  // namespace quorvane::codec
