/*
 * Declares plain value types and then tells the codec, through specialisations of EnumDeclaration
 * and Declaration, how they look as JSON. The structs carry C++ members and their initial values;
 * the specialisations carry the written names, the order of the fields and what happens when one
 * is absent. That order is the order of keys in written text and also the position of a field when
 * a record is read from an array. The specialisations reopen quorvane::codec because a template
 * can be specialised only in a namespace that encloses it, and they must stand before code that
 * would instantiate them.
 */
#pragma once
// Small record and enum types shared by the codec tests.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "codec/record.hpp"

namespace quorvane::codec::testing {

enum class NetworkMode { System, Direct, Custom };
enum class AiRequestMode { Inherit, Direct };

struct TaskIdPayload {
    std::string task_id;
};

// Tests build this by position, code, message, status, request id, so a change in member order
// changes what they fill in.
struct TaskError {
    std::string code;
    std::string message;
    std::optional<std::uint16_t> status;
    std::optional<std::string> request_id;
};

// One member for each number width under test. The limits test fills it by position, from 255 for
// u8 to 0.1f for f32, so the order here must stay in step with that list.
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
    // A Policy made in C++ starts with Inherit, but one read from "{}" gets Direct, because the
    // declaration below supplies its own default for the missing key.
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
    // Zero is the value for a Meta made in C++; a Meta read without "width" gets 1920 from its
    // declaration.
    std::uint32_t width = 0;
};

struct Patch {
    std::string id;
    // The two levels keep three states apart: outer empty means the key is not written, outer set
    // with inner empty is written as null, and both set is written as the string.
    std::optional<std::optional<std::string>> label;  // clearable
    std::optional<std::string> note;                  // defaulted, omitted when none
    Meta meta;
    std::map<std::string, std::int64_t> counts;
    Json extra;
    // A vector of the type being defined is allowed since C++17, as long as Patch is complete
    // before a member of the vector is used.
    std::vector<Patch> children;
};

struct Empty {};

// Positions 10 to 12 and 29 are defaulted, each followed by required ones.
struct Wide {
    std::string f0;
    std::string f1;
    std::string f2;
    std::string f3;
    std::string f4;
    std::string f5;
    std::string f6;
    std::string f7;
    std::string f8;
    std::string f9;
    std::string f10;
    std::string f11;
    std::string f12;
    std::string f13;
    std::string f14;
    std::string f15;
    std::string f16;
    std::string f17;
    std::string f18;
    std::string f19;
    std::string f20;
    std::string f21;
    std::string f22;
    std::string f23;
    std::string f24;
    std::string f25;
    std::string f26;
    std::string f27;
    std::string f28;
    std::string f29;
    std::string f30;
    std::string f31;
};

}  // namespace quorvane::codec::testing

namespace quorvane::codec {

template <>
struct EnumDeclaration<testing::NetworkMode> {
    // The size is spelled out, so it must grow with the enum. A size larger than the list would
    // still compile and add an entry of System with an empty name.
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
    // The key "requestId" differs from the member name request_id. An empty status and an empty
    // request id are both written as null, not left out.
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
    // The record's name is not the C++ type's name. The lambda has no captures, so it can be part
    // of a constexpr value; it makes "{}" read as networkMode "system", aiRequestMode "direct" and
    // customProxyUrl null.
    static constexpr auto value =
        record<T>("RuntimeNetworkPolicy", dflt("networkMode", &T::network_mode),
                  dflt("aiRequestMode", &T::ai_request_mode, [] { return testing::AiRequestMode::Direct; }),
                  opt("customProxyUrl", &T::custom_proxy_url));
};

template <>
struct Declaration<testing::Gapped> {
    using T = testing::Gapped;
    // Counting from zero, an array with one element fills "first"; positions 1 and 2 fall back to
    // their defaults, and "fourth" at position 3 has neither an element nor a default.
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
    // Leaving out an empty value is asked for on "note" alone, while an empty "title" in Meta is
    // still written as null. "children" leads back to this same declaration, so nested patches
    // follow the same rules.
    static constexpr auto value = record<T>(
        "Patch", req("id", &T::id), clearable("label", &T::label), opt_dflt("note", &T::note).omit_if_none(),
        dflt("meta", &T::meta), dflt("counts", &T::counts), dflt("extra", &T::extra), dflt("children", &T::children));
};

template <>
struct Declaration<testing::Wide> {
    using T = testing::Wide;
    // The number in a key is its position counted from zero. The members share one type, so a key
    // paired with the wrong member would still compile.
    static constexpr auto value = record<T>(
        "Wide", req("f0", &T::f0), req("f1", &T::f1), req("f2", &T::f2), req("f3", &T::f3), req("f4", &T::f4),
        req("f5", &T::f5), req("f6", &T::f6), req("f7", &T::f7), req("f8", &T::f8), req("f9", &T::f9),
        dflt("f10", &T::f10), dflt("f11", &T::f11), dflt("f12", &T::f12), req("f13", &T::f13), req("f14", &T::f14),
        req("f15", &T::f15), req("f16", &T::f16), req("f17", &T::f17), req("f18", &T::f18), req("f19", &T::f19),
        req("f20", &T::f20), req("f21", &T::f21), req("f22", &T::f22), req("f23", &T::f23), req("f24", &T::f24),
        req("f25", &T::f25), req("f26", &T::f26), req("f27", &T::f27), req("f28", &T::f28), dflt("f29", &T::f29),
        req("f30", &T::f30), req("f31", &T::f31));
};

template <>
struct Declaration<testing::Empty> {
    static constexpr auto value = record<testing::Empty>("Empty");
};

}  // namespace quorvane::codec
