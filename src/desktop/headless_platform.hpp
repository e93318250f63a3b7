#pragma once
// What the machine under the headless shell answers: its monitors, whether a
// default window icon exists, and whether it refuses an operation. Without
// one the shell answers from its options; tests implement this interface to
// script a platform that refuses or changes.
#include <optional>
#include <string>
#include <string_view>

#include "shell/types.hpp"

namespace quorvane::desktop {

class HeadlessPlatform {
public:
    virtual ~HeadlessPlatform() = default;
    // The error with which the platform refuses an operation (named by its
    // operation-log text, e.g. "window main: show"), or none.
    virtual std::optional<std::string> refusal(std::string_view operation) const = 0;
    // The monitor the windows are on; none falls back to the primary one.
    virtual std::optional<shell::Monitor> current_monitor() const = 0;
    virtual std::optional<shell::Monitor> primary_monitor() const = 0;
    virtual bool has_default_window_icon() const = 0;
};

}  // namespace quorvane::desktop
