#pragma once
// The share of the memory budget a tree parsed from outside text takes before
// it is built. A caller that reads a service's answer already holds the
// answer's share, so the tree's is taken only from room the budget has now:
// a share that holds memory never waits to grow. A tree that finds no room,
// or could never fit, is refused in the budget's own words.
#include <cstdint>

#include "base/memory_budget.hpp"
#include "codec/error.hpp"
#include "codec/json.hpp"

namespace quorvane::codec {

// Names the tree in a refusal.
inline constexpr std::string_view kParsedTree = "the tree parsed from a JSON text";

// parse_json of outside text (a service's answer, a child's output, a peer's
// message): the same value and error texts, with the tree counted before it
// is built (see parse_json_kept). With `tree` set, the share is left there
// for the caller to hold while it holds the tree, else given back when the
// parse returns.
Result<Json> parse_json_counted(std::string_view text, base::MemoryShare* tree = nullptr);

// Whether a parse failed for want of memory rather than for its text.
bool is_tree_refusal(const CodecError& error);

namespace detail {

// The share one parse takes as it goes. Handed to `keep` when the parse
// succeeds and `keep` is set (the caller holds it while the tree lives),
// given back otherwise.
class TreeShare {
public:
    explicit TreeShare(base::MemoryShare* keep) : keep_(keep) {}
    TreeShare(const TreeShare&) = delete;
    TreeShare& operator=(const TreeShare&) = delete;

    // Counts `bytes` more before they are built; false with error() when
    // the budget has no room for them.
    [[nodiscard]] bool take(std::uint64_t bytes);
    CodecError error() const;
    void hand_over() {
        if (keep_ != nullptr) *keep_ = std::move(share_);
    }

private:
    base::MemoryShare* keep_;
    base::MemoryShare share_;
    std::uint64_t used_ = 0;
    bool refused_ = false;
};

}  // namespace detail
}  // namespace quorvane::codec
