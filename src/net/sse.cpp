#include "net/sse.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>

#include "base/result.hpp"
#include "base/text.hpp"
#include "codec/utf8.hpp"
#include "net/sse_scan.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quorvane::net {

using detail::SseScanPath;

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
#if defined(__x86_64__)
// The fast reader takes the chunk in windows of 64-byte blocks: first every
// line feed of a window is found and its bytes checked as UTF-8 without a
// branch per line, then its lines are read.
constexpr std::size_t kWindowBlocks = 32;
constexpr std::size_t kWindowBytes = kWindowBlocks * 64;
// Every byte may be a line feed; a block also writes two offsets past its own.
using LineEnds = std::array<std::uint16_t, kWindowBytes + 2>;

// What checking the next block needs of the one before.
struct Utf8Carry {
    alignas(32) unsigned char last[32] = {};  // its last 32 bytes
    bool incomplete = false;                  // it ends inside a sequence
};

// Byte-pair faults, each a bit: a byte pair is bad when the bits looked up
// from the first byte's two halves and the second byte's high half share one.
constexpr char kBadTooShort = 1 << 0;  // a lead not followed by a continuation
constexpr char kBadTooLong = 1 << 1;   // a continuation after ASCII
constexpr char kBadOverlong3 = 1 << 2;
constexpr char kBadTooLarge = 1 << 3;
constexpr char kBadSurrogate = 1 << 4;
constexpr char kBadOverlong2 = 1 << 5;
constexpr char kBadTooLarge1000 = 1 << 6;
constexpr char kBadOverlong4 = 1 << 6;
constexpr char kBadTwoConts = static_cast<char>(1 << 7);  // resolved by the length check below
constexpr char kBadCarry = kBadTooShort | kBadTooLong | kBadTwoConts;

// The faults found at each byte of `in`, `prev` being the 32 bytes before it.
__attribute__((target("avx2"))) inline __m256i utf8_faults(__m256i in, __m256i prev) {
    const __m256i joined = _mm256_permute2x128_si256(prev, in, 0x21);
    const __m256i prev1 = _mm256_alignr_epi8(in, joined, 15);
    const __m256i prev2 = _mm256_alignr_epi8(in, joined, 14);
    const __m256i prev3 = _mm256_alignr_epi8(in, joined, 13);
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    const __m256i byte1_high = _mm256_shuffle_epi8(
        _mm256_setr_epi8(kBadTooLong, kBadTooLong, kBadTooLong, kBadTooLong, kBadTooLong, kBadTooLong, kBadTooLong,
                         kBadTooLong, kBadTwoConts, kBadTwoConts, kBadTwoConts, kBadTwoConts,
                         kBadTooShort | kBadOverlong2, kBadTooShort, kBadTooShort | kBadOverlong3 | kBadSurrogate,
                         kBadTooShort | kBadTooLarge | kBadTooLarge1000 | kBadOverlong4, kBadTooLong, kBadTooLong,
                         kBadTooLong, kBadTooLong, kBadTooLong, kBadTooLong, kBadTooLong, kBadTooLong, kBadTwoConts,
                         kBadTwoConts, kBadTwoConts, kBadTwoConts, kBadTooShort | kBadOverlong2, kBadTooShort,
                         kBadTooShort | kBadOverlong3 | kBadSurrogate,
                         kBadTooShort | kBadTooLarge | kBadTooLarge1000 | kBadOverlong4),
        _mm256_and_si256(_mm256_srli_epi16(prev1, 4), nibble));
    constexpr char kBadLarge = kBadCarry | kBadTooLarge | kBadTooLarge1000;
    const __m256i byte1_low = _mm256_shuffle_epi8(
        _mm256_setr_epi8(kBadCarry | kBadOverlong3 | kBadOverlong2 | kBadOverlong4, kBadCarry | kBadOverlong2,
                         kBadCarry, kBadCarry, kBadCarry | kBadTooLarge, kBadLarge, kBadLarge, kBadLarge, kBadLarge,
                         kBadLarge, kBadLarge, kBadLarge, kBadLarge, kBadLarge | kBadSurrogate, kBadLarge, kBadLarge,
                         kBadCarry | kBadOverlong3 | kBadOverlong2 | kBadOverlong4, kBadCarry | kBadOverlong2,
                         kBadCarry, kBadCarry, kBadCarry | kBadTooLarge, kBadLarge, kBadLarge, kBadLarge, kBadLarge,
                         kBadLarge, kBadLarge, kBadLarge, kBadLarge, kBadLarge | kBadSurrogate, kBadLarge, kBadLarge),
        _mm256_and_si256(prev1, nibble));
    constexpr char kBadCont80 =
        kBadTooLong | kBadOverlong2 | kBadTwoConts | kBadOverlong3 | kBadTooLarge1000 | kBadOverlong4;
    constexpr char kBadCont90 = kBadTooLong | kBadOverlong2 | kBadTwoConts | kBadOverlong3 | kBadTooLarge;
    constexpr char kBadContA0 = kBadTooLong | kBadOverlong2 | kBadTwoConts | kBadSurrogate | kBadTooLarge;
    const __m256i byte2_high = _mm256_shuffle_epi8(
        _mm256_setr_epi8(kBadTooShort, kBadTooShort, kBadTooShort, kBadTooShort, kBadTooShort, kBadTooShort,
                         kBadTooShort, kBadTooShort, kBadCont80, kBadCont90, kBadContA0, kBadContA0, kBadTooShort,
                         kBadTooShort, kBadTooShort, kBadTooShort, kBadTooShort, kBadTooShort, kBadTooShort,
                         kBadTooShort, kBadTooShort, kBadTooShort, kBadTooShort, kBadTooShort, kBadCont80, kBadCont90,
                         kBadContA0, kBadContA0, kBadTooShort, kBadTooShort, kBadTooShort, kBadTooShort),
        _mm256_and_si256(_mm256_srli_epi16(in, 4), nibble));
    const __m256i pair = _mm256_and_si256(_mm256_and_si256(byte1_high, byte1_low), byte2_high);
    // The third and fourth bytes of a sequence must be continuations, and
    // only they may follow a continuation.
    const __m256i third = _mm256_subs_epu8(prev2, _mm256_set1_epi8(static_cast<char>(0xE0 - 0x80)));
    const __m256i fourth = _mm256_subs_epu8(prev3, _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80)));
    const __m256i must_continue =
        _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(static_cast<char>(0x80)));
    return _mm256_xor_si256(must_continue, pair);
}

// True when the 32 bytes end inside a sequence.
__attribute__((target("avx2"))) inline bool ends_inside_sequence(__m256i in) {
    const auto none = static_cast<char>(0xFF);
    const __m256i max =
        _mm256_setr_epi8(none, none, none, none, none, none, none, none, none, none, none, none, none, none, none, none,
                         none, none, none, none, none, none, none, none, none, none, none, none, none,
                         static_cast<char>(0xF0 - 1), static_cast<char>(0xE0 - 1), static_cast<char>(0xC0 - 1));
    const __m256i over = _mm256_subs_epu8(in, max);
    return _mm256_testz_si256(over, over) == 0;
}

// Writes the offsets of the line feeds of one block (a bit each in `lines`)
// after the `n` in `ends`; returns the new count. Most blocks hold at most
// two line feeds: those two are written without a branch, whether they
// exist or not.
[[gnu::always_inline]] __attribute__((target("bmi,bmi2,popcnt"))) inline std::size_t add_line_ends(
    std::uint16_t* ends, std::size_t n, std::uint64_t lines, std::size_t block_offset) {
    const auto offset = static_cast<std::uint16_t>(block_offset);
    const auto count = static_cast<std::size_t>(_mm_popcnt_u64(lines));
    ends[n] = static_cast<std::uint16_t>(offset + _tzcnt_u64(lines));
    lines = _blsr_u64(lines);
    ends[n + 1] = static_cast<std::uint16_t>(offset + _tzcnt_u64(lines));
    lines = _blsr_u64(lines);
    if (count > 2) [[unlikely]] {
        for (std::size_t i = 2; i < count; ++i) {
            ends[n + i] = static_cast<std::uint16_t>(offset + _tzcnt_u64(lines));
            lines = _blsr_u64(lines);
        }
    }
    return n + count;
}

// The second half of a window's scan: the blocks with wide bytes checked as
// UTF-8 (the line feeds `ends` holds `n` of, `wide` a bit per such block).
[[gnu::always_inline]] __attribute__((target("avx2,bmi,bmi2,popcnt"))) inline std::size_t check_window_utf8(
    const char* p, std::size_t blocks, std::uint16_t* ends, std::size_t n, std::uint64_t wide, Utf8Carry& carry,
    bool& bad) {
    // The blocks to check: those with wide bytes, and each block after one
    // that ends inside a sequence (which may be ASCII, and then wrong).
    std::uint64_t todo = wide | std::uint64_t{carry.incomplete};
    bool incomplete = false;
    while (todo != 0) {
        const auto k = static_cast<std::size_t>(_tzcnt_u64(todo));
        todo &= todo - 1;
        if (k == blocks) {
            incomplete = true;  // the sequence goes on in the next window
            break;
        }
        const char* block = p + k * 64;
        const __m256i prev = _mm256_loadu_si256(
            reinterpret_cast<const __m256i*>(k == 0 ? reinterpret_cast<const char*>(carry.last) : block - 32));
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 32));
        const __m256i faults = _mm256_or_si256(utf8_faults(a, prev), utf8_faults(b, a));
        if (_mm256_testz_si256(faults, faults) == 0) {
            bad = true;
            while (n > 0 && ends[n - 1] >= k * 64) --n;
            return n;
        }
        if (ends_inside_sequence(b)) todo |= std::uint64_t{1} << (k + 1);
    }
    _mm256_store_si256(reinterpret_cast<__m256i*>(carry.last),
                       _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + blocks * 64 - 32)));
    carry.incomplete = incomplete;
    return n;
}

// The line feeds in `blocks` 64-byte blocks from `p`, as offsets from `p`
// into `ends`; returns their count. Every byte is checked as UTF-8 too: at a
// block that fails, `bad` is set and only the line feeds before it are
// given, the lines they end being sound.
__attribute__((target("avx2,bmi,bmi2,popcnt"))) std::size_t scan_window_avx2(const char* p, std::size_t blocks,
                                                                             std::uint16_t* ends, Utf8Carry& carry,
                                                                             bool& bad) {
    const __m256i feed = _mm256_set1_epi8('\n');
    std::size_t n = 0;
    // Blocks with a byte of 0x80 or more, checked afterwards: a branch per
    // block on it would be mispredicted at every other non-ASCII word.
    std::uint64_t wide = 0;
    for (std::size_t k = 0; k < blocks; ++k) {
        const char* block = p + k * 64;
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 32));
        wide |= std::uint64_t{_mm256_movemask_epi8(_mm256_or_si256(a, b)) != 0} << k;
        std::uint64_t lines =
            static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, feed))) |
            std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b, feed)))} << 32;
        n = add_line_ends(ends, n, lines, k * 64);
    }
    return check_window_utf8(p, blocks, ends, n, wide, carry, bad);
}

// The same as scan_window_avx2, 64 bytes a step.
__attribute__((target("avx512f,avx512bw,avx2,bmi,bmi2,popcnt"))) std::size_t scan_window_avx512(
    const char* p, std::size_t blocks, std::uint16_t* ends, Utf8Carry& carry, bool& bad) {
    const __m512i feed = _mm512_set1_epi8('\n');
    std::size_t n = 0;
    std::uint64_t wide = 0;
    for (std::size_t k = 0; k < blocks; ++k) {
        const __m512i v = _mm512_loadu_si512(p + k * 64);
        wide |= std::uint64_t{_mm512_movepi8_mask(v) != 0} << k;
        std::uint64_t lines = _mm512_cmpeq_epi8_mask(v, feed);
        n = add_line_ends(ends, n, lines, k * 64);
    }
    return check_window_utf8(p, blocks, ends, n, wide, carry, bad);
}

#endif

SseScanPath widest_path() {
    static const SseScanPath widest = [] {
        if (detail::sse_scan_path_available(SseScanPath::Avx512)) return SseScanPath::Avx512;
        if (detail::sse_scan_path_available(SseScanPath::Avx2)) return SseScanPath::Avx2;
        return SseScanPath::Plain;
    }();
    return widest;
}

// Set only by tests; until then the widest path is taken.
std::atomic<int> chosen_path{-1};
}  // namespace

namespace detail {
bool sse_scan_path_available(SseScanPath path) {
    switch (path) {
        case SseScanPath::Plain: return true;
#if defined(__x86_64__)
        case SseScanPath::Avx2:
            __builtin_cpu_init();
            return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") &&
                   __builtin_cpu_supports("popcnt");
        case SseScanPath::Avx512:
            return sse_scan_path_available(SseScanPath::Avx2) && __builtin_cpu_supports("avx512f") &&
                   __builtin_cpu_supports("avx512bw");
#endif
        default: return false;
    }
}

bool use_sse_scan_path(SseScanPath path) {
    if (!sse_scan_path_available(path)) return false;
    chosen_path.store(static_cast<int>(path), std::memory_order_relaxed);
    return true;
}

SseScanPath sse_scan_path() {
    const int chosen = chosen_path.load(std::memory_order_relaxed);
    return chosen < 0 ? widest_path() : static_cast<SseScanPath>(chosen);
}
}  // namespace detail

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
            out.add(name, data);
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

#if defined(__x86_64__)
bool SseDecoder::read_windows(const char*& at_out, const char* end, SseEventBatch& out, SseEventSink* sink,
                              bool widest) {
    Utf8Carry carry;
    LineEnds ends;
    // Kept in registers through the usual events, written back around the
    // general reader: the event slots written in between could otherwise
    // alias them.
    const char* at = at_out;
    std::uint64_t event_size = event_size_;
    auto nothing_pending = [&] { return !has_data_ && !event_name_in_view_ && event_name_.empty(); };
    bool clean = nothing_pending();
    std::size_t handed = out.size_;  // the events the sink has seen
    for (const char* window = at; end - window >= 64;) {
        const std::size_t blocks = std::min(static_cast<std::size_t>(end - window) / 64, kWindowBlocks);
        bool bad = false;
        const std::size_t count = widest ? scan_window_avx512(window, blocks, ends.data(), carry, bad)
                                         : scan_window_avx2(window, blocks, ends.data(), carry, bad);
        // Each event of the window ends at one of its line feeds.
        out.reserve_more(count);
        SseEventView* events = out.events_.data();
        std::size_t size = out.size_;
        for (std::size_t i = 0; i < count; ++i) {
            const char* line_end = window + ends[i];
            const auto length = static_cast<std::size_t>(line_end - at);
            // The usual event, a "data" line and the empty line right after
            // it, read straight through when nothing else is pending.
            if (clean && i + 1 < count && length >= 5 && std::memcmp(at, "data:", 5) == 0) {
                const bool crlf = line_end[-1] == '\r';
                const std::size_t blank = ends[i + 1] - ends[i];
                if ((blank == 1 || (blank == 2 && line_end[1] == '\r')) &&
                    event_size + length - crlf <= kMaxSseEventBytes) {
                    const char* value = at + 5;
                    std::size_t value_size = length - 5 - crlf;
                    const bool space = value_size != 0 && *value == ' ';
                    SseEventView& slot = events[size++];
                    slot.event = {};
                    slot.data = {value + space, value_size - space};
                    slot.utf8_checked = true;
                    event_size = 0;
                    at = window + ends[i + 1] + 1;
                    ++i;
                    continue;
                }
            }
            out.size_ = size;
            event_size_ = event_size;
            take_line(std::string_view(at, length), true, out);
            if (event_size_ > kMaxSseEventBytes) return false;
            event_size = event_size_;
            size = out.size_;
            clean = nothing_pending();
            at = line_end + 1;
        }
        out.size_ = size;
        if (sink != nullptr && size != handed) {
            sink->take({out.events_.data(), size});
            handed = size;
        }
        if (bad) break;
        window += blocks * 64;
    }
    at_out = at;
    event_size_ = event_size;
    return true;
}
#endif

base::Status SseDecoder::feed(std::string_view chunk, SseEventBatch& out) {
    return feed_into(chunk, out, nullptr);
}

base::Status SseDecoder::feed(std::string_view chunk, SseEventBatch& out, SseEventSink& sink) {
    return feed_into(chunk, out, &sink);
}

base::Status SseDecoder::feed_into(std::string_view chunk, SseEventBatch& out, SseEventSink* sink) {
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
    const char* at = chunk.data();
    const char* const end = chunk.data() + chunk.size();
    FindLineEnd find_line_end = &find_line_end_sse2;
#if defined(__x86_64__)
    if (const SseScanPath path = detail::sse_scan_path(); path != SseScanPath::Plain) {
        find_line_end = &find_line_end_avx2;
        if (!read_windows(at, end, out, sink, path == SseScanPath::Avx512)) return fail(kTooLarge);
    }
#endif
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
