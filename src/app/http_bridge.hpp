#pragma once
// The page's connection when the application runs: HTTP on 127.0.0.1.
//   POST /ipc/<command>   body: the JSON arguments (an octet-stream body is a
//                         raw byte body); header X-Quorvane-Window: the
//                         calling window (default main). Answers 200 with the
//                         value, or 400 with the error value.
//   GET  /events?window=L server-sent events of window L (default main): events
//                         to every page or to L, and L's channel messages; each
//                         `data:` line is {"event":...,"payload":...} or
//                         {"channel":N,"message":...}
//   GET  /asset?path=...  a file inside the asset-protocol scope (HEAD too),
//                         streamed; one byte range (206/416), ETag and
//                         If-None-Match (304), If-Range; 404 for a missing
//                         file inside the scope, 403 outside it
//   GET  /?window=L       the page of window L (default main): a page load of L;
//                         404 when no window L is open
//   POST /shell/control   simulated desktop input (see app/control.hpp)
//   GET  /shell/operations the window and tray operation log
// Every request must carry the start-up token (query `token`, or header
// "Authorization: Bearer <token>"), else 401; a Host other than
// 127.0.0.1:<port> or localhost:<port>, or a foreign Origin, gets 403.
// A body larger than 128 MiB gets 413 before it is read; a body that does not
// arrive whole (short of its Content-Length, a broken chunk, too slow) gets
// 400 and nothing runs. The request line and headers must arrive within a few
// seconds. Idle and slow connections cost no thread: the bridge is served by
// one event loop.
#include <chrono>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "desktop/headless_shell.hpp"

namespace quorvane::app {

class HttpBridge {
public:
    // Binds 127.0.0.1:`port` (0: a free port) and serves on threads of its own.
    [[nodiscard]] static base::Result<std::unique_ptr<HttpBridge>> start(desktop::HeadlessShell& shell,
                                                                         std::string token, int port = 0);
    ~HttpBridge();
    HttpBridge(const HttpBridge&) = delete;
    HttpBridge& operator=(const HttpBridge&) = delete;

    // Refuses new connections and calls from now on (503), keeps answering
    // the calls already taken; then waits up to `limit` until each of them
    // has been answered. False when some were still open at the limit.
    bool stop_and_drain(std::chrono::milliseconds limit);

    int port() const;
    const std::string& token() const;
    // http://127.0.0.1:<port>/?token=<token>
    std::string url() const;

    // Opaque; public so that the connections inside the bridge can name it.
    struct Impl;

private:
    explicit HttpBridge(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// A random token of 64 hexadecimal digits from the system random source.
std::string new_bridge_token();

}  // namespace quorvane::app
