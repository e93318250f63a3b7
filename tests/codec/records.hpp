#pragma once
// Small record and enum types shared by the codec tests.
#include "codec/record.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::codec::testing {

enum class NetworkMode { System, Direct, Custom };
enum class AiRequestMode { Inherit, Direct };

struct TaskIdPayload {
    std::string task_id;
};

struct TaskError {
    std::string code;
    std::string message;
    std::optional<std::uint16_t> status;
    std::optional<std::string> request_id;
};

struct Widths {
    std::uint8_t u8 = 0;
    std::uint16_t u16 = 0;
    std::uint32_t u32 = 0;
    std::uint64_t u64 = 0;
    std::int32_t i32 = 0;
    std::int64_t i64 = 0;
    double f64 = 0;
    float f32 = 0;
};

struct Policy {
    NetworkMode network_mode = NetworkMode::System;
    AiRequestMode ai_request_mode = AiRequestMode::Inherit;
    std::optional<std::string> custom_proxy_url;
};

// Required, two defaulted, required: one element given fails at position 3.
struct Gapped {
    std::string first;
    std::vector<std::string> second;
    std::string third;
    std::string fourth;
};

struct ImageResponse {
    std::vector<std::string> data;
};

struct Meta {
    std::optional<std::string> title;
    std::vector<std::string> tags;
    std::uint32_t width = 0;
};

struct Patch {
    std::string id;
    std::optional<std::optional<std::string>> label;  // clearable
    std::optional<std::string> note;                  // omitted when none
    Meta meta;
    std::map<std::string, std::int64_t> counts;
    Json extra;
    std::vector<Patch> children;
};

struct Empty {};

}  // namespace quorvane::codec::testing

namespace quorvane::codec {

template <>
struct EnumDeclaration<testing::NetworkMode> {
    static constexpr std::array<std::pair<testing::NetworkMode, std::string_view>, 3> values{{
        {testing::NetworkMode::System, "system"},
        {testing::NetworkMode::Direct, "direct"},
        {testing::NetworkMode::Custom, "custom"},
    }};
};

template <>
struct EnumDeclaration<testing::AiRequestMode> {
    static constexpr std::array<std::pair<testing::AiRequestMode, std::string_view>, 2> values{{
        {testing::AiRequestMode::Inherit, "inherit"},
        {testing::AiRequestMode::Direct, "direct"},
    }};
};

template <>
struct Declaration<testing::TaskIdPayload> {
    using T = testing::TaskIdPayload;
    static constexpr auto value = record<T>("TaskIdPayload", req("task_id", &T::task_id)).closed();
};

template <>
struct Declaration<testing::TaskError> {
    using T = testing::TaskError;
    static constexpr auto value = record<T>("TaskError", req("code", &T::code), req("message", &T::message),
                                            opt("status", &T::status), dflt("requestId", &T::request_id));
};

template <>
struct Declaration<testing::Widths> {
    using T = testing::Widths;
    static constexpr auto value =
        record<T>("Widths", dflt("u8", &T::u8), dflt("u16", &T::u16), dflt("u32", &T::u32), dflt("u64", &T::u64),
                  dflt("i32", &T::i32), dflt("i64", &T::i64), dflt("f64", &T::f64), dflt("f32", &T::f32));
};

template <>
struct Declaration<testing::Policy> {
    using T = testing::Policy;
    static constexpr auto value =
        record<T>("RuntimeNetworkPolicy", dflt("networkMode", &T::network_mode),
                  dflt("aiRequestMode", &T::ai_request_mode, [] { return testing::AiRequestMode::Direct; }),
                  opt("customProxyUrl", &T::custom_proxy_url));
};

template <>
struct Declaration<testing::Gapped> {
    using T = testing::Gapped;
    static constexpr auto value = record<T>("Gapped", req("first", &T::first), dflt("second", &T::second),
                                            dflt("third", &T::third), req("fourth", &T::fourth));
};

template <>
struct Declaration<testing::ImageResponse> {
    using T = testing::ImageResponse;
    static constexpr auto value = record<T>("ImageResponse", req("data", &T::data));
};

template <>
struct Declaration<testing::Meta> {
    using T = testing::Meta;
    static constexpr auto value = record<T>("Meta", opt("title", &T::title), dflt("tags", &T::tags),
                                            dflt("width", &T::width, [] { return std::uint32_t{1920}; }));
};

template <>
struct Declaration<testing::Patch> {
    using T = testing::Patch;
    static constexpr auto value =
        record<T>("Patch", req("id", &T::id), clearable("label", &T::label),
                  opt("note", &T::note).omit_if_none(), dflt("meta", &T::meta), dflt("counts", &T::counts),
                  dflt("extra", &T::extra), dflt("children", &T::children));
};

template <>
struct Declaration<testing::Empty> {
    static constexpr auto value = record<testing::Empty>("Empty");
};

}  // namespace quorvane::codec
