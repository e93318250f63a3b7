/*
 * Covers how reference media given as data URLs become input files for a request. Two pure
 * functions pick an extension from the media type and clean a name supplied from outside. Staging
 * combines them, makes the names distinct, decodes each payload and writes it below inputs in a
 * folder for its kind. The returned paths keep the order of the references, and the tests compare
 * them with the files on disk.
 */
#include "dreamina/generation/references.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace quorvane::dreamina {
namespace {

namespace fs = std::filesystem;

TEST(DreaminaReferenceExtension, MimeTable) {
    struct Case {
        const char* url;
        const char* extension;
    };
    // The media type runs to the first semicolon or the end of the text; a comma does not end it.
    // So "data:video/mp4,x;y" is looked up as "video/mp4,x", is not known and gets png. Case is
    // ignored in the type but not in the "data:" scheme.
    const Case cases[] = {
        {"data:image/jpeg;base64,AA==", "jpg"},
        {"data:IMAGE/WEBP;base64,", "webp"},
        {"data:video/quicktime,AA==", "png"},
        {"data:audio/x-m4a;x=1;base64,", "m4a"},
        {"data:image/png;base64,", "png"},
        {"data:;base64,", "png"},
        {"data:application/octet-stream,", "png"},
        {"DATA:image/jpeg;base64,", "png"},
        {"data:video/mp4,x;y", "png"},
        {"data:", "png"},
        {"data:video/ogg", "ogv"},
        {"image/jpeg", "png"},
    };
    for (const Case& c : cases) EXPECT_EQ(dreamina_reference_extension(c.url), c.extension) << c.url;
}

TEST(DreaminaReferenceName, Cleaning) {
    struct Case {
        const char* given;
        const char* cleaned;
    };
    // Each forbidden or control character turns into one dash: in the last case five in a row give
    // five dashes. The two bytes c2 85 are one control character and give a single dash. The
    // literal is split because "\x01b" would be read as one longer hex escape.
    const Case cases[] = {
        {"shot:01?.png", "shot-01-.png"},
        {"  my clip  ", "my clip"},
        {"take 2.", "take 2"},
        {"..", ""},
        {" . ", ""},
        {"a\x01"
         "b\xc2\x85"
         "c",
         "a-b-c"},
        {"../../etc/passwd", "..-..-etc-passwd"},
        {"a<b>|\"*\\", "a-b-----"},
    };
    for (const Case& c : cases) EXPECT_EQ(clean_dreamina_reference_name(c.given), c.cleaned) << c.given;
    // A NUL as any control character: the name is never cut short at it.
    EXPECT_EQ(clean_dreamina_reference_name(std::string_view("shot\0.png", 9)), "shot-.png");
}

TEST(DreaminaStageReferences, NamesPathsAndBytes) {
    test::TempDir dir;
    // An empty name becomes the prefix plus its position counted from 1. An extension already in
    // the name is kept, while ".png" counts as a bare name and gains another. Names are compared
    // without regard to case, so PHOTO.jpg and photo.jpg clash with photo.JPG and receive 2 and 3.
    const std::vector<DreaminaReferenceAssetPayload> references{
        {"", "data:video/mp4;base64,AAEC"},          {"my clip", "data:video/quicktime;base64,YQ=="},
        {"photo.JPG", "data:image/png;base64,Yg=="}, {".png", "data:image/png,Yw=="},
        {"PHOTO.jpg", "data:image/png;base64,ZA=="}, {"photo.jpg", "data:image/png;base64,ZQ=="},
    };
    auto paths = stage_dreamina_reference_inputs(dir.path(), "videos", references, "jimeng-video-reference");
    ASSERT_TRUE(paths) << paths.error();
    const fs::path folder = dir / "inputs/videos";
    EXPECT_EQ(*paths, (std::vector<fs::path>{folder / "jimeng-video-reference-1.mp4", folder / "my clip.mov",
                                             folder / "photo.JPG", folder / ".png.png", folder / "PHOTO-2.jpg",
                                             folder / "photo-3.jpg"}));
    // The length is given because the content starts with a NUL byte, at which a plain literal
    // would end.
    EXPECT_EQ(test::read_file(folder / "jimeng-video-reference-1.mp4"), std::string("\x00\x01\x02", 3));
    EXPECT_EQ(test::read_file(folder / "photo.JPG"), "b");
    // Reading back "e" here and "b" above proves that the clashing names did not overwrite each
    // other.
    EXPECT_EQ(test::read_file(folder / "photo-3.jpg"), "e");
}

TEST(DreaminaStageReferences, ALongNameIsCutKeepingItsExtension) {
    test::TempDir dir;
    const std::string stem(1000, 'r');
    auto paths = stage_dreamina_reference_inputs(
        dir.path(), "images",
        {{stem + ".png", "data:image/png;base64,YQ=="}, {stem + ".png", "data:image/png;base64,Yg=="}}, "jimeng-image");
    ASSERT_TRUE(paths) << paths.error();
    ASSERT_EQ(paths->size(), 2u);
    // Both names are cut from the same text, so the number that tells them apart has to fit within
    // the limit as well.
    EXPECT_NE((*paths)[0], (*paths)[1]);
    for (const fs::path& path : *paths) {
        const std::string name = path.filename().string();
        EXPECT_LE(name.size(), 255u);
        EXPECT_TRUE(name.starts_with("rrr") && name.ends_with(".png")) << name;
    }
    EXPECT_EQ(test::read_file((*paths)[1]), "b");
}

TEST(DreaminaStageReferences, EmptyListTouchesNothing) {
    test::TempDir dir;
    // The target folder does not exist yet, so creating it for an empty list would show up below.
    auto paths = stage_dreamina_reference_inputs(dir / "request", "images", {}, "jimeng-image");
    ASSERT_TRUE(paths);
    EXPECT_TRUE(paths->empty());
    EXPECT_FALSE(fs::exists(dir / "request"));
}

TEST(DreaminaStageReferences, Failures) {
    struct Case {
        const char* url;
        std::string expected_prefix;
    };
    // The first URL has no comma and therefore no payload. The second has three characters without
    // padding, and the third has a line break inside the payload.
    const Case cases[] = {
        {"data:image/png;base64", "invalid data URL payload"},
        {"data:image/png;base64,AAE", "failed to decode data URL payload: "},
        {"data:image/png;base64,AA\n==", "failed to decode data URL payload: "},
    };
    for (const Case& c : cases) {
        test::TempDir dir;
        auto paths = stage_dreamina_reference_inputs(
            dir.path(), "images", {{"first", "data:image/png;base64,AA=="}, {"second", c.url}}, "jimeng-image");
        ASSERT_FALSE(paths) << c.url;
        EXPECT_TRUE(paths.error().starts_with(c.expected_prefix)) << paths.error();
        if (c.expected_prefix == "invalid data URL payload") {
            EXPECT_EQ(paths.error(), c.expected_prefix);
        }
        // References are written one by one, and a later failure does not remove the files already
        // written.
        EXPECT_TRUE(fs::exists(dir / "inputs/images/first.png")) << c.url;
    }
    test::TempDir dir;
    // A plain file where the folder should go makes creating it fail, whatever rights the test
    // runs with.
    test::write_file(dir / "inputs", "a file");
    auto blocked = stage_dreamina_reference_inputs(dir.path(), "images", {{"a", "data:,"}}, "p");
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().starts_with("failed to create Dreamina input dir: "));
}

}  // namespace
}  // namespace quorvane::dreamina
