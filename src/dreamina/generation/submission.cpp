/*
 * Turns an image request into tool command lines, runs the tool once per wanted image and gathers
 * the submit ids it answers. submit_dreamina_image_tasks drives the flow: it checks the prompt,
 * creates a request folder with a fresh UUID, stages the reference images there, builds one
 * argument list and submits it again and again. Each answer goes through read_dreamina_submit_id,
 * which gives either an id fit to name a folder or an error text. Once a task has been accepted,
 * later failures carry the ids gathered so far. Option values the tables do not know are dropped
 * instead of failing the request.
 */
#include "dreamina/generation/submission.hpp"

#include <algorithm>
#include <array>

#include "base/file_name.hpp"
#include "base/os_error.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "codec/value.hpp"
#include "dreamina/run/answers.hpp"
#include "dreamina/run/runner.hpp"
#include "dreamina/runtime/layout.hpp"
#include "dreamina/runtime/tools.hpp"
#include "file/file_ops.hpp"
#include "file/file_system.hpp"

namespace quorvane::dreamina {
namespace {

namespace fs = std::filesystem;

// Values are sent to the tool as spelled here, whatever case the request used.
constexpr std::array<std::string_view, 8> kRatios{"21:9", "16:9", "3:2", "4:3", "1:1", "3:4", "2:3", "9:16"};
constexpr std::array<std::string_view, 8> kText2ImageModels{"3.0", "3.1", "4.0", "4.1", "4.5", "4.6", "5.0", "lab"};
// Lacks "3.0" and "3.1" from the text table, so a request for "3.0" with reference images goes out
// without --model_version.
constexpr std::array<std::string_view, 6> kImage2ImageModels{"4.0", "4.1", "4.5", "4.6", "5.0", "lab"};
constexpr std::array<std::string_view, 3> kResolutionClasses{"1k", "2k", "4k"};
constexpr std::size_t kMaxImageTasks = 4;

// Gives null alike for an answer that is no object, a missing key and a value that is not a
// string, so callers may use get_ref on a non-null result. The pointer refers into `answer` and
// lives no longer than it.
const codec::Json* string_member(const codec::Json& answer, std::string_view key) {
    if (!answer.is_object()) return nullptr;
    auto found = answer.find(key);
    if (found == answer.end() || !found->is_string()) return nullptr;
    return &*found;
}

// None for text outside the three classes, which leaves the flag out. " 1K " becomes "1k" for
// text2image.
std::optional<std::string> image_resolution(const std::optional<std::string>& text, bool image2image) {
    if (!text) return std::nullopt;
    const std::string lowered = base::ascii_lower(base::trim_unicode_white_space(*text));
    if (lowered.size() != 2 || std::ranges::find(kResolutionClasses, lowered) == kResolutionClasses.end()) {
        return std::nullopt;
    }
    // With reference images the smallest class sent is "2k", so a request for "1k" is raised, not
    // dropped.
    if (image2image && lowered == "1k") return "2k";
    return lowered;
}

}  // namespace

// Only bounds the length. Whether the id may name a folder at all is settled earlier, when
// read_dreamina_submit_id accepts it.
std::string dreamina_submit_folder_name(std::string_view id) {
    return base::bounded_name_part(id, base::kMaxFileNameBytes);
}

bool is_safe_dreamina_submit_id(std::string_view id) {
    // ".." is refused anywhere, so "a..b" fails as well as "..", while "a.b" passes.
    if (id.empty() || id == "." || id.find("..") != std::string_view::npos) return false;
    return std::ranges::none_of(id, [](char c) {
        // Where char is signed, bytes of a non-ASCII character are negative and would count as
        // below 0x20. The cast keeps them allowed.
        const auto byte = static_cast<unsigned char>(c);
        return c == '/' || c == '\\' || c == ':' || byte < 0x20 || byte == 0x7F;
    });
}

std::string with_submitted_tasks(std::string failure, std::span<const std::string> submitted) {
    if (submitted.empty()) return failure;
    failure += "\n\nAlready submitted Dreamina tasks: ";
    for (std::size_t i = 0; i < submitted.size(); ++i) {
        if (i > 0) failure += ", ";
        failure += submitted[i];
    }
    return failure;
}

// Compares without regard to ASCII case or outer white space and returns the table's own spelling:
// " LAB " gives "lab". Missing, blank and unknown text all give none, which callers take as "leave
// the flag out".
std::optional<std::string> match_allowed_cli_value(const std::optional<std::string>& text,
                                                   std::span<const std::string_view> allowed) {
    if (!text) return std::nullopt;
    const std::string lowered = base::ascii_lower(base::trim_unicode_white_space(*text));
    if (lowered.empty()) return std::nullopt;
    for (std::string_view value : allowed) {
        if (base::ascii_lower(value) == lowered) return std::string(value);
    }
    return std::nullopt;
}

std::vector<std::string> build_dreamina_image_args(const GenerateJimengDreaminaImagesPayload& payload,
                                                   std::span<const fs::path> staged) {
    // Staged files alone choose the mode, and with it the model table and the lowest resolution.
    const bool image2image = !staged.empty();
    std::vector<std::string> args{image2image ? "image2image" : "text2image"};
    for (const fs::path& path : staged) {
        // The flag is repeated before each path, in the order of the staged files.
        args.push_back("--images");
        args.push_back(to_forward_slash_path(path));
    }
    args.push_back("--prompt");
    args.push_back(base::trimmed_copy(payload.prompt));
    if (auto ratio = match_allowed_cli_value(payload.aspect_ratio, kRatios)) {
        args.push_back("--ratio");
        args.push_back(*ratio);
    }
    if (auto resolution = image_resolution(payload.resolution_type, image2image)) {
        args.push_back("--resolution_type");
        args.push_back(*resolution);
    }
    const std::span<const std::string_view> models =
        image2image ? std::span<const std::string_view>(kImage2ImageModels) : kText2ImageModels;
    if (auto model = match_allowed_cli_value(payload.model_version, models)) {
        args.push_back("--model_version");
        args.push_back(*model);
    }
    args.push_back("--poll");
    args.push_back("0");
    return args;
}

// Looks at the answer in a fixed order: a fail_reason that is not blank wins even when an id is
// present, then the id is checked, and only then gen_status. An id refused as a folder name ends
// in the same error as a missing one, with the whole answer in the text.
base::Result<std::string> read_dreamina_submit_id(const codec::Json& answer) {
    if (const codec::Json* reason = string_member(answer, "fail_reason")) {
        if (auto text = base::trimmed_or_none(reason->get_ref<const std::string&>())) return std::unexpected(*text);
    }
    if (const codec::Json* id = string_member(answer, "submit_id")) {
        auto text = base::trimmed_or_none(id->get_ref<const std::string&>());
        // An id becomes a folder name: one that could leave its folder is no id.
        if (text && is_safe_dreamina_submit_id(*text)) {
            // A task can have an id and still have failed at once. Returning the id here would
            // have callers wait for a task that is already over.
            const codec::Json* status = string_member(answer, "gen_status");
            if (status && base::iequals_ascii(status->get_ref<const std::string&>(), "fail")) {
                return std::unexpected("Dreamina generation task failed: " + codec::write_json(answer));
            }
            return std::move(*text);
        }
    }
    return std::unexpected("Dreamina generation response did not include submit_id: " + codec::write_json(answer));
}

base::Result<std::string> submit_dreamina_generation(const DreaminaContext& context, const fs::path& workspace,
                                                     std::span<const std::string> args) {
    ASSIGN_OR_RETURN(const DreaminaToolPaths tools, locate_dreamina_tools(context));
    ASSIGN_OR_RETURN(const codec::Json answer, run_dreamina_submit_command(context, workspace, args, tools));
    return read_dreamina_submit_id(answer);
}

// Everything that can fail before the first submission comes first, so those errors need no list
// of accepted tasks.
base::Result<DreaminaImageSubmission> submit_dreamina_image_tasks(const DreaminaContext& context,
                                                                  const GenerateJimengDreaminaImagesPayload& payload) {
    if (base::is_blank(payload.prompt)) {
        return std::unexpected(std::string("Prompt is required for Dreamina image generation."));
    }
    ASSIGN_OR_RETURN(const fs::path workspace, dreamina_workspace_dir(context));
    ASSIGN_OR_RETURN(const fs::path runtime, dreamina_runtime_dir(context));
    const fs::path request = runtime / "image" / base::new_uuid_v4();
    std::error_code error;
    file::create_directories(request, error);
    if (error) {
        return std::unexpected("failed to create Dreamina image request dir: " + base::os_error_text(error));
    }
    ASSIGN_OR_RETURN(
        const auto staged,
        stage_dreamina_reference_inputs(request, "images",
                                        payload.reference_images.value_or(std::vector<DreaminaReferenceAssetPayload>{}),
                                        "jimeng-image"));
    const std::vector<std::string> args = build_dreamina_image_args(payload, staged);
    // A missing or zero count gives 1 and a count of 9 gives 4. The clamp works on 64 bits, before
    // the value is narrowed to size_t.
    const std::size_t count =
        std::clamp<std::uint64_t>(payload.image_count ? payload.image_count->value : 1, 1, kMaxImageTasks);

    DreaminaImageSubmission submission{workspace, {}, {}};
    for (std::size_t index = 0; index < count; ++index) {
        // The same arguments are sent each time, so `count` runs give `count` separate tasks.
        auto id = submit_dreamina_generation(context, workspace, args);
        if (!id) return std::unexpected(with_submitted_tasks(std::move(id.error()), submission.submit_ids));
        // Recorded before the folder is created: if that step fails, the error must already name
        // this task, which the tool has accepted.
        submission.submit_ids.push_back(*id);
        const fs::path download = request / "downloads" / dreamina_submit_folder_name(*id);
        file::create_directories(download, error);
        if (error) {
            return std::unexpected(with_submitted_tasks(
                "failed to create Dreamina image download dir: " + base::os_error_text(error), submission.submit_ids));
        }
        // `index` keeps the order of submission, so files that arrive later can be sorted by task.
        submission.tasks.push_back({*id, download, index});
    }
    return submission;
}

}  // namespace quorvane::dreamina
