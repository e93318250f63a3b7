// A reference's text passed on into a JSON body is counted in the memory
// budget from the moment it is made, never held as an uncounted copy until
// the body takes it: a file's fallback Base64 stays on disk until the body
// is written, a data URL passed on as it stands is counted as it is handed
// over.
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "ai/providers/grsai/grsai_references.hpp"
#include "ai/providers/kit/inline_body.hpp"
#include "ai/providers/runninghub/runninghub_references.hpp"
#include "base/memory_budget.hpp"
#include "codec/value.hpp"
#include "image/base64.hpp"
#include "image_provider_support.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::ai::reference_copies_test {
namespace {

std::string base64_of(const std::string& bytes) {
    return image::base64_encode(kit::Bytes(bytes.begin(), bytes.end()));
}

TEST(ReferenceCopies, APassedOnPayloadIsCountedFromWhenItIsMade) {
    test::TempDir dir;
    const std::string picture = testing::picture(std::string(600'000, 'g'));
    const std::string path = (dir / "ref.png").string();
    test::write_file(path, picture);
    const std::string data_url = "data:image/png;base64," + base64_of(picture);
    struct Row {
        const char* name;
        std::function<std::optional<std::string>(kit::InlineBody&)> pass_on;
        std::string sent;  // what the body carries for it
    };
    const Row rows[] = {
        {"GRSAI fallback of a file",
         [&](kit::InlineBody& body) { return grsai::inline_reference_for_grsai(path, body); }, base64_of(picture)},
        {"GRSAI fallback of a data URL",
         [&](kit::InlineBody& body) { return grsai::inline_reference_for_grsai(data_url, body); }, base64_of(picture)},
        {"RunningHub data URL as it stands",
         [&](kit::InlineBody& body) -> std::optional<std::string> {
             auto text = runninghub::upload_image(" " + data_url + " ", body);
             if (!text) return std::nullopt;
             return *text;
         },
         data_url},
    };
    const std::uint64_t before = base::memory_budget_held();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        kit::InlineBody body({}, base::memory_wait_deadline());
        auto stand_in = row.pass_on(body);
        ASSERT_TRUE(stand_in);
        // The tree holds a short stand-in; the text is counted already.
        EXPECT_LT(stand_in->size(), 100u);
        EXPECT_GE(body.held_bytes(), row.sent.size());
        EXPECT_GE(base::memory_budget_held() - before, row.sent.size());
        auto written = body.write(codec::Json{{"image", *stand_in}});
        ASSERT_TRUE(written) << written.error().text();
        EXPECT_EQ(**written, codec::write_json(codec::Json{{"image", row.sent}}));
    }
    EXPECT_EQ(base::memory_budget_held(), before);
}

}  // namespace
}  // namespace quorvane::ai::reference_copies_test
