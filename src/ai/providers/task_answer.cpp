#include "ai/providers/task_answer.hpp"

#include <fmt/format.h>

#include "ai/json_pointer.hpp"
#include "image/remote_fetch.hpp"
#include "net/unicode_trim.hpp"

namespace quorvane::ai::providers {

std::string status_failure_text(const kit::ExchangeAnswer& answer, std::string_view label, std::string_view key) {
    return fmt::format("{} {}: {}", label, image::status_with_reason(answer.head.status),
                       kit::redact_key(kit::answer_text(answer), key));
}

std::expected<std::string, AiError> success_text_or_status_error(const kit::ExchangeAnswer& answer,
                                                                 std::string_view label, std::string_view key) {
    if (!answer.head.is_success()) return std::unexpected(AiError::provider(status_failure_text(answer, label, key)));
    return kit::answer_text(answer);
}

std::optional<std::string> first_untrimmed_string_at(const codec::Json& value,
                                                     std::initializer_list<std::string_view> pointers) {
    for (std::string_view pointer : pointers) {
        const std::string* text = json_string_at(value, pointer);
        if (text != nullptr && !net::trim_unicode_white_space(*text).empty()) return *text;
    }
    return std::nullopt;
}

}  // namespace quorvane::ai::providers
