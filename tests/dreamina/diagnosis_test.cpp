/*
 * Checks the texts that explain a failed Dreamina login: a complaint about the credential file, a
 * diagnosis from the newest internal log, and the explanation that joins these to the caller's
 * message. The line and blank-value helpers are tested first, without files. The other tests write
 * files under a temporary profile and then hand over only the workspace path, from which the code
 * under test has to find them. Texts are compared whole, or by their start where the rest is not
 * the point of the test.
 */
#include "dreamina/login/diagnosis.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "codec/value.hpp"
#include "dreamina/runtime/layout.hpp"
#include "dreamina_fixture.hpp"

namespace quorvane::dreamina {
namespace {

namespace fs = std::filesystem;
using testing::ContextFixture;
using testing::make_file;

class DreaminaDiagnosis : public ::testing::Test {
protected:
    // The tests write below the fixture's profile but pass this path on, so both must come from
    // the same fixture; with another workspace the files would not be found.
    DreaminaDiagnosis() { workspace = dreamina_workspace_dir(fixture.context()).value(); }

    fs::path credential() const { return fixture.profile() / ".dreamina_cli/credential.json"; }
    fs::path logs() const { return fixture.profile() / ".dreamina_cli/logs"; }
    // A log file written `age` ago.
    void log_file(const fs::path& relative, std::string_view content, std::chrono::seconds age) {
        make_file(logs() / relative, content);
        // The time is set after the write because writing stamps the file with the current time.
        // Ages fix which log is newest, whatever order a test creates them in: 10 s beats 500 s.
        fs::last_write_time(logs() / relative, fs::file_time_type::clock::now() - age);
    }

    ContextFixture fixture;
    fs::path workspace;
};

// A carriage return is dropped only before a newline, so "x\ry" stays one line. A final newline
// ends the last line and adds no empty one, but in "a\n\n" the second line is really empty and is
// the one returned. Asking for more lines than there are gives the whole text.
TEST(DreaminaTextLines, LastLines) {
    EXPECT_EQ(last_text_lines("a\r\nb\nc\n", 2), "b\nc");
    EXPECT_EQ(last_text_lines("a\nb", 5), "a\nb");
    EXPECT_EQ(last_text_lines("a\n\n", 1), "");
    EXPECT_EQ(last_text_lines("x\ry\n", 1), "x\ry");
}

// Numbers count as content, even 0, and so does true, while null, false, whitespace strings and
// containers holding only blank values do not. A random_secret_key entry is ignored at every depth
// whatever its value: the nested example with 1 under that key is still blank, and 2.5 under b
// makes it usable.
TEST(DreaminaBlankCredential, BlankRule) {
    struct Case {
        const char* json;
        bool blank;
    };
    const Case cases[] = {
        {"null", true},
        {"false", true},
        {"true", false},
        {"0", false},
        {"\" \\t \"", true},
        {"\"x\"", false},
        {"[]", true},
        {"[null, \" \", []]", true},
        {"[1]", false},
        {"{}", true},
        {R"({"a":{"b":""}})", true},
        {R"({"random_secret_key":"s"})", true},
        {R"({"a":{"random_secret_key":"s","b":[{"random_secret_key":1}]}})", true},
        {R"({"a":{"random_secret_key":"s","b":2.5}})", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_blank_credential_value(codec::parse_json(c.json).value()), c.blank) << c.json;
}

// An expected nullopt means there is nothing to complain about. Only an object is held to the
// blank rule here: "{}" gives a complaint, while a top-level "[]" gives none although the blank
// rule calls it blank.
TEST_F(DreaminaDiagnosis, CredentialFileCases) {
    const std::string path = credential().string();
    struct Case {
        const char* name;
        std::optional<std::string> content;  // none: no file
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"missing", std::nullopt,
         "Dreamina credential.json is missing, so this computer still needs login. Expected path: " + path},
        {"blank", " \n\t",
         "Dreamina credential.json exists but is still empty, so this computer still needs login. Path: " + path},
        {"empty object", "{}", "Dreamina credential.json does not contain a usable login session yet. Path: " + path},
        {"only the secret key", R"({"random_secret_key":"abc","nested":{"random_secret_key":"x"}})",
         "Dreamina credential.json does not contain a usable login session yet. Path: " + path},
        {"usable", R"({"random_secret_key":"abc","token":"t"})", std::nullopt},
        {"usable by a number", R"({"expires":0})", std::nullopt},
        {"array", "[]", std::nullopt},
        {"string", "\"x\"", std::nullopt},
        {"invalid UTF-8 judged on the replaced text", "{\"token\":\"\xff\"}", std::nullopt},
    };
    for (const Case& c : cases) {
        // The file of the previous case must go first, or "missing" would depend on its place in
        // the table. Removing a file that is not there is no error, so the first round passes too.
        fs::remove(credential());
        if (c.content) make_file(credential(), *c.content);
        EXPECT_EQ(inspect_dreamina_credential_file(workspace), c.expected) << c.name;
    }
}

TEST_F(DreaminaDiagnosis, UnparsableSessionIsJudgedWithoutShowingIt) {
    // The object breaks off after the comma, so parsing fails with the token already read. The
    // reason in parentheses must therefore not quote the input, or the token would end up in the
    // diagnosis.
    make_file(credential(), R"({"token":"SECRET-VALUE", )");
    auto text = inspect_dreamina_credential_file(workspace);
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->starts_with("Dreamina credential.json is present but could not be parsed yet (")) << *text;
    EXPECT_TRUE(text->ends_with("). Path: " + credential().string()));
    EXPECT_EQ(text->find("SECRET"), std::string::npos) << *text;
}

TEST_F(DreaminaDiagnosis, OversizedSessionFileGivesNoText) {
    // One byte over 16 MiB, all spaces. A small file of whitespace is reported as still empty, so
    // getting no text here shows that the size decides before the content does.
    make_file(credential(), std::string((16 << 20) + 1, ' '));
    EXPECT_FALSE(inspect_dreamina_credential_file(workspace));
}

// The three files that must be passed over are all newer than b/NEW.LOG, so choosing it at 10 s
// proves the depth and extension rules and not just the age. It also shows that the extension and
// the words behind the headline match in either case, and that CRLF comes out as a plain newline.
TEST_F(DreaminaDiagnosis, NewestLogOneLevelDown) {
    log_file("direct.log", "get_qrcode failed", std::chrono::seconds(0));      // not one level down
    log_file("a/deeper/x.log", "get_qrcode failed", std::chrono::seconds(0));  // too deep
    log_file("a/old.log", "listen tcp: in use", std::chrono::seconds(500));
    log_file("b/NEW.LOG", "line1\r\nBIND: address in use\n", std::chrono::seconds(10));
    log_file("b/newer.txt", "get_qrcode", std::chrono::seconds(1));  // wrong extension
    auto text = diagnose_latest_dreamina_cli_log(workspace, 8);
    ASSERT_TRUE(text);
    const std::string expected_start =
        "Dreamina could not start the local login callback server because the port is still in use.\nLatest "
        "Dreamina internal log:\n" +
        (logs() / "b/NEW.LOG").string() +
        ":\nline1\nBIND: address in use\n\nThis app already retried the login "
        "with `dreamina login --headless`.\nLogin log: ";
    EXPECT_TRUE(text->starts_with(expected_start)) << *text;
}

TEST_F(DreaminaDiagnosis, HeadlineRulesSeeThePathLine) {
    struct Case {
        const char* folder;
        const char* content;
        const char* headline;
    };
    // In the second case the content says nothing about a login. The headline comes from the
    // folder name, because the rules look at the log's path as well as its lines.
    const Case cases[] = {
        {"a", "Empty Response Body", "Dreamina could not fetch the official login QR code yet."},
        {"credential.json", "hello", "Dreamina still needs a usable local login session."},
        {"a", "starting", "Dreamina is still preparing the login QR code."},
    };
    for (const Case& c : cases) {
        // Each case writes run.log with age 0, so a log left from an earlier case could compete
        // for newest.
        fs::remove_all(logs());
        log_file(fs::path(c.folder) / "run.log", c.content, std::chrono::seconds(0));
        auto text = diagnose_latest_dreamina_cli_log(workspace, 8);
        ASSERT_TRUE(text) << c.content;
        EXPECT_TRUE(text->starts_with(c.headline)) << *text;
    }
}

TEST_F(DreaminaDiagnosis, OnlyTheTailOfALongLogIsRead) {
    fs::remove_all(logs());
    // The file has two lines and two are asked for, so a full read would return these 2 MiB as
    // well. The size check below tells the two ways apart.
    const std::string big(2 << 20, 'x');
    log_file("a/big.log", big + "\nlast line get_qrcode\n", std::chrono::seconds(0));
    auto text = diagnose_latest_dreamina_cli_log(workspace, 2);
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->starts_with("Dreamina could not fetch the official login QR code yet.")) << text->substr(0, 200);
    EXPECT_LT(text->size(), 2000u);  // the 2 MiB line before the cut is dropped whole
}

TEST_F(DreaminaDiagnosis, ExplanationCarriesTheRetryNoteOnce) {
    log_file("a/run.log", "require usable credential", std::chrono::seconds(0));
    const std::string text = explain_dreamina_login_failure(workspace, "  Error \n");
    EXPECT_TRUE(text.starts_with("Error\n\nDreamina credential.json is missing")) << text;
    // The diagnosis of an internal log already carries this note, as the expected text for
    // b/NEW.LOG shows. Adding it again to the joined explanation would make the first and last
    // positions differ.
    const std::string note = "This app already retried the login with `dreamina login --headless`.";
    EXPECT_EQ(text.find(note), text.rfind(note));
}

TEST_F(DreaminaDiagnosis, LoginLogTailWhenNoInternalLog) {
    // A usable credential and no internal log leave the login log in the workspace as the source.
    // Eight of its nine lines are shown, so "1" is missing.
    make_file(credential(), R"({"token":"t"})");
    make_file(workspace / kLoginLogFileName, "1\n2\n3\n4\n5\n6\n7\n8\n9\n");
    EXPECT_EQ(explain_dreamina_login_failure(workspace, "Error"),
              "Error\n\nLatest Dreamina login output:\n2\n3\n4\n5\n6\n7\n8\n9\n\nThis app already retried the login "
              "with `dreamina login --headless`.\nLogin log: " +
                  (workspace / kLoginLogFileName).string() +
                  "\nExpected QR file: " + (workspace / kLoginQrFileName).string());
    // Now there is no credential complaint and no log of either kind, and the message comes back
    // as given, outer spaces included.
    fs::remove(workspace / kLoginLogFileName);
    EXPECT_EQ(explain_dreamina_login_failure(workspace, " dreamina login --headless failed "),
              " dreamina login --headless failed ");
}

}  // namespace
}  // namespace quorvane::dreamina
