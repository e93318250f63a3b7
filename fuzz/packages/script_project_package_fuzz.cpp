// Feeds arbitrary bytes to the script project package reader. It must never
// crash, and a package it accepts is written back and read again to the same
// value.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "packages/script_project_package.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto file = quorvane::packages::read_script_project_package_text(text);
    if (!file) return 0;
    const std::string written = quorvane::packages::write_script_project_package_text(*file);
    const auto again = quorvane::packages::read_script_project_package_text(written);
    if (!again || !(*again == *file)) {
        std::fprintf(stderr, "package did not survive a round trip: %s\n", written.c_str());
        std::abort();
    }
    return 0;
}
