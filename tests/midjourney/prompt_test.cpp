/*
 * Checks the plain functions that build a Midjourney prompt and prepare its pictures, without any
 * network. The prompt part covers how clauses are joined, how personalization codes are cleaned
 * and compared, and which options a caller may not pass in free text. The media part covers
 * decoding data URLs and mapping between MIME types and file extensions. Most tests are tables of
 * input and expected result, with the input printed on failure.
 */
#include "midjourney/prompt.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"

namespace quorvane::midjourney {
namespace {

// Fixes the order: image URLs, prompt, --ar, --raw, --v, --sref, --p, then the advanced text.
// Style URLs share one --sref, while each code gets its own --p. "--P abc" equals "abc" once its
// flag is removed, so it is dropped as a duplicate.
TEST(MidjourneyPrompt, ComposesClausesInOrder) {
    PromptParts parts;
    parts.prompt = "  a cat ";
    parts.image_urls = {"u1", "  "};
    parts.aspect_ratio = "16:9";
    parts.raw_mode = true;
    parts.version_preset = "7";
    parts.style_reference_urls = {"s1", "s2"};
    parts.personalization_codes = {"abc", "--P abc", "def"};
    parts.advanced_params = "--chaos 10";
    EXPECT_EQ(compose_midjourney_prompt(parts),
              "u1 a cat --ar 16:9 --raw --v 7 --sref s1 s2 --p abc --p def --chaos 10");
    EXPECT_EQ(compose_midjourney_prompt({}), "");

    PromptParts codes;
    codes.prompt = "x";
    codes.aspect_ratio = " ";
    // Traced: the first two are flags without a code and vanish; "--p a --p b" becomes "a b";
    // "abc" and "ABC" both stay because case counts; the last "a b" repeats the third entry and is
    // dropped.
    codes.personalization_codes = {"--p", " --P  ", "--p a --p b", "abc", "ABC", "a b"};
    EXPECT_EQ(compose_midjourney_prompt(codes), "x --p a b --p abc --p ABC");
}

// Normalising collapses white space and keeps one leading --p; stripping removes that as well. A
// flag counts only as a whole word, so --p7 and --pp are left alone, and a --p after the code
// stays. An entry made of flags alone becomes empty in both.
TEST(MidjourneyPrompt, PersonalizationNormalising) {
    const struct {
        const char* entry;
        const char* normalized;
        const char* stripped;
    } cases[] = {
        {"abc", "abc", "abc"},
        {"--p   abc\r\ndef", "--p abc def", "abc def"},
        {"--P --p", "", ""},
        {"abc --p", "abc --p", "abc --p"},
        {"--p7 x", "--p7 x", "--p7 x"},
        {"\xE3\x80\x80 --pp \t", "--pp", "--pp"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(normalize_personalization_code(c.entry), c.normalized) << c.entry;
        EXPECT_EQ(strip_personalization_flags(c.entry), c.stripped) << c.entry;
    }
    // CR LF LF becomes one space, as does a run of no-break spaces (C2 A0) with a plain one; the
    // ideographic space (E3 80 80) at the end is trimmed.
    EXPECT_EQ(base::collapse_white_space(" a\r\n\nb\xC2\xA0\xC2\xA0 c\xE3\x80\x80"), "a b c");
}

// Options match as whole words in any case, with "=value" cut off, and are reported in lower case.
// That is why --version, --profile and --pp pass although they begin like --v and --p.
TEST(MidjourneyPrompt, ReservedOptions) {
    const struct {
        const char* params;
        const char* error;  // empty: accepted
    } cases[] = {
        {"--AR 3:2", "advanced_params must not include reserved option --ar"},
        {"--sref=x", "advanced_params must not include reserved option --sref"},
        {"--stylize 100 --v", "advanced_params must not include reserved option --v"},
        {"--RAW --p", "advanced_params must not include reserved option --raw"},
        {"--P=abc", "advanced_params must not include reserved option --p"},
        {"--stylize 100 --version 6 --profile x --pp", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        auto checked = ensure_no_reserved_midjourney_options(c.params);
        if (*c.error == '\0') {
            EXPECT_TRUE(checked) << c.params;
        } else {
            // Must stop here on failure, because error() is read next and needs a result that
            // holds one.
            ASSERT_FALSE(checked) << c.params;
            EXPECT_EQ(checked.error(), c.error);
        }
    }
}

TEST(MidjourneyDataUrl, DecodesOrNamesTheFault) {
    // The type is trimmed but keeps its case, while the extension lookup ignores case and so still
    // gives jpg.
    auto jpeg = decode_image_data_url("data: image/JPEG ;base64,aGk=");
    ASSERT_TRUE(jpeg) << jpeg.error();
    EXPECT_EQ(jpeg->bytes, "hi");
    EXPECT_EQ(jpeg->mime_type, "image/JPEG");
    EXPECT_EQ(jpeg->extension, "jpg");
    // An empty type and empty data are accepted; the extension then falls back to png.
    auto bare = decode_image_data_url("data:;base64,");
    ASSERT_TRUE(bare) << bare.error();
    EXPECT_EQ(bare->mime_type, "");
    EXPECT_EQ(bare->extension, "png");

    // The "data:" prefix is case-sensitive and the base64 is strict: no trailing newline, no
    // missing padding. "aGl=" fails because l is 37, binary 100101, and its last two bits must be
    // zero when two bytes are encoded; k is 36 and fits.
    const struct {
        const char* url;
        const char* prefix;
    } failures[] = {
        {"no comma here", "invalid data URL format"},
        {"data:image/png,abc", "only base64 data URL is supported"},
        {"https://x.example/a,b", "only base64 data URL is supported"},
        {"DATA:image/png;base64,aGk=", "only base64 data URL is supported"},
        {"data:image/png;base64,aGk=\n", "failed to decode data URL: "},
        {"data:image/png;base64,aGl=", "failed to decode data URL: "},
        {"data:image/png;base64,aGk", "failed to decode data URL: "},
    };
    for (const auto& f : failures) {
        auto decoded = decode_image_data_url(f.url);
        ASSERT_FALSE(decoded) << f.url;
        EXPECT_TRUE(decoded.error().starts_with(f.prefix)) << f.url << ": " << decoded.error();
    }
    EXPECT_EQ(image_data_url("image/png", "hi"), "data:image/png;base64,aGk=");
}

// Lookups ignore case, and unknown input gets a default: png as the extension,
// application/octet-stream as the type. A type with parameters is not matched, so "image/jpeg;
// charset=binary" gives png. Extensions are expected without the dot.
TEST(MidjourneyMediaTypes, BothTables) {
    for (const auto& [mime, extension] :
         std::initializer_list<std::pair<const char*, const char*>>{{"image/png", "png"},
                                                                    {" IMAGE/JPEG ", "jpg"},
                                                                    {"image/jpg", "jpg"},
                                                                    {"image/tiff", "tiff"},
                                                                    {"image/avif", "avif"},
                                                                    {"image/jpeg; charset=binary", "png"},
                                                                    {"", "png"}})
        EXPECT_EQ(upload_extension_for_mime(mime), extension) << mime;
    for (const auto& [extension, mime] :
         std::initializer_list<std::pair<const char*, const char*>>{{"JPEG", "image/jpeg"},
                                                                    {"jpg", "image/jpeg"},
                                                                    {"tif", "image/tiff"},
                                                                    {"webp", "image/webp"},
                                                                    {"svg", "application/octet-stream"},
                                                                    {".png", "application/octet-stream"}})
        EXPECT_EQ(upload_mime_for_extension(extension), mime) << extension;
}

// Parameters are checked and then dropped from the result. A space is allowed inside a quoted
// value but not in a bare one, which is why the last bad entry fails.
TEST(MidjourneyMediaTypes, MimeTypeParsing) {
    EXPECT_EQ(parse_mime_type("image/png").value_or("?"), "image/png");
    EXPECT_EQ(parse_mime_type("image/jpeg; charset=\"x y\"").value_or("?"), "image/jpeg");
    for (const char* bad : {"", "png", "image/", "/png", "image/p ng", "image/png; headers=@/etc/x x"})
        EXPECT_FALSE(parse_mime_type(bad)) << bad;
}

}  // namespace
}  // namespace quorvane::midjourney
