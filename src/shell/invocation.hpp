#pragma once
// One command call from the page: name, arguments, calling window and a
// one-shot answer. Every transport (in-process, stdio, HTTP) makes these.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/answer.hpp"

namespace quorvane::codec {
using Json = nlohmann::json;
}

namespace quorvane::shell {

// Consumed by the first answer; later answers are ignored, so a call is
// answered at most once whatever path it takes.
class Responder {
public:
    Responder() = default;
    explicit Responder(std::function<void(Answer)> deliver) : deliver_(std::move(deliver)) {}
    void answer(Answer answer) {
        if (!deliver_) return;
        auto deliver = std::move(deliver_);
        deliver_ = nullptr;
        deliver(std::move(answer));
    }
    void ok(std::string json) { answer({true, std::move(json)}); }
    void error(std::string json) { answer({false, std::move(json)}); }
    bool answered() const { return !deliver_; }

private:
    std::function<void(Answer)> deliver_;
};

struct Invocation {
    std::string command;
    codec::Json args = codec::Json::object();
    // Set when the call carried a raw byte body instead of JSON arguments.
    std::optional<std::vector<std::uint8_t>> raw_body;
    std::string window_label = "main";
    Responder responder;
};

// The application's command handler: true when it took the call (and will
// answer it); false when the name is unknown, leaving the call unanswered.
using InvokeHandler = std::function<bool(Invocation&)>;

}  // namespace quorvane::shell
