#include "dreamina/run/answers.hpp"

#include <gtest/gtest.h>

#include "codec/value.hpp"

namespace quorvane::dreamina {
namespace {

using codec::Json;

TEST(DreaminaExtractJson, FirstRecognisedValue) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> expected;  // compact JSON
    };
    const Case cases[] = {
        {"progress around an answer", "working...\n{\"submit_id\":\"a\",\"gen_status\":\"querying\"}\nmore {",
         R"({"gen_status":"querying","submit_id":"a"})"},
        {"code and msg only", R"({"code":1,"msg":"bad"})", std::nullopt},
        {"inner object of a rejected one", R"({"data":{"submit_id":"x"}})", R"({"submit_id":"x"})"},
        {"array of two submissions", R"([{"submit_id":"a"},{"submit_id":"b"}])",
         R"([{"submit_id":"a"},{"submit_id":"b"}])"},
        {"array element by gen_task_type", R"(x [1, {"gen_task_type":"t"}])", R"([1,{"gen_task_type":"t"}])"},
        {"array of scalars", "[1,2]", std::nullopt},
        {"text after the value", R"({"user_id":1} trailing } ] garbage)", R"({"user_id":1})"},
        {"broken first value", R"({"submit_id": } {"total_credit": 2})", R"({"total_credit":2})"},
        {"nested key only", R"({"a":{"b":1},"result_json":null})", R"({"a":{"b":1},"result_json":null})"},
        {"empty", "   ", std::nullopt},
        {"too deep", std::string(200, '[') + R"({"submit_id":"d"})" + std::string(200, ']'), R"([{"submit_id":"d"}])"},
    };
    for (const Case& c : cases) {
        auto found = extract_dreamina_json(c.text);
        if (!c.expected) {
            EXPECT_FALSE(found) << c.name;
            continue;
        }
        ASSERT_TRUE(found) << c.name;
        EXPECT_EQ(codec::write_json(*found), *c.expected) << c.name;
    }
}

TEST(DreaminaOutputHeadline, StandardErrorFirst) {
    EXPECT_EQ(first_nonempty_output_line("progress\n", "\n  \r\n  boom  \r\nmore"), "boom");
    EXPECT_EQ(first_nonempty_output_line("\n\nError\n\n", ""), "Error");
    EXPECT_EQ(first_nonempty_output_line(" \n", "\t"), std::nullopt);
}

TEST(DreaminaFailureTests, GenericLoginAndMembership) {
    EXPECT_TRUE(is_generic_cli_failure("  ERROR "));
    EXPECT_TRUE(is_generic_cli_failure("Dreamina CLI failed."));
    EXPECT_FALSE(is_generic_cli_failure("error: x"));
    EXPECT_TRUE(looks_like_login_failure("Listen TCP 127.0.0.1:60713"));
    EXPECT_TRUE(looks_like_login_failure("need Dreamina Login"));
    EXPECT_FALSE(looks_like_login_failure("login"));
    EXPECT_TRUE(is_dreamina_membership_failure("需要即梦高级会员"));
    EXPECT_TRUE(is_dreamina_membership_failure("高级会员 required by Dreamina CLI"));
    EXPECT_FALSE(is_dreamina_membership_failure("高级会员 required by dreamina cli"));
    EXPECT_TRUE(is_dreamina_membership_failure("PREMIUM MEMBER needed for DREAMINA CLI"));
    EXPECT_FALSE(is_dreamina_membership_failure("premium member"));
}

TEST(DreaminaFriendlyError, RowOrder) {
    const std::string original = "Original error: ";
    struct Case {
        const char* name;
        std::string text;
        std::string expected_prefix;
        bool exact = false;
    };
    const std::vector<Case> cases = {
        {"compliance inside a longer line wins",
         "login failed: AigcComplianceConfirmationRequired (premium member "
         "dreamina cli)",
         "This Dreamina model requires a one-time authorization on the Dreamina web site before retrying.", true},
        {"compliance in lower case does not", "aigccomplianceconfirmationrequired",
         "aigccomplianceconfirmationrequired", true},
        {"membership before login", "login: 即梦高级会员 required", "The current Dreamina account is not an eligible"},
        {"qr code", "  GET_QRCODE: empty response body ",
         "Dreamina could not fetch the official login QR code. Retry the QR login after a short wait. Original "
         "error: GET_QRCODE: empty response body",
         true},
        {"port row before the login row", "login: listen tcp 127.0.0.1:60713: bind: address already in use",
         "Dreamina could not start the local login callback server because the port is already in use."},
        {"not installed", "bash: dreamina: command not found", dreamina_not_installed_text(), true},
        {"login guide", "Unauthorized", "Dreamina CLI is not ready. Run `dreamina login` first."},
        {"plain not found stays", "task not found", "task not found", true},
        {"empty", "  ", "", true},
    };
    for (const Case& c : cases) {
        const std::string result = friendly_dreamina_error(c.text);
        if (c.exact) {
            EXPECT_EQ(result, c.expected_prefix) << c.name;
        } else {
            EXPECT_TRUE(result.starts_with(c.expected_prefix)) << c.name << ": " << result;
        }
    }
    EXPECT_TRUE(friendly_dreamina_error("Unauthorized").ends_with(original + "Unauthorized"));
}

TEST(DreaminaNotInstalledText, NamesTheVendorEndpoint) {
    const std::string text = dreamina_not_installed_text();
    EXPECT_EQ(text,
              "Dreamina CLI was not found. Install it first with `curl -fsSL https://cli.dreamina.example/cli | "
              "bash`, then run `dreamina login` and verify with `dreamina user_credit`.");
    EXPECT_EQ(classify_dreamina_readiness(text), DreaminaCliReadiness::CliMissing);
}

TEST(DreaminaClassify, RowOrder) {
    struct Case {
        std::string text;
        DreaminaCliReadiness expected;
    };
    const Case cases[] = {
        {"Git Bash was not found on this machine", DreaminaCliReadiness::GitBashMissing},
        {"failed to launch Git Bash for Dreamina: No such file (os error 2)", DreaminaCliReadiness::GitBashMissing},
        {"Dreamina CLI login: premium member required by Dreamina CLI", DreaminaCliReadiness::MembershipRequired},
        {"bash: dreamina: command not found", DreaminaCliReadiness::CliMissing},
        {"Dreamina CLI is not ready. Run `dreamina login` first.", DreaminaCliReadiness::LoginRequired},
        {"Retry after the PORT IS ALREADY IN USE", DreaminaCliReadiness::LoginRequired},
        {"Dreamina CLI failed.", DreaminaCliReadiness::Unknown},
        {"", DreaminaCliReadiness::Unknown},
    };
    for (const Case& c : cases) EXPECT_EQ(classify_dreamina_readiness(c.text), c.expected) << c.text;
}

TEST(DreaminaCliStatusRecord, ReadyOnlyForTheReadyCode) {
    EXPECT_TRUE(new_dreamina_cli_status(DreaminaCliReadiness::Ready, "m", std::nullopt).ready);
    EXPECT_FALSE(new_dreamina_cli_status(DreaminaCliReadiness::Unknown, "m", "d").ready);
}

}  // namespace
}  // namespace quorvane::dreamina
