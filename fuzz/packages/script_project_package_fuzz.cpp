// Feeds arbitrary bytes to the script project package reader. It must never
// crash, and a package it accepts is written back and read again to the same
// value. When every blob's Base64 decodes, the export's writer, which puts the
// blobs in by hand, must give the codec's text byte for byte.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "image/base64.hpp"
#include "packages/package_file.hpp"
#include "packages/script_project_package.hpp"

namespace {

[[noreturn]] void fail(const char* what, const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", what, text.c_str());
    std::abort();
}

void check_blob_writer(quorvane::packages::ScriptProjectPackageFile file, const std::string& written) {
    std::vector<quorvane::packages::PackageBlobBytes> blobs;
    for (const auto& blob : file.asset_blobs) {
        auto bytes = quorvane::image::base64_decode(blob.data_base64);
        if (!bytes) return;
        blobs.push_back({blob.id, blob.file_name, std::string(bytes->begin(), bytes->end())});
    }
    file.asset_blobs.clear();
    const std::string head = quorvane::packages::write_script_project_package_text(file);
    if (quorvane::packages::package_text_with_blobs(head, blobs) != written)
        fail("blobs placed by hand differ from the codec's text", written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto file = quorvane::packages::read_script_project_package_text(text);
    if (!file) return 0;
    const std::string written = quorvane::packages::write_script_project_package_text(*file);
    const auto again = quorvane::packages::read_script_project_package_text(written);
    if (!again || !(*again == *file)) fail("package did not survive a round trip", written);
    check_blob_writer(*file, written);
    return 0;
}
