/*
 * Counts a tree's bytes against the memory budget in one growing share, and tells a refusal for
 * want of memory from a fault in the text.
 */
#include "codec/counted_tree.hpp"

#include <algorithm>
#include <chrono>

namespace quorvane::codec {

namespace {

// A share grows in steps at least this large, so a tree of many small kept
// values asks the budget seldom.
constexpr std::uint64_t kTreeShareStep = std::uint64_t{64} << 10;

}  // namespace

bool is_tree_refusal(const CodecError& error) {
    return !error.position && error.message.starts_with(kParsedTree);
}

namespace detail {

bool TreeShare::take(std::uint64_t bytes) {
    const std::uint64_t need = used_ + bytes;
    if (need <= share_.bytes()) {
        used_ = need;
        return true;
    }
    // With a full 64 KiB share and a need of 70 KiB, 96 KiB is tried first, then the bare 70.
    const std::uint64_t ahead = std::max({need, share_.bytes() + share_.bytes() / 2, kTreeShareStep});
    for (const std::uint64_t target : {ahead, need}) {
        if (share_.bytes() == 0) {
            if (auto share = base::try_reserve_memory(target)) {
                share_ = std::move(*share);
                used_ = need;
                return true;
            }
        } else if (share_.try_grow_to(target)) {
            used_ = need;
            return true;
        }
    }
    // The refused bytes stay counted, because error() compares this total with the whole budget to
    // tell a tree that can never fit from one without room now.
    used_ = need;
    refused_ = true;
    return false;
}

CodecError TreeShare::error() const {
    if (used_ > base::memory_budget_bytes()) return CodecError{base::memory_refusal(kParsedTree, used_), std::nullopt};
    return CodecError{base::memory_not_found(kParsedTree, used_, std::chrono::seconds(0)), std::nullopt};
}

}  // namespace detail
}  // namespace quorvane::codec
