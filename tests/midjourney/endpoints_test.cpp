/*
 * Pins down the address table of the Midjourney providers and the functions that work from a row
 * of it: two tests on image URLs and the builder of task addresses. The checks are pure string
 * work and need no server.
 */
#include "midjourney/endpoints.hpp"

#include <gtest/gtest.h>

namespace quorvane::midjourney {
namespace {

// A failed lookup is recorded and an empty row returned, so the calling test goes on and reports
// its other mismatches too.
MidjourneyEndpoints endpoints_of(std::string_view id) {
    auto endpoints = midjourney_provider_endpoints(id);
    EXPECT_TRUE(endpoints) << id;
    return endpoints.value_or(MidjourneyEndpoints{});
}

// Ids are trimmed but compared with case, so " comfly\t" is found and "Comfly" refused. The order
// of the upload URLs is part of the contract: bltcy has upload before files, the other way round
// from comfly.
TEST(MidjourneyEndpoints, ThreeRows) {
    const MidjourneyEndpoints comfly = endpoints_of(" comfly\t");
    EXPECT_EQ(comfly.provider_id, "comfly");
    EXPECT_EQ(comfly.imagine_url, "https://api.comfly.example/mj/submit/imagine");
    EXPECT_EQ(comfly.action_url, "https://api.comfly.example/mj/submit/action");
    EXPECT_EQ(comfly.modal_url, "https://api.comfly.example/mj/submit/modal");
    EXPECT_EQ(comfly.task_url, "https://api.comfly.example/mj/task");
    EXPECT_EQ(comfly.discord_upload_url, "https://api.comfly.example/mj/submit/upload-discord-images");
    EXPECT_EQ(comfly.file_upload_urls, (std::vector<std::string>{"https://api.comfly.example/v1/files",
                                                                 "https://api.comfly.example/v1/upload"}));
    EXPECT_EQ(endpoints_of("zhenzhen").file_upload_urls.front(), "https://api.zhenzhen.example/v1/files");
    EXPECT_EQ(endpoints_of("bltcy").file_upload_urls,
              (std::vector<std::string>{"https://api.bltcy.example/v1/upload", "https://api.bltcy.example/v1/files"}));
    for (const char* id : {"Comfly", "", "mj"}) {
        auto refused = midjourney_provider_endpoints(id);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "unsupported Midjourney provider: " + std::string(id));
    }
}

TEST(MidjourneyEndpoints, ProviderImagesAndTheKeysOrigin) {
    const MidjourneyEndpoints comfly = endpoints_of("comfly");
    // The two answers differ on purpose. The image test ignores case and outer blanks, and takes
    // either the provider's address as a textual prefix ending at a boundary, or an /mj/image/
    // path on another host. The origin test compares scheme, host and port, so an explicit 443
    // equals the https default while 8443 does not; user info in the address rules it out.
    const struct {
        const char* url;
        bool provider_image;
        bool provider_origin;
    } cases[] = {
        {" HTTPS://API.COMFLY.EXAMPLE/x.png ", true, true},
        {"https://api.comfly.example", true, true},
        {"https://api.comfly.example:443/x", false, true},  // the prefix test is textual
        {"https://api.comfly.example?x=1", true, true},
        {"https://api.comfly.example.evil.example/x.png", false, false},
        {"https://api.comfly.examplex/x.png", false, false},
        {"https://cdn.other.example/MJ/IMAGE/1.png", true, false},
        {"http://api.comfly.example/x.png", false, false},
        {"https://api.comfly.example:8443/x.png", false, false},
        {"https://user@api.comfly.example/x.png", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_midjourney_provider_image_url(c.url, comfly), c.provider_image) << c.url;
        EXPECT_EQ(is_midjourney_provider_origin(c.url, comfly), c.provider_origin) << c.url;
    }
}

// A slash inside an id must not open a new path segment, so it becomes %2F. Dots are left alone
// except when the whole id is "." or "..", which would otherwise be read as a path step.
TEST(MidjourneyEndpoints, TaskIdIsOnePathSegment) {
    const MidjourneyEndpoints comfly = endpoints_of("comfly");
    EXPECT_EQ(midjourney_task_fetch_url(comfly, "1712345"), "https://api.comfly.example/mj/task/1712345/fetch");
    EXPECT_EQ(midjourney_task_fetch_url(comfly, "../a?b#c"), "https://api.comfly.example/mj/task/..%2Fa%3Fb%23c/fetch");
    EXPECT_EQ(midjourney_task_fetch_url(comfly, ".."), "https://api.comfly.example/mj/task/%2E%2E/fetch");
    EXPECT_EQ(midjourney_task_fetch_url(comfly, "é"), "https://api.comfly.example/mj/task/%C3%A9/fetch");
    EXPECT_EQ(midjourney_task_fetch_url(comfly, "."), "https://api.comfly.example/mj/task/%2E/fetch");
    // Letters, digits and - . _ ~ stay as they are; each other byte is encoded, including control
    // bytes and both bytes of é. The leading blank turns into %20, so the builder does not trim:
    // callers must.
    EXPECT_EQ(midjourney_task_fetch_url(
                  comfly,
                  " !\"#$%&'()*+,-./"
                  "0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~\x7F\x01\xC3\xA9"),
              "https://api.comfly.example/mj/task/"
              "%20%21%22%23%24%25%26%27%28%29%2A%2B%2C-.%2F0123456789%3A%3B%3C%3D%3E%3F%40ABCDEFGHIJKLMNOPQRSTUVWXYZ%"
              "5B%5C%5D%5E_%60abcdefghijklmnopqrstuvwxyz%7B%7C%7D~%7F%01%C3%A9"
              "/fetch");
}

}  // namespace
}  // namespace quorvane::midjourney
