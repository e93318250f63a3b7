/*
 * Turns a parsed gateway answer into either an error or an outcome of text, completion state and
 * token usage. Signs of failure common to both formats are checked first, so text standing beside
 * an error is not returned. After that each format derives its own completion and text, and usage
 * is read last for both. The kept-value sets must cover what the extraction reads: a body parsed
 * with them lacks any member left out, so a new read here needs its pointer added there.
 */
#include "ai/text_stream/answer_extraction.hpp"

#include <span>

#include "ai/response_text.hpp"
#include "ai/text_stream/gateway.hpp"
#include "codec/json_pointer.hpp"

namespace quorvane::ai {

namespace {

// Gives no reason while the gateway has no reader set; the caller then falls back to the status
// word.
std::optional<std::string> error_reason(const codec::Json& body) {
    auto read = text_stream_gateway().error_reason;
    return read == nullptr ? std::nullopt : read(body);
}

// Accepts a null object, so an absent details object needs no check by the caller. A negative,
// fractional or quoted number counts as absent, while 0 is a real count.
std::optional<std::uint64_t> count(const codec::Json* object, std::string_view key) {
    if (object == nullptr) return std::nullopt;
    const codec::Json* value = codec::json_member(*object, key);
    if (value == nullptr || !value->is_number_unsigned()) return std::nullopt;
    return value->get<std::uint64_t>();
}

std::optional<TokenUsage> read_usage(const codec::Json& body, NewApiTextFormat format) {
    const std::string* type = codec::json_string_at(body, "/type");
    // A body of this type reports no usage, even when it has a "usage" member.
    if (type != nullptr && *type == "message") return std::nullopt;
    const codec::Json* usage = codec::json_member(body, "usage");
    if (usage == nullptr) return std::nullopt;
    bool chat = format == NewApiTextFormat::Chat;
    const codec::Json* details = codec::json_member(*usage, chat ? "prompt_tokens_details" : "input_tokens_details");
    TokenUsage out;
    out.input_tokens = count(usage, chat ? "prompt_tokens" : "input_tokens");
    out.output_tokens = count(usage, chat ? "completion_tokens" : "output_tokens");
    out.cached_input_tokens = count(details, "cached_tokens");
    // The top-level cache counts stand in only when the details lack theirs and an input count was
    // read. With prompt_tokens 100 and cache_read_input_tokens 40, cached input is 40; without
    // prompt_tokens it stays unset. A details count of 0 is present, so it is not replaced.
    if (!out.cached_input_tokens && out.input_tokens) out.cached_input_tokens = count(usage, "cache_read_input_tokens");
    out.cache_write_tokens = count(details, "cache_write_tokens");
    if (!out.cache_write_tokens && out.input_tokens)
        out.cache_write_tokens = count(usage, "cache_creation_input_tokens");
    if (out == TokenUsage{}) return std::nullopt;
    return out;
}

// `failed` is kept apart from the completion because a failed chat becomes an error, and its
// completion is then never read.
struct Verdict {
    CompletionStatus completion;
    bool failed = false;
};

Verdict chat_verdict(const std::string* finish_reason) {
    using S = CompletionState;
    using R = CompletionReason;
    if (finish_reason == nullptr) return {{S::Unknown, std::nullopt}};
    const std::string& reason = *finish_reason;
    if (reason == "stop") return {{S::Complete, std::nullopt}};
    if (reason == "length") return {{S::Incomplete, R::Length}};
    if (reason == "content_filter") return {{S::Incomplete, R::ContentFilter}};
    if (reason == "tool_calls" || reason == "function_call") return {{S::Incomplete, R::ToolCalls}};
    if (reason == "error" || reason == "failed") return {{}, true};
    // An unfamiliar reason is reported as unknown, so it is not mistaken for a finished answer.
    return {{S::Unknown, std::nullopt}};
}

// Called only once the answer is known to be incomplete, so a missing or unfamiliar reason still
// gives Other rather than none.
CompletionReason incomplete_reason(const codec::Json& body) {
    const std::string* reason = codec::json_string_at(body, "/incomplete_details/reason");
    if (reason == nullptr) return CompletionReason::Other;
    if (*reason == "length" || *reason == "max_output_tokens") return CompletionReason::Length;
    if (*reason == "content_filter") return CompletionReason::ContentFilter;
    if (*reason == "tool_calls" || *reason == "function_call") return CompletionReason::ToolCalls;
    return CompletionReason::Other;
}

}  // namespace

const codec::KeptValues& newapi_text_answer_values(NewApiTextFormat format) {
    static constexpr std::array<std::string_view, 3> kChoice{"/choices/0/finish_reason", "/choices/0/message/content",
                                                             "/choices/0/message/refusal"};
    // Both sets are built on the first call, whichever format it asks for, and later calls share
    // them, so the returned reference stays good after the call.
    static const codec::KeptValues chat({kNewApiAnswerStateMembers, kChoice}, kNewApiAnswerStatePointers);
    static const codec::KeptValues responses({kNewApiAnswerStateMembers, kNewApiResponsesOutputPointers},
                                             kNewApiAnswerStatePointers);
    return format == NewApiTextFormat::Chat ? chat : responses;
}

Result<TextGenerationOutcome> extract_newapi_chat_text(const codec::Json& body, NewApiTextFormat format) {
    const std::string* status = codec::json_string_at(body, "/status");
    const codec::Json* error = codec::json_member(body, "error");
    // An "error" member that is null counts as no error, so an answer with "error": null and
    // status "completed" is read on as a success.
    bool failure = (error != nullptr && !error->is_null()) ||
                   (status != nullptr && (*status == "error" || *status == "cancelled" || *status == "failed"));
    if (failure) {
        // The most telling text wins: the gateway's own reason, then the status word, then plain
        // "error".
        if (auto reason = error_reason(body))
            return std::unexpected(AiError::provider(std::move(*reason)).refused(kSuccessAnswer));
        return std::unexpected(AiError::provider(status != nullptr ? *status : "error").refused(kSuccessAnswer));
    }

    TextGenerationOutcome outcome;
    if (format == NewApiTextFormat::Chat) {
        const codec::Json* choice = codec::json_at(body, "/choices/0");
        // An answer without a first choice is not an error: it ends with unknown completion and
        // empty text.
        Verdict verdict = chat_verdict(choice != nullptr ? codec::json_string_at(*choice, "/finish_reason") : nullptr);
        if (verdict.failed)
            return std::unexpected(AiError::provider("NewAPI chat generation failed").answered(kSuccessAnswer));
        outcome.completion = verdict.completion;
        if (choice != nullptr)
            outcome.text = responses_message_output_text(codec::json_at(*choice, "/message/content"), "text");
    } else {
        const codec::Json* output = codec::json_member(body, "output");
        std::vector<const codec::Json*> items;
        if (output != nullptr && output->is_array())
            items = collect_assistant_message_items(output->get_ref<const codec::Json::array_t&>());
        // One incomplete message is enough to mark the whole answer, whatever the top-level status
        // says.
        bool marked_incomplete = std::ranges::any_of(items, [](const codec::Json* item) {
            const std::string* item_status = codec::json_string_at(*item, "/status");
            return item_status != nullptr && *item_status == "incomplete";
        });
        const codec::Json* details = codec::json_member(body, "incomplete_details");
        marked_incomplete = marked_incomplete || (details != nullptr && !details->is_null());
        // Tested before "completed", so signs of a cut-off answer win over that status:
        // "completed" beside incomplete_details with reason "max_output_tokens" gives Incomplete
        // with Length.
        if (marked_incomplete || (status != nullptr && *status == "incomplete")) {
            outcome.completion = {CompletionState::Incomplete, incomplete_reason(body)};
        } else if (status != nullptr && *status == "completed") {
            outcome.completion = {CompletionState::Complete, std::nullopt};
        } else {
            outcome.completion = {CompletionState::Unknown, std::nullopt};
        }
        // The top-level "output_text" is read only when there is no assistant message. Adding it
        // to the messages' texts could repeat the answer, and messages whose text is empty do not
        // bring it in either.
        if (!items.empty()) {
            for (std::string& text : collect_responses_message_texts(items)) outcome.text += text;
        } else if (const std::string* output_text = codec::json_string_at(body, "/output_text")) {
            outcome.text = *output_text;
        }
    }
    // Incomplete and unknown answers carry their usage too; only the error returns above leave
    // without it.
    outcome.usage = read_usage(body, format);
    return outcome;
}

}  // namespace quorvane::ai
