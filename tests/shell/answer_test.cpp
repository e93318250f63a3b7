// An answer's text and its share of the memory budget go together: a large
// text is counted as it is written (escapes included) from the moment the
// answer is made until a door has written it, and one with no room is
// answered with the budget's refusal instead.
#include "shell/answer.hpp"

#include <gtest/gtest.h>

#include "base/memory_budget.hpp"
#include "codec/value.hpp"

namespace quorvane::shell {
namespace {

using codec::Json;

constexpr std::uint64_t kMiB = 1024 * 1024;

// Holds all of the budget but `room`.
base::MemoryShare leave_room(std::uint64_t room) {
    auto filler = base::try_reserve_memory(base::memory_budget_bytes() - base::memory_budget_held() - room);
    EXPECT_TRUE(filler.has_value());
    return filler ? std::move(*filler) : base::MemoryShare();
}

std::string refusal_text(const Answer& answer) {
    auto value = codec::parse_json(answer.json);
    return value && value->is_string() ? value->get<std::string>() : answer.json;
}

TEST(Answer, ALargeTextIsCountedAsWrittenUntilTheDoorHasWrittenIt) {
    const std::string controls(kMiB, '\x01');
    const std::string plain(kMiB, 'p');
    const std::string record = "[" + std::string(2 * kMiB, '1') + "]";
    struct Case {
        const char* what;
        Answer (*make)(const std::string&, const std::string&, const std::string&);
        std::string json;
    };
    const Case cases[] = {
        {"control characters, each written \\u00XX",
         [](const std::string& text, const std::string&, const std::string&) { return Answer::quoted(text); },
         codec::write_json(Json(controls))},
        {"plain text, quoted in its own buffer",
         [](const std::string&, const std::string& text, const std::string&) { return Answer::quoted(text); },
         "\"" + plain + "\""},
        {"JSON text a command wrote",
         [](const std::string&, const std::string&, const std::string& text) {
             return Answer(WrittenJson{text, {}});
         },
         record},
        {"JSON text made into an answer",
         [](const std::string&, const std::string&, const std::string& text) { return Answer(true, text); }, record},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::uint64_t before = base::memory_budget_held();
        Answer answer = c.make(controls, plain, record);
        ASSERT_TRUE(answer.ok) << answer.json.substr(0, 200);
        EXPECT_EQ(answer.json, c.json);
        EXPECT_EQ(answer.counted(), c.json.size());
        EXPECT_EQ(base::memory_budget_held() - before, c.json.size());
        // The door takes the text and the share together; the share goes
        // only when the door lets the hold go after writing.
        auto out = std::move(answer).take();
        EXPECT_EQ(out.text, c.json);
        EXPECT_EQ(base::memory_budget_held() - before, c.json.size());
        out.hold.reset();
        EXPECT_EQ(base::memory_budget_held(), before);
    }
}

TEST(Answer, SmallTextsTakeNoShareAndCopiesAreCountedOfTheirOwn) {
    const std::uint64_t before = base::memory_budget_held();
    Answer small(false, "\"no such item\"");
    EXPECT_EQ(small.counted(), 0u);
    EXPECT_FALSE(small.ok);
    Answer big(true, "\"" + std::string(kMiB, 'x') + "\"");
    const Answer copy = big;
    EXPECT_EQ(copy.json, big.json);
    EXPECT_EQ(base::memory_budget_held() - before, 2 * big.json.size());
}

// A text that grew after the answer was made is counted again as the door
// takes it, or refused in the budget's words when it finds no room.
TEST(Answer, TheDoorCountsWhatTheTextHasBecome) {
    const std::uint64_t before = base::memory_budget_held();
    Answer grown(true, "[]");
    grown.json = "[" + std::string(kMiB, '2') + "]";
    auto out = std::move(grown).take();
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(base::memory_budget_held() - before, out.text.size());
    out.hold.reset();

    base::MemoryShare filler = leave_room(kMiB / 2);
    Answer late(true, "[]");
    late.json = "[" + std::string(kMiB, '3') + "]";
    auto refused = std::move(late).take();
    filler = {};
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.text, codec::write_json(Json(base::memory_not_found("the answer", kMiB + 2, {}))));
    EXPECT_EQ(base::memory_budget_held(), before);
}

TEST(Answer, ALargeTextWithNoRoomIsRefusedInTheBudgetsWords) {
    const std::uint64_t budget = base::memory_budget_bytes();
    const std::string controls(kMiB, '\x1f');
    // The source and its written form are held together for a moment.
    const std::uint64_t written = 6 * kMiB + 2;
    struct Case {
        const char* what;
        std::uint64_t room;
        std::string error;
    };
    const Case cases[] = {
        {"no room now", 2 * kMiB, base::memory_not_found("the answer", written + kMiB, {})},
        {"room for the text but not its escapes", written, base::memory_not_found("the answer", written + kMiB, {})},
        {"room", written + 2 * kMiB, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::uint64_t before = base::memory_budget_held();
        base::MemoryShare filler = leave_room(c.room);
        Answer answer = Answer::quoted(controls);
        filler = {};
        if (c.error.empty()) {
            EXPECT_TRUE(answer.ok);
            EXPECT_EQ(answer.json.size(), written);
            EXPECT_EQ(answer.counted(), written);
        } else {
            EXPECT_FALSE(answer.ok);
            EXPECT_EQ(refusal_text(answer), c.error);
            EXPECT_EQ(answer.counted(), 0u);
            EXPECT_EQ(base::memory_budget_held(), before);
        }
    }
    // One that could never fit names the budget, whatever is free.
    const std::string huge(budget / 6, '\x01');
    const Answer never = Answer::quoted(huge);
    EXPECT_FALSE(never.ok);
    EXPECT_EQ(refusal_text(never), base::memory_refusal("the answer", 7 * huge.size() + 2));
}

}  // namespace
}  // namespace quorvane::shell
