/*
 * Guards one optional API key with a shared mutex: set() swaps it under the exclusive lock, while
 * both require functions check a copy taken under the shared lock, so no lock is held while a key
 * is judged or an error built.
 */
#include "ai/providers/kit/api_key_cell.hpp"

#include <mutex>

#include "base/text.hpp"

namespace quorvane::ai::kit {

namespace {
AiError key_not_set() {
    return AiError::invalid_request("API key not set");
}
}  // namespace

void ApiKeyCell::set(std::string key) const {
    std::unique_lock lock(mutex_);
    key_ = std::move(key);
}

std::optional<std::string> ApiKeyCell::copy() const {
    std::shared_lock lock(mutex_);
    return key_;
}

Result<std::string> ApiKeyCell::require() const {
    std::optional<std::string> key = copy();
    if (!key) return std::unexpected(key_not_set());
    return std::move(*key);
}

Result<std::string> ApiKeyCell::require_non_blank() const {
    std::optional<std::string> key = copy();
    if (!key || base::is_blank(*key)) return std::unexpected(key_not_set());
    return std::move(*key);
}

}  // namespace quorvane::ai::kit
