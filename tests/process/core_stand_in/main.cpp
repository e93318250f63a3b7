// Plays the core: starts the keeper while it is the only thread, then a
// persistent child and a one-shot run, each of which starts a grandchild
// deaf to SIGTERM and writes its group id to a file in the folder given as
// the argument. Prints the keeper's pid, then waits to be killed.
#include <cstdio>
#include <string>
#include <thread>

#include "process/child.hpp"
#include "process/group_keeper.hpp"
#include "process/runner.hpp"

namespace {

using namespace quorvane;

// The script of a child that starts a grandchild deaf to SIGTERM, then
// writes its group id (its own pid) to `file` and waits.
std::vector<std::string> holding_script(const std::string& file) {
    return {"-c", "(trap '' TERM; exec sleep 1000) & echo $$ > '" + file + ".tmp' && mv '" + file + ".tmp' '" + file +
                      "'; wait"};
}

}  // namespace

int main(int argc, char** argv) {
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
