/*
 * Covers the capability catalog built into the program: a JSON document listing video models,
 * retired models, limits and reference prices. The first tests fix the exact embedded bytes and
 * check that one parsed catalog is shared by all callers, also across threads. The next ones alter
 * a fresh copy of the document and feed it to the parser, to show which changes make the whole
 * catalog invalid and which are tolerated. The last ones look at duplicate keys and at the error
 * texts of the single record readers.
 */
#include "video/mvdance/catalog/capability_catalog.hpp"

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/sha256_digest.hpp"
#include "codec/codec.hpp"

namespace quorvane::video::mvdance {
namespace {

using codec::Json;

// Parses anew on each call, so a test can change the result without touching the embedded text or
// another test's copy.
Json embedded_value() {
    return *codec::parse_json(embedded_mvdance_capability_catalog());
}

// Goes through text, as the parser takes a document and not a Json value. It therefore applies the
// full set of checks.
bool loads(const Json& document) {
    return parse_mvdance_capability_catalog(codec::write_json(document)).has_value();
}

TEST(CapabilityCatalogTest, EmbeddedDocumentIsTheFaithfulOneAndLoads) {
    const std::string_view document = embedded_mvdance_capability_catalog();
    // The document's SHA-256: any change to the embedded bytes is a deliberate one.
    base::Sha256Digest digest;
    // Hashes the raw bytes, so even a change of white space shows up here.
    digest.update(document);
    EXPECT_EQ(digest.finish_hex(), "58ff579ccae1cd7e78a27095e3a554a3746f4683d0276ba2004472e03c0938c3");
    EXPECT_TRUE(document.ends_with("}\n"));
    // Binds to the shared result itself and not to a copy; the address comparison at the end of
    // the test relies on that.
    const auto& loaded = load_mvdance_capability_catalog();
    ASSERT_TRUE(loaded) << loaded.error();
    // The first star opens the result, the second the pointer held in it.
    const catalog::Catalog& c = **loaded;
    std::vector<std::string> model_ids;
    for (const catalog::Model& model : c.models) model_ids.push_back(model.id);
    // Compares the ids in document order, so moving a model within the list fails as well.
    EXPECT_EQ(model_ids, (std::vector<std::string>{
                             "mvdance-专享-sd25(30图10音/4-30秒/720p)",
                             "mvdance-专享-sd20-fast933(4-15秒/720p)",
                             "mvdance-004线路-minimax-h3-2k",
                             "mvdance-sd25-9参考图(4-30秒/720p)",
                             "mvdance-sd25-全能-720p(满血内置过脸/30图)",
                             "mvdance-sd25-全能-1080p(满血内置过脸/30图)",
                             "mvdance-高质量-sd25(满血全参/720p/按次)",
                             "mvdance-007线路-sd25(30图10音/4-30秒/720p)",
                             "mvdance-006线路-wan30(满血标准版)",
                             "mvdance-006线路-wan30(满血极速版)",
                             "mvdance-005线路-minimax-h3(原生过真人933/2k)",
                             "mvdance-高质量-sd25(原生过人脸30-10-10/720p)",
                             "mvdance-高质量-sd25(全参30-10-10原生过真人速度快720p)",
                             "mvdance-005线路-sd25(30-10-10/5-30秒/720p)",
                             "mvdance-007线路-sd25(满血全参/4-30秒/720p)",
                             "mvdance-高质量-sd20(全参933原生过真人速度快720p)",
                             "mvdance-004线路-sd20(官渠903原生过真人速度快720p)",
                             "mvdance-002线路-sd20(9图3音频不卡脸720p)",
                         }));
    std::vector<std::string> retired_ids;
    for (const catalog::Retired& retired : c.retired_models) retired_ids.push_back(retired.id);
    EXPECT_EQ(retired_ids, (std::vector<std::string>{
                               "mvdance-sd25-30-10-10-卡脸(5-30秒/720p)",
                               "mvdance-sd25-900-卡脸(5-30秒/720p)",
                               "mvdance-sd25-稳定版(30图/5-30秒)",
                           }));
    EXPECT_EQ(c.base_url, "https://mvdance.studio");
    EXPECT_EQ(c.limits.max_media_count, 32u);
    // This model has a price for each of two resolutions, which shows that prices are read by
    // resolution and not as a single value.
    const catalog::Model* wan = find_catalog_model(c, "mvdance-006线路-wan30(满血极速版)");
    ASSERT_NE(wan, nullptr);
    EXPECT_EQ(wan->reference_price.by_resolution.at("720p"), 7.0);
    EXPECT_EQ(wan->reference_price.by_resolution.at("1080p"), 11.0);
    EXPECT_EQ(wan->seconds.front(), 5u);
    EXPECT_EQ(wan->seconds.back(), 30u);
    // The lookup covers active models alone. A retired id gives a null pointer, so callers have to
    // check the result.
    EXPECT_EQ(find_catalog_model(c, "mvdance-sd25-稳定版(30图/5-30秒)"), nullptr);  // retired
    // One shared value for every caller.
    EXPECT_EQ(&load_mvdance_capability_catalog(), &loaded);
}

TEST(CapabilityCatalogTest, ConcurrentFirstCallersShareOneCatalog) {
    // Sized before the threads start, so each one writes to its own slot and the vector never
    // reallocates under them.
    std::vector<const catalog::Catalog*> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&, i] { seen[i] = load_mvdance_capability_catalog()->get(); });
    for (auto& t : threads) t.join();
    // Equal pointers mean that the threads were given the same object and not equal copies.
    for (auto* c : seen) EXPECT_EQ(c, seen.front());
}

TEST(CapabilityCatalogTest, EveryMutationOfTheEdgeListMakesItInvalid) {
    using Mutation = std::function<void(Json&)>;
    // Returns a reference into the document, so that a mutation changes the document itself.
    const auto model = [](Json& d, std::size_t i) -> Json& { return d["models"][i]; };
    // Each entry breaks one rule of a document that is otherwise valid. Some values sit right
    // beside the permitted one: a base URL with a slash added, the schema version as 1.0 instead
    // of 1, or a media count of 2^53, one above the limit of 2^53-1. Others clash with another
    // part of the document, such as a retired id that is also active or a default that the model
    // does not offer.
    const std::vector<std::pair<std::string, Mutation>> mutations = {
        {"no retired models", [](Json& d) { d.erase("retiredModels"); }},
        {"empty retired list", [](Json& d) { d["retiredModels"] = Json::array(); }},
        {"empty audio formats", [&](Json& d) { model(d, 0)["audioFormats"] = Json::array(); }},
        {"audio format outside the list", [&](Json& d) { model(d, 0)["audioFormats"] = {"opus"}; }},
        {"images above the global count",
         [&](Json& d) {
             // With the model's own maxMediaCount gone, its image limit is measured against the
             // global count of 32, and 33 is one too many.
             model(d, 3)["limits"].erase("maxMediaCount");
             model(d, 3)["limits"]["images"] = 33;
         }},
        {"face default without support", [&](Json& d) { model(d, 3)["defaults"]["face"] = true; }},
        {"negative price", [&](Json& d) { model(d, 0)["referencePrice"]["byResolution"]["720p"] = -1; }},
        {"price for a missing resolution",
         [&](Json& d) {
             // Replaces the whole price table, so 720p, which the model offers, is left without a
             // price. The next entry tests the opposite, a price for a resolution that is not
             // offered.
             model(d, 0)["referencePrice"]["byResolution"] = Json{{"1080p", 3.5}};
         }},
        {"extra resolution price", [&](Json& d) { model(d, 0)["referencePrice"]["byResolution"]["1080p"] = 1; }},
        {"legacy id among models", [&](Json& d) { model(d, 0)["id"] = "mvdance-sd20-fast"; }},
        {"reserved id among models", [&](Json& d) { model(d, 0)["id"] = "mvdance-sd25-全参-720p(按次)"; }},
        {"legacy id among retired", [](Json& d) { d["retiredModels"][0]["id"] = "mvdance-sd20-fast"; }},
        {"retired id that is active", [](Json& d) { d["retiredModels"][0]["id"] = d["models"][0]["id"]; }},
        {"retired status", [](Json& d) { d["retiredModels"][0]["status"] = "gone"; }},
        {"duplicate model", [](Json& d) { d["models"].push_back(d["models"][0]); }},
        {"no models", [](Json& d) { d["models"] = Json::array(); }},
        {"schema version 2", [](Json& d) { d["schemaVersion"] = 2; }},
        {"schema version as float", [](Json& d) { d["schemaVersion"] = 1.0; }},
        {"other site root", [](Json& d) { d["baseUrl"] = "https://mvdance.studio/"; }},
        {"other catalog version", [](Json& d) { d["catalogVersion"] = "2026-10-21.1"; }},
        {"other file limit", [](Json& d) { d["limits"]["maxFileBytes"] = 1; }},
        {"zero media count", [](Json& d) { d["limits"]["maxMediaCount"] = 0; }},
        {"media count above 2^53-1", [](Json& d) { d["limits"]["maxMediaCount"] = std::uint64_t{1} << 53; }},
        {"missing requiresImageOrVideo", [](Json& d) { d["limits"].erase("requiresImageOrVideo"); }},
        {"id without prefix", [&](Json& d) { model(d, 0)["id"] = "video-x-1"; }},
        {"padded display name", [&](Json& d) { model(d, 0)["displayName"] = " x"; }},
        {"control in display name", [&](Json& d) { model(d, 0)["displayName"] = "a\x7f"; }},
        {"seconds not ascending",
         [&](Json& d) {
             // The list of seconds has to rise, and 5 before 4 does not.
             model(d, 0)["seconds"] = {5, 4};
         }},
        {"fractional seconds", [&](Json& d) { model(d, 0)["seconds"] = {4.5}; }},
        {"unknown aspect ratio", [&](Json& d) { model(d, 0)["aspectRatios"].push_back("2:1"); }},
        {"default seconds not offered", [&](Json& d) { model(d, 0)["defaults"]["seconds"] = 99; }},
        {"neither images nor videos",
         [&](Json& d) {
             // Either limit may be zero by itself in principle, but a model that takes neither
             // images nor videos is refused.
             model(d, 0)["limits"]["images"] = 0;
             model(d, 0)["limits"]["videos"] = 0;
         }},
        {"unknown billing unit", [&](Json& d) { model(d, 0)["referencePrice"]["billingUnit"] = "minute"; }},
        {"malformed price date", [&](Json& d) { model(d, 0)["referencePrice"]["asOf"] = "2026/10/19"; }},
        {"camelCase defaults member",
         [&](Json& d) {
             // Renames the member and keeps its value. The members of defaults are spelled with
             // underscores, unlike most of the document, so the camelCase name does not count as
             // aspect_ratio.
             auto& defaults = model(d, 0)["defaults"];
             defaults["aspectRatio"] = defaults["aspect_ratio"];
             defaults.erase("aspect_ratio");
         }},
    };
    // The unchanged document must load first. Otherwise the mutations below could fail for a
    // reason that has nothing to do with them.
    ASSERT_TRUE(loads(embedded_value()));
    for (const auto& [name, mutate] : mutations) {
        Json document = embedded_value();
        mutate(document);
        EXPECT_FALSE(loads(document)) << name;
        auto parsed = parse_mvdance_capability_catalog(codec::write_json(document));
        if (!parsed) {
            // All these failures share one error code; which rule was broken is not part of the
            // answer.
            EXPECT_EQ(parsed.error(), "catalog_invalid");
        }
    }
}

TEST(CapabilityCatalogTest, HarmlessVariationsStillLoad) {
    using Mutation = std::function<void(Json&)>;
    // The tolerated side of the same rules. Unknown keys are ignored at root, model and price
    // level, and audioFormats may be absent or null, though an empty list is refused. A price of
    // zero is allowed, and -0.0 compares equal to zero, so it is not negative. The reserved id
    // that is refused among the active models may appear among the retired ones.
    const std::vector<std::pair<std::string, Mutation>> variations = {
        {"extra root key",
         [](Json& d) {
             d["extra"] = Json::array({1, 2});
         }},
        {"extra model key", [](Json& d) { d["models"][0]["note"] = "x"; }},
        {"extra price key", [](Json& d) { d["models"][0]["referencePrice"]["note"] = Json::object(); }},
        {"no audio formats", [](Json& d) { d["models"][0].erase("audioFormats"); }},
        {"null audio formats", [](Json& d) { d["models"][0]["audioFormats"] = nullptr; }},
        {"zero price", [](Json& d) { d["models"][0]["referencePrice"]["byResolution"]["720p"] = 0; }},
        {"negative zero price", [](Json& d) { d["models"][0]["referencePrice"]["byResolution"]["720p"] = -0.0; }},
        {"reserved id among retired", [](Json& d) { d["retiredModels"][0]["id"] = "mvdance-sd25-全参-720p(按次)"; }},
    };
    for (const auto& [name, mutate] : variations) {
        // A fresh document for each variation keeps them from adding up.
        Json document = embedded_value();
        mutate(document);
        EXPECT_TRUE(loads(document)) << name;
    }
}

TEST(CapabilityCatalogTest, DuplicateKeysAreRefusedWhileALaterPriceWins) {
    std::string document(embedded_mvdance_capability_catalog());
    // Puts a second catalogVersion after the first two characters, ahead of the document's own
    // one.
    const std::string duplicated = document.substr(0, 2) + "\"catalogVersion\": \"x\",\n" + document.substr(2);
    EXPECT_FALSE(parse_mvdance_capability_catalog(duplicated));
    // In byResolution two members of one name are not an error: the later one counts.
    const std::string price = "\"720p\": 3.5";
    // Finds the first such price. The check for npos matters, because replace would throw on that
    // position.
    const std::size_t at = document.find(price);
    ASSERT_NE(at, std::string::npos);
    std::string twice = document;
    // The negative price comes first and is overridden by 3.5, so the document loads. The range
    // check thus applies to the value that remains.
    twice.replace(at, price.size(), "\"720p\": -1, \"720p\": 3.5");
    ASSERT_TRUE(parse_mvdance_capability_catalog(twice));
    // Starts again from the unchanged text, for which the position found above is still right.
    // With -1 last, the negative price is the one that counts, and the document is refused.
    twice = document;
    twice.replace(at, price.size(), "\"720p\": 3.5, \"720p\": -1");
    EXPECT_FALSE(parse_mvdance_capability_catalog(twice));
}

TEST(CapabilityCatalogTest, RecordReadersGiveTheirOwnTexts) {
    // Gives an empty string when the text reads as a model, so success and failure can be compared
    // in the same way.
    const auto model_error = [](std::string_view text) {
        auto r = codec::from_text<catalog::Model>(text);
        return r ? std::string() : r.error().text();
    };
    const Json model = embedded_value()["models"][0];
    Json positional = Json::array();
    // Nine of the ten fields in declaration order; referencePrice, the tenth, is left out at
    // first.
    for (const char* key : {"id", "displayName", "seconds", "aspectRatios", "resolutions", "defaults", "limits",
                            "supportsFaceTrue", "audioFormats"})
        positional.push_back(model[key]);
    // The expected text is 56 characters long; whatever the reader adds after it is left out of
    // the comparison.
    EXPECT_EQ(model_error(codec::write_json(positional)).substr(0, 56),
              "invalid length 9, expected struct Model with 10 elements");
    // With the tenth value in place the same array reads without an error.
    positional.push_back(model["referencePrice"]);
    EXPECT_EQ(model_error(codec::write_json(positional)), "");
    // Most fields are missing here too, but the repeated id is reported first, since it is noticed
    // while the members are still being read.
    EXPECT_TRUE(model_error(R"({"id":"a","id":"b"})").starts_with("duplicate field `id`"));
    // A limit of zero counts as present, so the complaint is about videos and not about audios.
    auto limits = codec::from_text<catalog::Limits>(R"({"images":1,"audios":0})");
    ASSERT_FALSE(limits);
    EXPECT_TRUE(limits.error().text().starts_with("missing field `videos`"));
    auto retired = codec::from_text<catalog::Retired>(R"({"id":"x","displayName":"x","reason":"r"})");
    ASSERT_FALSE(retired);
    EXPECT_TRUE(retired.error().text().starts_with("missing field `status`"));
    // The wrong type is reported although the other fields of the catalog are missing as well. A
    // whole number written as 1.0 is not taken as a u32.
    auto top = codec::from_text<catalog::Catalog>(R"({"schemaVersion":1.0})");
    ASSERT_FALSE(top);
    EXPECT_TRUE(top.error().text().starts_with("invalid type: floating point `1.0`, expected u32"))
        << top.error().text();
    // The flag has no default: leaving it out is an error and does not mean false.
    auto global = codec::from_text<catalog::GlobalLimits>(R"({"maxMediaCount":1,"maxFileBytes":2})");
    ASSERT_FALSE(global);
    EXPECT_TRUE(global.error().text().starts_with("missing field `requiresImageOrVideo`"));
}

}  // namespace
}  // namespace quorvane::video::mvdance
