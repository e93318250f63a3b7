#include "ai/text_stream/answer_text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>

#include <sys/mman.h>

namespace quorvane::ai {

namespace {

// Asks for the whole 2 MiB pages inside a large block to be backed by huge
// pages: where a page fault is dear (virtual machines), one fault per 2 MiB
// instead of per 4 KiB is most of the cost of a long answer. Only a hint; a
// block moved by remapping keeps it for the pages it had.
void prefer_huge_pages(const char* data, std::size_t size) {
    constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
    const auto start = (reinterpret_cast<std::uintptr_t>(data) + kHugePage - 1) & ~(kHugePage - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHugePage - 1);
    if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

}  // namespace

AnswerText::~AnswerText() {
    std::free(data_);
}

void AnswerText::grow(std::size_t extra) {
    constexpr std::size_t kFirstRoom = 256;
    const std::size_t capacity = std::max({size_ + extra, capacity_ * 2, kFirstRoom});
    void* grown = std::realloc(data_, capacity);
    if (grown == nullptr) throw std::bad_alloc();
    data_ = static_cast<char*>(grown);
    capacity_ = capacity;
    prefer_huge_pages(data_, capacity_);
}

}  // namespace quorvane::ai
