#pragma once
// A provider for framework and job tests: fixed id and models, a scripted
// answer, and a count of supports_model calls. Tests that need more script
// generate, submission and polls through the optional hooks.
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>

#include "ai/provider.hpp"

namespace quorvane::ai::testing {

class FakeProvider : public AiProvider {
public:
    using GenerateHook = std::function<Result<std::string>(const GenerateRequestDto&)>;
    using SubmitHook = std::function<Result<ResumableTaskSubmission>(const GenerateRequestDto&)>;
    using PollHook = std::function<Result<ResumableTaskPoll>(
        const std::string& task_id, const std::optional<codec::Json>& metadata, const net::CancelToken& cancel)>;

    FakeProvider(std::string id, std::vector<std::string> models) : id_(std::move(id)), models_(std::move(models)) {}

    std::string_view id() const override { return id_; }
    bool supports_model(std::string_view model) const override {
        ++supports_calls;
        return std::ranges::find(models_, model) != models_.end();
    }
    std::vector<std::string> list_models() const override { return models_; }
    Result<void> set_api_key(std::string key) const override {
        std::lock_guard guard(mutex_);
        key_ = std::move(key);
        return {};
    }
    std::string api_key() const {
        std::lock_guard guard(mutex_);
        return key_;
    }
    bool supports_resumable_tasks() const override { return static_cast<bool>(on_submit); }
    bool is_resumable_request(const GenerateRequestDto&) const override { return static_cast<bool>(on_submit); }
    Result<ResumableTaskSubmission> submit_resumable_task(GenerateRequestDto request) const override {
        ++submit_calls;
        if (!on_submit) return AiProvider::submit_resumable_task(std::move(request));
        return on_submit(request);
    }
    Result<ResumableTaskPoll> poll_resumable_task(std::string task_id, std::optional<codec::Json> metadata,
                                                  net::CancelToken cancel = {}) const override {
        ++poll_calls;
        if (!on_poll) return AiProvider::poll_resumable_task(std::move(task_id), std::move(metadata), cancel);
        return on_poll(task_id, metadata, cancel);
    }
    Result<std::string> generate(GenerateRequestDto request) const override {
        ++generate_calls;
        {
            std::lock_guard guard(mutex_);
            last_request_ = request;
        }
        if (on_generate) return on_generate(request);
        if (request.prompt == "fail") return std::unexpected(AiError::provider("boom").refused(400));
        return "answer to " + request.prompt;
    }
    bool polls_task_by_id() const override { return static_cast<bool>(on_poll); }
    std::optional<std::chrono::milliseconds> job_deadline() const override { return deadline; }
    std::chrono::milliseconds task_poll_pause() const override { return pause; }
    GenerateRequestDto last_request() const {
        std::lock_guard guard(mutex_);
        return last_request_;
    }

    // Set before the provider is shared with other threads.
    GenerateHook on_generate;
    SubmitHook on_submit;                               // set: every request is resumable
    PollHook on_poll;                                   // set: a task is also followed by its id alone
    std::optional<std::chrono::milliseconds> deadline;  // how long a job waits for a verdict
    std::chrono::milliseconds pause{2000};              // between two polls of a running task

    mutable std::atomic<int> supports_calls{0};
    mutable std::atomic<int> generate_calls{0};
    mutable std::atomic<int> submit_calls{0};
    mutable std::atomic<int> poll_calls{0};

private:
    std::string id_;
    std::vector<std::string> models_;
    mutable std::mutex mutex_;
    mutable std::string key_;
    mutable GenerateRequestDto last_request_;
};

}  // namespace quorvane::ai::testing
