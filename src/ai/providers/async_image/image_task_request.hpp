#pragma once
// What the OpenAI-style image-task services (zhenzhen, comfly) are sent: the
// choice between chat, edit and generation, and the fields of a task request
// (a pixel size and quality word for gpt-image-2, a size tier and ratio word
// for every other model). Pure functions.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/provider.hpp"
#include "codec/record.hpp"
#include "net/http_client.hpp"

namespace quorvane::ai::async_image {

enum class ImageRoute { Chat, Edit, Generation };

// Blank size and blank ratio ask for text whatever the model; otherwise an
// edit when a reference is given, else a generation.
ImageRoute choose_image_route(const GenerateRequestDto& request);
bool has_reference_images(const GenerateRequestDto& request);

// Trimmed and compared without ASCII case with "gpt-image-2".
bool is_gpt_image_2_model(std::string_view model);

struct ImageTaskFields {
    std::string model;
    std::string prompt;
    std::string response_format = "url";
    std::optional<std::string> size;
    std::optional<std::string> image_size;
    std::optional<std::string> aspect_ratio;
    std::optional<std::string> quality;
};

// The fields of one task; `tier` is the provider's size tier (used for
// models outside gpt-image-2 only).
ImageTaskFields image_task_fields(const GenerateRequestDto& request, std::string upstream_model,
                                  std::optional<std::string> tier);

enum class FormOrder { ModelFirst, PromptFirst };
// The text parts of an edit form, the absent fields left out.
std::vector<net::MultipartPart> image_task_form_fields(const ImageTaskFields& fields, FormOrder order);

}  // namespace quorvane::ai::async_image

namespace quorvane::codec {

template <>
struct Declaration<ai::async_image::ImageTaskFields> {
    using T = ai::async_image::ImageTaskFields;
    static constexpr auto value =
        record<T>("ImageTaskRequest", req("model", &T::model), req("prompt", &T::prompt),
                  req("response_format", &T::response_format), opt("size", &T::size).omit_if_none(),
                  opt("image_size", &T::image_size).omit_if_none(),
                  opt("aspect_ratio", &T::aspect_ratio).omit_if_none(), opt("quality", &T::quality).omit_if_none());
};

}  // namespace quorvane::codec
