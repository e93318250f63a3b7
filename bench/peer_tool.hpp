#pragma once

#include <spawn.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <sys/wait.h>

namespace bench {

// Peer tools are started with posix_spawn rather than the product's runner: the runner forks, and
// forking a large benchmark process copies its page tables, which would be timed as the peer's cost.
inline int run_peer_tool(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace bench
