/*
 * Turns a package folder into a checked manifest: a read bounded by kSmallFileMaxBytes, a parse
 * into the record, then a test of the two texts that must not be blank.
 */
#include "extensions/manifest.hpp"

#include "base/text.hpp"
#include "codec/codec.hpp"
#include "file/file_ops.hpp"
#include "file/regular_file_read.hpp"

namespace quorvane::extensions {

base::Result<ExtensionPackageManifest> load_extension_manifest(const std::filesystem::path& folder) {
    const std::filesystem::path path = folder / kManifestFileName;
    auto bytes = file::read_file_bytes(path, file::kSmallFileMaxBytes);
    if (!bytes)
        return base::fail("Failed to read extension manifest at " + path.string() + ": " + bytes.error().text());
    // The bytes go to the reader as they are: a byte-order mark is not whitespace.
    auto manifest = codec::from_text<ExtensionPackageManifest>(*bytes);
    if (!manifest)
        return base::fail("Failed to parse extension manifest at " + path.string() + ": " + manifest.error().text());
    // Parsing accepts a present but blank text, so an id of two spaces gets this far and is
    // refused here.
    if (base::is_blank(manifest->id)) return base::fail("Extension manifest is missing a valid id.");
    if (base::is_blank(manifest->name)) return base::fail("Extension manifest is missing a valid name.");
    return std::move(*manifest);
}

}  // namespace quorvane::extensions
