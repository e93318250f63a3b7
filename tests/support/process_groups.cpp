/*
 * Answers questions about other processes by probing with signals and reading /proc, and waits by
 * polling against a deadline. proc_text is the reader under process_entry and private_memory_kib;
 * process_entry feeds all_processes, which child_named searches until a match shows. The group
 * waits can reap only this process's own children, so adopt_orphans has to run before
 * grandchildren are orphaned.
 */
#include "support/process_groups.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include <sys/prctl.h>
#include <sys/wait.h>

namespace quorvane::test {

void adopt_orphans() {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
}

bool group_alive(pid_t pgid) {
    // Signal 0 delivers nothing and only asks whether a target exists. EPERM still means a member
    // is there, so ESRCH alone counts as empty. The id must be above 1: -0 would probe our own
    // group and -1 every process.
    return ::kill(-pgid, 0) == 0 || errno != ESRCH;
}

bool group_gone_within(pid_t pgid, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Reaping comes before the probe, since a zombie still answers it. With WNOHANG, a zero
        // si_pid means no child has ended yet, so info is cleared after each one reaped.
        siginfo_t info{};
        while (::waitid(P_PGID, static_cast<id_t>(pgid), &info, WEXITED | WNOHANG) == 0 && info.si_pid != 0) info = {};
        if (!group_alive(pgid)) return true;
        // The deadline is checked after the probe, so even a limit of zero gets one full check.
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

pid_t group_written_to(const std::filesystem::path& file) {
    // 500 tries 10 ms apart make about five seconds.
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

std::string proc_text(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        // A read that fails midway drops what came before, so callers see an empty text and never
        // a cut one.
        if (got < 0) text.clear();
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return text;
}

std::optional<ProcessEntry> process_entry(pid_t pid) {
    const std::string text = proc_text("/proc/" + std::to_string(pid) + "/stat");
    const std::string line = text.substr(0, text.find('\n'));
    if (line.empty()) return std::nullopt;
    // The name may itself hold spaces and parentheses, so it runs from the first '(' to the last
    // ')': "7 (a) b) S 1 7" gives the name "a) b", state S, parent 1 and group 7.
    const std::size_t open = line.find('(');
    const std::size_t close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) return std::nullopt;
    ProcessEntry entry;
    entry.pid = pid;
    entry.name = line.substr(open + 1, close - open - 1);
    std::istringstream fields(line.substr(close + 1));
    fields >> entry.state >> entry.parent >> entry.group;
    return entry;
}

std::vector<ProcessEntry> all_processes() {
    std::vector<ProcessEntry> out;
    std::error_code error;
    for (const auto& dir : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = dir.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process that ended since the listing has no entry and is left out.
        if (auto entry = process_entry(std::stoi(name))) out.push_back(*entry);
    }
    return out;
}

bool running(const ProcessEntry& entry) {
    return entry.state != 'Z' && entry.state != 'X';
}

bool running(pid_t pid) {
    const auto entry = process_entry(pid);
    return entry && running(*entry);
}

// The kernel keeps at most 15 bytes of a program's name, so a longer `name` matches no ordinary
// process.
pid_t child_named(pid_t parent, std::string_view name, pid_t besides, std::chrono::milliseconds within) {
    // A minute by default: in the sanitizers' build a core and then its keeper
    // (the same program afresh, named only once it runs) each take seconds of
    // start-up on a loaded machine before the name shows.
    const auto until = std::chrono::steady_clock::now() + within;
    for (;;) {
        for (const ProcessEntry& entry : all_processes())
            if (entry.parent == parent && entry.name == name && entry.pid != besides && running(entry))
                return entry.pid;
        if (std::chrono::steady_clock::now() >= until) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

long private_memory_kib(pid_t pid) {
    std::istringstream rollup(proc_text("/proc/" + std::to_string(pid) + "/smaps_rollup"));
    long total = -1;
    for (std::string line; std::getline(rollup, line);) {
        if (!line.starts_with("Private_Clean:") && !line.starts_with("Private_Dirty:")) continue;
        // The first matching line lifts the total from -1 to 0 before adding: 12 kB clean and 300
        // kB dirty give 312, while no such line leaves -1.
        total = std::max(total, 0L) + std::stol(line.substr(line.find(':') + 1));
    }
    return total;
}

std::map<int, std::string> descriptors(pid_t pid) {
    std::map<int, std::string> out;
    std::error_code error;
    // A descriptor closed between the listing and the link read stays in the map with an empty
    // text.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error))
        out[std::stoi(entry.path().filename().string())] = std::filesystem::read_symlink(entry.path(), error).string();
    return out;
}

}  // namespace quorvane::test
