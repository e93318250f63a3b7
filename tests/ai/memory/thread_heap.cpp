/*
 * Replaces this binary's global operator new and delete with malloc-based forms that count, for
 * each thread, the bytes it holds and the peak of that count. Allocations pass through counted and
 * frees through release. A ThreadHeapPeak restarts its thread's peak on construction and later
 * reads the rise, so a second one built on the same thread resets what the first reads.
 */
#include "thread_heap.hpp"

#include <malloc.h>

#include <cstdlib>
#include <new>

namespace {

// Plain thread-locals: no constructor, so reaching them never allocates.
thread_local std::size_t t_held = 0;
thread_local std::size_t t_peak = 0;

void* counted(void* p) {
    if (p == nullptr) throw std::bad_alloc();
    // The usable size, not the requested one, is added, because release can ask for the same
    // figure from the pointer alone.
    t_held += ::malloc_usable_size(p);
    if (t_held > t_peak) t_peak = t_held;
    return p;
}

void release(void* p) noexcept {
    if (p == nullptr) return;
    // A block freed by another thread than its own makes that count too low,
    // which only lowers the peak; the paths measured here stay on one thread.
    const std::size_t size = ::malloc_usable_size(p);
    // Stops at zero, since the unsigned count would otherwise wrap to a huge value.
    t_held = t_held >= size ? t_held - size : 0;
    std::free(p);
}

void* aligned(std::size_t size, std::align_val_t align) {
    const auto a = static_cast<std::size_t>(align);
    // Rounds the size up to a multiple of the alignment: 20 bytes at 16 become 32.
    return std::aligned_alloc(a, (size + a - 1) / a * a);
}

}  // namespace

void* operator new(std::size_t size) {
    return counted(std::malloc(size == 0 ? 1 : size));
}
void* operator new[](std::size_t size) {
    return counted(std::malloc(size == 0 ? 1 : size));
}
void* operator new(std::size_t size, std::align_val_t align) {
    return counted(aligned(size == 0 ? 1 : size, align));
}
void* operator new[](std::size_t size, std::align_val_t align) {
    return counted(aligned(size == 0 ? 1 : size, align));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p != nullptr) counted(p);
    return p;
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return operator new(size, std::nothrow);
}
void operator delete(void* p) noexcept {
    release(p);
}
void operator delete[](void* p) noexcept {
    release(p);
}
void operator delete(void* p, std::size_t) noexcept {
    release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    release(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    release(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    release(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    release(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    release(p);
}

namespace quorvane::test {

ThreadHeapPeak::ThreadHeapPeak() : start_(t_held) {
    t_peak = t_held;
}

std::size_t ThreadHeapPeak::bytes() const {
    return t_peak - start_;
}

}  // namespace quorvane::test
