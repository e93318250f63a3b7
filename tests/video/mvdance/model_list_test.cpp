/*
 * Covers, without a network, the steps from a raw catalog answer to the decision whether a model
 * may be used. Capability and pricing JSON is normalised, media rules are derived from it, and the
 * answer is parsed into a MvdanceModelList that MvdanceDiscoveryCache keeps under a discovery id.
 * The cache needs its calls in order: begin hands out a ticket, store accepts a list for that
 * ticket, and only then can find and require answer. The payload records and the credential
 * fingerprint that feed these steps are checked here too.
 */
#include "video/mvdance/catalog/model_list.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

#include "codec/codec.hpp"
#include "support/mvdance_discovery_probe.hpp"
#include "video/mvdance/catalog/discovery_cache.hpp"
#include "video/mvdance/catalog/media_rules.hpp"
#include "video/mvdance/catalog/model_capabilities.hpp"
#include "video/mvdance/client/credential_fingerprint.hpp"
#include "video/mvdance/payload_records.hpp"

namespace quorvane::video::mvdance {
namespace {

using codec::Json;

// Parentheses are needed here: with braces, std::string would take 64 and 'a' as two characters. A
// version one character shorter is refused below.
const std::string kVersion(64, 'a');

// Builds one valid capability, parsed afresh on each call so that a test can alter its copy
// without affecting others. The defaults are drawn from the lists beside them, and `extra` is an
// unknown key that normalising must drop. `total` is a limit of its own: 5 is accepted although
// the three kinds add up to 6.
Json capability() {
    return *codec::parse_json(R"({"schema_version":1,"version":")" + kVersion +
                              R"(","status":"available","seconds":[5,10],"aspect_ratios":["16:9"],)"
                              R"("resolutions":["720p"],"defaults":{"seconds":5,"aspect_ratio":"16:9",)"
                              R"("resolution":"720p","generate_audio":true,"face":false},)"
                              R"("limits":{"images":4,"videos":1,"audios":1,"total":5,"file_bytes":200000000},)"
                              R"("formats":{"images":["png","jpg"],"videos":["mp4"],"audios":["mp3"]},)"
                              R"("input_requirement":"image_or_video","supports":{"face":false,"generate_audio":true},)"
                              R"("extra":1})");
}

// The reduced form that replaces a capability which cannot be used. Its schema_version is 1 even
// when the input said 2, and `version` stays empty when the input had no well-formed one.
Json status_object(std::string reason, std::string status, std::string version = "") {
    return Json{{"reason", reason}, {"schema_version", 1}, {"status", status}, {"version", version}};
}

TEST(ModelCapabilitiesTest, NormalisesUsableAndUnusableCapabilities) {
    const Json normalised = normalize_mvdance_capability(capability());
    // Keys are written in sorted order, so aspect_ratios leads and the first 40 characters already
    // show the start of `defaults`.
    EXPECT_EQ(codec::write_json(normalised).substr(0, 40), R"({"aspect_ratios":["16:9"],"defaults":{"a)");
    EXPECT_FALSE(normalised.contains("extra"));

    using Change = std::function<void(Json&)>;
    // Each change breaks one thing in a fresh capability. A schema_version of 1.0 is refused
    // although it equals 1, because the number must be an integer. Removing the video formats
    // fails while limits.videos is still 1, and a default `face` of true contradicts supports.face
    // being false. A malformed version is not copied into the result, unlike a valid version
    // beside some other fault.
    const std::vector<std::pair<Change, Json>> cases = {
        {[](Json& c) {
             // The values are distinct and above zero, so neither repeats nor a zero can be the
             // reason for the refusal.
             c["seconds"] = Json::array();
             for (int i = 1; i <= 3601; ++i) c["seconds"].push_back(i);
         },
         status_object("invalid", "unavailable", kVersion)},
        {[](Json& c) {
             // Zero seconds is refused even though the default of 5 is still listed.
             c["seconds"] = {0, 5};
         },
         status_object("invalid", "unavailable", kVersion)},
        {[](Json& c) {
             // 86401 is one second more than a day of 24 × 3600 = 86400.
             c["seconds"] = {5, 86401};
         },
         status_object("invalid", "unavailable", kVersion)},
        {[](Json& c) {
             // Repeated values make the capability invalid; they are not merged.
             c["seconds"] = {5, 5};
         },
         status_object("invalid", "unavailable", kVersion)},
        {[](Json& c) { c["schema_version"] = 2; }, status_object("unsupported_schema", "unavailable", kVersion)},
        {[](Json& c) { c["schema_version"] = 1.0; }, status_object("unsupported_schema", "unavailable", kVersion)},
        {[](Json& c) { c["version"] = std::string(63, 'a'); }, status_object("invalid", "unavailable")},
        {[](Json& c) { c["formats"].erase("videos"); }, status_object("invalid", "unavailable", kVersion)},
        {[](Json& c) { c["status"] = "conditional"; }, status_object("conditional", "conditional", kVersion)},
        {[](Json& c) { c["status"] = "unavailable"; }, status_object("unavailable", "unavailable", kVersion)},
        {[](Json& c) {
             // One bad ratio spoils the whole capability; the valid 16:9 beside it is not kept.
             c["aspect_ratios"] = {"16:9", "12345:1"};
         },
         status_object("invalid", "unavailable", kVersion)},
        {[](Json& c) { c["defaults"]["face"] = true; }, status_object("invalid", "unavailable", kVersion)},
        {[](Json& c) { c = "text"; }, status_object("invalid", "unavailable")},
    };
    for (const auto& [change, expected] : cases) {
        Json value = capability();
        change(value);
        EXPECT_EQ(normalize_mvdance_capability(value), expected) << codec::write_json(value);
    }
    // An absent formats list stays out of the normalised form.
    Json no_audio = capability();
    no_audio["formats"].erase("audios");
    // The limit has to go to 0 together with the list. With a limit above 0, a missing list makes
    // the capability invalid, as in the videos case above.
    no_audio["limits"]["audios"] = 0;
    EXPECT_FALSE(normalize_mvdance_capability(no_audio)["formats"].contains("audios"));
}

TEST(ModelCapabilitiesTest, NormalisesPricing) {
    // Carries a `reason` that does not belong to an available price and must disappear. The prices
    // are strings and stay as written, so "3.50" keeps its trailing zero.
    const std::string available = R"({"status":"available","currency":"site_credit","unit":"second",)"
                                  R"("group_adjusted":true,"by_resolution":{"720p":"3.50","1080p":"4"},"reason":"x"})";
    struct Case {
        std::string input;
        std::string expected;
    };
    const std::string fallback = R"({"status":"unavailable","reason":"pricing_unavailable"})";
    // An available price needs every part: leaving out group_adjusted or using another currency
    // gives the fallback. A price may have one decimal point with digits on both sides, which
    // rules out "1.", ".5" and "1.2.3". A conditional price keeps its reason and a group_adjusted
    // of false but loses its unit. An unknown status or a value that is no object also ends in the
    // fallback.
    const Case cases[] = {
        {available, R"({"status":"available","currency":"site_credit","unit":"second","group_adjusted":true,)"
                    R"("by_resolution":{"1080p":"4","720p":"3.50"}})"},
        {R"({"status":"available","currency":"site_credit","unit":"second","by_resolution":{"720p":"1"}})", fallback},
        {R"({"status":"available","currency":"usd","unit":"second","group_adjusted":true,"by_resolution":{"720p":"1"}})",
         fallback},
        {R"({"status":"available","currency":"site_credit","unit":"second","group_adjusted":true,"by_resolution":{"720p":"1."}})",
         fallback},
        {R"({"status":"available","currency":"site_credit","unit":"second","group_adjusted":true,"by_resolution":{"720p":".5"}})",
         fallback},
        {R"({"status":"available","currency":"site_credit","unit":"second","group_adjusted":true,"by_resolution":{"720p":"1.2.3"}})",
         fallback},
        {R"({"status":"conditional","reason":"requires_submission_context","unit":"second","group_adjusted":false})",
         R"({"status":"conditional","group_adjusted":false,"reason":"requires_submission_context"})"},
        {R"({"status":"gone"})", fallback},
        {R"([1])", fallback},
    };
    for (const auto& c : cases) {
        // Comparing text also fixes the order: the record's fields follow their own order with
        // `status` first, while resolutions are sorted as strings, which puts "1080p" before
        // "720p".
        EXPECT_EQ(codec::to_text(normalize_mvdance_pricing(*codec::parse_json(c.input))), c.expected) << c.input;
    }
}

TEST(ModelCapabilitiesTest, MediaRules) {
    // Legacy ids and no id: the fixed rules.
    const MvdanceMediaRules legacy{std::nullopt, 20'971'520, true, true, false, true};
    // 20'971'520 bytes is 20 × 1024 × 1024. A missing id and a legacy id get identical rules.
    EXPECT_EQ(mvdance_model_capability(std::nullopt), legacy);
    EXPECT_EQ(mvdance_model_capability("mvdance-sd25-ref"), legacy);
    // Some ids have rules of their own, here with a size limit of 52'428'800 bytes, or 50 × 1024 ×
    // 1024.
    auto mp3 = mvdance_model_capability("mvdance-专享-sd25(30图10音/4-30秒/720p)");
    ASSERT_TRUE(mp3);
    EXPECT_EQ(*mp3, (MvdanceMediaRules{std::nullopt, 52'428'800, true, true, false, true}));
    auto mixed = mvdance_model_capability("mvdance-006线路-wan30(满血标准版)");
    ASSERT_TRUE(mixed);
    EXPECT_EQ(*mixed, (MvdanceMediaRules{std::nullopt, 52'428'800, true, false, true, true}));
    // An id that merely resembles a known one is an error and does not fall back to the legacy
    // rules.
    EXPECT_EQ(mvdance_model_capability("mvdance-sd25-稳定版(30图/5-30秒)").error().code, "invalid_model");

    auto parsed = parse_mvdance_capability(capability());
    ASSERT_TRUE(parsed);
    const MvdanceMediaRules rules = summarize_mvdance_request_media(*parsed);
    // The capability allows 200,000,000 bytes, but the summary comes out at 95 × 1024 × 1024 =
    // 99'614'720, so a service cannot raise the limit beyond that.
    EXPECT_EQ(rules.max_file_bytes, 99'614'720u);
    // Formats are bits in one mask: the four listed formats give 1 + 2 + 16 + 1024 = 1043.
    EXPECT_EQ(rules.accepted_formats, 1 | 2 | 16 | 1024);
    EXPECT_TRUE(rules.mp3_only);
    EXPECT_EQ(mvdance_media_format_of("jpeg"), 2);
    // Format names are case-sensitive, and an unknown one yields 0, which sets no bit in the mask.
    EXPECT_EQ(mvdance_media_format_of("PNG"), 0);

    // The limit is inclusive: 10 bytes pass and 11 do not. An empty file has its own error code.
    const MvdanceMediaRules small{std::nullopt, 10, true, false, false, false};
    EXPECT_TRUE(check_mvdance_media_size(10, small));
    EXPECT_EQ(check_mvdance_media_size(11, small).error().code, "media_too_large");
    EXPECT_EQ(check_mvdance_media_size(0, small).error().code, "media_empty");

    EXPECT_EQ(resolve_mvdance_media_rules(std::nullopt, std::nullopt, std::nullopt), legacy);
    // The fixed rules apply when nothing is given. A version without a discovery id, or a
    // discovery id without a model, is an incomplete reference and is refused.
    EXPECT_EQ(resolve_mvdance_media_rules("m", std::nullopt, kVersion).error().code, "capabilities_unavailable");
    EXPECT_EQ(resolve_mvdance_media_rules(std::nullopt, "d", std::nullopt).error().code, "capabilities_unavailable");
}

TEST(ModelListTest, ParsesTheServiceAnswer) {
    // " a " is trimmed to "a", which makes the second entry a duplicate. The first one wins, so
    // its pricing is the one that stays.
    auto list = parse_mvdance_model_list(
        R"({"data":[{"id":" a ","capabilities":{"schema_version":2},"pricing":{"status":"unavailable"}},)"
        R"({"id":"a","pricing":{"status":"available"}},{"id":"B","pricing":{"status":"conditional"}},{"id":"c"}],"x":1})");
    ASSERT_TRUE(list);
    EXPECT_EQ(list->model_ids, (std::vector<std::string>{"a", "B", "c"}));
    // model_ids keeps the service's order, while the maps sort by byte value and so put "B" before
    // "a". Model c sent neither capabilities nor pricing and appears in neither map.
    EXPECT_EQ(codec::to_text(*list),
              R"({"model_ids":["a","B","c"],"capabilities_by_model":{"a":{"reason":"unsupported_schema",)"
              R"("schema_version":1,"status":"unavailable","version":""}},"pricing_by_model":{"B":{"status":)"
              R"("conditional"},"a":{"status":"unavailable"}}})");

    auto empty = parse_mvdance_model_list(R"({"data":[]})");
    ASSERT_TRUE(empty);
    // An empty catalog is a valid answer. An empty capability map is left out of the text, but an
    // empty pricing map is still written.
    EXPECT_EQ(codec::to_text(*empty), R"({"model_ids":[],"pricing_by_model":{}})");

    // Any bad entry rejects the whole list, even after a good one as in the last case. The error
    // is the same throughout and does not say which entry failed.
    for (std::string_view bad :
         {R"({"data":[{}]})", R"({"data":["a"]})", R"({"data":[1]})", R"({"data":[{"id":" "}]})",
          R"({"data":[{"id":1}]})", R"({"data":{}})", R"([])", "nope", R"({"data":[{"id":"a"},{}]})"}) {
        auto refused = parse_mvdance_model_list(bad);
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(refused.error(),
                  mvdance_error_new("invalid_response", "The model catalog response has an invalid structure."));
    }
}

TEST(ModelListTest, PricingWriterLeavesOutWhatIsAbsent) {
    MvdanceModelPricing only_status{"unavailable", {}, {}, {}, {}, {}, {}};
    EXPECT_EQ(codec::to_text(only_status), R"({"status":"unavailable"})");
    // A group_adjusted of false and an empty map are present values and must be written; only
    // unset fields are left out.
    MvdanceModelPricing with_false{"conditional", {}, {}, false, std::map<std::string, std::string>{}, {}, {}};
    EXPECT_EQ(codec::to_text(with_false), R"({"status":"conditional","group_adjusted":false,"by_resolution":{}})");
}

TEST(PayloadRecordsTest, ReadTheirJsonForms) {
    // Returns the parse error's text, or an empty string when the payload was accepted.
    const auto prepare = [](std::string_view text) {
        auto r = codec::from_text<PrepareMvdanceMediaPayload>(text);
        return r ? std::string() : r.error().text();
    };
    EXPECT_EQ(prepare(R"({"project_id":"p","kind":"video","source_url":"s"})"), "");
    // This record refuses unknown fields, so a misspelt name is reported and not silently ignored.
    EXPECT_TRUE(
        prepare(R"({"project_id":"p","kind":"video","source_url":"s","projectName":"x"})")
            .starts_with("unknown field `projectName`, expected one of `project_id`, `project_name`, `kind`, "
                         "`source_url`, `file_name`, `mime_type`, `model_id`, `discovery_id`, `capability_version`"));
    EXPECT_TRUE(prepare(R"({"project_id":"p"})").starts_with("missing field `kind`"));
    // Records can also be read from an array by position. Every field then needs an element,
    // including optional ones, so eight values for nine fields fail.
    EXPECT_TRUE(prepare(R"(["p",null,"image","s",null,null,null,null])")
                    .starts_with("invalid length 8, expected struct PrepareMvdanceMediaPayload with 9 elements"));
    // A kind may be a plain string or a map whose single key is the kind and whose value is null.
    // The cases below refuse an empty map and a value other than null.
    auto kind = codec::from_value<MvdanceMediaKind>(Json{{"audio", nullptr}});
    ASSERT_TRUE(kind);
    EXPECT_EQ(*kind, MvdanceMediaKind::Audio);
    EXPECT_EQ(codec::from_value<MvdanceMediaKind>(Json(1)).error().text(),
              "invalid type: integer `1`, expected string or map");
    EXPECT_EQ(codec::from_value<MvdanceMediaKind>(Json("Image")).error().text(),
              "unknown variant `Image`, expected one of `image`, `audio`, `video`");
    EXPECT_EQ(codec::from_value<MvdanceMediaKind>(Json::object()).error().text(),
              "invalid value: map, expected map with a single key");
    EXPECT_EQ(codec::from_value<MvdanceMediaKind>(Json{{"audio", 1}}).error().text(),
              "invalid type: integer `1`, expected unit");

    // Unlike the media payload, this one ignores unknown fields such as `x`. A null connection_id
    // reads as absent.
    auto list =
        codec::from_text<ListMvdanceModelsPayload>(R"({"api_key":"k","base_url":"b","x":[1],"connection_id":null})");
    ASSERT_TRUE(list);
    EXPECT_FALSE(list->connection_id);
    EXPECT_TRUE(codec::from_text<ListMvdanceModelsPayload>(R"({"api_key":"k"})")
                    .error()
                    .text()
                    .starts_with("missing field `base_url`"));
    // The optional connection_id may be missing from an object but still needs its place in an
    // array.
    EXPECT_TRUE(codec::from_text<ListMvdanceModelsPayload>(R"(["k","b"])")
                    .error()
                    .text()
                    .starts_with("invalid length 2, expected struct ListMvdanceModelsPayload with 3 elements"));
}

TEST(CredentialFingerprintTest, IgnoresPaddingAndTrailingSlashes) {
    const std::string base = credential_fingerprint("https://h.example", "k");
    // A SHA-256 digest is 32 bytes, which gives 64 hex digits.
    EXPECT_EQ(base.size(), 64u);
    // Spaces, a tab and repeated trailing slashes do not change the fingerprint, so the same
    // credentials typed differently still match. The key's letter case does count, as the next
    // check shows.
    EXPECT_EQ(credential_fingerprint(" https://h.example/// ", " k\t"), base);
    EXPECT_NE(credential_fingerprint("https://h.example", "K"), base);
    // SHA-256 of "a" NUL "b".
    EXPECT_EQ(credential_fingerprint("a", "b"), "59bd02aaa4850f2521a61c20f9dbad6c33d808fab4fdaee3c723c36d1715955e");
}

MvdanceModelList listed(std::vector<std::string> ids, std::optional<Json> capability_of_first = {}) {
    MvdanceModelList list;
    list.model_ids = std::move(ids);
    // The id is read from the list because `ids` has already been moved from. Passing a capability
    // therefore requires at least one id.
    if (capability_of_first) list.capabilities_by_model = {{list.model_ids[0], *capability_of_first}};
    return list;
}

TEST(DiscoveryCacheTest, OverlappingRefreshesAndCredentialChanges) {
    MvdanceDiscoveryCache cache;
    // Two refreshes of one connection share a discovery id, but only the latest ticket may store.
    // A slow answer to the first request therefore cannot replace the result of the second.
    auto first = cache.begin("conn-1", "https://h/", "k");
    auto second = cache.begin("conn-1", "https://h/", "k");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->discovery_id, second->discovery_id);
    EXPECT_EQ(cache.store(*first, listed({"m"})).error().code, "capabilities_unavailable");
    auto stored = cache.store(*second, listed({"m"}));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->discovery_id, second->discovery_id);

    // The connection id is unchanged, but a different key must not inherit what was discovered
    // with the old one.
    auto other_key = cache.begin("conn-1", "https://h/", "k2");
    EXPECT_NE(other_key->discovery_id, second->discovery_id);
    // A started entry has no list until its request succeeds.
    EXPECT_EQ(cache.find(other_key->discovery_id, "m", std::nullopt).error().code, "capabilities_unavailable");

    // A connection id with a stray character falls back to the fingerprint.
    auto odd = cache.begin("conn 1", "https://h/", "k");
    EXPECT_EQ(odd->key, credential_fingerprint("https://h/", "k"));
    // A connection id may be up to 128 characters long; at 129 the fingerprint takes its place as
    // the key.
    EXPECT_EQ(mvdance_connection_key(std::string(129, 'a'), "fp"), "fp");
    EXPECT_EQ(mvdance_connection_key(std::string(128, 'a'), "fp"), std::string(128, 'a'));
}

TEST(DiscoveryCacheTest, FindAndRequire) {
    MvdanceDiscoveryCache cache;
    auto ticket = cache.begin(std::nullopt, "https://h/", "k");
    ASSERT_TRUE(ticket);
    MvdanceModelList list = listed({"with", "without"}, capability());
    ASSERT_TRUE(cache.store(*ticket, list));
    const std::string id = ticket->discovery_id;

    // The result has two layers: the outer one tells whether the lookup was allowed, the inner one
    // whether the model has a capability. Both are checked before the version is read.
    auto found = cache.find(id, "with", kVersion);
    ASSERT_TRUE(found);
    ASSERT_TRUE(*found);
    EXPECT_EQ((*found)->version, kVersion);
    // A model with a capability must be asked for by its exact version, so leaving the version out
    // fails just as a wrong one does.
    EXPECT_EQ(cache.find(id, "with", std::nullopt).error().code, "capabilities_unavailable");
    EXPECT_EQ(cache.find(id, "with", std::string(64, 'b')).error().code, "capabilities_unavailable");
    // A listed model without a capability is a success with an empty inner value, provided the
    // caller names no version.
    auto without = cache.find(id, "without", std::nullopt);
    ASSERT_TRUE(without);
    EXPECT_FALSE(*without);
    EXPECT_FALSE(cache.find(id, "without", kVersion));
    EXPECT_FALSE(cache.find(id, "unlisted", std::nullopt));
    EXPECT_FALSE(cache.find("other", "with", kVersion));

    // `require` also compares the credentials with those the id was issued for. Padding around the
    // key is ignored, but another key or a missing id is refused.
    EXPECT_TRUE(cache.require(id, "https://h/", " k ", "with", kVersion));
    EXPECT_FALSE(cache.require(id, "https://h/", "k2", "with", kVersion));
    EXPECT_FALSE(cache.require(std::nullopt, "https://h/", "k", "with", kVersion));
}

TEST(DiscoveryCacheTest, PrunesAtSixtyFourAndRefusesAtOneHundredTwentyEight) {
    MvdanceDiscoveryCache cache;
    // These 63 entries never get a list. Together with "kept", which does, they bring the cache to
    // 64.
    for (int i = 0; i < 63; ++i) ASSERT_TRUE(cache.begin("pending-" + std::to_string(i), "https://h/", "k"));
    auto kept = cache.begin("kept", "https://h/", "k");
    ASSERT_TRUE(cache.store(*kept, listed({"m"})));
    EXPECT_EQ(cache.size(), 64u);
    // A new connection at 64 entries removes the ones without a list.
    ASSERT_TRUE(cache.begin("new", "https://h/", "k"));
    // The 63 unfinished entries are gone, which leaves "kept" and "new".
    EXPECT_EQ(cache.size(), 2u);

    MvdanceDiscoveryCache full;
    // Every entry here has a list, so pruning finds nothing to remove and the cache can fill up to
    // 128.
    for (int i = 0; i < 128; ++i) {
        auto t = full.begin("c" + std::to_string(i), "https://h/", "k");
        ASSERT_TRUE(t);
        ASSERT_TRUE(full.store(*t, listed({"m"})));
    }
    EXPECT_EQ(full.begin("c-new", "https://h/", "k").error().code, "capabilities_unavailable");
    // A connection that already has an entry can still refresh in a full cache, since it needs no
    // new slot.
    EXPECT_TRUE(full.begin("c7", "https://h/", "k"));
}

TEST(DiscoveryCacheTest, AFailureUnderTheLockMakesItUnusableForGood) {
    MvdanceDiscoveryCache cache;
    auto ticket = cache.begin("c", "https://h/", "k");
    ASSERT_TRUE(ticket);
    // The callback throws while the cache is locked. The exception still reaches the caller, and
    // the cache then refuses further work because its entries may be half changed.
    EXPECT_THROW(MvdanceDiscoveryCacheProbe::with_entries(cache, [](auto&) { throw std::runtime_error("boom"); }),
                 std::runtime_error);
    EXPECT_EQ(cache.begin("c", "https://h/", "k").error().code, "capabilities_unavailable");
    // The ticket was issued before the failure, yet it can no longer be used.
    EXPECT_EQ(cache.store(*ticket, listed({"m"})).error().code, "capabilities_unavailable");
    EXPECT_EQ(cache.find(ticket->discovery_id, "m", std::nullopt).error().code, "capabilities_unavailable");
}

}  // namespace
}  // namespace quorvane::video::mvdance
