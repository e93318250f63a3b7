#pragma once
// Comfly's image tasks (a JSON generation or a multipart edit, created with
// "?async=true" and polled until the task reports SUCCESS), its reference
// loader and its chat completions.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ai/ai_error.hpp"
#include "ai/provider.hpp"
#include "ai/providers/async_image/image_task_provider.hpp"
#include "ai/providers/kit/inline_body.hpp"
#include "ai/providers/kit/references.hpp"
#include "base/result.hpp"
#include "codec/json.hpp"
#include "log/targets.hpp"

namespace quorvane::ai::comfly {

inline constexpr std::string_view kComflyLogTarget = log::targets::kAiProvidersComfly;

// The tasks need only what every image-task provider has, so they take the
// base class and never see the provider's own header.
Result<std::string> submit_comfly_image_task(const async_image::ImageTaskProvider& provider,
                                             const GenerateRequestDto& request, std::string_view resolved_model,
                                             bool has_images);
Result<std::string> wait_for_comfly_task(const async_image::ImageTaskProvider& provider, std::string_view task_id);
// One status request of a task, as a job's status query reads it.
Result<ResumableTaskPoll> poll_comfly_task(const async_image::ImageTaskProvider& provider, std::string_view task_id,
                                           const net::CancelToken& cancel);
Result<std::string> run_comfly_chat(const async_image::ImageTaskProvider& provider, const GenerateRequestDto& request,
                                    std::string_view resolved_model);

// "1K", "2K" or "4K" from the size, never for gpt-image-2.
std::optional<std::string> resolve_comfly_image_size_tier(std::string_view model, std::string_view size);
// Upper-cased.
std::optional<std::string> read_comfly_task_status(const codec::Json& answer);
std::optional<std::string> extract_comfly_task_image(const codec::Json& answer);
// The message content (a string or its parts' texts), else "/output_text".
std::optional<std::string> extract_comfly_chat_text(const codec::Json& answer);

[[nodiscard]] base::Result<kit::HeldReference> read_comfly_reference_bytes(std::string_view source);
std::string comfly_file_url_to_path(std::string_view text);

}  // namespace quorvane::ai::comfly
