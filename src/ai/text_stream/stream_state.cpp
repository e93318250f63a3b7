/*
 * Turns the events of one stream into text deltas and a terminal event, for both dialects.
 * handle_copilot_stream_event_in_general() picks the reader by the variant held in the state: Chat
 * Completions chunks go through quick readings first and whole-JSON parsing last, Responses events
 * are parsed each time. Both readers gather the answer in the state and hand out views into it, so
 * a delta must be used before the next event is handled. An answer that arrives whole goes through
 * the same terminal builders by way of finish_copilot_stream().
 */
#include "ai/text_stream/stream_state.hpp"

#include <array>
#include <cstdint>

#include "ai/text_stream/answer_extraction.hpp"
#include "ai/text_stream/chat_chunk_scan.hpp"
#include "base/result.hpp"
#include "base/text.hpp"
#include "codec/codec.hpp"
#include "codec/counted_tree.hpp"
#include "codec/json_pointer.hpp"

namespace quorvane::ai {

namespace {

// Error events are reported with this fixed text; the message inside them is not read.
constexpr std::string_view kResponseFailed = "Provider error: Copilot response failed";
constexpr std::string_view kMalformedEvent = "Provider error: malformed Copilot stream event";

using codec::Json;

// One update, moved in once (a braced list would copy it, a parameter by
// value would move it once more).
template <class Update>
[[gnu::always_inline]] inline void add(StreamUpdates& updates, Update&& update) {
    updates.emplace_back(std::forward<Update>(update));
}

// The result itself is built in place too: returning a vector of updates
// into the result would move it once more.
template <class Update>
[[gnu::always_inline]] inline base::Result<StreamUpdates> single(Update&& update) {
    base::Result<StreamUpdates> result;
    add(*result, std::forward<Update>(update));
    return result;
}

bool non_empty_array(const Json* value) {
    return value != nullptr && value->is_array() && !value->empty();
}
bool present_not_null(const Json* value) {
    return value != nullptr && !value->is_null();
}

bool type_ends_with_call(const Json& element) {
    const std::string* type = codec::json_string_at(element, "/type");
    return type != nullptr && type->ends_with("_call");
}

// A missing, negative or non-integer index reads as 0, so events that carry no indices all gather
// in part (0, 0).
std::uint64_t index_member(const Json& value, std::string_view key) {
    const Json* index = codec::json_member(value, key);
    return index != nullptr && index->is_number_unsigned() ? index->get<std::uint64_t>() : 0;
}

// The map is ordered by (output, content), so part (0, 1) comes before (1, 0) whichever arrived
// first.
std::string joined_parts(const ResponsesStreamState& state) {
    std::string out;
    for (const auto& [key, text] : state.parts) out += text;
    return out;
}

base::Result<StreamUpdates> apply_responses_event(ResponsesStreamState& state, net::SseEventView event) {
    // Unlike in the chat dialect, the end marker is simply skipped here, even when no terminal
    // event came before it.
    if (event.data.empty() || event.data == "[DONE]") return StreamUpdates{};
    auto parsed = codec::parse_json_counted(event.data);
    if (!parsed) return std::unexpected(std::string(kMalformedEvent));
    const Json& value = *parsed;
    const std::string* type_member = codec::json_string_at(value, "/type");
    // The type inside the JSON wins; the event's own name counts only when the JSON has no text
    // type.
    std::string_view type = type_member != nullptr ? std::string_view(*type_member) : std::string_view(event.event);

    const std::string* item_type = codec::json_string_at(value, "/item/type");
    // Noted before any return below, because the event that reveals a call usually yields no
    // update itself. The terminal event reads the flag later, in text mode.
    if (type.starts_with("response.function_call_arguments.") ||
        (item_type != nullptr && item_type->ends_with("_call")))
        state.function_call_seen = true;

    if (type == "error" || type == "response.error" || type == "response.failed")
        return single(TextStreamEvent::failed(joined_parts(state), std::string(kResponseFailed)));

    if (type == "response.output_text.delta" || type == "response.output_text.done") {
        std::uint64_t output_index = index_member(value, "output_index");
        std::uint64_t content_index = index_member(value, "content_index");
        // Creates the part on first use. Map elements do not move when others are added, so views
        // into one part survive the growth of the map, though not a change of that part.
        std::string& part = state.parts[{output_index, content_index}];
        if (type == "response.output_text.delta") {
            const std::string* delta = codec::json_string_at(value, "/delta");
            if (delta == nullptr || delta->empty()) return StreamUpdates{};
            part += *delta;
            // The view is taken after the append, which may reallocate the part. With "Hel" held
            // and "lo" added, the size is 5 and the view starts at 5 - 2 = 3.
            return single(DeltaUpdate{std::string_view(part).substr(part.size() - delta->size()), output_index,
                                      content_index, false});
        }
        const std::string* done = codec::json_string_at(value, "/text");
        if (done == nullptr) return StreamUpdates{};
        // A "done" event repeats the whole part, so only what the deltas missed is sent: with
        // "Hel" held, "Hello" sends "lo", and "Hel" sends nothing. A text that does not start with
        // what is held falls through and is sent whole, marked as a replacement.
        if (done->starts_with(part)) {
            const std::size_t known = part.size();
            part = *done;
            if (part.size() == known) return StreamUpdates{};
            return single(DeltaUpdate{std::string_view(part).substr(known), output_index, content_index, false});
        }
        part = *done;
        return single(DeltaUpdate{part, output_index, content_index, true});
    }

    if (type == "response.completed" || type == "response.incomplete") {
        const Json* nested = codec::json_member(value, "response");
        // An event without a "response" member is taken as the response itself. It is a copy
        // because the parsed value is const and a status may be written below.
        Json response = nested != nullptr ? *nested : value;
        if (response.is_object()) {
            if (!response.contains("status")) {
                // The status is the event type without its prefix: "response.completed" gives
                // "completed". This keeps a response that names no status from losing what the
                // event type said.
                response["status"] = std::string(type.substr(std::string_view("response.").size()));
            } else if (type == "response.incomplete" && state.text_mode) {
                response["status"] = "incomplete";
            }
        }
        auto terminal = apply_responses_terminal_event(state, response, true);
        RETURN_IF_ERROR(terminal);
        return single(std::move(*terminal));
    }
    return StreamUpdates{};
}

}  // namespace

// Works on a copy, since the overload for temporaries moves the terminal event out; this update
// stays whole and can be asked again.
TextStreamEvent CopilotStreamUpdate::event() const& {
    return CopilotStreamUpdate(*this).event();
}

// The delta's text is copied into a string of the event's own, so the event, unlike the delta,
// outlives later changes of the stream state.
TextStreamEvent CopilotStreamUpdate::event() && {
    if (terminal_) return std::move(*terminal_);
    return TextStreamEvent::delta_of(std::string(delta_.text), delta_.output_index, delta_.content_index,
                                     delta_.replace);
}

// Reads a whole completion through its choice 0. The first choice with index 0 is picked wherever
// it stands: with indices 1 and 0, the second. A lone choice without an "index" member is accepted
// too, but a lone choice with index 1 is not.
base::Result<ChatCompletionText> parse_copilot_completion_response(const Json& completion) {
    const Json* choices = codec::json_member(completion, "choices");
    const Json* picked = nullptr;
    if (choices != nullptr && choices->is_array()) {
        for (const Json& choice : *choices) {
            const Json* index = codec::json_member(choice, "index");
            if (index != nullptr && index->is_number_integer() && index->get<std::int64_t>() == 0) {
                picked = &choice;
                break;
            }
        }
        if (picked == nullptr && choices->size() == 1 && codec::json_member((*choices)[0], "index") == nullptr)
            picked = &(*choices)[0];
    }
    Result<TextGenerationOutcome> extracted;
    if (completion.is_object()) {
        Json narrowed = completion;
        // The extraction sees the picked choice alone, or an empty list, so text from other
        // choices cannot mix into the answer. The other members stay as they were.
        narrowed["choices"] = picked != nullptr ? Json::array({*picked}) : Json::array();
        extracted = extract_newapi_chat_text(narrowed, NewApiTextFormat::Chat);
    } else {
        extracted = extract_newapi_chat_text(completion, NewApiTextFormat::Chat);
    }
    if (!extracted) return std::unexpected(std::string(kResponseFailed));
    ChatCompletionText out{std::move(extracted->text), extracted->completion};
    // Only a plain "complete" gives way to a tool call; a status that already carries a reason is
    // kept.
    if (picked != nullptr && out.completion == CompletionStatus{CompletionState::Complete, std::nullopt}) {
        if (non_empty_array(codec::json_at(*picked, "/message/tool_calls")) ||
            present_not_null(codec::json_at(*picked, "/message/function_call")))
            out.completion = {CompletionState::Incomplete, CompletionReason::ToolCalls};
    }
    return out;
}

base::Result<TextStreamEvent> build_copilot_chat_result(std::string_view state_text, const Json& completion,
                                                        bool streamed) {
    auto parsed = parse_copilot_completion_response(completion);
    RETURN_IF_ERROR(parsed);
    // Tested before the blank check: an answer that stops for a tool call often has no text, and
    // must come out as incomplete rather than as an empty response.
    if (parsed->completion.status == CompletionState::Incomplete)
        return TextStreamEvent::incomplete(std::move(parsed->text), parsed->completion, streamed);
    if (base::is_blank(parsed->text)) return TextStreamEvent::failed(std::string(state_text), "COPILOT_EMPTY_RESPONSE");
    return TextStreamEvent::completed(std::move(parsed->text), parsed->completion, streamed);
}

namespace {

enum class ChunkOpening { Read, Nothing, Interrupted };

// What comes before reading a chunk: nothing after the end, and nothing for
// a blank chunk; the end marker before any finish reason interrupts.
ChunkOpening open_chat_chunk(ChatStreamState& state, std::string_view data) {
    // Once finished, all later chunks are ignored. This is why "[DONE]" after a finish reason is
    // harmless, while "[DONE]" without one is an interruption.
    if (state.finished) return ChunkOpening::Nothing;
    // A chunk that opens with a brace is neither blank nor the end marker.
    if (!data.empty() && data.front() == '{') return ChunkOpening::Read;
    std::string_view trimmed = base::trim_unicode_white_space(data);
    if (trimmed.empty()) return ChunkOpening::Nothing;
    if (trimmed == "[DONE]") {
        state.finished = true;
        return ChunkOpening::Interrupted;
    }
    return ChunkOpening::Read;
}

// The chunk read as a whole JSON value.
base::Result<StreamUpdates> apply_chat_chunk_json(ChatStreamState& state, net::SseEventView event);

}  // namespace

// Tries the readings from the cheapest to the dearest: the piece already checked by the transport
// merge, then a chunk like the last one, then the scan, then full JSON. A reading that does not
// fit leaves the chunk to the next, so each must give the same updates and state changes as the
// full one.
base::Result<StreamUpdates> apply_chat_completion_chunk(ChatStreamState& state, net::SseEventView event) {
    // Most chunks: the transport merge has just found this one to differ
    // from the last in its text alone.
    if (const ChatChunkText* string = detail::checked_piece(state, event)) return detail::append_piece(state, *string);

    state.chunk_memo.passed_by();
    // The destructor calls forget_checked() on each way out from here, early returns and errors
    // included, so a new return needs no cleanup of its own.
    struct ForgetChecked {
        ChatChunkMemo& memo;
        ~ForgetChecked() { memo.forget_checked(); }
    } forget_checked{state.chunk_memo};
    switch (open_chat_chunk(state, event.data)) {
        case ChunkOpening::Read: break;
        case ChunkOpening::Nothing: return StreamUpdates{};
        case ChunkOpening::Interrupted: return std::unexpected(std::string("COPILOT_STREAM_INTERRUPTED"));
    }
    // Most chunks carry one piece of text and nothing else: read those
    // without building a JSON value (the full reading reads the same).
    if (event.event != "error") {
        // A chunk like the one before in all but its text.
        if (auto string = state.chunk_memo.read_text_only(event.data, event.utf8_checked))
            if (state.chunk_memo.remembered_reads_as_delta()) return detail::append_piece(state, *string);
        // No value from the scan means the chunk needs the full reading. This branch never looks
        // at a finish reason, so a chunk that has one must not be answered here; the terminal
        // event is built only in apply_chat_chunk_json().
        if (auto scan = scan_chat_chunk(event.data, state.chunk_memo)) {
            if (scan->type_is_error) {
                state.finished = true;
                return single(TextStreamEvent::failed(std::string(state.text.view()), std::string(kResponseFailed)));
            }
            if (!scan->has_choice) return StreamUpdates{};
            state.tool_call_seen = state.tool_call_seen || scan->tool_call;
            if (!scan->content || scan->content->empty()) return StreamUpdates{};
            state.text.append(*scan->content);
            return single(
                DeltaUpdate{state.text.view().substr(state.text.size() - scan->content->size()), 0, 0, false});
        }
    }
    return apply_chat_chunk_json(state, event);
}

// Goes straight to JSON and does not touch the chunk memo, so its result depends on nothing learnt
// from earlier chunks.
base::Result<StreamUpdates> apply_chat_completion_chunk_in_full(ChatStreamState& state, net::SseEventView event) {
    switch (open_chat_chunk(state, event.data)) {
        case ChunkOpening::Read: break;
        case ChunkOpening::Nothing: return StreamUpdates{};
        case ChunkOpening::Interrupted: return std::unexpected(std::string("COPILOT_STREAM_INTERRUPTED"));
    }
    return apply_chat_chunk_json(state, event);
}

namespace {

base::Result<StreamUpdates> apply_chat_chunk_json(ChatStreamState& state, net::SseEventView event) {
    auto parsed = codec::parse_json_counted(event.data);
    if (!parsed) return std::unexpected(std::string(kMalformedEvent));
    const Json& value = *parsed;

    const std::string* type = codec::json_string_at(value, "/type");
    // An error shows itself in three ways: the event name, the JSON type, or a non-null "error"
    // member. Each ends the stream with the text gathered so far.
    if (event.event == "error" || (type != nullptr && *type == "error") ||
        present_not_null(codec::json_member(value, "error"))) {
        state.finished = true;
        return single(TextStreamEvent::failed(std::string(state.text.view()), std::string(kResponseFailed)));
    }
    const Json* choices = codec::json_member(value, "choices");
    // Chunks without choices are normal, such as one that reports only usage, and yield nothing.
    if (!non_empty_array(choices)) return StreamUpdates{};
    const Json& choice = (*choices)[0];

    if (non_empty_array(codec::json_at(choice, "/delta/tool_calls")) ||
        present_not_null(codec::json_at(choice, "/delta/function_call")))
        state.tool_call_seen = true;

    StreamUpdates updates;
    const std::string* content = codec::json_string_at(choice, "/delta/content");
    if (content != nullptr && !content->empty()) {
        state.text.append(*content);
        // This view must stay valid until the caller has the updates, so nothing below may change
        // state.text; the terminal event works on a copy.
        add(updates, DeltaUpdate{state.text.view().substr(state.text.size() - content->size()), 0, 0, false});
    }
    const Json* finish_reason = codec::json_member(choice, "finish_reason");
    // One chunk may bring both the last text and the finish reason; the delta is then followed by
    // the terminal event. That is why the text is appended first: the message built here must
    // contain it.
    if (present_not_null(finish_reason)) {
        state.finished = true;
        Json message = Json::object();
        message["content"] = std::string(state.text.view());
        // A single empty object is enough, because the completion reader only asks whether the
        // list has elements. The calls themselves were not kept.
        if (state.tool_call_seen) message["tool_calls"] = Json::array({Json::object()});
        Json built_choice = Json::object();
        built_choice["index"] = 0;
        built_choice["message"] = std::move(message);
        built_choice["finish_reason"] = *finish_reason;
        Json completion = Json::object();
        completion["choices"] = Json::array({std::move(built_choice)});
        // The gathered answer is dressed as a whole completion, so that streamed and whole answers
        // share one set of rules for blank, incomplete and tool-call results.
        auto terminal = build_copilot_chat_result(state.text, completion, true);
        RETURN_IF_ERROR(terminal);
        add(updates, std::move(*terminal));
    }
    return updates;
}

}  // namespace

// Builds the terminal event of the Responses dialect from the final response and what was streamed
// before it. The status comes from the response, with calls overriding it; the text comes from the
// response if it has any, else from the stream.
base::Result<TextStreamEvent> apply_responses_terminal_event(const ResponsesStreamState& state, const Json& response,
                                                             bool streamed) {
    auto extracted = extract_newapi_chat_text(response, NewApiTextFormat::ResponsesText);
    if (!extracted) return std::unexpected(std::string(kResponseFailed));
    CompletionStatus completion = extracted->completion;
    const Json* output = codec::json_member(response, "output");
    bool output_array = output != nullptr && output->is_array();
    constexpr CompletionStatus kToolCalls{CompletionState::Incomplete, CompletionReason::ToolCalls};
    // Outside text mode only a call in last place makes the answer incomplete: a call followed by
    // a message does not. In text mode a call anywhere in the output, or one seen during the
    // stream, is enough.
    if (output_array && !output->empty() && type_ends_with_call(output->back())) completion = kToolCalls;
    if (state.text_mode) {
        bool any_call = output_array && std::ranges::any_of(*output, type_ends_with_call);
        if (state.function_call_seen || any_call) completion = kToolCalls;
    }
    // Tells an answer whose output text is present but blank, which fails below, from one that
    // carries no output text at all, which may still complete with the streamed text.
    bool has_output_text = codec::json_string_at(response, "/output_text") != nullptr;
    if (!has_output_text && output_array) {
        has_output_text = std::ranges::any_of(*output, [](const Json& element) {
            const Json* content = codec::json_member(element, "content");
            if (content == nullptr || !content->is_array()) return false;
            return std::ranges::any_of(*content, [](const Json& part) {
                const std::string* type = codec::json_string_at(part, "/type");
                return type != nullptr && *type == "output_text" && codec::json_string_at(part, "/text") != nullptr;
            });
        });
    }
    bool incomplete = completion.status == CompletionState::Incomplete;
    // Built before extracted->text is moved from. Without streamed parts it repeats the extracted
    // text, so the two agree.
    std::string fallback = state.parts.empty() ? extracted->text : joined_parts(state);
    if (has_output_text && !incomplete && base::is_blank(extracted->text))
        return TextStreamEvent::failed(std::move(fallback), "COPILOT_EMPTY_RESPONSE");
    // The final response has the last word: if "Helo" was streamed and the response says "Hello",
    // the event carries "Hello". A response with blank text falls back to "Helo".
    std::string text = base::is_blank(extracted->text) ? std::move(fallback) : std::move(extracted->text);
    if (incomplete) return TextStreamEvent::incomplete(std::move(text), completion, streamed);
    return TextStreamEvent::completed(std::move(text), completion, streamed);
}

base::Result<StreamUpdates> detail::handle_copilot_stream_event_in_general(CopilotStreamState& state,
                                                                           const net::SseEventView& event) {
    if (auto* chat = std::get_if<ChatStreamState>(&state)) return apply_chat_completion_chunk(*chat, event);
    return apply_responses_event(std::get<ResponsesStreamState>(state), event);
}

bool detail::merge_event_transport_from_json(TextStreamTransport& transport, const net::SseEventView& event,
                                             bool responses_api, std::string_view api_key) {
    // False both for data that is not JSON and for JSON that changes nothing in the record; the
    // caller cannot tell them apart.
    auto value = codec::parse_json_counted(event.data);
    return value && update_transport_from_json(transport, *value, responses_api, api_key);
}

// For a chat stream the answer is a completion, for a Responses stream a response object. Text
// already held in the state serves only as a fallback here, and the state is not changed.
base::Result<TextStreamEvent> finish_copilot_stream(const CopilotStreamState& state, const Json& answer,
                                                    bool streamed) {
    if (const auto* chat = std::get_if<ChatStreamState>(&state))
        return build_copilot_chat_result(chat->text, answer, streamed);
    return apply_responses_terminal_event(std::get<ResponsesStreamState>(state), answer, streamed);
}

const codec::KeptValues& copilot_answer_values(const CopilotStreamState& state) {
    // The ids and model the transport takes.
    static constexpr std::array<std::string_view, 5> kTransport{"/id", "/model", "/response/id", "/response/model",
                                                                "/response_id"};
    // Every choice: the one picked is the first whose index is 0.
    static constexpr std::array<std::string_view, 6> kChoices{
        "/choices/*/index",           "/choices/*/finish_reason",        "/choices/*/message/content",
        "/choices/*/message/refusal", "/choices/*/message/tool_calls/0", "/choices/*/message/function_call"};
    // Both lists are built once and shared. They must cover each member the terminal builders
    // read: a member missing here would look absent in a large answer. Of the tool calls the first
    // is enough, since only a non-empty list is asked for.
    static const codec::KeptValues chat({kNewApiAnswerStateMembers, kTransport, kChoices}, kNewApiAnswerStatePointers);
    static const codec::KeptValues responses({kNewApiAnswerStateMembers, kTransport, kNewApiResponsesOutputPointers},
                                             kNewApiAnswerStatePointers);
    return std::holds_alternative<ChatStreamState>(state) ? chat : responses;
}

std::string stream_text_so_far(const CopilotStreamState& state) {
    if (const auto* chat = std::get_if<ChatStreamState>(&state)) return std::string(chat->text.view());
    return joined_parts(std::get<ResponsesStreamState>(state));
}

// Counts bytes, not characters, and equals the size of stream_text_so_far() for the same state.
std::size_t stream_text_size(const CopilotStreamState& state) {
    if (const auto* chat = std::get_if<ChatStreamState>(&state)) return chat->text.size();
    std::size_t size = 0;
    for (const auto& [key, text] : std::get<ResponsesStreamState>(state).parts) size += text.size();
    return size;
}

// The tests run in order, so an error that counts as both a timeout and a failed connection is
// reported as a timeout. Anything unrecognised gets the same text as a chat stream that ends
// before its finish reason.
std::string map_copilot_transport_error(const net::HttpError& error) {
    if (error.is_timeout()) return "Network error: Copilot request timed out";
    if (error.is_connect()) return "Network error: unable to connect to Copilot provider";
    // An answer the memory budget had no room for says so in its words.
    if (error.kind == net::HttpErrorKind::TooLarge) return "Provider error: Copilot response: " + error.message;
    return "COPILOT_STREAM_INTERRUPTED";
}

}  // namespace quorvane::ai
