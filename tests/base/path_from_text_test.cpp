#include "base/path_from_text.hpp"

#include <gtest/gtest.h>

namespace quorvane::base {
namespace {

TEST(PathFromText, ANulNamesNothing) {
    EXPECT_EQ(path_from_text("/tmp/skill-1"), std::filesystem::path("/tmp/skill-1"));
    EXPECT_EQ(path_from_text(""), std::filesystem::path());
    // The explicit lengths carry the NUL into the view; built from the bare literal, the view
    // would end before it.
    for (std::string_view text : {std::string_view("/tmp/skill\0-other", 17), std::string_view("\0", 1),
                                  std::string_view("a/\0/../../x", 11)}) {
        EXPECT_FALSE(path_from_text(text)) << text.size();
    }
}

TEST(PathFromText, RelativeComponentsSplitAtBothSeparators) {
    using Parts = std::vector<std::string_view>;
    EXPECT_EQ(relative_path_components("a/b\\c"), (Parts{"a", "b", "c"}));
    // Empty and "." parts are dropped; ".." stays for the caller to see.
    EXPECT_EQ(relative_path_components("./a//./..\\b/"), (Parts{"a", "..", "b"}));
    EXPECT_EQ(relative_path_components(""), Parts{});
    EXPECT_EQ(relative_path_components("/"), Parts{});
}

}  // namespace
}  // namespace quorvane::base
