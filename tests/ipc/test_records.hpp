/*
 * Supplies plain structs, each with a codec::Declaration specialisation that ties camelCase wire
 * keys to members through member pointers. In these declarations a req key goes with a plain
 * member and an opt key with a std::optional one, so a change to a member's type has to be matched
 * in its declaration. The specialisations must be visible before any code instantiates the codec
 * for the type; keeping them in the header with the structs ensures that.
 */
#pragma once
// Record types standing in for other subsystems' payloads, under the names
// the command table gives them.
#include <optional>
#include <string>

#include "codec/codec.hpp"

namespace quorvane::ipc::testing {

struct TrimPayload {
    std::string source;
    std::string media_type;
    double start_time = 0;
    double end_time = 0;
    std::optional<std::string> output_file_stem;
};

struct MediaContext {
    std::optional<std::string> project_id;
    std::optional<std::string> project_name;
    std::optional<std::string> media_type;
    std::optional<std::string> role;
};

struct TextRequest {
    std::string prompt;
};

// The error record of the video-task commands.
struct TaskError {
    std::string code;
    std::string message;
};

}  // namespace quorvane::ipc::testing

namespace quorvane::codec {

template <>
struct Declaration<ipc::testing::TrimPayload> {
    using T = ipc::testing::TrimPayload;
    // The codec knows this record as TrimMediaSourcePayload, not by the C++ struct's name, so
    // renaming the struct leaves that name unchanged.
    static constexpr auto value = record<T>("TrimMediaSourcePayload", req("source", &T::source),
                                            req("mediaType", &T::media_type), req("startTime", &T::start_time),
                                            req("endTime", &T::end_time), opt("outputFileStem", &T::output_file_stem));
};

template <>
struct Declaration<ipc::testing::MediaContext> {
    using T = ipc::testing::MediaContext;
    static constexpr auto value =
        record<T>("MediaPersistContext", opt("projectId", &T::project_id), opt("projectName", &T::project_name),
                  opt("mediaType", &T::media_type), opt("role", &T::role));
};

template <>
struct Declaration<ipc::testing::TextRequest> {
    using T = ipc::testing::TextRequest;
    static constexpr auto value = record<T>("TextGenerationRequestDto", req("prompt", &T::prompt));
};

template <>
struct Declaration<ipc::testing::TaskError> {
    using T = ipc::testing::TaskError;
    static constexpr auto value = record<T>("MvdanceError", req("code", &T::code), req("message", &T::message));
};

}  // namespace quorvane::codec
