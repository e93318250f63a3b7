#include "base/memory_budget.hpp"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>

namespace quorvane::base {
namespace {

struct Budget {
    std::mutex mutex;
    std::condition_variable freed;
    std::uint64_t held = 0;
};

Budget& budget() {
    static Budget shared;
    return shared;
}

void give_back(std::uint64_t bytes) {
    if (bytes == 0) return;
    Budget& b = budget();
    {
        std::lock_guard lock(b.mutex);
        b.held -= bytes;
    }
    b.freed.notify_all();
}

}  // namespace

std::uint64_t memory_budget_bytes() {
    static const std::uint64_t bytes = [] {
        constexpr std::uint64_t kDefault = std::uint64_t{1} << 30;
        const long pages = ::sysconf(_SC_PHYS_PAGES);
        const long page_size = ::sysconf(_SC_PAGE_SIZE);
        if (pages <= 0 || page_size <= 0) return kDefault;
        return std::min(kDefault, std::uint64_t(pages) * std::uint64_t(page_size) / 4);
    }();
    return bytes;
}

std::uint64_t memory_budget_held() {
    Budget& b = budget();
    std::lock_guard lock(b.mutex);
    return b.held;
}

std::string memory_refusal(std::string_view what, std::uint64_t bytes) {
    return std::string(what) + " needs " + std::to_string(bytes) + " bytes, more than the memory budget of " +
           std::to_string(memory_budget_bytes()) + " bytes";
}

MemoryShare& MemoryShare::operator=(MemoryShare&& other) noexcept {
    if (this != &other) {
        give_back(bytes_);
        bytes_ = other.bytes_;
        other.bytes_ = 0;
    }
    return *this;
}

MemoryShare::~MemoryShare() {
    give_back(bytes_);
}

bool MemoryShare::try_grow_to(std::uint64_t bytes) {
    if (bytes <= bytes_) return true;
    Budget& b = budget();
    std::lock_guard lock(b.mutex);
    if (b.held + (bytes - bytes_) > memory_budget_bytes()) return false;
    b.held += bytes - bytes_;
    bytes_ = bytes;
    return true;
}

void MemoryShare::shrink_to(std::uint64_t bytes) {
    if (bytes >= bytes_) return;
    const std::uint64_t freed = bytes_ - bytes;
    bytes_ = bytes;
    give_back(freed);
}

Result<MemoryShare> reserve_memory(std::uint64_t bytes, std::string_view what) {
    const std::uint64_t limit = memory_budget_bytes();
    if (bytes > limit) return fail(memory_refusal(what, bytes));
    Budget& b = budget();
    std::unique_lock lock(b.mutex);
    b.freed.wait(lock, [&] { return b.held + bytes <= limit; });
    b.held += bytes;
    return MemoryShare(bytes);
}

std::optional<MemoryShare> try_reserve_memory(std::uint64_t bytes) {
    Budget& b = budget();
    std::lock_guard lock(b.mutex);
    if (b.held + bytes > memory_budget_bytes()) return std::nullopt;
    b.held += bytes;
    return MemoryShare(bytes);
}

}  // namespace quorvane::base
