#pragma once
// Reference media sent by the page as data URLs, written as files into a
// request folder so the tool can be given their paths.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace quorvane::dreamina {

struct DreaminaReferenceAssetPayload {
    std::string file_name;
    std::string data_url;
};

// The extension a name without one receives, by the data URL's MIME type.
std::string_view dreamina_reference_extension(std::string_view data_url);
// The suggested name without characters a file name cannot hold.
std::string clean_dreamina_reference_name(std::string_view file_name);

// Writes each reference into <base>/inputs/<subfolder> and gives the absolute
// paths in list order; an empty list touches no folder. Names equal within
// the list (ASCII case ignored) get "-2", "-3", ... before their extension,
// so no reference replaces another.
[[nodiscard]] base::Result<std::vector<std::filesystem::path>> stage_dreamina_reference_inputs(
    const std::filesystem::path& base, std::string_view subfolder,
    const std::vector<DreaminaReferenceAssetPayload>& references, std::string_view prefix);

}  // namespace quorvane::dreamina
