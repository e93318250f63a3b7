/*
 * Walks a generic JSON value along a slash-separated pointer and gives back a pointer into that
 * value, or nullptr once a step can't be taken. json_at does the walk one token at a time;
 * json_string_at adds a type test, and first_string_at tries several pointers in turn. Only
 * first_string_at copies its result, so the others are valid no longer than the value they point
 * into.
 */
#include "codec/json_pointer.hpp"

#include <charconv>

#include "base/text.hpp"

namespace quorvane::codec {

namespace {
// Undoes "~1" (slash) and "~0" (tilde) in one reference token.
std::string unescape(std::string_view token) {
    std::string out;
    for (std::size_t i = 0; i < token.size(); ++i) {
        // One pass from left to right, so output is not read again: "~01" gives "~1", not a slash.
        // A "~" before anything else, or at the end, stays as it is.
        if (token[i] == '~' && i + 1 < token.size() && (token[i + 1] == '0' || token[i + 1] == '1')) {
            out += token[i + 1] == '1' ? '/' : '~';
            ++i;
        } else {
            out += token[i];
        }
    }
    return out;
}
}  // namespace

const Json* json_member(const Json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    auto found = value.find(key);
    return found == value.end() ? nullptr : &*found;
}

const Json* json_at(const Json& value, std::string_view pointer) {
    const Json* current = &value;
    if (pointer.empty()) return current;
    if (pointer.front() != '/') return nullptr;
    // Only the first slash goes, so "/" leaves an empty token and looks up the member with the
    // empty key.
    pointer.remove_prefix(1);
    for (;;) {
        std::size_t slash = pointer.find('/');
        std::string token = unescape(pointer.substr(0, slash));
        if (current->is_object()) {
            current = json_member(*current, token);
        } else if (current->is_array()) {
            std::size_t index = 0;
            auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), index);
            // One spelling per index: "0" and "10" pass, "01" and an empty token do not. The test
            // of end refuses "1x", of which from_chars reads just the 1.
            bool canonical = !token.empty() && (token == "0" || token.front() != '0');
            if (ec != std::errc{} || end != token.data() + token.size() || !canonical || index >= current->size())
                return nullptr;
            current = &(*current)[index];
        } else {
            return nullptr;
        }
        if (current == nullptr) return nullptr;
        if (slash == std::string_view::npos) return current;
        pointer.remove_prefix(slash + 1);
    }
}

const std::string* json_string_at(const Json& value, std::string_view pointer) {
    const Json* found = json_at(value, pointer);
    return found != nullptr && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

std::optional<std::string> first_string_at(const Json& value, std::span<const std::string_view> pointers,
                                           StringPick pick) {
    for (std::string_view pointer : pointers) {
        const std::string* text = json_string_at(value, pointer);
        if (text == nullptr) continue;
        if (pick == StringPick::Any) return *text;
        std::string_view trimmed = base::trim_unicode_white_space(*text);
        if (trimmed.empty()) continue;
        return std::string(pick == StringPick::NonBlankTrimmed ? trimmed : std::string_view(*text));
    }
    return std::nullopt;
}

}  // namespace quorvane::codec
