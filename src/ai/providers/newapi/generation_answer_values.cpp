/*
 * Names the places in a large generation answer that are kept while it is parsed, so that the rest
 * can be skipped. The readers in image_result.cpp later look for the image, the text and the error
 * among these values, which makes the two files a pair to be changed together.
 */
#include "ai/providers/newapi/generation_answer_values.hpp"

namespace quorvane::ai::newapi {

// Both tables and the object built from them are static: the object is made on the first call,
// which C++ guards against concurrent callers, and the returned reference stays valid for later
// ones.
const codec::KeptValues& newapi_generation_answer_values() {
    // A service's reason, however long it made it, is read as a short text
    // (an error object as the members below).
    static constexpr std::string_view kReasons[] = {"/error", "/message", "/detail", "/details", "/msg"};
    static constexpr std::string_view kValues[] = {"/error/message",
                                                   "/error/status",
                                                   "/error/code",
                                                   "/error/type",
                                                   "/task_id",
                                                   "/status",
                                                   "/status_url",
                                                   "/content_url",
                                                   "/expires_at",
                                                   "/output/*/type",
                                                   "/output/*/result",
                                                   "/output/*/url",
                                                   "/output/*/image_url",
                                                   "/output/*/b64_json",
                                                   "/output/*/image_base64",
                                                   "/output/*/content",
                                                   "/output/text",
                                                   "/generated_assets/upscaled_image/local_url",
                                                   "/generated_assets/upscaled_image/url",
                                                   "/generated_assets/final_image_url",
                                                   "/url",
                                                   "/result/url",
                                                   "/data/0/url",
                                                   "/data/0/b64_json",
                                                   "/data/text",
                                                   "/choices/0/message/images/0/url",
                                                   "/choices/0/message/images/0/b64_json",
                                                   "/choices/0/message/image/url",
                                                   "/choices/0/message/image/b64_json",
                                                   "/choices/0/message/output/0/image_url/url",
                                                   "/choices/0/message/content",
                                                   "/choices/0/message/refusal",
                                                   "/choices/0/text",
                                                   "/candidates/0/content/parts",
                                                   "/output_text",
                                                   "/text",
                                                   "/response/text"};
    static const codec::KeptValues values({std::span<const std::string_view>(kValues)}, kReasons);
    return values;
}

}  // namespace quorvane::ai::newapi
