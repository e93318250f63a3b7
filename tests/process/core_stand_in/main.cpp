// Plays the core: starts the keeper while it is the only thread, then a
// persistent child and a one-shot run, each of which starts a grandchild
// deaf to SIGTERM and writes its group id to a file in the folder given as
// the argument. Prints the keeper's pid, then waits to be killed.
//
// With `--runs N` it runs N short children one after another, prints how
// many ran to a clean end, then waits for the end of its input.
//
// With `--starve-forks` it drops root first (forks are then counted
// against its limit), prints the keeper's pid, and on each line of its
// input: "starve" refuses it every fork, "allow" gives them back; it
// answers "starved" or "allowed" once it is so.
//
// With `--session-helpers FOLDER` its persistent child and its run each
// start a helper in a session of its own and write its pid there.
//
// With `--hold-mib N` it holds N MiB of its own instead (every page
// written), prints the keeper's pid and "freed" once a line on standard
// input made it let the memory go, then waits for the end of its input.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <sys/resource.h>

#include "process/child.hpp"
#include "process/group_keeper.hpp"
#include "process/runner.hpp"

namespace {

using namespace quorvane;

// The script of a child that starts a grandchild deaf to SIGTERM, then
// writes its group id (led by the reaper it runs under) to `file` and waits.
std::vector<std::string> holding_script(const std::string& file) {
    return {"-c", "(trap '' TERM; exec sleep 1000) & cut -d' ' -f5 /proc/$$/stat > '" + file + ".tmp' && mv '" + file +
                      ".tmp' '" + file + "'; wait"};
}

// Holds the memory, then lets it go when told; a keeper forked meanwhile
// must have none of it.
int hold_memory(std::size_t mib) {
    auto keeper = process::start_group_keeper();
    if (!keeper) {
        std::fprintf(stderr, "keeper: %s\n", keeper.error().c_str());
        return 1;
    }
    const std::size_t size = mib << 20;
    std::unique_ptr<char[]> held(new char[size]);
    std::memset(held.get(), 'x', size);
    std::printf("%d\n", static_cast<int>(*keeper));
    std::fflush(stdout);
    char line[16];
    if (std::fgets(line, sizeof line, stdin) == nullptr) return 1;
    // Read again, so the compiler cannot drop the memory as never used.
    std::printf("%s\n", held[size - 1] == 'x' ? "freed" : "lost");
    held.reset();
    std::fflush(stdout);
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
    }
    return 0;
}

// Starts the keeper and prints its pid; false (said on standard error)
// when it did not start.
bool start_and_print_keeper() {
    auto keeper = process::start_group_keeper();
    if (!keeper) {
        std::fprintf(stderr, "keeper: %s\n", keeper.error().c_str());
        return false;
    }
    std::printf("%d\n", static_cast<int>(*keeper));
    std::fflush(stdout);
    return true;
}

// Short runs one after another while something kills keepers.
int run_many(int runs) {
    if (!start_and_print_keeper()) return 1;
    int clean = 0;
    for (int i = 0; i < runs; ++i) {
        process::RunOptions options;
        options.program = "/bin/true";
        auto ran = process::run(std::move(options));
        if (ran && ran->success()) {
            ++clean;
        } else if (!ran) {
            std::fprintf(stderr, "run %d: %s\n", i, ran.error().c_str());
        }
    }
    std::printf("%d\n", clean);
    std::fflush(stdout);
    char line[16];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
    }
    return 0;
}

// Forks refused, then allowed again, while something kills the keeper:
// no other start comes from this core in between.
int starve_forks() {
    if (::geteuid() == 0) {
        // Root's forks are never counted against the limit.
        constexpr id_t kNobody = 65534;
        if (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0) {
            std::fprintf(stderr, "cannot leave root\n");
            return 3;
        }
    }
    if (!start_and_print_keeper()) return 1;
    rlimit allowed{};
    ::getrlimit(RLIMIT_NPROC, &allowed);
    char line[16];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
        rlimit now = allowed;
        if (std::strcmp(line, "starve\n") == 0) now.rlim_cur = 0;
        if (::setrlimit(RLIMIT_NPROC, &now) != 0) return 4;
        std::printf("%s\n", now.rlim_cur == 0 ? "starved" : "allowed");
        std::fflush(stdout);
    }
    return 0;
}

// A python child that starts a helper in a session of its own, writes the
// helper's pid to `file` and sleeps.
std::vector<std::string> session_helper_script(const std::string& file) {
    return {"-c",
            "import os, subprocess, sys, time\n"
            "helper = subprocess.Popen(['sleep', '1000'], start_new_session=True)\n"
            "with open(sys.argv[1] + '.tmp', 'w') as f: f.write(str(helper.pid))\n"
            "os.rename(sys.argv[1] + '.tmp', sys.argv[1])\n"
            "time.sleep(1000)\n",
            file};
}

// A persistent child and a one-shot run, each of which starts a helper in a
// session of its own; prints the keeper's pid, then waits to be killed.
int start_session_helpers(const std::string& folder) {
    if (!start_and_print_keeper()) return 1;
    auto runtime = process::Child::start({"/usr/bin/python3", session_helper_script(folder + "/runtime"), {}, {}});
    if (!runtime) {
        std::fprintf(stderr, "runtime: %s\n", runtime.error().c_str());
        return 1;
    }
    process::RunOptions options;
    options.program = "/usr/bin/python3";
    options.args = session_helper_script(folder + "/one-shot");
    (void)process::run(std::move(options));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--session-helpers") == 0) return start_session_helpers(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "--runs") == 0) return run_many(std::atoi(argv[2]));
    if (argc == 2 && std::strcmp(argv[1], "--starve-forks") == 0) return starve_forks();
    if (argc == 3 && std::strcmp(argv[1], "--hold-mib") == 0) return hold_memory(std::strtoul(argv[2], nullptr, 10));
    if (argc != 2) return 2;
    const std::string folder = argv[1];
    auto keeper = process::start_group_keeper();
    if (!keeper) {
        std::fprintf(stderr, "keeper: %s\n", keeper.error().c_str());
        return 1;
    }
    process::ChildOptions runtime_options;
    runtime_options.program = "/bin/sh";
    runtime_options.args = holding_script(folder + "/runtime");
    auto runtime = process::Child::start(runtime_options);
    if (!runtime) {
        std::fprintf(stderr, "runtime: %s\n", runtime.error().c_str());
        return 1;
    }
    std::thread one_shot([&] {
        process::RunOptions options;
        options.program = "/bin/sh";
        options.args = holding_script(folder + "/one-shot");
        (void)process::run(std::move(options));
    });
    std::printf("%d\n", static_cast<int>(*keeper));
    std::fflush(stdout);
    one_shot.join();
    return 0;
}
