// Feeds arbitrary text to the resource-id check and the manifest reader.
// Neither may crash; an id that passes never holds an empty, "." or ".."
// segment, a "\" or a ":"; a manifest that reads writes back to a text that
// reads into the same manifest.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "codec/codec.hpp"
#include "packages/pipeline_manifest.hpp"
#include "packages/pipeline_manifest_codec.hpp"
#include "packages/pipeline_resource_id.hpp"

namespace {

[[noreturn]] void fail(const char* what, std::string_view text) {
    std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(text.size()), text.data());
    std::abort();
}

void check_id(std::string_view id) {
    if (!quorvane::packages::validate_pipeline_resource_id(id)) return;
    if (id.find('\\') != std::string_view::npos || id.find(':') != std::string_view::npos)
        fail("accepted id holds a backslash or colon", id);
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = id.find('/', start);
        const std::string_view segment = id.substr(start, slash == std::string_view::npos ? id.npos : slash - start);
        if (segment.empty() || segment == "." || segment == "..") fail("accepted id has a bad segment", id);
        if (slash == std::string_view::npos) return;
        start = slash + 1;
    }
}

void check_manifest(std::string_view text) {
    // Checked against the profile the text names, so every readable text
    // also goes through the declaration checks.
    const auto read = quorvane::codec::from_text<quorvane::packages::QuorvanePipelineManifestDto>(text);
    const std::string profile = read ? read->id : "p";
    const auto manifest = quorvane::packages::parse_pipeline_manifest(text, profile);
    if (!manifest) return;
    const std::string written = quorvane::codec::to_text(*manifest);
    const auto again = quorvane::packages::parse_pipeline_manifest(written, profile);
    if (!again || !(*again == *manifest)) fail("manifest did not survive a round trip", written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_id(text);
    check_manifest(text);
    return 0;
}
