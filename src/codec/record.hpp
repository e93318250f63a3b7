#pragma once
// Record declarations: one per record type, next to the type, from which its
// reader and writer follow.
//
//   template <> struct Declaration<storage::StorageConfig> {
//       static constexpr auto value = record<storage::StorageConfig>("StorageConfig",
//           opt("customPath", &storage::StorageConfig::custom_path),
//           dflt("legacyPaths", &storage::StorageConfig::legacy_paths));
//   };
//
// req:       the key must be present (null only for a std::optional member).
// opt:       std::optional member; absent or null = no value; written as null.
// opt_dflt:  a std::optional member that is also defaulted (positional
//            arrays may leave it off the end).
// dflt:      absent = the default: a value-initialised member (member
//            initialisers of the struct do not count), the declared defaults of
//            a nested record, or what the given maker returns; null only for a
//            std::optional member.
// clearable: std::optional<std::optional<X>>; absent = not given (and not
//            written), null = cleared.
#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "codec/kinds.hpp"

namespace quorvane::codec {

enum class Presence : std::uint8_t { Required, Optional, Defaulted, Clearable };

struct NoMaker {};

template <class T, class M, class Maker = NoMaker>
struct Field {
    using Owner = T;
    using Member = M;
    using DefaultMaker = Maker;

    std::string_view key;
    M T::*member;
    Presence presence;
    Maker maker{};
    bool omit_none = false;

    // The writer leaves the key out when the member holds no value.
    constexpr Field omit_if_none() const requires detail::IsOptional<M> {
        Field f = *this;
        f.omit_none = true;
        return f;
    }
    // Whether an absent key (or a short positional array) gives a value.
    constexpr bool defaulted() const { return presence == Presence::Defaulted || presence == Presence::Clearable; }
};

template <class T, class M>
constexpr Field<T, M> req(std::string_view key, M T::*member) {
    return {key, member, Presence::Required};
}

template <class T, class X>
constexpr Field<T, std::optional<X>> opt(std::string_view key, std::optional<X> T::*member) {
    return {key, member, Presence::Optional};
}

template <class T, class M>
constexpr Field<T, M> dflt(std::string_view key, M T::*member) {
    return {key, member, Presence::Defaulted};
}

template <class T, class M, class Maker>
requires std::is_invocable_r_v<M, Maker>
constexpr Field<T, M, Maker> dflt(std::string_view key, M T::*member, Maker maker) {
    return {key, member, Presence::Defaulted, maker};
}

// A defaulted std::optional member: absent, null or a short positional array
// all leave it without a value.
template <class T, class X>
constexpr Field<T, std::optional<X>> opt_dflt(std::string_view key, std::optional<X> T::*member) {
    return {key, member, Presence::Defaulted};
}

template <class T, class X>
constexpr Field<T, std::optional<std::optional<X>>> clearable(std::string_view key,
                                                              std::optional<std::optional<X>> T::*member) {
    return {key, member, Presence::Clearable};
}

template <class T, class... Fields>
struct Record {
    std::string_view name;
    std::tuple<Fields...> fields;
    bool refuses_unknown = false;

    // Unknown keys end the read instead of being skipped.
    constexpr Record closed() const {
        Record r = *this;
        r.refuses_unknown = true;
        return r;
    }
};

template <class T, class... Fields>
requires(std::same_as<typename Fields::Owner, T>&&...) constexpr Record<T, Fields...> record(std::string_view name,
                                                                                             Fields... fields) {
    return Record<T, Fields...>{name, std::tuple<Fields...>{fields...}, false};
}

namespace detail {

std::string invalid_length_message(std::size_t position, std::string_view name, std::size_t count);
std::string unknown_field_message(std::string_view key, std::span<const std::string_view> keys);
std::string struct_text(std::string_view name);

template <class R>
struct RecordFields;
template <class T, class... Fs>
struct RecordFields<Record<T, Fs...>> {
    using type = std::tuple<Fs...>;
};
// The field types of T's declaration (spelt out of the class below to keep
// g++ 12 away from an internal error).
template <class T>
using FieldsOf = typename RecordFields<std::remove_cvref_t<decltype(Declaration<T>::value)>>::type;
template <class T, std::size_t I>
using FieldOf = std::tuple_element_t<I, FieldsOf<T>>;

template <DeclaredRecord T>
struct Kind<T> {
    static constexpr auto& decl = Declaration<T>::value;
    static constexpr std::size_t N = std::tuple_size_v<FieldsOf<T>>;

    template <std::size_t I>
    using FieldAt = FieldOf<T, I>;
    template <std::size_t I>
    using MemberAt = typename FieldOf<T, I>::Member;

    static constexpr std::array<std::string_view, N> keys = []<std::size_t... Is>(std::index_sequence<Is...>) {
        return std::array<std::string_view, N>{std::get<Is>(decl.fields).key...};
    }
    (std::make_index_sequence<N>{});

    static int find(std::string_view key) {
        for (std::size_t i = 0; i < N; ++i) {
            if (keys[i].size() == key.size() && keys[i] == key) return static_cast<int>(i);
        }
        return -1;
    }

    // ---- defaults ----

    template <class M>
    static M default_of() {
        if constexpr (DeclaredRecord<M>) {
            return Kind<M>::defaults();
        } else {
            return M{};
        }
    }

    template <std::size_t I>
    static void settle_absent(T& out) {
        constexpr auto& f = std::get<I>(decl.fields);
        if constexpr (f.presence == Presence::Optional || f.presence == Presence::Clearable) {
            (out.*f.member).reset();
        } else if constexpr (f.presence == Presence::Defaulted) {
            if constexpr (std::is_same_v<typename FieldAt<I>::DefaultMaker, NoMaker>) {
                out.*f.member = default_of<MemberAt<I>>();
            } else {
                out.*f.member = f.maker();
            }
        }
    }

    // The record as an empty object gives it: every field at its default.
    static T defaults() {
        T out{};
        [&]<std::size_t... Is>(std::index_sequence<Is...>) {
            (settle_absent<Is>(out), ...);
        }
        (std::make_index_sequence<N>{});
        return out;
    }

    using Settle = void (*)(T&);
    static constexpr auto settlers = []<std::size_t... Is>(std::index_sequence<Is...>) {
        return std::array<Settle, N>{&settle_absent<Is>...};
    }
    (std::make_index_sequence<N>{});

    static constexpr std::array<Presence, N> presences = []<std::size_t... Is>(std::index_sequence<Is...>) {
        return std::array<Presence, N>{std::get<Is>(decl.fields).presence...};
    }
    (std::make_index_sequence<N>{});

    // After an object: the absent fields in declaration order. Gives the
    // "missing field" text of the first required one, or an empty text.
    static std::string settle_object(const std::array<bool, N>& seen, T& out) {
        for (std::size_t i = 0; i < N; ++i) {
            if (seen[i]) continue;
            if (presences[i] == Presence::Required) return "missing field `" + std::string(keys[i]) + "`";
            settlers[i](out);
        }
        return {};
    }
    // After a positional array that ended before field `from`.
    static std::string settle_array(std::size_t from, T& out) {
        for (std::size_t i = from; i < N; ++i) {
            if (presences[i] != Presence::Defaulted && presences[i] != Presence::Clearable) {
                return invalid_length_message(i, decl.name, N);
            }
            settlers[i](out);
        }
        return {};
    }

    // ---- one field, both sources ----

    template <std::size_t I>
    static bool read_field_value(const Json& v, T& out, CodecError& err) {
        constexpr auto& f = std::get<I>(decl.fields);
        auto& m = out.*f.member;
        if constexpr (f.presence == Presence::Clearable) {
            // Null is a value here: the field is cleared.
            using Inner = typename MemberAt<I>::value_type;
            Inner inner;
            if (!Kind<Inner>::read(v, inner, err)) return false;
            m = std::move(inner);
            return true;
        } else {
            return Kind<MemberAt<I>>::read(v, m, err);
        }
    }
    template <std::size_t I>
    static bool read_field_text(TextReader& r, T& out) {
        constexpr auto& f = std::get<I>(decl.fields);
        auto& m = out.*f.member;
        if constexpr (f.presence == Presence::Clearable) {
            using Inner = typename MemberAt<I>::value_type;
            Inner inner;
            if (!Kind<Inner>::read(r, inner)) return false;
            m = std::move(inner);
            return true;
        } else {
            return Kind<MemberAt<I>>::read(r, m);
        }
    }

    using ValueReader = bool (*)(const Json&, T&, CodecError&);
    using TextFieldReader = bool (*)(TextReader&, T&);
    static constexpr auto value_readers = []<std::size_t... Is>(std::index_sequence<Is...>) {
        return std::array<ValueReader, N>{&read_field_value<Is>...};
    }
    (std::make_index_sequence<N>{});
    static constexpr auto text_readers = []<std::size_t... Is>(std::index_sequence<Is...>) {
        return std::array<TextFieldReader, N>{&read_field_text<Is>...};
    }
    (std::make_index_sequence<N>{});

    // ---- from a generic value ----

    static bool read(const Json& v, T& out, CodecError& err) {
        if (v.is_object()) {
            std::array<bool, N> seen{};
            // The value holds its members in byte order of the keys, so the
            // fault reported is the one at the lowest key.
            for (const auto& [key, member] : v.get_ref<const Json::object_t&>()) {
                const int i = find(key);
                if (i < 0) {
                    if (decl.refuses_unknown) return fail_value(err, unknown_field_message(key, keys));
                    continue;
                }
                seen[static_cast<std::size_t>(i)] = true;
                if (!value_readers[static_cast<std::size_t>(i)](member, out, err)) return false;
            }
            std::string missing = settle_object(seen, out);
            if (!missing.empty()) return fail_value(err, std::move(missing));
            return true;
        }
        if (v.is_array()) {
            const auto& elements = v.get_ref<const Json::array_t&>();
            const std::size_t given = std::min(elements.size(), N);
            for (std::size_t i = 0; i < given; ++i) {
                if (!value_readers[i](elements[i], out, err)) return false;
            }
            std::string short_text = settle_array(given, out);
            if (!short_text.empty()) return fail_value(err, std::move(short_text));
            if (elements.size() > N) {
                return fail_value(
                    err, "invalid length " + std::to_string(elements.size()) + ", expected fewer elements in array");
            }
            return true;
        }
        return invalid_type(err, v, struct_text(decl.name));
    }

    // ---- from a text ----

    static bool read(TextReader& r, T& out) {
        const int c = r.peek();
        if (c == '{') return read_object(r, out);
        if (c == '[') return read_array(r, out);
        return r.invalid_type(struct_text(decl.name));
    }
    static bool read_object(TextReader& r, T& out) {
        if (!r.enter()) return false;
        std::array<bool, N> seen{};
        std::string_view key;
        std::string scratch;
        for (bool first = true;; first = false) {
            const int step = r.object_next(first, key, scratch);
            if (step < 0) return false;
            if (step == 0) break;
            const int i = find(key);
            if (i < 0) {
                if (decl.refuses_unknown) return r.fail(unknown_field_message(key, keys));
                if (!r.object_colon() || !r.skip_value()) return false;
                continue;
            }
            const auto index = static_cast<std::size_t>(i);
            if (seen[index]) return r.fail("duplicate field `" + std::string(key) + "`");
            seen[index] = true;
            if (!r.object_colon() || !text_readers[index](r, out)) return false;
        }
        std::string missing = settle_object(seen, out);
        if (!missing.empty()) return r.fail(missing);
        return true;
    }
    static bool read_array(TextReader& r, T& out) {
        if (!r.enter()) return false;
        for (std::size_t i = 0; i < N; ++i) {
            const int step = r.array_next(i == 0);
            if (step < 0) return false;
            if (step == 0) {
                std::string short_text = settle_array(i, out);
                if (!short_text.empty()) return r.fail(short_text);
                return true;
            }
            if (!text_readers[i](r, out)) return false;
        }
        return r.array_end_of_record();
    }

    // ---- writing ----

    template <std::size_t I>
    static void write_field(Writer& w, const T& v) {
        constexpr auto& f = std::get<I>(decl.fields);
        const auto& m = v.*f.member;
        if constexpr (f.presence == Presence::Clearable) {
            // Not given stays out: written as null it would read back as cleared.
            if (!m) return;
            w.key(f.key);
            Kind<typename MemberAt<I>::value_type>::write(w, *m);
        } else {
            if constexpr (IsOptional<MemberAt<I>>) {
                if (f.omit_none && !m) return;
            }
            w.key(f.key);
            Kind<MemberAt<I>>::write(w, m);
        }
    }
    static void write(Writer& w, const T& v) {
        w.begin_object();
        [&]<std::size_t... Is>(std::index_sequence<Is...>) {
            (write_field<Is>(w, v), ...);
        }
        (std::make_index_sequence<N>{});
        w.end_object();
    }

    template <std::size_t I>
    static void field_to_json(Json::object_t& members, const T& v) {
        constexpr auto& f = std::get<I>(decl.fields);
        const auto& m = v.*f.member;
        if constexpr (f.presence == Presence::Clearable) {
            if (!m) return;
            members.insert_or_assign(std::string(f.key), Kind<typename MemberAt<I>::value_type>::to_json(*m));
        } else {
            if constexpr (IsOptional<MemberAt<I>>) {
                if (f.omit_none && !m) return;
            }
            members.insert_or_assign(std::string(f.key), Kind<MemberAt<I>>::to_json(m));
        }
    }
    static Json to_json(const T& v) {
        Json j = Json::object();
        auto& members = j.get_ref<Json::object_t&>();
        [&]<std::size_t... Is>(std::index_sequence<Is...>) {
            (field_to_json<Is>(members, v), ...);
        }
        (std::make_index_sequence<N>{});
        return j;
    }
};

}  // namespace detail
}  // namespace quorvane::codec
