#pragma once
// The process-wide table of running text and copilot streams, keyed by
// (owner, request id), that lets a cancel command reach a running stream.
// The owner is "text:{window}" or "copilot:{window}".
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/result.hpp"
#include "net/cancel_token.hpp"

namespace quorvane::ai {

class TextStreamRegistry;

// Held by the start command while its stream runs; dropping it without
// finishing removes the key.
class TextStreamRegistration {
public:
    TextStreamRegistration(TextStreamRegistration&& other) noexcept;
    TextStreamRegistration& operator=(TextStreamRegistration&&) = delete;
    ~TextStreamRegistration();

    const std::string& owner() const { return owner_; }
    const std::string& request_id() const { return request_id_; }
    // The token the transport watches; raised by a cancel.
    const net::CancelToken& cancel_token() const { return cancel_; }
    // Blocks until a cancel, or until the key has left the registry.
    void wait_for_stream_cancel() const { cancel_.wait(); }

private:
    friend class TextStreamRegistry;
    TextStreamRegistration(TextStreamRegistry* registry, std::string owner, std::string request_id,
                           net::CancelToken cancel)
        : registry_(registry),
          owner_(std::move(owner)),
          request_id_(std::move(request_id)),
          cancel_(std::move(cancel)) {}

    TextStreamRegistry* registry_;
    std::string owner_;
    std::string request_id_;
    net::CancelToken cancel_;
    bool finished_ = false;
};

class TextStreamRegistry {
public:
    [[nodiscard]] base::Result<TextStreamRegistration> register_request(std::string owner, std::string request_id);
    // Succeeds also when nothing runs under the key.
    [[nodiscard]] base::Status cancel(const std::string& owner, const std::string& request_id);
    // Removes the key; answers whether a cancel was asked for.
    bool finish(TextStreamRegistration registration);

private:
    friend class TextStreamRegistration;
    using Key = std::pair<std::string, std::string>;
    // Removes the key whether or not the lock was marked failed, so that no
    // key is left behind; answers the removed token.
    std::optional<net::CancelToken> remove(const Key& key);

    std::mutex mutex_;
    bool broken_ = false;  // an operation failed half-way while holding the mutex
    std::map<Key, net::CancelToken> streams_;
};

TextStreamRegistry& text_stream_registry();

[[nodiscard]] base::Result<TextStreamRegistration> register_text_stream_request(std::string owner,
                                                                                std::string request_id);
[[nodiscard]] base::Status cancel_text_stream_request(const std::string& owner, const std::string& request_id);
bool finish_text_stream_request(TextStreamRegistration registration);

}  // namespace quorvane::ai
