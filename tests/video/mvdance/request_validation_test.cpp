/*
 * Builds one valid snapshot for each of the three request forms, breaks it by one or more keys,
 * and checks which error code validate_mvdance_snapshot returns. The legacy snapshot is the root:
 * the catalog form copies and widens it, and the discovered form does the same to the catalog one.
 * Small Change functions describe the edits, and expect_codes applies each to a fresh copy of the
 * base, so no case affects another. The discovered form also needs a stored discovery, which is
 * made on first use and then shared by the process. Where a case breaks two rules at once, the
 * expected code belongs to the rule judged first.
 */
#include "video/mvdance/tasks/request_validation.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/value.hpp"
#include "video/mvdance/catalog/capability_catalog.hpp"
#include "video/mvdance/catalog/discovery_cache.hpp"
#include "video/mvdance/catalog/model_capabilities.hpp"
#include "video/mvdance/client/image_url_check.hpp"

namespace quorvane::video::mvdance::request_validation_test {
namespace {

using codec::Json;
using Change = std::function<void(Json&)>;

// The project id the validator is told to expect. It is compared exactly: the cases with "P-1" and
// with a trailing blank are both refused.
constexpr std::string_view kProject = "p-1";
// Catalog models with the limits the cases rely on.
constexpr std::string_view kWan = "mvdance-006线路-wan30(满血标准版)";             // 10/5/5, 32, 720p+1080p, 5..30 s
// Swapped in where a case needs face allowed. The catalog base asks for 720p, 16:9 and 10 seconds,
// and the "face offered" case passes without touching those, so the two models must both keep
// offering them.
constexpr std::string_view kFaceModel = "mvdance-专享-sd20-fast933(4-15秒/720p)";  // face allowed
// Written into each stored capability and, as catalogVersion, into the discovered snapshot. The
// two must agree, or the lookup ends in capabilities_unavailable, as the case with 64 times 'd'
// shows.
const std::string kCapabilityVersion(64, 'c');

// The MIME type and file name stay those of a PNG even for an audio or video reference. Cases that
// pass with such a reference, for example an audio file under image_urls, therefore show that the
// kind decides and not the MIME type.
Json file_ref(std::string slot, std::string kind = "image", std::uint64_t bytes = 100) {
    return Json{{"slotId", slot},
                {"kind", kind},
                {"transport", "file"},
                {"sourceUrl", "/p/" + slot},
                {"label", slot},
                {"mimeType", "image/png"},
                {"fileName", slot + ".png"},
                {"byteLength", bytes},
                {"sha256", std::string(64, 'a')}};
}

// Carries no byteLength, so refs adds nothing to the byte total for it. Both checkedAt and check
// have to be right for an image URL to pass: a zero or absent time, or another check name, gives
// mixed_image_transport.
Json url_ref(std::string slot, std::string url = "https://cdn.example.com/a.png") {
    return Json{{"slotId", slot}, {"kind", "image"},        {"transport", "url"},          {"sourceUrl", url},
                {"label", slot},  {"checkedAt", 1'700'000}, {"check", "public_url_syntax"}};
}

// One image of 100 bytes, mentioned once in the prompt.
Json legacy_snapshot() {
    // The fields depend on one another: totalFileBytes must equal the sum over the file references
    // (here 1 x 100), and the number in the request prompt must name an image that exists. A
    // change to one of them without the other makes the base itself fail.
    return Json{{"projectId", kProject},
                {"inputFingerprint", "fp"},
                {"editPrompt", "A [[mvdance:s1]] B"},
                {"requestPrompt", "A 图1 B"},
                {"modelId", "mvdance-sd20-fast"},
                {"aspectRatio", "16:9"},
                {"durationSeconds", 10},
                {"transport", "files"},
                {"references", Json::array({file_ref("s1")})},
                {"preparedAt", 1'700'000'000'000},
                {"totalFileBytes", 100},
                {"estimatedRequestBytes", 1'000}};
}

// Read from the loaded catalog instead of being written out here, so the catalog cases keep
// working when the catalog gets a new version.
std::string catalog_version() {
    return (*load_mvdance_capability_catalog())->catalog_version;
}

// Keeps the legacy duration of 10 seconds, which lies within the 5 to 30 the model offers. The
// prompt has to change along with the form: here an image is named as "@图1", and the legacy
// spelling without the "@" is refused as reference_missing.
Json catalog_snapshot() {
    Json s = legacy_snapshot();
    s["schemaVersion"] = 2;
    s["protocolProfile"] = "catalog-v1";
    s["catalogVersion"] = catalog_version();
    s["resolution"] = "720p";
    s["generateAudio"] = false;
    s["face"] = false;
    s["modelId"] = kWan;
    s["requestPrompt"] = "A @图1 B";
    return s;
}

// The change runs last, after the version is set, so a caller can override any part of the
// capability. The defaults matter to the cases: 5 or 10 seconds, 16:9, 720p, at most 4 images, 1
// video and 1 audio, 5 references in all and 30,000,000 bytes a file.
Json capability(const Change& change = {}) {
    Json c =
        *codec::parse_json(R"({"schema_version":1,"status":"available","seconds":[5,10],"aspect_ratios":["16:9"],)"
                           R"("resolutions":["720p"],"defaults":{"seconds":5,"aspect_ratio":"16:9",)"
                           R"("resolution":"720p","generate_audio":true,"face":false},)"
                           R"("limits":{"images":4,"videos":1,"audios":1,"total":5,"file_bytes":30000000},)"
                           R"("formats":{"images":["png","jpg"],"videos":["mp4"],"audios":["mp3"]},)"
                           R"("input_requirement":"image_or_video","supports":{"face":false,"generate_audio":true}})");
    c["version"] = kCapabilityVersion;
    // Calling an empty std::function throws std::bad_function_call, so the default argument has to
    // be skipped.
    if (change) change(c);
    return c;
}

// The models of one stored discovery, made once for the process.
const std::string& discovery_id() {
    // A function-local static is initialised once, so later calls return the same id without
    // storing the discovery again. The ticket has to be taken first, since storing the list needs
    // it. The model "d-plain" is listed but has no capability, which is what the "model without
    // capability" case looks for.
    static const std::string id = [] {
        auto ticket = begin_mvdance_model_discovery(std::nullopt, "https://validation.test/", "k-validation");
        MvdanceModelList list;
        list.model_ids = {"d-model", "d-audio-on", "d-audio-off", "d-two", "d-huge", "d-plain"};
        list.capabilities_by_model = std::map<std::string, Json>{
            {"d-model", capability()},
            {"d-audio-on", capability([](Json& c) {
                 // Audio cannot be switched here and its default is on, so a request must ask for
                 // it: generateAudio true passes and false is refused.
                 c["supports"]["generate_audio"] = false;
                 c["defaults"]["generate_audio"] = true;
             })},
            {"d-audio-off", capability([](Json& c) {
                 // The mirror case: not switchable and off by default, so false passes and true is
                 // refused.
                 c["supports"]["generate_audio"] = false;
                 c["defaults"]["generate_audio"] = false;
             })},
            {"d-two", capability([](Json& c) { c["limits"]["total"] = 2; })},
            {"d-huge", capability([](Json& c) {
                 // Both count limits and the file size limit are raised so far that 2049
                 // references of the largest allowed size get past them, which leaves the byte sum
                 // as the check that refuses.
                 c["limits"]["images"] = 4000;
                 c["limits"]["total"] = 4000;
                 c["limits"]["file_bytes"] = (std::uint64_t{1} << 53) - 1;
             })},
        };
        auto stored = store_discovered_mvdance_models(*ticket, std::move(list));
        return stored->discovery_id.value();
    }();
    return id;
}

// In this form catalogVersion holds the version of the model's capability and no longer that of
// the catalog. The model, duration and audio flag are set to values the stored capability allows,
// while ratio and resolution carry over from the catalog snapshot.
Json discovered_snapshot() {
    Json s = catalog_snapshot();
    s["schemaVersion"] = 3;
    s["catalogVersion"] = kCapabilityVersion;
    s["discoveryId"] = discovery_id();
    s["modelId"] = "d-model";
    s["durationSeconds"] = 5;
    s["generateAudio"] = true;
    return s;
}

// Takes the value by copy, so the caller's base stays as it was and can serve the next case.
Json changed(Json value, const Change& change) {
    change(value);
    return value;
}

// "" for a success, the error's code otherwise.
std::string code_of(const Json& snapshot, std::string_view project = kProject) {
    auto result = validate_mvdance_snapshot(snapshot, project);
    return result ? "" : result.error().code;
}

struct Case {
    std::string name;
    Change change;
    std::string code;
};

// The unchanged base must pass first; otherwise a code could come from a broken base and not from
// the case's change. ASSERT_EQ returns from this helper only, which is why the helper returns
// void.
void expect_codes(const Json& base, const std::vector<Case>& cases) {
    ASSERT_EQ(code_of(base), "");
    for (const Case& c : cases) EXPECT_EQ(code_of(changed(base, c.change)), c.code) << c.name;
}

// Assigning through s[key] creates a key that is missing, so the same function serves for wrong
// values and for unknown keys. The key and value are moved into the closure, which therefore
// outlives the arguments it was made from.
Change set(std::string key, Json value) {
    return [key = std::move(key), value = std::move(value)](Json& s) { s[key] = value; };
}
// Erasing a key that is not there does nothing, so a misspelt key would leave the snapshot valid
// and the case would fail on its expected code.
Change drop(std::string key) {
    return [key = std::move(key)](Json& s) { s.erase(key); };
}
// The order counts when both touch the same key: b runs second and wins. The case with five files
// and "total off" relies on it, since refs writes the right total first and the set after it
// replaces that with 1.
Change both(Change a, Change b) {
    return [a = std::move(a), b = std::move(b)](Json& s) {
        a(s);
        b(s);
    };
}
// References and the matching byte total; the prompt keeps mentioning s1.
Change refs(Json list) {
    return [list = std::move(list)](Json& s) {
        // Keeping the total in step lets a case about counts, kinds or slots fail for its own
        // reason and not as request_too_large. A file reference without byteLength is left out of
        // the sum, so the case that drops this key can still be built.
        std::uint64_t total = 0;
        for (const Json& r : list)
            if (r["transport"] == "file" && r.contains("byteLength")) total += r["byteLength"].get<std::uint64_t>();
        s["references"] = list;
        s["totalFileBytes"] = total;
    };
}

// Five images on a family that takes 30, the last of `last_bytes`.
Change five_files(std::uint64_t last_bytes) {
    // Four files of 20,000,000 bytes make 80,000,000, so a last file of 19,614,720 brings the sum
    // to 99,614,720, which is exactly 95 x 1,048,576. No single file passes the 20 MiB limit of
    // 20,971,520 bytes, so the sum alone decides.
    Json list = Json::array();
    for (std::string slot : {"s1", "b", "c", "d"}) list.push_back(file_ref(slot, "image", 20'000'000));
    list.push_back(file_ref("e", "image", last_bytes));
    return both(set("modelId", "mvdance-sd25-ref"), both(set("durationSeconds", 30), refs(std::move(list))));
}

// An absent schemaVersion means the legacy form, and the integers 2 and 3 select the other two.
// Nothing is converted: "3", 3.0 and true are refused, and so is null, which is not the same as an
// absent key. The number 1 is refused as well, although the legacy form comes first.
TEST(ValidateMvdanceSnapshot, SchemaVersionSelectsTheForm) {
    for (const Json& version : {Json(1), Json("3"), Json("2"), Json(nullptr), Json(-3), Json(3.0), Json(2.5), Json(4),
                                Json::array({3}), Json(true)}) {
        EXPECT_EQ(code_of(changed(discovered_snapshot(), set("schemaVersion", version))),
                  "unsupported_snapshot_version")
            << version.dump();
    }
    EXPECT_EQ(code_of(legacy_snapshot()), "");
    EXPECT_EQ(code_of(catalog_snapshot()), "");
    EXPECT_EQ(code_of(discovered_snapshot()), "");
    // As read from the page's text, where a non-negative integer is unsigned.
    EXPECT_EQ(code_of(*codec::parse_json(catalog_snapshot().dump())), "");
    // A negative number stays signed through the same round trip, and must not be taken for a 2.
    EXPECT_EQ(code_of(*codec::parse_json(changed(catalog_snapshot(), set("schemaVersion", -2)).dump())),
              "unsupported_snapshot_version");
    // Not an object: no keys, so the legacy reader refuses it.
    EXPECT_EQ(code_of(Json("snapshot")), "invalid_snapshot");
    EXPECT_EQ(code_of(Json(nullptr)), "invalid_snapshot");
}

// Checks what a success hands on. A legacy request leaves the resolution and the capability empty,
// a catalog request fills in the resolution, and a discovered one also carries the capability it
// was judged against and the id of its discovery.
TEST(ValidateMvdanceSnapshot, ValidatedRequestCarriesEachForm) {
    auto legacy = validate_mvdance_snapshot(legacy_snapshot(), kProject);
    ASSERT_TRUE(legacy);
    EXPECT_FALSE(legacy->resolution);
    EXPECT_FALSE(legacy->capability);
    EXPECT_EQ(legacy->model_id, "mvdance-sd20-fast");
    ASSERT_EQ(legacy->references.size(), 1u);
    EXPECT_EQ(legacy->references[0].byte_length, 100u);

    auto catalog = validate_mvdance_snapshot(changed(catalog_snapshot(), set("face", false)), kProject);
    ASSERT_TRUE(catalog);
    EXPECT_EQ(catalog->resolution, "720p");
    EXPECT_FALSE(catalog->generate_audio);
    EXPECT_FALSE(catalog->capability);

    auto discovered = validate_mvdance_snapshot(discovered_snapshot(), kProject);
    ASSERT_TRUE(discovered);
    EXPECT_EQ(discovered->resolution, "720p");
    EXPECT_TRUE(discovered->generate_audio);
    EXPECT_FALSE(discovered->face);
    ASSERT_TRUE(discovered->capability);
    EXPECT_EQ(discovered->capability->version, kCapabilityVersion);
    EXPECT_EQ(discovered->capability->limits.total, 5u);
    EXPECT_EQ(discovered->discovery_id, discovery_id());
}

// Numbers must be integers that fit their field: 5.0 is refused although it is whole, and
// 4,294,967,296 is 2^32, one more than 32 bits hold. Blank text is judged field by field: a
// fingerprint of one space passes, while a prompt made of spaces, tabs or the ideographic space
// U+3000 does not.
TEST(ValidateMvdanceSnapshot, StrictReadAndChecksOfEveryForm) {
    const std::vector<Case> cases{
        {"legacy with resolution", set("resolution", "720p"), "invalid_snapshot"},
        {"legacy with protocolProfile", set("protocolProfile", "catalog-v1"), "invalid_snapshot"},
        {"unknown key", set("extra", 1), "invalid_snapshot"},
        {"missing references", drop("references"), "invalid_snapshot"},
        {"float seconds", set("durationSeconds", 5.0), "invalid_snapshot"},
        {"negative seconds", set("durationSeconds", -5), "invalid_snapshot"},
        {"seconds past 32 bits", set("durationSeconds", std::uint64_t{4'294'967'296}), "invalid_snapshot"},
        {"null optional", set("projectName", nullptr), ""},
        {"project in other case", set("projectId", "P-1"), "invalid_snapshot"},
        {"project padded", set("projectId", "p-1 "), "invalid_snapshot"},
        {"empty fingerprint", set("inputFingerprint", ""), "invalid_snapshot"},
        {"blank fingerprint passes", set("inputFingerprint", " "), ""},
        {"preparedAt 0", set("preparedAt", 0), "invalid_snapshot"},
        {"preparedAt negative", set("preparedAt", -1), "invalid_snapshot"},
        {"blank edit prompt", set("editPrompt", " \u3000\t"), "invalid_snapshot"},
        {"blank request prompt", set("requestPrompt", "\u3000"), "invalid_snapshot"},
        // The common checks come before the request checks.
        {"wrong project before unknown model", both(set("projectId", "x"), set("modelId", "nope")), "invalid_snapshot"},
        {"reference with unknown key", refs(Json::array({changed(file_ref("s1"), set("path", "/x"))})),
         "invalid_snapshot"},
    };
    expect_codes(legacy_snapshot(), cases);
}

// The order pinned here is profile, then resolution, then the two flags, and among the offered
// values resolution, duration, ratio. The codes are uneven on purpose of the contract: a missing
// resolution has its own code, a missing flag is invalid_snapshot, and a model the catalog lacks
// is invalid_protocol_profile.
TEST(ValidateMvdanceSnapshot, CatalogEnvelopeInItsOrder) {
    std::string off_by_one = catalog_version();
    // Swaps the last character for one that is certain to differ, whatever the version ends in: a
    // '1' becomes '2', and anything else becomes '1'.
    off_by_one.back() = off_by_one.back() == '1' ? '2' : '1';
    const std::vector<Case> cases{
        {"profile not a string", set("protocolProfile", 1), "invalid_snapshot"},
        {"other profile", set("protocolProfile", "catalog-v2"), "invalid_snapshot"},
        {"catalog version off by one character", set("catalogVersion", off_by_one), "invalid_snapshot"},
        {"catalog version missing", drop("catalogVersion"), "invalid_snapshot"},
        {"resolution missing", drop("resolution"), "invalid_resolution"},
        {"resolution not a string", set("resolution", 720), "invalid_resolution"},
        {"generateAudio as text", set("generateAudio", "true"), "invalid_snapshot"},
        {"face missing", drop("face"), "invalid_snapshot"},
        {"profile before resolution", both(set("protocolProfile", "x"), drop("resolution")), "invalid_snapshot"},
        {"resolution before flags", both(drop("resolution"), drop("face")), "invalid_resolution"},
        {"strict read", set("extra", true), "invalid_snapshot"},
        {"model not in the catalog", set("modelId", "mvdance-sd20-fast"), "invalid_protocol_profile"},
        {"retired model", set("modelId", "mvdance-sd25-稳定版(30图/5-30秒)"), "invalid_protocol_profile"},
        {"resolution not offered", set("resolution", "2k"), "invalid_resolution"},
        {"other resolution offered", set("resolution", "1080p"), ""},
        {"duration not offered", set("durationSeconds", 4), "invalid_duration"},
        {"ratio not offered", set("aspectRatio", "2:1"), "invalid_ratio"},
        {"face not offered", set("face", true), "invalid_face"},
        {"face offered", both(set("face", true), set("modelId", kFaceModel)), ""},
        {"generateAudio is not checked", set("generateAudio", true), ""},
        {"resolution before duration", both(set("resolution", "2k"), set("durationSeconds", 4)), "invalid_resolution"},
        {"duration before ratio", both(set("durationSeconds", 4), set("aspectRatio", "2:1")), "invalid_duration"},
    };
    expect_codes(catalog_snapshot(), cases);
}

// The same mistakes get other codes than in the catalog form. A missing resolution is
// invalid_snapshot here, while the flags have codes of their own, and an unknown profile string
// differs from a profile that is no string. A well-formed choice the capability does not allow
// ends as capabilities_unavailable, whichever field it is in.
TEST(ValidateMvdanceSnapshot, DiscoveredEnvelopeInItsOrder) {
    const std::vector<Case> cases{
        {"profile not a string", set("protocolProfile", nullptr), "invalid_snapshot"},
        {"other profile", set("protocolProfile", "catalog-v2"), "invalid_protocol_profile"},
        {"discovery id missing", drop("discoveryId"), "invalid_snapshot"},
        {"model id not a string", set("modelId", 7), "invalid_snapshot"},
        {"capability version missing", drop("catalogVersion"), "invalid_snapshot"},
        {"unknown discovery", set("discoveryId", "nope"), "capabilities_unavailable"},
        {"model not discovered", set("modelId", "other"), "capabilities_unavailable"},
        {"model without capability", set("modelId", "d-plain"), "capabilities_unavailable"},
        {"other capability version", set("catalogVersion", std::string(64, 'd')), "capabilities_unavailable"},
        // The capability is looked up before the other envelope keys are read.
        {"lookup before resolution", both(set("discoveryId", "nope"), drop("resolution")), "capabilities_unavailable"},
        {"resolution missing", drop("resolution"), "invalid_snapshot"},
        {"generateAudio as text", set("generateAudio", "true"), "invalid_generate_audio"},
        {"face missing", drop("face"), "invalid_face"},
        {"generateAudio before face", both(drop("generateAudio"), drop("face")), "invalid_generate_audio"},
        {"strict read", set("extra", true), "invalid_snapshot"},
        {"duration outside", set("durationSeconds", 6), "capabilities_unavailable"},
        {"other duration inside", set("durationSeconds", 10), ""},
        {"ratio outside", set("aspectRatio", "9:16"), "capabilities_unavailable"},
        {"resolution outside", set("resolution", "1080p"), "capabilities_unavailable"},
        {"face unsupported", set("face", true), "capabilities_unavailable"},
        {"audio switchable", set("generateAudio", false), ""},
        {"audio fixed on, asked off", both(set("modelId", "d-audio-on"), set("generateAudio", false)),
         "capabilities_unavailable"},
        {"audio fixed on, asked on", set("modelId", "d-audio-on"), ""},
        {"audio fixed off, asked off", both(set("modelId", "d-audio-off"), set("generateAudio", false)), ""},
        {"audio fixed off, asked on", set("modelId", "d-audio-off"), "capabilities_unavailable"},
    };
    expect_codes(discovered_snapshot(), cases);

    // The two kinds of refusal also differ in their text: a choice outside the capability carries
    // the capabilities sentence, a malformed envelope the same error as any frozen request.
    auto outside = validate_mvdance_snapshot(changed(discovered_snapshot(), set("face", true)), kProject);
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().message, kCapabilitiesUnavailableMessage);
    auto invalid = validate_mvdance_snapshot(changed(discovered_snapshot(), drop("face")), kProject);
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error(), mvdance_frozen_request_error("invalid_face"));
}

TEST(ValidateMvdanceRequestLimits, LegacyFamiliesAndTheirOrder) {
    // Thirty images and three audios of 100 bytes each: 3,300 bytes stay far below the byte
    // limits, so the refusal comes from the count of 33 files.
    Json thirty_three = Json::array();
    for (int i = 0; i < 30; ++i) thirty_three.push_back(file_ref("i" + std::to_string(i)));
    for (int i = 0; i < 3; ++i) thirty_three.push_back(file_ref("a" + std::to_string(i), "audio"));
    // The first slot takes the name the edit prompt mentions, so the prompt still points at a
    // reference in the list.
    thirty_three[0]["slotId"] = "s1";

    // Limits are tried on both sides: 20,971,520 bytes is 20 x 1,048,576 and passes, one byte more
    // does not. The declared total must match the real sum exactly, so 99 and 101 both fail
    // against 100. The byte sum is judged before the declared total, as the case that breaks both
    // shows.
    const std::vector<Case> cases{
        {"fast at 15 s", set("durationSeconds", 15), ""},
        {"fast at 12 s", set("durationSeconds", 12), "invalid_duration"},
        {"fast at 0 s", set("durationSeconds", 0), "invalid_duration"},
        {"audio family at 30 s", both(set("modelId", "mvdance-sd25-audio"), set("durationSeconds", 30)), ""},
        {"audio family at 15 s", both(set("modelId", "mvdance-sd25-audio"), set("durationSeconds", 15)),
         "invalid_duration"},
        {"catalog model", set("modelId", kWan), "model_not_ready"},
        {"unknown model", set("modelId", "mvdance-sd30"), "invalid_model"},
        {"model compared exactly", set("modelId", "mvdance-sd20-fast "), "invalid_model"},
        {"ratio", set("aspectRatio", "2:1"), "invalid_ratio"},
        {"duration before ratio", both(set("durationSeconds", 12), set("aspectRatio", "2:1")), "invalid_duration"},
        {"request transport", set("transport", "url"), "invalid_transport"},
        {"ratio before transport", both(set("aspectRatio", "2:1"), set("transport", "x")), "invalid_ratio"},
        {"video reference", refs(Json::array({file_ref("s1"), file_ref("v", "video")})), "video_not_supported"},
        {"unknown kind", refs(Json::array({file_ref("s1"), file_ref("g", "gif")})), "video_not_supported"},
        {"no image", refs(Json::array()), "invalid_reference_count"},
        {"audio only, family takes audio",
         both(set("modelId", "mvdance-sd20-9i3a"),
              both(set("durationSeconds", 15), refs(Json::array({file_ref("s1", "audio")})))),
         "invalid_reference_count"},
        {"audio where the family takes none", refs(Json::array({file_ref("s1"), file_ref("a", "audio")})),
         "invalid_reference_count"},
        {"file at 20 MiB", refs(Json::array({file_ref("s1", "image", 20'971'520)})), ""},
        {"file past 20 MiB", refs(Json::array({file_ref("s1", "image", 20'971'521)})), "media_too_large"},
        {"33 file references",
         both(set("modelId", "mvdance-sd25-audio"), both(set("durationSeconds", 30), refs(thirty_three))),
         "too_many_files"},
        {"sum past 95 MiB", five_files(19'614'721), "files_too_large"},
        {"sum at 95 MiB", five_files(19'614'720), ""},
        {"sum past 95 MiB and total off", both(five_files(19'614'721), set("totalFileBytes", 1)), "files_too_large"},
        {"total one byte high", set("totalFileBytes", 101), "request_too_large"},
        {"total one byte low", set("totalFileBytes", 99), "request_too_large"},
        {"estimate at the limit", set("estimatedRequestBytes", 100'000'000), ""},
        {"estimate past the limit", set("estimatedRequestBytes", 100'000'001), "request_too_large"},
        {"prompt checked last", set("requestPrompt", "A 图2 B"), "reference_missing"},
    };
    expect_codes(legacy_snapshot(), cases);
}

TEST(ValidateMvdanceRequestLimits, ReferenceLoop) {
    // This base has a byte total of 0, since its one image is a URL. Under image_urls the images
    // have to be URLs while an audio reference has to be a file, so a request may carry both
    // transports.
    const Json image_urls =
        changed(legacy_snapshot(), both(set("transport", "image_urls"), refs(Json::array({url_ref("s1")}))));
    // Slot ids are compared without trimming, so "s1" and "s1 " are two slots, yet an id of blanks
    // alone is refused. The edit prompt writes the id inside a token such as [[mvdance:s1]]; ids
    // with a bracket or a line break are refused.
    const std::vector<Case> cases{
        {"url image", refs(Json::array({url_ref("s1")})), ""},
        {"image file under image_urls", refs(Json::array({file_ref("s1")})), "mixed_image_transport"},
        {"audio file under image_urls",
         both(set("modelId", "mvdance-sd20-9i3a"),
              both(set("durationSeconds", 15), refs(Json::array({url_ref("s1"), file_ref("a", "audio")})))),
         ""},
        {"checkedAt 0", refs(Json::array({changed(url_ref("s1"), set("checkedAt", 0))})), "mixed_image_transport"},
        {"checkedAt absent", refs(Json::array({changed(url_ref("s1"), drop("checkedAt"))})), "mixed_image_transport"},
        {"other check", refs(Json::array({changed(url_ref("s1"), set("check", "reachable"))})),
         "mixed_image_transport"},
        {"url audio", refs(Json::array({url_ref("s1"), changed(url_ref("a"), set("kind", "audio"))})),
         "mixed_image_transport"},
        {"private url", refs(Json::array({url_ref("s1", "http://127.0.0.1/a.png")})), "invalid_image_url"},
        {"other reference transport", refs(Json::array({changed(url_ref("s1"), set("transport", "link"))})),
         "invalid_transport"},
        {"blank slot", refs(Json::array({url_ref("s1"), url_ref(" \u3000")})), "invalid_slot"},
        {"slot with bracket", refs(Json::array({url_ref("s1"), url_ref(" a]")})), "invalid_slot"},
        {"slot with line feed", refs(Json::array({url_ref("s1"), url_ref("a\nb")})), "invalid_slot"},
        {"slot with return", refs(Json::array({url_ref("s1"), url_ref("a\r")})), "invalid_slot"},
        {"repeated slot", refs(Json::array({url_ref("s1"), url_ref("s1")})), "invalid_slot"},
        {"slots differing by a space", refs(Json::array({url_ref("s1"), url_ref("s1 ")})), ""},
        // The first failure in snapshot order decides.
        {"slot before transport", refs(Json::array({changed(url_ref("s1"), set("slotId", "[")), file_ref("b")})),
         "invalid_slot"},
        {"kind before transport", refs(Json::array({url_ref("s1"), changed(url_ref("v"), set("kind", "video"))})),
         "video_not_supported"},
    };
    expect_codes(image_urls, cases);

    // A missing length and a length of 0 are told apart: the first is invalid_prepared_media, the
    // second shares the code of a file past the limit.
    const std::vector<Case> file_cases{
        {"byteLength missing", refs(Json::array({changed(file_ref("s1"), drop("byteLength"))})),
         "invalid_prepared_media"},
        {"byteLength 0", refs(Json::array({file_ref("s1", "image", 0)})), "media_too_large"},
        {"url under files", refs(Json::array({url_ref("s1")})), "mixed_image_transport"},
    };
    expect_codes(legacy_snapshot(), file_cases);
}

TEST(ValidateMvdanceCapabilityLimits, CatalogLimits) {
    // One more than the ten images this model takes. At 100 bytes each they add up to 1,100, so no
    // byte limit is involved.
    Json eleven = Json::array();
    for (int i = 0; i < 11; ++i) eleven.push_back(file_ref(i == 0 ? "s1" : "i" + std::to_string(i)));
    // 52,428,800 bytes is 50 x 1,048,576. A video on its own gets past the count check and fails
    // only at the prompt, which names image 1 when there is none; an audio on its own is already
    // refused by the count.
    const std::vector<Case> cases{
        {"file at 50 MiB", refs(Json::array({file_ref("s1", "image", 52'428'800)})), ""},
        {"file past 50 MiB", refs(Json::array({file_ref("s1", "image", 52'428'801)})), "media_too_large"},
        {"audio only", refs(Json::array({file_ref("s1", "audio")})), "invalid_reference_count"},
        {"video only", refs(Json::array({file_ref("s1", "video")})), "reference_missing"},
        {"no reference", refs(Json::array()), "invalid_reference_count"},
        {"too many images", refs(eleven), "invalid_reference_count"},
        {"unknown kind", refs(Json::array({file_ref("s1"), file_ref("g", "gif")})), "invalid_media_kind"},
        {"request transport", set("transport", "file"), "invalid_transport"},
        {"transport before references", both(set("transport", "x"), refs(Json::array({url_ref("[")}))),
         "invalid_transport"},
        {"total one byte off", set("totalFileBytes", 99), "request_too_large"},
        {"estimate past the limit", set("estimatedRequestBytes", 100'000'001), "request_too_large"},
        {"legacy token refused", set("requestPrompt", "A 图1 B"), "reference_missing"},
    };
    expect_codes(catalog_snapshot(), cases);
}

TEST(ValidateMvdanceCapabilityLimits, DiscoveredLimits) {
    const Json base = discovered_snapshot();
    // With two videos there are three references, within the total of 5, so the limit of one video
    // decides. For "d-two" it is the other way round: two images and one audio respect the limits
    // of their kinds, and the total of 2 refuses them.
    const std::vector<Case> cases{
        {"file at the capability limit", refs(Json::array({file_ref("s1", "image", 30'000'000)})), ""},
        {"file past the capability limit", refs(Json::array({file_ref("s1", "image", 30'000'001)})), "media_too_large"},
        {"two videos, one allowed", refs(Json::array({file_ref("s1"), file_ref("v", "video"), file_ref("w", "video")})),
         "invalid_reference_count"},
        {"two audios, one allowed", refs(Json::array({file_ref("s1"), file_ref("a", "audio"), file_ref("b", "audio")})),
         "invalid_reference_count"},
        // URL references count towards the reference limit.
        {"three references, two allowed",
         both(set("modelId", "d-two"), both(set("transport", "image_urls"),
                                            refs(Json::array({url_ref("s1"), url_ref("b"), file_ref("a", "audio")})))),
         "too_many_files"},
        {"two references, two allowed",
         both(set("modelId", "d-two"),
              both(set("transport", "image_urls"), refs(Json::array({url_ref("s1"), file_ref("a", "audio")})))),
         ""},
    };
    expect_codes(base, cases);

    // A 64-bit byte sum that wraps is refused as too large, never taken as small.
    Json wrapping = Json::array();
    // 2049 is the smallest count that wraps: 2048 x (2^53 - 1) is 2^64 - 2048 and still fits,
    // while one more file takes the sum past 2^64.
    for (int i = 0; i < 2049; ++i)
        wrapping.push_back(file_ref(i == 0 ? "s1" : "i" + std::to_string(i), "image", (std::uint64_t{1} << 53) - 1));
    Json huge = changed(base, set("modelId", "d-huge"));
    // Set directly and not through refs, whose own 64-bit sum would wrap on this list.
    huge["references"] = wrapping;
    huge["totalFileBytes"] = 0;
    EXPECT_EQ(code_of(huge), "files_too_large");
}

TEST(ValidateMvdanceSnapshot, EveryRefusalCarriesTheFrozenRequestSentence) {
    // The declared total of 5 against 100 real bytes serves as one sample refusal. Besides the
    // code, the shared sentence and the flag saying that nothing was submitted are checked.
    auto refused = validate_mvdance_snapshot(changed(legacy_snapshot(), set("totalFileBytes", 5)), kProject);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), mvdance_frozen_request_error("request_too_large"));
    EXPECT_EQ(refused.error().message, kFrozenRequestInvalidMessage);
    EXPECT_FALSE(refused.error().submission_started);
}

}  // namespace
}  // namespace quorvane::video::mvdance::request_validation_test
