#pragma once
// Installing a runtime package from the package server: index, archive
// download with progress, digest check, unpacking into a staging folder, the
// completeness check, the marker and the rotation into "current".
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "net/cancel_token.hpp"
#include "net/shutdown_token.hpp"
#include "runtime_packages/folders.hpp"
#include "runtime_packages/index.hpp"
#include "shell/shell.hpp"

namespace quorvane::runtime_packages {

inline constexpr std::string_view kProgressEvent = "runtime-package://progress";
inline constexpr std::string_view kPackagesPath = "/quillet/packages";

#if defined(__aarch64__)
inline constexpr std::string_view kPlatformKey = "linux-arm64";
#else
inline constexpr std::string_view kPlatformKey = "linux-x64";
#endif

inline constexpr std::uint64_t kMaxIndexBytes = 4ull << 20;
inline constexpr std::uint64_t kMaxArchiveBytes = 2ull << 30;

using ProgressSink = std::function<void(const RuntimePackageProgress&)>;

struct InstallOptions {
    FolderOps ops;
    std::chrono::milliseconds connect_timeout{30'000};
    std::chrono::milliseconds index_timeout{60'000};
    std::chrono::milliseconds chunk_timeout{60'000};  // the longest wait for one piece of the archive
    std::uint64_t max_archive_bytes = kMaxArchiveBytes;
    // The whole archive download ends by this deadline, or by the declared
    // size at `deadline_bytes_per_second` when that is longer: a trickle
    // never holds the package's lock for good.
    std::chrono::milliseconds download_deadline{30 * 60 * 1000};
    std::uint64_t deadline_bytes_per_second = 256 * 1024;
    // Cancelling it ends the download; by default the process's shutdown.
    net::CancelToken cancel = net::process_shutdown_token();
};

// The overall deadline of the archive download for a package that declares
// `declared_size` bytes.
std::chrono::milliseconds runtime_package_download_deadline(std::optional<std::uint64_t> declared_size,
                                                            const InstallOptions& options);

// The server's base address: its fixed origin followed by "/quillet/packages".
std::string runtime_package_base_url();
// An absolute "http://" or "https://" address as it stands; anything else is
// appended to the base address after its leading slashes.
std::string resolve_runtime_package_download_url(std::string_view url);

// The SHA-256 of the file as 64 lower-case hexadecimal digits.
[[nodiscard]] base::Result<std::string> compute_file_sha256_hex(const std::filesystem::path& path);

// `percent` from the bytes and the total, and the record of one event.
RuntimePackageProgress make_runtime_package_progress(std::string_view id, std::string_view phase,
                                                     std::uint64_t downloaded, std::optional<std::uint64_t> total,
                                                     std::optional<std::string> message);
// Sends the event to every window; a failure to send is ignored.
void emit_runtime_package_progress(const shell::AppHandle& app, const RuntimePackageProgress& progress);

// What stopped or killed installations left (staging folders, downloads, a
// rotation cut half-way), in every package no installation holds.
void recover_interrupted_runtime_package_installs(const shell::AppHandle& app, const FolderOps& ops = {});
// The same at start-up, on the core's own lane beside the calls; a package's
// status and an installation wait for it (see startup_recovery.hpp), which
// ends whatever it found or threw.
void start_runtime_package_recovery(const shell::AppHandle& app, const FolderOps& ops = {});

[[nodiscard]] base::Result<RuntimePackageInstallResult> install_runtime_package_from_server(
    const shell::AppHandle& app, std::string_view package_id, const ProgressSink& progress,
    const InstallOptions& options = {});

}  // namespace quorvane::runtime_packages
