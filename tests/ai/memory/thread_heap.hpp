#pragma once
// Heap bytes held by the calling thread, counted by this binary's own
// operator new and delete: a measure of copies that does not depend on the
// machine's speed or on what other threads (the fake server) hold.
#include <cstddef>

namespace quorvane::test {

// The most bytes this thread held at once since the scope began, beyond what
// it held at its start.
class ThreadHeapPeak {
public:
    ThreadHeapPeak();
    std::size_t bytes() const;

private:
    std::size_t start_;
};

}  // namespace quorvane::test
