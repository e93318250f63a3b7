/*
 * Sends the follow-up requests for an existing Midjourney task, polls tasks, and registers the
 * four commands with the IPC registry. A submission trims and checks its input, builds a client,
 * posts JSON and lets judge_submission turn the answer into a result, a refusal or a warning that
 * a paid task may exist. A query fetches its tasks one after another and passes each through a
 * single ImageInliner, whose budget is shared by the whole answer. The registered handlers wrap
 * each command so that its key is taken out of error text.
 */
#include "base/text.hpp"
#include "codec/value.hpp"
#include "ipc/registry.hpp"
#include "midjourney/commands.hpp"
#include "midjourney/transport.hpp"
#include "net/paid_create.hpp"
#include "net/redaction.hpp"
#include "net/shutdown_token.hpp"

namespace quorvane::midjourney {

namespace {

// A submission's answer: a 2xx that names its task, or carries a code that
// refuses (the page reads it), is the result; a 4xx refuses; a 5xx or a 2xx
// naming no task may stand for a task the user pays for.
base::Result<MidjourneySubmitResult> judge_submission(const MidjourneyReply& reply, std::string_view what,
                                                      const MidjourneyEndpoints& endpoints, std::string_view key) {
    const std::string paid_what = "Midjourney " + std::string(what);
    if (reply.status >= 200 && reply.status <= 299) {
        MidjourneySubmitResult result = parse_midjourney_submit_response(reply.body);
        // A refusal without a task id leaves here as a successful Result, so the caller gets the
        // parsed answer and not an error. submit_midjourney_imagine differs: there the same kind
        // of answer becomes an error.
        if (result.task_id || midjourney_code_refuses(reply.body)) return result;
        return base::fail(midjourney_create_may_have_been_taken(
            paid_what,
            "Midjourney " + std::string(what) + " response missing task id: " + codec::write_json(reply.body), key));
    }
    // The service's own message is preferred; the text with status and body stands in when the
    // body holds none. Either one is then returned plain or wrapped in the paid-task warning,
    // depending on the status.
    std::string text =
        extract_midjourney_error_message(reply.body)
            .value_or("Midjourney " + std::string(what) + " request via " + endpoints.provider_id +
                      " failed with status " + status_text(reply.status) + ": " + codec::write_json(reply.body));
    if (!net::status_may_hide_task(reply.status)) return base::fail(std::move(text));
    return base::fail(midjourney_create_may_have_been_taken(paid_what, text, key));
}

// Asks for one task and parses it. A failure is reported as a plain error, without the paid-task
// warning of judge_submission, because a query creates nothing that could be charged.
base::Result<MidjourneyTask> fetch_task(const net::HttpClient& client, const MidjourneyEndpoints& endpoints,
                                        const std::string& key, const std::string& id) {
    net::HttpRequest request;
    // Safety: the id is one path segment, whatever it holds.
    request.url = midjourney_task_fetch_url(endpoints, id);
    request.header("Authorization", "Bearer " + key);
    // A query loses nothing by ending when the core's stop begins.
    auto response = client.open(request, net::process_stop_token());
    if (!response)
        return base::fail("failed to query Midjourney task " + id + " via " + endpoints.provider_id + ": " +
                          response.error().message);
    ASSIGN_OR_RETURN(MidjourneyReply reply, read_midjourney_json_response(*response, net::process_stop_token()));
    if (reply.status < 200 || reply.status > 299)
        return base::fail(extract_midjourney_error_message(reply.body)
                              .value_or("Midjourney task " + id + " query via " + endpoints.provider_id +
                                        " failed with status " + status_text(reply.status) + ": " +
                                        codec::write_json(reply.body)));
    return parse_midjourney_task(reply.body, id);
}

// Provider-hosted images become data URLs, one fetch at a time, while the
// answer's budget of inlined text lasts; an image past it keeps its URL. A
// fetch that fails otherwise drops the entry from the list but keeps the
// single URL.
class ImageInliner {
public:
    // Client, endpoints and key are kept as references, so they must outlive the inliner. The
    // budget counts characters of finished data URL text, not image bytes.
    ImageInliner(const net::HttpClient& client, const MidjourneyEndpoints& endpoints, const std::string& key,
                 std::size_t budget)
        : client_(client), endpoints_(endpoints), key_(key), remaining_(budget) {}

    // The list is handled before the single URL, so when the budget is tight the list entries have
    // first claim on it.
    void inline_images(MidjourneyTask& task) {
        std::vector<std::string> urls;
        for (const std::string& entry : task.image_urls) {
            std::string url = base::trimmed_copy(entry);
            if (url.empty()) continue;
            if (!is_midjourney_provider_image_url(url, endpoints_)) {
                // Images hosted elsewhere keep their trimmed URL and cost no budget; order is
                // preserved.
                urls.push_back(std::move(url));
                continue;
            }
            if (auto data = fetch(url)) urls.push_back(std::move(*data));
        }
        task.image_urls = std::move(urls);
        if (task.image_url) {
            std::string url = base::trimmed_copy(*task.image_url);
            if (url.empty()) {
                task.image_url.reset();
            } else if (is_midjourney_provider_image_url(url, endpoints_)) {
                auto data = fetch(url);
                // The fetch takes the URL by reference and leaves it intact, so it can still be
                // moved here when no data came back.
                task.image_url = data ? std::move(*data) : std::move(url);
            } else {
                task.image_url = std::move(url);
            }
        }
        // Comes last so that the fallback picks an entry that has already been converted, or
        // dropped if its fetch failed. A task with neither a single URL nor a list entry stays
        // without an image.
        if (!task.image_url && !task.image_urls.empty()) task.image_url = task.image_urls.front();
    }

private:
    // The data URL, the URL itself when the budget cannot hold the image, or
    // nothing when the fetch failed.
    std::optional<std::string> fetch(const std::string& url) {
        // Base64 makes four characters of three bytes.
        const std::size_t raw_budget = remaining_ / 4 * 3;
        // With 1000 characters left the raw limit is 1000 / 4 * 3 = 750 bytes. Fewer than 4
        // characters give 0, which is also how a spent budget keeps later URLs as they are without
        // a request.
        if (raw_budget == 0) return url;
        bool over_limit = false;
        auto data = fetch_midjourney_image_data_url(client_, url, key_, endpoints_, raw_budget, &over_limit);
        // The first image past the budget ends the inlining: each later one
        // would be fetched only to be dropped.
        if (!data) {
            // Being over the limit is blamed on the budget only when the budget was the tighter
            // bound. If raw_budget is at least kMaxImageBytes, the image itself is too large; that
            // counts as a failed fetch and leaves the budget untouched for smaller images after
            // it.
            if (!over_limit || raw_budget >= kMaxImageBytes) return std::nullopt;
            remaining_ = 0;
            return url;
        }
        // The raw limit leaves out the data URL's prefix and the base64 padding. With 1000
        // characters left, a 750-byte image encodes to exactly 1000 and the prefix pushes it over,
        // so the finished text is measured again. This check also keeps the unsigned subtraction
        // below from wrapping around.
        if (data->size() > remaining_) {
            remaining_ = 0;
            return url;
        }
        remaining_ -= data->size();
        return std::move(*data);
    }

    const net::HttpClient& client_;
    const MidjourneyEndpoints& endpoints_;
    const std::string& key_;
    // Characters of inlined text still allowed. It only shrinks, and it carries over from one task
    // of a query to the next.
    std::size_t remaining_;
};

}  // namespace

// Sends a button press on an existing task, named by its custom id. The checks run before the
// client is built, so a blank key, task id or custom id fails without network traffic.
base::Result<MidjourneySubmitResult> submit_midjourney_action(const SubmitMidjourneyActionPayload& payload) {
    ASSIGN_OR_RETURN(MidjourneyEndpoints endpoints, midjourney_provider_endpoints(payload.provider_id));
    const std::string key = base::trimmed_copy(payload.api_key);
    if (key.empty()) return base::fail("MJ API key is required");
    const std::string task_id = base::trimmed_copy(payload.task_id);
    if (task_id.empty()) return base::fail("Midjourney task id is required");
    const std::string custom_id = base::trimmed_copy(payload.custom_id);
    if (custom_id.empty()) return base::fail("Midjourney action custom id is required");
    ASSIGN_OR_RETURN(net::HttpClient client, build_midjourney_http_client());
    const codec::Json body{{"customId", custom_id}, {"taskId", task_id}};
    ASSIGN_OR_RETURN(MidjourneyReply reply, submit_midjourney_json(client, endpoints.action_url, key, body,
                                                                   "submit Midjourney action", "Midjourney action"));
    // Reached only when the service answered; a request that got no answer has already returned
    // its error above.
    return judge_submission(reply, "action", endpoints, key);
}

base::Result<MidjourneySubmitResult> submit_midjourney_modal(const SubmitMidjourneyModalPayload& payload) {
    ASSIGN_OR_RETURN(MidjourneyEndpoints endpoints, midjourney_provider_endpoints(payload.provider_id));
    const std::string key = base::trimmed_copy(payload.api_key);
    if (key.empty()) return base::fail("MJ API key is required");
    const std::string task_id = base::trimmed_copy(payload.task_id);
    if (task_id.empty()) return base::fail("Midjourney task id is required");
    // Members are written in key order: maskBase64, prompt, taskId.
    codec::Json body{{"taskId", task_id}};
    // A blank mask or prompt is treated as absent and its member is left out. A prompt of three
    // spaces and no mask send just the task id.
    if (payload.mask_base64 && !base::is_blank(*payload.mask_base64))
        body["maskBase64"] = base::trimmed_copy(*payload.mask_base64);
    if (payload.prompt && !base::is_blank(*payload.prompt)) body["prompt"] = base::trimmed_copy(*payload.prompt);
    ASSIGN_OR_RETURN(net::HttpClient client, build_midjourney_http_client());
    ASSIGN_OR_RETURN(MidjourneyReply reply, submit_midjourney_json(client, endpoints.modal_url, key, body,
                                                                   "submit Midjourney modal", "Midjourney modal"));
    return judge_submission(reply, "modal", endpoints, key);
}

// Returns the tasks in the order of the ids given, with a repeated id fetched again. The first
// task that cannot be fetched fails the whole query and discards those already read; a failed
// image fetch does not.
base::Result<std::vector<MidjourneyTask>> query_midjourney_tasks(const QueryMidjourneyTasksPayload& payload,
                                                                 std::size_t inline_budget) {
    ASSIGN_OR_RETURN(MidjourneyEndpoints endpoints, midjourney_provider_endpoints(payload.provider_id));
    const std::string key = base::trimmed_copy(payload.api_key);
    if (key.empty()) return base::fail("MJ API key is required");
    std::vector<std::string> ids;
    for (const std::string& entry : payload.task_ids)
        if (std::string id = base::trimmed_copy(entry); !id.empty()) ids.push_back(std::move(id));
    // Nothing to ask for is a success with an empty list. Provider and key are checked first, so a
    // wrong one is reported even then.
    if (ids.empty()) return std::vector<MidjourneyTask>{};
    ASSIGN_OR_RETURN(net::HttpClient client, build_midjourney_http_client());
    std::vector<MidjourneyTask> tasks;
    // One inliner serves all the ids, which is what makes the budget apply to the answer as a
    // whole; one per task would multiply it by the number of ids.
    ImageInliner inliner(client, endpoints, key, inline_budget);
    for (const std::string& id : ids) {
        ASSIGN_OR_RETURN(MidjourneyTask task, fetch_task(client, endpoints, key, id));
        inliner.inline_images(task);
        tasks.push_back(std::move(task));
    }
    return tasks;
}

// The services quote requests back, key and all: no error text that reaches
// the page holds it.
void register_midjourney_commands(ipc::CommandRegistry& registry) {
    // Trimmed in the same way as inside the commands, so the text searched for is the key as it
    // was sent. Surrounding spaces in the payload would otherwise keep it from matching.
    auto key_of = [](const auto& payload) { return base::trimmed_copy(payload.api_key); };
    registry.add("submit_midjourney_imagine", [key_of](SubmitMidjourneyImaginePayload payload) {
        return net::without_key(submit_midjourney_imagine(payload), key_of(payload));
    });
    registry.add("submit_midjourney_action", [key_of](SubmitMidjourneyActionPayload payload) {
        return net::without_key(submit_midjourney_action(payload), key_of(payload));
    });
    registry.add("submit_midjourney_modal", [key_of](SubmitMidjourneyModalPayload payload) {
        return net::without_key(submit_midjourney_modal(payload), key_of(payload));
    });
    // No inline_budget is passed here, so the limit on inlined text is not chosen by the page.
    registry.add("query_midjourney_tasks", [key_of](QueryMidjourneyTasksPayload payload) {
        return net::without_key(query_midjourney_tasks(payload), key_of(payload));
    });
}

}  // namespace quorvane::midjourney
