/*
 * Supplies text providers that record what they are given and return preset results. A test sets
 * answer or failure, lets the code under test call the provider, then reads back keys and
 * requests. The variant with a completion status gets its text from the plain generate, so both
 * share one request log and one failure setting.
 */
#pragma once
// A text provider that answers from a script and remembers what it was asked.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ai/provider.hpp"

namespace quorvane::textgen::test {

class FakeTextProvider : public ai::AiProvider {
public:
    explicit FakeTextProvider(std::string id, std::vector<std::string> models = {})
        : id_(std::move(id)), models_(std::move(models)) {}

    std::string_view id() const override { return id_; }
    bool supports_model(std::string_view model) const override {
        return std::ranges::find(models_, model) != models_.end();
    }
    std::vector<std::string> list_models() const override { return models_; }
    ai::Result<void> set_api_key(std::string key) const override {
        std::lock_guard guard(mutex_);
        keys.push_back(std::move(key));
        return {};
    }
    ai::Result<std::string> generate(ai::GenerateRequestDto request) const override {
        std::lock_guard guard(mutex_);
        // Recorded before failure is checked, so calls that fail are in the list too.
        requests.push_back(std::move(request));
        if (failure) return std::unexpected(*failure);
        return answer;
    }

    std::string answer = "generated";
    // While this is set, generate returns it and ignores answer.
    std::optional<ai::AiError> failure;
    mutable std::vector<std::string> keys;
    mutable std::vector<ai::GenerateRequestDto> requests;

private:
    std::string id_;
    std::vector<std::string> models_;
    mutable std::mutex mutex_;
};

// One that reports a verdict and usage of its own, as the gateway does.
class FakeStatusProvider : public FakeTextProvider {
public:
    using FakeTextProvider::FakeTextProvider;
    ai::Result<ai::TextGenerationOutcome> generate_with_completion_status(
        ai::GenerateRequestDto request, std::optional<std::uint32_t> max_output_tokens) const override {
        // Logged before the text is produced, so a failing call adds its limit as well.
        limits.push_back(max_output_tokens);
        auto text = generate(std::move(request));
        if (!text) return std::unexpected(text.error());
        // The verdict is a cut-off for length whatever limit was passed, so a caller's handling of
        // incomplete text can be tested with a short answer.
        return ai::TextGenerationOutcome{*text,
                                         {ai::CompletionState::Incomplete, ai::CompletionReason::Length},
                                         ai::TokenUsage{12, 34, std::nullopt, std::nullopt}};
    }
    mutable std::vector<std::optional<std::uint32_t>> limits;
};

}  // namespace quorvane::textgen::test
