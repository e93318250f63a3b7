#pragma once
// Arguments of the asset commands, for the tests that drive the core.
#include <filesystem>
#include <string>

#include "codec/value.hpp"

namespace quorvane::app::testing {

// create_asset_item's arguments for an image item of `library_id` whose
// file is `source`.
inline codec::Json asset_item_args(const std::string& library_id, const std::filesystem::path& source) {
    return codec::Json{{"payload",
                        {{"libraryId", library_id},
                         {"category", "image"},
                         {"mediaType", "image"},
                         {"name", "item"},
                         {"description", ""},
                         {"tags", codec::Json::array()},
                         {"sourcePath", source.string()},
                         {"aspectRatio", "1:1"}}}};
}

}  // namespace quorvane::app::testing
