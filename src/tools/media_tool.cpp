#include "tools/media_tool.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>
#include <string>

#include <sys/sendfile.h>
#include <sys/stat.h>

#include "base/os_error.hpp"
#include "file/exclusive_file.hpp"
#include "file/file_ops.hpp"
#include "file/file_system.hpp"
#include "file/regular_file_read.hpp"
#include "runtime_packages/layout.hpp"
#include "shell/shell.hpp"
#include "storage/path_text.hpp"

namespace quorvane::tools {
namespace {

namespace fs = std::filesystem;
using runtime_packages::names_regular_file;
using runtime_packages::push_unique_path;

bool is_executable_file(const fs::path& path) {
    return names_regular_file(path) && file::check_access(path, X_OK).has_value();
}

std::vector<fs::path> delivery_candidates(const fs::path& folder, const fs::path& name) {
    return {folder / name, folder / "ffmpeg" / name, folder / "resources" / name,
            folder / "resources" / "ffmpeg" / name};
}

// PATH split at ":"; empty and relative entries would depend on the working
// folder and are skipped.
std::vector<fs::path> path_folders() {
    std::vector<fs::path> folders;
    const char* path = std::getenv("PATH");
    if (path == nullptr) return folders;
    std::string_view rest(path);
    while (true) {
        const auto colon = rest.find(':');
        const std::string_view entry = rest.substr(0, colon);
        if (!entry.empty() && entry.front() == '/') folders.emplace_back(entry);
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return folders;
}

std::string random_suffix() {
    thread_local std::mt19937_64 rng(std::random_device{}());
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 8; ++i) out.push_back(kHex[rng() & 0xf]);
    return out;
}

// True when the copy was taken from a file of the source's size and
// modification time: a newer package (or delivered program) differs in one of
// them, since the copy is given the source's time.
bool copy_matches_source(const fs::path& copy, const fs::path& source) {
    const auto copied = file::stat_path(copy, /*follow_link=*/true);
    if (!copied) return false;
    const auto original = file::stat_path(source, /*follow_link=*/true);
    if (!original) return false;
    return S_ISREG(copied->st_mode) && copied->st_size == original->st_size &&
           copied->st_mtim.tv_sec == original->st_mtim.tv_sec && copied->st_mtim.tv_nsec == original->st_mtim.tv_nsec;
}

// Copies the program to a fresh name in the target's folder, keeping its
// execute bits and modification time, then renames it into place: a
// resolution running at the same time never finds a half-copied program, and
// a child already running the old copy keeps it.
int copy_program(const fs::path& from, const fs::path& target) {
    // The program is often reached through a link (the system's alternatives).
    auto opened = file::open_regular_file(from, {.refuse_final_link = false});
    if (!opened) return opened.error().error_number != 0 ? opened.error().error_number : EINVAL;
    file::FileDescriptor source = std::move(opened->fd);
    struct stat info {};
    if (::fstat(source.get(), &info) != 0) return errno;
    const fs::path temporary = target.parent_path() / ("." + target.filename().string() + "." +
                                                       std::to_string(::getpid()) + "-" + random_suffix() + ".tmp");
    auto created = file::create_exclusive_file(temporary, info.st_mode & 0755);
    if (!created) return created.error().error_number;
    file::FileDescriptor copy = std::move(*created);
    auto fail = [&](int error) {
        (void)file::remove_file_if_exists(temporary);
        return error;
    };
    if (::fchmod(copy.get(), (info.st_mode & 0755) | 0600) != 0) return fail(errno);
    off_t offset = 0;
    while (offset < info.st_size) {
        const ssize_t sent =
            ::sendfile(copy.get(), source.get(), &offset, static_cast<std::size_t>(info.st_size - offset));
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0) return fail(errno);
        if (sent == 0) break;
    }
    const timespec times[2] = {info.st_atim, info.st_mtim};
    if (::futimens(copy.get(), times) != 0) return fail(errno);
    if (::fsync(copy.get()) != 0) return fail(errno);
    if (auto closed = copy.close(); !closed) return fail(closed.error().error_number);
    if (auto renamed = file::rename_replacing(temporary, target); !renamed) return fail(renamed.error().error_number);
    return 0;
}

}  // namespace

std::vector<fs::path> media_tool_delivery_folders(const shell::AppHandle& app) {
    std::vector<fs::path> folders;
    auto add_with_resources = [&](const fs::path& folder) {
        push_unique_path(folders, folder);
        push_unique_path(folders, folder / "resources");
    };
    const shell::Paths paths = app.paths();
    if (auto resources = paths.resource_dir()) {
        add_with_resources(*resources);
        if (resources->has_parent_path()) add_with_resources(resources->parent_path());
    }
    if (auto executable = paths.executable_path(); executable && executable->has_parent_path()) {
        const fs::path folder = executable->parent_path();
        add_with_resources(folder);
        if (folder.has_parent_path()) add_with_resources(folder.parent_path());
    }
    return folders;
}

base::Result<fs::path> resolve_media_tool_binary(const shell::AppHandle& app, std::string_view name) {
    // A name with a separator would search outside the listed folders.
    if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..")
        return base::fail("invalid media tool name");
    const fs::path tool(name);
    auto data = app.paths().app_data_dir();
    if (!data) return base::fail("failed to resolve app data dir: " + data.error());
    const fs::path runtime = *data / kMediaRuntimeFolder;
    std::error_code made;
    file::create_directories(runtime, made);
    if (made) return base::fail("failed to create ffmpeg runtime dir: " + base::os_error_text(made));

    const fs::path target = runtime / tool;
    // The copy stands until its source changes; with no source left (the
    // package removed) it is used as it is.
    auto take_copy = [&](const fs::path& from) -> base::Result<fs::path> {
        if (copy_matches_source(target, from)) return target;
        if (const int error = copy_program(from, target); error != 0)
            return base::fail("failed to copy bundled " + std::string(name) + ": " + base::os_error_text(error));
        return target;
    };

    std::optional<fs::path> package_candidate;
    if (auto current = runtime_packages::runtime_package_current_dir(app, "ffmpeg")) {
        package_candidate = *current / "bin" / tool;
        if (names_regular_file(*package_candidate)) return take_copy(*package_candidate);
    }
    std::vector<fs::path> searched;
    for (const fs::path& folder : media_tool_delivery_folders(app)) {
        for (const fs::path& candidate : delivery_candidates(folder, tool)) {
            if (names_regular_file(candidate)) return take_copy(candidate);
            push_unique_path(searched, candidate);
        }
    }
    if (names_regular_file(target)) return target;
    if (package_candidate) push_unique_path(searched, *package_candidate);
    for (const fs::path& folder : path_folders()) {
        const fs::path candidate = folder / tool;
        // Used where it lies, as the shell would run it: only when executable.
        if (is_executable_file(candidate)) return candidate;
        push_unique_path(searched, candidate);
    }

    std::string searched_text = "No candidate paths were generated.";
    if (!searched.empty()) {
        searched_text = "Searched: ";
        for (std::size_t i = 0; i < searched.size(); ++i) {
            if (i > 0) searched_text += " | ";
            searched_text += storage::path_text(searched[i]);
        }
    }
    return base::fail("Bundled " + std::string(name) +
                      " was not found. Copy ffmpeg binaries into `resources/ffmpeg`, keep them under "
                      "`build/downloads/ffmpeg-bin`, or install ffmpeg on PATH. " +
                      searched_text);
}

}  // namespace quorvane::tools
