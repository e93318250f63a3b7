#pragma once
// What an event or a channel message carries to the page, as JSON text. A
// generic value is written once here (its object members sorted by key);
// records whose members must keep the order their writer gives them hand in
// their finished text, which every transport passes on unchanged.
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace quorvane::base {
class MemoryShare;
}

namespace quorvane::codec {
using Json = nlohmann::json;
}

namespace quorvane::shell {

class Payload {
public:
    // Implicit: a generic value is what most senders have.
    Payload(const codec::Json& value);  // NOLINT(google-explicit-constructor)
    // `text` must be one complete JSON value, as the codec writes it.
    static Payload json_text(std::string text) { return Payload(std::move(text)); }
    // A text whose size outside input decides, with the share of the memory
    // budget that counts it: every copy a reader keeps grows the share first
    // and holds it until that copy is gone.
    static Payload counted_json_text(std::string text, std::shared_ptr<base::MemoryShare> share) {
        Payload payload(std::move(text));
        payload.share_ = std::move(share);
        return payload;
    }

    const std::string& text() const { return text_; }
    // Null for a text our own code sized.
    const std::shared_ptr<base::MemoryShare>& share() const { return share_; }

private:
    explicit Payload(std::string text) : text_(std::move(text)) {}
    std::string text_;
    std::shared_ptr<base::MemoryShare> share_;
};

}  // namespace quorvane::shell
