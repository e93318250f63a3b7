/*
 * Sends one streaming chat request and passes each piece of text to the caller's hooks as it
 * arrives. `TokenStream` builds the body, opens the connection under a stop watcher, cuts the
 * incoming bytes into lines and takes the text from each. The outcome is the whole text, no value
 * when the config is for another format, or an error that says whether the request may have gone
 * out, on which the caller decides if it may ask again. A stop counts as success with the text so
 * far, so only the cancel hook tells it from a finished answer.
 */
#include "textgen/commerce_ad_token_stream.hpp"

#include <cstring>
#include <span>
#include <utility>

#include "ai/ai_error.hpp"
#include "ai/providers/kit/exchange.hpp"
#include "ai/providers/kit/request_helpers.hpp"
#include "base/fiber.hpp"
#include "base/text.hpp"
#include "codec/codec.hpp"
#include "codec/counted_tree.hpp"
#include "codec/json_pointer.hpp"
#include "image/base64.hpp"
#include "image/remote_fetch.hpp"
#include "image/source_reader.hpp"
#include "net/http_client.hpp"

namespace quorvane::textgen {
namespace {

using codec::Json;

// Both defaults apply only to an unset field: a temperature of 0 in the request is sent as 0.
constexpr float kDefaultTemperature = 0.35f;
constexpr std::uint32_t kDefaultMaxTokens = 1200;

std::string invalid_request(std::string message) {
    return ai::AiError::invalid_request(std::move(message)).text();
}

// Cancels `token` as soon as a stop request is marked, so that a stop is seen
// while the connection is silent (waiting for the head or the next piece),
// not only when a piece arrives.
class StopWatcher {
public:
    // On a fiber beside the stream's, so a stream that runs as a fiber holds no thread for it.
    StopWatcher(const AgentStreamHooks& hooks, net::CancelToken token)
        : watcher_([this, &hooks, token]() mutable {
              // Looks before it waits, so a stop already marked cancels at once and a later one
              // within about one poll interval. Waiting on `ending_` instead of sleeping lets the
              // destructor cut the wait short.
              while (!ending_.cancelled()) {
                  if (hooks.stop_requested()) {
                      token.cancel();
                      return;
                  }
                  (void)ending_.wait_for(hooks.stop_poll);
              }
          }) {}
    // Runs before the members are destroyed, so the loop already has its signal to end when
    // `watcher_` is waited for.
    ~StopWatcher() { ending_.cancel(); }

private:
    net::CancelToken ending_;
    base::Companion watcher_;  // last: ended and waited for before the token goes
};

// The body of an answer outside 2xx: at most 1 MiB, empty when unreadable.
std::string read_error_body(net::HttpStream& response) {
    auto body = response.read_prefix(kMaxAgentErrorBodyBytes);
    if (!body) return {};
    return net::decode_body_text(*body, nullptr);
}

// Serves a single `run`, which moves the collected text out at its end. The three arguments are
// held by reference and must outlive it.
class TokenStream {
public:
    TokenStream(const CommerceAdAgentStreamRequestDto& request, const ai::GenerateRequestDto& generation,
                const AgentStreamHooks& hooks)
        : request_(request), generation_(generation), hooks_(hooks) {}

    // Whether the request may have reached the service when run() failed.
    bool sent() const { return sent_; }

    base::Result<std::optional<std::string>> run() {
        auto config = ai::parse_compatible_config(generation_);
        if (!config) return base::fail(config.error().text());
        // No value means that this format is not streamed here. Nothing has been sent, so the
        // caller can use the plain generation.
        if (config->api_format != ai::CompatibleApiFormat::OpenAiChat) return std::optional<std::string>();

        // Trimmed because a blank or line end around the key would become part of both header
        // values.
        const std::string api_key = base::trimmed_copy(request_.api_key);
        net::HttpRequest http;
        http.method = "POST";
        http.url = ai::kit::build_compatible_endpoint_url(config->endpoint_url, ai::CompatibleApiFormat::OpenAiChat);
        // Built while `sent_` is still false, so an image that cannot be read leaves the fallback
        // open to the caller.
        ASSIGN_OR_RETURN(std::string body, build_agent_stream_body(request_, generation_, *config));
        http.body = std::move(body);
        http.header("Authorization", "Bearer " + api_key)
            .header("X-API-Key", api_key)
            .header("Accept", "text/event-stream")
            .header("Content-Type", "application/json")
            .header("User-Agent", std::string(kAgentStreamUserAgent));
        ASSIGN_OR_RETURN(net::HttpClient client, net::build_http_client_with_timeouts(
                                                     net::NetworkTrafficClass::Ai, std::nullopt, std::nullopt, false));

        // A stop that came first costs nothing: the request never goes out.
        if (hooks_.stop_requested()) return stopped();
        net::CancelToken cancel;
        // Started before `open`, so that the wait for the head can be broken off too. It lives
        // until `run` returns and so covers the reading as well.
        const StopWatcher watcher(hooks_, cancel);
        // Set ahead of the call, since from here on a failure may come after the service has the
        // request.
        sent_ = true;
        auto opened = client.open(http, cancel);
        if (!opened) {
            if (opened.error().kind == net::HttpErrorKind::Cancelled) return stopped();
            // Without a connection the request cannot have arrived, so only this kind of error
            // takes the mark back and allows a second attempt by the other path.
            sent_ = !opened.error().is_connect();
            return base::fail(opened.error().message);
        }
        // A refusal such as 401 or 500 leaves `sent_` true: the caller then fails the run instead
        // of falling back.
        if (!opened->head().is_success()) {
            const std::string text = read_error_body(*opened);
            return base::fail("Stream request failed " + net::status_with_reason(opened->status()) + ": " + text);
        }
        return read_answer(*opened);
    }

private:
    base::Result<std::optional<std::string>> read_answer(net::HttpStream& response) {
        AgentLineBuffer lines;
        for (;;) {
            auto piece = response.next_chunk();
            // The end of the body counts as a complete answer even when no "[DONE]" came before
            // it.
            if (piece && !*piece) return std::optional<std::string>(std::move(text_));
            // A piece that arrives after a stop request is dropped unread.
            if (!piece && piece.error().kind == net::HttpErrorKind::Cancelled) return stopped();
            // Checked before the error below, so a connection that breaks after a stop request is
            // reported as a cancellation and not as a failure.
            if (hooks_.stop_requested()) return stopped();
            if (!piece) return base::fail(piece.error().message);
            RETURN_IF_ERROR(lines.append(**piece));
            // A piece may hold several lines or only part of one; what has no line feed yet stays
            // in the buffer for the next piece.
            while (auto line = lines.next_line()) {
                const std::string_view trimmed = base::trim_unicode_white_space(*line);
                // Ends the answer without waiting for the service to close the connection. It has
                // to be caught here because `parse_agent_sse_line` merely skips the marker.
                if (trimmed == "data: [DONE]" || trimmed == "data:[DONE]")
                    return std::optional<std::string>(std::move(text_));
                ASSIGN_OR_RETURN(auto delta, parse_agent_sse_line(*line));
                if (!delta || delta->empty()) continue;
                // Pieces read in one go with the one that brought a stop
                // request are dropped too.
                if (hooks_.stop_requested()) return stopped();
                // Added before the hook is called, so the final text includes each delta handed to
                // the page.
                text_ += *delta;
                RETURN_IF_ERROR(hooks_.emit_delta(*delta));
            }
        }
    }

    // A stop request: the page hears "stream_cancelled" and the run finishes
    // with the text that arrived before it.
    base::Result<std::optional<std::string>> stopped() {
        RETURN_IF_ERROR(hooks_.emit_cancelled());
        return std::optional<std::string>(std::move(text_));
    }

    const CommerceAdAgentStreamRequestDto& request_;
    const ai::GenerateRequestDto& generation_;
    const AgentStreamHooks& hooks_;
    std::string text_;
    bool sent_ = false;
};

}  // namespace

// Gives no value for a line without text: a blank one, a comment starting with ':', another field
// such as "event: ping", or the end marker. Broken JSON is an error and ends the stream. For
// example, data: {"choices":[{"delta":{"content":"Hi"}}]} gives "Hi".
base::Result<std::optional<std::string>> parse_agent_sse_line(std::string_view line) {
    const std::string_view trimmed = base::trim_unicode_white_space(line);
    if (trimmed.empty() || trimmed.front() == ':') return std::nullopt;
    std::string_view payload;
    if (trimmed.starts_with("data:")) {
        payload = base::trim_unicode_white_space(trimmed.substr(5));
        if (payload.empty()) return std::nullopt;
    } else if (trimmed.front() == '{') {
        // Bare JSON is read like a data line. This covers a service that answers with one whole
        // chat object on a single line, its text under "message" instead of "delta".
        payload = trimmed;
    } else {
        return std::nullopt;
    }
    // The marker is not JSON, so it must be caught before the parser would reject it.
    if (payload == "[DONE]") return std::nullopt;
    auto value = codec::parse_json_counted(payload);
    if (!value) return base::fail(value.error().text());
    return codec::first_string_at(*value, {"/choices/0/delta/content", "/choices/0/message/content"},
                                  codec::StringPick::Any);
}

// Web addresses and data URLs go to the service as they are, only trimmed; the prefixes are
// matched in lower case. Other sources are read here and inlined: the bytes 4D 61 6E of a PNG
// source become "data:image/png;base64,TWFu".
base::Result<std::string> agent_image_url(std::string_view source) {
    const std::string_view trimmed = base::trim_unicode_white_space(source);
    if (trimmed.starts_with("http://") || trimmed.starts_with("https://") || trimmed.starts_with("data:"))
        return std::string(trimmed);
    if (trimmed.empty()) return base::fail(invalid_request("image source is empty"));
    // The type is chosen from the source string, not from the bytes read afterwards.
    const std::string mime = ai::kit::image_mime_type_for_extension(ai::kit::image_extension_for_source(trimmed));
    auto read = image::read_image_source_bytes(trimmed);
    if (!read) return base::fail(invalid_request(std::move(read.error())));
    return "data:" + mime + ";base64," + image::base64_encode(read->bytes);
}

base::Result<std::string> build_agent_stream_body(const CommerceAdAgentStreamRequestDto& request,
                                                  const ai::GenerateRequestDto& generation,
                                                  const ai::CompatibleConfig& config) {
    const std::string prompt = base::trimmed_copy(generation.prompt);
    // A plain string when there are no images, else an array with the prompt first and the images
    // in their given order. The first image that fails ends the build, so no request goes out with
    // some left out.
    Json content = prompt;
    if (generation.reference_images) {
        content = Json::array({Json{{"type", "text"}, {"text", prompt}}});
        for (const std::string& source : *generation.reference_images) {
            ASSIGN_OR_RETURN(std::string url, agent_image_url(source));
            content.push_back(Json{{"type", "image_url"}, {"image_url", Json{{"url", std::move(url)}}}});
        }
    }
    Json body = Json::object();
    // The name comes from the parsed config, not from `generation.model`.
    body["model"] = ai::strip_model_provider_prefix(config.request_model);
    body["messages"] = Json::array({Json{{"role", "user"}, {"content", std::move(content)}}});
    // Widened from the 32-bit value: the default is written 0.3499999940395355.
    body["temperature"] = static_cast<double>(request.temperature.value_or(kDefaultTemperature));
    body["max_tokens"] = request.max_tokens.value_or(kDefaultMaxTokens);
    body["stream"] = true;
    return codec::write_json(body);
}

// The whole piece is checked before it is stored, so a failure leaves the buffer as it was.
base::Status AgentLineBuffer::append(std::string_view piece) {
    // The longest line so far unfinished, plus what this piece adds to it.
    std::size_t line_start = bytes_.size();
    // Walks back to the last line feed, or to `start_`, to find the open line. With "ab\ncd" held
    // and `start_` 0, it stops at index 3 and `unfinished` is 2.
    for (std::size_t i = bytes_.size(); i > start_; --i) {
        if (bytes_[i - 1] == '\n') break;
        line_start = i - 1;
    }
    std::size_t unfinished = bytes_.size() - line_start;
    for (char c : piece) {
        // A line feed restarts the count: the limit is per line, so a large piece made of short
        // lines passes.
        if (c == '\n') {
            unfinished = 0;
            continue;
        }
        if (++unfinished > kMaxAgentStreamLineBytes)
            return base::fail("Stream line exceeded " + std::to_string(kMaxAgentStreamLineBytes) + " bytes");
    }
    // Lines already read are dropped only once they fill about half the buffer, so that not each
    // piece moves the rest. Of 100 bytes, a `start_` of 60 drops 60 and moves 40, while 30 waits.
    // `start_` is an index into the buffer and must go back to 0 with it.
    if (start_ > 0 && start_ >= bytes_.size() / 2) {
        bytes_.erase(0, start_);
        start_ = 0;
    }
    bytes_.append(piece);
    return {};
}

std::optional<std::string> AgentLineBuffer::next_line() {
    const std::size_t feed = bytes_.find('\n', start_);
    if (feed == std::string::npos) return std::nullopt;
    // Decoded only as a complete line, so a UTF-8 character split between two pieces is whole
    // again by now. A carriage return before the line feed stays in and is trimmed by the parser.
    std::string line = net::decode_body_text(std::string_view(bytes_).substr(start_, feed - start_), nullptr);
    start_ = feed + 1;
    return line;
}

std::expected<std::optional<std::string>, AgentStreamFailure> run_commerce_ad_agent_stream(
    const CommerceAdAgentStreamRequestDto& request, const ai::GenerateRequestDto& generation,
    const AgentStreamHooks& hooks) {
    // Kept in a variable because `sent` is asked after `run` has failed, to fill in
    // `nothing_sent`.
    TokenStream stream(request, generation, hooks);
    auto outcome = stream.run();
    if (outcome) return std::move(*outcome);
    // Error texts reach the page inside a phase message: never with the key.
    return std::unexpected(AgentStreamFailure{
        net::redact_key(outcome.error(), base::trim_unicode_white_space(request.api_key)), !stream.sent()});
}

}  // namespace quorvane::textgen
