/*
 * Picks texts, integers and URL lists out of JSON whose shape varies between services. The pointer
 * functions walk their list in order and move on when a value is missing or does not convert, so
 * the order of the pointers is their priority. json_scalar_text decides what counts as text for
 * the single lookups, the object search and the lists alike, and a change to it reaches them all.
 */
#include "midjourney/json_readers.hpp"

#include <array>
#include <limits>

#include "base/text.hpp"
#include "codec/codec.hpp"
#include "codec/json_pointer.hpp"

namespace quorvane::midjourney {

namespace {

// The order is the priority within one object: a "url" wins over a "preview_url" beside it.
constexpr std::array<std::string_view, 15> kUrlKeys{
    "url",     "imageUrl",  "image_url",  "src",         "value",        "uri",        "href",       "rawUrl",
    "raw_url", "originUrl", "origin_url", "downloadUrl", "download_url", "previewUrl", "preview_url"};

// Optional sign, then decimal digits only, within the signed 64-bit range.
std::optional<std::int64_t> parse_signed(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // A lone sign ends here, and a second sign fails the digit test below.
    if (text.empty()) return std::nullopt;
    // Accumulated as a negative number so the minimum fits.
    std::int64_t value = 0;
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        // Tests whether the next step would pass the minimum, without overflowing itself. At
        // -922337203685477580 a digit 8 gives the bound -922337203685477580 and is accepted,
        // reaching the minimum exactly; a digit 9 gives -922337203685477579 and is refused.
        if (value < (kMin + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (negative) return value;
    // The minimum has no positive counterpart: "-9223372036854775808" is valid, but the same
    // digits without the minus cannot be negated.
    if (value == kMin) return std::nullopt;
    return -value;
}

std::optional<std::int64_t> integer_of(const codec::Json& value) {
    if (value.is_string()) {
        std::string_view text = base::trim_unicode_white_space(value.get_ref<const std::string&>());
        if (text.empty()) return std::nullopt;
        return parse_signed(text);
    }
    // Has to come before the general integer test, which also holds for unsigned numbers and would
    // skip the range check.
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

}  // namespace

std::optional<std::string> json_scalar_text(const codec::Json& value) {
    std::string text;
    if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
    if (value.is_number())
        text = codec::write_json(value);
    else if (value.is_string())
        text = base::trimmed_copy(value.get_ref<const std::string&>());
    // Covers blank strings as well as null, arrays and objects, which leave the text empty.
    if (text.empty()) return std::nullopt;
    return text;
}

std::optional<std::string> first_text_at_pointers(const codec::Json& value, Pointers pointers) {
    for (std::string_view pointer : pointers) {
        const codec::Json* found = codec::json_at(value, pointer);
        if (found == nullptr) continue;
        if (auto text = json_scalar_text(*found)) return text;
    }
    return std::nullopt;
}

std::optional<std::int64_t> first_integer_at_pointers(const codec::Json& value, Pointers pointers) {
    for (std::string_view pointer : pointers) {
        const codec::Json* found = codec::json_at(value, pointer);
        if (found == nullptr) continue;
        if (auto number = integer_of(*found)) return number;
    }
    return std::nullopt;
}

std::optional<codec::Json> first_value_at_pointers(const codec::Json& value, Pointers pointers) {
    for (std::string_view pointer : pointers)
        if (const codec::Json* found = codec::json_at(value, pointer)) return *found;
    return std::nullopt;
}

std::optional<std::string> url_from_json_object(const codec::Json& object) {
    if (!object.is_object()) return std::nullopt;
    // This object's own members are tried before nested ones: {"a": {"src": "x"}, "href": "y"}
    // gives "y". A listed key that holds an object, as in {"value": {"url": "u"}}, yields no text
    // here and is searched below.
    for (std::string_view key : kUrlKeys) {
        const codec::Json* member = codec::json_member(object, key);
        if (member == nullptr) continue;
        if (auto text = json_scalar_text(*member)) return text;
    }
    // Members are held in byte order of their keys.
    for (const auto& [key, member] : object.items())
        if (member.is_object())
            if (auto text = url_from_json_object(member)) return text;
    return std::nullopt;
}

// Takes one array and does not merge several. If the first pointer finds [null, ""] and the second
// ["a", {"url": "b"}], the result is "a" and "b"; unusable elements are dropped without an error.
std::vector<std::string> collect_url_list_at_pointers(const codec::Json& value, Pointers pointers) {
    for (std::string_view pointer : pointers) {
        const codec::Json* found = codec::json_at(value, pointer);
        if (found == nullptr || !found->is_array() || found->empty()) continue;
        std::vector<std::string> urls;
        for (const codec::Json& element : *found) {
            std::optional<std::string> text;
            if (element.is_boolean() || element.is_number() || element.is_string())
                text = json_scalar_text(element);
            else if (element.is_object())
                text = url_from_json_object(element);
            if (text && !text->empty()) urls.push_back(std::move(*text));
        }
        if (!urls.empty()) return urls;
    }
    return {};
}

}  // namespace quorvane::midjourney
