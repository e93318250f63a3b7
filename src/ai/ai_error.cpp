#include "ai/ai_error.hpp"

#include <array>

namespace quorvane::ai {
namespace {

struct KindText {
    std::string_view prefix;
    std::string_view code;
};
// In the order of AiErrorKind.
constexpr std::array<KindText, 9> kKinds{{
    {"Provider error: ", "provider"},
    {"Network error: ", ""},
    {"Image processing error: ", "image"},
    {"JSON error: ", "json"},
    {"IO error: ", "io"},
    {"Invalid request: ", "invalid_request"},
    {"Model not supported: ", "unsupported_model"},
    {"Task not found: ", "task_not_found"},
    {"Task failed: ", "task_failed"},
}};

}  // namespace

std::string_view ai_error_prefix(AiErrorKind kind) {
    return kKinds[static_cast<std::size_t>(kind)].prefix;
}

std::string AiError::text() const {
    return std::string(ai_error_prefix(kind)) + message;
}

std::string_view ai_error_code(const AiError& error) {
    if (error.kind != AiErrorKind::Network) return kKinds[static_cast<std::size_t>(error.kind)].code;
    return net::HttpError{error.network_kind, {}}.code();
}

}  // namespace quorvane::ai
