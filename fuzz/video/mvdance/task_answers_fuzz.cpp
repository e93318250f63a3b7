// Arbitrary bytes through the readers of the video service's task answers:
// the task answer (with and without link checks), the artifacts answer and
// the lenient id hint. None may crash; what they accept must hold what the
// task store relies on.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "codec/utf8.hpp"
#include "net/web_url.hpp"
#include "video/mvdance/tasks/task_answers.hpp"

using namespace quorvane;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

constexpr std::string_view kKey = "sk-Fuzz-Key-7";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    for (const bool link_checks : {false, true}) {
        auto patch = video::mvdance::parse_mvdance_task_response(input, std::nullopt, "m-1", link_checks, kKey,
                                                                 1'700'000'000'000);
        if (!patch) {
            check(patch.error().code == "invalid_response");
            continue;
        }
        check(patch->task_id && video::mvdance::validate_mvdance_task_id(*patch->task_id));
        check(!patch->progress || (*patch->progress >= 0 && *patch->progress <= 100));
        check(!patch->upstream_created_at || *patch->upstream_created_at >= 0);
        check(!link_checks || (patch->upstream_created_at && *patch->upstream_created_at > 0));
        check(patch->last_error.has_value() == (patch->local_state == "failed"));
        if (patch->last_error) check(patch->last_error->message.find(kKey) == std::string::npos);
        // Every accepted id makes a URL whose path it cannot leave.
        auto url = video::mvdance::build_mvdance_task_url("https://mvdance.test/", "videos", *patch->task_id);
        check(url && url->path().starts_with("/v1/videos/") && !url->query() && !url->fragment());
    }

    auto artifact = video::mvdance::parse_mvdance_artifacts_response(input, "t-1");
    if (artifact && *artifact) {
        auto url = net::WebUrl::parse(**artifact);
        check(url && url->is_special_http() && !url->host().empty() && url->username().empty());
        check(codec::is_valid_utf8(**artifact));
    }

    if (auto hint = video::mvdance::extract_mvdance_task_id_hint(input))
        check(video::mvdance::validate_mvdance_task_id(*hint));
    return 0;
}
