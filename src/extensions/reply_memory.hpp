#pragma once
// The memory an extension's reply takes, counted in the memory budget: its
// bytes as the child writes them, and the tree its parse builds, taken from
// a scan of the reply before the parse. A reply the budget has no room for
// is refused in the budget's words instead of being held or built.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/counted_bytes.hpp"
#include "base/memory_budget.hpp"
#include "base/result.hpp"

namespace quorvane::extensions {

inline constexpr std::string_view kReplyMemoryName = "an extension's reply";

class ReplyMemory {
public:
    explicit ReplyMemory(std::stop_token stop = {});
    ReplyMemory(const ReplyMemory&) = delete;
    ReplyMemory& operator=(const ReplyMemory&) = delete;

    // For RunOptions::stdout_room: the output counted as the runner keeps it
    // (with the text copy made of it); false ends the run and refusal() says why.
    std::function<bool(std::size_t bytes)> room();
    const std::optional<std::string>& refusal() const { return refusal_; }

    // Room for the tree a parse of `reply` builds, beside `text_bytes` of
    // text (what room() counted, when it counted more). Held until this ends.
    [[nodiscard]] base::Status count_tree(std::string_view reply, std::uint64_t text_bytes);

private:
    base::CountedBytes output_;
    base::MemoryShare share_;
    std::stop_token stop_;
    std::optional<std::string> refusal_;
};

}  // namespace quorvane::extensions
