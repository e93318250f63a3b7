#pragma once
// Checks on the process groups that children lead: whether any member is
// left, with the killed ones reaped by the test process itself.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace quorvane::test {

// Makes this test process the adopter of the orphans its children leave,
// so it reaps the killed ones itself: an init that never reaps would keep
// them as zombies, and a zombie still counts as a member of its group.
void adopt_orphans();

// Whether no process of group `pgid` is left within `limit` (polled in
// short steps; the group's killed members are reaped on the way).
bool group_gone_within(pid_t pgid, std::chrono::milliseconds limit);

// Whether the group has a member now.
bool group_alive(pid_t pgid);

// The group id a child wrote to `file` (written whole, by a rename); 0 when
// none came within a few seconds.
pid_t group_written_to(const std::filesystem::path& file);
// The same, but 0 also when that group has no member left.
pid_t live_group_written_to(const std::filesystem::path& file);

// The whole text of a file under /proc; empty when it cannot be read, as
// when its process ends while it is read (a stream would throw then).
std::string proc_text(const std::string& path);

// A process as /proc tells it.
struct ProcessEntry {
    pid_t pid = 0;
    pid_t parent = 0;
    pid_t group = 0;
    char state = '?';
    std::string name;
};

std::optional<ProcessEntry> process_entry(pid_t pid);
std::vector<ProcessEntry> all_processes();
// Running: neither gone nor a zombie.
bool running(const ProcessEntry& entry);
bool running(pid_t pid);

// The running child of `parent` called `name` (other than `besides`); 0 when
// none came `within` (a minute unless said).
pid_t child_named(pid_t parent, std::string_view name, pid_t besides = 0,
                  std::chrono::milliseconds within = std::chrono::minutes(1));

// Private_Clean + Private_Dirty of the process (from smaps_rollup), in KiB;
// -1 when unknown.
long private_memory_kib(pid_t pid);

// What a keeper, which holds none of the core's memory, keeps privately at
// most: a few MiB of its own, far below a copy of a core holding much. In
// the sanitizers' build the runtime's own shadow of the whole core program's
// globals comes to about 96 MiB in every keeper the real binary starts; the
// bound there still sits below that plus the 120 MiB a copy would bring.
#ifdef QUORVANE_SANITIZE_BUILD
inline constexpr long kLeanKeeperKib = 160 * 1024;
#else
inline constexpr long kLeanKeeperKib = 8 * 1024;
#endif

// What each open descriptor of the process is: "/dev/null", "pipe:[...]".
std::map<int, std::string> descriptors(pid_t pid);

}  // namespace quorvane::test
