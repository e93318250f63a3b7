/*
 * Turns a frozen JSON snapshot into a checked request, or into a refusal whose code names the
 * first rule that failed. The snapshot's form selects a reader, which decodes the fields and,
 * outside the legacy form, matches them against a catalog model or a discovered capability. The
 * result then passes the checks shared by the forms and one of two limit checks, chosen by whether
 * a resolution was set. Both limit checks use the same reference loop and size check and differ in
 * the rules they hand in. The order of the steps decides which code a snapshot with several faults
 * gets.
 */
#include "video/mvdance/tasks/request_validation.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>
#include <utility>

#include "base/text.hpp"
#include "video/mvdance/catalog/capability_catalog.hpp"
#include "video/mvdance/catalog/discovery_cache.hpp"
#include "video/mvdance/catalog/model_capabilities.hpp"
#include "video/mvdance/client/image_url_check.hpp"
#include "video/mvdance/tasks/prompt_markers.hpp"

namespace quorvane::video::mvdance {
namespace {

using codec::Json;

constexpr std::string_view kProtocolProfile = "catalog-v1";
// Keys taken out before the strict decode; the form readers look them up in the original snapshot
// instead.
constexpr std::array<std::string_view, 6> kEnvelopeKeys{"schemaVersion", "protocolProfile", "catalogVersion",
                                                        "resolution",    "generateAudio",   "face"};

// Limits of one built-in model. "mvdance-sd20-fast", for example, takes 1 to 9 images, no audio,
// and a duration of 10 or 15 seconds.
struct LegacyFamily {
    std::string_view model_id;
    std::uint64_t max_images;
    std::uint64_t max_audios;
    std::array<std::uint32_t, 2> seconds;  // 0 fills an unused place
};
constexpr std::array<LegacyFamily, 8> kLegacyFamilies{{
    {"mvdance-sd20-903", 9, 0, {15, 0}},
    {"mvdance-sd20-fast", 9, 0, {10, 15}},
    {"mvdance-sd20-9i3a", 9, 3, {15, 0}},
    {"mvdance-sd25-ref", 30, 0, {30, 0}},
    {"mvdance-sd25-30s", 30, 0, {30, 0}},
    {"mvdance-sd25-all", 30, 0, {30, 0}},
    {"mvdance-sd25-face2", 30, 0, {30, 0}},
    {"mvdance-sd25-audio", 30, 3, {30, 0}},
}};
constexpr std::array<std::string_view, 6> kLegacyAspectRatios{"1:1", "3:4", "4:3", "9:16", "16:9", "21:9"};

// The bare std::unexpected converts to a MvdanceResult of whatever value type the caller returns,
// so one helper serves them all.
std::unexpected<MvdanceError> refuse(std::string_view code) {
    return std::unexpected(mvdance_frozen_request_error(code));
}

template <class List, class Value>
bool contains(const List& list, const Value& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// The pointer leads into `object` and lasts only while that is alive and unchanged. A key holding
// JSON null gives a non-null pointer, so it counts as present.
const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A missing key and a value of another type both give null, so callers answer both with the same
// code.
const std::string* text_member(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// An empty result means missing or not a boolean. Callers test the optional for presence first,
// since a present false is a valid answer.
std::optional<bool> flag_member(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    if (!value || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
}

enum class Form : std::uint8_t { Legacy, Catalog, Discovered, Unsupported };

// Only a non-negative JSON integer selects a form; "3", 3.0 and null do not.
Form form_of(const Json& snapshot) {
    // A snapshot that is no object has no members either, so it takes the legacy path and is left
    // to the decoder there.
    const Json* version = member(snapshot, "schemaVersion");
    if (!version) return Form::Legacy;
    // The sign is tested before the conversion below, where -1 would wrap to a huge unsigned
    // number. A 2 held as a signed integer still passes.
    if (!version->is_number_integer() || (!version->is_number_unsigned() && version->get<std::int64_t>() < 0))
        return Form::Unsupported;
    switch (version->get<std::uint64_t>()) {
        case 2: return Form::Catalog;
        case 3: return Form::Discovered;
        default: return Form::Unsupported;
    }
}

// The object without its envelope, read strictly as a Snapshot.
MvdanceResult<MvdanceValidatedRequest> read_enveloped_snapshot(const Json& snapshot) {
    if (!snapshot.is_object()) return refuse("invalid_snapshot");
    // The keys are erased from a copy: the form readers hold pointers into `snapshot`, such as the
    // resolution text, and use them after this call.
    Json rest = snapshot;
    for (std::string_view key : kEnvelopeKeys) rest.erase(std::string(key));
    auto read = decode_snapshot_value(rest);
    if (!read) return refuse("invalid_snapshot");
    MvdanceValidatedRequest request;
    // Fills only the Snapshot part. Resolution, the two flags and the capability stay unset until
    // the calling reader has checked them.
    static_cast<Snapshot&>(request) = std::move(*read);
    return request;
}

MvdanceResult<MvdanceValidatedRequest> read_discovered_form(const Json& snapshot) {
    const std::string* profile = text_member(snapshot, "protocolProfile");
    if (!profile) return refuse("invalid_snapshot");
    if (*profile != kProtocolProfile) return refuse("invalid_protocol_profile");
    const std::string* discovery_id = text_member(snapshot, "discoveryId");
    if (!discovery_id) return refuse("invalid_snapshot");
    const std::string* model_id = text_member(snapshot, "modelId");
    if (!model_id) return refuse("invalid_snapshot");
    const std::string* version = text_member(snapshot, "catalogVersion");
    if (!version) return refuse("invalid_snapshot");

    // Two different outcomes: a failed lookup passes on its own error, while a lookup that worked
    // but found nothing means the capability is unavailable.
    auto found = find_discovered_mvdance_capability(*discovery_id, *model_id, *version);
    RETURN_IF_ERROR(found);
    if (!*found) return std::unexpected(capabilities_unavailable_error());
    Capability capability = std::move(**found);

    const std::string* resolution = text_member(snapshot, "resolution");
    if (!resolution) return refuse("invalid_snapshot");
    const auto generate_audio = flag_member(snapshot, "generateAudio");
    if (!generate_audio) return refuse("invalid_generate_audio");
    const auto face = flag_member(snapshot, "face");
    if (!face) return refuse("invalid_face");

    ASSIGN_OR_RETURN(auto request, read_enveloped_snapshot(snapshot));
    // A model that cannot switch audio generation still accepts its own default. With a default of
    // true, true passes and false is refused.
    const bool audio_allowed =
        capability.supports.generate_audio || *generate_audio == capability.defaults.generate_audio;
    // Any mismatch with the capability gives the same error, whereas the catalog form has a code
    // for each field.
    if (!contains(capability.seconds, request.duration_seconds) ||
        !contains(capability.aspect_ratios, request.aspect_ratio) || !contains(capability.resolutions, *resolution) ||
        (*face && !capability.supports.face) || !audio_allowed)
        return std::unexpected(capabilities_unavailable_error());

    request.resolution = *resolution;
    request.generate_audio = *generate_audio;
    request.face = *face;
    // Moved last, as the checks above still read it. Its presence makes capability_limits_of take
    // the limits from here and not from the catalog.
    request.capability = std::move(capability);
    return request;
}

MvdanceResult<MvdanceValidatedRequest> read_catalog_form(const Json& snapshot) {
    const auto& loaded = load_mvdance_capability_catalog();
    if (!loaded) return refuse(kCatalogInvalid);
    const catalog::Catalog& catalog = **loaded;

    const std::string* profile = text_member(snapshot, "protocolProfile");
    if (!profile || *profile != kProtocolProfile) return refuse("invalid_snapshot");
    const std::string* version = text_member(snapshot, "catalogVersion");
    // The version must equal that of the loaded catalog exactly, so a snapshot frozen under
    // another catalog version is refused and not reinterpreted.
    if (!version || *version != catalog.catalog_version) return refuse("invalid_snapshot");
    const std::string* resolution = text_member(snapshot, "resolution");
    if (!resolution) return refuse("invalid_resolution");
    const auto generate_audio = flag_member(snapshot, "generateAudio");
    const auto face = flag_member(snapshot, "face");
    if (!generate_audio || !face) return refuse("invalid_snapshot");

    ASSIGN_OR_RETURN(auto request, read_enveloped_snapshot(snapshot));
    const catalog::Model* model = find_catalog_model(catalog, request.model_id);
    if (!model) return refuse("invalid_protocol_profile");
    if (!contains(model->resolutions, *resolution)) return refuse("invalid_resolution");
    if (!contains(model->seconds, std::uint64_t{request.duration_seconds})) return refuse("invalid_duration");
    if (!contains(model->aspect_ratios, request.aspect_ratio)) return refuse("invalid_ratio");
    if (*face && !model->supports_face_true) return refuse("invalid_face");

    request.resolution = *resolution;
    request.generate_audio = *generate_audio;
    request.face = *face;
    return request;
}

// Nothing is erased here, so the decoder sees the whole snapshot. The resolution stays unset,
// which later leads to the legacy limits.
MvdanceResult<MvdanceValidatedRequest> read_legacy_form(const Json& snapshot) {
    auto read = decode_snapshot_value(snapshot);
    if (!read) return refuse("invalid_snapshot");
    MvdanceValidatedRequest request;
    static_cast<Snapshot&>(request) = std::move(*read);
    return request;
}

// Rules that hold whatever the form. Both prompts must have visible text: the edited one with its
// markers and the one that is sent.
MvdanceResult<void> check_every_form(const MvdanceValidatedRequest& request, std::string_view expected_project_id) {
    if (request.project_id != expected_project_id || request.input_fingerprint.empty() || request.prepared_at <= 0 ||
        base::is_blank(request.edit_prompt) || base::is_blank(request.request_prompt))
        return refuse("invalid_snapshot");
    return {};
}

// Serves both as a tally of the references found and, in CapabilityLimitSet, as the highest count
// allowed for each kind.
struct KindCounts {
    std::uint64_t images = 0;
    std::uint64_t audios = 0;
    std::uint64_t videos = 0;
};

// What the reference loop found.
struct ReferenceTally {
    KindCounts kinds;
    std::uint64_t files = 0;
    std::uint64_t file_bytes = 0;
};

struct ReferenceRules {
    bool videos_counted = false;       // legacy: a video is "video_not_supported"
    // Covers every uncounted kind, not just video: under the legacy rules an unknown word gets
    // "video_not_supported" too.
    std::string_view unknown_kind;     // code of a kind that is not counted
    std::uint64_t max_file_bytes = 0;  // per file, from 1
};

// Stops at the first reference that breaks a rule. Totals are only gathered here; the callers
// compare them with their limits afterwards.
MvdanceResult<ReferenceTally> check_references(const MvdanceValidatedRequest& request, const ReferenceRules& rules) {
    ReferenceTally tally;
    // Holds views into the request's own slot texts, so the references must not change while the
    // loop runs.
    std::unordered_set<std::string_view> slots;
    slots.reserve(request.references.size());
    for (const Reference& reference : request.references) {
        // Slots are compared untrimmed: "a" and "a " are two slots.
        if (base::is_blank(reference.slot_id) || reference.slot_id.find_first_of("\r\n[]") != std::string::npos ||
            !slots.insert(reference.slot_id).second)
            return refuse("invalid_slot");

        const bool image = reference.kind == "image";
        if (image) {
            ++tally.kinds.images;
        } else if (reference.kind == "audio") {
            ++tally.kinds.audios;
        } else if (reference.kind == "video" && rules.videos_counted) {
            ++tally.kinds.videos;
        } else {
            return refuse(rules.unknown_kind);
        }

        if (reference.transport == "url") {
            // A missing check time counts as 0 and fails. The recorded mark is not enough by
            // itself: the URL is checked again below.
            const bool checked = reference.check == "public_url_syntax" && reference.checked_at.value_or(0) > 0;
            if (!image || request.transport != "image_urls" || !checked) return refuse("mixed_image_transport");
            RETURN_IF_ERROR(check_mvdance_image_url(reference.source_url));
        } else if (reference.transport == "file") {
            // Only images are bound to the request's transport. Audio, and video where it is
            // counted, travels as a file even when the images are URLs.
            if (image && request.transport != "files") return refuse("mixed_image_transport");
            // An absent length and a length of 0 are told apart: the first is
            // "invalid_prepared_media", the second "media_too_large".
            if (!reference.byte_length) return refuse("invalid_prepared_media");
            const std::uint64_t bytes = *reference.byte_length;
            if (bytes == 0 || bytes > rules.max_file_bytes) return refuse("media_too_large");
            // Tested before adding, because a wrapped sum would look small and slip under the
            // total limit in check_request_size.
            if (bytes > UINT64_MAX - tally.file_bytes) return refuse("files_too_large");
            tally.file_bytes += bytes;
            ++tally.files;
        } else {
            return refuse("invalid_transport");
        }
    }
    return tally;
}

// Must be asked before check_references, which would report an image file under an unknown
// transport as mixed and would not notice one at all for audio files.
bool is_request_transport(std::string_view transport) {
    return transport == "files" || transport == "image_urls";
}

// The last size checks of both forms: the page's byte count must be exact,
// and neither the prompt nor the page's estimate may pass the request limit.
MvdanceResult<void> check_request_size(const MvdanceValidatedRequest& request, const ReferenceTally& tally) {
    // For example, four files of 20,971,520 bytes make 83,886,080 and fit, while five make
    // 104,857,600 and are refused.
    if (tally.file_bytes > kMvdanceMaxTotalFileBytes) return refuse("files_too_large");
    // The page's total must match the tally in both directions, so a total stated too high is
    // refused as well. The prompt is measured in bytes, not characters.
    if (tally.file_bytes != request.total_file_bytes || request.request_prompt.size() > kMvdanceMaxRequestBytes ||
        request.estimated_request_bytes > kMvdanceMaxRequestBytes)
        return refuse("request_too_large");
    return {};
}

// One shape for limits from either source, so the check that uses it need not know where they came
// from. `file_bytes` applies to each file, not to their sum.
struct CapabilityLimitSet {
    KindCounts kinds;
    std::uint64_t references = 0;
    std::uint64_t file_bytes = 0;
};

MvdanceResult<CapabilityLimitSet> capability_limits_of(const MvdanceValidatedRequest& request) {
    if (request.capability) {
        const CapabilityLimits& limits = request.capability->limits;
        return CapabilityLimitSet{{limits.images, limits.audios, limits.videos}, limits.total, limits.file_bytes};
    }
    const auto& loaded = load_mvdance_capability_catalog();
    if (!loaded) return refuse(kCatalogInvalid);
    const catalog::Catalog& catalog = **loaded;
    const catalog::Model* model = find_catalog_model(catalog, request.model_id);
    if (!model) return refuse("invalid_model");
    // The model's own media count wins over the catalog's general one. The file size limit is the
    // catalog's for all its models.
    return CapabilityLimitSet{{model->limits.images, model->limits.audios, model->limits.videos},
                              model->limits.max_media_count.value_or(catalog.limits.max_media_count),
                              catalog.limits.max_file_bytes};
}

}  // namespace

MvdanceResult<MvdanceValidatedRequest> validate_mvdance_request_limits(MvdanceValidatedRequest request) {
    const auto family = std::find_if(kLegacyFamilies.begin(), kLegacyFamilies.end(),
                                     [&](const LegacyFamily& f) { return f.model_id == request.model_id; });
    if (family == kLegacyFamilies.end()) {
        // The catalog only picks the code here, as the request is refused either way: a model it
        // knows is "model_not_ready", any other "invalid_model".
        const auto& loaded = load_mvdance_capability_catalog();
        if (!loaded) return refuse(kCatalogInvalid);
        return refuse(find_catalog_model(**loaded, request.model_id) ? "model_not_ready" : "invalid_model");
    }
    // Zero is refused first because it fills unused places in the family's list: {15, 0} would
    // otherwise accept a duration of 0.
    if (request.duration_seconds == 0 || !contains(family->seconds, request.duration_seconds))
        return refuse("invalid_duration");
    if (!contains(kLegacyAspectRatios, request.aspect_ratio)) return refuse("invalid_ratio");
    if (!is_request_transport(request.transport)) return refuse("invalid_transport");

    ASSIGN_OR_RETURN(const ReferenceTally tally,
                     check_references(request, {false, "video_not_supported", kMvdanceLegacyMaxFileBytes}));
    const KindCounts& counts = tally.kinds;
    if (counts.images < 1 || counts.images > family->max_images || counts.audios > family->max_audios)
        return refuse("invalid_reference_count");
    // Counts files only, not URL images. A "mvdance-sd25-audio" request with 30 image files and 3
    // audio files has 33 and is refused; with the images as URLs it has 3.
    if (tally.files > kMvdanceLegacyMaxFiles) return refuse("too_many_files");
    RETURN_IF_ERROR(check_request_size(request, tally));
    RETURN_IF_ERROR(validate_mvdance_prompt_references(request, counts.images, counts.audios, 0));
    return request;
}

MvdanceResult<MvdanceValidatedRequest> validate_mvdance_capability_limits(MvdanceValidatedRequest request) {
    ASSIGN_OR_RETURN(const CapabilityLimitSet limits, capability_limits_of(request));
    if (!is_request_transport(request.transport)) return refuse("invalid_transport");

    ASSIGN_OR_RETURN(const ReferenceTally tally,
                     check_references(request, {true, "invalid_media_kind", limits.file_bytes}));
    const KindCounts& counts = tally.kinds;
    // An image or a video is required, so audio alone is refused even when its count is within the
    // limit.
    if (counts.images + counts.videos == 0 || counts.images > limits.kinds.images ||
        counts.audios > limits.kinds.audios || counts.videos > limits.kinds.videos)
        return refuse("invalid_reference_count");
    // Every reference counts here, URL references included.
    if (request.references.size() > limits.references) return refuse("too_many_files");
    RETURN_IF_ERROR(check_request_size(request, tally));
    RETURN_IF_ERROR(validate_mvdance_prompt_references(request, counts.images, counts.audios, counts.videos));
    return request;
}

MvdanceResult<MvdanceValidatedRequest> validate_mvdance_snapshot(const codec::Json& snapshot,
                                                                 std::string_view expected_project_id) {
    // Starts as the refusal that an unsupported version keeps; each supported form overwrites it.
    MvdanceResult<MvdanceValidatedRequest> read = refuse("unsupported_snapshot_version");
    switch (form_of(snapshot)) {
        case Form::Legacy: read = read_legacy_form(snapshot); break;
        case Form::Catalog: read = read_catalog_form(snapshot); break;
        case Form::Discovered: read = read_discovered_form(snapshot); break;
        case Form::Unsupported: break;
    }
    if (!read) return read;
    RETURN_IF_ERROR(check_every_form(*read, expected_project_id));
    // The resolution stands in for the form: both enveloped readers set it before they succeed,
    // and the legacy reader leaves it unset.
    if (!read->resolution) return validate_mvdance_request_limits(std::move(*read));
    return validate_mvdance_capability_limits(std::move(*read));
}

}  // namespace quorvane::video::mvdance
