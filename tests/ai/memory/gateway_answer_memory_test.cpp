// A gateway answer that is one large Base64 image, from the wire to the
// page's answer text: the heap of the calling thread never holds it twice.
#include <gtest/gtest.h>

#include "ai/providers/newapi/provider.hpp"
#include "codec/value.hpp"
#include "ipc/registry.hpp"
#include "net/network_policy.hpp"
#include "support/fake_gateway.hpp"
#include "support/temp_dir.hpp"
#include "thread_heap.hpp"

namespace quorvane::ai::newapi::gateway_answer_memory_test {
namespace {

using test::FakeGateway;
using test::Reply;

constexpr std::size_t kBase64Bytes = 16 << 20;

// One way an answer can arrive: the api_format to request, the gateway route that serves it, the
// reply built around the Base64, and the data URL start expected before it.
struct Row {
    const char* format;
    void (FakeGateway::*route)(Reply);
    Reply (*answer)(const std::string& base64);
    std::string_view url_head;
};

// chat_answer takes the content as raw JSON, an array here and a quoted string in the Markdown
// row. The Base64 is pasted in unescaped, which works because its alphabet needs no JSON escaping.
Reply chat_parts_answer(const std::string& base64) {
    return FakeGateway::chat_answer(R"([{"type":"text","text":"here"},{"type":"image","b64_json":")" + base64 +
                                    R"("}])");
}

// The openai-chat rows share a route and differ in the shape of the reply. The parts reply names
// no media type and is expected as PNG, while webp and jpeg have to come from the reply.
const Row kRows[] = {
    // The in-process HTTP client.
    {"openai-chat", &FakeGateway::on_chat, [](const std::string& b) { return FakeGateway::b64_answer(b); },
     "data:image/png;base64,"},
    // The curl child, its answer read back from a file.
    {"openai-images", &FakeGateway::on_images_generations,
     [](const std::string& b) { return FakeGateway::b64_answer(b); }, "data:image/png;base64,"},
    {"openai-chat", &FakeGateway::on_chat, chat_parts_answer, "data:image/png;base64,"},
    {"openai-chat", &FakeGateway::on_chat,
     [](const std::string& b) { return FakeGateway::chat_answer("\"![image](data:image/webp;base64," + b + ")\""); },
     "data:image/webp;base64,"},
    {"gemini", &FakeGateway::on_generate_content,
     [](const std::string& b) { return FakeGateway::generate_content_answer(b, "image/jpeg"); },
     "data:image/jpeg;base64,"},
    {"openai-responses", &FakeGateway::on_responses,
     [](const std::string& b) { return FakeGateway::responses_image_answer(b); }, "data:image/png;base64,"},
};

TEST(GatewayAnswerMemory, ALargeBase64ImageIsHeldOnce) {
    test::IsolatedEnvironment env;
    ASSERT_TRUE(net::store_runtime_network_policy({}));
    ExchangeOptions options;
    // Waits that go through this hook return at once.
    options.sleep = [](std::chrono::milliseconds) {};
    NewApiProvider provider("newapi", options);
    ASSERT_TRUE(provider.set_api_key("sk-memory-key"));

    std::string base64;
    // 16777216 is a multiple of the four characters appended below, so the string ends at exactly
    // its reserved size and never reallocates.
    base64.reserve(kBase64Bytes);
    while (base64.size() < kBase64Bytes) base64 += "QUJD";
    for (const Row& row : kRows) {
        FakeGateway gateway;
        Reply reply = row.answer(base64);
        // Taken before the reply is moved into the gateway, since the body cannot be relied on
        // afterwards.
        const std::size_t body = reply.body.size();
        (gateway.*row.route)(std::move(reply));
        GenerateRequestDto request{"a fox",
                                   "newapi/x",
                                   "",
                                   "",
                                   std::nullopt,
                                   std::map<std::string, codec::Json>{{"newapi_config",
                                                                       {{"api_format", row.format},
                                                                        {"endpoint_url", gateway.endpoint()},
                                                                        {"request_model", "my-image-model"}}}}};

        // Outlives the measured block, because the comparison below builds another full copy of
        // the image that must not count.
        shell::Answer answer;
        std::size_t peak = 0;
        {
            // Starts after the gateway, reply and request exist, so only the provider's work and
            // the encoding are measured.
            const test::ThreadHeapPeak heap;
            auto output = provider.generate(std::move(request));
            ASSERT_TRUE(output) << row.format << ": " << output.error().text();
            // What the command answers the page with.
            answer = ipc::detail::encode_result(base::Result<std::string>(std::move(*output)));
            peak = heap.bytes();
        }
        EXPECT_TRUE(answer.ok) << row.format;
        EXPECT_EQ(answer.json, codec::write_json(std::string(row.url_head) + base64)) << row.format;
        // One copy plus half a body is allowed: for 16 MiB that is about 24 MiB, so a second full
        // copy at the same time would reach 32 MiB and fail.
        EXPECT_LE(peak, body + body / 2) << row.format << ": the body is " << body << " bytes";
    }
}

// A text answer whose usage holds millions of small numbers: only the token
// counts its reader takes are kept, never a tree of the rest.
TEST(GatewayAnswerMemory, ALongUsageKeepsOnlyItsTokenCounts) {
    test::IsolatedEnvironment env;
    ASSERT_TRUE(net::store_runtime_network_policy({}));
    ExchangeOptions options;
    options.sleep = [](std::chrono::milliseconds) {};
    NewApiProvider provider("newapi", options);
    ASSERT_TRUE(provider.set_api_key("sk-memory-key"));

    // The pad array is left open here, filled two bytes at a time to 8 MiB, which makes about 4.2
    // million numbers, and closed by the last append together with usage and the root object.
    std::string body = R"({"choices":[{"finish_reason":"stop","message":{"role":"assistant","content":"the plan"}}],)"
                       R"("usage":{"prompt_tokens":3,"completion_tokens":2,"pad":[0)";
    body.reserve(kBase64Bytes / 2 + 64);
    while (body.size() < kBase64Bytes / 2) body += ",7";
    body += "]}}";
    const std::size_t size = body.size();
    FakeGateway gateway;
    gateway.on_chat(Reply::json(std::move(body)));
    GenerateRequestDto request{"a plan",
                               "newapi/x",
                               "",
                               "",
                               std::nullopt,
                               std::map<std::string, codec::Json>{{"newapi_config",
                                                                   {{"api_format", "openai-chat"},
                                                                    {"endpoint_url", gateway.endpoint()},
                                                                    {"request_model", "my-text-model"}}}}};
    std::size_t peak = 0;
    {
        const test::ThreadHeapPeak heap;
        // Unlike generate, whose result is handled as plain text above, this call also returns the
        // token usage.
        auto output = provider.generate_with_completion_status(std::move(request), std::nullopt);
        ASSERT_TRUE(output) << output.error().text();
        EXPECT_EQ(output->text, "the plan");
        // Stops here if usage is absent, as the next two lines read through it.
        ASSERT_TRUE(output->usage);
        EXPECT_EQ(output->usage->input_tokens, 3u);
        EXPECT_EQ(output->usage->output_tokens, 2u);
        // Read while the output is still alive and before the meter goes out of scope.
        peak = heap.bytes();
    }
    // A tree of the usage would weigh some twenty times its text.
    EXPECT_LE(peak, 2 * size) << "the body is " << size << " bytes";
}

}  // namespace
}  // namespace quorvane::ai::newapi::gateway_answer_memory_test
