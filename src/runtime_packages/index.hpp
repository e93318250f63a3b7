/*
 * Plain records for the server's index and for what an installation reports, each paired with a
 * codec declaration that ties its members to their JSON keys. The index is decoded into a manifest
 * holding items, which hold artifacts by platform key; progress and result records go the other
 * way. The records check nothing themselves, so the installer judges the values.
 */
#pragma once
// The package server's index and the records the installer sends to the page.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "codec/record.hpp"

namespace quorvane::runtime_packages {

struct RuntimePackagePlatformArtifact {
    std::string url;
    // Hex in either case; the installer lowers it before comparing.
    std::string sha256;
    // Feeds the progress total and the download deadline.
    std::optional<std::uint64_t> size;
};

struct RuntimePackageManifestItem {
    // Becomes the package's folder name, after the installer has checked that it is one plain
    // name.
    std::string id;
    // Shown while preparing; the id stands in when it is absent.
    std::optional<std::string> display_name;
    std::string version;
    // A key given twice keeps the later artifact.
    std::map<std::string, RuntimePackagePlatformArtifact> platforms;
};

struct RuntimePackageManifest {
    // With an id listed twice, the installer takes the first item.
    std::vector<RuntimePackageManifestItem> packages;
};

struct RuntimePackageProgress {
    std::string package_id;
    // The installer sends "preparing", "downloading", "verifying", "extracting" and "completed".
    std::string phase;
    std::uint64_t downloaded_bytes = 0;
    std::optional<std::uint64_t> total_bytes;
    std::optional<double> percent;  // a fraction from 0 to 1
    std::optional<std::string> message;
};

struct RuntimePackageInstallResult {
    std::string package_id;
    std::string version;
    // The package's "current" folder, which stays the same across updates.
    std::string path;
};

}  // namespace quorvane::runtime_packages

namespace quorvane::codec {

// The quoted names are the JSON keys, so changing one changes the format. Here and below, opt goes
// with the std::optional members and req with the others.
template <>
struct Declaration<runtime_packages::RuntimePackagePlatformArtifact> {
    using R = runtime_packages::RuntimePackagePlatformArtifact;
    static constexpr auto value = record<R>("RuntimePackagePlatformArtifact", req("url", &R::url),
                                            req("sha256", &R::sha256), opt("size", &R::size));
};

template <>
struct Declaration<runtime_packages::RuntimePackageManifestItem> {
    using R = runtime_packages::RuntimePackageManifestItem;
    static constexpr auto value =
        record<R>("RuntimePackageManifestItem", req("id", &R::id), opt("displayName", &R::display_name),
                  req("version", &R::version), req("platforms", &R::platforms));
};

template <>
struct Declaration<runtime_packages::RuntimePackageManifest> {
    using R = runtime_packages::RuntimePackageManifest;
    static constexpr auto value = record<R>("RuntimePackageManifest", req("packages", &R::packages));
};

template <>
struct Declaration<runtime_packages::RuntimePackageProgress> {
    using R = runtime_packages::RuntimePackageProgress;
    static constexpr auto value =
        record<R>("RuntimePackageProgress", req("packageId", &R::package_id), req("phase", &R::phase),
                  req("downloadedBytes", &R::downloaded_bytes), opt("totalBytes", &R::total_bytes),
                  opt("percent", &R::percent), opt("message", &R::message));
};

template <>
struct Declaration<runtime_packages::RuntimePackageInstallResult> {
    using R = runtime_packages::RuntimePackageInstallResult;
    static constexpr auto value = record<R>("RuntimePackageInstallResult", req("packageId", &R::package_id),
                                            req("version", &R::version), req("path", &R::path));
};

}  // namespace quorvane::codec
