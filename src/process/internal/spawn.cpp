#include "process/internal/spawn.hpp"

#include <fcntl.h>
#include <signal.h>

#include <cerrno>
#include <string_view>

#include <sys/socket.h>

#include "process/os_error.hpp"

extern char** environ;

namespace quorvane::process::internal {

namespace {

std::vector<std::string> child_environment(const EnvChanges& changes) {
    std::vector<std::string> out;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        std::string_view name = text.substr(0, text.find('='));
        bool changed = false;
        for (const auto& change : changes) changed = changed || change.first == name;
        if (!changed) out.emplace_back(text);
    }
    for (const auto& [name, value] : changes)
        if (value) out.push_back(name + "=" + *value);
    return out;
}

// A group of its own, so a kill reaches whatever the child started; the
// signals we block stay ours, not the child's.
void isolate_process_group(posix_spawnattr_t& attributes) {
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t no_signals, default_signals;
    sigemptyset(&no_signals);
    sigemptyset(&default_signals);
    sigaddset(&default_signals, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &no_signals);
    posix_spawnattr_setsigdefault(&attributes, &default_signals);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

}  // namespace

base::Result<Pipe> make_input_socket() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return base::fail(os_error_text(errno));
    ::shutdown(fds[1], SHUT_RD);
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

base::Result<Pipe> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return base::fail(os_error_text(errno));
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

std::vector<char*> null_terminated(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

std::vector<std::string> argument_vector(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    return argv_text;
}

base::Result<pid_t> spawn_process(const SpawnSetup& setup, posix_spawn_file_actions_t& actions) {
    if (setup.working_dir) posix_spawn_file_actions_addchdir_np(&actions, setup.working_dir->c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    isolate_process_group(attributes);

    std::vector<std::string> argv_text = argument_vector(setup.program, setup.args);
    std::vector<char*> argv = null_terminated(argv_text);
    std::vector<std::string> env_text = child_environment(setup.env);
    std::vector<char*> envp = null_terminated(env_text);

    pid_t pid = 0;
    int spawned = ::posix_spawnp(&pid, setup.program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) return base::fail(os_error_text(spawned));
    return pid;
}

}  // namespace quorvane::process::internal
