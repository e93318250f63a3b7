/*
 * Checks how the output of a failed command becomes one message: a headline, then the last lines
 * of each stream under its own label. A table covers empty, single and double streams, and a final
 * check takes the line helper alone.
 */
#include "dreamina/run/failure_summary.hpp"

#include <gtest/gtest.h>

namespace quorvane::dreamina {
namespace {

TEST(DreaminaFailureSummary, Cases) {
    struct Case {
        const char* name;
        std::string stdout_text;
        std::string stderr_text;
        std::string expected;
    };
    // The headline is the first non-blank line, from stderr if it has one, otherwise from stdout.
    // It may lie outside the four-line tail: of six lines, "one" leads and "three" to "six"
    // follow. Rewriting changes the headline only; the tail keeps the original words.
    const Case cases[] = {
        {"both empty", "", "", "Dreamina CLI update failed."},
        {"stdout only, last four lines", "one\ntwo\n\nthree\nfour\nfive\nsix\n", "  \n",
         "one\n\nDreamina update stdout:\nthree\nfour\nfive\nsix"},
        {"stderr with CRLF", "", "   \nerror: denied\r\n", "error: denied\n\nDreamina update stderr:\nerror: denied"},
        {"both streams", "out\n", "err\n", "err\n\nDreamina update stderr:\nerr\n\nDreamina update stdout:\nout"},
        {"headline rewritten", "", "bash: dreamina: command not found\n",
         "Dreamina CLI was not found. Install it first with `curl -fsSL https://cli.dreamina.example/cli | bash`, "
         "then run `dreamina login` and verify with `dreamina user_credit`.\n\nDreamina update stderr:\nbash: "
         "dreamina: command not found"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(summarize_dreamina_command_failure("Dreamina update", c.stdout_text, c.stderr_text,
                                                     "Dreamina CLI update failed."),
                  c.expected)
            << c.name;
    }
    EXPECT_EQ(last_nonempty_lines(" a \n\n b\r\n"), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace quorvane::dreamina
