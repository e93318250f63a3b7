#pragma once
// JSON forms of the provider request (snake_case keys, as the page sends it)
// and of the completion status ("reason" left out when absent) and token
// usage (absent counts left out).
#include <array>
#include <string_view>
#include <utility>

#include "ai/provider.hpp"
#include "codec/record.hpp"

namespace quorvane::codec {

template <>
struct Declaration<ai::GenerateRequestDto> {
    static constexpr auto value = record<ai::GenerateRequestDto>(
        "GenerateRequestDto", req("prompt", &ai::GenerateRequestDto::prompt),
        req("model", &ai::GenerateRequestDto::model), req("size", &ai::GenerateRequestDto::size),
        req("aspect_ratio", &ai::GenerateRequestDto::aspect_ratio),
        opt("reference_images", &ai::GenerateRequestDto::reference_images),
        opt("extra_params", &ai::GenerateRequestDto::extra_params));
};

template <>
struct EnumDeclaration<ai::CompletionState> {
    static constexpr std::array<std::pair<ai::CompletionState, std::string_view>, 3> values{{
        {ai::CompletionState::Complete, "complete"},
        {ai::CompletionState::Incomplete, "incomplete"},
        {ai::CompletionState::Unknown, "unknown"},
    }};
};

template <>
struct EnumDeclaration<ai::CompletionReason> {
    static constexpr std::array<std::pair<ai::CompletionReason, std::string_view>, 4> values{{
        {ai::CompletionReason::Length, "length"},
        {ai::CompletionReason::ContentFilter, "content_filter"},
        {ai::CompletionReason::ToolCalls, "tool_calls"},
        {ai::CompletionReason::Other, "other"},
    }};
};

template <>
struct Declaration<ai::CompletionStatus> {
    static constexpr auto value =
        record<ai::CompletionStatus>("CompletionStatus", req("status", &ai::CompletionStatus::status),
                                     opt("reason", &ai::CompletionStatus::reason).omit_if_none());
};

// Only the counts a service reported are written, as full 64-bit integers.
template <>
struct Declaration<ai::TokenUsage> {
    static constexpr auto value =
        record<ai::TokenUsage>("TokenUsage", opt("inputTokens", &ai::TokenUsage::input_tokens).omit_if_none(),
                               opt("outputTokens", &ai::TokenUsage::output_tokens).omit_if_none(),
                               opt("cachedInputTokens", &ai::TokenUsage::cached_input_tokens).omit_if_none(),
                               opt("cacheWriteTokens", &ai::TokenUsage::cache_write_tokens).omit_if_none());
};

}  // namespace quorvane::codec
