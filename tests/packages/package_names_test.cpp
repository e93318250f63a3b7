#include "packages/package_names.hpp"

#include <gtest/gtest.h>

namespace quorvane::packages {
namespace {

TEST(PackageNames, SanitisedNamesAreOneSafeComponent) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"  report:final?.png  ", "report_final_.png"},
        {"...", "asset"},
        {". hidden .", "hidden"},
        {"a/b\\c", "a_b_c"},
        {"", "asset"},
        {"..", "asset"},
        {".", "asset"},
        {"../", "_"},
        {"../../etc/passwd", "_.._etc_passwd"},
        {"..\\..\\x", "_.._x"},
        {"C:", "C_"},
        {"a\tb\x7f"
         "c",
         "a_b_c"},
        {"\xc2\x80x", "_x"},  // U+0080, a C1 control
        {"名前 .png", "名前 .png"},
        {"\xe3\x80\x80..x..\xe3\x80\x80", "x"},  // ideographic spaces are trimmed too
    };
    for (const auto& [name, sanitised] : cases) {
        const std::string got = sanitize_package_file_name(name);
        EXPECT_EQ(got, sanitised) << name;
        EXPECT_EQ(got.find_first_of("/\\"), std::string::npos) << name;
        EXPECT_NE(got, ".");
        EXPECT_NE(got, "..");
    }
}

TEST(PackageNames, FinalComponentTakesBothSeparators) {
    const std::pair<std::string_view, std::optional<std::string>> cases[] = {
        {"/media/photo.jpg", "photo.jpg"},
        {"C:\\media\\photo.jpg", "photo.jpg"},
        {"media/sub/", "sub"},
        {"media/./", "media"},
        {"media/..", std::nullopt},
        {"/", std::nullopt},
        {"C:", std::nullopt},
        {"C:\\", std::nullopt},
        {"", std::nullopt},
        {"a\xff.png", std::nullopt},
        {"plain", "plain"},
    };
    for (const auto& [path, component] : cases) EXPECT_EQ(final_path_component(path), component) << path;
}

TEST(PackageNames, ExtensionsAreLowerCaseAfterTheLastDot) {
    const std::pair<std::string_view, std::optional<std::string>> cases[] = {
        {"Photo.JPG", "jpg"},    {"a.tar.GZ", "gz"},           {".hidden", std::nullopt},
        {"noext", std::nullopt}, {"a. ", std::nullopt},        {"a.", std::nullopt},
        {"..", std::nullopt},    {"dir.d/file", std::nullopt}, {"x. Png ", "png"},
    };
    for (const auto& [name, extension] : cases) EXPECT_EQ(normalized_file_extension(name), extension) << name;
}

}  // namespace
}  // namespace quorvane::packages
