// First byte even: the rest is an entry name for the name rule. Odd: the rest
// is an archive unpacked into a scratch folder.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "runtime_packages/extract.hpp"

namespace fs = std::filesystem;
using namespace quorvane::runtime_packages;

namespace {

constexpr std::string_view kScratchPrefix = "runtime-package-fuzz-";

// Scratch folders of runs that died (a crash ends a run without its exit
// handlers) are removed by the next run; a live run's folder is left alone.
void remove_dead_runs_scratch() {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(fs::temp_directory_path(), error)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(kScratchPrefix)) continue;
        const std::string pid = name.substr(kScratchPrefix.size());
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        if (fs::exists("/proc/" + pid, error)) continue;
        fs::remove_all(entry.path(), error);
    }
}

// Removed when the run ends. The path is never destroyed, so the exit
// handler still finds it after the static objects are gone.
const fs::path& scratch() {
    static const fs::path* const dir = [] {
        remove_dead_runs_scratch();
        auto* d = new fs::path(fs::temp_directory_path() / (std::string(kScratchPrefix) + std::to_string(::getpid())));
        fs::create_directories(*d);
        std::atexit([] {
            std::error_code error;
            fs::remove_all(scratch(), error);
        });
        return d;
    }();
    return *dir;
}

void check_name(std::string_view name) {
    auto path = runtime_package_entry_path(name);
    if (!path) return;
    if (path->empty() || path->is_absolute() || path->has_root_name()) std::abort();
    for (const fs::path& part : *path) {
        if (part == ".." || part == "." || part.empty()) std::abort();
        if (part.string().find_first_of("/\\") != std::string::npos) std::abort();
    }
}

void check_archive(std::string_view bytes) {
    const fs::path archive = scratch() / "archive.zip";
    const fs::path stage = scratch() / "stage";
    fs::remove_all(stage);
    fs::create_directories(stage);
    std::ofstream(archive, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ExtractOptions options;
    options.ops.sleep = [](std::chrono::milliseconds) {};
    options.max_total_bytes = 64u << 20;
    (void)extract_runtime_package_archive(archive, stage, options);
    for (const auto& entry : fs::directory_iterator(scratch())) {
        if (entry.path() != archive && entry.path() != stage) std::abort();
    }
    for (const auto& entry : fs::recursive_directory_iterator(stage)) {
        if (entry.is_symlink()) std::abort();
        if (!entry.is_directory() && !entry.is_regular_file()) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    if ((data[0] & 1) == 0) {
        check_name(rest);
    } else {
        check_archive(rest);
    }
    return 0;
}
