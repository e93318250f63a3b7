#pragma once
// The answer to one call: its JSON text and the share of the memory budget
// that counts it, which go together until a door has written the text.
// Every constructor counts the text it is given, and a door takes the text
// only through take(), which counts whatever the text has become: no
// command makes an answer that reaches the page uncounted.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/memory_budget.hpp"

namespace quorvane::shell {

// Texts up to this size are sized by our own code (an error, a record of a
// few fields) and take no share; past it, a text's size is outside input's.
inline constexpr std::size_t kUncountedAnswerBytes = 64 * 1024;

// What a call's answer is named in a refusal.
inline constexpr std::string_view kAnswerMemory = "the answer";

// JSON text a command wrote itself, too large to build as a value first,
// with the share that counts it.
struct WrittenJson {
    std::string text;
    base::MemoryShare share;
};

// A text value whose size outside input decides, with the share that counts
// it as it stands; the answer writes it quoted, its escapes counted first.
struct CountedText {
    std::string text;
    base::MemoryShare share;
};

class Answer {
public:
    Answer() = default;
    // `json` is JSON text: the value when ok, else the error value. A text
    // past kUncountedAnswerBytes takes its share now (an answer holds it for
    // as long as its reader takes, so it never waits) and is answered with
    // the budget's refusal when there is no room.
    Answer(bool is_ok, std::string text) : Answer(is_ok, std::move(text), base::MemoryShare()) {}
    // The same with a share already taken for the text, grown the same way
    // when it holds less.
    Answer(bool is_ok, std::string text, base::MemoryShare share);
    explicit Answer(WrittenJson written) : Answer(true, std::move(written.text), std::move(written.share)) {}
    // A text value: its written size is counted before it is written.
    static Answer quoted(CountedText text);
    static Answer quoted(std::string text) { return quoted(CountedText{std::move(text), {}}); }

    // A copy is a second text: it takes a share of its own.
    Answer(const Answer& other) : Answer(other.ok, other.json) {}
    Answer& operator=(const Answer& other) { return *this = Answer(other); }
    Answer(Answer&&) = default;
    Answer& operator=(Answer&&) = default;

    bool ok = false;
    std::string json;

    // Bytes of the memory budget the answer holds.
    std::uint64_t counted() const { return share_.bytes(); }

    // For a door: the text, and what holds its share until it is written.
    // A text that grew past its share since it was made is counted again
    // here, or refused in the budget's words, so none leaves uncounted.
    struct Out {
        bool ok = false;
        std::string text;
        std::shared_ptr<const void> hold;
    };
    Out take() &&;

private:
    base::MemoryShare share_;
};

}  // namespace quorvane::shell
