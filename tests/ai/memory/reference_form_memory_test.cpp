// Reference files sent in multipart forms and uploads: the calling thread
// never holds a file whole (it is read from its descriptor as the body is
// sent, on the transfer's own thread), and a file past a service's limit is
// refused from its size, before it is read.
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "ai/providers/compatible/compatible_provider.hpp"
#include "ai/providers/grsai/grsai_references.hpp"
#include "ai/providers/kie/kie_upload.hpp"
#include "ai/providers/kit/inline_body.hpp"
#include "ai/providers/runninghub/runninghub_references.hpp"
#include "base/memory_budget.hpp"
#include "net/network_policy.hpp"
#include "net/service_origins.hpp"
#include "net/service_overrides.hpp"
#include "support/fake_http_server.hpp"
#include "support/multipart.hpp"
#include "support/temp_dir.hpp"
#include "thread_heap.hpp"

namespace quorvane::ai::reference_form_memory_test {
namespace {

using test::Reply;

constexpr std::size_t kFileBytes = 16 << 20;
// A form's text parts, a piece of the file and the answer: far below the file.
constexpr std::size_t kMostHeld = 3 << 20;

const std::string kPngHead = "\x89PNG\r\n\x1a\n";

// A picture of `size` bytes whose bytes tell their place, so a part sent out
// of order or cut short shows.
std::string write_picture(const std::filesystem::path& path, std::size_t size) {
    std::string picture = kPngHead;
    picture.reserve(size);
    while (picture.size() < size) picture += static_cast<char>('a' + picture.size() % 23);
    std::ofstream(path, std::ios::binary) << picture;
    return picture;
}

struct Road {
    const char* name;
    // Sends the file at `path` to `server`; the error text or "".
    std::function<std::string(const test::FakeHttpServer& server, const std::string& path)> send;
    const char* path;  // where the form arrives
    const char* part;  // the file's part in it
};

const Road kRoads[] = {
    {"compatible edit form",
     [](const test::FakeHttpServer& server, const std::string& path) -> std::string {
         compatible::CompatibleProvider provider;
         (void)provider.set_api_key("k");
         GenerateRequestDto request;
         request.prompt = "a cat";
         request.model = "compatible/x";
         request.extra_params.emplace();
         (*request.extra_params)["compatible_config"] = {{"api_format", "openai-edits"},
                                                         {"endpoint_url", server.base_url()},
                                                         {"request_model", "img-3"},
                                                         {"display_name", "Mine"}};
         request.reference_images = {{path}};
         auto got = provider.generate(request);
         return got ? "" : got.error().text();
     },
     "/v1/images/edits", "image[]"},
    {"KIE stream upload",
     [](const test::FakeHttpServer&, const std::string& path) -> std::string {
         auto got = kie::upload_kie_reference_stream(net::HttpClient(), "k", path, 1);
         return got ? "" : got.error().text();
     },
     "/api/file-stream-upload", "file"},
    {"KIE upload of a file past the Base64 limit",
     [](const test::FakeHttpServer&, const std::string& path) -> std::string {
         GenerateRequestDto request;
         request.reference_images = {{path}};
         auto got = kie::upload_kie_reference_images(net::HttpClient(), "k", request, "nano-banana-2");
         return got ? "" : got.error().text();
     },
     "/api/file-stream-upload", "file"},
    {"GRSAI upload",
     [](const test::FakeHttpServer& server, const std::string& path) -> std::string {
         auto got = grsai::upload_reference_image_zh(server.base_url(), "k", path);
         return got ? "" : got.error().text();
     },
     "/put", "file"},
};

class ReferenceFormMemory : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(net::store_runtime_network_policy({}));
        auto overrides = net::ServiceOverrides::parse(R"({")" + std::string(net::service_origin::kie_upload.origin) +
                                                      R"(":")" + server.base_url() + R"("})");
        ASSERT_TRUE(overrides) << overrides.error();
        net::ServiceEnvironment environment;
        environment.overrides = std::move(*overrides);
        net::install_service_environment(std::move(environment));
        server.on("POST", "/v1/images/edits", Reply::json(R"({"data":[{"url":"https://out/1.png"}]})"));
        server.on("POST", "/api/file-base64-upload", Reply::json(R"({"code":200,"url":"https://files/b64"})"));
        server.on("POST", "/api/file-stream-upload", Reply::json(R"({"code":200,"url":"https://files/stream"})"));
        server.on("POST", "/client/resource/newUploadTokenZH",
                  Reply::json(R"({"code":0,"data":{"token":"st","key":"k.png","url":")" + server.url("/put") +
                              R"(","domain":"https://cdn"}})"));
        server.on("POST", "/put", Reply::json("{}"));
    }
    void TearDown() override {
        server.stop();
        net::install_service_environment({});
    }
    test::IsolatedEnvironment env;
    test::FakeHttpServer server;
};

TEST_F(ReferenceFormMemory, AFileIsSentWholeFromItsDescriptor) {
    const std::string path = (env.root() / "big.png").string();
    const std::string picture = write_picture(path, kFileBytes);
    for (const Road& road : kRoads) {
        SCOPED_TRACE(road.name);
        const std::size_t before = server.request_count();
        std::string error;
        std::size_t peak = 0;
        {
            const test::ThreadHeapPeak heap;
            error = road.send(server, path);
            peak = heap.bytes();
        }
        EXPECT_EQ(error, "");
        EXPECT_LE(peak, kMostHeld) << "the file is " << kFileBytes << " bytes";
        const auto requests = server.requests();
        ASSERT_GT(requests.size(), before);
        const test::RecordedRequest& sent = requests.back();
        EXPECT_EQ(sent.path, road.path);
        auto parts = test::read_multipart(sent);
        ASSERT_TRUE(parts);
        bool found = false;
        for (const auto& part : *parts) {
            if (part.name != road.part) continue;
            found = true;
            EXPECT_TRUE(part.bytes == picture) << part.bytes.size() << " bytes arrived";
        }
        EXPECT_TRUE(found);
    }
    EXPECT_EQ(base::memory_budget_held(), 0u);
}

// Past the 10 MiB that KIE's Base64 upload and RunningHub's inline body take,
// the file is refused from its size: its bytes are never read, so neither
// the heap nor the budget ever holds them.
TEST_F(ReferenceFormMemory, AFilePastALimitIsRefusedUnread) {
    const std::filesystem::path path = env.root() / "huge.png";
    std::ofstream(path, std::ios::binary) << kPngHead;
    std::filesystem::resize_file(path, 12 << 20);
    const std::string text = path.string();
    const std::pair<const char*, std::function<std::string()>> rows[] = {
        {"Invalid request: KIE base64 upload payload exceeds 10485760 bytes",
         [&] { return kie::upload_kie_reference_base64(net::HttpClient(), "k", text, 1).error().text(); }},
        {"RunningHub reference image exceeds 10MB limit: 12582912 bytes",
         [&] {
             kit::InlineBody body({}, base::memory_wait_deadline());
             auto prepared = runninghub::upload_image(text, body);
             return prepared ? *prepared : prepared.error().message;
         }},
    };
    for (const auto& [expected, refuse] : rows) {
        std::string got;
        std::size_t peak = 0;
        {
            const test::ThreadHeapPeak heap;
            got = refuse();
            peak = heap.bytes();
        }
        EXPECT_EQ(got, expected);
        EXPECT_LE(peak, std::size_t{1} << 20) << expected;
    }
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_EQ(base::memory_budget_held(), 0u);
}

}  // namespace
}  // namespace quorvane::ai::reference_form_memory_test
