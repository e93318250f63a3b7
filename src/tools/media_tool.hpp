#pragma once
// Where the outside media programs (ffprobe, ffmpeg) are found. A program
// from the installed runtime package or delivered beside the application is
// run from a private copy in the application data folder, so updating or
// removing those never pulls a program from under a running feature; the
// copy is taken again (under a temporary name, then renamed) whenever its
// source's size or modification time differs, so an updated package takes
// effect at the next run. With no such source the private copy is used as it
// is; only a program on PATH is used where it lies.
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace quorvane::shell {
class AppHandle;
}

namespace quorvane::tools {

inline constexpr std::string_view kMediaRuntimeFolder = "ffmpeg-runtime";

// The absolute path of the program `name` ("ffprobe", "ffmpeg"), or an error
// that lists every place searched.
[[nodiscard]] base::Result<std::filesystem::path> resolve_media_tool_binary(const shell::AppHandle& app,
                                                                            std::string_view name);

// The folders delivered with the application that may hold the programs, in
// search order and without repeats.
std::vector<std::filesystem::path> media_tool_delivery_folders(const shell::AppHandle& app);

}  // namespace quorvane::tools
