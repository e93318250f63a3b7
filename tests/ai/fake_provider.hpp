#pragma once
// A provider for framework tests: fixed id and models, a scripted answer,
// and a count of supports_model calls.
#include <atomic>
#include <mutex>

#include "ai/provider.hpp"

namespace quorvane::ai::testing {

class FakeProvider : public AiProvider {
public:
    FakeProvider(std::string id, std::vector<std::string> models) : id_(std::move(id)), models_(std::move(models)) {}

    std::string_view id() const override { return id_; }
    bool supports_model(std::string_view model) const override {
        ++supports_calls;
        return std::ranges::find(models_, model) != models_.end();
    }
    std::vector<std::string> list_models() const override { return models_; }
    std::expected<void, AiError> set_api_key(std::string key) const override {
        std::lock_guard guard(mutex_);
        key_ = std::move(key);
        return {};
    }
    std::string api_key() const {
        std::lock_guard guard(mutex_);
        return key_;
    }
    std::expected<std::string, AiError> generate(GenerateRequestDto request) const override {
        if (request.prompt == "fail") return std::unexpected(AiError::provider("boom"));
        return "answer to " + request.prompt;
    }

    mutable std::atomic<int> supports_calls{0};

private:
    std::string id_;
    std::vector<std::string> models_;
    mutable std::mutex mutex_;
    mutable std::string key_;
};

}  // namespace quorvane::ai::testing
