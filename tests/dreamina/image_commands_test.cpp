// The image commands through the registry: payload reading and answers.
#include <gtest/gtest.h>

#include "codec/value.hpp"
#include "desktop/headless_shell.hpp"
#include "dreamina/commands.hpp"
#include "support/command_calls.hpp"
#include "support/fake_dreamina_cli.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::dreamina {
namespace {

namespace fs = std::filesystem;
using codec::Json;

// Members are built in declaration order, and the order matters: runtime() is called while cli is
// being built and reads env, so env must come first, and commands takes the registry and shell
// declared above it. The commands are registered in the constructor body, when the registry
// already exists.
class DreaminaImageCommands : public ::testing::Test {
protected:
    DreaminaImageCommands() { register_dreamina_commands(registry); }
    fs::path runtime() const { return env.app_data() / "dreamina-cli-runtime"; }

    test::IsolatedEnvironment env;
    test::FakeDreaminaCli cli{runtime() / "profile/bin/dreamina.exe", env.root() / "fake-state"};
    desktop::HeadlessShell shell;
    ipc::CommandRegistry registry;
    test::CommandCalls commands{registry, shell};
};

TEST_F(DreaminaImageCommands, PayloadReading) {
    struct Case {
        const char* name;
        Json payload;
        std::string expected_part;
    };
    // A payload may also arrive as an array of field values in order; six values fall one short of
    // the seven fields, so the error names the struct and its size. In the object rows one field
    // is wrong or absent, and the message must point at it.
    const std::vector<Case> cases = {
        {"six positional values", Json::array({"p", nullptr, nullptr, nullptr, nullptr, nullptr}),
         "struct GenerateJimengDreaminaImagesPayload with 7 elements"},
        {"negative count", Json{{"prompt", "p"}, {"imageCount", -1}}, "expected usize"},
        {"fractional time-out", Json{{"prompt", "p"}, {"timeoutMs", 1.5}}, "invalid type"},
        {"missing prompt", Json{{"imageCount", 1}}, "prompt"},
        {"reference without dataUrl", Json{{"prompt", "p"}, {"referenceImages", {{{"fileName", "a"}}}}}, "dataUrl"},
    };
    for (const Case& c : cases) {
        const std::string error = commands.error("submit_jimeng_dreamina_images", {{"payload", c.payload}});
        EXPECT_NE(error.find(c.expected_part), std::string::npos) << c.name << ": " << error;
    }
    // Every payload above is refused while it is being read, so the fake tool has recorded no
    // call.
    EXPECT_TRUE(cli.calls().empty());
}

TEST_F(DreaminaImageCommands, SubmitAnswersTheIdsInOrder) {
    // Two scripted answers for the two images asked for: one tool call per image, giving "a" first
    // and "b" second.
    cli.set_scenario(
        {{"image2image",
          {test::dreamina_json_answer({{"submit_id", "a"}}), test::dreamina_json_answer({{"submit_id", "b"}})}}});
    const Json payload{{"prompt", "cat"},
                       {"imageCount", 2},
                       {"unknownKey", true},
                       {"referenceImages",
                        {{{"fileName", "x.png"}, {"dataUrl", "data:image/png;base64,AAE="}},
                         {{"fileName", "y"}, {"dataUrl", "data:image/jpeg;base64,Ag=="}}}}};
    EXPECT_EQ(commands.ok("submit_jimeng_dreamina_images", {{"payload", payload}}), (Json{{"submitIds", {"a", "b"}}}));
    const auto calls = cli.call_args();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0][0], "image2image");
    EXPECT_EQ(calls[0][1], "--images");
    EXPECT_EQ(fs::path(calls[0][2]).parent_path().filename(), "images");
    // Argument 4 is the file written for the second reference: "Ag==" decodes to the single byte
    // 0x02.
    EXPECT_EQ(test::read_file(calls[0][4]), "\x02");
    // Three steps up from an image file: its images folder, the folder around that, then the
    // request's own folder, which also holds one downloads folder per submit id.
    const fs::path request = fs::path(calls[0][2]).parent_path().parent_path().parent_path();
    EXPECT_TRUE(fs::is_directory(request / "downloads/a"));
    EXPECT_TRUE(fs::is_directory(request / "downloads/b"));
}

// bash would stop reading the script at the NUL; the text never gets there.
TEST_F(DreaminaImageCommands, APromptHoldingANulIsRefusedBeforeBashRuns) {
    // The length 23 is passed because a string built from the bare literal would end at the NUL
    // and hold just "cat".
    const Json payload{{"prompt", std::string("cat\0' ; touch pwned ; '", 23)}};
    EXPECT_EQ(commands.error("submit_jimeng_dreamina_images", {{"payload", payload}}),
              "Text for the Dreamina tool cannot contain a NUL character.");
    EXPECT_TRUE(cli.calls().empty());
}

}  // namespace
}  // namespace quorvane::dreamina
