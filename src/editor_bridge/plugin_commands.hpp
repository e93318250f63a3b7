#pragma once
// The studio's side of the exchange with the plug-in: a command is queued
// under a fresh request id and its answer looked up every 500 ms, at most
// 180 times (90 s), while the plug-in polls the bridge.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/memory_budget.hpp"
#include "base/result.hpp"
#include "codec/value.hpp"
#include "editor_bridge/state.hpp"
#include "image/codecs.hpp"

namespace quorvane::editor_bridge {

inline constexpr std::chrono::milliseconds kLookupInterval{500};
inline constexpr int kMaxLookups = 180;

// Waits between two look-ups; false when nobody can receive the answer any
// more (the server that carried the request has stopped). Tests pass one
// that returns at once.
using Sleeper = std::function<bool(std::chrono::milliseconds)>;
bool real_sleep(std::chrono::milliseconds interval);

inline constexpr std::string_view kRequestStopped = "Request stopped: the app is stopping";

// The plug-in's answer to `command` (the whole body it posted), or
// "No Photoshop client connected" / "Request timeout" / kRequestStopped.
[[nodiscard]] base::Result<codec::Json> send_command_to_ps(PsBridgeState& state, codec::Json command,
                                                           const Sleeper& sleep = real_sleep);
// The same for a command sent in by a request: its hold stays with it while
// it is queued, and the answer comes with the hold of the request that
// posted it.
[[nodiscard]] base::Result<HeldJson> send_held_command_to_ps(PsBridgeState& state, HeldJson command,
                                                             const Sleeper& sleep);

// The MIME type the bridge tells the plug-in for a format identified from
// the content; a HEIF container is AVIF only under an AVIF brand.
std::string_view image_mime_type_for_format(image::ImageFormat format, std::span<const std::uint8_t> bytes);

struct PreparedImage {
    std::vector<std::uint8_t> bytes;
    // The bytes' room in the memory budget, taken before they are read.
    base::MemoryShare share;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string mime_type;
};

// What an image sent to the plug-in is named in the budget's refusals.
inline constexpr std::string_view kSendImageWhat = "an image sent to Photoshop";

// A data URL ("data:image..."), a file URL ("file://...") or a file path.
// Refused in the budget's words when the budget has no room now for its
// bytes, or could never hold them beside their Base64 text: sent, that room
// is held until the plug-in takes the command, so it is never waited for.
[[nodiscard]] base::Result<PreparedImage> prepare_ps_image(std::string_view image_path);

// The file a file URL names, once percent-decoded: without "file://" and
// its leading "/"; a path without a drive letter gets its root back.
std::string file_url_path(std::string_view decoded_url);

[[nodiscard]] base::Status send_image_to_photoshop(PsBridgeState& state, std::string_view image_path,
                                                   const Sleeper& sleep = real_sleep);
// "getSelection" or "getSelectionImage".
[[nodiscard]] base::Result<codec::Json> request_selection(PsBridgeState& state, std::string_view type,
                                                          const Sleeper& sleep = real_sleep);

// How the bridge's log lines show an optional JSON member: None, or
// Some(String("x")), Some(Number(5)), ...
std::string debug_member(const codec::Json& body, std::string_view key);

}  // namespace quorvane::editor_bridge
