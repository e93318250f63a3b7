/*
 * Reads the machine's processes from /proc and can kill one of them. A process is described from
 * its files under /proc/PID, with its start time as the proof that the pid still means the same
 * process. Listeners on a port are found in two steps: the socket inodes come from the kernel's
 * TCP tables, their owners from the descriptor links of each process. The table holds no state, so
 * every call sees /proc as it is then.
 */
#include "dreamina/login/process_table.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <set>
#include <string_view>
#include <system_error>

#include <sys/stat.h>
#include <sys/syscall.h>

#include "base/os_error.hpp"
#include "dreamina/run/lines.hpp"
#include "file/file_system.hpp"
#include "file/regular_file_read.hpp"

namespace quorvane::dreamina {
namespace {

namespace fs = std::filesystem;

// The listening state as the kernel prints it, in hexadecimal; it is compared as text.
constexpr std::string_view kListenState = "0A";
constexpr int kStopWaitMs = 2000;

// Accepts a name only if all of it is a positive number, which sorts the process folders from the
// rest of /proc: "412" passes, "self", "12a" and "0" do not.
std::optional<int> pid_of(std::string_view name) {
    int pid = 0;
    auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (error != std::errc() || end != name.data() + name.size() || pid <= 0) return std::nullopt;
    return pid;
}

// A /proc file whole; none when it cannot be read (often: the process ended).
std::optional<std::string> read_proc_file(const fs::path& path) {
    auto bytes = file::read_regular_file(path, {.refuse_final_link = false});
    if (!bytes) {
        errno = bytes.error().error_number;  // a caller names it
        return std::nullopt;
    }
    return std::move(*bytes);
}

std::optional<fs::path> read_link(const fs::path& path) {
    std::error_code error;
    fs::path target = file::read_symlink(path, error);
    if (error) return std::nullopt;
    return target;
}

fs::path proc_dir(int pid) {
    return fs::path("/proc") / std::to_string(pid);
}

// Field 22 of /proc/PID/stat, counted after the name in parentheses (which
// may itself hold blanks and parentheses).
std::optional<std::uint64_t> start_time_of(int pid) {
    auto stat = read_proc_file(proc_dir(pid) / "stat");
    if (!stat) return std::nullopt;
    // The last ")" ends the name whatever the name holds: in "12 (a) b) S 1" the search from the
    // right lands after "b", and the rest starts with the state "S".
    const std::size_t close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::string_view rest = std::string_view(*stat).substr(close + 1);
    // After ")" come field 3 (state) onwards: the start time is the 20th.
    for (int field = 3; field <= 22; ++field) {
        while (rest.starts_with(' ')) rest.remove_prefix(1);
        const std::size_t blank = rest.find(' ');
        const std::string_view value = rest.substr(0, blank);
        if (field == 22) {
            std::uint64_t ticks = 0;
            auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), ticks);
            if (error != std::errc()) return std::nullopt;
            return ticks;
        }
        // The line ended before field 22, so there is no start time to give.
        if (blank == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(blank);
    }
    return std::nullopt;
}

// None when the process has no readable start time or changed during the read. Other fields may
// stay empty, as links of another user's process often cannot be read.
std::optional<ProcessInfo> read_process(int pid) {
    const fs::path dir = proc_dir(pid);
    auto start_time = start_time_of(pid);
    if (!start_time) return std::nullopt;
    ProcessInfo info;
    info.pid = pid;
    info.start_time = *start_time;
    // The owner of the /proc/PID folder stands for the owner of the process.
    if (const auto owner = file::stat_path(dir, /*follow_link=*/true)) info.owner_uid = owner->st_uid;
    if (auto comm = read_proc_file(dir / "comm")) {
        info.name = *comm;
        if (info.name.ends_with('\n')) info.name.pop_back();
    }
    info.executable = read_link(dir / "exe");
    info.working_dir = read_link(dir / "cwd");
    if (auto cmdline = read_proc_file(dir / "cmdline")) {
        std::string_view rest = *cmdline;
        // Each argument ends with a NUL: "a\0b\0" gives "a" and "b", and the last NUL leaves
        // nothing over, so no empty argument is added. Empty arguments in between are kept, and a
        // tail without a NUL still counts.
        while (!rest.empty()) {
            const std::size_t nul = rest.find('\0');
            info.arguments.emplace_back(rest.substr(0, nul));
            if (nul == std::string_view::npos) break;
            rest.remove_prefix(nul + 1);
        }
    }
    // Gone while it was read: its fields may be half empty.
    if (start_time_of(pid) != start_time) return std::nullopt;
    return info;
}

// The inodes of the sockets listening on `port` in one /proc/net table.
void listening_inodes(std::string_view table, std::uint16_t port, std::set<std::uint64_t>& inodes) {
    const std::vector<std::string_view> lines = split_lines(table);
    // Starts at 1 because the first line holds the column titles.
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::vector<std::string_view> fields;
        std::string_view rest = lines[i];
        while (!rest.empty()) {
            while (rest.starts_with(' ')) rest.remove_prefix(1);
            // Blanks at the end of the line must not become an empty field.
            if (rest.empty()) break;
            const std::size_t blank = rest.find(' ');
            fields.push_back(rest.substr(0, blank));
            if (blank == std::string_view::npos) break;
            rest.remove_prefix(blank);
        }
        // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
        if (fields.size() < 10 || fields[3] != kListenState) continue;
        const std::string_view local = fields[1];
        // The address is hex too, but the port follows the last colon in both tables:
        // "0100007F:1F90" has port 1F90, which is 8080.
        const std::size_t colon = local.rfind(':');
        if (colon == std::string_view::npos) continue;
        unsigned local_port = 0;
        const std::string_view hex = local.substr(colon + 1);
        if (std::from_chars(hex.data(), hex.data() + hex.size(), local_port, 16).ec != std::errc() ||
            local_port != port)
            continue;
        // Inode 0 names no socket; kept, it would find no owner and show up in listeners() as a
        // listener without a pid.
        std::uint64_t inode = 0;
        if (std::from_chars(fields[9].data(), fields[9].data() + fields[9].size(), inode).ec == std::errc() &&
            inode != 0)
            inodes.insert(inode);
    }
}

// Turns a descriptor link such as "socket:[4711]" into 4711; files, pipes and other descriptors
// give none.
std::optional<std::uint64_t> socket_inode(const fs::path& link) {
    auto target = read_link(link);
    if (!target) return std::nullopt;
    std::string_view text = target->native();
    if (!text.starts_with("socket:[") || !text.ends_with(']')) return std::nullopt;
    text.remove_prefix(8);
    text.remove_suffix(1);
    std::uint64_t inode = 0;
    if (std::from_chars(text.data(), text.data() + text.size(), inode).ec != std::errc()) return std::nullopt;
    return inode;
}

class SystemProcessTable final : public ProcessTable {
public:
    std::uint32_t current_user() const override { return ::geteuid(); }

    base::Result<std::vector<ProcessInfo>> list() const override {
        ASSIGN_OR_RETURN(const std::vector<int> all, pids());
        std::vector<ProcessInfo> processes;
        for (int pid : all) {
            // A process that ended since the folder was listed is skipped, not an error.
            if (auto info = read_process(pid)) processes.push_back(std::move(*info));
        }
        return processes;
    }

    std::optional<ProcessInfo> find(int pid) const override { return read_process(pid); }

    base::Result<std::vector<std::optional<int>>> listeners(std::uint16_t port) const override {
        std::set<std::uint64_t> inodes;
        auto tcp = read_proc_file("/proc/net/tcp");
        // Uses the errno that read_proc_file set, so nothing may come between the two calls. This
        // table is required, unlike the IPv6 one.
        if (!tcp) return base::fail("cannot read /proc/net/tcp: " + base::os_error_text(errno));
        listening_inodes(*tcp, port, inodes);
        // Absent where IPv6 is off.
        if (auto tcp6 = read_proc_file("/proc/net/tcp6")) listening_inodes(*tcp6, port, inodes);
        // No listener, so the costly walk over every process's descriptors is spared.
        if (inodes.empty()) return std::vector<std::optional<int>>{};

        std::set<std::uint64_t> owned;
        std::set<int> owners;
        ASSIGN_OR_RETURN(const std::vector<int> all, pids());
        for (int pid : all) {
            // None for another user's process, or one that ended.
            for (const file::FolderEntry& fd : file::list_folder_entries(proc_dir(pid) / "fd").entries) {
                auto inode = socket_inode(fd.path);
                // A socket inherited across a fork is held by several processes, and each of them
                // is reported.
                if (inode && inodes.contains(*inode)) {
                    owned.insert(*inode);
                    owners.insert(pid);
                }
            }
        }
        std::vector<std::optional<int>> result;
        // With inodes 10 and 11, where only 10 is found, in pid 7, the result is one entry without
        // a pid, then 7. Several unfound sockets still make one such entry; a socket closed since
        // the tables were read counts as unfound too.
        if (owned.size() < inodes.size()) result.emplace_back();
        result.insert(result.end(), owners.begin(), owners.end());
        return result;
    }

    void stop(const ProcessInfo& process) const override {
        // Through a pidfd checked against the start time, so a pid reused
        // since the listing is never hit.
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, process.pid, 0));
        // The process is gone, or the kernel cannot give a pidfd for it.
        if (pidfd < 0) return;
        file::FileDescriptor owner(pidfd);
        // Must come after the pidfd is opened. The descriptor is tied to one process, so a match
        // now holds for the signal below; checked earlier, the pid could change hands before the
        // open.
        if (start_time_of(process.pid) != process.start_time) return;
        if (::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) != 0) return;
        // A pidfd becomes readable when its process ends.
        pollfd ended{pidfd, POLLIN, 0};
        // Only an interrupted wait is repeated, each time with the full 2 s. A timeout ends the
        // loop quietly, so the process may still exist on return.
        while (::poll(&ended, 1, kStopWaitMs) < 0 && errno == EINTR) {
        }
    }

private:
    static base::Result<std::vector<int>> pids() {
        const file::FolderListing entries = file::list_folder_entries("/proc");
        if (entries.error()) return base::fail("cannot list /proc: " + entries.error().message());
        std::vector<int> found;
        for (const file::FolderEntry& entry : entries.entries)
            if (auto pid = pid_of(entry.path.filename().native())) found.push_back(*pid);
        // The folder order is not relied on; list() gets its ascending pids from here.
        std::ranges::sort(found);
        return found;
    }
};

}  // namespace

// Built on the first call and shared from then on; initialisation of a local static is
// thread-safe.
std::shared_ptr<const ProcessTable> system_process_table() {
    static const auto table = std::make_shared<const SystemProcessTable>();
    return table;
}

}  // namespace quorvane::dreamina
