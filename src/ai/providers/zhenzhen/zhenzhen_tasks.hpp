#pragma once
// Zhenzhen's image tasks (a JSON generation or a multipart edit, created
// with "?async=true" and polled until an image comes back), its reference
// images and its chat route.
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

namespace quorvane::ai::zhenzhen {

inline constexpr std::string_view kZhenzhenLogTarget = log::targets::kAiProvidersZhenzhen;

// The tasks need only what every image-task provider has, so they take the
// base class and never see the provider's own header. Sends the creation
// request; the task id.
Result<std::string> submit_zhenzhen_image_task(const async_image::ImageTaskProvider& provider,
                                               const GenerateRequestDto& request, std::string_view upstream_model,
                                               bool has_images);
// Polls the task until it yields an image (a URL or a PNG data URL).
Result<std::string> wait_for_zhenzhen_task(const async_image::ImageTaskProvider& provider, std::string_view task_id);
// One status request of a task, as a job's status query reads it.
Result<ResumableTaskPoll> poll_zhenzhen_task(const async_image::ImageTaskProvider& provider, std::string_view task_id,
                                             const net::CancelToken& cancel);

// The answer text of a chat completion for a request without size and ratio.
Result<std::string> run_zhenzhen_chat(const async_image::ImageTaskProvider& provider, const GenerateRequestDto& request,
                                      std::string_view upstream_model);

// "1K", "2K" or "4K" from the size, never for gpt-image-2 nor for a
// passed-through name that carries its own "-2k"/"-4k".
std::optional<std::string> resolve_zhenzhen_image_size_tier(std::string_view model, std::string_view size);

std::optional<std::string> extract_zhenzhen_error_message(const codec::Json& answer);
std::optional<std::string> extract_zhenzhen_task_image(const codec::Json& answer);
// Upper-cased.
std::optional<std::string> read_zhenzhen_task_status(const codec::Json& answer);

[[nodiscard]] base::Result<kit::HeldReference> read_zhenzhen_reference_bytes(std::string_view source);
// The same source as a multipart file part: a file is read as the body is sent.
[[nodiscard]] base::Result<kit::ReferencePart> zhenzhen_reference_part(std::string_view source);
std::string zhenzhen_file_url_to_path(std::string_view text);
// "jpg", "png", "webp", "gif", "bmp" or "avif".
std::string zhenzhen_reference_extension(std::string_view source);

}  // namespace quorvane::ai::zhenzhen
