/*
 * Turns a finished HTTP exchange into its body text or an error that carries the status. Both
 * readers build their non-2xx message with status_failure_text, which redacts the key from the
 * quoted body, and they differ in how they treat a 2xx body that could not be read.
 */
#include "ai/providers/task_answer.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "codec/json_pointer.hpp"
#include "image/remote_fetch.hpp"

namespace quorvane::ai::providers {

std::string status_failure_text(const net::ExchangeAnswer& answer, std::string_view label, std::string_view key) {
    return fmt::format("{} {}: {}", label, net::status_with_reason(answer.head.status),
                       net::quote_body(net::answer_text(answer), key));
}

Result<std::string> success_text_or_status_error(const net::ExchangeAnswer& answer, std::string_view label,
                                                 std::string_view key) {
    if (!answer.head.is_success())
        return std::unexpected(AiError::provider(status_failure_text(answer, label, key)).answered(answer.head.status));
    // A body that could not be read comes back as empty text, not as an error.
    return net::answer_text(answer);
}

Result<std::string> created_text_or_error(const net::ExchangeAnswer& answer, std::string_view label,
                                          std::string_view key) {
    const std::uint16_t status = answer.head.status;
    if (!answer.head.is_success())
        return std::unexpected(AiError::provider(status_failure_text(answer, label, key)).answered(status));
    // Checked before answer_text, which would hide the lost body as empty text.
    if (!answer.body) return std::unexpected(AiError::network(answer.body.error()).answered(status));
    return net::answer_text(answer);
}

}  // namespace quorvane::ai::providers
