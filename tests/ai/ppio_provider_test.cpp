/*
 * Tests image generation through ppio, from the list that models register in up to the HTTP
 * exchange. The list tests use stub models behind factory functions and compare the addresses that
 * collect returns. The body tests call the real model directly and compare its path, summary and
 * JSON as one string. The flow tests send through the provider to a fake service: the name selects
 * a model, the references decide between the generate and edit paths, and the first address in the
 * answer is returned. A key must be set before anything is sent.
 */
#include "ai/providers/ppio/ppio_provider.hpp"

#include <algorithm>
#include <fstream>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "ai/providers/ppio/image_model.hpp"
#include "ai/providers/ppio/models/gemini_3_1_flash.hpp"
#include "ai/providers/provider_list.hpp"
#include "codec/value.hpp"
#include "image_provider_support.hpp"
#include "support/temp_dir.hpp"
#include "text_provider_fixture.hpp"

namespace quorvane::ai::ppio {
namespace {

using ai::testing::image_request;
using test::Reply;

// Stub that has only names to offer. Its build_request returns an empty request, so it suits the
// registration tests and nothing that sends.
class NamedModel final : public PpioImageModel {
public:
    explicit NamedModel(std::vector<std::string> aliases) : aliases_(std::move(aliases)) {}
    std::vector<std::string> model_aliases() const override { return aliases_; }
    // Exact comparison: no trimming, no case folding and no handling of a prefix.
    bool accepts_model(std::string_view model) const override {
        return std::ranges::find(aliases_, model) != aliases_.end();
    }
    Result<PpioBuiltRequest> build_request(const GenerateRequestDto&, std::string_view,
                                           kit::InlineBody&) const override {
        return PpioBuiltRequest{};
    }

private:
    std::vector<std::string> aliases_;
};

const PpioImageModel& first_model() {
    // A function-local static gives the same object on every call, so tests can compare models by
    // address. The bare alias comes first on purpose, to show below that the id is not simply the
    // first alias.
    static const NamedModel model({"b", "p/b"});
    return model;
}
const PpioImageModel& second_model() {
    static const NamedModel model({"a"});
    return model;
}

TEST(ModelRegistrations, NewestFirstIdsSortedAndUnique) {
    ModelRegistrationList list;
    EXPECT_TRUE(list.collect().empty());
    PpioModelRegistration first{first_model};
    PpioModelRegistration second{second_model};
    // A separate record with the same factory as the first. The list does not merge the two, so
    // collect returns that model twice.
    PpioModelRegistration again{first_model};
    list.push(first);
    list.push(second);
    list.push(again);
    const std::vector<const PpioImageModel*> models = list.collect();
    EXPECT_EQ(models, (std::vector<const PpioImageModel*>{&first_model(), &second_model(), &first_model()}));
    // The alias with a slash is chosen as the id, although "b" stands before it.
    EXPECT_EQ(first_model().model_id(), "p/b");
    // The three models yield "p/b", "a" and "p/b" again; the repeated id is dropped and the rest
    // sorted, leaving "a" and "p/b".
    EXPECT_EQ(collect_sorted_model_ids(models), (std::vector<std::string>{"a", "p/b"}));
}

// One model object per index, so each pushed record is told apart by what it yields.
template <std::size_t I>
const PpioImageModel& indexed_model() {
    static const NamedModel model({"m" + std::to_string(I)});
    return model;
}

template <std::size_t... I>
std::vector<PpioModelRegistration> indexed_registrations(std::index_sequence<I...>) {
    // The pack expands in order, so record 0 yields "m0", record 1 "m1" and so on.
    return {PpioModelRegistration{indexed_model<I>}...};
}

TEST(ModelRegistrations, ConcurrentPushesLoseNothing) {
    ModelRegistrationList list;
    std::vector<PpioModelRegistration> records = indexed_registrations(std::make_index_sequence<64>());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // Each thread starts at its own number and steps by 4: thread 1 pushes records 1, 5, 9
            // up to 61. Every record is thus pushed exactly once, 16 per thread, and the threads
            // compete only for the list.
            for (std::size_t i = static_cast<std::size_t>(t); i < records.size(); i += 4) list.push(records[i]);
        });
    // All pushes must be finished before collect runs, or the comparison could see a partly filled
    // list.
    for (std::thread& thread : threads) thread.join();
    std::vector<const PpioImageModel*> expected;
    for (const PpioModelRegistration& record : records) expected.push_back(&record.factory());
    std::vector<const PpioImageModel*> collected = list.collect();
    // The order in which threads get their pushes in is not fixed, so both sides are sorted by
    // address. Comparing whole vectors then catches a lost record as well as a doubled one.
    std::ranges::sort(expected);
    std::ranges::sort(collected);
    EXPECT_EQ(collected, expected);
}

TEST(PpioModels, RegisteredModelNamesAndRegistry) {
    PpioProvider provider;
    ASSERT_FALSE(provider.models().empty());
    EXPECT_EQ(provider.list_models(), (std::vector<std::string>{"ppio/gemini-3.1-flash"}));
    // Names must match exactly: a capital letter or a trailing blank is enough to be refused. The
    // prefix works with the base name only, so "gemini-3.1-flash-edit" is accepted and
    // "ppio/gemini-3.1-flash-edit" is not.
    const std::tuple<const char*, bool> rows[] = {
        {"ppio/gemini-3.1-flash", true},   {"gemini-3.1-flash", true},
        {"gemini-3.1-flash-edit", true},   {"PPIO/gemini-3.1-flash", false},
        {"gemini-3.1-flash-image", false}, {"ppio/gemini-3.1-flash ", false},
        {"Gemini-3.1-flash", false},       {"ppio/gemini-3.1-flash-edit", false},
    };
    for (const auto& [model, accepted] : rows) EXPECT_EQ(provider.supports_model(model), accepted) << model;
    EXPECT_FALSE(provider.supports_resumable_tasks());

    AiProviderRegistry registry(build_provider_list());
    ASSERT_TRUE(registry.get("ppio"));
    const std::vector<std::string> all = registry.all_provider_model_ids();
    // Ids of two other providers are looked up too, to show that ppio is listed beside them and
    // does not displace them.
    for (const char* id : {"ppio/gemini-3.1-flash", "fal/nano-banana-pro", "kie/gpt-image-2"})
        EXPECT_NE(std::ranges::find(all, id), all.end()) << id;
}

TEST(PpioModels, BuildRequestModesBodiesAndSummaries) {
    test::TempDir dir;
    const std::string file = (dir.path() / "my pic.png").string();
    std::ofstream(file, std::ios::binary) << ai::testing::picture("abc");
    // Not a picture: left out like a missing file.
    const std::string notes = (dir.path() / "notes.png").string();
    std::ofstream(notes, std::ios::binary) << "dear diary";
    const std::string file_url = "file:///" + file.substr(1, file.find("my pic") - 1) + "my%20pic.png";
    struct Row {
        std::optional<std::vector<std::string>> references;
        const char* prompt;
        const char* size;
        std::string expected;  // url path, summary and body, or the error
    };
    // An empty reference list means generate, the same as none. prompt_chars counts characters,
    // not bytes: the five Chinese characters take 15 bytes in UTF-8 and count as 5. Of the seven
    // references in the edit row only two survive, the padded data URL and the file URL; the
    // missing file, the backquoted entry, the web address, the empty string and the text file are
    // dropped. When nothing survives the call fails and does not fall back to generate.
    const Row rows[] = {
        {std::nullopt, "a cat", "1024x1024",
         "/v3/gemini-3.1-flash-image-text-to-image | model: ppio/gemini-3.1-flash, mode: generate, size: 1024x1024, "
         "aspect_ratio: 16:9, prompt_chars: 5 | {\"prompt\":\"a "
         "cat\",\"size\":\"1024x1024\",\"aspect_ratio\":\"16:9\",\"output_format\":\"image/png\"}"},
        {std::vector<std::string>{}, "一二三四五", "",
         "/v3/gemini-3.1-flash-image-text-to-image | model: ppio/gemini-3.1-flash, mode: generate, size: , "
         "aspect_ratio: 16:9, prompt_chars: 5 | "
         "{\"prompt\":\"一二三四五\",\"size\":\"\",\"aspect_ratio\":\"16:9\",\"output_format\":\"image/png\"}"},
        {std::vector<std::string>{" data:image/png;base64,QUJD ", "/missing/file.png", "`data:image/png;base64,WFla`",
                                  "https://x/a.png", "", file_url, notes},
         "p", "2K",
         "/v3/gemini-3.1-flash-image-edit | model: ppio/gemini-3.1-flash, mode: edit, images: 2, size: 2K, "
         "aspect_ratio: 16:9, "
         "prompt_chars: 1 | "
         "{\"prompt\":\"p\",\"size\":\"2K\",\"aspect_ratio\":\"16:9\",\"image_base64s\":[\"QUJD\",\"iVBORw0KGgphYmM=\"]"
         ",\"output_"
         "format\":\"image/png\"}"},
        {std::vector<std::string>{"https://x/a.png", "data:image/png;base64,"}, "p", "",
         "Invalid request: Reference images are present but no valid base64 payload was found"},
    };
    Gemini31FlashModel model;
    for (const Row& row : rows) {
        // Every row asks for the "-edit" name, yet the first two still use the generate path: the
        // mode follows the references, not the name. The summary shows the model id, not the alias
        // that was asked for.
        GenerateRequestDto request = image_request("gemini-3.1-flash-edit", row.prompt);
        request.size = row.size;
        request.reference_images = row.references;
        kit::InlineBody counted({}, base::memory_wait_deadline());
        auto built = model.build_request(request, "https://base", counted);
        std::string got =
            built ? built->url.substr(12) + " | " + built->summary + " | " + *built->body : built.error().text();
        EXPECT_EQ(got, row.expected);
    }
}

class PpioFlow : public ai::testing::FakeServiceFixture {
protected:
    // Sends traffic meant for the ppio origin to the fake server, so the provider under test needs
    // no special address.
    void SetUp() override { route_to_fake({net::service_origin::ppio}); }
};

TEST_F(PpioFlow, OnePayloadToTheEditPathAndTheFirstUrl) {
    server.on("POST", "/v3/gemini-3.1-flash-image-edit",
              Reply::json(R"({"image_urls":["https://cdn/1.png","https://cdn/2.png"]})"));
    PpioProvider provider;
    GenerateRequestDto request = image_request("ppio/gemini-3.1-flash");
    request.reference_images = std::vector<std::string>{"data:image/png;base64,QUJD", "/no/such/file.png"};
    // Without a key the call fails before any traffic, which the request count on the next line
    // confirms.
    EXPECT_EQ(provider.generate(request).error().text(), "Invalid request: API key not set");
    EXPECT_EQ(server.request_count(), 0u);
    (void)provider.set_api_key("ppio-key");
    // The service answers with two addresses and only the first is returned.
    EXPECT_EQ(provider.generate(request).value_or("error"), "https://cdn/1.png");
    const test::RecordedRequest sent = server.requests().at(0);
    EXPECT_EQ(sent.header("Authorization"), "Bearer ppio-key");
    EXPECT_EQ(sent.header("Content-Type"), "application/json");
    // The unreadable file is left out without an error, because one usable payload remains.
    EXPECT_EQ(
        sent.body,
        R"({"prompt":"a cat","size":"2K","aspect_ratio":"16:9","image_base64s":["QUJD"],"output_format":"image/png"})");

    // An empty list and a missing or null member are different failures: the first is a provider
    // error, the others are decoding errors with a position. Column 18 is the last letter of null
    // in {"image_urls":null}. An empty error body leaves nothing after the final colon, and a key
    // repeated by the service is masked before the text reaches the caller.
    const std::tuple<Reply, std::string> rows[] = {
        {Reply::json(R"({"image_urls":[]})"), "Provider error: No image URL in response"},
        {Reply::json("{}"),
         "Network error: error decoding response body: missing field `image_urls` at line 1 column 2"},
        {Reply::json(R"({"image_urls":null})"),
         "Network error: error decoding response body: invalid type: null, expected a sequence at line 1 column 18"},
        {Reply::text("", 500), "Provider error: API error 500 Internal Server Error: "},
        {Reply::text("key ppio-key refused", 401),
         "Provider error: API error 401 Unauthorized: key [redacted] refused"},
    };
    for (const auto& [reply, expected] : rows) {
        // Sets a new reply for the same path on each pass, so every row sees its own answer.
        server.on("POST", "/v3/gemini-3.1-flash-image-text-to-image", reply);
        EXPECT_EQ(provider.generate(image_request("gemini-3.1-flash")).error().text(), expected);
    }
    // The prefix alone does not make a name acceptable: a model has to claim it, even though a key
    // is set by now.
    EXPECT_EQ(provider.generate(image_request("ppio/other")).error().text(), "Model not supported: ppio/other");
}

}  // namespace
}  // namespace quorvane::ai::ppio
