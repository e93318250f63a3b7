#include "support/process_groups.hpp"

#include <signal.h>

#include <cerrno>
#include <fstream>
#include <thread>

#include <sys/prctl.h>
#include <sys/wait.h>

namespace quorvane::test {

void adopt_orphans() {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
}

bool group_alive(pid_t pgid) {
    return ::kill(-pgid, 0) == 0 || errno != ESRCH;
}

bool group_gone_within(pid_t pgid, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        siginfo_t info{};
        while (::waitid(P_PGID, static_cast<id_t>(pgid), &info, WEXITED | WNOHANG) == 0 && info.si_pid != 0) info = {};
        if (!group_alive(pgid)) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

pid_t group_written_to(const std::filesystem::path& file) {
    for (int i = 0; i < 500; ++i) {
        std::ifstream in(file);
        pid_t pgid = 0;
        if (in >> pgid) return pgid;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}

pid_t live_group_written_to(const std::filesystem::path& file) {
    const pid_t pgid = group_written_to(file);
    return pgid > 0 && group_alive(pgid) ? pgid : 0;
}

}  // namespace quorvane::test
