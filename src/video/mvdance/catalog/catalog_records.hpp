/*
 * Holds the catalog as plain structs nested under Catalog, each paired with a codec Declaration
 * that ties JSON keys to members. Decoding a Catalog reaches the nested records through their own
 * Declarations. A new field therefore needs both a member and an entry in the matching
 * Declaration, and the order of entries matters because records may also come in positional form.
 * The value rules noted on the structs hold only after the loader's checks, not after decoding
 * alone.
 */
#pragma once
// The records of the capability catalog carried in the program, as its JSON
// document holds them. The readers check form only (open records, duplicate
// keys refused, the positional forms); what the values must be is checked by
// the catalog loader.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "codec/record.hpp"

namespace quorvane::video::mvdance::catalog {

// Seconds, ratio and resolution must each appear in the owning model's lists, and face may be true
// only if the model has supports_face_true.
struct Defaults {
    std::uint64_t seconds = 0;
    std::string aspect_ratio;
    std::string resolution;
    bool generate_audio = false;
    bool face = false;
};

// No single kind may exceed the media count in force, and images and videos may not both be zero.
struct Limits {
    std::uint64_t images = 0;
    std::uint64_t audios = 0;
    std::uint64_t videos = 0;
    std::optional<std::uint64_t> max_media_count;  // absent: the global count applies
};

// billing_unit is "second" or "request", and as_of has the form 2026-01-31. The keys of
// by_resolution match the model's resolutions exactly, with finite prices that are not negative.
struct Price {
    std::string billing_unit;
    std::string as_of;
    // Of two members with one name the later counts.
    std::unordered_map<std::string, double> by_resolution;
};

// An active model. Its id starts with "mvdance-" and may be neither a legacy id nor the reserved
// one.
struct Model {
    std::string id;
    std::string display_name;
    // Strictly ascending, from 1 up to 2^53 - 1.
    std::vector<std::uint64_t> seconds;
    std::vector<std::string> aspect_ratios;
    std::vector<std::string> resolutions;
    Defaults defaults;
    Limits limits;
    bool supports_face_true = false;
    // Empty optional when the document has no such list; that differs from an empty list, which
    // the loader refuses.
    std::optional<std::vector<std::string>> audio_formats;
    Price reference_price;
};

// status must read "retired", and the id may not also be that of an active or legacy model.
struct Retired {
    std::string id;
    std::string status;
};

// max_media_count is the fallback for models without their own; the other two must equal values
// fixed in the loader.
struct GlobalLimits {
    std::uint64_t max_media_count = 0;
    std::uint64_t max_file_bytes = 0;
    bool requires_image_or_video = false;
};

// The schema version, both version strings and base_url are compared with constants, so they
// identify the one document the loader accepts.
struct Catalog {
    std::uint32_t schema_version = 0;
    std::string catalog_version;
    std::string config_version;
    std::string base_url;
    GlobalLimits limits;
    std::vector<Model> models;
    std::vector<Retired> retired_models;
};

}  // namespace quorvane::video::mvdance::catalog

namespace quorvane::codec {

template <>
struct Declaration<video::mvdance::catalog::Defaults> {
    using R = video::mvdance::catalog::Defaults;
    // The keys here are in snake case, unlike the camel case of the surrounding records; making
    // them uniform would stop the document from reading.
    static constexpr auto value =
        record<R>("Defaults", req("seconds", &R::seconds), req("aspect_ratio", &R::aspect_ratio),
                  req("resolution", &R::resolution), req("generate_audio", &R::generate_audio), req("face", &R::face));
};

template <>
struct Declaration<video::mvdance::catalog::Limits> {
    using R = video::mvdance::catalog::Limits;
    // Only maxMediaCount may be missing. Images come before audios and videos here, while the
    // service's CapabilityLimits puts videos second, so positional arrays of the two are not
    // interchangeable.
    static constexpr auto value = record<R>("Limits", req("images", &R::images), req("audios", &R::audios),
                                            req("videos", &R::videos), opt("maxMediaCount", &R::max_media_count));
};

template <>
struct Declaration<video::mvdance::catalog::Price> {
    using R = video::mvdance::catalog::Price;
    static constexpr auto value = record<R>("Price", req("billingUnit", &R::billing_unit), req("asOf", &R::as_of),
                                            req("byResolution", &R::by_resolution));
};

template <>
struct Declaration<video::mvdance::catalog::Model> {
    using R = video::mvdance::catalog::Model;
    // audioFormats is the one optional key; a model lacking one of the others fails to decode.
    static constexpr auto value = record<R>(
        "Model", req("id", &R::id), req("displayName", &R::display_name), req("seconds", &R::seconds),
        req("aspectRatios", &R::aspect_ratios), req("resolutions", &R::resolutions), req("defaults", &R::defaults),
        req("limits", &R::limits), req("supportsFaceTrue", &R::supports_face_true),
        opt("audioFormats", &R::audio_formats), req("referencePrice", &R::reference_price));
};

template <>
struct Declaration<video::mvdance::catalog::Retired> {
    using R = video::mvdance::catalog::Retired;
    static constexpr auto value = record<R>("Retired", req("id", &R::id), req("status", &R::status));
};

template <>
struct Declaration<video::mvdance::catalog::GlobalLimits> {
    using R = video::mvdance::catalog::GlobalLimits;
    static constexpr auto value =
        record<R>("GlobalLimits", req("maxMediaCount", &R::max_media_count), req("maxFileBytes", &R::max_file_bytes),
                  req("requiresImageOrVideo", &R::requires_image_or_video));
};

template <>
struct Declaration<video::mvdance::catalog::Catalog> {
    using R = video::mvdance::catalog::Catalog;
    static constexpr auto value =
        record<R>("Catalog", req("schemaVersion", &R::schema_version), req("catalogVersion", &R::catalog_version),
                  req("configVersion", &R::config_version), req("baseUrl", &R::base_url), req("limits", &R::limits),
                  req("models", &R::models), req("retiredModels", &R::retired_models));
};

}  // namespace quorvane::codec
