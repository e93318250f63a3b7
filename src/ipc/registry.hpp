#pragma once
// Where each subsystem registers the operations of its commands:
//
//   registry.add("migrate_storage",
//       [](const shell::AppHandle& app, std::string new_path, bool delete_old)
//           -> base::Result<StorageMigrationResult> { ... });
//
// The name must be in the command table, and the callable's parameters must
// match the table's arguments in order (kind by kind, record types by their
// declared name); otherwise add() throws std::logic_error at start-up.
// The operation returns std::expected<T, E> (T written by the codec, void
// answers null; E a text, or a declared record for the commands whose errors
// are records), or a plain T when it cannot fail.
#include <expected>
#include <functional>
#include <future>
#include <map>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "base/later_answer.hpp"
#include "base/result.hpp"
#include "codec/in_place.hpp"
#include "ipc/command_table.hpp"
#include "ipc/decode.hpp"

namespace quorvane::ipc {

// A registered command: its table entry and how to run it on one call
// (decode every argument in order, call the operation, write the answer).
struct RegisteredCommand {
    const CommandEntry* table_entry;
    std::function<shell::Answer(const DecodeContext&)> run;
    // Per argument, the JSON keys of its declared record (empty for other
    // kinds), for checks over everything the page may hand a command.
    std::vector<std::vector<std::string_view>> record_keys;
};

namespace detail {

template <class F>
struct Signature : Signature<decltype(&std::remove_cvref_t<F>::operator())> {};
template <class R, class... A>
struct Signature<R (*)(A...)> {
    using Result = R;
    using Args = std::tuple<A...>;
};
template <class R, class... A>
struct Signature<R (*)(A...) noexcept> : Signature<R (*)(A...)> {};
template <class R, class... A>
struct Signature<R(A...)> : Signature<R (*)(A...)> {};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...) const> : Signature<R (*)(A...)> {};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...) const noexcept> : Signature<R (*)(A...)> {};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...)> : Signature<R (*)(A...)> {};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...) noexcept> : Signature<R (*)(A...)> {};

template <class T>
struct IsLaterAnswer : std::false_type {};
template <class T>
struct IsLaterAnswer<base::LaterAnswer<T>> : std::true_type {
    using Result = base::Result<T>;
};

template <class T>
struct IsExpected : std::false_type {};
template <class T, class E>
struct IsExpected<std::expected<T, E>> : std::true_type {
    using Value = T;
    using Error = E;
};
template <class T, class E>
struct IsExpected<base::Expected<T, E>> : IsExpected<std::expected<T, E>> {};

// Writes an operation's value as the call's answer, counted by the answer.
template <class V>
shell::Answer encode_value(V&& value) {
    using U = std::remove_cvref_t<V>;
    if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, shell::CountedText>) {
        // A text answer (a data URL of megabytes) is quoted in its own buffer.
        return shell::Answer::quoted(std::forward<V>(value));
    } else if constexpr (std::is_same_v<U, shell::WrittenJson>) {
        return shell::Answer(std::forward<V>(value));
    } else {
        return {true, codec::to_text(value)};
    }
}

// Writes an operation's outcome as the call's answer.
template <class R>
shell::Answer encode_result(R&& result) {
    using U = std::remove_cvref_t<R>;
    if constexpr (IsExpected<U>::value) {
        if (!result) return {false, codec::to_text(result.error())};
        if constexpr (std::is_void_v<typename IsExpected<U>::Value>) {
            return {true, "null"};
        } else {
            return encode_value(std::move(*result));
        }
    } else {
        return encode_value(std::forward<R>(result));
    }
}

// An operation whose work goes on after it returned: the call is answered
// when the work ends, without a thread waiting meanwhile.
template <class T>
shell::Answer answer_later(const base::LaterAnswer<T>& later, const DecodeContext& ctx) {
    if (ctx.responder == nullptr) {
        // A direct call, with no one to answer it later: it waits here.
        std::promise<shell::Answer> answer;
        auto future = answer.get_future();
        later.on_settled([&answer](base::Result<T> result) { answer.set_value(encode_result(std::move(result))); });
        return future.get();
    }
    later.on_settled([responder = std::exchange(*ctx.responder, {})](base::Result<T> result) mutable {
        responder.answer(encode_result(std::move(result)));
    });
    // The call's responder is taken: what is returned here answers nothing.
    return {true, "null"};
}

[[noreturn]] void registration_error(std::string_view command, std::string_view problem);

template <class R>
void check_result_type(const CommandEntry& table_entry) {
    using U = std::remove_cvref_t<R>;
    if constexpr (IsLaterAnswer<U>::value) {
        check_result_type<typename IsLaterAnswer<U>::Result>(table_entry);
    } else if constexpr (IsExpected<U>::value) {
        constexpr bool text_error = std::is_same_v<typename IsExpected<U>::Error, std::string>;
        if (table_entry.structured_error && text_error)
            registration_error(table_entry.name, "its errors must be records");
        if (!table_entry.structured_error && !text_error)
            registration_error(table_entry.name, "its errors must be texts");
    }
}

template <class Args, std::size_t... I>
void check_parameters(const CommandEntry& table_entry, std::index_sequence<I...>) {
    if (sizeof...(I) != table_entry.args.size()) {
        registration_error(table_entry.name,
                           fmt::format("the operation takes {} parameters, the table lists {} arguments", sizeof...(I),
                                       table_entry.args.size()));
    }
    [[maybe_unused]] auto check_one = [&table_entry]<std::size_t N>(std::integral_constant<std::size_t, N>) {
        using Param = std::tuple_element_t<N, Args>;
        const ArgumentDecl& arg = table_entry.args[N];
        constexpr ArgKind kind = kind_of<Param>();
        if (kind != arg.kind) {
            registration_error(table_entry.name, fmt::format("parameter {} is a {}, the table has `{}`: {}", N + 1,
                                                             kind_notation(kind, "record"), arg.key,
                                                             kind_notation(arg.kind, arg.record_type)));
        }
        if (auto name = record_name<Param>(); name && *name != arg.record_type) {
            registration_error(table_entry.name, fmt::format("parameter {} reads {}, the table has `{}`: {}", N + 1,
                                                             *name, arg.key, arg.record_type));
        }
    };
    (check_one(std::integral_constant<std::size_t, I>{}), ...);
}

template <class Args, std::size_t... I>
std::vector<std::vector<std::string_view>> record_keys_of(std::index_sequence<I...>) {
    return {record_keys<std::tuple_element_t<I, Args>>()...};
}

// Decodes the arguments in order, stopping at the first failure, then calls.
template <class Args, class F, std::size_t... I>
shell::Answer call_with_decoded(const F& operation, const CommandEntry& table_entry, const DecodeContext& ctx,
                                std::index_sequence<I...>) {
    std::tuple<std::optional<std::remove_cvref_t<std::tuple_element_t<I, Args>>>...> values;
    std::string error;
    [[maybe_unused]] auto decode_one = [&]<std::size_t N>(std::integral_constant<std::size_t, N>) {
        if (!error.empty()) return;
        auto value = decode_command_argument<std::tuple_element_t<N, Args>>(ctx, table_entry.args[N]);
        if (!value) {
            error = std::move(value.error());
            return;
        }
        std::get<N>(values).emplace(std::move(*value));
    };
    (decode_one(std::integral_constant<std::size_t, I>{}), ...);
    if (!error.empty()) return {false, codec::to_text(error)};
    using R = typename Signature<F>::Result;
    if constexpr (std::is_void_v<R>) {
        operation(std::move(*std::get<I>(values))...);
        return {true, "null"};
    } else if constexpr (IsLaterAnswer<R>::value) {
        return answer_later(operation(std::move(*std::get<I>(values))...), ctx);
    } else {
        return encode_result(operation(std::move(*std::get<I>(values))...));
    }
}

}  // namespace detail

class CommandRegistry {
public:
    CommandRegistry() = default;
    CommandRegistry(const CommandRegistry&) = delete;
    CommandRegistry& operator=(const CommandRegistry&) = delete;

    template <class F>
    void add(std::string_view name, F operation) {
        const CommandEntry* table_entry = find_command(name);
        if (table_entry == nullptr) detail::registration_error(name, "it is not in the command table");
        if (commands_.contains(table_entry->name)) detail::registration_error(name, "it is registered twice");
        using Sig = detail::Signature<F>;
        using Args = typename Sig::Args;
        constexpr auto count = std::tuple_size_v<Args>;
        detail::check_parameters<Args>(*table_entry, std::make_index_sequence<count>{});
        detail::check_result_type<typename Sig::Result>(*table_entry);
        commands_.emplace(table_entry->name,
                          RegisteredCommand{table_entry,
                                            [table_entry, operation = std::move(operation)](const DecodeContext& ctx) {
                                                return detail::call_with_decoded<Args>(
                                                    operation, *table_entry, ctx, std::make_index_sequence<count>{});
                                            },
                                            detail::record_keys_of<Args>(std::make_index_sequence<count>{})});
    }

    // Exact, byte-for-byte lookup; null for names not in the table or whose
    // operation nobody registered.
    const RegisteredCommand* find(std::string_view name) const;
    bool contains(std::string_view name) const { return find(name) != nullptr; }
    std::vector<std::string> registered_names() const;

private:
    std::map<std::string, RegisteredCommand, std::less<>> commands_;
};

}  // namespace quorvane::ipc
