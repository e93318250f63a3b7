#pragma once
// What the shell's own commands share: the call, the reply and the readers of
// their arguments. Internal to the shell layer.
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/memory_budget.hpp"
#include "base/result.hpp"
#include "desktop/headless_shell.hpp"

namespace quorvane::desktop {

// An answer written as JSON text already: one too large to build as a tree
// first. Its text holds `share` of the memory budget until it is written.
struct WrittenAnswer {
    explicit WrittenAnswer(std::string text, base::MemoryShare counted)
        : json(std::move(text)), share(std::make_shared<base::MemoryShare>(std::move(counted))) {}
    std::string json;
    // A reply may be copied; the answer made from it takes the share over.
    std::shared_ptr<base::MemoryShare> share;
};

using Reply = base::Result<std::variant<codec::Json, WrittenAnswer>>;

struct PluginCall {
    HeadlessShell& shell;
    const codec::Json& args;
    const std::string& window_label;
    const std::optional<std::vector<std::uint8_t>>& raw_body;
};

struct PluginCommand {
    std::string_view name;  // "window|show"
    Reply (*run)(const PluginCall&);
    // Looks at a path the page named (a stat, a walk, an open): run off the
    // thread that delivers calls, so a share that stalls holds only this call.
    bool files = false;
    // Waits, bounded, for room in the memory budget: run where that wait
    // holds no sequence of calls.
    bool waits_for_memory = false;
    // Waits for the user (a dialog): on a sequence of its own, so an open
    // dialog holds only the dialogs after it, never the window work.
    bool asks_user = false;
};

// The commands of each group, in their own files.
std::span<const PluginCommand> window_plugin_commands();
std::span<const PluginCommand> menu_plugin_commands();
std::span<const PluginCommand> image_plugin_commands();

// Argument readers: a missing or mistyped key is "missing required key K" /
// "invalid type for key K".
const codec::Json* arg(const codec::Json& args, std::string_view key);
[[nodiscard]] base::Result<std::string> text_arg(const codec::Json& args, std::string_view key);
[[nodiscard]] base::Result<bool> bool_arg(const codec::Json& args, std::string_view key);
[[nodiscard]] base::Result<double> number_arg(const codec::Json& args, std::string_view key);
[[nodiscard]] base::Result<ResourceId> rid_arg(const codec::Json& args, std::string_view key = "rid");
std::string missing_key(std::string_view key);
std::string invalid_type(std::string_view key);

Reply from_status(const base::Status& status);

}  // namespace quorvane::desktop
