/*
 * Describes the JSON bodies of the two generation routes. The provider fills the plain structs,
 * and the declarations in the codec namespace tie their members to JSON names, so that
 * codec::to_text can write them.
 */
#pragma once
// The two grsai generation bodies, written member by member in this order.
#include <optional>
#include <string>
#include <vector>

#include "codec/record.hpp"

namespace quorvane::ai::grsai {

struct GrsaiDrawRequest {
    std::string model;
    std::string prompt;
    // Unset means the member is left out of the JSON altogether, not sent as null or empty.
    std::optional<std::string> aspect_ratio;
    std::optional<std::string> image_size;
    std::vector<std::string> urls;
    std::string web_hook;
    // The provider leaves this and cdn at their defaults, so they go out the same in its draw
    // requests.
    bool shut_progress = true;
    std::string cdn = "zh";
};

struct GrsaiGptImageRequest {
    std::string model;
    std::string prompt;
    std::vector<std::string> images;
    // Plain text, not optional: a request without a ratio carries "auto".
    std::string aspect_ratio;
    std::string quality;
    std::string reply_type;
};

}  // namespace quorvane::ai::grsai

namespace quorvane::codec {

template <>
struct Declaration<ai::grsai::GrsaiDrawRequest> {
    using T = ai::grsai::GrsaiDrawRequest;
    static constexpr auto value =
        record<T>("GrsaiDrawRequest", req("model", &T::model), req("prompt", &T::prompt),
                  opt("aspectRatio", &T::aspect_ratio).omit_if_none(), opt("imageSize", &T::image_size).omit_if_none(),
                  req("urls", &T::urls), req("webHook", &T::web_hook), req("shutProgress", &T::shut_progress),
                  req("cdn", &T::cdn));
};

template <>
struct Declaration<ai::grsai::GrsaiGptImageRequest> {
    using T = ai::grsai::GrsaiGptImageRequest;
    static constexpr auto value =
        record<T>("GrsaiGptImageRequest", req("model", &T::model), req("prompt", &T::prompt), req("images", &T::images),
                  req("aspectRatio", &T::aspect_ratio), req("quality", &T::quality), req("replyType", &T::reply_type));
};

}  // namespace quorvane::codec
