#pragma once
// The image-editor bridge's process-wide state: the registered plug-in, the
// commands waiting for it, its answers, the pending-image slot and the
// running server. Each guarded member has a lock of its own; no code holds
// two of them at once, and none is held while waiting for the plug-in.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded_lock.hpp"
#include "codec/value.hpp"

namespace quorvane::http_server {
class Server;
}

namespace quorvane::editor_bridge {

inline constexpr std::string_view kLogTarget = "quorvane_lib::commands::ps_server";
// The request log of the bridge's HTTP server.
inline constexpr std::string_view kRequestLogTarget = "ps_server";

// Runs `f` on one member's value under that member's lock. Its critical
// sections are short and throw nothing, so a lock marked failed is a fault
// of ours: it surfaces as an exception, which the command or route that hit
// it answers as an error.
template <class T, class F>
decltype(auto) with_locked(base::GuardedMutex<T>& member, F&& f) {
    auto guard = member.lock();
    if (!guard) throw std::logic_error("the image-editor bridge state is unusable after a failed update");
    return f(**guard);
}

struct PsClient {
    bool connected = false;
};

struct PendingImage {
    std::string id;
    std::string base64;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::optional<std::string> mime_type;
    std::int64_t created_at = 0;
};

// What a request sent the bridge, with what counts it in the memory budget
// (the share its body took) while it is kept: null for what our own code made.
struct HeldJson {
    codec::Json value;
    std::shared_ptr<void> hold;
    // A command written as text once (an image's): the poll's whole reply,
    // sent as it is. `value` then carries its type and request id alone.
    std::string written = {};
};

// The plug-in's answers by request id. An entry exists only while a command
// waits for that id (its waiter adds and removes it), and holds the answer
// once posted: an answer for any other id is not kept, so nobody can make
// the bridge hold what no one will read.
using PendingAnswers = std::map<std::string, std::optional<HeldJson>>;
// The entries that hold an answer.
std::size_t stored_answers(const PendingAnswers& answers);

struct PsServerStatus {
    bool running = false;
    std::optional<std::uint16_t> port;
    bool ps_connected = false;
};

struct PsBridgeState {
    PsBridgeState();
    ~PsBridgeState();  // where the server's type is complete
    PsBridgeState(const PsBridgeState&) = delete;
    PsBridgeState& operator=(const PsBridgeState&) = delete;

    base::GuardedMutex<PsClient> client;
    base::GuardedMutex<std::vector<HeldJson>> command_queue;  // in the order appended
    base::GuardedMutex<PendingAnswers> responses;
    base::GuardedMutex<std::optional<PendingImage>> pending_image;
    std::atomic<bool> server_running = false;
    std::atomic<std::uint16_t> server_port = 0;
    // The running server: its end closes every connection and joins its
    // loop threads.
    base::GuardedMutex<std::unique_ptr<http_server::Server>> server_task;
    // Asks the running server to stop taking connections.
    base::GuardedMutex<std::function<void()>> shutdown_sender;
    // Serialises start and stop, so that two of them never interleave; taken
    // only by them, and before any member lock.
    std::mutex lifecycle;
};

PsBridgeState& bridge_state();

bool client_connected(PsBridgeState& state);
// The running flag first, the port when it is set, then the client.
PsServerStatus read_status(PsBridgeState& state);

}  // namespace quorvane::editor_bridge
