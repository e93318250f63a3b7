/*
 * Turns the raw bytes of a task answer into a record patch, an artifacts answer into a video
 * address, and an error code into its sentence. The strict readers parse the whole body as JSON
 * and refuse it on the first broken rule, while the id hint walks the text token by token and
 * keeps what it has found when the text breaks off. One id check guards the strict reader, the
 * hint and the URL builder alike, so an id taken from an answer can later be put into a request
 * path. There is no shared mutable state.
 */
#include "video/mvdance/tasks/task_answers.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "base/text.hpp"
#include "codec/codec.hpp"
#include "codec/counted_tree.hpp"
#include "codec/text_reader.hpp"
#include "video/mvdance/client/service_client.hpp"
#include "video/mvdance/client/upstream_error.hpp"

namespace quorvane::video::mvdance {
namespace {

using codec::Json;

// Used by the table below and by `invalid_answer`, so a fresh failure and a later lookup of
// "invalid_response" read the same.
constexpr std::string_view kInvalidTaskAnswer =
    "The video service returned an invalid task response. The original attempt is retained.";

struct RecoverySentence {
    std::string_view code;
    std::string_view sentence;
};

// Searched from the top by exact code. The "submission_unknown" text is the same as
// `kSubmissionUnknownMessage` in submission.hpp but is a separate literal, so a change to one must
// be made in both.
constexpr std::array<RecoverySentence, 10> kRecoverySentences{{
    {"transport_error", "The original task request could not be completed. Resume this task without generating again."},
    {"storage_context_changed",
     "Project storage changed or became unavailable. The task remains saved in its original project."},
    {"download_transport_error", "The video download was interrupted. Resume this download without generating again."},
    {"download_timeout", "Downloading the completed video timed out. Resume this download without generating again."},
    {"download_failed", "Unable to save the completed video. Retry result download without generating again."},
    {"invalid_response", kInvalidTaskAnswer},
    {"generation_failed", "The video service reported that the original task failed."},
    {"submission_unknown",
     "The submission outcome is uncertain. Do not resubmit; verify the original task on the site."},
    {"task_requires_id", "Verify the original submission on the site and link its task ID first."},
    {"credential_mismatch", "Restore the credentials and site used by this saved task."},
}};

struct StateOfStatus {
    std::string_view status;
    std::string_view state;
};

// "completed" leads to the acquiring state, not to a final one, because the service being done
// does not yet mean the result has been fetched.
constexpr std::array<StateOfStatus, 4> kStatesOfStatus{{
    {"queued", local_state::kQueued},
    {"in_progress", local_state::kInProgress},
    {"completed", local_state::kAcquiringResult},
    {"failed", local_state::kFailed},
}};

std::unexpected<MvdanceError> invalid_answer() {
    return std::unexpected(mvdance_error_new("invalid_response", kInvalidTaskAnswer));
}

// Same general sentence for each artifacts fault; only the code tells it apart from a bad task
// answer.
std::unexpected<MvdanceError> invalid_artifacts() {
    return std::unexpected(mvdance_error_new("invalid_artifacts", kMvdanceGeneralFailure));
}

// U+0000..U+001F, U+007F and the C1 controls U+0080..U+009F (C2 80..C2 9F).
bool has_control_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x20 || b == 0x7F) return true;
        // C2 is also the lead byte of harmless characters, so the next byte decides: C2 85 is a
        // control character, C2 A0 (no-break space) passes. A C2 at the very end has no next byte
        // and passes too.
        if (b == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

// The pointer refers into `object` and is good only while that tree lives. Callers check that the
// value is an object first.
const Json* member(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A missing member and one of another type both give null, so callers need a single test for the
// two.
const std::string* string_member(const Json& object, const char* key) {
    const Json* value = member(object, key);
    return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// From 1 to 128 ASCII letters, digits, "_" or "-". The text goes into the record unchanged, so
// this bounds what can be stored there.
bool is_status_text(std::string_view status) {
    if (status.empty() || status.size() > 128) return false;
    for (char c : status) {
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// A well-formed status outside the table, such as "paused", is not an error: the state becomes
// unknown and the patch still carries the service's own word.
std::string_view state_of_status(std::string_view status) {
    for (const auto& row : kStatesOfStatus) {
        if (row.status == status) return row.state;
    }
    return local_state::kUnknown;
}

// A float is not a time here: 1.7e9 may already have lost its last digits.
std::optional<std::int64_t> seconds_as_millis(const Json* value) {
    if (!value || !value->is_number_integer()) return std::nullopt;
    // The largest count of seconds that can be multiplied by 1000 without overflow:
    // 9223372036854775. A usual value such as 1700000000 becomes 1700000000000.
    constexpr auto kMaxSeconds = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1000);
    // The unsigned case comes first because a value above the signed range would not survive being
    // read as a signed number; here it is compared before the cast.
    if (value->is_number_unsigned()) {
        const auto seconds = value->get<std::uint64_t>();
        if (seconds > kMaxSeconds) return std::nullopt;
        return static_cast<std::int64_t>(seconds) * 1000;
    }
    const auto seconds = value->get<std::int64_t>();
    if (seconds < 0) return std::nullopt;
    return seconds * 1000;
}

// Both 0 and 100 are accepted. Anything outside, or not a number, gives no progress at all; it is
// not clamped.
std::optional<double> progress_of(const Json* value) {
    if (!value || !value->is_number()) return std::nullopt;
    const double progress = value->get<double>();
    if (!std::isfinite(progress) || progress < 0 || progress > 100) return std::nullopt;
    return progress;
}

bool is_playable_url(std::string_view text) {
    // Tested on the raw text, because the caller hands on the text as received and not the parsed
    // URL.
    if (has_control_character(text)) return false;
    auto url = net::WebUrl::parse(text);
    if (!url || !url->is_special_http()) return false;
    return url->username().empty() && url->password().empty() && !url->host().empty();
}

}  // namespace

bool validate_mvdance_task_id(std::string_view task_id) {
    // "." and ".." are refused because URL rules treat them as path steps: as the last segment
    // they would address the parent resource instead of a task.
    if (base::is_blank(task_id) || task_id == "." || task_id == "..") return false;
    return task_id.size() <= kMaxServiceTaskIdBytes && !has_control_character(task_id);
}

MvdanceResult<net::WebUrl> build_mvdance_task_url(std::string_view site_root, std::string_view resource,
                                                  std::string_view task_id, std::optional<std::string_view> suffix) {
    if (!validate_mvdance_task_id(task_id))
        return std::unexpected(mvdance_error_new("invalid_task_id", kMvdanceGeneralFailure));
    auto url = net::WebUrl::parse(site_root);
    // Only a URL with a host can take path segments.
    if (!url || url->host().empty())
        return std::unexpected(mvdance_error_new("invalid_base_url", kMvdanceGeneralFailure));
    url->set_path("/");
    for (std::string_view segment : {std::string_view("v1"), resource, task_id}) {
        if (!url->push_path_segment(segment))
            return std::unexpected(mvdance_error_new("invalid_task_id", kMvdanceGeneralFailure));
    }
    if (suffix && !url->push_path_segment(*suffix))
        return std::unexpected(mvdance_error_new("invalid_task_id", kMvdanceGeneralFailure));
    return std::move(*url);
}

// Identity fields (id, object, model, status) are strict and fail the whole answer. Progress and
// the two times are lenient: a bad value only leaves its field empty, except that link checks
// insist on the creation time.
MvdanceResult<TaskRecordPatch> parse_mvdance_task_response(std::string_view body,
                                                           std::optional<std::string_view> expected_task_id,
                                                           std::string_view expected_model, bool link_checks,
                                                           std::string_view api_key, std::int64_t now) {
    auto parsed = codec::parse_json_counted(body);
    if (!parsed || !parsed->is_object()) return invalid_answer();
    const Json& answer = *parsed;

    const std::string* id = string_member(answer, "id");
    if (!id || !validate_mvdance_task_id(*id)) return invalid_answer();
    // Without an expected id, any valid id is taken over into the patch; with one, the match is
    // byte for byte.
    if (expected_task_id && *id != *expected_task_id) return invalid_answer();
    const std::string* object = string_member(answer, "object");
    if (!object || *object != "video") return invalid_answer();
    const Json* model = member(answer, "model");
    // Outside link checks the model may be missing, but a model that is present must match in
    // either case.
    if (link_checks && !model) return invalid_answer();
    if (model && (!model->is_string() || model->get_ref<const std::string&>() != expected_model))
        return invalid_answer();
    const std::string* status = string_member(answer, "status");
    if (!status || !is_status_text(*status)) return invalid_answer();

    TaskRecordPatch patch;
    patch.local_state = std::string(state_of_status(*status));
    patch.task_id = *id;
    patch.upstream_status = *status;
    patch.progress = progress_of(member(answer, "progress"));
    patch.upstream_created_at = seconds_as_millis(member(answer, "created_at"));
    patch.upstream_completed_at = seconds_as_millis(member(answer, "completed_at"));
    if (link_checks) {
        const auto created = patch.upstream_created_at;
        // Worked in milliseconds: with now at 1700000000000, a `created_at` of 1700000300 still
        // passes and 1700000301 does not. Zero is refused too. The saturating sum keeps a huge
        // `now` from overflowing.
        if (!created || *created <= 0 || *created > base::saturating_add<std::int64_t>(now, kLinkCreatedAtSkewMillis))
            return invalid_answer();
    }
    // A failed task is still a successful read: the error travels inside the patch, and the
    // function returns a value.
    if (patch.local_state == local_state::kFailed) {
        patch.last_error =
            TaskError{"generation_failed", sanitize_upstream_error_message(body, api_key), std::nullopt, std::nullopt};
    }
    return patch;
}

MvdanceResult<std::optional<std::string>> parse_mvdance_artifacts_response(std::string_view body,
                                                                           std::string_view task_id) {
    auto parsed = codec::parse_json_counted(body);
    if (!parsed || !parsed->is_object()) return invalid_artifacts();
    // The answer may leave out its task id, but one that is given must be this task's.
    if (const Json* listed = member(*parsed, "task_id")) {
        if (!listed->is_string() || listed->get_ref<const std::string&>() != task_id) return invalid_artifacts();
    }
    const Json* artifacts = member(*parsed, "artifacts");
    if (!artifacts || !artifacts->is_array()) return invalid_artifacts();
    for (const Json& artifact : *artifacts) {
        // Entries that are not objects, not videos or without a string address are passed over, so
        // other kinds of artifact do not spoil the answer.
        if (!artifact.is_object()) continue;
        const std::string* type = string_member(artifact, "type");
        const std::string* content_url = string_member(artifact, "content_url");
        if (!type || *type != "video" || !content_url) continue;
        // The first video with an address decides. If that address is unusable the whole answer
        // fails, and later videos are not tried.
        if (!is_playable_url(*content_url)) return invalid_artifacts();
        return std::optional<std::string>(*content_url);
    }
    // No video is a success with an empty value, so callers must tell it apart from the error.
    return std::optional<std::string>();
}

std::optional<std::string> extract_mvdance_task_id_hint(std::string_view body) {
    codec::TextReader reader(body);
    if (reader.peek() != '{' || !reader.enter()) return std::nullopt;
    std::optional<std::string> hint;
    std::string_view key;
    std::string scratch;
    for (bool first = true;; first = false) {
        // Covers both the end of the object and a fault in the text. For a body cut off as
        // {"id":"t1","status": the first round stores t1, the second fails on the missing value,
        // and t1 is returned.
        if (reader.object_next(first, key, scratch) <= 0 || !reader.object_colon()) return hint;
        // The key's view may point into `scratch`, which the value reader can reuse.
        const bool is_id = key == "id";
        if (is_id && reader.peek() == '"') {
            std::string value;
            if (!reader.read_string(value)) return hint;
            // An invalid later id does not erase an earlier valid one; a valid later id replaces
            // it.
            if (validate_mvdance_task_id(value)) hint = std::move(value);
            continue;
        }
        // Skips nested values whole, so an "id" inside them is never taken, and also an "id" that
        // is not a string.
        if (!reader.skip_value()) return hint;
    }
}

std::string_view mvdance_recovery_sentence(std::string_view code) {
    for (const auto& row : kRecoverySentences) {
        if (row.code == code) return row.sentence;
    }
    return kMvdanceGeneralFailure;
}

// An unlisted code is kept as the error's code; only its sentence falls back to the general one.
MvdanceError mvdance_error_recovery_message(std::string_view code, std::optional<std::uint16_t> status) {
    MvdanceError error = mvdance_error_new(code, mvdance_recovery_sentence(code));
    error.status = status;
    return error;
}

}  // namespace quorvane::video::mvdance
