#include "net/redaction.hpp"

#include "base/text.hpp"

namespace quorvane::net {

std::string redact_key(std::string_view text, std::string_view key, std::size_t min_key_bytes) {
    if (key.empty() || key.size() < min_key_bytes) return std::string(text);
    return base::replace_all(text, key, kRedacted);
}

}  // namespace quorvane::net
