/*
 * Ties the request and answer structs of image and video generation to their JSON keys, through
 * tables of member pointers that the generic codec reads. The submit and generate commands of one
 * medium share a payload, so a key added to it reaches both. Submit answers carry ids, which the
 * query payloads take back in; the image query answer then sorts them into pending, failed and
 * finished. Because payloads may also come as arrays, the order of the entries in a payload table
 * is part of the format.
 */
#pragma once
// JSON forms of the generation payloads and answers. The payload readers
// ignore keys they do not know and also take the positional array form.
#include "codec/record.hpp"
#include "codec/unsigned_size.hpp"
#include "dreamina/generation/references.hpp"
#include "dreamina/generation/results.hpp"
#include "dreamina/generation/submission.hpp"
#include "dreamina/generation/submit_cache_codec.hpp"
#include "dreamina/generation/video_args.hpp"
#include "dreamina/generation/videos.hpp"

namespace quorvane::codec {

template <>
struct Declaration<dreamina::DreaminaReferenceAssetPayload> {
    using R = dreamina::DreaminaReferenceAssetPayload;
    // Both keys are mandatory, but a fileName with nothing usable in it is fine: staging then
    // makes up a name. A dataUrl without a comma makes staging fail.
    static constexpr auto value =
        record<R>("DreaminaReferenceAssetPayload", req("fileName", &R::file_name), req("dataUrl", &R::data_url));
};

template <>
struct Declaration<dreamina::GenerateJimengDreaminaImagesPayload> {
    using R = dreamina::GenerateJimengDreaminaImagesPayload;
    // For the array form, prompt comes first and timeoutMs seventh, so a key put between them
    // shifts the later ones for such senders. When timeoutMs is missing, the generate command
    // waits for kDreaminaImageWaitDefault.
    static constexpr auto value =
        record<R>("GenerateJimengDreaminaImagesPayload", req("prompt", &R::prompt),
                  opt("aspectRatio", &R::aspect_ratio), opt("resolutionType", &R::resolution_type),
                  opt("modelVersion", &R::model_version), opt("referenceImages", &R::reference_images),
                  opt("imageCount", &R::image_count), opt("timeoutMs", &R::timeout_ms));
};

template <>
struct Declaration<dreamina::QueryJimengDreaminaImageResultsPayload> {
    using R = dreamina::QueryJimengDreaminaImageResultsPayload;
    // The query trims these ids and skips blank ones; if none is left, the whole command is
    // refused.
    static constexpr auto value = record<R>("QueryJimengDreaminaImageResultsPayload", req("submitIds", &R::submit_ids));
};

template <>
struct Declaration<dreamina::SubmitJimengDreaminaImagesResponse> {
    using R = dreamina::SubmitJimengDreaminaImagesResponse;
    static constexpr auto value = record<R>("SubmitJimengDreaminaImagesResponse", req("submitIds", &R::submit_ids));
};

template <>
struct Declaration<dreamina::DreaminaImageResultItem> {
    using R = dreamina::DreaminaImageResultItem;
    // The index is the place in the final list across all tasks, counted from 0, not the number of
    // a task. Width and height are left out when the tool's answer has no usable number for them.
    static constexpr auto value =
        record<R>("DreaminaImageResultItem", req("index", &R::index), req("sourceUrl", &R::source_url),
                  opt("width", &R::width), opt("height", &R::height), opt("fileName", &R::file_name));
};

template <>
struct Declaration<dreamina::GenerateJimengDreaminaImagesResponse> {
    using R = dreamina::GenerateJimengDreaminaImagesResponse;
    // submitIds lists the whole submission, including tasks that failed or ran out of time, so the
    // page can still ask for those later.
    static constexpr auto value = record<R>("GenerateJimengDreaminaImagesResponse", req("results", &R::results),
                                            req("submitIds", &R::submit_ids));
};

template <>
struct Declaration<dreamina::QueryJimengDreaminaImageResultsResponse> {
    using R = dreamina::QueryJimengDreaminaImageResultsResponse;
    // submitIds holds the trimmed ids in the order asked. An id in neither the pending nor the
    // failed list has finished, even when it added nothing to results. Each failed id also has one
    // entry in warnings.
    static constexpr auto value =
        record<R>("QueryJimengDreaminaImageResultsResponse", req("submitIds", &R::submit_ids),
                  req("pendingSubmitIds", &R::pending_submit_ids), req("failedSubmitIds", &R::failed_submit_ids),
                  req("results", &R::results), req("warnings", &R::warnings));
};

template <>
struct Declaration<dreamina::GenerateJimengDreaminaVideosPayload> {
    using R = dreamina::GenerateJimengDreaminaVideosPayload;
    // The reference lists for images, videos and audio are separate keys, so the kind of a file is
    // known from its list and not from its MIME type.
    static constexpr auto value =
        record<R>("GenerateJimengDreaminaVideosPayload", req("prompt", &R::prompt), opt("trackingId", &R::tracking_id),
                  opt("referenceMode", &R::reference_mode), opt("aspectRatio", &R::aspect_ratio),
                  opt("durationSeconds", &R::duration_seconds), opt("videoResolution", &R::video_resolution),
                  opt("modelVersion", &R::model_version), opt("referenceImages", &R::reference_images),
                  opt("referenceVideos", &R::reference_videos), opt("referenceAudios", &R::reference_audios),
                  opt("timeoutMs", &R::timeout_ms));
};

template <>
struct Declaration<dreamina::QueryJimengDreaminaVideoResultPayload> {
    using R = dreamina::QueryJimengDreaminaVideoResultPayload;
    // Takes one id, unlike the image query, which takes a list.
    static constexpr auto value = record<R>("QueryJimengDreaminaVideoResultPayload", req("submitId", &R::submit_id));
};

template <>
struct Declaration<dreamina::DreaminaVideoResultItem> {
    using R = dreamina::DreaminaVideoResultItem;
    // An image item with an optional durationSeconds added.
    static constexpr auto value = record<R>(
        "DreaminaVideoResultItem", req("index", &R::index), req("sourceUrl", &R::source_url), opt("width", &R::width),
        opt("height", &R::height), opt("durationSeconds", &R::duration_seconds), opt("fileName", &R::file_name));
};

template <>
struct Declaration<dreamina::GenerateJimengDreaminaVideosResponse> {
    using R = dreamina::GenerateJimengDreaminaVideosResponse;
    static constexpr auto value =
        record<R>("GenerateJimengDreaminaVideosResponse", req("results", &R::results), req("submitId", &R::submit_id));
};

template <>
struct Declaration<dreamina::SubmitJimengDreaminaVideosResponse> {
    using R = dreamina::SubmitJimengDreaminaVideosResponse;
    static constexpr auto value = record<R>("SubmitJimengDreaminaVideosResponse", req("submitId", &R::submit_id));
};

template <>
struct Declaration<dreamina::QueryJimengDreaminaVideoResultResponse> {
    using R = dreamina::QueryJimengDreaminaVideoResultResponse;
    // The optional failureMessage leaves room to report a failed task inside a normal answer, next
    // to the status, instead of as an error of the command.
    static constexpr auto value =
        record<R>("QueryJimengDreaminaVideoResultResponse", req("submitId", &R::submit_id), req("pending", &R::pending),
                  req("status", &R::status), req("results", &R::results), req("warnings", &R::warnings),
                  opt("failureMessage", &R::failure_message));
};

}  // namespace quorvane::codec
