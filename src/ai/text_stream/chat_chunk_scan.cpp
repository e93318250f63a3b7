#include "ai/text_stream/chat_chunk_scan.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>

#include "codec/byte_scan.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorvane::ai {

namespace {

constexpr int kMaxDepth = 64;
constexpr std::size_t kMaxNumberLength = 18;

// The first quote, backslash or control character in [p, end) of text
// known to be UTF-8, or `end`. Blocks may be read up to `readable` (at or
// after `end`): the text after a chat chunk's content is mostly long enough
// for its content to take one block.
inline const char* find_string_stop(const char* p, const char* end, const char* readable) {
#if defined(__SSE2__)
    while (p < end && readable - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i stops =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                         _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v));
        auto mask = static_cast<unsigned>(_mm_movemask_epi8(stops));
        if (end - p < 16) mask &= (1u << (end - p)) - 1;
        if (mask != 0) return p + std::countr_zero(mask);
        if (end - p <= 16) return end;
        p += 16;
    }
#endif
    while (p < end && static_cast<unsigned char>(*p) >= 0x20 && *p != '"' && *p != '\\') ++p;
    return p;
}

// Whether `n` bytes at `a` and `b` are equal. The bytes around a chat
// chunk's text nearly always are: one pass over them with no early exit.
inline bool same_bytes(const char* a, const char* b, std::size_t n) {
#if defined(__SSE2__)
    if (n >= 16) {
        const auto load = [](const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
        __m128i diff = _mm_setzero_si128();
        std::size_t i = 0;
        for (; i + 16 <= n; i += 16) diff = _mm_or_si128(diff, _mm_xor_si128(load(a + i), load(b + i)));
        if (i < n) diff = _mm_or_si128(diff, _mm_xor_si128(load(a + n - 16), load(b + n - 16)));
        return _mm_movemask_epi8(_mm_cmpeq_epi8(diff, _mm_setzero_si128())) == 0xFFFF;
    }
#endif
    return std::memcmp(a, b, n) == 0;
}

#if defined(__x86_64__)
[[gnu::always_inline]] __attribute__((target("avx2"))) inline __m256i load_32(const char* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

[[gnu::always_inline]] __attribute__((target("avx2"))) inline __m256i xor_32(const char* a, const char* b,
                                                                             std::size_t at) {
    return _mm256_xor_si256(load_32(a + at), load_32(b + at));
}

// The bytes of `a` and `b` that differ, or-ed together, 32 at a time; `n` >= 32.
[[gnu::always_inline]] __attribute__((target("avx2"))) inline __m256i differences_32(const char* a, const char* b,
                                                                                     std::size_t n) {
    __m256i diff = xor_32(a, b, 0);
    std::size_t i = 32;
    for (; i + 64 <= n; i += 64) diff = _mm256_or_si256(diff, _mm256_or_si256(xor_32(a, b, i), xor_32(a, b, i + 32)));
    if (i + 32 <= n) {
        diff = _mm256_or_si256(diff, xor_32(a, b, i));
        i += 32;
    }
    if (i < n) diff = _mm256_or_si256(diff, xor_32(a, b, n - 32));
    return diff;
}

#endif

// What the scanner learns about a value it was asked to look into.
enum class Shape { Other, Null, EmptyArray, NonEmptyArray, String };

class Scanner {
public:
    // `utf8_checked`: the text is known to be valid UTF-8 already.
    explicit Scanner(std::string_view text, std::size_t from = 0, bool utf8_checked = false)
        : p_(text.data() + from), end_(text.data() + text.size()), utf8_checked_(utf8_checked) {}

    const char* position() const { return p_; }

    bool at_end() {
        skip_space();
        return p_ == end_;
    }

    void skip_space() {
        // Compact JSON has no white space between tokens: one test settles it.
        const char* p = p_;
        while (p < end_ && static_cast<unsigned char>(*p) <= ' ' &&
               (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t'))
            ++p;
        p_ = p;
    }

    bool consume(char c) {
        skip_space();
        if (p_ == end_ || *p_ != c) return false;
        ++p_;
        return true;
    }

    bool peek(char c) {
        skip_space();
        return p_ < end_ && *p_ == c;
    }

    // A string, decoded into `out` when given.
    template <class Out>
    bool string(Out* out) {
        if (!consume('"')) return false;
        for (;;) {
            const char* start = p_;
            if (!skip_plain_string_bytes()) return false;
            if (out) out->append(std::string_view(start, static_cast<std::size_t>(p_ - start)));
            if (p_ == end_ || static_cast<unsigned char>(*p_) < 0x20) return false;
            if (*p_ == '"') {
                ++p_;
                return true;
            }
            if (++p_ == end_) return false;  // after the backslash
            char e = *p_++;
            if (e == 'u') {
                std::uint32_t code = 0;
                if (!hex4(code)) return false;
                if (code >= 0xDC00 && code <= 0xDFFF) return false;
                if (code >= 0xD800 && code <= 0xDBFF) {
                    std::uint32_t low = 0;
                    if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
                    p_ += 2;
                    if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
                    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                }
                if (out) append_code_point(*out, code);
                continue;
            }
            const char plain = codec::detail::simple_escape_char(e);
            if (plain == 0) return false;
            if (out) out->push_back(plain);
        }
    }

    // A member name: a view into the text when it holds no escape, else
    // decoded into `decoded`.
    bool key_text(std::string_view& key, std::string& decoded) {
        if (p_ == end_ || *p_ != '"') return false;
        const char* start = ++p_;
        if (!skip_plain_string_bytes()) return false;
        if (p_ < end_ && *p_ == '"') {
            key = std::string_view(start, static_cast<std::size_t>(p_ - start));
            ++p_;
            return true;
        }
        p_ = start - 1;
        decoded.clear();
        if (!string(&decoded)) return false;
        key = decoded;
        return true;
    }

    // A string token after optional white space; `plain` when it has no
    // escapes.
    bool string_token(bool& plain) {
        skip_space();
        if (p_ == end_ || *p_ != '"') return false;
        const char* start = p_++;
        if (!skip_plain_string_bytes()) return false;
        if (p_ < end_ && *p_ == '"') {
            ++p_;
            plain = true;
            return true;
        }
        p_ = start;
        plain = false;
        return string(kNoText);
    }

    // A string whose text is not needed; escapes take the full road.
    bool skip_string() {
        const char* start = p_++;
        if (!skip_plain_string_bytes()) return false;
        if (p_ < end_ && *p_ == '"') {
            ++p_;
            return true;
        }
        p_ = start;
        return string(kNoText);
    }

    bool number() {
        skip_space();
        const char* start = p_;
        if (p_ < end_ && *p_ == '-') ++p_;
        if (p_ == end_ || !digit(*p_)) return false;
        if (*p_ == '0') {
            ++p_;
        } else {
            while (p_ < end_ && digit(*p_)) ++p_;
        }
        if (p_ < end_ && *p_ == '.') {
            ++p_;
            if (p_ == end_ || !digit(*p_)) return false;
            while (p_ < end_ && digit(*p_)) ++p_;
        }
        // Exponents and long numbers are left to the full reader.
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) return false;
        return static_cast<std::size_t>(p_ - start) <= kMaxNumberLength;
    }

    bool literal(std::string_view word) {
        skip_space();
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0)
            return false;
        p_ += word.size();
        return true;
    }

    // Skips one value, telling its shape.
    bool value(int depth, Shape* shape = nullptr) {
        if (depth > kMaxDepth) return false;
        skip_space();
        if (p_ == end_) return false;
        Shape seen = Shape::Other;
        bool ok = false;
        switch (*p_) {
            case '{': ok = object(depth + 1, [&](std::string_view) { return value(depth + 1); }); break;
            case '[': {
                bool empty = true;
                ok = array(depth + 1, [&] {
                    empty = false;
                    return value(depth + 1);
                });
                seen = empty ? Shape::EmptyArray : Shape::NonEmptyArray;
                break;
            }
            case '"':
                ok = skip_string();
                seen = Shape::String;
                break;
            case 't': ok = literal("true"); break;
            case 'f': ok = literal("false"); break;
            case 'n':
                ok = literal("null");
                seen = Shape::Null;
                break;
            default: ok = number(); break;
        }
        if (shape) *shape = seen;
        return ok;
    }

    // The same as value() without a shape; strings and numbers, nearly every
    // member nobody asked about, skip the general walk.
    bool skip(int depth) {
        skip_space();
        if (depth <= kMaxDepth && p_ < end_) {
            if (*p_ == '"') return skip_string();
            if (*p_ == '-' || digit(*p_)) return number();
        }
        return value(depth);
    }

    // Walks an object's members; `member` reads the value after the key.
    template <class Member>
    bool object(int depth, Member member) {
        if (depth > kMaxDepth || !consume('{')) return false;
        if (consume('}')) return true;
        std::string decoded;
        for (;;) {
            skip_space();
            std::string_view key;
            if (!key_text(key, decoded) || !consume(':')) return false;
            if (!member(key)) return false;
            if (consume(',')) continue;
            return consume('}');
        }
    }

    template <class Element>
    bool array(int depth, Element element) {
        if (depth > kMaxDepth || !consume('[')) return false;
        if (consume(']')) return true;
        for (;;) {
            if (!element()) return false;
            if (consume(',')) continue;
            return consume(']');
        }
    }

private:
    // Moves past bytes that need no attention inside a string: everything
    // but '"', '\\' and control characters. Non-ASCII text is checked as
    // UTF-8 on the way (the full reader refuses invalid UTF-8 too); false
    // when it is not.
    bool skip_plain_string_bytes() {
        if (utf8_checked_) {
            skip_to_string_stop();
            return true;
        }
        p_ = codec::detail::skip_string_run(p_, end_);
        return p_ == end_ || as_byte(*p_) < 0x80;
    }

    // The same for text known to be UTF-8: only '"', '\\' and control
    // characters stop it.
    void skip_to_string_stop() { p_ = find_string_stop(p_, end_, end_); }

    static unsigned char as_byte(char c) { return static_cast<unsigned char>(c); }

    static constexpr std::string* kNoText = nullptr;

    static void append_code_point(std::string& out, std::uint32_t code) { base::append_utf8(out, code); }
    template <class Out>
    static void append_code_point(Out& out, std::uint32_t code) {
        std::string bytes;  // at most four: held inline
        base::append_utf8(bytes, code);
        out.append(bytes);
    }

    static bool digit(char c) { return c >= '0' && c <= '9'; }

    bool hex4(std::uint32_t& code) {
        if (end_ - p_ < 4) return false;
        for (int i = 0; i < 4; ++i) {
            char c = *p_++;
            code <<= 4;
            const int digit = base::hex_digit_value(c);
            if (digit < 0) return false;
            code |= static_cast<std::uint32_t>(digit);
        }
        return true;
    }

    const char* p_;
    const char* end_;
    bool utf8_checked_;
};

// Marks a key as seen; false when it was seen before in the same object.
bool first_time(unsigned& seen, unsigned bit) {
    if (seen & bit) return false;
    seen |= bit;
    return true;
}

// Where the first choice's content string lies in the text, when it is one.
struct ContentSpan {
    const char* begin = nullptr;
    const char* end = nullptr;
};

std::optional<ChatChunkScan> scan_in_full(std::string_view json, ContentSpan& span) {
    Scanner s(json);
    ChatChunkScan out;
    unsigned top_seen = 0;
    bool ok = s.object(1, [&](std::string_view key) {
        if (key == "type") {
            if (!first_time(top_seen, 1)) return false;
            if (!s.peek('"')) return s.value(1);
            std::string type;
            if (!s.string(&type)) return false;
            out.type_is_error = type == "error";
            return true;
        }
        if (key == "error") {
            Shape shape = Shape::Other;
            // Only a null error stays on the fast road.
            return first_time(top_seen, 2) && s.value(1, &shape) && shape == Shape::Null;
        }
        if (key != "choices") return s.skip(1);
        if (!first_time(top_seen, 4)) return false;
        if (!s.peek('[')) return s.value(1);
        bool first = true;
        return s.array(2, [&] {
            if (!first) return s.skip(2);
            first = false;
            out.has_choice = true;
            if (!s.peek('{')) return s.value(2);
            unsigned choice_seen = 0;
            return s.object(3, [&](std::string_view choice_key) {
                if (choice_key == "finish_reason") {
                    Shape shape = Shape::Other;
                    return first_time(choice_seen, 1) && s.value(3, &shape) && shape == Shape::Null;
                }
                if (choice_key != "delta") return s.skip(3);
                if (!first_time(choice_seen, 2)) return false;
                if (!s.peek('{')) return s.value(3);
                unsigned delta_seen = 0;
                return s.object(4, [&](std::string_view delta_key) {
                    Shape shape = Shape::Other;
                    if (delta_key == "content") {
                        if (!first_time(delta_seen, 1)) return false;
                        if (!s.peek('"')) return s.value(4);
                        span.begin = s.position();
                        std::string content;
                        if (!s.string(&content)) return false;
                        span.end = s.position();
                        out.content = std::move(content);
                        return true;
                    }
                    if (delta_key == "tool_calls") {
                        if (!first_time(delta_seen, 2) || !s.value(4, &shape)) return false;
                        out.tool_call = out.tool_call || shape == Shape::NonEmptyArray;
                        return true;
                    }
                    if (delta_key == "function_call") {
                        if (!first_time(delta_seen, 4) || !s.value(4, &shape)) return false;
                        out.tool_call = out.tool_call || shape != Shape::Null;
                        return true;
                    }
                    return s.skip(4);
                });
            });
        });
    });
    if (!ok || !s.at_end()) return std::nullopt;
    return out;
}

}  // namespace

std::optional<ChatChunkScan> scan_chat_chunk(std::string_view json) {
    ContentSpan span;
    return scan_in_full(json, span);
}

namespace {
template <class Out>
void append_checked_text(const ChatChunkText& string, Out& out) {
    if (string.plain) {
        out.append(string.plain_text());
        return;
    }
    Scanner s(string.quoted);
    (void)s.string(&out);  // checked already
}
}  // namespace

void append_chat_chunk_text(const ChatChunkText& string, std::string& out) {
    append_checked_text(string, out);
}

void append_chat_chunk_text(const ChatChunkText& string, AnswerText& out) {
    append_checked_text(string, out);
}

// The reader's state after the remembered prefix is the one it had there in
// the remembered chunk, and a string leaves nothing behind but its text: a
// chunk with the same bytes around a string at the same place reads the
// same, with its own text.
ChatChunkMemo::Look ChatChunkMemo::look_sse2(const ChatChunkMemo& memo, std::string_view json) {
    const std::size_t before = memo.before_.size();
    const std::size_t after = memo.after_.size();
    if (!memo.valid_ || json.size() < before + after + 2) return Look::Differs;
    const char* const open = json.data() + before;
    const char* const close = json.data() + json.size() - after - 1;
    if (*open != '"' || *close != '"' || !same_bytes(json.data(), memo.before_.data(), before) ||
        !same_bytes(close + 1, memo.after_.data(), after))
        return Look::Differs;
    return find_string_stop(open + 1, close, json.data() + json.size()) == close ? Look::Plain : Look::Stops;
}

namespace {
// Reads chunks while `look` finds each one to differ from the remembered one
// in its plain text alone: `head` bytes before that text, `tail` after it.
template <class LookAt>
[[gnu::always_inline]] inline std::size_t read_run(std::span<const net::SseEventView> events, std::size_t head,
                                                   std::size_t tail, AnswerText& text, std::size_t text_limit,
                                                   std::vector<TextPiece>& pieces, LookAt look) {
    // The text's end and the pieces are written through locals and counted
    // at the end: written through the text and the vector, each chunk's
    // bytes would make the next chunk load their ends again.
    const std::size_t pieces_before = pieces.size();
    pieces.resize(pieces_before + events.size());
    TextPiece* piece = pieces.data() + pieces_before;
    std::size_t size_now = text.size();
    char* write = text.room_for(0);
    char* room_end = write + text.room();
    std::size_t read = 0;
    while (read < events.size()) {
        const net::SseEventView& event = events[read];
        if (!event.event.empty() || !event.utf8_checked || look(event.data) != ChatChunkMemo::Look::Plain) break;
        ++read;
        const std::size_t size = event.data.size() - head - tail;
        if (size == 0) continue;
        const char* const from = event.data.data() + head;
        *piece++ = {size_now, size};
        size_now += size;
        // The bytes after the text are the chunk's own: a short text is
        // copied as one block, into room the text has.
        if (size <= 32 && event.data.size() - head >= 32 && room_end - write >= 32) [[likely]] {
            std::memcpy(write, from, 32);
            write += size;
        } else {
            text.added(static_cast<std::size_t>(write - text.room_for(0)));
            text.append({from, size});
            // The text may have moved.
            write = text.room_for(0);
            room_end = write + text.room();
        }
        if (size_now > text_limit) break;
    }
    text.added(static_cast<std::size_t>(write - text.room_for(0)));
    pieces.resize(static_cast<std::size_t>(piece - pieces.data()));
    return read;
}
}  // namespace

#if defined(__x86_64__)
namespace {
alignas(32) constexpr char kQuotes32[32] = {'"', '"', '"', '"', '"', '"', '"', '"', '"', '"', '"',
                                            '"', '"', '"', '"', '"', '"', '"', '"', '"', '"', '"',
                                            '"', '"', '"', '"', '"', '"', '"', '"', '"', '"'};
alignas(32) constexpr char kBackslashes32[32] = {'\\', '\\', '\\', '\\', '\\', '\\', '\\', '\\', '\\', '\\', '\\',
                                                 '\\', '\\', '\\', '\\', '\\', '\\', '\\', '\\', '\\', '\\', '\\',
                                                 '\\', '\\', '\\', '\\', '\\', '\\', '\\', '\\', '\\', '\\'};
alignas(32) constexpr char kControls32[32] = {0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F,
                                              0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F,
                                              0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F};

// Loaded from memory: left to itself, the compiler builds each constant
// in three instructions on every call.
[[gnu::always_inline]] __attribute__((target("avx2"))) inline __m256i constant_32(const char* bytes) {
    asm("" : "+r"(bytes));
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(bytes));
}

// Stops in 32 bytes: quotes, backslashes and control characters.
[[gnu::always_inline]] __attribute__((target("avx2"))) inline std::uint32_t stops_32(const char* p) {
    const __m256i v = load_32(p);
    const __m256i stops = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v, constant_32(kQuotes32)),
                                                          _mm256_cmpeq_epi8(v, constant_32(kBackslashes32))),
                                          _mm256_cmpeq_epi8(_mm256_min_epu8(v, constant_32(kControls32)), v));
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(stops));
}
}  // namespace

// The remembered bytes of a memo in the form the wide look compares them:
// taken out once for a run of chunks, so that writing the answer's text
// (which may alias anything) does not make each chunk load them again.
struct ChatChunkWideEnds {
    const char* head;
    std::size_t head_size;
    std::size_t tail_size;
    std::size_t min_size;
    __m256i tail_block;
    __m256i tail_mask;
};

__attribute__((target("avx2"))) ChatChunkWideEnds ChatChunkMemo::wide_ends() const {
    return {head_.data(), head_.size(), tail_size_, wide_min_size_, load_32(tail_block_), load_32(tail_mask_)};
}

namespace {

[[gnu::always_inline]] __attribute__((target("avx2"))) inline ChatChunkMemo::Look look_wide(
    const ChatChunkWideEnds& ends, std::string_view json) {
    using Look = ChatChunkMemo::Look;
    const std::size_t head = ends.head_size;
    const std::size_t tail = ends.tail_size;
    const char* const end = json.data() + json.size();
    // The bytes up to and with the opening quote, then the last 32 bytes
    // with those that are not the closing quote and what follows masked off.
    __m256i diff = differences_32(json.data(), ends.head, head);
    diff =
        _mm256_or_si256(diff, _mm256_and_si256(_mm256_xor_si256(load_32(end - 32), ends.tail_block), ends.tail_mask));
    if (!_mm256_testz_si256(diff, diff)) return Look::Differs;
    const char* const text = json.data() + head;
    const auto length = json.size() - head - tail;
    if (length < 32) {
        // One block holding the text, inside the chunk: from the text on, or
        // ending at the chunk's end when that comes sooner.
        const char* const block = end - text >= 32 ? text : end - 32;
        const std::uint32_t mask = stops_32(block) >> (text - block);
        return (mask & ((std::uint32_t{1} << length) - 1)) == 0 ? Look::Plain : Look::Stops;
    }
    if (stops_32(text) != 0) return Look::Stops;
    const char* const close = end - tail;
    return find_string_stop(text + 32, close, end) == close ? Look::Plain : Look::Stops;
}
}  // namespace

__attribute__((target("avx2"))) ChatChunkMemo::Look ChatChunkMemo::look_avx2(const ChatChunkMemo& memo,
                                                                             std::string_view json) {
    // Few remembered bytes before the text, many after it, or a chunk too
    // short to hold them or one block each: the general way.
    if (json.size() < memo.wide_min_size_) return look_sse2(memo, json);
    return look_wide(memo.wide_ends(), json);
}

// Flattened: the loop and the look then make one function for the processor.
__attribute__((target("avx2"), flatten)) std::size_t ChatChunkMemo::run_avx2(const ChatChunkMemo& memo,
                                                                             std::span<const net::SseEventView> events,
                                                                             AnswerText& text, std::size_t text_limit,
                                                                             std::vector<TextPiece>& pieces) {
    const ChatChunkWideEnds ends = memo.wide_ends();
    return read_run(
        events, ends.head_size, ends.tail_size, text, text_limit,
        pieces, [&](std::string_view json) __attribute__((target("avx2"))) {
            if (json.size() < ends.min_size) [[unlikely]]
                return look_sse2(memo, json);
            return look_wide(ends, json);
        });
}

// The same with 64-byte blocks and masks: the remembered bytes before the
// text in whole blocks and one masked one, those after it in one masked
// block, and a text of up to 64 bytes in one more.
__attribute__((target("avx512f,avx512bw,bmi2"), flatten)) std::size_t ChatChunkMemo::run_avx512(
    const ChatChunkMemo& memo, std::span<const net::SseEventView> events, AnswerText& text, std::size_t text_limit,
    std::vector<TextPiece>& pieces) {
    const std::size_t head = memo.head_.size();
    const std::size_t tail = memo.tail_size_;
    if (tail > 64 || head == 0) return run_avx2(memo, events, text, text_limit, pieces);
    const char* const head_bytes = memo.head_.data();
    const std::size_t whole = head / 64;
    const __mmask64 head_last = _bzhi_u64(~std::uint64_t{0}, static_cast<unsigned>(head % 64));
    const __m512i head_last_bytes = _mm512_maskz_loadu_epi8(head_last, head_bytes + whole * 64);
    const __mmask64 tail_mask = ~std::uint64_t{0} << (64 - tail);
    const __m512i tail_bytes = _mm512_loadu_si512(memo.tail_block_64_);
    const __m512i quote = _mm512_set1_epi8('"');
    const __m512i backslash = _mm512_set1_epi8('\\');
    const __m512i control = _mm512_set1_epi8(0x1F);
    // Chunks shorter than a block, or than the remembered bytes: the one-chunk look.
    const std::size_t least = std::max<std::size_t>(head + tail, 64);
    return read_run(
        events, head, tail, text, text_limit,
        pieces, [&](std::string_view json) __attribute__((target("avx512f,avx512bw,bmi2"))) {
            if (json.size() < least) [[unlikely]]
                return look_(memo, json);
            const char* const at = json.data();
            const char* const end = at + json.size();
            __mmask64 diff = 0;
            for (std::size_t k = 0; k < whole; ++k)
                diff |=
                    _mm512_cmpneq_epi8_mask(_mm512_loadu_si512(at + k * 64), _mm512_loadu_si512(head_bytes + k * 64));
            diff |= _mm512_mask_cmpneq_epi8_mask(head_last, _mm512_maskz_loadu_epi8(head_last, at + whole * 64),
                                                 head_last_bytes);
            diff |= _mm512_mask_cmpneq_epi8_mask(tail_mask, _mm512_loadu_si512(end - 64), tail_bytes);
            if (diff != 0) return Look::Differs;
            const char* const string = at + head;
            const std::size_t length = json.size() - head - tail;
            if (length > 64) [[unlikely]]
                return find_string_stop(string, end - tail, end) == end - tail ? Look::Plain : Look::Stops;
            const __mmask64 in = _bzhi_u64(~std::uint64_t{0}, static_cast<unsigned>(length));
            const __m512i v = _mm512_maskz_loadu_epi8(in, string);
            const __mmask64 stops = _mm512_mask_cmpeq_epi8_mask(in, v, quote) |
                                    _mm512_mask_cmpeq_epi8_mask(in, v, backslash) |
                                    _mm512_mask_cmple_epu8_mask(in, v, control);
            return stops == 0 ? Look::Plain : Look::Stops;
        });
}
#endif

std::size_t ChatChunkMemo::run_sse2(const ChatChunkMemo& memo, std::span<const net::SseEventView> events,
                                    AnswerText& text, std::size_t text_limit, std::vector<TextPiece>& pieces) {
    return read_run(events, memo.before_.size() + 1, memo.after_.size() + 1, text, text_limit, pieces,
                    [&](std::string_view json) { return look_sse2(memo, json); });
}

namespace detail {
bool chat_chunk_look_available(ChatChunkLookPath path) {
    switch (path) {
        case ChatChunkLookPath::Plain: return true;
#if defined(__x86_64__)
        case ChatChunkLookPath::Avx2: __builtin_cpu_init(); return __builtin_cpu_supports("avx2");
        case ChatChunkLookPath::Avx512:
            __builtin_cpu_init();
            return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") &&
                   __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("bmi2");
#endif
        default: return false;
    }
}

bool use_chat_chunk_look(ChatChunkLookPath path) {
    if (!chat_chunk_look_available(path)) return false;
    ChatChunkMemo::look_ = &ChatChunkMemo::look_sse2;
    ChatChunkMemo::run_ = &ChatChunkMemo::run_sse2;
#if defined(__x86_64__)
    if (path != ChatChunkLookPath::Plain) {
        ChatChunkMemo::look_ = &ChatChunkMemo::look_avx2;
        ChatChunkMemo::run_ = path == ChatChunkLookPath::Avx512 ? &ChatChunkMemo::run_avx512 : &ChatChunkMemo::run_avx2;
    }
#endif
    return true;
}

ChatChunkLookPath chat_chunk_look() {
#if defined(__x86_64__)
    if (ChatChunkMemo::run_ == &ChatChunkMemo::run_avx512) return ChatChunkLookPath::Avx512;
    if (ChatChunkMemo::look_ == &ChatChunkMemo::look_avx2) return ChatChunkLookPath::Avx2;
#endif
    return ChatChunkLookPath::Plain;
}
}  // namespace detail

// Chosen at start, like the event-stream decoder's line scan: the widest
// look the processor has.
ChatChunkMemo::PlainRun ChatChunkMemo::run_ = [] {
#if defined(__x86_64__)
    if (detail::chat_chunk_look_available(detail::ChatChunkLookPath::Avx512)) return &ChatChunkMemo::run_avx512;
    if (detail::chat_chunk_look_available(detail::ChatChunkLookPath::Avx2)) return &ChatChunkMemo::run_avx2;
#endif
    return &ChatChunkMemo::run_sse2;
}();

ChatChunkMemo::TextOnlyLook ChatChunkMemo::look_ = [] {
#if defined(__x86_64__)
    if (detail::chat_chunk_look_available(detail::ChatChunkLookPath::Avx2)) return &ChatChunkMemo::look_avx2;
#endif
    return &ChatChunkMemo::look_sse2;
}();

void ChatChunkMemo::remember_ends() {
    head_ = before_;
    head_.push_back('"');
    tail_size_ = after_.size() + 1;
    std::memset(tail_block_, 0, sizeof tail_block_);
    std::memset(tail_mask_, 0, sizeof tail_mask_);
    wide_min_size_ = head_.size() > 32 && tail_size_ <= 32 ? std::max<std::size_t>(head_.size() + tail_size_, 64)
                                                           : std::numeric_limits<std::size_t>::max();
    std::memset(tail_block_64_, 0, sizeof tail_block_64_);
    if (tail_size_ <= sizeof tail_block_64_) {
        char* const at = tail_block_64_ + sizeof tail_block_64_ - tail_size_;
        at[0] = '"';
        std::memcpy(at + 1, after_.data(), after_.size());
    }
    if (tail_size_ > sizeof tail_block_) return;
    char* const at = tail_block_ + sizeof tail_block_ - tail_size_;
    at[0] = '"';
    std::memcpy(at + 1, after_.data(), after_.size());
    std::memset(tail_mask_ + sizeof tail_mask_ - tail_size_, 0xFF, tail_size_);
}

bool ChatChunkMemo::check_string_read(std::string_view json, bool utf8_checked) const {
    const char* const open = json.data() + before_.size();
    const char* const close = json.data() + json.size() - after_.size() - 1;
    Scanner s(json, before_.size(), utf8_checked);
    bool plain = false;
    if (!s.string_token(plain) || s.position() != close + 1) return false;
    checked_json_ = json;
    checked_string_ = {std::string_view(open, static_cast<std::size_t>(close + 1 - open)), plain,
                       static_cast<std::size_t>(json.data() + json.size() - (open + 1))};
    return true;
}

std::optional<ChatChunkText> ChatChunkMemo::read_text_only(std::string_view json, bool utf8_checked) {
    if (const ChatChunkText* checked = take_checked(json)) return *checked;
    const bool found = check_text_only(json, utf8_checked);
    checked_json_ = {};
    last_matched_ = found;
    if (!found) return std::nullopt;
    return checked_string_;
}

std::optional<ChatChunkScan> scan_chat_chunk(std::string_view json, ChatChunkMemo& memo) {
    if (auto string = memo.read_text_only(json, false)) {
        ChatChunkScan out = memo.scan_;
        append_chat_chunk_text(*string, out.content.emplace());
        return out;
    }
    ContentSpan span;
    auto out = scan_in_full(json, span);
    memo.last_matched_ = out && out->content;
    if (memo.last_matched_) {
        auto offset = [&](const char* at) { return static_cast<std::size_t>(at - json.data()); };
        memo.before_.assign(json.substr(0, offset(span.begin)));
        memo.after_.assign(json.substr(offset(span.end)));
        memo.remember_ends();
        memo.scan_ = *out;
        memo.scan_.content.reset();
        memo.valid_ = true;
    }
    return out;
}

}  // namespace quorvane::ai
