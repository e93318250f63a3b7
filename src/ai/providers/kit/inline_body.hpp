#pragma once
// A JSON request body that carries reference bytes as Base64 (a data URL or
// a bare payload), counted in the memory budget from the moment the bytes
// are read until the body goes.
//
// The tree holds a short stand-in for each reference, never its Base64; the
// body is written once, at its exact size, with each reference encoded
// straight into it and its bytes let go as soon as they are written. So a
// reference is held as bytes, then as its part of the body, never as bytes,
// Base64, tree and body at once; and the body is shared with the transfer,
// which copies none of it.
//
// Only the first share may wait for room (until the caller's stop or
// deadline); everything held after it grows into room the budget has now or
// fails, as every holder of the budget does. Each reference takes room for
// its Base64 beside its bytes, so a body of one reference never grows. A
// road builds its body through build_inline_body, which builds it again when
// a later piece found no room, after waiting for the whole holding nothing.
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "ai/ai_error.hpp"
#include "ai/providers/kit/references.hpp"
#include "base/memory_budget.hpp"
#include "codec/json.hpp"

namespace quorvane::image {
class ReferenceFileReader;
class SourceFile;
}  // namespace quorvane::image

namespace quorvane::ai::kit {

// Reference bytes a caller holds on its own, with their share of the budget.
struct HeldReference {
    Bytes bytes;
    base::MemoryShare share;
};

class InlineBody;

// read_reference_file's checks and errors, the bytes counted before they are
// read (a wait for room ends with `stop` or `deadline`) and held with their
// share.
Result<HeldReference> read_reference_file_held(std::string_view text, std::stop_token stop,
                                               base::MemoryClock::time_point deadline);

class InlineBody {
public:
    InlineBody(std::stop_token stop, base::MemoryClock::time_point deadline);
    InlineBody(const InlineBody&) = delete;
    InlineBody& operator=(const InlineBody&) = delete;

    ~InlineBody();

    // read_reference_file's checks and errors, the bytes counted before they
    // are read.
    Result<Bytes> read_file(std::string_view text);
    // decode_base64_payload's decoding and errors ("{what}: {the decoder's
    // text}"), counted before it decodes.
    Result<Bytes> decode(std::string_view payload, std::string_view what = "invalid base64 payload");
    // read_inline_reference_bytes's sources and errors, counted as above.
    Result<Bytes> read_inline(std::string_view trimmed);
    // read_reference_image_bytes's sources, checks and errors (data URL, raw
    // Base64, path, file or asset URL, web URL), the bytes counted before
    // they are read or decoded, a download's as they arrive.
    Result<Bytes> read_image_source(std::string_view source);

    // The stand-in for "{head}{Base64 of bytes}" to put into the tree; the
    // bytes are held, counted, until the body is written.
    Result<std::string> inline_bytes(std::string_view head, Bytes bytes);
    // The same for bytes held with a share of their own (a PNG made for the
    // body), which the body's share takes over.
    Result<std::string> inline_held(std::string_view head, HeldReference held);
    // "data:{mime};base64,..." of `bytes`, as inline_bytes.
    Result<std::string> data_url(std::string_view mime_type, Bytes bytes);
    // The stand-in for "{head}{Base64 of the file}": the file stays on disk
    // and is encoded straight into the body as it is written, its Base64
    // counted from now. One place in the tree only.
    Result<std::string> inline_file(std::string_view head, image::ReferenceFileReader file);
    // The stand-in for a text the body carries as it stands (a data URL's
    // payload passed on), counted from now and written as JSON writes it.
    Result<std::string> inline_text(std::string_view text);

    // The body of `tree`, every stand-in replaced by its text. Its share is
    // kept here, so this lives until the request is sent.
    Result<std::shared_ptr<const std::string>> write(const codec::Json& tree);
    // The same for a tree already written as JSON text (taken over: with no
    // stand-in in it, it is the body itself, not copied).
    Result<std::shared_ptr<const std::string>> write_text(std::string shape);

    // The written body's share, for a holder that keeps the body longer
    // than this lives; this holds nothing after.
    base::MemoryShare take_share() { return std::move(share_); }

    // Bytes of the budget this holds now (for tests).
    std::uint64_t held_bytes() const;

private:
    friend Result<HeldReference> read_reference_file_held(std::string_view text, std::stop_token stop,
                                                          base::MemoryClock::time_point deadline);
    struct Held {
        std::string stand_in;
        std::string head;  // as JSON writes it inside the quotes
        Bytes bytes;
        // A file encoded straight into the body, in place of `bytes`.
        std::unique_ptr<image::ReferenceFileReader> file;
        // Held bytes counted besides `bytes` (a text inlined as its head).
        std::uint64_t counted_head = 0;
    };
    // Room for `bytes` more; the first share may wait.
    base::Status count(std::uint64_t bytes, std::string_view what);
    // Room for `held` bytes held now and `in_body` more in the body to come.
    base::Status count_held(std::uint64_t held, std::uint64_t in_body);
    // Room for a reference's bytes and its Base64 in the body; and back.
    base::Status count_reference(std::uint64_t bytes);
    void forget_reference(std::uint64_t bytes);
    void give_back(std::uint64_t bytes);
    // A file's bytes read whole into room counted before; its errors as
    // `failed` makes them.
    Result<Bytes> read_opened(image::SourceFile& file, std::string_view source, AiError (*failed)(std::string detail));
    // Bytes a caller brought with a share of their own (a download's), which
    // the body's share takes over.
    Result<Bytes> adopt(Bytes bytes, base::MemoryShare share);
    Result<std::string> hold(Held held);

    std::stop_token stop_;
    base::MemoryClock::time_point deadline_;
    std::string stand_in_prefix_;
    base::MemoryShare share_;
    std::vector<Held> held_;
    // Bytes counted by a read or a decode, not yet inlined.
    std::uint64_t unplaced_ = 0;
    // Room taken for the body beside the references.
    std::uint64_t body_room_ = 0;
};

// What a road built with its InlineBody (the written body among it), and the
// body's share, kept until the request is sent.
template <typename T>
struct InlineBuilt {
    T value;
    base::MemoryShare share;
};

// `build` run with a fresh InlineBody, its pieces held together
// (build_references_together): a round in which a later piece found no room
// gives everything back, waits once for the whole (holding nothing) and runs
// `build` again with a new body; a whole that can never fit, or a stop or
// deadline in that wait, ends with the budget's words.
template <typename Build>
auto build_inline_body(std::stop_token stop, base::MemoryClock::time_point deadline, Build build)
    -> Result<InlineBuilt<typename std::invoke_result_t<Build&, InlineBody&>::value_type>> {
    using Built = InlineBuilt<typename std::invoke_result_t<Build&, InlineBody&>::value_type>;
    return build_references_together(stop, deadline, [&]() -> Result<Built> {
        InlineBody body(stop, deadline);
        auto built = build(body);
        if (!built) return std::unexpected(std::move(built).error());
        return Built{std::move(*built), body.take_share()};
    });
}

// A body its caller wrote whole (references Base64'd into it on its own
// road), counted while it is held and shared with the transfer rather than
// copied into it. The share is taken after the text was written: what the
// long exchange holds is counted, the writing itself is not.
struct CountedText {
    std::shared_ptr<const std::string> text;
    base::MemoryShare share;
};
Result<CountedText> counted_text(std::string text, std::stop_token stop, base::MemoryClock::time_point deadline);

// Whether an InlineBody failure is the memory budget's (no room, or the stop
// or deadline while it waited) rather than the reference's own: a road that
// leaves out unreadable references must not leave out one the budget refused.
bool is_budget_failure(const AiError& error);

// reference_image_url's URL, any bytes inlined into `body`.
Result<std::string> reference_image_url(std::string_view source, const ReferenceUrlRule& rule, InlineBody& body);

}  // namespace quorvane::ai::kit
