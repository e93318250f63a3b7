#include "editor_bridge/routes.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "base/memory_budget.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "codec/codec.hpp"
#include "codec/counted_tree.hpp"
#include "codec/in_place.hpp"
#include "editor_bridge/plugin_commands.hpp"
#include "editor_bridge/records.hpp"
#include "log/log.hpp"
#include "net/shutdown_token.hpp"

namespace quorvane::editor_bridge {
namespace {

using codec::Json;
using http_server::Request;
using http_server::Response;
using namespace std::chrono_literals;

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
// A posted image's body, its parse and the text made from it.
constexpr std::uint64_t kBuiltFromImageBody = 3;

enum class Route { Register, Poll, Status, Image, Response, PendingImage, GetSelection, GetSelectionImage, SendImage };

struct RouteEntry {
    std::string_view name;
    std::string_view method;
    Route route;
    bool has_body;
};

constexpr std::array<RouteEntry, 9> kRoutes{{
    {"register", "POST", Route::Register, false},
    {"poll", "GET", Route::Poll, false},
    {"status", "GET", Route::Status, false},
    {"image", "POST", Route::Image, true},
    {"response", "POST", Route::Response, true},
    {"pending-image", "GET", Route::PendingImage, false},
    {"get-selection", "GET", Route::GetSelection, false},
    {"get-selection-image", "GET", Route::GetSelectionImage, false},
    {"send-image", "POST", Route::SendImage, true},
}};

Response plain(int status, std::string body) {
    return http_server::make_response(status, std::string(kPlainText), std::move(body));
}

Response reply_ok(std::string_view data_json) {
    // The data may be an image of megabytes.
    return http_server::make_response(
        200, "application/json", base::concatenated({"{\"success\":true,\"data\":", data_json, ",\"error\":null}"}));
}

Response reply_failure(std::string_view error) {
    return http_server::make_response(
        200, "application/json",
        "{\"success\":false,\"data\":null,\"error\":" + codec::to_text(std::string(error)) + "}");
}

// The answer's hold counts it until it has left.
Response forwarded(base::Result<HeldJson> answer) {
    if (!answer) return reply_failure(answer.error());
    std::string text = codec::to_text(answer->value);
    answer->value = nullptr;  // the tree goes before the answer is built
    Response reply = reply_ok(text);
    reply.hold = std::move(answer->hold);
    return reply;
}

std::string_view path_of(std::string_view target) {
    return target.substr(0, target.find('?'));
}

// "/api/ps/<name>" with at most one "/" after the name.
const RouteEntry* find_route(std::string_view path) {
    constexpr std::string_view kPrefix = "/api/ps/";
    if (!path.starts_with(kPrefix)) return nullptr;
    std::string_view name = path.substr(kPrefix.size());
    if (name.ends_with('/')) name.remove_suffix(1);
    for (const auto& entry : kRoutes) {
        if (entry.name == name) return &entry;
    }
    return nullptr;
}

std::string_view trim_ascii(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

bool listed(std::string_view origin, const std::vector<std::string>& allowed) {
    return std::ranges::find(allowed, origin) != allowed.end();
}

// No web page can send an Origin of another scheme, so only "null" and web
// origins need to be listed.
bool origin_allowed(std::string_view origin, const std::vector<std::string>& allowed) {
    const std::string lower = base::ascii_lower(origin);
    const bool web = lower == "null" || lower.starts_with("http://") || lower.starts_with("https://");
    return !web || listed(origin, allowed);
}

// A browser marks every request a page makes, also those that carry no
// Origin (an image, a no-cors fetch): anything but the user's own address
// bar or the same origin is a web page's request. The plug-in sends no such
// header.
bool sent_by_another_site(const Request& request) {
    const auto site = request.header("Sec-Fetch-Site");
    if (!site) return false;
    const std::string value = base::ascii_lower(trim_ascii(*site));
    return value != "none" && value != "same-origin";
}

Response preflight(const Request& request, std::string_view origin) {
    const auto method = request.header("Access-Control-Request-Method");
    if (!method || (*method != "GET" && *method != "POST" && *method != "OPTIONS"))
        return plain(403, "CORS request forbidden: request-method not allowed");
    if (auto headers = request.header("Access-Control-Request-Headers")) {
        std::string_view rest = *headers;
        while (!rest.empty()) {
            const auto comma = rest.find(',');
            const std::string_view name = trim_ascii(rest.substr(0, comma));
            if (!name.empty() && base::ascii_lower(name) != "content-type")
                return plain(403, "CORS request forbidden: header not allowed");
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    Response answer = http_server::make_response(200, "", "");
    answer.headers = {{"Access-Control-Allow-Origin", std::string(origin)},
                      {"Access-Control-Allow-Methods", "GET,POST,OPTIONS"},
                      {"Access-Control-Allow-Headers", "content-type"}};
    return answer;
}

bool json_content_type(const Request& request) {
    const auto type = request.header("Content-Type");
    if (!type) return true;  // read as JSON
    return base::ascii_lower(trim_ascii(type->substr(0, type->find(';')))) == "application/json";
}

Response handle_register(PsBridgeState& state) {
    return with_locked(state.client, [](PsClient& client) {
        client.connected = true;
        log::info(kLogTarget, "Photoshop client registered");
        return reply_ok("{\"registered\":true}");
    });
}

Response handle_poll(PsBridgeState& state) {
    std::optional<HeldJson> command = with_locked(state.command_queue, [](std::vector<HeldJson>& queue) {
        std::optional<HeldJson> newest;
        if (queue.empty()) return newest;
        // The newest command goes first.
        newest = std::move(queue.back());
        queue.pop_back();
        log::info(kLogTarget, "Poll: Sending command to PS: {}, queue remaining: {}",
                  debug_member(newest->value, "type"), queue.size());
        return newest;
    });
    if (!command) return reply_failure("No pending commands");
    if (!command->written.empty()) {
        // Sent as written, with the room it holds until it has left.
        Response reply = http_server::make_response(200, "application/json", std::move(command->written));
        reply.hold = std::move(command->hold);
        return reply;
    }
    // Written outside the queue's lock: an image's command is megabytes.
    const std::string text = codec::to_text(Json{{"command", std::move(command->value)}});
    Response reply = reply_ok(text);
    reply.hold = std::move(command->hold);
    return reply;
}

// The event may wait for the page's reader to take lines: never on the loop.
// Only the event's text waits, not the parsed body too. `share` is the
// body's: it holds room for the body, its parse and the event's text, and
// counts the readers' copies of that text until they are written.
Routed hand_image_over(BridgeContext& context, ImagePayload image, std::shared_ptr<base::MemoryShare> share) {
    const std::string id = base::new_uuid_v4();
    // Members in this order; the posted MIME type is not passed on.
    const std::string head = "{\"id\":" + codec::to_text(id) + ",\"base64\":";
    const std::string tail = ",\"width\":" + std::to_string(image.width.value_or(0)) +
                             ",\"height\":" + std::to_string(image.height.value_or(0)) + "}";
    std::string payload = base::concatenated({head, codec::quoted_in_place(std::move(image.base64)), tail});
    if (!share) share = std::make_shared<base::MemoryShare>();
    BridgeContext* shared = &context;
    return {.now = std::nullopt,
            .later = [shared, id, payload = std::move(payload),
                      share = std::move(share)](const StillWanted&) mutable -> Response {
                // By now the body and its parse are gone: the share keeps the
                // text alone, and grows for each copy a reader keeps.
                const std::uint64_t text_bytes = payload.size();
                share->shrink_to(text_bytes);
                // The bridge's stop or the core's ends the wait at once.
                std::stop_source stop;
                const auto stop_waiting = [&stop] { stop.request_stop(); };
                const std::stop_callback on_bridge_stop(shared->stopping.get_token(), stop_waiting);
                const auto on_core_stop = net::process_stop_token().on_cancel(stop_waiting);
                auto emitted = shared->app.shell().emit_when_room(
                    "ps:image-received", shell::Payload::counted_json_text(std::move(payload), share),
                    shared->image_room_wait, stop.get_token());
                // The text itself is gone; the readers' copies keep their part.
                share->shrink_to(share->bytes() - std::min(share->bytes(), text_bytes));
                if (!emitted) {
                    log::error(kLogTarget, "Failed to emit ps:image-received event: {}", emitted.error());
                    return reply_failure("Failed to process image");
                }
                if (!*emitted && stop.stop_requested()) {
                    log::warn(kLogTarget, "Image from Photoshop not handed to the page: the bridge stops, id: {}", id);
                    return reply_failure(kRequestStopped);
                }
                if (!*emitted) {
                    log::warn(kLogTarget, "Image from Photoshop refused: the page read nothing for {} ms, id: {}",
                              shared->image_room_wait.count(), id);
                    Response refused = reply_failure("The page is not taking images now: try again later");
                    refused.status = 503;
                    return refused;
                }
                log::info(kLogTarget, "Image received from Photoshop, id: {}", id);
                return reply_ok(codec::to_text(Json{{"id", id}}));
            },
            .waits_for_plugin = false};
}

Response handle_response(PsBridgeState& state, Json body, std::shared_ptr<void> hold) {
    log::info(kLogTarget, "Response route received: {}", debug_member(body, "requestId"));
    const auto id = body.is_object() ? body.find("requestId") : body.end();
    if (!body.is_object() || id == body.end() || !id->is_string()) {
        log::warn(kLogTarget, "Response missing requestId");
        return reply_ok("{\"received\":true}");
    }
    log::info(kLogTarget, "Received response from PS for request: {}, success: {}", debug_member(body, "requestId"),
              debug_member(body, "success"));
    const std::string key = id->get<std::string>();
    const bool kept = with_locked(state.responses, [&](PendingAnswers& responses) {
        // Only a command that still waits will read it.
        auto waiting = responses.find(key);
        if (waiting == responses.end()) return false;
        waiting->second = HeldJson{.value = std::move(body), .hold = std::move(hold)};
        log::info(kLogTarget, "Response stored, total responses: {}", stored_answers(responses));
        return true;
    });
    if (!kept) log::warn(kLogTarget, "Response dropped: no command waits for this requestId");
    return reply_ok("{\"received\":true}");
}

Response handle_pending_image(PsBridgeState& state) {
    return with_locked(state.pending_image, [](std::optional<PendingImage>& slot) {
        if (!slot) return reply_failure("No pending image");
        PendingImage image = std::move(*slot);
        slot.reset();
        log::info(kLogTarget, "Pending image retrieved by Photoshop plugin, id: {}", image.id);
        return reply_ok(codec::to_text(image));
    });
}

HeldJson send_image_command(ImagePayload image, std::shared_ptr<void> hold) {
    auto or_null = [](const auto& value) { return value ? Json(*value) : Json(nullptr); };
    return {.value = Json{{"type", "sendImage"},
                          {"data",
                           {{"base64", std::move(image.base64)},
                            {"height", or_null(image.height)},
                            {"mimeType", or_null(image.mime_type)},
                            {"width", or_null(image.width)}}}},
            .hold = std::move(hold)};
}

Routed forward(BridgeContext& context, HeldJson command) {
    BridgeContext* shared = &context;
    return {std::nullopt, [shared, command = std::move(command)](const StillWanted& wanted) mutable {
                return forwarded(send_held_command_to_ps(
                    *shared->state, std::move(command), [shared, &wanted](std::chrono::milliseconds interval) {
                        return !shared->stopping.stop_requested() && wanted() && real_sleep(interval);
                    }));
            }};
}

Routed forward(BridgeContext& context, std::string_view type) {
    return forward(context, HeldJson{.value = Json{{"type", type}}, .hold = {}});
}

Routed dispatch(BridgeContext& context, const RouteEntry& entry, const Request& request) {
    PsBridgeState& state = *context.state;
    std::optional<Json> json_body;
    std::optional<ImagePayload> image;
    if (entry.has_body) {
        if (!json_content_type(request)) return {plain(415, "The request's content-type is not supported"), {}};
        if (entry.route == Route::Response) {
            auto parsed = codec::parse_json_counted(request.body);
            if (!parsed) return {plain(400, "Request body deserialize error: " + parsed.error().text()), {}};
            json_body = std::move(*parsed);
        } else {
            auto parsed = codec::from_text<ImagePayload>(request.body);
            if (!parsed) return {plain(400, "Request body deserialize error: " + parsed.error().text()), {}};
            image = std::move(*parsed);
        }
    }
    switch (entry.route) {
        case Route::Register: return {handle_register(state), {}};
        case Route::Poll: return {handle_poll(state), {}};
        case Route::Status: return {reply_ok(codec::to_text(read_status(state))), {}};
        case Route::Image: return hand_image_over(context, std::move(*image), request.body_share);
        case Route::Response: return {handle_response(state, std::move(*json_body), request.body_share), {}};
        case Route::PendingImage: return {handle_pending_image(state), {}};
        case Route::GetSelection: return forward(context, "getSelection");
        case Route::GetSelectionImage: return forward(context, "getSelectionImage");
        case Route::SendImage: return forward(context, send_image_command(std::move(*image), request.body_share));
    }
    return {plain(404, ""), {}};
}

Routed route_checked(BridgeContext& context, const Request& request) {
    const RouteEntry* entry = find_route(path_of(request.target));
    if (!entry) return {http_server::make_response(404, "", ""), {}};
    if (request.method != entry->method) return {plain(405, "HTTP method not allowed"), {}};
    return dispatch(context, *entry, request);
}

// The reply to an allowed cross-origin request names its origin.
void allow_origin(Response& response, const Request& request) {
    if (auto origin = request.header("Origin")) {
        for (const auto& [name, value] : response.headers) {
            if (name == "Access-Control-Allow-Origin") return;
        }
        response.headers.emplace_back("Access-Control-Allow-Origin", std::string(*origin));
    }
}

Response failure_reply(http_server::Failure failure) {
    switch (failure) {
        case http_server::Failure::BodyTooLarge:
            return plain(413, "Request body too large: the bridge takes at most 64 MiB");
        case http_server::Failure::IncompleteBody:
            return plain(400, "Request body read error: the body ended early or arrived too slowly");
        case http_server::Failure::HeadersTooLarge: return plain(431, "Request header fields too large");
        case http_server::Failure::Malformed: return plain(400, "Malformed request");
        case http_server::Failure::Busy: return plain(503, "Too many request bodies at once: try again later");
    }
    return plain(400, "Malformed request");
}

}  // namespace

std::vector<std::string> allowed_origins_from_environment() {
    std::vector<std::string> out;
    const char* raw = std::getenv("QUORVANE_PS_BRIDGE_ORIGINS");
    if (raw == nullptr) return out;
    std::string_view rest = raw;
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        const std::string_view origin = trim_ascii(rest.substr(0, comma));
        if (!origin.empty()) out.emplace_back(origin);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return out;
}

std::optional<Response> screen_request(const BridgeContext& context, const Request& request) {
    // Only the bound address by name: a web page whose own host name is made
    // to resolve to 127.0.0.1 could otherwise reach the plug-in's routes.
    const std::string port = std::to_string(context.port.load());
    const std::string_view host = request.header_or_empty("Host");
    if (host != "127.0.0.1:" + port && host != "localhost:" + port) return plain(403, "Host not allowed");
    // Web pages may call only when their origin is listed; the plug-in
    // itself sends no Origin, or one no browser page can send.
    const auto origin = request.header("Origin");
    if (origin && !origin_allowed(*origin, context.allowed_origins))
        return plain(403, "CORS request forbidden: origin not allowed");
    if (sent_by_another_site(request) && !(origin && listed(*origin, context.allowed_origins)))
        return plain(403, "CORS request forbidden: origin not allowed");
    return std::nullopt;
}

Routed route(BridgeContext& context, const Request& request) {
    if (auto refused = screen_request(context, request)) return {std::move(*refused), {}};
    // A preflight is answered here and goes no further.
    const auto origin = request.header("Origin");
    if (request.method == "OPTIONS" && origin) return {preflight(request, *origin), {}};
    Routed routed = route_checked(context, request);
    if (routed.now) allow_origin(*routed.now, request);
    return routed;
}

std::string request_log_line(const http_server::Completed& done) {
    auto or_dash = [](const std::optional<std::string>& value) { return value ? *value : std::string("-"); };
    const double ms = std::chrono::duration<double, std::milli>(done.elapsed).count();
    return fmt::format("{} \"{} {} HTTP/{}.{}\" {} \"{}\" \"{}\" {:.3f}ms", done.peer.empty() ? "-" : done.peer,
                       done.method, path_of(done.target), done.version / 10, done.version % 10, done.status,
                       or_dash(done.referer), or_dash(done.user_agent), ms);
}

http_server::Options build_ps_bridge_routes(std::shared_ptr<BridgeContext> context) {
    http_server::Options options;
    options.loop_threads = 2;
    options.header_deadline = 5s;  // also between a polling plug-in's kept-alive requests
    options.body_deadline = 60s;
    options.write_deadline = 60s;
    options.header_limit = 64 * 1024;
    // The plug-in's images travel whole inside JSON; without a cap any
    // local program could make the bridge hold as much as it sends.
    options.body_limit = kMaxBodyBytes;
    options.max_connections = kMaxConnections;
    // 256 connections with a body each at the cap would be 16 GiB.
    options.held_body_limit = context->held_body_limit;
    // A body's share also holds what is built from it while it is kept: a
    // posted image's parse and the page's event text (or the plug-in's
    // command), an answer's tree.
    options.body_room = [](const Request& request, std::uint64_t length) -> std::uint64_t {
        const RouteEntry* entry = find_route(path_of(request.target));
        if (entry == nullptr) return length;
        switch (entry->route) {
            case Route::Image:
            case Route::SendImage: return kBuiltFromImageBody * length;
            case Route::Response: return 2 * length;
            default: return length;
        }
    };
    // The plug-in carries no token: only programs of the core's own user
    // may talk to it, as with the second-instance socket.
    options.same_user_only = true;
    options.screen = [context](const Request& request) { return screen_request(*context, request); };
    options.route = [context](Request request, http_server::Responder responder) {
        Routed routed = route(*context, request);
        if (routed.now) return responder.reply(std::move(*routed.now));
        if (!routed.waits_for_plugin) {
            // Only the headers are read from here on.
            std::string().swap(request.body);
            // The context lives as long as the wait that reads it, past the
            // server's stop.
            return context->spawn([context, request = std::move(request), later = std::move(routed.later), responder] {
                Response answer = later([&responder] { return responder.wanted(); });
                allow_origin(answer, request);
                responder.reply(std::move(answer));
            });
        }
        if (context->forwarded_waits.fetch_add(1) >= context->max_forwarded_waits) {
            context->forwarded_waits.fetch_sub(1);
            log::warn(kLogTarget, "Too many requests wait for Photoshop: {} answered busy", path_of(request.target));
            Response busy = reply_failure("Too many requests wait for Photoshop: try again later");
            busy.status = 503;
            busy.keep_alive = false;
            allow_origin(busy, request);
            return responder.reply(std::move(busy));
        }
        // The wait for the plug-in runs on a worker, never on the loop that
        // carries the plug-in's own polls; a client that leaves ends it.
        responder.end_when_peer_closes();
        context->spawn([context, request = std::move(request), later = std::move(routed.later), responder] {
            // Counted out before the answer leaves: its client may send the
            // next wait as soon as it reads this one.
            Response answer = later([&responder] { return responder.wanted(); });
            context->forwarded_waits.fetch_sub(1);
            allow_origin(answer, request);
            responder.reply(std::move(answer));
        });
    };
    options.failure_reply = failure_reply;
    options.on_completed = [](const http_server::Completed& done) {
        log::info(kRequestLogTarget, "{}", request_log_line(done));
    };
    return options;
}

}  // namespace quorvane::editor_bridge
