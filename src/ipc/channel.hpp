#pragma once
// A page's channel, passed as a command argument ("__CHANNEL__:<number>") and
// bound to the window that made the call: messages sent on it reach that
// page only.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "shell/shell.hpp"

namespace quorvane::ipc {

class Channel {
public:
    Channel(shell::Shell& shell, std::string window_label, std::uint32_t id)
        : shell_(&shell), window_label_(std::move(window_label)), id_(id) {}

    // A generic value, or Payload::json_text for a record's own member order.
    [[nodiscard]] base::Status send(const shell::Payload& message) const {
        return shell_->send_channel_message(window_label_, id_, message);
    }
    std::uint32_t id() const { return id_; }
    const std::string& window_label() const { return window_label_; }

private:
    shell::Shell* shell_;
    std::string window_label_;
    std::uint32_t id_;
};

inline constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

// The number of a "__CHANNEL__:<digits>" text, if it is one.
std::optional<std::uint32_t> parse_channel_id(std::string_view text);

}  // namespace quorvane::ipc
