/*
 * Pins the textual rules by which two spellings name the same storage path. Trimming belongs to
 * trimmed_path_key; the comparison ignores just case and slash direction, so callers clean their
 * text first. The unique list follows the comparison, which is why a trailing slash makes a
 * separate entry.
 */
#include "storage/path_text.hpp"

#include <gtest/gtest.h>

namespace quorvane::storage {
namespace {

TEST(NormalizePathKey, TrimsTurnsBackslashesAndDropsTrailingSlashes) {
    struct Case {
        const char* text;
        std::optional<std::string> key;
    };
    const Case cases[] = {
        {"  D:\\Studio\\Storage\\ ", "D:/Studio/Storage"},
        {"\u3000/srv/Store//\u00A0", "/srv/Store"},
        {"   ", std::nullopt},
        {"/\\/", std::nullopt},
        {"", std::nullopt},
        {"Mixed\\Case/", "Mixed/Case"},
    };
    for (const Case& c : cases) EXPECT_EQ(trimmed_path_key(c.text), c.key) << c.text;
}

TEST(StoragePathComparison, IgnoresAsciiCaseAndSeparatorStyle) {
    EXPECT_TRUE(is_same_storage_path("D:\\Data\\Root", "d:/data/root"));
    EXPECT_FALSE(is_same_storage_path("D:/Data/Root/", "D:/Data/Root"));  // nothing trimmed

    struct Case {
        const char* path;
        const char* base;
        bool inside;
    };
    // A match has to end at a separator: Root2 and store-old begin with the base's characters but
    // are siblings. A slash ending the base does not matter.
    const Case cases[] = {
        {"D:/Data/Root2", "D:/Data/Root", false},
        {"D:\\Data\\Root\\sub", "d:/data/root/", true},
        {"/srv/store", "/srv/Store/", true},
        {"/srv/store-old/a", "/srv/store", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_same_or_inside_storage_path(c.path, c.base), c.inside) << c.path;
}

TEST(PathText, ReplacesInvalidUtf8) {
    // The literal is split because the hex escape would otherwise take in the b.
    EXPECT_EQ(path_text(std::filesystem::path("/a/\xFF"
                                              "b")),
              "/a/\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(base::trim_unicode_white_space("\xE3\x80\x80 x \t"), "x");
}

TEST(PushUniqueStoragePath, KeepsFirstOccurrence) {
    std::vector<std::filesystem::path> list;
    // Carries the case-folded keys from call to call, so it must stay with its list.
    std::set<std::string> keys;
    push_unique_storage_path(list, keys, "/A/b");
    push_unique_storage_path(list, keys, "/a/B");
    push_unique_storage_path(list, keys, "/a/b/");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], "/A/b");
    EXPECT_EQ(list[1], "/a/b/");
}

}  // namespace
}  // namespace quorvane::storage
