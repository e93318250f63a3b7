/*
 * Reads GRSAI answers: body text becomes JSON, an envelope is taken off, and the image URL, the
 * status word or a failure reason is picked out of what is left. Parsing and unwrapping can return
 * an error. The readers after them do not: they give nothing, or a fixed text, when a member is
 * missing or has the wrong type. No function here keeps state between calls.
 */
#include "ai/providers/grsai/grsai_answers.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "ai/provider_error_texts.hpp"
#include "ai/providers/kit/exchange.hpp"
#include "base/text.hpp"
#include "codec/codec.hpp"
#include "codec/counted_tree.hpp"
#include "codec/json_pointer.hpp"
#include "storage/path_text.hpp"

namespace quorvane::ai::grsai {

namespace {

constexpr std::string_view kUnknownFailure = "unknown failure";

// The "url" of the first element of an array member, when there is one.
const codec::Json* first_element_url(const codec::Json& value, std::string_view name) {
    // The value is handed back whatever its type; extract_grsai_image_url checks that it is a
    // string.
    const codec::Json* list = codec::json_member(value, name);
    if (list == nullptr || !list->is_array() || list->empty()) return nullptr;
    return codec::json_member(list->front(), "url");
}

}  // namespace

Result<codec::Json> parse_grsai_response_body(std::string_view body) {
    std::string_view trimmed = base::trim_unicode_white_space(body);
    if (trimmed.empty())
        return std::unexpected(AiError::provider("GRSAI response is empty").answered(kit::kSuccessAnswer));
    // A body that is one JSON document ends here, so the line scan below sees only event streams
    // and broken answers.
    if (auto whole = codec::parse_json_counted(trimmed)) return std::move(*whole);

    std::optional<std::string_view> payload;
    // `start` moves to one past the line end, so after a last line without a newline it is size +
    // 1 and the loop stops.
    for (std::size_t start = 0; start <= trimmed.size();) {
        std::size_t end = trimmed.find('\n', start);
        if (end == std::string_view::npos) end = trimmed.size();
        std::string_view line = base::trim_unicode_white_space(trimmed.substr(start, end - start));
        start = end + 1;
        // Blank lines and other stream fields, such as "event:", are passed over.
        if (line.size() <= 4 || !line.starts_with("data:")) continue;
        std::string_view data = base::trim_unicode_white_space(line.substr(5));
        if (data.empty() || data == "[DONE]") continue;
        // Each payload replaces the one before, so the last one counts: data lines {"p":1},
        // {"p":2} and [DONE] give {"p":2}. Earlier payloads are not parsed, and a broken one among
        // them does no harm.
        payload = data;
    }
    if (!payload)
        return std::unexpected(
            AiError::provider(
                fmt::format("Failed to parse GRSAI response as JSON or SSE data payload. Response was: {}",
                            net::quote_body(body)))
                .answered(kit::kSuccessAnswer));
    // Only the chosen payload is parsed. If it is broken the call fails, with no step back to an
    // earlier one.
    auto parsed = codec::parse_json_counted(*payload);
    if (!parsed)
        return std::unexpected(AiError::provider(fmt::format("Failed to parse GRSAI SSE payload: {}. Payload was: {}",
                                                             parsed.error().text(), net::quote_body(*payload)))
                                   .answered(kit::kSuccessAnswer));
    return std::move(*parsed);
}

// Takes off the {"code", "data", "msg"} wrapper. Code 0 gives a copy of "data", and another
// integer gives an error: code -1 with msg "busy" reads "GRSAI API code -1: busy".
Result<codec::Json> unwrap_grsai_envelope(const codec::Json& answer) {
    const codec::Json* code = codec::json_member(answer, "code");
    // Unsigned values are compared with INT64_MAX first, because a larger one would not survive
    // the cast below.
    bool fits_i64 =
        code != nullptr && (code->is_number_integer() &&
                            (!code->is_number_unsigned() || code->get<std::uint64_t>() <= std::uint64_t{INT64_MAX}));
    // No code, a string "0", a fraction or a number too large all mean there is no envelope, and
    // the answer is returned whole.
    if (!fits_i64) return answer;
    std::int64_t value =
        code->is_number_unsigned() ? static_cast<std::int64_t>(code->get<std::uint64_t>()) : code->get<std::int64_t>();
    if (value != 0) {
        const codec::Json* msg = codec::json_member(answer, "msg");
        std::string_view text = msg && msg->is_string() ? std::string_view(msg->get_ref<const std::string&>())
                                                        : std::string_view("unknown error");
        return std::unexpected(
            AiError::provider(fmt::format("GRSAI API code {}: {}", value, text)).refused(kit::kSuccessAnswer));
    }
    const codec::Json* data = codec::json_member(answer, "data");
    if (data == nullptr)
        return std::unexpected(AiError::provider("GRSAI response missing data field").answered(kit::kSuccessAnswer));
    return *data;
}

std::optional<std::string> extract_grsai_image_url(const codec::Json& answer) {
    const codec::Json* url = first_element_url(answer, "results");
    // The next place is tried only when no value was found. A first result whose "url" is a number
    // or blank ends the search with nothing.
    if (url == nullptr) url = first_element_url(answer, "data");
    if (url == nullptr) url = codec::json_member(answer, "url");
    if (url == nullptr || !url->is_string()) return std::nullopt;
    std::string_view text = base::trim_unicode_white_space(url->get_ref<const std::string&>());
    while (text.starts_with('`')) text.remove_prefix(1);
    while (text.ends_with('`')) text.remove_suffix(1);
    // Trimmed a second time for blanks inside the backticks: "` a.png `" gives "a.png".
    text = base::trim_unicode_white_space(text);
    if (text.empty()) return std::nullopt;
    return std::string(text);
}

std::optional<std::string> read_grsai_task_status(const codec::Json& answer) {
    const codec::Json* status = codec::json_member(answer, "status");
    // "state" is read only when "status" is absent; a "status" of another type gives nothing.
    if (status == nullptr) status = codec::json_member(answer, "state");
    if (status == nullptr || !status->is_string()) return std::nullopt;
    // Callers can compare with lower-case words: " Succeeded " comes back as "succeeded".
    std::string word = base::ascii_lower(base::trim_unicode_white_space(status->get_ref<const std::string&>()));
    if (word.empty()) return std::nullopt;
    return word;
}

// Each name is tried as a plain string and then as an object with a "message", so both shapes of
// an error are read. The order decides when several are present: "error" comes before "msg".
std::string grsai_failure_reason(const codec::Json& answer) {
    return codec::first_string_at(
               answer, {"/error", "/error/message", "/failure_reason", "/failure_reason/message", "/failureReason",
                        "/failureReason/message", "/msg", "/msg/message", "/message", "/message/message"})
        .value_or(std::string(kUnknownFailure));
}

// A non-empty "error" string is returned just as it came. Anything else is left to the shared
// reader, and the fixed text is used when that finds nothing.
std::string grsai_draw_failure_reason(const codec::Json& payload) {
    if (const codec::Json* error = codec::json_member(payload, "error");
        error && error->is_string() && !error->get_ref<const std::string&>().empty())
        return error->get<std::string>();
    return read_grsai_failure_reason(std::nullopt, payload).value_or(std::string(kUnknownFailure));
}

// True for digits, a dash and at least one more character: "14-abc" passes, while "-abc", "14-"
// and "a1-b" do not. Only the part before the first dash is checked, so "1-2-3" passes too.
bool is_grsai_gpt_image_task_id(std::string_view task_id) {
    std::size_t dash = task_id.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash + 1 >= task_id.size()) return false;
    return std::ranges::all_of(task_id.substr(0, dash), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace quorvane::ai::grsai
