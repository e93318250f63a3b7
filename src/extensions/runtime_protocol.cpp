/*
 * Carries out one request and reply with a persistent runtime over its standard input and output.
 * The request goes out as one line of JSON, then output lines are read and classified until one is
 * the matching reply, the stream fails or the deadline passes. Plain prints and replies to other
 * requests are skipped with a warning, while a marked line that cannot be parsed ends the
 * exchange. The reader and the warning limiter belong to the runtime record and are used without
 * locking here, so the caller must have the runtime to itself.
 */
#include "extensions/runtime_protocol.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/uuid.hpp"
#include "codec/counted_tree.hpp"
#include "codec/value.hpp"
#include "extensions/requests.hpp"
#include "log/log.hpp"

namespace quorvane::extensions {

namespace {

// A missing member and one that is not a string both give an empty string. Callers check first
// that the value is an object.
std::string string_member(const codec::Json& object, const char* name) {
    auto member = object.find(name);
    return member != object.end() && member->is_string() ? member->get<std::string>() : std::string();
}

// The count of output warnings left out, in one record.
void report_left_out_stdout(PersistentExtensionRuntime& runtime) {
    // Taking the count also resets it, so each left-out line is reported once.
    if (const std::uint64_t left_out = runtime.stdout_warnings.take_left_out(); left_out > 0)
        log::warn(kLogTarget, "ignoring {} more non-protocol stdout lines from extension runtime '{}'", left_out,
                  runtime.extension_id);
}

void warn_non_protocol_line(PersistentExtensionRuntime& runtime, std::size_t bytes) {
    // A line refused here is only counted. If 150 such lines come at one instant on a full
    // allowance, 100 are logged and 50 are left for the summary.
    if (!runtime.stdout_warnings.admit(std::chrono::steady_clock::now())) return;
    report_left_out_stdout(runtime);
    log::warn(kLogTarget, "ignoring non-protocol stdout from extension runtime '{}': {} bytes", runtime.extension_id,
              bytes);
}

// Reads until the reply to `expected_id` (any reply when it is empty).
base::Result<codec::Json> read_reply(PersistentExtensionRuntime& runtime, const std::string& expected_id,
                                     process::Deadline deadline) {
    const std::string& id = runtime.extension_id;
    // The deadline is one fixed point in time for the whole loop, so a runtime that keeps printing
    // other lines cannot extend the wait.
    for (;;) {
        process::LineReader::Read read = runtime.output.read_line(deadline);
        switch (read.outcome) {
            case process::LineReader::Outcome::End:
                return base::fail(fmt::format("Extension runtime '{}' exited unexpectedly.", id));
            case process::LineReader::Outcome::TimedOut:
                return base::fail(fmt::format("Timed out waiting for extension runtime '{}' to respond.", id));
            case process::LineReader::Outcome::Error:
                return base::fail(fmt::format("Failed to read extension runtime output for '{}': {}", id, read.error));
            case process::LineReader::Outcome::Line: break;
        }
        ReplyLine line = classify_reply_line(read.line, expected_id);
        switch (line.kind) {
            case ReplyLine::Kind::Blank: continue;
            case ReplyLine::Kind::NonProtocol: warn_non_protocol_line(runtime, line.bytes); continue;
            // After a timed-out exchange the runtime may still answer late; the id keeps that old
            // reply from being taken for the current one.
            case ReplyLine::Kind::Mismatched:
                log::warn(kLogTarget, "ignoring mismatched response from extension runtime '{}': expected {}, got {}",
                          id, expected_id, line.detail);
                continue;
            // No id can be read from such a line, so it may be the awaited reply; failing now
            // avoids waiting for one that has already come.
            case ReplyLine::Kind::Unparsable:
                return base::fail(
                    fmt::format("Failed to parse extension runtime response for '{}': {}", id, line.detail));
            case ReplyLine::Kind::Reply: return reply_result(id, std::move(line.reply));
        }
    }
}

}  // namespace

// The checks run from cheap to costly: blank, marker, JSON, then id. Only text after the marker is
// parsed, so a line reading "hello" is NonProtocol with 5 bytes.
ReplyLine classify_reply_line(std::string_view text, std::string_view expected_id) {
    ReplyLine line;
    const std::string_view trimmed = base::trim_unicode_white_space(text);
    if (trimmed.empty()) return line;
    if (!trimmed.starts_with(kReplyMarker)) {
        line.kind = ReplyLine::Kind::NonProtocol;
        line.bytes = trimmed.size();
        return line;
    }
    auto reply = codec::parse_json_counted(trimmed.substr(kReplyMarker.size()));
    if (!reply) {
        line.kind = ReplyLine::Kind::Unparsable;
        line.detail = reply.error().text();
        return line;
    }
    // A reply that is not an object counts as having an empty id: mismatched when an id is
    // expected, otherwise accepted here and turned into an error by reply_result.
    const std::string reply_id = reply->is_object() ? string_member(*reply, "requestId") : std::string();
    if (!expected_id.empty() && reply_id != expected_id) {
        line.kind = ReplyLine::Kind::Mismatched;
        line.detail = reply_id;
        return line;
    }
    line.kind = ReplyLine::Kind::Reply;
    line.reply = std::move(*reply);
    return line;
}

base::Result<codec::Json> reply_result(std::string_view extension_id, codec::Json reply) {
    if (reply.is_object()) {
        auto ok = reply.find("ok");
        // Only a boolean true counts as success; a missing `ok`, the number 1 or the string "true"
        // all lead to the error below.
        if (ok != reply.end() && ok->is_boolean() && ok->get<bool>()) return reply;
    }
    return base::fail(
        extension_reply_error_text(reply, fmt::format("Extension runtime '{}' returned an error.", extension_id)));
}

base::Result<codec::Json> send_extension_runtime_request(PersistentExtensionRuntime& runtime, codec::Json request,
                                                         std::optional<std::chrono::steady_clock::duration> timeout) {
    if (!request.is_object()) return base::fail("Extension runtime payload must be a JSON object.");
    // The id is added before the request is written, so the runtime can send it back. An id given
    // by the caller is kept.
    if (!request.contains("requestId")) request["requestId"] = base::new_uuid_v4();
    // An id that is not a string becomes empty here, and the first well-formed reply is then
    // accepted whatever its id.
    const std::string expected_id = string_member(request, "requestId");
    auto command = request.find("command");
    const std::string command_text =
        command != request.end() && command->is_string() ? command->get<std::string>() : "unknown";
    const std::string& id = runtime.extension_id;
    log::info(kLogTarget, "sending extension runtime '{}' command '{}': {}", id, command_text,
              summarize_extension_payload(request));

    // Output that arrives while the request is written is kept for the
    // reading below, so a runtime busy printing cannot block the write.
    if (auto written = runtime.input.write_all(codec::write_json(request), &runtime.output); !written)
        return base::fail(fmt::format("Failed to write extension runtime request for '{}': {}", id, written.error()));
    // The runtime reads line by line, so the request is complete only with this newline.
    if (auto finished = runtime.input.write_all("\n", &runtime.output); !finished)
        return base::fail(
            fmt::format("Failed to finalize extension runtime request for '{}': {}", id, finished.error()));
    // The socket has no buffer of ours to flush: what was written is sent.

    process::Deadline deadline;
    if (timeout) deadline = std::chrono::steady_clock::now() + *timeout;
    auto reply = read_reply(runtime, expected_id, deadline);
    // Done for success and failure alike, so warnings held back during this exchange are not left
    // for a later one to report.
    report_left_out_stdout(runtime);
    return reply;
}

}  // namespace quorvane::extensions
