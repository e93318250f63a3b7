/*
 * Ties struct members to JSON keys at compile time, so that codec::from_text can read a posted
 * image and codec::to_text can write the status and pending-image replies.
 */
#pragma once
// The bridge's records with their JSON forms; keys in declaration order.
#include <cstdint>
#include <optional>
#include <string>

#include "codec/record.hpp"
#include "editor_bridge/state.hpp"

namespace quorvane::editor_bridge {

// The image the plug-in (or a local client) posts.
struct ImagePayload {
    std::string base64;
    // When the sender leaves a size out, it becomes 0 in the page's event but null in the command
    // queued for the plug-in.
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    std::optional<std::string> mime_type;
};

}  // namespace quorvane::editor_bridge

namespace quorvane::codec {

template <>
struct Declaration<editor_bridge::ImagePayload> {
    using R = editor_bridge::ImagePayload;
    static constexpr auto value = record<R>("ImagePayload", req("base64", &R::base64), opt("width", &R::width),
                                            opt("height", &R::height), opt("mimeType", &R::mime_type));
};

template <>
struct Declaration<editor_bridge::PsServerStatus> {
    using R = editor_bridge::PsServerStatus;
    static constexpr auto value = record<R>("PsServerStatus", req("running", &R::running), req("port", &R::port),
                                            req("ps_connected", &R::ps_connected));
};

template <>
struct Declaration<editor_bridge::PendingImage> {
    using R = editor_bridge::PendingImage;
    // The quoted keys are what the client reads, and their spelling is mixed (mimeType beside
    // created_at), so renaming a member must leave its key unchanged.
    static constexpr auto value =
        record<R>("PendingImage", req("id", &R::id), req("base64", &R::base64), req("width", &R::width),
                  req("height", &R::height), req("mimeType", &R::mime_type), req("created_at", &R::created_at));
};

}  // namespace quorvane::codec
