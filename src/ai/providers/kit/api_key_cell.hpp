#pragma once
// A provider's API key: an optional text behind a read-write lock, shared by
// the provider object and its running calls. A call copies the key and lets
// the lock go at once, so setting a key never waits behind an exchange with
// a hung server; the call still uses the one key it copied throughout.
#include <expected>
#include <optional>
#include <shared_mutex>
#include <string>

#include "ai/ai_error.hpp"

namespace quorvane::ai::kit {

class ApiKeyCell {
public:
    // Stored unchanged: no trimming, an empty text included.
    void set(std::string key) const;
    std::optional<std::string> copy() const;

    // The key, or the invalid-request error "API key not set".
    Result<std::string> require() const;
    // As require(), and a key that is blank after trimming counts as not set.
    Result<std::string> require_non_blank() const;

private:
    mutable std::shared_mutex mutex_;
    mutable std::optional<std::string> key_;
};

}  // namespace quorvane::ai::kit
