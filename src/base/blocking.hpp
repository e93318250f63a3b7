#pragma once
// Blocking, declared and checked. A call that may block its thread (a file
// system, SQLite, a child, a condition variable) says so with a
// `ScopedBlockingCall`; a thread that must never block (a carrier while it
// runs a fiber, the thread that delivers calls) says so with a
// `ScopedDisallowBlocking`. When checks are on (every test run, through
// QUORVANE_CHECK_BLOCKING=1, which children inherit) a blocking call where
// none may happen prints what blocked and its stack and aborts, so the test
// that took the path fails at once. Off, a declaration costs a thread-local
// read.
#include <functional>

namespace quorvane::base {

// The environment variable that turns the checks on.
inline constexpr const char* kBlockingChecksVariable = "QUORVANE_CHECK_BLOCKING";

// Declares that the enclosed call may block; `what` names it in a failure.
class ScopedBlockingCall {
public:
    explicit ScopedBlockingCall(const char* what);
    ScopedBlockingCall(const ScopedBlockingCall&) = delete;
    ScopedBlockingCall& operator=(const ScopedBlockingCall&) = delete;
};

// Nothing may block on this thread while it lives.
class ScopedDisallowBlocking {
public:
    ScopedDisallowBlocking();
    ~ScopedDisallowBlocking();
    ScopedDisallowBlocking(const ScopedDisallowBlocking&) = delete;
    ScopedDisallowBlocking& operator=(const ScopedDisallowBlocking&) = delete;
};

// The audited exception: blocking is allowed again while it lives. `why`
// says why this place must block and cannot hand the work off.
class ScopedAllowBlocking {
public:
    explicit ScopedAllowBlocking(const char* why);
    ~ScopedAllowBlocking();
    ScopedAllowBlocking(const ScopedAllowBlocking&) = delete;
    ScopedAllowBlocking& operator=(const ScopedAllowBlocking&) = delete;
};

// Every wait on this thread must end by a deadline while it lives: a thread
// that serves many callers one after another (a sequence's) may wait, but a
// wait that never ends would hold all of them.
class ScopedRequireDeadlines {
public:
    ScopedRequireDeadlines();
    ~ScopedRequireDeadlines();
    ScopedRequireDeadlines(const ScopedRequireDeadlines&) = delete;
    ScopedRequireDeadlines& operator=(const ScopedRequireDeadlines&) = delete;
};

// Declares a wait with no deadline; `what` names it in a failure. Where
// deadlines are required, the check fails it as it fails a blocking call
// where none may happen. ScopedAllowBlocking lifts both.
class ScopedUnboundedWait {
public:
    explicit ScopedUnboundedWait(const char* what);
    ScopedUnboundedWait(const ScopedUnboundedWait&) = delete;
    ScopedUnboundedWait& operator=(const ScopedUnboundedWait&) = delete;
};

// True where a blocking call would be a fault.
bool blocking_disallowed();
// True where a wait without a deadline would be a fault.
bool unbounded_waits_disallowed();

// Whether failures abort; read from the environment on first need. Tests
// of the checks themselves set it.
bool blocking_checks_on();
void set_blocking_checks(bool on);

// A thread's marks, as a fiber carries its own from carrier to carrier.
struct BlockingMarks {
    int disallowed = 0;
    int allowed = 0;
    int deadlines_required = 0;
};
BlockingMarks exchange_blocking_marks(BlockingMarks marks);

}  // namespace quorvane::base
