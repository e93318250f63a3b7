// Runs a command with its output discarded and prints the peak resident size
// of that run in KiB. A child forked from a large process counts that
// process's pages until it execs; forked from this small one, the figure is
// the tool's own.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include <sys/resource.h>
#include <sys/wait.h>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const pid_t pid = ::fork();
    if (pid < 0) return 1;
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0) ::_exit(127);
        ::execvp(argv[1], argv + 1);
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid) return 1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
    std::printf("%ld\n", usage.ru_maxrss);
    return 0;
}
