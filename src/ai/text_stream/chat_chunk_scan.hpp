#pragma once
// A fast reading of the common Chat Completions chunk: a JSON object without
// an error and without a finish reason, whose first choice carries a delta.
// It validates the whole text strictly and gives up (nothing) on anything it
// does not fully understand (an error member, a finish reason, a repeated
// key it reads, a \u escape of a lone surrogate, exponents, deep nesting, a
// top level that is not an object); the caller then parses the text in full.
// When it answers, the full parse would have read the same.
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ai/text_stream/answer_text.hpp"
#include "ai/text_stream/chat_chunk_look.hpp"
#include "net/sse.hpp"

namespace quorvane::ai {

struct ChatChunkScan {
    bool type_is_error = false;          // the member "type" is the string "error"
    bool has_choice = false;             // "choices" is a non-empty array
    bool tool_call = false;              // the first choice's delta has tool_calls or function_call
    std::optional<std::string> content;  // the first choice's "/delta/content" when it is a string
};

std::optional<ChatChunkScan> scan_chat_chunk(std::string_view json);

// A JSON string as it lies in a chunk, checked already (escapes, UTF-8).
struct ChatChunkText {
    std::string_view quoted;  // quotes included
    bool plain = false;       // no escapes: the text is the bytes between the quotes
    // Bytes that may be read from the text's start on: through the end of
    // the chunk it lies in.
    std::size_t readable = 0;

    std::string_view plain_text() const { return quoted.substr(1, quoted.size() - 2); }
};

// Appends the text of a checked string; never more bytes than it spans.
void append_chat_chunk_text(const ChatChunkText& string, std::string& out);
void append_chat_chunk_text(const ChatChunkText& string, AnswerText& out);

#if defined(__x86_64__)
struct ChatChunkWideEnds;
#endif

// Where one chunk's text landed in the answer.
struct TextPiece {
    std::size_t at = 0;
    std::size_t size = 0;
};

// The members around the content text of the last chunk read in full. A
// stream repeats them byte for byte around each piece of text, and a chunk
// that does reads exactly as that one did apart from its text: only the text
// is then read.
class ChatChunkMemo {
public:
    // What one look at a chunk finds (below).
    enum class Look : unsigned char { Differs, Plain, Stops };

    // True when the last chunk read through the memo had the remembered
    // bytes around its text and `json` has them too, around one string: the
    // two differ in their text alone. `utf8_checked`: `json` is known to be
    // valid UTF-8 (the event-stream decoder checked it).
    bool differs_from_last_in_text_only(std::string_view json, bool utf8_checked = false) const {
        checked_json_ = {};
        return last_matched_ && check_text_only(json, utf8_checked);
    }
    // A chunk went by without being read through the memo.
    void passed_by() { last_matched_ = false; }
    // The chunk found to differ in its text alone is done with, read or not:
    // other bytes may take its place.
    void forget_checked() { checked_json_ = {}; }

    // When `json` is the very chunk just found to differ in its text alone:
    // its string, and the chunk counts as read through the memo. The stream
    // reader asks that of each chunk just before reading it, so most chunks
    // are compared once.
    const ChatChunkText* take_checked(std::string_view json) {
        if (checked_json_.data() != json.data() || checked_json_.size() != json.size() || json.data() == nullptr)
            return nullptr;
        checked_json_ = {};
        last_matched_ = true;
        return &checked_string_;
    }

    // When `json` has the remembered bytes around one string: that string.
    // The chunk then reads as remembered() with the string as its content.
    std::optional<ChatChunkText> read_text_only(std::string_view json, bool utf8_checked = false);
    // Reads events from the first on while each one differs from the last
    // chunk read in its plain text alone (no escape in it, its UTF-8 checked
    // by the decoder, no event name): appends each text to `text` and the
    // place of each non-empty one to `pieces`. Stops before the first event
    // that needs more, or after the one that takes `text` past `text_limit`;
    // returns how many it read. Each reads as read_text_only() reads it, in
    // one loop that keeps the remembered bytes at hand: most events of a
    // stream are these.
    std::size_t read_plain_run(std::span<const net::SseEventView> events, AnswerText& text, std::size_t text_limit,
                               std::vector<TextPiece>& pieces) {
        if (!last_matched_) return 0;
        checked_json_ = {};
        return run_(*this, events, text, text_limit, pieces);
    }
    const ChatChunkScan& remembered() const { return scan_; }
    // A chunk that reads as remembered() apart from its text is a piece of
    // the answer: it has a first choice and no error.
    bool remembered_reads_as_delta() const { return scan_.has_choice && !scan_.type_is_error; }

private:
    friend std::optional<ChatChunkScan> scan_chat_chunk(std::string_view json, ChatChunkMemo& memo);
    // One look at a chunk against the remembered bytes: Differs unless both
    // quotes stand where those bytes put them and the bytes around them are
    // equal; then Plain when nothing between the quotes needs reading (no
    // quote, backslash or control character), else Stops. Chosen for the
    // processor once; it calls nothing, so it costs no more than its reads.
    using TextOnlyLook = Look (*)(const ChatChunkMemo&, std::string_view json);
    static TextOnlyLook look_;
    static Look look_sse2(const ChatChunkMemo& memo, std::string_view json);
#if defined(__x86_64__)
    __attribute__((target("avx2"))) static Look look_avx2(const ChatChunkMemo& memo, std::string_view json);
#endif
    using PlainRun = std::size_t (*)(const ChatChunkMemo&, std::span<const net::SseEventView>, AnswerText&, std::size_t,
                                     std::vector<TextPiece>&);
    static PlainRun run_;
#if defined(__x86_64__)
    // The remembered bytes as the wide look compares them.
    __attribute__((target("avx2"))) ChatChunkWideEnds wide_ends() const;
#endif
    static std::size_t run_sse2(const ChatChunkMemo& memo, std::span<const net::SseEventView> events, AnswerText& text,
                                std::size_t text_limit, std::vector<TextPiece>& pieces);
#if defined(__x86_64__)
    __attribute__((target("avx512f,avx512bw,bmi2"))) static std::size_t run_avx512(
        const ChatChunkMemo& memo, std::span<const net::SseEventView> events, AnswerText& text, std::size_t text_limit,
        std::vector<TextPiece>& pieces);
    __attribute__((target("avx2"))) static std::size_t run_avx2(const ChatChunkMemo& memo,
                                                                std::span<const net::SseEventView> events,
                                                                AnswerText& text, std::size_t text_limit,
                                                                std::vector<TextPiece>& pieces);
#endif
    friend bool detail::use_chat_chunk_look(detail::ChatChunkLookPath path);
    friend detail::ChatChunkLookPath detail::chat_chunk_look();

    // Whether the remembered bytes surround one string in `json`; if so, the
    // chunk and its string are kept as the one checked.
    bool check_text_only(std::string_view json, bool utf8_checked) const {
        const Look look = look_(*this, json);
        if (look == Look::Plain && utf8_checked) [[likely]] {
            checked_json_ = json;
            checked_string_ = {{json.data() + before_.size(), json.size() - before_.size() - after_.size()},
                               true,
                               json.size() - before_.size() - 1};
            return true;
        }
        return look != Look::Differs && check_string_read(json, utf8_checked);
    }
    // The same when the string must be read in full (escapes, or bytes not
    // known to be UTF-8): whether it ends at the remembered closing quote.
    bool check_string_read(std::string_view json, bool utf8_checked) const;
    std::string before_;  // up to the content's opening quote
    std::string after_;   // after its closing quote
    // The same for the wide look: `head_` is `before_` and the opening
    // quote; the closing quote and `after_` lie at the end of `tail_block_`,
    // where `tail_mask_` is all ones (when they fit).
    void remember_ends();
    std::string head_;
    std::size_t tail_size_ = 0;
    std::size_t wide_min_size_ = std::numeric_limits<std::size_t>::max();  // the least chunk it takes
    char tail_block_[32] = {};
    char tail_mask_[32] = {};
    // The same in 64 bytes, for the widest look: the closing quote and
    // `after_` end it (when they fit).
    char tail_block_64_[64] = {};
    ChatChunkScan scan_;  // what that chunk read as, its content aside
    bool valid_ = false;
    bool last_matched_ = false;  // the last chunk read had the remembered bytes around its text
    // The chunk last found to differ in its text alone, by its place, and its
    // string.
    mutable std::string_view checked_json_;
    mutable ChatChunkText checked_string_;
};

// The same reading, through and into the memo of one stream.
std::optional<ChatChunkScan> scan_chat_chunk(std::string_view json, ChatChunkMemo& memo);

}  // namespace quorvane::ai
