/*
 * Keeps three nesting counters per thread and checks them when a blocking call or an unbounded
 * wait is declared. The scope objects raise a counter when built and lower it when destroyed; the
 * two declaring classes only test at construction and hold nothing. A violation with checks on
 * prints its reason and stack to stderr and aborts.
 */
#include "base/blocking.hpp"

#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace quorvane::base {
namespace {

thread_local BlockingMarks t_marks;

// -1 until read from the environment.
std::atomic<int> g_checks{-1};

void write_to_stderr(const char* text) {
    [[maybe_unused]] auto written = ::write(STDERR_FILENO, text, std::strlen(text));
}

[[noreturn]] void fail_blocked(const char* what, const char* where = "blocking call where nothing may block: ") {
    write_to_stderr(where);
    write_to_stderr(what);
    write_to_stderr("\n");
    void* frames[64];
    const int count = ::backtrace(frames, 64);
    ::backtrace_symbols_fd(frames, count, STDERR_FILENO);
    std::abort();
}

}  // namespace

bool blocking_checks_on() {
    int on = g_checks.load(std::memory_order_relaxed);
    if (on < 0) {
        const char* value = std::getenv(kBlockingChecksVariable);
        // Only the exact text 1 turns checks on; unset or any other value stores 0, so the
        // environment is not read again.
        on = value != nullptr && std::strcmp(value, "1") == 0 ? 1 : 0;
        g_checks.store(on, std::memory_order_relaxed);
    }
    return on == 1;
}

void set_blocking_checks(bool on) {
    g_checks.store(on ? 1 : 0, std::memory_order_relaxed);
}

bool blocking_disallowed() {
    // One allowance lifts any depth of prohibition: disallowed 2 with allowed 1 gives false, and
    // true returns once allowed is back to 0.
    return t_marks.disallowed > 0 && t_marks.allowed == 0;
}

bool unbounded_waits_disallowed() {
    return t_marks.deadlines_required > 0 && t_marks.allowed == 0;
}

ScopedBlockingCall::ScopedBlockingCall(const char* what) {
    if (blocking_disallowed() && blocking_checks_on()) fail_blocked(what);
}

ScopedRequireDeadlines::ScopedRequireDeadlines() {
    ++t_marks.deadlines_required;
}
ScopedRequireDeadlines::~ScopedRequireDeadlines() {
    --t_marks.deadlines_required;
}

ScopedUnboundedWait::ScopedUnboundedWait(const char* what) {
    if (unbounded_waits_disallowed() && blocking_checks_on())
        fail_blocked(what, "wait without a deadline where every wait must end: ");
}

ScopedDisallowBlocking::ScopedDisallowBlocking() {
    ++t_marks.disallowed;
}
ScopedDisallowBlocking::~ScopedDisallowBlocking() {
    --t_marks.disallowed;
}

ScopedAllowBlocking::ScopedAllowBlocking([[maybe_unused]] const char* why) {
    ++t_marks.allowed;
}
ScopedAllowBlocking::~ScopedAllowBlocking() {
    --t_marks.allowed;
}

// The old counters come back so the caller can restore them; a scope must be destroyed under the
// marks it raised.
BlockingMarks exchange_blocking_marks(BlockingMarks marks) {
    return std::exchange(t_marks, marks);
}

}  // namespace quorvane::base
