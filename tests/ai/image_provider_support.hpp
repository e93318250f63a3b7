#pragma once
// Shared pieces of the image provider tests: a request builder, picture
// bytes for reference files and a sleeper that records every pause instead of
// waiting.
#include <chrono>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "ai/provider.hpp"
#include "ai/providers/kit/poll_loop.hpp"
#include "ai/providers/kit/references.hpp"
#include "support/fake_http_server.hpp"

namespace quorvane::ai::testing {

// The PNG signature: a local reference file must sniff as a picture.
inline constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";
// Bytes a reference file may hold: the signature, then `tail`.
inline std::string picture(std::string_view tail) {
    return std::string(kPngSignature) + std::string(tail);
}

// What a reference part gives out, piece by piece, until its end (or a
// failed read).
inline std::string part_bytes(const kit::ReferencePart& part) {
    std::string out;
    while (true) {
        auto piece = part->read();
        if (!piece || piece->empty()) return out;
        out += *piece;
    }
}

inline GenerateRequestDto image_request(std::string model, std::string prompt = "a cat") {
    GenerateRequestDto request;
    request.prompt = std::move(prompt);
    request.model = std::move(model);
    request.size = "2K";
    request.aspect_ratio = "16:9";
    return request;
}

// A request with blank size and ratio unless given: the chat route of the
// image-task providers.
inline GenerateRequestDto task_request(std::string model, std::string size = "", std::string ratio = "",
                                       std::optional<std::vector<std::string>> references = std::nullopt) {
    GenerateRequestDto request;
    request.prompt = "a cat";
    request.model = std::move(model);
    request.size = std::move(size);
    request.aspect_ratio = std::move(ratio);
    request.reference_images = std::move(references);
    return request;
}

// One failure of a status poll that asking again may cure: the service or a
// proxy in front of it failing for now.
struct TransientPollFault {
    std::string_view name;
    test::Reply reply;
};

inline std::vector<TransientPollFault> transient_poll_faults() {
    return {
        {"502", test::Reply::text("bad gateway", 502)},
        {"429", test::Reply::text("slow down", 429)},
        {"closed connection", test::Reply::drop()},
        {"html 404", test::Reply::bytes("<html><body>Not Found</body></html>", "text/html", 404)},
        {"200 not json", test::Reply::text("upstream busy", 200)},
    };
}

// The output, or the error's display text.
inline std::string outcome(const Result<std::string>& result) {
    return result ? *result : result.error().text();
}

class CountingSleeper final : public kit::Sleeper {
public:
    bool pause(std::chrono::milliseconds duration) const override {
        std::lock_guard guard(mutex_);
        pauses_.push_back(duration);
        return true;
    }
    std::vector<std::chrono::milliseconds> pauses() const {
        std::lock_guard guard(mutex_);
        return pauses_;
    }

private:
    mutable std::mutex mutex_;
    mutable std::vector<std::chrono::milliseconds> pauses_;
};

// How a poll answers when the service has judged the task, and the error
// text the wait then ends with.
struct PollVerdict {
    test::Reply reply;
    std::string text;
};

struct StatusPoll {
    std::string method;
    std::string path;
    test::Reply success;  // the task done: `output`
};

// Queues on `poll` each transient fault followed by the success, then for each
// verdict a 502 followed by it; then generates once per queued pair, each on
// a new provider with its own sleeper: every run pauses once, 2 s, and ends in
// `output` or the verdict's text.
template <class Provider>
void expect_generation_rides_out_transient_polls(test::FakeHttpServer& server, const StatusPoll& poll,
                                                 const std::vector<PollVerdict>& verdicts,
                                                 const GenerateRequestDto& request, std::string_view key,
                                                 std::string_view output) {
    for (const auto& fault : transient_poll_faults()) {
        server.on(poll.method, poll.path, fault.reply);
        server.on(poll.method, poll.path, poll.success);
    }
    for (const PollVerdict& verdict : verdicts) {
        server.on(poll.method, poll.path, test::Reply::text("bad gateway", 502));
        server.on(poll.method, poll.path, verdict.reply);
    }
    auto run = [&](std::string_view expected, std::string_view label) {
        CountingSleeper sleeper;
        Provider provider(sleeper);
        (void)provider.set_api_key(std::string(key));
        EXPECT_EQ(outcome(provider.generate(request)), expected) << label;
        EXPECT_EQ(sleeper.pauses(), std::vector<std::chrono::milliseconds>{std::chrono::seconds(2)}) << label;
    };
    for (const auto& fault : transient_poll_faults()) run(output, fault.name);
    for (const PollVerdict& verdict : verdicts) run(verdict.text, verdict.text);
}

}  // namespace quorvane::ai::testing
