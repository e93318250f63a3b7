#pragma once
// One model's capability as the video service describes it, read from an
// already parsed JSON value. The readers check form and width only; whether a
// duration, ratio or limit is acceptable is decided where they are used.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codec/json.hpp"
#include "codec/record.hpp"

namespace quorvane::video::mvdance {

// Named Defaults in failure texts (the catalog model has a record of the same name).
struct CapabilityDefaults {
    std::uint32_t seconds = 0;
    std::string aspect_ratio;
    std::string resolution;
    bool generate_audio = false;
    bool face = false;
    friend bool operator==(const CapabilityDefaults&, const CapabilityDefaults&) = default;
};

// Named Limits in failure texts (the catalog model's Limits has four fields).
struct CapabilityLimits {
    std::uint64_t images = 0;
    std::uint64_t videos = 0;
    std::uint64_t audios = 0;
    std::uint64_t total = 0;
    std::uint64_t file_bytes = 0;
    friend bool operator==(const CapabilityLimits&, const CapabilityLimits&) = default;
};

struct Formats {
    std::optional<std::vector<std::string>> images;
    std::optional<std::vector<std::string>> videos;
    std::optional<std::vector<std::string>> audios;
    friend bool operator==(const Formats&, const Formats&) = default;
};

struct Supports {
    bool face = false;
    bool generate_audio = false;
    friend bool operator==(const Supports&, const Supports&) = default;
};

struct Capability {
    std::uint32_t schema_version = 0;
    std::string version;
    std::string status;
    std::vector<std::uint32_t> seconds;
    std::vector<std::string> aspect_ratios;
    std::vector<std::string> resolutions;
    CapabilityDefaults defaults;
    CapabilityLimits limits;
    Formats formats;
    std::string input_requirement;
    Supports supports;
    friend bool operator==(const Capability&, const Capability&) = default;
};

// Each takes an object or the positional array form; any other value fails.
codec::Result<Capability> decode_capability_value(const codec::Json& value);
codec::Result<CapabilityDefaults> decode_defaults_value(const codec::Json& value);
codec::Result<CapabilityLimits> decode_limits_value(const codec::Json& value);
codec::Result<Formats> decode_formats_value(const codec::Json& value);
codec::Result<Supports> decode_supports_value(const codec::Json& value);
// Lists need an array.
codec::Result<std::vector<std::string>> decode_text_list_value(const codec::Json& value);
codec::Result<std::vector<std::uint32_t>> decode_u32_list_value(const codec::Json& value);

}  // namespace quorvane::video::mvdance

namespace quorvane::codec {

template <>
struct Declaration<video::mvdance::CapabilityDefaults> {
    using R = video::mvdance::CapabilityDefaults;
    static constexpr auto value =
        record<R>("Defaults", req("seconds", &R::seconds), req("aspect_ratio", &R::aspect_ratio),
                  req("resolution", &R::resolution), req("generate_audio", &R::generate_audio), req("face", &R::face));
};

template <>
struct Declaration<video::mvdance::CapabilityLimits> {
    using R = video::mvdance::CapabilityLimits;
    static constexpr auto value =
        record<R>("Limits", req("images", &R::images), req("videos", &R::videos), req("audios", &R::audios),
                  req("total", &R::total), req("file_bytes", &R::file_bytes));
};

// All three lists are defaulted-and-optional, so any shorter positional array
// (the empty one included) reads; an absent list is left out when written.
template <>
struct Declaration<video::mvdance::Formats> {
    using R = video::mvdance::Formats;
    static constexpr auto value =
        record<R>("Formats", opt_dflt("images", &R::images).omit_if_none(),
                  opt_dflt("videos", &R::videos).omit_if_none(), opt_dflt("audios", &R::audios).omit_if_none());
};

template <>
struct Declaration<video::mvdance::Supports> {
    using R = video::mvdance::Supports;
    static constexpr auto value =
        record<R>("Supports", req("face", &R::face), req("generate_audio", &R::generate_audio));
};

template <>
struct Declaration<video::mvdance::Capability> {
    using R = video::mvdance::Capability;
    static constexpr auto value = record<R>(
        "Capability", req("schema_version", &R::schema_version), req("version", &R::version), req("status", &R::status),
        req("seconds", &R::seconds), req("aspect_ratios", &R::aspect_ratios), req("resolutions", &R::resolutions),
        req("defaults", &R::defaults), req("limits", &R::limits), req("formats", &R::formats),
        req("input_requirement", &R::input_requirement), req("supports", &R::supports));
};

}  // namespace quorvane::codec
