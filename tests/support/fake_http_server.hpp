#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 (port chosen by the system) for
// tests of network clients. Each route (method + path) has a queue of
// answers; the server logs every request exactly as it arrived.
//
// Connections: by default every answer carries "Connection: close" and the
// server closes the connection after it, so one request = one connection.
// With `keep_alive` the server reads further requests on the same connection
// unless the client asked for "Connection: close" or the answer is
// close-delimited. RecordedRequest::connection_id shows which was reused.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/temp_dir.hpp"
#include "support/tls_identity.hpp"

namespace quorvane::test {

using Header = std::pair<std::string, std::string>;
using Millis = std::chrono::milliseconds;

struct RecordedRequest {
    std::size_t connection_id = 0;  // 1, 2, ... in order of acceptance
    std::string method;
    std::string target;           // request-target as sent, e.g. "/v1/tasks?id=3"
    std::string path;             // target before '?'
    std::string query;            // target after '?' (raw, not decoded), empty without '?'
    std::string version;          // "HTTP/1.1"
    std::vector<Header> headers;  // in order; names as sent, values without surrounding blanks
    std::string body;             // raw body bytes (de-chunked when the client sent chunks)
    std::chrono::steady_clock::time_point received_at;

    // First header with this name, compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
    // Every value of this header, in order.
    std::vector<std::string> header_values(std::string_view name) const;
};

// How the body is delimited on the wire.
enum class Framing {
    ContentLength,   // "Content-Length" of body + all pieces (added unless the headers carry one)
    Chunked,         // "Transfer-Encoding: chunked"; the body and each piece are one chunk each
    CloseDelimited,  // neither header; the server closes the connection after the last byte
};

// A part of the body written after a pause (for streams and SSE).
struct Piece {
    Millis pause_before{0};
    std::string data;
};

struct Reply {
    enum class Fault {
        None,
        DropBeforeHeaders,    // read the request, then close without a byte
        StallBeforeHeaders,   // read the request, never answer (until the client leaves or the server stops)
        DropAfterBodyBytes,   // send the head and `fault_after_bytes` body bytes, then close
        StallAfterBodyBytes,  // send the head and `fault_after_bytes` body bytes, then hold the connection
    };

    int status = 200;
    std::string reason;  // empty: the standard phrase for `status`
    std::vector<Header> headers;
    std::string body;
    std::vector<Piece> pieces;
    Framing framing = Framing::ContentLength;
    Millis delay_before_headers{0};
    Fault fault = Fault::None;
    std::size_t fault_after_bytes = 0;  // counted over body payload bytes (framing not included)

    static Reply json(std::string body, int status = 200);
    static Reply text(std::string body, int status = 200);
    static Reply bytes(std::string body, std::string content_type, int status = 200);
    static Reply empty(int status);
    // "text/event-stream", chunked, one piece per event text (written as given,
    // e.g. "data: {...}\n\n"), each after `pause`.
    static Reply sse(std::vector<std::string> events, Millis pause = Millis{0});
    static Reply stall();  // StallBeforeHeaders
    static Reply drop();   // DropBeforeHeaders

    Reply& with_header(std::string name, std::string value);
    Reply& with_delay(Millis delay);
    Reply& with_framing(Framing f);
    Reply& then(Millis pause, std::string data);  // appends a piece
    Reply& drop_after(std::size_t body_bytes);
    Reply& stall_after(std::size_t body_bytes);
};

struct ServerOptions {
    bool tls = false;         // HTTPS with a fresh test CA; see ca_file()
    bool keep_alive = false;  // see the note at the top
};

class FakeHttpServer {
public:
    using Handler = std::function<Reply(const RecordedRequest&)>;

    explicit FakeHttpServer(ServerOptions options = {});
    ~FakeHttpServer();
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    std::uint16_t port() const;
    std::string base_url() const;                    // "http://127.0.0.1:PORT" or "https://..."
    std::string url(std::string_view target) const;  // base_url() + target
    // The CA certificate (PEM) that signed the server's certificate; only with tls.
    const std::filesystem::path& ca_file() const;

    // Queues an answer for `method` `path`. Answers are used in order; the
    // last one repeats. `method` "*" matches any method; a `path` ending in
    // "*" matches by prefix. The first route registered that matches wins.
    void on(std::string method, std::string path, Reply reply);
    // A computed answer, called on the connection's thread for each match.
    void on(std::string method, std::string path, Handler handler);
    // The answer for requests no route matches (initially 404 "not found").
    void set_default(Reply reply);

    std::vector<RecordedRequest> requests() const;
    std::size_t request_count() const;
    // True once `count` requests have arrived (fully, body included).
    bool wait_for_requests(std::size_t count, Millis timeout = Millis{5000}) const;

    std::size_t connection_count() const;
    // True once the client has closed (or reset) connection `connection_id`
    // while the server still had it open: during a stall, a delay, a pause
    // between pieces, or while waiting for the next request.
    bool client_closed(std::size_t connection_id) const;
    bool wait_for_client_close(std::size_t connection_id, Millis timeout = Millis{5000}) const;

    // Stops accepting, ends stalls and closes every connection. Idempotent.
    void stop();

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace quorvane::test
