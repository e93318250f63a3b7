#include "ai/text_stream/answer_text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>

#include <sys/mman.h>

namespace quorvane::ai {

namespace {

// From this size on the text has a mapping of its own: growing it then
// moves page tables, not bytes.
constexpr std::size_t kMappedFrom = std::size_t{1} << 20;
constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Asks for the whole 2 MiB pages inside the mapping to be backed by huge
// pages: where a page fault is dear (virtual machines), one fault per 2 MiB
// instead of per 4 KiB is most of the cost of a long answer. Only a hint.
void prefer_huge_pages(char* data, std::size_t size) {
    const auto at = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t start = (at + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t end = (at + size) & ~(kHugePage - 1);
    if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

}  // namespace

AnswerText::~AnswerText() {
    if (mapped_) {
        ::munmap(data_, capacity_);
    } else {
        std::free(data_);
    }
}

void AnswerText::grow(std::size_t extra) {
    constexpr std::size_t kFirstRoom = 256;
    std::size_t capacity = std::max({size_ + extra, capacity_ * 2, kFirstRoom});
    if (capacity < kMappedFrom) {
        void* grown = std::realloc(data_, capacity);
        if (grown == nullptr) throw std::bad_alloc();
        data_ = static_cast<char*>(grown);
        capacity_ = capacity;
        return;
    }
    capacity = (capacity + kHugePage - 1) & ~(kHugePage - 1);
    void* grown = mapped_ ? ::mremap(data_, capacity_, capacity, MREMAP_MAYMOVE) : MAP_FAILED;
    const bool moved = grown != MAP_FAILED;
    // A fresh mapping first, or where the old one cannot be remapped (some
    // tools refuse to): the text is then copied over once.
    if (!moved) grown = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (grown == MAP_FAILED) throw std::bad_alloc();
    // The hint comes before the text is copied over, or the copy has
    // faulted its pages in one by one already.
    prefer_huge_pages(static_cast<char*>(grown), capacity);
    if (!moved) {
        // Before the first growth there is no text to copy: data_ is null
        // then, and memcpy from null is undefined whatever the size.
        if (size_ > 0) std::memcpy(grown, data_, size_);
        if (mapped_) {
            ::munmap(data_, capacity_);
        } else {
            std::free(data_);
        }
        mapped_ = true;
    }
    data_ = static_cast<char*>(grown);
    capacity_ = capacity;
}

}  // namespace quorvane::ai
