#pragma once
// Where the outside media programs (ffprobe, ffmpeg) are found: the runtime
// folder of the application data folder first, so a runtime the program
// installed wins over the system's, then PATH.
#include <filesystem>
#include <string_view>

#include "base/result.hpp"

namespace quorvane::shell {
class AppHandle;
}

namespace quorvane::tools {

inline constexpr std::string_view kMediaRuntimeFolder = "ffmpeg-runtime";

// The absolute path of the executable `name` ("ffprobe", "ffmpeg"), or an
// error that lists the places searched.
[[nodiscard]] base::Result<std::filesystem::path> resolve_media_tool_binary(const shell::AppHandle& app,
                                                                            std::string_view name);

}  // namespace quorvane::tools
