/*
 * Tracks running streams so that a cancel command can raise the token their transport watches.
 * Registering stores a token under (owner, request id) and hands back a move-only registration
 * holding the same token; finish, or the registration's destructor, takes the key out and closes
 * the token. One mutex guards the map and the broken flag. The registration keeps a plain pointer
 * to its registry, which must therefore outlive it.
 */
#include "ai/text_stream/registry.hpp"

#include "base/result.hpp"

namespace quorvane::ai {

namespace {
constexpr std::string_view kUnavailable = "Copilot request registry unavailable";
}

// Clearing the source's registry pointer turns its destructor into a no-op, so the key is removed
// once, by the new holder.
TextStreamRegistration::TextStreamRegistration(TextStreamRegistration&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)),
      owner_(std::move(other.owner_)),
      request_id_(std::move(other.request_id_)),
      cancel_(other.cancel_),
      finished_(other.finished_) {}

TextStreamRegistration::~TextStreamRegistration() {
    if (registry_ == nullptr || finished_) return;
    if (auto token = registry_->remove({owner_, request_id_})) token->close();
}

base::Result<TextStreamRegistration> TextStreamRegistry::register_request(std::string owner, std::string request_id) {
    std::lock_guard guard(mutex_);
    if (broken_) return std::unexpected(std::string(kUnavailable));
    Key key{owner, request_id};
    if (streams_.contains(key)) return std::unexpected(std::string("Copilot request already active"));
    net::CancelToken token;
    try {
        // If the insertion throws, the registry is marked broken for good: later registrations and
        // cancels are refused, while remove still works for streams already running.
        streams_.emplace(std::move(key), token);
    } catch (...) {
        broken_ = true;
        throw;
    }
    return TextStreamRegistration(this, std::move(owner), std::move(request_id), token);
}

base::Status TextStreamRegistry::cancel(const std::string& owner, const std::string& request_id) {
    std::lock_guard guard(mutex_);
    if (broken_) return std::unexpected(std::string(kUnavailable));
    // Raised under the registry mutex: registry first, then the token's lock.
    if (auto found = streams_.find(Key{owner, request_id}); found != streams_.end()) found->second.cancel();
    return {};
}

std::optional<net::CancelToken> TextStreamRegistry::remove(const Key& key) {
    std::lock_guard guard(mutex_);
    auto found = streams_.find(key);
    if (found == streams_.end()) return std::nullopt;
    net::CancelToken token = found->second;
    streams_.erase(found);
    return token;
}

bool TextStreamRegistry::finish(TextStreamRegistration registration) {
    // Set before the removal, because the parameter's destructor runs after the mutex is released.
    // Otherwise it could remove a new stream registered under the same key in between.
    registration.finished_ = true;
    auto token = remove({registration.owner_, registration.request_id_});
    if (!token) return false;
    bool cancelled = token->cancelled();
    token->close();  // the sending side is gone
    return cancelled;
}

TextStreamRegistry& text_stream_registry() {
    static TextStreamRegistry registry;
    return registry;
}

base::Result<TextStreamRegistration> register_text_stream_request(std::string owner, std::string request_id) {
    return text_stream_registry().register_request(std::move(owner), std::move(request_id));
}

base::Status cancel_text_stream_request(const std::string& owner, const std::string& request_id) {
    return text_stream_registry().cancel(owner, request_id);
}

bool finish_text_stream_request(TextStreamRegistration registration) {
    return text_stream_registry().finish(std::move(registration));
}

}  // namespace quorvane::ai
