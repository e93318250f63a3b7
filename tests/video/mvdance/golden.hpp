/*
 * Reads an expected file by name from the directory that QUORVANE_VIDEO_GOLDEN_DIR sets.
 */
#pragma once
#include <string>

#include "support/temp_dir.hpp"

namespace quorvane::video::mvdance::testing {

inline std::string golden(const std::string& name) {
    return quorvane::test::read_file(std::string(QUORVANE_VIDEO_GOLDEN_DIR) + "/" + name);
}

}  // namespace quorvane::video::mvdance::testing
