/*
 * Serves profile manifests, and the resources they declare, out of a loaded archive. Both commands
 * turn the profile id into a folder and then read and parse the manifest again on each call, as
 * nothing is cached here. A resource read goes on through the declaration check, the archive
 * lookup, the digest and the UTF-8 test, and the first failure is what the caller gets.
 */
#include "packages/pipeline_manifest.hpp"

#include <array>
#include <utility>

#include "base/digest.hpp"
#include "codec/codec.hpp"
#include "codec/utf8.hpp"
#include "packages/pipeline_manifest_codec.hpp"
#include "packages/pipeline_resource_id.hpp"

namespace quorvane::packages {
namespace {

// Each key must equal the `id` inside the manifest of its folder, or parsing fails with a profile
// mismatch. A new profile also needs the array's count raised.
constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kProfileFolders{{
    {"seedance-storyboard-25-lite", "quorvane-seedance-25-lite"},
    {"seedance-storyboard-2", "quorvane-seedance-2"},
}};

// A SHA-256 digest is 32 bytes, so 64 hex digits.
bool is_hex_digest(std::string_view digest) {
    if (digest.size() != 64) return false;
    for (const char c : digest) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

base::Result<QuorvanePipelineManifestDto> read_profile_manifest(const base::Result<EmbeddedPipelineArchive>& loaded,
                                                                std::string_view folder, std::string_view profile_id) {
    ASSIGN_OR_RETURN(const std::string_view bytes, read_embedded_pipeline_file(loaded, folder, kPipelineManifestName));
    return parse_pipeline_manifest(bytes, profile_id);
}

}  // namespace

base::Result<std::string_view> pipeline_profile_folder(std::string_view profile_id) {
    for (const auto& [id, folder] : kProfileFolders) {
        // The view is of a string literal and stays valid for the whole run.
        if (id == profile_id) return folder;
    }
    return base::fail("unknown Quorvane pipeline profile: " + std::string(profile_id));
}

base::Result<QuorvanePipelineManifestDto> parse_pipeline_manifest(std::string_view bytes, std::string_view profile_id) {
    auto manifest = codec::from_text<QuorvanePipelineManifestDto>(bytes);
    if (!manifest) return base::fail("failed to parse Quorvane pipeline manifest: " + manifest.error().text());
    // The folder was picked by profile id, so this catches a manifest that sits in another
    // profile's folder.
    if (manifest->id != profile_id)
        return base::fail("Quorvane pipeline manifest profile mismatch: " + std::string(profile_id));
    // Holds views into the manifest's own ids, so the resource list must not change while the loop
    // runs; the move at the end comes after the last use.
    std::set<std::string_view> seen;
    for (const auto& resource : manifest->allowed_resources) {
        RETURN_IF_ERROR(validate_pipeline_resource_id(resource.id));
        // Either case passes here; the served digest is compared exactly in
        // lower case, so an upper-case declaration fails every read.
        if (!seen.insert(resource.id).second || !is_hex_digest(resource.sha256))
            return base::fail("invalid Quorvane pipeline resource declaration");
    }
    // `*manifest` is an lvalue, so without the move the whole record would be copied.
    return std::move(*manifest);
}

base::Status ensure_pipeline_resource_declared(std::string_view resource_id,
                                               const std::set<std::string, std::less<>>& declared) {
    RETURN_IF_ERROR(validate_pipeline_resource_id(resource_id));
    // The set's transparent std::less<> lets a string_view be looked up without building a string.
    if (!declared.contains(resource_id)) return base::fail("resource id is not declared in the pipeline manifest");
    return {};
}

base::Result<std::string> read_pipeline_resource_text(const base::Result<EmbeddedPipelineArchive>& loaded,
                                                      std::string_view folder, std::string_view profile_id,
                                                      std::string_view resource_id) {
    ASSIGN_OR_RETURN(const QuorvanePipelineManifestDto manifest, read_profile_manifest(loaded, folder, profile_id));
    std::set<std::string, std::less<>> declared;
    for (const auto& resource : manifest.allowed_resources) declared.insert(resource.id);
    RETURN_IF_ERROR(ensure_pipeline_resource_declared(resource_id, declared));
    // Cannot stay null past the loop: `declared` was built from this same list and the id was just
    // found in it. Parsing refused duplicate ids, so the first match is the only one.
    const QuorvanePipelineAllowedResourceDto* entry = nullptr;
    for (const auto& resource : manifest.allowed_resources) {
        if (resource.id == resource_id) {
            entry = &resource;
            break;
        }
    }
    ASSIGN_OR_RETURN(const std::string_view bytes, read_embedded_pipeline_file(loaded, folder, resource_id));
    // The digest goes before the UTF-8 test, so altered bytes are reported as a hash mismatch
    // whatever they hold.
    if (base::sha256_hex(bytes) != entry->sha256)
        return base::fail("Quorvane pipeline resource hash mismatch: " + std::string(resource_id));
    if (!codec::is_valid_utf8(bytes))
        return base::fail("Quorvane pipeline resource is not valid UTF-8: " + std::string(resource_id));
    // A copy, so the text does not depend on how long the archive lives.
    return std::string(bytes);
}

base::Result<QuorvanePipelineManifestDto> get_pipeline_manifest(const base::Result<EmbeddedPipelineArchive>& loaded,
                                                                const std::optional<std::string>& profile_id) {
    // Only a missing id falls back to the default; an unknown one fails in the folder lookup.
    const std::string_view profile = profile_id ? std::string_view(*profile_id) : kDefaultPipelineProfile;
    ASSIGN_OR_RETURN(const std::string_view folder, pipeline_profile_folder(profile));
    return read_profile_manifest(loaded, folder, profile);
}

base::Result<std::string> read_pipeline_resource(const base::Result<EmbeddedPipelineArchive>& loaded,
                                                 std::string_view resource_id,
                                                 const std::optional<std::string>& profile_id) {
    const std::string_view profile = profile_id ? std::string_view(*profile_id) : kDefaultPipelineProfile;
    // Resolved before the resource id is looked at, so with both wrong the profile error is the
    // one returned.
    ASSIGN_OR_RETURN(const std::string_view folder, pipeline_profile_folder(profile));
    return read_pipeline_resource_text(loaded, folder, profile, resource_id);
}

}  // namespace quorvane::packages
