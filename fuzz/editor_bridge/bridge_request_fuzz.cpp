// Input: lines "method", "target", then "Name: value" header lines up to an
// empty line, then the body. The route must answer (or hand a forwarding
// route its wait) without crashing, and every reply must be well formed.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "codec/value.hpp"
#include "desktop/headless_shell.hpp"
#include "editor_bridge/routes.hpp"

using namespace quorvane;

namespace {

std::string_view take_line(std::string_view& rest) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static desktop::HeadlessShell shell;
    static editor_bridge::PsBridgeState state;
    static auto context = [] {
        auto made = std::make_shared<editor_bridge::BridgeContext>(shell::AppHandle(shell),
                                                                   std::vector<std::string>{"http://127.0.0.1:5173"});
        made->port = 9527;
        made->state = &state;
        return made;
    }();
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    http_server::Request request;
    request.method = std::string(take_line(rest));
    request.target = std::string(take_line(rest));
    while (!rest.empty()) {
        const std::string_view line = take_line(rest);
        if (line.empty()) break;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view value = line.substr(colon + 1);
        while (value.starts_with(' ')) value.remove_prefix(1);
        request.headers.emplace_back(line.substr(0, colon), value);
    }
    request.body = std::string(rest);
    // One id a command waits for, so that answers to it are kept.
    quorvane::editor_bridge::with_locked(state.responses, [](auto& responses) { responses.try_emplace("waiting"); });
    const editor_bridge::Routed routed = editor_bridge::route(*context, request);
    if (!routed.now && !routed.later) std::abort();
    if (routed.now) {
        const auto& reply = *routed.now;
        if (reply.status < 200 || reply.status > 599) std::abort();
        // Every 200 from a route is the JSON envelope (a preflight's is empty).
        if (reply.status == 200 && !reply.body.empty() && !codec::parse_json(reply.body)) std::abort();
    }
    quorvane::editor_bridge::with_locked(state.responses, [](auto& responses) { responses.clear(); });
    quorvane::editor_bridge::with_locked(state.command_queue, [](auto& queue) { queue.clear(); });
    return 0;
}
