/*
 * Turns RunningHub's JSON answers into submission and poll outcomes and drives a task in two ways.
 * A resumable job calls submit_resumable_task once, keeps the task id and asks for the state
 * through poll_resumable_task. generate does both itself and returns the result URL. Both ways
 * read a task's state through poll_task, so a status word means the same in each.
 */
#include "ai/providers/runninghub/runninghub_provider.hpp"

#include <array>
#include <chrono>

#include "ai/providers/kit/exchange.hpp"
#include "ai/providers/runninghub/runninghub_requests.hpp"
#include "base/text.hpp"
#include "codec/json_pointer.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"

namespace quorvane::ai::runninghub {

namespace {

using State = ResumableTaskPoll::State;

constexpr std::string_view kTarget = log::targets::kAiProvidersRunninghub;
constexpr std::array<std::string_view, 2> kModelIds{"runninghub/rhart-image-n-pro",
                                                    "runninghub/rhart-image-n-g31-flash"};

std::string failure_message(const codec::Json& answer) {
    const std::string* message = codec::json_string_at(answer, "/errorMessage");
    return message ? *message : "Unknown error";
}

}  // namespace

std::optional<std::string> runninghub_result_url(const codec::Json& answer) {
    // Only the first element of a "results" array counts.
    const codec::Json* results = codec::json_member(answer, "results");
    // An empty array is turned away here because the next line indexes element 0 unchecked.
    if (results == nullptr || !results->is_array() || results->empty()) return std::nullopt;
    const std::string* url = codec::json_string_at((*results)[0], "/url");
    if (url == nullptr) return std::nullopt;
    std::string trimmed = base::trimmed_copy(*url);
    // A blank URL counts as no URL, so callers take their missing-result branch instead of passing
    // on an empty string.
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

std::string runninghub_status_word(const codec::Json& answer) {
    const std::string* status = codec::json_string_at(answer, "/status");
    return status ? *status : "UNKNOWN";
}

// SUCCESS with a URL ends the job without a poll. SUCCESS without one falls through to the task
// id: {"status":"SUCCESS","taskId":"42"} becomes submitted "42", and the first poll decides.
Result<ResumableTaskSubmission> read_runninghub_submission(const codec::Json& answer) {
    if (runninghub_status_word(answer) == "SUCCESS")
        if (auto url = runninghub_result_url(answer)) return ResumableTaskSubmission::completed(std::move(*url));
    // The status is not judged here: even a FAILED answer with a task id counts as submitted, and
    // the failure surfaces when the task is polled.
    auto task_id = codec::first_string_at(answer, {"/taskId"});
    if (!task_id)
        return std::unexpected(AiError::provider("RunningHub response missing taskId").answered(kit::kSuccessAnswer));
    return ResumableTaskSubmission::submitted(std::move(*task_id));
}

Result<ResumableTaskPoll> read_runninghub_status(const codec::Json& answer) {
    const std::string status = runninghub_status_word(answer);
    if (status == "SUCCESS") {
        // Unlike at submission, there is no later step that could supply the URL, so its absence
        // is an error.
        auto url = runninghub_result_url(answer);
        if (!url)
            return std::unexpected(
                AiError::provider("RunningHub task succeeded but no result URL").answered(kit::kSuccessAnswer));
        return ResumableTaskPoll{State::Succeeded, std::move(*url), {}};
    }
    // A failed task is a successful poll: the state goes back as a value, with the service's
    // message, while the error channel is kept for answers that could not be used.
    if (status == "FAILED") return ResumableTaskPoll{State::Failed, {}, failure_message(answer)};
    if (status == "QUEUED" || status == "RUNNING") return ResumableTaskPoll{};
    return std::unexpected(AiError::provider("RunningHub unknown status: " + status).answered(kit::kSuccessAnswer));
}

RunningHubProvider::RunningHubProvider(const kit::Sleeper& sleeper)
    : ResumableTaskProvider(kit::provider_client_or_default(), sleeper) {}

// Accepts more than list_models names: any "runninghub/" id passes, and one such as
// "runninghub/other" is sent to the pro endpoint by runninghub_endpoint_for_model.
bool RunningHubProvider::supports_model(std::string_view model) const {
    return model.starts_with("runninghub/") || model == "rhart-image-n-g31-flash" || model == "rhart-image-n-pro";
}

std::vector<std::string> RunningHubProvider::list_models() const {
    return {kModelIds.begin(), kModelIds.end()};
}

Result<ResumableTaskSubmission> RunningHubProvider::submit_resumable_task(GenerateRequestDto request) const {
    auto answer = submit_runninghub_task(client(), api_key(), request);
    RETURN_IF_ERROR(answer);
    return read_runninghub_submission(*answer);
}

// The stored metadata is ignored, since the task id is enough for a query. poll_result_of converts
// the attempt into the plain Result that the interface asks for.
Result<ResumableTaskPoll> RunningHubProvider::poll_resumable_task(std::string task_id, std::optional<codec::Json>,
                                                                  net::CancelToken cancel) const {
    return kit::poll_result_of(poll_task(task_id, cancel));
}

kit::TaskPollAttempt RunningHubProvider::poll_task(std::string_view task_id, const net::CancelToken& cancel) const {
    auto answer = query_runninghub_task(client(), api_key(), task_id, cancel);
    // The query's error is moved on whole, so its mark of whether asking again may help reaches
    // the caller.
    if (!answer) return std::unexpected(std::move(answer.error()));
    log::info(kTarget, "[RunningHub] Task {} status: {}", task_id, runninghub_status_word(*answer));
    return read_runninghub_status(*answer);
}

Result<std::string> RunningHubProvider::generate(GenerateRequestDto request) const {
    // No bound on the number of queries: the wait ends on a final status, an
    // error that is the service's verdict, or the process shutting down (the
    // sleeper's pause is cut short).
    return kit::run_resumable_task(
        *this, std::move(request), kit::PollSettings{kRunningHubPollPause, std::nullopt}, sleeper(), kTarget,
        [&](const ResumableTaskSubmission::Submitted& task) { return poll_task(task.external_task_id, {}); });
}

std::shared_ptr<AiProvider> new_runninghub_provider() {
    return std::make_shared<RunningHubProvider>();
}

}  // namespace quorvane::ai::runninghub
