#pragma once
// Turning one named argument of a call into the C++ value its operation
// takes, or into the argument error the call is answered with. Each C++
// parameter type stands for one kind of the command table.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "base/result.hpp"
#include "codec/codec.hpp"
#include "ipc/channel.hpp"
#include "ipc/command_table.hpp"
#include "shell/invocation.hpp"
#include "shell/shell.hpp"

namespace quorvane::ipc {

// What decoding one argument sees.
struct DecodeContext {
    std::string_view command;
    const shell::Invocation& invocation;
    shell::Shell& shell;
    // The call's responder, for a command that answers later (it takes it);
    // null where the caller waits for the answer itself.
    shell::Responder* responder = nullptr;
};

// "invalid args `key` for command `name`: reason"
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);

namespace detail {

enum class Presence { Present, Missing, Null };

struct Lookup {
    Presence presence;
    const codec::Json* value;  // set when Present
};

// Steps shared by every read kind: a byte body fails, an absent key (or
// arguments that are no object) is Missing, JSON null is Null.
[[nodiscard]] base::Result<Lookup> look_up(const DecodeContext& ctx, std::string_view key);
std::string missing_key(std::string_view command, std::string_view key);

template <class T>
struct IsOptional : std::false_type {};
template <class X>
struct IsOptional<std::optional<X>> : std::true_type {
    using Inner = X;
};

template <class T>
struct IsRecordLike : std::bool_constant<codec::detail::DeclaredRecord<T> || codec::detail::HasCustom<T>> {};

// The table kind a parameter type stands for.
template <class T>
constexpr ArgKind kind_of() {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<U, shell::AppHandle>)
        return ArgKind::App;
    else if constexpr (std::is_same_v<U, std::string>)
        return ArgKind::Text;
    else if constexpr (std::is_same_v<U, std::optional<std::string>>)
        return ArgKind::OptText;
    else if constexpr (std::is_same_v<U, std::uint32_t>)
        return ArgKind::U32;
    else if constexpr (std::is_same_v<U, std::optional<std::uint32_t>>)
        return ArgKind::OptU32;
    else if constexpr (std::is_same_v<U, std::uint64_t>)
        return ArgKind::U64;
    else if constexpr (std::is_same_v<U, std::optional<std::uint64_t>>)
        return ArgKind::OptU64;
    else if constexpr (std::is_same_v<U, std::int64_t>)
        return ArgKind::I64;
    else if constexpr (std::is_same_v<U, std::optional<std::uint16_t>>)
        return ArgKind::OptU16;
    else if constexpr (std::is_same_v<U, bool>)
        return ArgKind::Bool;
    else if constexpr (std::is_same_v<U, std::optional<bool>>)
        return ArgKind::OptBool;
    else if constexpr (std::is_same_v<U, std::vector<std::string>>)
        return ArgKind::Texts;
    else if constexpr (std::is_same_v<U, std::vector<std::uint8_t>>)
        return ArgKind::Bytes;
    else if constexpr (std::is_same_v<U, std::optional<std::vector<double>>>)
        return ArgKind::OptNumbers;
    else if constexpr (std::is_same_v<U, std::optional<codec::Json>>)
        return ArgKind::OptJson;
    else if constexpr (std::is_same_v<U, Channel>)
        return ArgKind::Channel;
    else if constexpr (IsOptional<U>::value) {
        static_assert(IsRecordLike<typename IsOptional<U>::Inner>::value,
                      "an optional parameter must be of a table kind or a declared record");
        return ArgKind::OptRecord;
    } else {
        static_assert(IsRecordLike<U>::value, "a parameter must be of a table kind or a declared record");
        return ArgKind::Record;
    }
}

// The record name a type declares, when it declares one.
template <class T>
std::optional<std::string_view> record_name() {
    using U = std::remove_cvref_t<T>;
    if constexpr (IsOptional<U>::value) {
        return record_name<typename IsOptional<U>::Inner>();
    } else if constexpr (codec::detail::DeclaredRecord<U>) {
        return codec::Declaration<U>::value.name;
    } else {
        return std::nullopt;
    }
}

// The JSON keys of a declared record type (none for other kinds).
template <class T>
std::vector<std::string_view> record_keys() {
    using U = std::remove_cvref_t<T>;
    if constexpr (IsOptional<U>::value) {
        return record_keys<typename IsOptional<U>::Inner>();
    } else if constexpr (codec::detail::DeclaredRecord<U>) {
        const auto& keys = codec::detail::Kind<U>::keys;
        return {keys.begin(), keys.end()};
    } else {
        return {};
    }
}

template <class T>
[[nodiscard]] base::Result<T> read_value(const DecodeContext& ctx, const ArgumentDecl& arg, const codec::Json& value) {
    auto read = codec::from_value<T>(value);
    if (!read) return std::unexpected(invalid_args(arg.key, ctx.command, read.error().text()));
    return std::move(*read);
}

}  // namespace detail

// Decodes the argument `arg` as the parameter type T.
template <class T>
[[nodiscard]] base::Result<std::remove_cvref_t<T>> decode_command_argument(const DecodeContext& ctx,
                                                                           const ArgumentDecl& arg) {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<U, shell::AppHandle>) {
        return shell::AppHandle(ctx.shell, ctx.invocation.window_label);
    } else {
        auto lookup = detail::look_up(ctx, arg.key);
        if (!lookup) return std::unexpected(invalid_args(arg.key, ctx.command, lookup.error()));
        if constexpr (detail::IsOptional<U>::value) {
            if (lookup->presence != detail::Presence::Present) return U{};
            using Inner = typename detail::IsOptional<U>::Inner;
            if constexpr (std::is_same_v<Inner, codec::Json>) {
                return U{*lookup->value};
            } else {
                auto inner = detail::read_value<Inner>(ctx, arg, *lookup->value);
                RETURN_IF_ERROR(inner);
                return U{std::move(*inner)};
            }
        } else {
            if (lookup->presence == detail::Presence::Missing) {
                return std::unexpected(invalid_args(arg.key, ctx.command, detail::missing_key(ctx.command, arg.key)));
            }
            static const codec::Json null_value;
            const codec::Json& value = lookup->value ? *lookup->value : null_value;
            if constexpr (std::is_same_v<U, Channel>) {
                auto text = detail::read_value<std::string>(ctx, arg, value);
                RETURN_IF_ERROR(text);
                auto id = parse_channel_id(*text);
                if (!id) {
                    // The whole error, without the "invalid args" wrapping.
                    return std::unexpected(fmt::format(
                        "invalid channel value `{}`, expected a string in the `__CHANNEL__:ID` format", *text));
                }
                return Channel(ctx.shell, ctx.invocation.window_label, *id);
            } else {
                return detail::read_value<U>(ctx, arg, value);
            }
        }
    }
}

}  // namespace quorvane::ipc
