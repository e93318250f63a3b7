/*
 * Holds the text-stream event layer to its exact outputs, from the JSON sent to a window up to the
 * registry that cancels running requests. Event cases build values with the factories and compare
 * whole JSON strings or whole events. Sender cases use a lambda as the channel, so that both the
 * bytes sent and the error from a closed channel can be read back. Transport cases follow ids out
 * of headers or a JSON body into the transport record. Registry cases take a registration through
 * register, cancel and finish, partly with a second thread waiting or cancelling.
 */
#include <thread>

#include <gtest/gtest.h>

#include "ai/stream_printing.hpp"
#include "ai/text_stream/events.hpp"
#include "ai/text_stream/registry.hpp"
#include "codec/value.hpp"

namespace quorvane::ai {
namespace {

using namespace std::chrono_literals;
constexpr CompletionStatus kComplete{CompletionState::Complete, std::nullopt};

// The comparison is between strings, not parsed values, so a changed member order fails here even
// where the JSON means the same.
TEST(StreamEventJson, MembersInTheirFixedOrder) {
    // The three absent values must be left out of the JSON, not written as null; the full record
    // next to it shows where they stand when present.
    TextStreamTransport bare{200, std::nullopt, std::nullopt, std::nullopt, true};
    TextStreamTransport full{404, "r-1", "resp_1", "gpt", false};
    // Apart from started, these events are built without a request id, and the JSON still carries
    // requestId as an empty string.
    const std::pair<TextStreamEvent, const char*> cases[] = {
        {TextStreamEvent::started("r1"), R"({"type":"started","requestId":"r1"})"},
        {TextStreamEvent::metadata(bare),
         R"({"type":"metadata","requestId":"","transport":{"httpStatus":200,"streamed":true}})"},
        {TextStreamEvent::metadata(full),
         R"({"type":"metadata","requestId":"","transport":{"httpStatus":404,"requestId":"r-1","responseId":"resp_1","model":"gpt","streamed":false}})"},
        {TextStreamEvent::delta_of("h\"i", 1, 2, true),
         R"({"type":"delta","requestId":"","delta":"h\"i","outputIndex":1,"contentIndex":2,"replace":true})"},
        {TextStreamEvent::completed("AB", kComplete, true),
         R"({"type":"completed","requestId":"","text":"AB","completion":{"status":"complete"},"streamed":true})"},
        {TextStreamEvent::incomplete("A", {CompletionState::Incomplete, CompletionReason::Length}, false),
         R"({"type":"incomplete","requestId":"","text":"A","completion":{"status":"incomplete","reason":"length"},"streamed":false})"},
        {TextStreamEvent::failed("so far", "COPILOT_STREAM_INTERRUPTED"),
         R"({"type":"failed","requestId":"","text":"so far","message":"COPILOT_STREAM_INTERRUPTED"})"},
        {TextStreamEvent::cancelled("x"), R"({"type":"cancelled","requestId":"","text":"x"})"},
    };
    for (const auto& [event, json] : cases) EXPECT_EQ(text_stream_event_to_json(event), json);
}

// Finalizing can change the type of a completed event in two ways: a status other than Complete
// makes it incomplete, and a blank text under Complete makes it failed.
TEST(StreamEventJson, FinalizeTurnsTheLastEventIntoItsFinalForm) {
    auto unknown =
        finalize_text_stream_event(TextStreamEvent::completed("t", {CompletionState::Unknown, std::nullopt}, true));
    EXPECT_EQ(unknown.type, TextStreamEventType::Incomplete);
    EXPECT_EQ(unknown.text, "t");
    // Three spaces count as no answer. The text and the request id survive the change to a
    // failure; the type and the message are what differ.
    auto blank = finalize_text_stream_event(
        set_text_stream_event_request_id(TextStreamEvent::completed("   ", kComplete, true), "r"));
    EXPECT_EQ(blank, set_text_stream_event_request_id(TextStreamEvent::failed("   ", "TEXT_EMPTY_RESPONSE"), "r"));
    // An answer cut off for length stays incomplete even with no text, so the empty-response
    // failure must not swallow the reason.
    auto empty_incomplete = finalize_text_stream_event(
        TextStreamEvent::completed("", {CompletionState::Incomplete, CompletionReason::Length}, true));
    EXPECT_EQ(empty_incomplete.type, TextStreamEventType::Incomplete);
    auto done = TextStreamEvent::completed("ok", kComplete, false);
    EXPECT_EQ(finalize_text_stream_event(done), done);
}

TEST(StreamSender, SetsTheRequestIdAndFiltersMetadata) {
    std::vector<std::string> sent;
    bool open = true;
    // The lambda's return value tells the sender whether the channel is still open. It captures by
    // reference, so the test can close the channel later by changing the flag.
    TextStreamSenderContext copilot{"req-9",
                                    [&](std::string_view json) {
                                        if (open) sent.emplace_back(json);
                                        return open;
                                    },
                                    false};
    // With forwarding off, metadata is dropped yet reported as success; the count of one message
    // below proves that nothing was sent for it.
    EXPECT_TRUE(send_copilot_stream_event(copilot, TextStreamEvent::metadata({200, {}, {}, {}, true})));
    // The id already on the event is replaced by the context's: "other" goes in and "req-9" comes
    // out.
    EXPECT_TRUE(send_copilot_stream_event(
        copilot, set_text_stream_event_request_id(TextStreamEvent::delta_of("d", 0, 0, false), "other")));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0],
              R"({"type":"delta","requestId":"req-9","delta":"d","outputIndex":0,"contentIndex":0,"replace":false})");

    // The copied lambda refers to the same vector and flag, so both contexts add to one list and
    // close together.
    TextStreamSenderContext text = copilot;
    text.forward_metadata = true;
    EXPECT_TRUE(send_text_stream_event(text, TextStreamEvent::metadata({200, {}, {}, {}, true})));
    EXPECT_EQ(sent.size(), 2u);
    open = false;
    EXPECT_EQ(send_text_stream_event(text, TextStreamEvent::cancelled("")).error(), "Text event channel closed");
    EXPECT_EQ(send_copilot_stream_event(copilot, TextStreamEvent::cancelled("")).error(),
              "Copilot event channel closed");
}

// A delta sent straight from the text it lies in is the very message the
// event form of the same delta gives, through either channel.
TEST(StreamSender, DeltaFromItsTextIsTheEventsMessage) {
    const std::string long_text(70, 'x');
    // The texts cover an empty delta, each short escape, control bytes, DEL, multi-byte UTF-8 and
    // a longer run. The last index is 2^64 - 1, which a signed or floating-point conversion would
    // spoil.
    const TextStreamDelta deltas[] = {
        {"plain", 0, 0, false},
        {"", 0, 0, false},
        {"q\"uote \\ slash / \n\t\r\b\f \x01\x1F\x7F", 3, 9, true},
        {"\xE9\x95\x9C\xE5\xA4\xB4 \xF0\x9F\x98\x80 \xC3\xA9", 0, 1, false},
        {long_text, 18446744073709551615ull, 0, true},
    };
    // Deltas must pass whichever way the metadata switch is set.
    for (const bool forward_metadata : {false, true}) {
        std::vector<std::string> sent;
        bool open = true;
        // The quotes in the request id mean that the direct route has to escape the id as well as
        // the text.
        TextStreamSenderContext context{"req-\"7\"",
                                        [&](std::string_view json) {
                                            sent.emplace_back(json);
                                            return open;
                                        },
                                        forward_metadata};
        for (const TextStreamDelta& delta : deltas) {
            SCOPED_TRACE(delta.text);
            const TextStreamEvent event = TextStreamEvent::delta_of(std::string(delta.text), delta.output_index,
                                                                    delta.content_index, delta.replace);
            // The expected message gets its id by hand, while the event sent below has none and
            // relies on the sender to fill it in.
            const std::string expected =
                text_stream_event_to_json(set_text_stream_event_request_id(event, context.request_id));
            // Clearing here keeps positions 0 to 2 tied to the current delta's three sends.
            sent.clear();
            ASSERT_TRUE(send_text_stream_delta(context, delta));
            ASSERT_TRUE(send_copilot_stream_delta(context, delta));
            ASSERT_TRUE(send_text_stream_event(context, event));
            ASSERT_EQ(sent.size(), 3u);
            EXPECT_EQ(sent[0], expected);
            EXPECT_EQ(sent[1], expected);
            EXPECT_EQ(sent[2], expected);
        }
        open = false;
        EXPECT_EQ(send_text_stream_delta(context, deltas[0]).error(), "Text event channel closed");
        EXPECT_EQ(send_copilot_stream_delta(context, deltas[0]).error(), "Copilot event channel closed");
    }
}

TEST(StreamTransportRecord, HeaderRequestIdsAreSanitised) {
    net::HttpResponseHead head;
    head.status = 200;
    // The first id is too long and the second contains the key passed in, so both are skipped and
    // the third is used after trimming. An unusable header does not end the search.
    head.headers = {{"X-Request-Id", std::string(257, 'a')},
                    {"x-oneapi-request-id", "has key KEY-1 inside"},
                    {"Request-Id", "  plain-id  "}};
    TextStreamTransport transport = response_request_id(head, true, "KEY-1");
    EXPECT_EQ(transport.request_id, "plain-id");
    EXPECT_TRUE(transport.streamed);
    // A control character rejects the whole value rather than being cut out of it; the same goes
    // for the non-ASCII letter below.
    head.headers = {{"x-request-id", "ctl\x01"}, {"request-id", "ok"}};
    EXPECT_EQ(response_request_id(head, false, "").request_id, "ok");
    head.headers = {{"x-request-id", "caf\xC3\xA9"}, {"x-oneapi-request-id", "second"}};
    EXPECT_EQ(response_request_id(head, false, "").request_id, "second");

    EXPECT_EQ(sanitize_transport_value("  v  ", ""), "v");
    EXPECT_EQ(sanitize_transport_value("   ", ""), std::nullopt);
    // The bytes C2 85 encode U+0085, a control character outside ASCII. The literal is split
    // because "b" is a hex digit and would otherwise be read as part of the escape.
    EXPECT_EQ(sanitize_transport_value("a\xC2\x85"
                                       "b",
                                       ""),
              std::nullopt);
}

// The return value says whether the record changed, so repeating the same id and model gives
// false.
TEST(StreamTransportRecord, UpdatesFromResponseJson) {
    auto json = [](std::string_view text) { return *codec::parse_json(text); };
    TextStreamTransport transport{200, std::nullopt, std::nullopt, std::nullopt, true};
    EXPECT_TRUE(update_transport_from_json(
        transport, json(R"({"type":"response.created","response":{"id":"x","model":"m"}})"), true, ""));
    EXPECT_EQ(transport.response_id, "x");
    EXPECT_EQ(transport.model, "m");
    EXPECT_FALSE(update_transport_from_json(transport, json(R"({"response":{"id":"x","model":"m"}})"), true, ""));
    EXPECT_TRUE(update_transport_from_json(
        transport, json(R"({"type":"response.output_text.delta","response_id":"y"})"), true, ""));
    EXPECT_EQ(transport.response_id, "y");
    // With the flag off, a top-level response_id is not read, and "y" stays in place.
    EXPECT_FALSE(update_transport_from_json(transport, json(R"({"type":"t","response_id":"z"})"), false, ""));
    // An id holding the key and an empty model are both refused, and neither erases what the
    // record already has.
    EXPECT_FALSE(update_transport_from_json(transport, json(R"({"id":"sk-KEY","model":""})"), false, "sk-KEY"));
    EXPECT_EQ(transport.response_id, "y");
}

TEST(StreamRegistry, KeysCancelsAndFinishes) {
    TextStreamRegistry registry;
    // A request is known by its owner and id together, so "r1" can be active under three owners at
    // once but only once under each.
    auto first = registry.register_request("copilot:main", "r1");
    ASSERT_TRUE(first);
    EXPECT_EQ(registry.register_request("copilot:main", "r1").error(), "Copilot request already active");
    auto text = registry.register_request("text:main", "r1");
    auto other_window = registry.register_request("copilot:workspace-1", "r1");
    ASSERT_TRUE(text && other_window);

    EXPECT_TRUE(registry.cancel("copilot:main", "r1"));
    EXPECT_TRUE(first->cancel_token().cancelled());
    EXPECT_FALSE(text->cancel_token().cancelled());
    EXPECT_FALSE(other_window->cancel_token().cancelled());
    // Cancelling an id that is not registered still counts as success.
    EXPECT_TRUE(registry.cancel("copilot:main", "nobody"));

    first->wait_for_stream_cancel();  // already cancelled: returns at once
    // The result of finish tells whether the request had been cancelled: true for the first, false
    // for the untouched one. It also frees the key, as the next registration shows.
    EXPECT_TRUE(registry.finish(std::move(*first)));
    EXPECT_FALSE(registry.finish(std::move(*text)));
    EXPECT_TRUE(registry.register_request("copilot:main", "r1"));  // dropped again at once

    {
        // Leaving the block without finish must free the key too, or the registration after it
        // would be refused.
        auto dropped = registry.register_request("text:main", "r2");
        ASSERT_TRUE(dropped);
    }
    EXPECT_TRUE(registry.register_request("text:main", "r2"));
}

TEST(StreamRegistry, WaitEndsOnCancelFromAnotherThreadOrWhenTheKeyGoes) {
    TextStreamRegistry registry;
    auto registration = registry.register_request("text:main", "r");
    ASSERT_TRUE(registration);
    // The delay makes it likely that the main thread is already waiting. If the cancel came first,
    // the wait would return at once and the test would still hold.
    std::thread canceller([&] {
        std::this_thread::sleep_for(50ms);
        EXPECT_TRUE(registry.cancel("text:main", "r"));
    });
    registration->wait_for_stream_cancel();
    canceller.join();
    EXPECT_TRUE(registration->cancel_token().cancelled());

    auto quiet = registry.register_request("text:main", "q");
    ASSERT_TRUE(quiet);
    // The token is copied out because the registration is moved into finish while the waiter still
    // needs it.
    net::CancelToken token = quiet->cancel_token();
    std::thread waiter([token] { EXPECT_FALSE(token.wait()); });  // ends without a cancel
    std::this_thread::sleep_for(20ms);
    // Finishing has to wake the waiter, whose wait then returns false; otherwise the join below
    // would hang.
    EXPECT_FALSE(registry.finish(std::move(*quiet)));
    waiter.join();
}

}  // namespace
}  // namespace quorvane::ai
