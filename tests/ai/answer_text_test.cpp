#include "ai/text_stream/answer_text.hpp"

#include <algorithm>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

namespace quorvane::ai {
namespace {

// Pieces of every size, past the point where the text moves to a mapping of
// its own and through several remappings: the text is always what was
// appended, and copies and moves keep it whole.
TEST(AnswerTextTest, HoldsWhatWasAppendedAcrossEveryGrowth) {
    AnswerText text;
    std::string expected;
    EXPECT_TRUE(text.empty());
    EXPECT_EQ(text, "");
    std::size_t step = 0;
    while (expected.size() < (std::size_t{9} << 20)) {
        std::string piece(step % 700, static_cast<char>('a' + step % 26));
        if (!piece.empty()) piece.back() = static_cast<char>(step % 256);
        text.append(piece);
        expected += piece;
        ASSERT_EQ(text.size(), expected.size());
        if (step % 97 == 0) {
            ASSERT_EQ(text, expected);
        }
        ++step;
    }
    text.push_back('!');
    expected.push_back('!');
    EXPECT_EQ(text, expected);

    AnswerText copy = text;
    EXPECT_EQ(copy, text);
    copy.append("more");
    EXPECT_EQ(text, expected);
    EXPECT_EQ(copy, expected + "more");

    AnswerText moved = std::move(copy);
    EXPECT_EQ(moved, expected + "more");
    moved = text;
    EXPECT_EQ(moved, expected);
    moved = AnswerText("short");
    EXPECT_EQ(moved, "short");
    moved.append(std::string(3 << 20, 'z'));
    EXPECT_EQ(moved.view().substr(0, 6), "shortz");
    EXPECT_EQ(moved.size(), 5 + (std::size_t{3} << 20));
}

// Pieces that lie in a longer chunk are copied a fixed block at a time, past
// their end: whatever the piece's length and the bytes readable after it,
// through every growth, the text holds exactly the pieces, and plain appends
// in between land after them.
TEST(AnswerTextTest, PiecesFromAChunkHoldAcrossEveryGrowth) {
    std::string chunk(64, ' ');
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>('A' + i % 58);
    const std::size_t readables[] = {0, 5, 31, 32, 33, 64};
    AnswerText text;
    std::string expected;
    std::size_t step = 0;
    while (expected.size() < (std::size_t{3} << 20)) {
        const std::size_t readable = readables[step % std::size(readables)];
        const std::size_t length = std::min<std::size_t>(step % 41, readable);
        const std::size_t from = chunk.size() - readable;
        text.append(std::string_view(chunk).substr(from, length), readable);
        expected.append(chunk, from, length);
        if (step % 7 == 0) {
            text.append("|");
            expected += '|';
        }
        ASSERT_EQ(text.size(), expected.size());
        if (step % 101 == 0 || expected.size() < 600) {
            ASSERT_EQ(text, expected) << step;
        }
        ++step;
    }
    EXPECT_EQ(text, expected);
}

}  // namespace
}  // namespace quorvane::ai
