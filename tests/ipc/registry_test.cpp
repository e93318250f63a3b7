/*
 * Checks that adding a command compares the callable's signature with the command table and throws
 * std::logic_error with an exact message when they disagree. One registry takes a series of bad
 * registrations, has to stay empty through them, and then accepts a good one. A second test shows
 * that function pointers and objects with state are accepted as well as lambdas.
 */
#include "ipc/registry.hpp"

#include <gtest/gtest.h>

#include "ipc/test_records.hpp"

namespace quorvane::ipc {
namespace {

using testing::TaskError;
using testing::TextRequest;
using testing::TrimPayload;

// Fails the test if the registration goes through or the text differs in any character. An
// exception that is not a logic_error is not caught here and fails the calling test.
void expect_rejected(const std::function<void()>& registration, std::string_view message) {
    try {
        registration();
        ADD_FAILURE() << "registration accepted; expected: " << message;
    } catch (const std::logic_error& e) {
        EXPECT_EQ(std::string(e.what()), message);
    }
}

TEST(CommandRegistry, RegistrationMustMatchTheTable) {
    CommandRegistry r;
    expect_rejected([&] { r.add("no_such_command", []() -> std::expected<void, std::string> { return {}; }); },
                    "cannot register command `no_such_command`: it is not in the command table");
    expect_rejected(
        [&] {
            r.add("migrate_storage",
                  [](const shell::AppHandle&, std::string) -> std::expected<void, std::string> { return {}; });
        },
        "cannot register command `migrate_storage`: the operation takes 2 parameters, the table lists 3 arguments");
    expect_rejected(
        [&] {
            // The app handle counts as parameter 1, which makes the optional parameter 3. It is
            // printed as `bool?` and does not pass for a plain bool.
            r.add("migrate_storage",
                  [](const shell::AppHandle&, std::string, std::optional<bool>) -> std::expected<void, std::string> {
                      return {};
                  });
        },
        "cannot register command `migrate_storage`: parameter 3 is a bool?, the table has `deleteOld`: bool");
    expect_rejected(
        [&] {
            // Without an app handle the count starts at the string, so the u64 is parameter 3. A
            // wider integer is refused where the table has u32.
            r.add("split_image",
                  [](std::string, std::uint32_t, std::uint64_t,
                     std::optional<std::uint32_t>) -> std::expected<void, std::string> { return {}; });
        },
        "cannot register command `split_image`: parameter 3 is a u64, the table has `cols`: u32");
    expect_rejected([&] { r.add("generate_text", [](TrimPayload) -> std::expected<void, std::string> { return {}; }); },
                    "cannot register command `generate_text`: parameter 1 reads TrimMediaSourcePayload, the table has "
                    "`request`: TextGenerationRequestDto");
    expect_rejected(
        [&] {
            // The parameters fit this time, so the error type is what gets refused; the next case
            // is the reverse, a record where the table wants texts.
            r.add("cancel_mvdance_media_import",
                  [](const shell::AppHandle&, std::string) -> std::expected<void, std::string> { return {}; });
        },
        "cannot register command `cancel_mvdance_media_import`: its errors must be records");
    expect_rejected(
        [&] {
            r.add("cancel_commerce_ad_agent_stream", [](std::string) -> std::expected<void, TaskError> { return {}; });
        },
        "cannot register command `cancel_commerce_ad_agent_stream`: its errors must be texts");
    // A refused registration must leave no name behind.
    EXPECT_TRUE(r.registered_names().empty());

    r.add("generate_text", [](TextRequest) -> std::expected<std::string, std::string> { return "ok"; });
    // The signature is the one just accepted, so the repeated name is the only ground for refusal.
    expect_rejected(
        [&] { r.add("generate_text", [](TextRequest) -> std::expected<std::string, std::string> { return ""; }); },
        "cannot register command `generate_text`: it is registered twice");
    EXPECT_TRUE(r.contains("generate_text"));
    EXPECT_FALSE(r.contains("Generate_text"));
}

std::expected<void, std::string> plain_function(std::string) {
    return {};
}

TEST(CommandRegistry, AcceptsFunctionsAndCallablesWithState) {
    CommandRegistry r;
    r.add("cancel_commerce_ad_agent_stream", &plain_function);
    struct Counter {
        // A pointer, so that a copy of the object would still count into the same int, and the
        // const call operator can increment it.
        int* calls;
        std::expected<void, std::string> operator()(std::string) const {
            ++*calls;
            return {};
        }
    };
    int calls = 0;
    r.add("cancel_script_director_storyboard_stream", Counter{&calls});
    EXPECT_EQ(r.registered_names(), (std::vector<std::string>{"cancel_commerce_ad_agent_stream",
                                                              "cancel_script_director_storyboard_stream"}));
}

}  // namespace
}  // namespace quorvane::ipc
