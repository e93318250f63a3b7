/*
 * Picks the fields of submission, error and upload answers out of JSON whose layout differs
 * between services. Each field has a list of JSON pointers, tried in the order written, so that
 * order is the precedence when an answer carries a value in several places. The functions keep no
 * state and leave it to the caller to decide what an absent field means.
 */
#include "midjourney/responses.hpp"

#include "midjourney/json_readers.hpp"

namespace quorvane::midjourney {

MidjourneySubmitResult parse_midjourney_submit_response(const codec::Json& value) {
    MidjourneySubmitResult result;
    result.code = first_integer_at_pointers(value, {"/code", "/result/code", "/data/code"});
    // "/result" before "/result/id": some services answer the id as the plain value of "result".
    result.task_id =
        first_text_at_pointers(value, {"/taskId", "/result/taskId", "/data/taskId", "/task_id", "/result/task_id",
                                       "/data/task_id", "/result", "/result/id", "/id", "/data/id"});
    result.description =
        first_text_at_pointers(value, {"/description", "/message", "/msg", "/detail", "/details", "/result/description",
                                       "/result/message", "/data/description", "/data/message"});
    result.state = first_value_at_pointers(value, {"/state", "/result/state", "/data/state"});
    result.properties = first_value_at_pointers(value, {"/properties", "/result/properties", "/data/properties"});
    return result;
}

std::optional<std::string> extract_midjourney_error_message(const codec::Json& value) {
    return first_text_at_pointers(value, {"/description", "/message", "/msg", "/detail", "/details", "/error/message",
                                          "/error/msg", "/data/message", "/data/msg"});
}

// Lists are tried at all their places before a single address is looked for, so a list wins over a
// lone "url". The empty result is what upload_midjourney_images reports as a failure.
std::vector<std::string> extract_uploaded_image_urls(const codec::Json& value) {
    std::vector<std::string> urls = collect_url_list_at_pointers(
        value, {"/result", "/data", "/urls", "/result/urls", "/data/urls", "/data/result"});
    if (!urls.empty()) return urls;
    if (auto single = first_text_at_pointers(value, {"/url", "/data/url", "/result/url"})) return {std::move(*single)};
    return {};
}

}  // namespace quorvane::midjourney
