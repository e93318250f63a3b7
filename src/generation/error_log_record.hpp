/*
 * Defines the value that travels between the page and the ai_error_logs table, and the codec
 * declaration that ties its members to the page's camelCase keys. A new field has to be added to
 * the struct, the declaration, the table's SQL and column list, the upsert's parameters and
 * assignments, and the row reader.
 */
#pragma once
// One record of the AI error log as the page sends and reads it: a usage-log
// entry, the studio's own failure context and the two time stamps. The store
// keeps what the page sends without interpreting it.
#include <cstdint>
#include <optional>
#include <string>

#include "codec/record.hpp"

namespace quorvane::generation {

// An optional member stands for a column that may be NULL; the others map to NOT NULL columns.
struct ErrorLogItemRecord {
    std::string id;
    std::int64_t user_id = 0;
    // The same 5 stands in the codec declaration and in the table's column default, so the three
    // change together.
    std::int64_t type = 5;
    std::string content;
    std::string username;
    std::string token_name;
    std::string model_name;
    std::int64_t quota = 0;
    std::int64_t prompt_tokens = 0;
    std::int64_t completion_tokens = 0;
    std::int64_t use_time = 0;
    bool is_stream = false;
    std::int64_t channel = 0;
    std::string channel_name;
    std::int64_t token_id = 0;
    std::string group;
    std::string ip;
    std::optional<std::string> request_id;
    std::string other;
    std::optional<std::string> project_id;
    std::optional<std::string> node_id;
    std::string source_type;
    std::string failure_stage;
    std::optional<std::string> provider_id;
    std::optional<std::string> model;
    std::optional<std::string> request_size;
    std::optional<std::string> aspect_ratio;
    std::optional<std::string> job_id;
    std::optional<std::string> external_task_id;
    std::optional<std::string> trace_id;
    std::optional<std::string> category;
    std::optional<std::int64_t> status_code;
    std::string message;
    std::optional<std::string> details;
    std::optional<std::string> context_json;
    // Must be in milliseconds, as expiry compares it with the current time in milliseconds. A
    // present-day time in seconds would look decades old and be removed by the next expiry.
    std::int64_t created_at = 0;
    // Taken from each upsert as sent, even when it is older than the stored one.
    std::int64_t updated_at = 0;

    // Compares every member, the time stamps included.
    friend bool operator==(const ErrorLogItemRecord&, const ErrorLogItemRecord&) = default;
};

}  // namespace quorvane::generation

namespace quorvane::codec {

template <>
struct Declaration<generation::ErrorLogItemRecord> {
    using T = generation::ErrorLogItemRecord;
    // Apart from id, the req entries are the columns the table declares NOT NULL without a
    // default. type passes its own default to match the member's 5.
    static constexpr auto value = record<T>(
        "ErrorLogItemRecord", req("id", &T::id), dflt("userId", &T::user_id),
        dflt("type", &T::type, [] { return std::int64_t{5}; }), dflt("content", &T::content),
        dflt("username", &T::username), dflt("tokenName", &T::token_name), dflt("modelName", &T::model_name),
        dflt("quota", &T::quota), dflt("promptTokens", &T::prompt_tokens),
        dflt("completionTokens", &T::completion_tokens), dflt("useTime", &T::use_time), dflt("isStream", &T::is_stream),
        dflt("channel", &T::channel), dflt("channelName", &T::channel_name), dflt("tokenId", &T::token_id),
        dflt("group", &T::group), dflt("ip", &T::ip), opt("requestId", &T::request_id), dflt("other", &T::other),
        opt("projectId", &T::project_id), opt("nodeId", &T::node_id), req("sourceType", &T::source_type),
        req("failureStage", &T::failure_stage), opt("providerId", &T::provider_id), opt("model", &T::model),
        opt("requestSize", &T::request_size), opt("aspectRatio", &T::aspect_ratio), opt("jobId", &T::job_id),
        opt("externalTaskId", &T::external_task_id), opt("traceId", &T::trace_id), opt("category", &T::category),
        opt("statusCode", &T::status_code), req("message", &T::message), opt("details", &T::details),
        opt("contextJson", &T::context_json), req("createdAt", &T::created_at), req("updatedAt", &T::updated_at));
};

}  // namespace quorvane::codec
