#pragma once
// A fake of the user-configured gateway over FakeHttpServer: routes for
// every request kind the gateway provider sends, builders for the answer
// shapes it reads, and the request log.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/fake_http_server.hpp"
#include "support/multipart.hpp"

namespace quorvane::test {

class FakeGateway {
public:
    FakeGateway() { server_.set_default(Reply::json(R"({"error":{"message":"no route"}})", 404)); }

    FakeHttpServer& server() { return server_; }
    // The configured endpoint: the site root with "/v1".
    std::string endpoint() const { return server_.url("/v1"); }
    std::string url(std::string_view target) const { return server_.url(target); }

    void on_images_generations(Reply reply) { server_.on("POST", "/v1/images/generations", std::move(reply)); }
    // Edits arrive as multipart forms: read them with `form_of`.
    void on_images_edits(Reply reply) { server_.on("POST", "/v1/images/edits", std::move(reply)); }
    // A JSON answer or, with Reply::sse, a stream.
    void on_chat(Reply reply) { server_.on("POST", "/v1/chat/completions", std::move(reply)); }
    void on_responses(Reply reply) { server_.on("POST", "/v1/responses", std::move(reply)); }
    void on_generate_content(Reply reply) { server_.on("POST", "/v1beta/models/*", std::move(reply)); }
    // GET /v1/images/tasks/{id} and /v1/images/tasks/{id}/content.
    void on_task(FakeHttpServer::Handler handler) { server_.on("GET", "/v1/images/tasks/*", std::move(handler)); }

    std::vector<RecordedRequest> requests() const { return server_.requests(); }
    static std::optional<std::vector<FormPart>> form_of(const RecordedRequest& request) {
        return read_multipart(request);
    }

    // Answer shapes.
    static Reply image_url_answer(std::string_view url) {
        return Reply::json(R"({"data":[{"url":")" + std::string(url) + R"("}]})");
    }
    static Reply b64_answer(std::string_view base64) {
        return Reply::json(R"({"data":[{"b64_json":")" + std::string(base64) + R"("}]})");
    }
    static Reply chat_answer(std::string_view content_json) {
        return Reply::json(R"({"choices":[{"message":{"role":"assistant","content":)" + std::string(content_json) +
                           "}}]}");
    }
    static Reply responses_image_answer(std::string_view result) {
        return Reply::json(R"({"output":[{"type":"image_generation_call","result":")" + std::string(result) +
                           R"("}]})");
    }
    static Reply generate_content_answer(std::string_view base64, std::string_view mime) {
        return Reply::json(R"({"candidates":[{"content":{"parts":[{"inlineData":{"mimeType":")" + std::string(mime) +
                           R"(","data":")" + std::string(base64) + R"("}}]}}]})");
    }
    // An error answer with the id in a response header ...
    static Reply error_answer(int status, std::string_view message, std::string_view request_id) {
        return Reply::json(R"({"error":{"message":")" + std::string(message) + R"("}})", status)
            .with_header("X-Request-Id", std::string(request_id));
    }
    // ... or only in the body.
    static Reply error_answer_with_body_id(int status, std::string_view message, std::string_view request_id) {
        return Reply::json(R"({"error":{"message":")" + std::string(message) + R"("},"request_id":")" +
                               std::string(request_id) + R"("})",
                           status);
    }

private:
    FakeHttpServer server_;
};

}  // namespace quorvane::test
