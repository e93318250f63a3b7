/*
 * Checks the two pipeline commands as a caller meets them: JSON arguments go in under a command
 * name, and an answer or an error text comes back. The fixture registers the package commands in a
 * host, and the tests send their calls through it. The expected ids, counts and stages describe
 * the pipeline data the program carries, so a change to that data has to be matched here.
 */
#include <gtest/gtest.h>

#include "base/digest.hpp"
#include "codec/value.hpp"
#include "packages/commands.hpp"
#include "support/command_calls.hpp"
#include "support/command_host.hpp"

namespace quorvane::packages {
namespace {

using codec::Json;

class PipelineCommands : public ::testing::Test {
protected:
    PipelineCommands() { register_package_commands(host.registry); }

    // Must stay above `calls`, which is built from this host's registry and shell: members are
    // initialised in the order they are declared.
    ipc::CommandHost host;
    quorvane::test::CommandCalls calls{host.registry, host.shell};
};

TEST_F(PipelineCommands, TheDefaultProfileHasFiveStagesAndNoOptionalKey) {
    // A missing profileId and an explicit null both select the default profile.
    for (const Json& args : {Json::object(), Json{{"profileId", nullptr}}}) {
        const Json manifest = calls.ok("get_quorvane_pipeline_manifest", args);
        EXPECT_EQ(manifest["id"], "seedance-storyboard-2");
        const Json expected_stages = Json::parse(R"([
            {"id":"script-breakdown","dependsOn":[],"skill":"script-breakdown","commitPolicy":"stage"},
            {"id":"asset-design","dependsOn":["script-breakdown"],
             "parallelTasks":["character-design","scene-design","prop-design","sound-design"],"commitPolicy":"task"},
            {"id":"motion-prompt","dependsOn":["asset-design"],"skill":"motion-prompt","commitPolicy":"batch"},
            {"id":"storyboard","dependsOn":["motion-prompt"],"skill":"storyboard","commitPolicy":"item"},
            {"id":"review","dependsOn":["storyboard"],"skill":"review","commitPolicy":"stage"}])");
        EXPECT_EQ(manifest["stages"], expected_stages);
        EXPECT_EQ(manifest["allowedResources"].size(), 54u);
    }
}

TEST_F(PipelineCommands, TheLiteProfileMarksOnlyItsLastStageOptional) {
    const Json manifest = calls.ok("get_quorvane_pipeline_manifest", {{"profileId", "seedance-storyboard-25-lite"}});
    const Json& stages = manifest["stages"];
    // Stops the test on a wrong count, because the checks below index as far as stage 6.
    ASSERT_EQ(stages.size(), 7u);
    const char* ids[] = {"breakdown",     "asset-design",  "asset-review", "shot-design",
                         "control-image", "motion-prompt", "review"};
    for (std::size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(stages[i]["id"], ids[i]);
        // The key has to be absent from the first six stages; a written `"optional":false` would
        // fail here as well.
        EXPECT_EQ(stages[i].contains("optional"), i == 6) << ids[i];
    }
    EXPECT_EQ(stages[6]["optional"], true);
    // A stage's id and its skill are separate names: stage 5 has the id `motion-prompt` but names
    // the skill `motion-compile`.
    EXPECT_EQ(stages[5]["skill"], "motion-compile");
    EXPECT_EQ(manifest["allowedResources"].size(), 107u);
    bool adapter_rules = false;
    for (const auto& resource : manifest["allowedResources"])
        adapter_rules |= resource["id"] == "application/adapter-rules.md";
    EXPECT_TRUE(adapter_rules);
}

TEST_F(PipelineCommands, EveryDeclaredResourceComesBackAsItsDeclaredText) {
    for (const char* profile : {"seedance-storyboard-2", "seedance-storyboard-25-lite"}) {
        const Json manifest = calls.ok("get_quorvane_pipeline_manifest", {{"profileId", profile}});
        for (const auto& resource : manifest["allowedResources"]) {
            const Json text =
                calls.ok("read_quorvane_pipeline_resource", {{"resourceId", resource["id"]}, {"profileId", profile}});
            ASSERT_TRUE(text.is_string()) << resource["id"];
            // Hashing the answer itself also catches a change made on the way out, such as a
            // converted line ending.
            EXPECT_EQ(base::sha256_hex(text.get<std::string>()), resource["sha256"]) << resource["id"];
            EXPECT_TRUE(text.get<std::string>().starts_with("# ")) << resource["id"];
        }
    }
}

TEST_F(PipelineCommands, RefusalsAnswerTheirTexts) {
    struct Case {
        Json args;
        std::string_view error;
    };
    // The manifest's own file is refused because the manifest does not declare it.
    // `application/adapter-rules.md` is declared by the lite profile, but a call without a
    // profileId reads the default one. An empty profileId counts as an unknown profile, not as a
    // request for the default.
    const Case cases[] = {
        {{{"resourceId", "quorvane.pipeline.json"}}, "resource id is not declared in the pipeline manifest"},
        {{{"resourceId", "skills/camera/SKILL.md"}, {"profileId", ""}}, "unknown Quorvane pipeline profile: "},
        {{{"resourceId", "skills/../camera/SKILL.md"}}, "resource id contains an invalid path segment"},
        {{{"resourceId", "skills\\camera\\SKILL.md"}}, "resource id must be a relative slash-delimited path"},
        {{{"resourceId", "skills/a:b.md"}}, "resource id must not contain a drive prefix"},
        {{{"resourceId", "application/adapter-rules.md"}}, "resource id is not declared in the pipeline manifest"},
    };
    for (const auto& c : cases) EXPECT_EQ(calls.error("read_quorvane_pipeline_resource", c.args), c.error) << c.args;
    // A missing resourceId and one that is not a string both fail the call; their wording is left
    // open here.
    EXPECT_FALSE(calls.call("read_quorvane_pipeline_resource", Json::object()).ok);
    EXPECT_FALSE(calls.call("read_quorvane_pipeline_resource", {{"resourceId", 3}}).ok);
}

}  // namespace
}  // namespace quorvane::packages
