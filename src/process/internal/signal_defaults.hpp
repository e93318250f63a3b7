#pragma once
// The signal state a child starts with, shared by the fork that becomes a
// child and the run's reaper: async-signal-safe and allocation-free.
#include <signal.h>
#include <unistd.h>

#include <sys/syscall.h>

namespace quorvane::process::internal {

// Every disposition back to its default, then an empty mask (in that order,
// so no signal pending here reaches a handler of ours). Through the system
// call itself: the C library refuses to touch the real-time signals it keeps
// for its threads, and one of those may be ignored here too.
inline void default_signal_state() {
    // The kernel's own layout of the action; SIG_DFL needs no restorer.
    struct KernelAction {
        void (*handler)(int);
        unsigned long flags;
        void (*restorer)();
        unsigned long mask;
    } action{SIG_DFL, 0, nullptr, 0};
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        if (signal_number == SIGKILL || signal_number == SIGSTOP) continue;
        ::syscall(SYS_rt_sigaction, signal_number, &action, nullptr, sizeof action.mask);
    }
    sigset_t no_signals;
    sigemptyset(&no_signals);
    ::sigprocmask(SIG_SETMASK, &no_signals, nullptr);
}

}  // namespace quorvane::process::internal
