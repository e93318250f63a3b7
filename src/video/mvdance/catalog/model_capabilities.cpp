/*
 * Turns what the service reports about a model, or what the built-in catalog says, into checked
 * records and the compact rules a reference file is held to. Reported JSON is decoded and then
 * tested by is_valid_capability; normalize_mvdance_capability replaces a failure with a status
 * object, while parse_mvdance_capability returns it as an error. Pricing has its own path, which
 * yields a fallback entry in place of an error. Rules are built from the catalog or from a checked
 * capability, and the two check functions at the end apply them to a media kind and a byte length.
 */
#include "video/mvdance/catalog/model_capabilities.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "base/result.hpp"
#include "base/text.hpp"
#include "codec/codec.hpp"
#include "video/mvdance/catalog/capability_catalog.hpp"

namespace quorvane::video::mvdance {
namespace {

using codec::Json;

// Above 2^53 a double, the number type of JavaScript, can no longer hold every integer exactly, so
// reported limits must stay below it.
constexpr std::uint64_t kTwoPow53 = std::uint64_t{1} << 53;
// 20 * 1024 * 1024, or 20 MiB.
constexpr std::uint64_t kLegacyMaxFileBytes = 20'971'520;
// 95 * 1024 * 1024, or 95 MiB; a larger limit reported by the service is cut down to this.
constexpr std::uint64_t kDiscoveredMaxFileBytes = 99'614'720;

// Two spellings of one format share a bit, as jpg and jpeg do. A new bit must lie inside the
// header's mask for its kind (images 1 to 8, audio 16 to 512, video 1024 to 4096), or
// summarize_mvdance_request_media will mask it away.
constexpr std::array<std::pair<std::string_view, std::uint16_t>, 14> kFormatBits{{
    {"png", 1},
    {"jpg", 2},
    {"jpeg", 2},
    {"webp", 4},
    {"bmp", 8},
    {"mp3", 16},
    {"wav", 32},
    {"m4a", 64},
    {"aac", 128},
    {"ogg", 256},
    {"flac", 512},
    {"mp4", 1024},
    {"webm", 2048},
    {"mov", 4096},
}};

bool is_hex_version(std::string_view v) {
    return v.size() == 64 && std::all_of(v.begin(), v.end(), [](char c) {
               return base::is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// 1..max characters of letters, digits, "_" and "-".
bool is_name_token(std::string_view v, std::size_t max) {
    return !v.empty() && v.size() <= max && std::all_of(v.begin(), v.end(), [](char c) {
        return base::is_ascii_alphanumeric(c) || c == '_' || c == '-';
    });
}

// Splits at the first colon, so a second one lands in the right part and fails the digit test:
// "16:9" passes, while "16:", "1:2:3" and "12345:1" do not.
bool is_aspect_ratio(std::string_view v) {
    const std::size_t colon = v.find(':');
    if (colon == std::string_view::npos) return false;
    const auto digits = [](std::string_view part) {
        return !part.empty() && part.size() <= 4 && std::all_of(part.begin(), part.end(), base::is_ascii_digit);
    };
    return digits(v.substr(0, colon)) && digits(v.substr(colon + 1));
}

// The set insert reports a repeat, so {5, 10, 5} fails at its third entry. An empty list is
// refused too.
template <class T, class Check>
bool is_unique_list(const std::vector<T>& values, std::size_t max_entries, Check check) {
    if (values.empty() || values.size() > max_entries) return false;
    std::set<T> seen;
    return std::all_of(values.begin(), values.end(), [&](const T& v) { return check(v) && seen.insert(v).second; });
}

bool contains(const auto& values, const auto& v) {
    return std::find(values.begin(), values.end(), v) != values.end();
}

bool is_valid_capability(const Capability& c) {
    if (c.schema_version != 1 || c.status != "available" || !is_hex_version(c.version)) return false;
    if (!is_unique_list(c.seconds, 3600, [](std::uint32_t s) { return s >= 1 && s <= 86400; })) return false;
    if (!is_unique_list(c.aspect_ratios, 128, [](const std::string& r) { return is_aspect_ratio(r); })) return false;
    if (!is_unique_list(c.resolutions, 128, [](const std::string& r) { return is_name_token(r, 32); })) return false;
    // Each default must be among the values offered: seconds {5, 10} with a default of 8 refuses
    // the whole capability.
    if (!contains(c.seconds, c.defaults.seconds) || !contains(c.aspect_ratios, c.defaults.aspect_ratio) ||
        !contains(c.resolutions, c.defaults.resolution))
        return false;
    if (c.defaults.face && !c.supports.face) return false;
    const auto& l = c.limits;
    // A zero maximum would leave no acceptable file, because check_mvdance_media_size also refuses
    // empty ones. The counts below may be zero, which means the kind is not taken.
    if (l.file_bytes == 0) return false;
    for (std::uint64_t v : {l.images, l.videos, l.audios, l.total, l.file_bytes}) {
        if (v >= kTwoPow53) return false;
    }
    if (c.input_requirement != "image_or_video") return false;
    const auto format_token = [](const std::string& t) {
        return !t.empty() && t.size() <= 12 && std::all_of(t.begin(), t.end(), [](char ch) {
            return base::is_ascii_digit(ch) || (ch >= 'a' && ch <= 'z');
        });
    };
    for (const auto& [list, count] : {std::pair{&c.formats.images, l.images}, std::pair{&c.formats.videos, l.videos},
                                      std::pair{&c.formats.audios, l.audios}}) {
        // A missing format list is accepted only with a count of zero. A list that is present must
        // be well formed even when its count is zero.
        if (!*list) {
            if (count != 0) return false;
            continue;
        }
        if (!is_unique_list(**list, 128, format_token)) return false;
    }
    return true;
}

// A value that is no object and an absent key both give null, so callers test one pointer. It
// points into the object and must not outlive it.
const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

bool is_string_equal(const Json* v, std::string_view text) {
    return v && v->is_string() && v->get_ref<const std::string&>() == text;
}

// Called once parse_mvdance_capability has refused the value, so it reads the raw members one by
// one and assumes nothing about their types.
Json capability_status_object(const Json& value) {
    const Json* version = member(value, "version");
    const bool version_ok = version && version->is_string() && is_hex_version(version->get_ref<const std::string&>());
    const Json* schema = member(value, "schema_version");
    const bool schema_integer = schema && (schema->is_number_unsigned() || schema->is_number_integer());
    const bool schema_is_one = schema_integer && schema->is_number_unsigned() && schema->get<std::uint64_t>() == 1;
    const Json* status = member(value, "status");
    const bool conditional = schema_is_one && version_ok && is_string_equal(status, "conditional");
    std::string_view reason;
    // A foreign schema is reported first, whatever the other members hold. An absent schema does
    // not count as foreign; it falls through and ends as "invalid" or "unavailable".
    if (schema && !schema_is_one) {
        reason = "unsupported_schema";
    } else if (!version_ok) {
        reason = "invalid";
    } else if (conditional) {
        reason = "conditional";
    } else {
        // A status of "available" also ends as "invalid" here, since the record claiming it has
        // already failed the full check.
        reason = is_string_equal(status, "unavailable") ? "unavailable" : "invalid";
    }
    // The schema number is that of this status object, not the reported one, and an unusable
    // version becomes an empty string.
    return Json{{"reason", reason},
                {"schema_version", 1},
                {"status", conditional ? "conditional" : "unavailable"},
                {"version", version_ok ? version->get<std::string>() : std::string()}};
}

// Digits with at most one "." that has digits on both sides.
bool is_price_text(std::string_view v) {
    // Prices stay text, so no digit is lost to rounding: "0.10" is kept as written, while ".5",
    // "1.", "-1" and "1e3" are refused.
    if (v.empty() || v.size() > 128) return false;
    const std::size_t dot = v.find('.');
    const auto digits = [](std::string_view part) {
        return !part.empty() && std::all_of(part.begin(), part.end(), base::is_ascii_digit);
    };
    if (dot == std::string_view::npos) return digits(v);
    return digits(v.substr(0, dot)) && digits(v.substr(dot + 1));
}

MvdanceModelPricing pricing_fallback() {
    return {"unavailable", {}, {}, {}, {}, {}, "pricing_unavailable"};
}

// The values follow the member order of MvdanceMediaRules: any format, 20 MiB, images yes, mp3
// only, videos no, audio yes. Reordering the struct's flags would silently change their meaning.
MvdanceMediaRules legacy_rules() {
    return {std::nullopt, kLegacyMaxFileBytes, true, true, false, true};
}

}  // namespace

MvdanceError capabilities_unavailable_error() {
    return mvdance_error_new("capabilities_unavailable", kCapabilitiesUnavailableMessage);
}

std::uint16_t mvdance_media_format_of(std::string_view token) {
    for (const auto& [name, bit] : kFormatBits) {
        if (name == token) return bit;
    }
    return 0;
}

// A decoding failure and a broken rule give the same error, so callers cannot tell them apart.
MvdanceResult<Capability> parse_mvdance_capability(const Json& value) {
    auto capability = decode_capability_value(value);
    if (!capability || !is_valid_capability(*capability)) return std::unexpected(capabilities_unavailable_error());
    return std::move(*capability);
}

Json normalize_mvdance_capability(const Json& value) {
    auto capability = parse_mvdance_capability(value);
    if (!capability) return capability_status_object(value);
    // The generic value keeps its members in byte order at every level.
    return codec::to_value(*capability);
}

MvdanceModelPricing normalize_mvdance_pricing(const Json& value) {
    if (!value.is_object()) return pricing_fallback();
    const Json* status = member(value, "status");
    if (!status || !status->is_string()) return pricing_fallback();
    const std::string& status_text = status->get_ref<const std::string&>();
    if (status_text != "available" && status_text != "conditional" && status_text != "unavailable")
        return pricing_fallback();
    MvdanceModelPricing pricing;
    pricing.status = status_text;
    if (is_string_equal(member(value, "currency"), "site_credit")) pricing.currency = "site_credit";
    if (const Json* g = member(value, "group_adjusted"); g && g->is_boolean()) pricing.group_adjusted = g->get<bool>();
    if (const Json* v = member(value, "version");
        v && v->is_string() && is_hex_version(v->get_ref<const std::string&>()))
        pricing.version = v->get<std::string>();
    // Only these two reasons are passed on; any other text is dropped.
    for (std::string_view reason : {"pricing_unavailable", "requires_submission_context"}) {
        if (is_string_equal(member(value, "reason"), reason)) pricing.reason = std::string(reason);
    }
    // The other two statuses need no prices, so they leave with whichever optional facts passed
    // their checks. From here on a single fault discards the entry for the fallback.
    if (status_text != "available") return pricing;

    const Json* by_resolution = member(value, "by_resolution");
    if (!by_resolution || !by_resolution->is_object() || by_resolution->empty() || by_resolution->size() > 64)
        return pricing_fallback();
    std::map<std::string, std::string> prices;
    for (const auto& [resolution, price] : by_resolution->items()) {
        if (!is_name_token(resolution, 32) || !price.is_string() || !is_price_text(price.get_ref<const std::string&>()))
            return pricing_fallback();
        prices.emplace(resolution, price.get<std::string>());
    }
    const Json* unit = member(value, "unit");
    if (!is_string_equal(unit, "second") && !is_string_equal(unit, "request")) return pricing_fallback();
    // Prices count only in the known currency and with group_adjusted reported as true; false or
    // absent leads to the fallback.
    if (!pricing.currency || pricing.group_adjusted != true) return pricing_fallback();
    pricing.unit = unit->get<std::string>();
    pricing.by_resolution = std::move(prices);
    // A reason may have been copied above, but a usable price carries none.
    pricing.reason.reset();
    return pricing;
}

MvdanceResult<MvdanceMediaRules> mvdance_model_capability(std::optional<std::string_view> model_id) {
    // Answered before the catalog is loaded, so a request without a model or with a legacy one
    // works even when the catalog is invalid.
    if (!model_id || is_legacy_builtin_model_id(*model_id)) return legacy_rules();
    const auto& loaded = load_mvdance_capability_catalog();
    if (!loaded) return std::unexpected(mvdance_error_new(kCatalogInvalid, "The model catalog is invalid."));
    const catalog::Catalog& catalog = **loaded;
    const catalog::Model* model = find_catalog_model(catalog, *model_id);
    if (!model) return std::unexpected(mvdance_error_new("invalid_model", "Select a supported model."));
    MvdanceMediaRules rules;
    rules.max_file_bytes = catalog.limits.max_file_bytes;
    rules.allows_images = true;
    // True for a list of exactly "mp3"; an absent list, or mp3 beside another format, gives false.
    // accepted_formats stays absent on this path.
    rules.mp3_only = model->audio_formats && *model->audio_formats == std::vector<std::string>{"mp3"};
    rules.allows_videos = model->limits.videos > 0;
    rules.allows_audios = model->limits.audios > 0;
    return rules;
}

MvdanceMediaRules summarize_mvdance_request_media(const Capability& capability) {
    // Unknown tokens add no bit, and the mask drops tokens listed under the wrong kind: "mp4"
    // among the images gives 1024 & 0x000F = 0. With images png and jpg and audio mp3 the result
    // is 1 | 2 | 16 = 19.
    const auto bits = [](const std::optional<std::vector<std::string>>& tokens, std::uint16_t mask) {
        std::uint16_t out = 0;
        if (tokens) {
            for (const auto& t : *tokens) out = static_cast<std::uint16_t>(out | (mvdance_media_format_of(t) & mask));
        }
        return out;
    };
    const auto& f = capability.formats;
    MvdanceMediaRules rules;
    rules.accepted_formats = static_cast<std::uint16_t>(
        bits(f.images, kImageFormatBits) | bits(f.audios, kAudioFormatBits) | bits(f.videos, kVideoFormatBits));
    rules.max_file_bytes = std::min(capability.limits.file_bytes, kDiscoveredMaxFileBytes);
    rules.allows_images = capability.limits.images > 0;
    rules.allows_videos = capability.limits.videos > 0;
    rules.allows_audios = capability.limits.audios > 0;
    // all_of is true for an empty list, but is_valid_capability has refused empty lists before a
    // parsed capability gets here.
    rules.mp3_only =
        f.audios && std::all_of(f.audios->begin(), f.audios->end(), [](const std::string& t) { return t == "mp3"; });
    return rules;
}

MvdanceResult<void> check_mvdance_media_kind(const MvdanceMediaRules& rules, MvdanceMediaKind kind) {
    // Whatever is neither Image nor Audio is judged as video, so a new kind needs its own branch.
    const bool accepted = kind == MvdanceMediaKind::Image   ? rules.allows_images
                          : kind == MvdanceMediaKind::Audio ? rules.allows_audios
                                                            : rules.allows_videos;
    if (!accepted)
        return std::unexpected(
            mvdance_error_new("invalid_media_kind", "The selected model does not accept this reference kind."));
    return {};
}

MvdanceResult<void> check_mvdance_media_size(std::uint64_t byte_length, const MvdanceMediaRules& rules) {
    if (byte_length == 0)
        return std::unexpected(mvdance_error_new("media_empty", "Reference files must not be empty."));
    // The maximum itself is allowed: under the legacy rules 20971520 bytes pass and 20971521 do
    // not.
    if (byte_length > rules.max_file_bytes)
        return std::unexpected(
            mvdance_error_new("media_too_large", "The reference exceeds the selected model's file limit."));
    return {};
}

}  // namespace quorvane::video::mvdance
