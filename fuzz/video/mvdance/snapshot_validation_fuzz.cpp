// Arbitrary JSON through the validation of a frozen request, with the
// catalog loaded and one discovery stored: read as it stands, and laid over a
// valid snapshot of each form so the fuzzer gets past the envelope. Nothing
// may crash; a refusal carries a fixed code and sentence, and what passes
// holds what the create request relies on.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "codec/value.hpp"
#include "video/mvdance/catalog/capability_catalog.hpp"
#include "video/mvdance/catalog/discovery_cache.hpp"
#include "video/mvdance/catalog/model_capabilities.hpp"
#include "video/mvdance/client/image_url_check.hpp"
#include "video/mvdance/tasks/request_validation.hpp"

using namespace quorvane;
using codec::Json;

namespace {

// Aborts instead of using assert, which NDEBUG would compile away; the fuzzer reports the abort as
// a crash together with its input.
void check(bool condition) {
    if (!condition) std::abort();
}

// Must equal the projectId in base_snapshot(), since validate() passes it as the expected project.
constexpr std::string_view kProject = "p-1";
// Stands for the stored discovery's id, which is drawn at random.
constexpr std::string_view kDiscoveryPlaceholder = "d";

// Stores a list with one model, d-model, whose capability is keyed by the same id, and returns the
// id the store gave it. The capability's version "v1" and model id are what the version 3 snapshot
// in the entry point names, so change them together.
std::string stored_discovery_id() {
    auto ticket = video::mvdance::begin_mvdance_model_discovery(std::nullopt, "https://fuzz.test/", "k-fuzz");
    video::mvdance::MvdanceModelList list;
    list.model_ids = {"d-model"};
    list.capabilities_by_model = std::map<std::string, Json>{
        {"d-model", *codec::parse_json(
                        R"({"schema_version":1,"version":"v1","status":"available","seconds":[5,10],)"
                        R"("aspect_ratios":["16:9"],"resolutions":["720p"],"defaults":{"seconds":5,)"
                        R"("aspect_ratio":"16:9","resolution":"720p","generate_audio":true,"face":false},)"
                        R"("limits":{"images":4,"videos":1,"audios":1,"total":5,"file_bytes":30000000},)"
                        R"("formats":{"images":["png"],"videos":["mp4"],"audios":["mp3"]},)"
                        R"("input_requirement":"image_or_video","supports":{"face":false,"generate_audio":true}})")},
    };
    return video::mvdance::store_discovered_mvdance_models(*ticket, std::move(list))->discovery_id.value();
}

// The form without a schemaVersion. Its one file reference has byteLength 100, equal to
// totalFileBytes, the sum that validate() adds up again.
Json base_snapshot() {
    return *codec::parse_json(
        R"({"projectId":"p-1","inputFingerprint":"f","editPrompt":"A [[mvdance:s1]]","requestPrompt":"A 图1",)"
        R"("modelId":"mvdance-sd20-fast","aspectRatio":"16:9","durationSeconds":10,"transport":"files",)"
        R"("references":[{"slotId":"s1","kind":"image","transport":"file","sourceUrl":"/p/a.png","label":"a",)"
        R"("byteLength":100}],"preparedAt":1,"totalFileBytes":100,"estimatedRequestBytes":1000})");
}

// Takes the snapshot by value, so the caller's legacy form stays as it was. Besides adding the
// envelope fields it replaces values already there: the duration goes from 10 to 5 and the
// prompt's "图1" becomes "@图1".
Json with_envelope(Json snapshot, int version, std::string_view catalog_version, std::string_view model) {
    snapshot["schemaVersion"] = version;
    snapshot["protocolProfile"] = "catalog-v1";
    snapshot["catalogVersion"] = catalog_version;
    snapshot["resolution"] = "720p";
    snapshot["generateAudio"] = true;
    snapshot["face"] = false;
    snapshot["modelId"] = model;
    snapshot["durationSeconds"] = 5;
    snapshot["requestPrompt"] = "A @图1";
    snapshot["discoveryId"] = kDiscoveryPlaceholder;
    return snapshot;
}

void validate(Json snapshot, const std::string& discovery_id) {
    if (snapshot.is_object()) {
        auto it = snapshot.find("discoveryId");
        // The real id is random, so a saved input could not name it. Only the exact value "d" is
        // swapped; an overlaid "x" goes on unchanged as an unknown id.
        if (it != snapshot.end() && *it == kDiscoveryPlaceholder) *it = discovery_id;
    }
    auto result = video::mvdance::validate_mvdance_snapshot(snapshot, kProject);
    if (!result) {
        const auto& error = result.error();
        check(!error.code.empty());
        check(error.message == video::mvdance::kFrozenRequestInvalidMessage ||
              error.message == video::mvdance::kCapabilitiesUnavailableMessage);
        // A refusal comes from checking alone, so nothing about a sent request may be set on it.
        check(!error.status && !error.request_id && !error.submission_started && !error.retry_at);
        return;
    }
    check(result->project_id == kProject);
    check(result->total_file_bytes <= video::mvdance::kMvdanceMaxTotalFileBytes);
    check(result->estimated_request_bytes <= video::mvdance::kMvdanceMaxRequestBytes);
    check(!result->references.empty());
    const auto version = snapshot.is_object() ? snapshot.find("schemaVersion") : snapshot.end();
    // The integer test matters because a JSON 3.0 also compares equal to 3, yet must not count as
    // the discovered form.
    const bool discovered = version != snapshot.end() && version->is_number_integer() && *version == 3;
    check(result->capability.has_value() == discovered);
    std::uint64_t file_bytes = 0;
    for (const auto& reference : result->references) {
        check(reference.transport == "file" || reference.transport == "url");
        if (reference.transport == "file") {
            check(reference.byte_length && *reference.byte_length > 0);
            // URL references add nothing here, so the total must be the sum of the file references
            // alone.
            file_bytes += *reference.byte_length;
        } else {
            check(reference.kind == "image" && result->transport == "image_urls");
        }
    }
    check(file_bytes == result->total_file_bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Both statics are set up on the first run and kept, so the discovery is stored once per
    // process and not once per input.
    static const std::string discovery_id = stored_discovery_id();
    static const std::string catalog_version = (*video::mvdance::load_mvdance_capability_catalog())->catalog_version;

    auto input = codec::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!input) return 0;
    // The input is tried as it stands before the object test, so arrays, numbers and null reach
    // the validation too.
    validate(*input, discovery_id);
    if (!input->is_object()) return 0;

    const Json legacy = base_snapshot();
    for (const Json& base : {legacy, with_envelope(legacy, 2, catalog_version, "mvdance-006线路-wan30(满血标准版)"),
                             with_envelope(legacy, 3, "v1", "d-model")}) {
        Json overlaid = base;
        // The overlay is shallow: {"durationSeconds":7} changes one field of a valid snapshot,
        // while a "references" key replaces the whole list.
        for (const auto& [key, value] : input->items()) overlaid[key] = value;
        validate(std::move(overlaid), discovery_id);
    }
    return 0;
}
