#pragma once
// Tests that act as another local account: Debian's nobody, taken by a
// forked child (only root can), and whether the sandbox lets us take it.
#include <grp.h>
#include <unistd.h>

#include <sys/wait.h>

namespace quorvane::test {

// The nobody account of Debian.
inline constexpr uid_t kNobodyUid = 65534;

// Takes `uid` (its own group too, and no supplementary groups); true when
// this process now runs as it. Only system calls: for forked children.
inline bool become_user(uid_t uid) {
    return ::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0 && ::geteuid() == uid;
}

// Whether a child of ours may take `uid`: we are root and the sandbox does
// not refuse the switch. A test that needs it skips, saying why, when not.
inline bool can_become_user(uid_t uid) {
    if (::geteuid() != 0) return false;
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) ::_exit(become_user(uid) ? 0 : 1);
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace quorvane::test
