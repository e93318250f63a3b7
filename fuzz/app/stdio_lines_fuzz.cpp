// The page's input lines as the stdio transport takes them: each line of
// the input is a request, a control or garbage, and every one that is not
// blank is answered (the shell here knows no command, so a request is
// answered with an error). One transport serves the whole run; its answers
// go to /dev/null.
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "app/stdio_transport.hpp"
#include "desktop/headless_shell.hpp"

using namespace quorvane;

namespace {

struct Host {
    desktop::HeadlessShell shell;
    int input[2] = {-1, -1};
    std::FILE* output = std::fopen("/dev/null", "w");
    app::StdioTransport* transport = nullptr;

    Host() {
        if (output == nullptr || ::pipe(input) != 0) std::abort();
        // The reader waits on an input that never ends; lines come through
        // handle_line, as the reader hands them over.
        transport = new app::StdioTransport(shell, input[0], output, [] {});
        transport->start();
    }
};

Host& host() {
    static Host* const instance = new Host();
    return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Host& h = host();
    std::string_view input(reinterpret_cast<const char*>(data), size);
    while (!input.empty()) {
        const std::size_t end = input.find('\n');
        h.transport->handle_line(input.substr(0, end));
        if (end == std::string_view::npos) break;
        input.remove_prefix(end + 1);
    }
    h.shell.run_pending_main_work();
    // Every answer is written before the next input: none may be lost.
    if (!h.transport->wait_written(std::chrono::seconds(60))) std::abort();
    return 0;
}
