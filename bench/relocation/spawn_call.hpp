/*
 * Starts a program as a child with exactly the environment the caller passes, waits for it to end
 * and returns one measurement; a failed spawn, wait or command throws, so a returned Run stands
 * for a command that exited with 0.
 */
#pragma once
// One `quorvane call` of a built executable, its output discarded: its time
// and the child's peak resident memory (wait4's ru_maxrss, the figure
// `time -v` shows).
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>

namespace quorvane::bench {

struct Run {
    double seconds = 0;
    long peak_kib = 0;
};

inline Run call(const std::string& binary, const std::vector<std::string>& env, const std::string& command,
                const std::string& json) {
    std::vector<std::string> args = {binary, "call", command, json};
    std::vector<char*> argv;
    // argv, and envp below, hold bare pointers into these strings, so the vectors that own them
    // must not change before the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_copy = env;
    std::vector<char*> envp;
    for (auto& e : env_copy) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only descriptor 1 is redirected, so the child's error messages still appear where this
    // process writes its own.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
        throw std::runtime_error("spawn failed");
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid) throw std::runtime_error("wait failed");
    const auto end = std::chrono::steady_clock::now();
    // Death by a signal counts as a failure too, since WIFEXITED is then false.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(command + " failed");
    return {std::chrono::duration<double>(end - start).count(), usage.ru_maxrss};
}

}  // namespace quorvane::bench
