#pragma once
// The machine's processes as the login clean-up and the callback port check
// see them: who runs what, from where, and who listens on a TCP port. The
// system table reads /proc; tests hand the context a table of their own.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace quorvane::dreamina {

struct ProcessInfo {
    int pid = 0;
    // None when it cannot be read.
    std::optional<std::uint32_t> owner_uid;
    // The kernel's short name (for a script started through its #! line,
    // the script's file name).
    std::string name;
    std::optional<std::filesystem::path> executable;
    std::vector<std::string> arguments;
    std::optional<std::filesystem::path> working_dir;
    // When the process started, in clock ticks after boot: a pid that was
    // reused in the meantime names another process.
    std::uint64_t start_time = 0;
};

class ProcessTable {
public:
    virtual ~ProcessTable() = default;

    virtual std::uint32_t current_user() const = 0;
    // Every process that can be seen; one that ends during the walk is left out.
    [[nodiscard]] virtual base::Result<std::vector<ProcessInfo>> list() const = 0;
    // None when the process has ended.
    virtual std::optional<ProcessInfo> find(int pid) const = 0;
    // The processes listening on the TCP port (IPv4 and IPv6), each once and
    // by ascending pid; a listener whose owner cannot be read is one entry
    // without a pid, first.
    [[nodiscard]] virtual base::Result<std::vector<std::optional<int>>> listeners(std::uint16_t port) const = 0;
    // Kills the process outright, then waits up to 2 s for it to end, so a
    // port check right after does not see a dying listener. Silent when it
    // cannot: the process is gone, or not ours to stop.
    virtual void stop(const ProcessInfo& process) const = 0;
};

std::shared_ptr<const ProcessTable> system_process_table();

}  // namespace quorvane::dreamina
