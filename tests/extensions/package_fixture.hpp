#pragma once
// Extension packages written into a temporary folder: a manifest, a Python
// interpreter that is a link to Debian's /usr/bin/python3, and test scripts.
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "codec/value.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::extensions::testing {

namespace fs = std::filesystem;

inline constexpr std::string_view kSystemPython = "/usr/bin/python3";

inline void write_text(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A manifest with an entry "bin/python" + `script`, of the given runtime kind.
inline std::string manifest_text(std::string_view id, std::string_view runtime = "python",
                                 std::string_view script = "main.py", std::string_view python = "bin/python") {
    codec::Json manifest = {{"schemaVersion", 1}, {"id", id},          {"name", "Package " + std::string(id)},
                            {"version", "1.0"},   {"description", ""}, {"runtime", runtime}};
    manifest["entry"] = {{"kind", "python"}, {"script", script}, {"python", python}};
    return codec::write_json(manifest);
}

// A package folder with its manifest, bin/python linked to the system's
// interpreter and `script_body` as main.py.
inline fs::path write_package(const fs::path& folder, std::string_view manifest,
                              std::string_view script_body = "print('{}')\n") {
    fs::create_directories(folder / "bin");
    write_text(folder / "storyboard-extension.json", manifest);
    std::error_code ec;
    fs::create_symlink(kSystemPython, folder / "bin" / "python", ec);
    write_text(folder / "main.py", script_body);
    return folder;
}

}  // namespace quorvane::extensions::testing
