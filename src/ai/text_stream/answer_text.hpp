#pragma once
// The answer text a chat stream has gathered so far. A long answer grows by
// tens of megabytes in small pieces: once large, it lives in a mapping of
// its own that grows by remapping its pages, so the text already held is
// neither copied again nor faulted in again.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string_view>
#include <utility>

namespace quorvane::ai {

class AnswerText {
public:
    AnswerText() = default;
    AnswerText(std::string_view text) { append(text); }  // NOLINT: a text stands for itself
    AnswerText(const char* text) : AnswerText(std::string_view(text)) {}
    AnswerText(const AnswerText& other) : AnswerText(other.view()) {}
    AnswerText(AnswerText&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)),
          size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)),
          mapped_(std::exchange(other.mapped_, false)) {}
    AnswerText& operator=(AnswerText other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
        std::swap(mapped_, other.mapped_);
        return *this;
    }
    ~AnswerText();

    std::string_view view() const { return {data_, size_}; }
    operator std::string_view() const { return view(); }  // NOLINT: read where a text is read
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    void append(std::string_view piece) {
        const std::size_t n = piece.size();
        if (capacity_ - size_ < n) grow(n);
        char* const to = data_ + size_;
        const char* const from = piece.data();
        // Most pieces are a few words: two overlapping fixed-size copies, no
        // library call.
        if (n <= 64) {
            if (n >= 32) {
                copy_fixed<32>(to, from);
                copy_fixed<32>(to + n - 32, from + n - 32);
            } else if (n >= 16) {
                copy_fixed<16>(to, from);
                copy_fixed<16>(to + n - 16, from + n - 16);
            } else if (n >= 8) {
                copy_fixed<8>(to, from);
                copy_fixed<8>(to + n - 8, from + n - 8);
            } else if (n >= 4) {
                copy_fixed<4>(to, from);
                copy_fixed<4>(to + n - 4, from + n - 4);
            } else if (n != 0) {
                to[0] = from[0];
                to[n / 2] = from[n / 2];
                to[n - 1] = from[n - 1];
            }
        } else {
            std::memcpy(to, from, n);
        }
        size_ += n;
    }
    // The same for a piece from whose start `readable` bytes may be read
    // (the rest of the chunk it lies in): a short piece is then one copy of
    // fixed size, with no branch on its length. The bytes copied past the
    // piece lie in room the text has already and are written over next.
    void append(std::string_view piece, std::size_t readable) {
        if (piece.size() <= kBlock && readable >= kBlock) [[likely]] {
            if (capacity_ - size_ < kBlock) grow(kBlock);
            copy_fixed<kBlock>(data_ + size_, piece.data());
            size_ += piece.size();
            return;
        }
        append(piece);
    }
    void push_back(char c) { append(std::string_view(&c, 1)); }
    void keep_first(std::size_t size) { size_ = std::min(size, size_); }
    // For a writer of many pieces in a row: the end of the text, with at
    // least `extra` bytes of room after it (room() in all), and the count of
    // bytes written there since.
    char* room_for(std::size_t extra) {
        if (capacity_ - size_ < extra) grow(extra);
        return data_ + size_;
    }
    std::size_t room() const { return capacity_ - size_; }
    void added(std::size_t n) { size_ += n; }

    friend bool operator==(const AnswerText& a, const AnswerText& b) { return a.view() == b.view(); }
    friend bool operator==(const AnswerText& a, std::string_view b) { return a.view() == b; }
    friend bool operator==(const AnswerText& a, const char* b) { return a.view() == b; }

private:
    static constexpr std::size_t kBlock = 32;
    void grow(std::size_t extra);
    template <std::size_t N>
    static void copy_fixed(char* to, const char* from) {
        std::memcpy(to, from, N);
    }

    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    bool mapped_ = false;  // in a mapping of its own, not from the heap
};

}  // namespace quorvane::ai
