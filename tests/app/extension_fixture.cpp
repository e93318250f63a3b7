/*
 * Turns test inputs into JSON the core reads: a manifest beside its script on disk, and
 * newline-ended requests.
 */
#include "extension_fixture.hpp"

#include <fstream>

namespace quorvane::app::testing {

std::filesystem::path write_python_extension(const std::filesystem::path& folder, std::string_view id,
                                             std::string_view runtime, std::string_view script) {
    // Must come first: the streams below create files but no directories.
    std::filesystem::create_directories(folder / "bin");
    codec::Json manifest = {{"schemaVersion", 1}, {"id", id},          {"name", id},
                            {"version", "1.0"},   {"description", ""}, {"runtime", runtime}};
    manifest["entry"] = {{"kind", "python"}, {"script", "main.py"}, {"python", "bin/python"}};
    // The temporary stream closes with the statement, so the file is flushed before the function
    // returns.
    std::ofstream(folder / "storyboard-extension.json") << codec::write_json(manifest);
    std::ofstream(folder / "main.py") << script;
    // Throws if bin/python already exists, so a folder can't be written twice.
    std::filesystem::create_symlink("/usr/bin/python3", folder / "bin" / "python");
    return folder;
}

std::string request_line(int id, std::string_view command, codec::Json args) {
    return codec::write_json(codec::Json{{"id", id}, {"cmd", command}, {"args", std::move(args)}, {"window", "main"}}) +
           "\n";
}

}  // namespace quorvane::app::testing
