/*
 * Describes the KIE job service's JSON answers as plain structs, each paired with a Declaration
 * that tells the codec its members. A req member has to be present for the parse to succeed, while
 * an absent opt member leaves its field empty. The reader of an answer therefore still has to
 * check the optional parts itself.
 */
#pragma once
// The KIE job service's answers, read strictly: unknown members skipped at
// every level, repeated ones and wrong types refused, "code" a JSON integer.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codec/record.hpp"

namespace quorvane::ai::kie {

// Presence is all the declaration asks for, so the id may still be blank after a successful parse;
// create_kie_task tests for that.
struct KieCreateTaskData {
    std::string taskId;
};

struct KieCreateTaskResponse {
    std::int64_t code = 0;
    std::optional<std::string> msg;
    std::optional<KieCreateTaskData> data;
};

// A missing state is read as waiting. failMsg matters only beside "fail", resultJson only beside
// "success".
struct KieTaskInfoData {
    std::optional<std::string> state;
    std::optional<std::string> resultJson;  // JSON carried as text; read again by KieTaskResultJson
    std::optional<std::string> failMsg;
};

// The explanation may come under either name; query_kie_task prefers message to msg.
struct KieTaskInfoResponse {
    std::int64_t code = 0;
    std::optional<std::string> msg;
    std::optional<std::string> message;
    std::optional<KieTaskInfoData> data;
};

struct KieTaskResultJson {
    std::optional<std::vector<std::string>> resultUrls;
};

}  // namespace quorvane::ai::kie

namespace quorvane::codec {

template <>
struct Declaration<ai::kie::KieCreateTaskData> {
    using T = ai::kie::KieCreateTaskData;
    static constexpr auto value = record<T>("KieCreateTaskData", req("taskId", &T::taskId));
};

template <>
struct Declaration<ai::kie::KieCreateTaskResponse> {
    using T = ai::kie::KieCreateTaskResponse;
    // An absent data still parses, but a data object without its required taskId fails the whole
    // answer.
    static constexpr auto value =
        record<T>("KieCreateTaskResponse", req("code", &T::code), opt("msg", &T::msg), opt("data", &T::data));
};

template <>
struct Declaration<ai::kie::KieTaskInfoData> {
    using T = ai::kie::KieTaskInfoData;
    static constexpr auto value = record<T>("KieTaskInfoData", opt("state", &T::state),
                                            opt("resultJson", &T::resultJson), opt("failMsg", &T::failMsg));
};

template <>
struct Declaration<ai::kie::KieTaskInfoResponse> {
    using T = ai::kie::KieTaskInfoResponse;
    static constexpr auto value = record<T>("KieTaskInfoResponse", req("code", &T::code), opt("msg", &T::msg),
                                            opt("message", &T::message), opt("data", &T::data));
};

template <>
struct Declaration<ai::kie::KieTaskResultJson> {
    using T = ai::kie::KieTaskResultJson;
    static constexpr auto value = record<T>("KieTaskResultJson", opt("resultUrls", &T::resultUrls));
};

}  // namespace quorvane::codec
