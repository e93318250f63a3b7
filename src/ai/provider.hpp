#pragma once
// The interface every AI service is reached through, the request it gets and
// what its text generation reports. A provider object is shared by many tasks
// at once: every operation is const; only the API key changes, behind the
// provider's own lock. Operations block the calling worker thread.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ai/ai_error.hpp"
#include "codec/json.hpp"
#include "net/cancel_token.hpp"

namespace quorvane::ai {

struct GenerateRequestDto {
    std::string prompt;
    std::string model;
    std::string size;
    std::string aspect_ratio;
    std::optional<std::vector<std::string>> reference_images;
    std::optional<std::map<std::string, codec::Json>> extra_params;

    // The extra parameter under `key`, or nullptr.
    const codec::Json* extra_param(std::string_view key) const;
};

enum class CompletionState { Complete, Incomplete, Unknown };
enum class CompletionReason { Length, ContentFilter, ToolCalls, Other };

struct CompletionStatus {
    CompletionState status = CompletionState::Unknown;
    std::optional<CompletionReason> reason;

    bool operator==(const CompletionStatus&) const = default;
};

struct TokenUsage {
    std::optional<std::uint64_t> input_tokens;
    std::optional<std::uint64_t> output_tokens;
    std::optional<std::uint64_t> cached_input_tokens;
    std::optional<std::uint64_t> cache_write_tokens;

    bool operator==(const TokenUsage&) const = default;
};

struct TextGenerationOutcome {
    std::string text;
    CompletionStatus completion;
    std::optional<TokenUsage> usage;
};

// What a resumable submission gave: a task still running at the service
// (its id and optional data, which the job stores and hands back to every
// poll), or the result itself when the service finished at once.
struct ResumableTaskSubmission {
    struct Submitted {
        std::string external_task_id;
        std::optional<codec::Json> external_task_meta;
    };
    struct Completed {
        std::string output;
    };
    std::variant<Submitted, Completed> outcome;

    static ResumableTaskSubmission submitted(std::string external_task_id,
                                             std::optional<codec::Json> external_task_meta = std::nullopt) {
        return {Submitted{std::move(external_task_id), std::move(external_task_meta)}};
    }
    static ResumableTaskSubmission completed(std::string output) { return {Completed{std::move(output)}}; }
    bool is_completed() const { return std::holds_alternative<Completed>(outcome); }

    // The running task, or null when the service finished at once.
    Submitted* task() { return std::get_if<Submitted>(&outcome); }
    const Submitted* task() const { return std::get_if<Submitted>(&outcome); }
    // The immediate result, or null for a running task.
    Completed* completion() { return std::get_if<Completed>(&outcome); }
    const Completed* completion() const { return std::get_if<Completed>(&outcome); }
};

struct ResumableTaskPoll {
    enum class State { Running, Succeeded, Failed };
    State state = State::Running;
    std::string output;   // Succeeded: an image URL or data URL
    std::string message;  // Failed: why
};

class AiProvider {
public:
    virtual ~AiProvider() = default;

    virtual std::string_view id() const = 0;
    virtual bool supports_model(std::string_view model) const = 0;
    virtual std::vector<std::string> list_models() const = 0;
    virtual Result<void> set_api_key(std::string key) const = 0;
    virtual bool supports_resumable_tasks() const { return false; }
    virtual bool is_resumable_request(const GenerateRequestDto& /*request*/) const { return false; }
    virtual Result<ResumableTaskSubmission> submit_resumable_task(GenerateRequestDto request) const;
    // `cancel` ends the poll's transfers at once when raised: a caller that
    // gives up on a poll does not leave it running.
    virtual Result<ResumableTaskPoll> poll_resumable_task(std::string task_id, std::optional<codec::Json> metadata,
                                                          net::CancelToken cancel = {}) const;
    virtual Result<std::string> generate(GenerateRequestDto request) const = 0;
    // Whether poll_resumable_task follows a task by its id alone, also one
    // that a job of an earlier version stored while it waited.
    virtual bool polls_task_by_id() const { return supports_resumable_tasks(); }
    // How long after its submission a job may wait for the service's
    // verdict; past it the job is "unknown" (its id kept, asked again on
    // request). None: the job waits as long as the page asks.
    virtual std::optional<std::chrono::milliseconds> job_deadline() const { return std::nullopt; }
    // The pause between two polls of a task that is still running, as the
    // provider's own wait keeps it.
    virtual std::chrono::milliseconds task_poll_pause() const { return std::chrono::milliseconds(2000); }
    virtual Result<TextGenerationOutcome> generate_with_completion_status(
        GenerateRequestDto request, std::optional<std::uint32_t> max_output_tokens) const;
};

}  // namespace quorvane::ai
