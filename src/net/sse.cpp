#include "net/sse.hpp"

#include <bit>
#include <cstring>

#include "base/result.hpp"
#include "base/text.hpp"
#include "codec/utf8.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quorvane::net {

namespace {
constexpr std::string_view kInvalidUtf8 = "Provider error: invalid UTF-8 in Copilot stream";
constexpr std::string_view kTooLarge = "Provider error: Copilot event exceeds size limit";

// Storage kept for the next event beyond this is given back: one huge event
// should not pin its memory for the rest of the stream.
constexpr std::size_t kKeptEventCapacity = 64 * 1024;

std::unexpected<std::string> failure(std::string_view text) {
    return std::unexpected(std::string(text));
}

// Moves past ASCII bytes other than a line feed: to the first line feed or
// byte of 0x80 or more, or to `end`.
const char* skip_plain_ascii(const char* p, const char* end) {
#if defined(__SSE2__)
    while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // A line feed compares to all ones; a byte of 0x80 or more has its top bit already.
        const auto stops =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n')), v)));
        if (stops != 0) return p + std::countr_zero(stops);
        p += 16;
    }
#endif
    while (p < end && *p != '\n' && static_cast<unsigned char>(*p) < 0x80) ++p;
    return p;
}

#if defined(__x86_64__)
// The same, 64 bytes a step, on processors that have AVX2.
[[gnu::always_inline]] __attribute__((target("avx2"))) inline const char* skip_plain_ascii_avx2(const char* p,
                                                                                                const char* end) {
    const __m256i feed = _mm256_set1_epi8('\n');
    while (end - p >= 64) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
        const __m256i low = _mm256_or_si256(_mm256_cmpeq_epi8(a, feed), a);
        const __m256i high = _mm256_or_si256(_mm256_cmpeq_epi8(b, feed), b);
        if (_mm256_movemask_epi8(_mm256_or_si256(low, high)) != 0) {
            const auto low_mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(low));
            const auto high_mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(high));
            return p + std::countr_zero(low_mask | (std::uint64_t{high_mask} << 32));
        }
        p += 64;
    }
    while (end - p >= 32) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const auto mask =
            static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(_mm256_cmpeq_epi8(a, feed), a)));
        if (mask != 0) return p + std::countr_zero(mask);
        p += 32;
    }
    return skip_plain_ascii(p, end);
}
#endif

// The line feed that ends the line starting at `p`, or `end` when the chunk
// ends first. The line's bytes are checked as UTF-8 on the way, in the same
// pass: `valid` is false when they are not. A sequence cut by the chunk's end
// is no failure: no line feed can follow it in this chunk, and the line is
// checked again once complete.
//
// One step past the stop at `p` (a line feed or a byte of 0x80 or more):
// nullptr when the scan goes on from `p` afterwards, moved past a sequence.
[[gnu::always_inline]] inline const char* at_stop(const char*& p, const char* end, bool& valid) {
    if (p == end || *p == '\n') return p;
    std::size_t bad_at = 0;
    const std::size_t length = base::utf8_sequence_length(reinterpret_cast<const unsigned char*>(p),
                                                          static_cast<std::size_t>(end - p), bad_at);
    if (length == 0) {
        valid = false;
        const void* found = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
        return found != nullptr ? static_cast<const char*>(found) : end;
    }
    p += length;
    return nullptr;
}

const char* find_line_end_sse2(const char* p, const char* end, bool& valid) {
    valid = true;
    for (;;) {
        p = skip_plain_ascii(p, end);
        if (const char* line_end = at_stop(p, end, valid)) return line_end;
    }
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) const char* find_line_end_avx2(const char* p, const char* end, bool& valid) {
    valid = true;
    for (;;) {
        p = skip_plain_ascii_avx2(p, end);
        if (const char* line_end = at_stop(p, end, valid)) return line_end;
    }
}
#endif

using FindLineEnd = const char* (*)(const char*, const char*, bool&);

// Chosen on first use rather than at start-up, which may come after a
// static initialiser of another file has fed a decoder.
FindLineEnd line_end_finder() {
    static const FindLineEnd chosen = [] {
#if defined(__x86_64__)
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx2")) return &find_line_end_avx2;
#endif
        return &find_line_end_sse2;
    }();
    return chosen;
}
}  // namespace

std::string& SseEventBatch::keep(std::string& text) {
    if (kept_used_ == kept_.size()) kept_.emplace_back();
    std::string& slot = kept_[kept_used_++];
    // The finished text trades places with the slot's old one, whose storage
    // then serves the next event.
    slot.swap(text);
    if (text.capacity() > kKeptEventCapacity) text = std::string();
    text.clear();
    return slot;
}

void SseDecoder::take_line(std::string_view line, bool in_chunk, SseEventBatch& out) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    event_size_ += line.size();
    if (line.empty()) {
        // An "event" field without any "data" field is dropped.
        if (has_data_) {
            const std::string_view data = data_in_view_ ? data_view_ : std::string_view(out.keep(data_));
            std::string_view name = event_name_view_;
            if (!event_name_in_view_) name = event_name_.empty() ? std::string_view() : out.keep(event_name_);
            out.events_.push_back({name, data, true});
        }
        data_.clear();
        has_data_ = false;
        data_in_view_ = false;
        event_name_.clear();
        event_name_view_ = {};
        event_name_in_view_ = false;
        event_size_ = 0;
        return;
    }
    if (line.front() == ':') return;  // a comment
    std::string_view name;
    std::string_view value;
    if (line.starts_with("data:")) {
        name = line.substr(0, 4);
        value = line.substr(5);
    } else {
        std::size_t colon = line.find(':');
        name = line.substr(0, colon);
        value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    }
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (name == "data") {
        if (!has_data_ && in_chunk) {
            // The usual event, one data line: handed out as it lies in the chunk.
            data_view_ = value;
            data_in_view_ = true;
        } else {
            if (data_in_view_) {
                data_.assign(data_view_);
                data_in_view_ = false;
            }
            if (has_data_) data_ += '\n';
            data_ += value;
        }
        has_data_ = true;
    } else if (name == "event") {
        event_name_in_view_ = in_chunk;
        if (in_chunk) {
            event_name_view_ = value;
        } else {
            event_name_.assign(value);
        }
    }
}

void SseDecoder::own_pending() {
    if (data_in_view_) {
        data_.assign(data_view_);
        data_in_view_ = false;
    }
    if (event_name_in_view_) {
        event_name_.assign(event_name_view_);
        event_name_in_view_ = false;
    }
}

base::Status SseDecoder::feed(std::string_view chunk, SseEventBatch& out) {
    out.clear();
    auto fail = [&](std::string_view text) {
        own_pending();
        out.clear();
        return failure(text);
    };
    // Finish the buffered line with the head of the chunk; the rest of the
    // chunk is read in place and only its unfinished tail is kept.
    if (!buffer_.empty()) {
        const void* found = std::memchr(chunk.data(), '\n', chunk.size());
        if (found == nullptr) {
            buffer_.append(chunk);
            if (buffer_.size() + event_size_ > kMaxSseEventBytes) return fail(kTooLarge);
            return {};
        }
        auto head = static_cast<std::size_t>(static_cast<const char*>(found) - chunk.data());
        buffer_.append(chunk.substr(0, head));
        if (!codec::is_valid_utf8(buffer_)) return fail(kInvalidUtf8);
        take_line(buffer_, false, out);
        if (event_size_ > kMaxSseEventBytes) return fail(kTooLarge);
        buffer_.clear();
        chunk.remove_prefix(head + 1);
    }
    const FindLineEnd find_line_end = line_end_finder();
    const char* at = chunk.data();
    const char* const end = chunk.data() + chunk.size();
    while (at != end) {
        // Every other line of a usual stream is the empty one ending an event.
        if (*at == '\n') {
            take_line({}, true, out);
            ++at;
            continue;
        }
        bool valid = true;
        const char* line_end = find_line_end(at, end, valid);
        if (line_end == end) break;
        if (!valid) return fail(kInvalidUtf8);
        take_line(std::string_view(at, static_cast<std::size_t>(line_end - at)), true, out);
        if (event_size_ > kMaxSseEventBytes) return fail(kTooLarge);
        at = line_end + 1;
    }
    const std::string_view tail(at, static_cast<std::size_t>(end - at));
    if (tail.size() + event_size_ > kMaxSseEventBytes) return fail(kTooLarge);
    buffer_.assign(tail);
    own_pending();
    return {};
}

base::Result<std::vector<SseEvent>> SseDecoder::feed(std::string_view chunk) {
    SseEventBatch batch;
    RETURN_IF_ERROR(feed(chunk, batch));
    return std::vector<SseEvent>(batch.begin(), batch.end());
}

}  // namespace quorvane::net
