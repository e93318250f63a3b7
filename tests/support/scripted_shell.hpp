/*
 * Lets a test change what the platform under a headless shell answers while that shell is in use.
 * ScriptedShell builds one ScriptedPlatform from its options, passes it to HeadlessShell through
 * those options and keeps a second pointer to it. Its setters therefore change the very object the
 * base class was given. One mutex in the platform covers all the scripted state, so setters and
 * queries may run on different threads.
 */
#pragma once
// A headless shell on a platform the test scripts: operations it refuses,
// the monitors it reports and whether it has a default window icon.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/headless_shell.hpp"

namespace quorvane::test_support {

class ScriptedPlatform final : public desktop::HeadlessPlatform {
public:
    // Both monitors start as the one primary monitor of the options; set_monitors can make them
    // differ.
    explicit ScriptedPlatform(const desktop::HeadlessShell::Options& options)
        : current_(options.primary_monitor),
          primary_(options.primary_monitor),
          default_window_icon_(options.default_window_icon) {}

    // Makes the operation with this log text fail with `error` until cleared
    // (empty error), e.g. fail_operation("window main: show", "denied").
    void fail_operation(std::string operation, std::string error) {
        std::lock_guard lock(mutex_);
        if (error.empty()) {
            failures_.erase(operation);
            return;
        }
        // A second failure for the same operation replaces the first text.
        failures_[std::move(operation)] = std::move(error);
    }
    void set_monitors(std::optional<shell::Monitor> current, std::optional<shell::Monitor> primary) {
        std::lock_guard lock(mutex_);
        // An empty optional makes the matching query report no monitor.
        current_ = current;
        primary_ = primary;
    }
    void set_default_window_icon(bool present) {
        std::lock_guard lock(mutex_);
        default_window_icon_ = present;
    }

    std::optional<std::string> refusal(std::string_view operation) const override {
        std::lock_guard lock(mutex_);
        // Only the whole log text matches: a failure set for "window main: show" does not touch
        // "window main: hide".
        auto found = failures_.find(operation);
        if (found == failures_.end()) return std::nullopt;
        return found->second;
    }
    std::optional<shell::Monitor> current_monitor() const override {
        std::lock_guard lock(mutex_);
        return current_;
    }
    std::optional<shell::Monitor> primary_monitor() const override {
        std::lock_guard lock(mutex_);
        return primary_;
    }
    bool has_default_window_icon() const override {
        std::lock_guard lock(mutex_);
        return default_window_icon_;
    }

private:
    mutable std::mutex mutex_;
    // The transparent comparison lets refusal look up a string_view without building a string.
    std::map<std::string, std::string, std::less<>> failures_;
    std::optional<shell::Monitor> current_;
    std::optional<shell::Monitor> primary_;
    bool default_window_icon_;
};

class ScriptedShell : public desktop::HeadlessShell {
public:
    ScriptedShell() : ScriptedShell(Options{}) {}
    // The new platform takes the place of whatever platform the caller's options carried.
    explicit ScriptedShell(const Options& options)
        : ScriptedShell(std::make_shared<ScriptedPlatform>(options), options) {}

    void fail_operation(std::string operation, std::string error) {
        platform_->fail_operation(std::move(operation), std::move(error));
    }
    void set_monitors(std::optional<shell::Monitor> current, std::optional<shell::Monitor> primary) {
        platform_->set_monitors(current, primary);
    }
    void set_default_window_icon(bool present) { platform_->set_default_window_icon(present); }

private:
    // The base is built before platform_, so the pointer is copied for it first and moved into the
    // member only afterwards. Moving it into the base's options would leave platform_ null and
    // break every setter.
    ScriptedShell(std::shared_ptr<ScriptedPlatform> platform, Options options)
        : HeadlessShell(with_platform(std::move(options), platform)), platform_(std::move(platform)) {}
    static Options with_platform(Options options, std::shared_ptr<desktop::HeadlessPlatform> platform) {
        options.platform = std::move(platform);
        return options;
    }

    std::shared_ptr<ScriptedPlatform> platform_;
};

}  // namespace quorvane::test_support
