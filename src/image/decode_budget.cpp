#include "image/decode_budget.hpp"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

namespace quorvane::image {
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

std::uint64_t decode_budget_bytes() {
    static const std::uint64_t bytes = [] {
        constexpr std::uint64_t kDefault = std::uint64_t{1} << 30;
        const long pages = ::sysconf(_SC_PHYS_PAGES);
        const long page_size = ::sysconf(_SC_PAGE_SIZE);
        if (pages <= 0 || page_size <= 0) return kDefault;
        return std::min(kDefault, std::uint64_t(pages) * std::uint64_t(page_size) / 4);
    }();
    return bytes;
}

DecodeTicket& DecodeTicket::operator=(DecodeTicket&& other) noexcept {
    if (this != &other) {
        give_back(bytes_);
        bytes_ = other.bytes_;
        other.bytes_ = 0;
    }
    return *this;
}

DecodeTicket::~DecodeTicket() {
    give_back(bytes_);
}

base::Result<DecodeTicket> reserve_decode(std::uint64_t bytes) {
    const std::uint64_t limit = decode_budget_bytes();
    if (bytes > limit) {
        return std::unexpected(
            fmt::format("image needs {} bytes decoded, more than the decoding budget of {} bytes", bytes, limit));
    }
    Budget& b = budget();
    std::unique_lock lock(b.mutex);
    b.freed.wait(lock, [&] { return b.held + bytes <= limit; });
    b.held += bytes;
    return DecodeTicket(bytes);
}

}  // namespace quorvane::image
