/*
 * Binds the members of the two records to JSON key names at compile time, which lets the codec
 * turn text straight into a record, as the update check does with the vendor's metadata.
 */
#pragma once
// JSON forms of the installed tool's records.
#include "codec/record.hpp"
#include "dreamina/runtime/records.hpp"

namespace quorvane::codec {

template <>
struct Declaration<dreamina::DreaminaCliManifest> {
    using R = dreamina::DreaminaCliManifest;
    static constexpr auto value =
        record<R>("DreaminaCliManifest", opt("installerUrl", &R::installer_url), opt("downloadBase", &R::download_base),
                  opt("versionUrl", &R::version_url), opt("version", &R::version), opt("releaseDate", &R::release_date),
                  opt("releaseNotes", &R::release_notes));
};

template <>
struct Declaration<dreamina::DreaminaCliVersionRecord> {
    using R = dreamina::DreaminaCliVersionRecord;
    // The keys are snake_case here, release_date where the manifest has releaseDate; a copied key
    // would miss its field.
    static constexpr auto value =
        record<R>("DreaminaCliVersionRecord", opt("version", &R::version), opt("release_date", &R::release_date),
                  opt("release_notes", &R::release_notes));
};

}  // namespace quorvane::codec
