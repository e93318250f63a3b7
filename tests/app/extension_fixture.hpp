#pragma once
// Extension packages and --stdio requests for the end-to-end tests that
// drive extensions through the real core.
#include <filesystem>
#include <string>
#include <string_view>

#include "codec/value.hpp"

namespace quorvane::app::testing {

// A python extension package in `folder` whose main.py is `script`, run by
// bin/python, a link to /usr/bin/python3.
std::filesystem::path write_python_extension(const std::filesystem::path& folder, std::string_view id,
                                             std::string_view runtime, std::string_view script);

// One line of the --stdio protocol: a request from the main window.
std::string request_line(int id, std::string_view command, codec::Json args);

}  // namespace quorvane::app::testing
