/*
 * Checks how the state of a login is read back from files: the login log, a QR image, the tool's
 * own log and its session file. Each test writes such files into a temporary workspace or profile,
 * calls one of the reading functions, and compares the result with an exact value or text. The
 * functions keep nothing between calls that the tests rely on, so one test can rewrite the log
 * many times and ask again. No login tool runs here; the only outside program is zbarimg, which
 * scans a drawn QR code.
 */
#include "dreamina/login/login_progress.hpp"

#include <cstring>
#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "dreamina/login/diagnosis.hpp"
#include "dreamina/run/answers.hpp"
#include "dreamina/runtime/layout.hpp"
#include "dreamina_fixture.hpp"
#include "image/base64.hpp"
#include "image/codecs.hpp"
#include "image/image.hpp"
#include "process/runner.hpp"

namespace quorvane::dreamina {
namespace {

namespace fs = std::filesystem;

// Holds a temporary profile and the workspace derived from it. A new test starts with no login
// log, no QR image and no session file, and several tests assert on that empty state before
// writing anything.
class DreaminaLoginProgress : public ::testing::Test {
protected:
    // The replaced sleep records each requested pause instead of waiting, so retry timing can be
    // asserted without slowing the test. The lambda holds `this`, so the context must not outlive
    // the fixture.
    DreaminaLoginProgress() {
        context = fixture.context();
        context.sleep = [this](std::chrono::milliseconds pause) { pauses.push_back(pause); };
        workspace = dreamina_workspace_dir(context).value();
    }
    // Replaces the whole log. The case tables depend on this: text left over from an earlier case
    // could turn an expected "nothing" into a match.
    void log(std::string_view text) const { testing::make_file(workspace / kLoginLogFileName, text); }
    fs::path qr_image() const { return workspace / kLoginQrFileName; }
    // A session file the tool could use, so the progress goes past rule 9.
    void usable_session() const {
        testing::make_file(fixture.profile() / ".dreamina_cli/credential.json", R"({"t":"x"})");
    }
    // Builds the expected text with the same function the program offers, so these tests pin where
    // the note is appended but not how it is worded.
    std::string with_note(std::string text) const { return append_headless_retry_note(workspace, std::move(text)); }

    // Stays the first member: the context and the paths below are derived from it, so it has to be
    // constructed before them and destroyed after them.
    testing::ContextFixture fixture;
    DreaminaContext context;
    fs::path workspace;
    std::vector<std::chrono::milliseconds> pauses;
};

TEST_F(DreaminaLoginProgress, FieldValuesComeFromTheFirstLineWithAValue) {
    struct Case {
        const char* text;
        const char* key;
        std::optional<std::string> value;
    };
    const Case cases[] = {
        {"  Device_Code : abc \n", "device_code", "abc"},
        {"user_code:\nuser_code:   \nUSER_CODE: WXYZ\nuser_code: later", "user_code", "WXYZ"},
        {"no colon here\nurl: https://a.test:8080/x", "URL", "https://a.test:8080/x"},
        {"device_code_extra: 1\ncode: 2", "device_code", std::nullopt},
        {"", "device_code", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(find_log_field_value(c.text, c.key), c.value) << c.text;
}

TEST_F(DreaminaLoginProgress, PollIntervalIsReadInMilliseconds) {
    EXPECT_EQ(login_poll_interval_ms(workspace), std::nullopt);  // no log
    struct Case {
        const char* value;
        std::optional<std::uint64_t> millis;
    };
    // Values are seconds, with an optional lower-case `s` ending: "5s" gives 5000. Zero is raised
    // to 500 so that polling never spins. The largest 64-bit number still parses, and its product
    // with 1000 is held at the maximum instead of wrapping; one more no longer fits and gives
    // nothing, as do signs below zero, fractions and a bare "s".
    const Case cases[] = {
        {"5s", 5000},
        {"0", 500},
        {"60", 60000},
        {"+7", 7000},
        {"5 ss", 5000},
        {"5S", std::nullopt},
        {"1.5", std::nullopt},
        {"-5", std::nullopt},
        {"s", std::nullopt},
        {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
        {"18446744073709551616", std::nullopt},
    };
    for (const Case& c : cases) {
        // The interval sits on the second line under a mixed-case key, so each case also goes
        // through the search across lines.
        log("device_code: d\nPoll_Interval: " + std::string(c.value) + "\n");
        EXPECT_EQ(login_poll_interval_ms(workspace), c.millis) << c.value;
    }
}

TEST_F(DreaminaLoginProgress, ManualLoginPageIsTheWebLoginOrTheFirstAddress) {
    EXPECT_EQ(find_manual_login_page_url(workspace), std::nullopt);
    struct Case {
        const char* log;
        std::optional<std::string> url;
    };
    // A web-login address wins over an earlier plain one, but in the second case it stands behind
    // another address on the same line and does not displace it. Trailing punctuation is cut, both
    // ASCII and full-width, and the ideographic space U+3000 ends an address just as a blank does.
    // Plain http is not accepted.
    const Case cases[] = {
        {"verification_uri: https://v.test/device\nopen https://x.test/passport/web/web_login?c=1 now\n",
         "https://x.test/passport/web/web_login?c=1"},
        {"a https://a.test/x, https://b.test/passport/web/web_login\nhttps://c.test\n", "https://a.test/x"},
        {"打开 https://a.test/p,;，。\n", "https://a.test/p"},
        {"https://a.test/q\u3000next https://b.test\n", "https://a.test/q"},
        {"http://plain.test only\n", std::nullopt},
    };
    for (const Case& c : cases) {
        log(c.log);
        EXPECT_EQ(find_manual_login_page_url(workspace), c.url) << c.log;
    }
}

TEST_F(DreaminaLoginProgress, QrFileIsTheImageOrTheLatestLineThatNamesOne) {
    const fs::path older = fixture.root / "older.png";
    // Never created on disk, so a log line naming it stands for an image that has been announced
    // but is not there.
    const fs::path newer = fixture.root / "newer.png";
    testing::make_file(older, "png");
    struct Case {
        std::string log;
        std::optional<fs::path> file;
    };
    // The marker or phrase must open the line, so the "saved:" prefix spoils the third case. The
    // latest line with a path decides alone: when it names the absent newer file the result is
    // nothing, not a return to the older one. A marker with only blanks after it does not count as
    // naming a path. A directory is not accepted as an image.
    const Case cases[] = {
        {"[DREAMINA:QR_READY] " + older.string() + "\n", older},
        {"二维码 PNG 已保存到：  " + older.string() + " \n", older},
        {"saved: 二维码 PNG 已保存到：" + older.string() + "\n", std::nullopt},
        {"[DREAMINA:QR_READY] " + older.string() + "\n[DREAMINA:QR_READY] " + newer.string() + "\n", std::nullopt},
        {"[DREAMINA:QR_READY] " + older.string() + "\n[DREAMINA:QR_READY]   \n", older},
        {"[DREAMINA:QR_READY] relative.png\n", std::nullopt},
        {"[DREAMINA:QR_READY] " + fixture.root.path().string() + "\n", std::nullopt},
    };
    for (const Case& c : cases) {
        log(c.log);
        EXPECT_EQ(find_login_qr_file(workspace), c.file) << c.log;
    }
    // A relative path is the tool's, in the workspace.
    testing::make_file(workspace / "relative.png", "png");
    log("[DREAMINA:QR_READY] relative.png\n");
    EXPECT_EQ(find_login_qr_file(workspace), workspace / "relative.png");
    // The image itself wins over every line.
    testing::make_file(qr_image(), "png");
    // The line names a file that does not exist, which on its own would give nothing, so the
    // result can only come from the image in the workspace.
    log("[DREAMINA:QR_READY] " + newer.string() + "\n");
    EXPECT_EQ(find_login_qr_file(workspace), qr_image());
}

TEST_F(DreaminaLoginProgress, QrDataAddressCarriesTheImage) {
    EXPECT_EQ(dreamina_login_qr_data_url(context, workspace), std::nullopt);
    // The explicit length 8 covers the PNG signature. What follows is not a valid PNG body, so the
    // test also shows that the file's bytes are encoded as they are, without decoding the picture.
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";
    testing::make_file(qr_image(), png);
    EXPECT_EQ(dreamina_login_qr_data_url(context, workspace),
              "data:image/png;base64," +
                  image::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(png.data()), png.size())));
    // Neither the call with no image nor the one that succeeded asked for a pause; waiting is kept
    // for an image that is there but cannot be used yet.
    EXPECT_TRUE(pauses.empty());
}

TEST_F(DreaminaLoginProgress, AHugeQrImageIsNotReadAndGivesNothing) {
    {
        // The inner scope closes the stream, so the file has its full size before it is read.
        std::ofstream huge(qr_image());
        // Seeking to the limit and writing one byte makes the file exactly one byte too long,
        // without writing the bytes before it.
        huge.seekp(static_cast<std::streamoff>(kLoginQrReadLimit));
        huge.put('x');
    }
    // This page could be drawn as a QR code, yet the result is still nothing: an image file that
    // is present but unusable is not replaced by a drawing.
    log("https://x.test/passport/web/web_login\n");
    EXPECT_EQ(dreamina_login_qr_data_url(context, workspace), std::nullopt);
    // Four pauses of 150 ms, 600 ms in all, are requested before giving up, and here they are only
    // recorded.
    EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(4, std::chrono::milliseconds(150)));
}

TEST_F(DreaminaLoginProgress, AQrPathThatIsAFifoIsNeverOpened) {
    const fs::path fifo = fixture.root / "qr.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO for reading blocks until a writer appears, and there is none here. Code that
    // opened the path before checking its type would hang this test.
    log("[DREAMINA:QR_READY] " + fifo.string() + "\n");
    EXPECT_EQ(find_login_qr_file(workspace), std::nullopt);
    EXPECT_EQ(dreamina_login_qr_data_url(context, workspace), std::nullopt);
}

TEST_F(DreaminaLoginProgress, TheManualLoginPageIsDrawnHereAsAQrCode) {
    const std::string page = "https://x.test/passport/web/web_login?device_code=abc&user_code=WXYZ-1234&next=%2Fhome";
    // The full-width comma must not end up in the code. The page also carries `&` and a percent
    // escape, which have to survive unchanged until the scan below.
    log("please open " + page + "，\n");
    const auto url = dreamina_login_qr_data_url(context, workspace);
    ASSERT_TRUE(url && url->starts_with("data:image/png;base64,"));
    // 22 is the length of the prefix `data:image/png;base64,` checked just above.
    const auto bytes = image::base64_decode(url->substr(22)).value();
    const image::Image drawn = image::to_rgba8(image::decode_image(bytes).value());
    ASSERT_EQ(drawn.width, 720u);
    ASSERT_EQ(drawn.height, 720u);
    // No margin: the first module (a finder pattern's corner) is dark.
    EXPECT_EQ(drawn.pixel(0, 0)[0], 0);

    // zbarimg wants a quiet zone, which the page's frame gives: read the code
    // back from a copy with a white border.
    constexpr std::uint32_t kBorder = 80;
    // The frame measures 720 + 2 * 80 = 880 pixels each way and starts out white. The copy below
    // relies on the size asserted earlier and on both images being RGBA8, so a whole row can be
    // moved at once.
    image::Image framed = image::Image::rgba8(720 + 2 * kBorder, 720 + 2 * kBorder, 255, 255, 255, 255);
    for (std::uint32_t y = 0; y < 720; ++y) {
        std::memcpy(framed.pixel(kBorder, y + kBorder), drawn.pixel(0, y), drawn.row_size());
    }
    const fs::path framed_path = fixture.root / "framed.png";
    const auto framed_png = image::encode_png(framed).value();
    testing::make_file(framed_path, std::string(framed_png.begin(), framed_png.end()));
    process::RunOptions scan;
    scan.program = "zbarimg";
    // With `--raw` the scanner prints the payload without a symbology prefix, followed by a line
    // break, which is why the expected output is the page plus "\n".
    scan.args = {"--quiet", "--raw", framed_path.string()};
    const auto scanned = process::run(scan).value();
    ASSERT_TRUE(scanned.success()) << scanned.stderr_bytes;
    EXPECT_EQ(scanned.stdout_bytes, page + "\n");
}

TEST_F(DreaminaLoginProgress, MarkersAndMembershipAreFoundAnywhereInTheLog) {
    EXPECT_FALSE(login_success_marked(workspace));
    EXPECT_EQ(premium_membership_login_failure(workspace), std::nullopt);
    struct Case {
        const char* log;
        bool success;
        bool membership;
    };
    // The bracketed markers are matched with their exact case, at any place in a line. Membership
    // is recognised from either the Chinese or the English wording.
    const Case cases[] = {
        {"x [DREAMINA:LOGIN_SUCCESS] y", true, false},
        {"[DREAMINA:LOGIN_REUSED]\n", true, false},
        {"[dreamina:login_success]\n", false, false},
        {"error: 需要即梦高级会员\n", false, true},
        {"Dreamina CLI requires a Premium Member account", false, true},
    };
    for (const Case& c : cases) {
        log(c.log);
        EXPECT_EQ(login_success_marked(workspace), c.success) << c.log;
        EXPECT_EQ(premium_membership_login_failure(workspace).has_value(), c.membership) << c.log;
    }
    // Reads the log left by the last case above, so that case has to stay one that reports a
    // membership failure.
    EXPECT_EQ(premium_membership_login_failure(workspace), std::string(kMembershipFailureText));
}

TEST_F(DreaminaLoginProgress, CallbackPortConflictsAreSeenInEitherLog) {
    struct Case {
        const char* text;
        bool mentions;
    };
    // Matching ignores case, as "BIND: address" shows. "port in use" alone is too loose to count;
    // "already in use" is needed.
    const Case cases[] = {
        {"Callback Server failed", true}, {"listen tcp 127.0.0.1:60713", true},
        {"BIND: address", true},          {"port is already in use", true},
        {"port in use", false},           {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(mentions_callback_port_in_use(c.text), c.mentions) << c.text;

    EXPECT_FALSE(login_callback_port_conflict(workspace));
    // Nine lines in total: the last eight are the digits 1 to 8, so the conflict on the first line
    // has just dropped out of view.
    log("bind: address already in use\n1\n2\n3\n4\n5\n6\n7\n8\n");
    EXPECT_FALSE(login_callback_port_conflict(workspace));  // past the last 8 lines
    log("starting\nlisten tcp :60713: bind: address already in use\n");
    EXPECT_TRUE(login_callback_port_conflict(workspace));
    // The login log is cleared of any conflict first, so the answer below has to come from the
    // tool's own log under the profile.
    log("starting\n");
    testing::make_file(fixture.profile() / ".dreamina_cli/logs/2026/run.log", "start callback server: failed\n");
    EXPECT_TRUE(login_callback_port_conflict(workspace));
}

TEST_F(DreaminaLoginProgress, ChecklogInOutputIsJudged) {
    const std::string waiting =
        "Dreamina is still waiting for browser authorization. Complete authorization in the browser and keep this "
        "dialog open.";
    struct Case {
        std::optional<std::string> output;
        std::string text;
    };
    // Missing and blank output read the same. Naming the device code is not enough for "no longer
    // valid": "device_code ok" lacks a word of failure and falls through to the non-ready text.
    // Requests to log in and pending authorization count as waiting. Where output is quoted, it is
    // trimmed but keeps its original case.
    const Case cases[] = {
        {std::nullopt, waiting},
        {"  \n", waiting},
        {" device code expired; timeout \n",
         "Dreamina OAuth device_code is no longer valid. Refresh the login page and authorize again.\nLatest "
         "checklogin "
         "output:\ndevice code expired; timeout"},
        {"Device_Code invalid",
         "Dreamina OAuth device_code is no longer valid. Refresh the login page and authorize "
         "again.\nLatest checklogin output:\nDevice_Code invalid"},
        {"device_code ok", "Dreamina checklogin returned a non-ready status:\ndevice_code ok"},
        {"请先登录", waiting + "\nLatest checklogin output:\n请先登录"},
        {"AUTHORIZATION_PENDING", waiting + "\nLatest checklogin output:\nAUTHORIZATION_PENDING"},
        {"quota exceeded", "Dreamina checklogin returned a non-ready status:\nquota exceeded"},
    };
    for (const Case& c : cases) EXPECT_EQ(checklogin_status_text(c.output), c.text) << c.output.value_or("none");
}

TEST_F(DreaminaLoginProgress, ProgressRulesApplyInOrder) {
    const fs::path qr = fixture.root / "qr.png";
    testing::make_file(qr, "png");
    const std::string tail_of_20 = [] {
        std::string lines;
        for (int i = 1; i <= 21; ++i) lines += "line " + std::to_string(i) + "\n";
        return lines;
    }();
    std::string last_20;
    for (int i = 2; i <= 21; ++i) last_20 += (i > 2 ? "\n" : "") + std::string("line ") + std::to_string(i);

    struct Case {
        const char* name;
        std::string log;
        std::optional<std::string> detail;
    };
    // The first two logs hold signals for two rules at once, and the expected text shows which
    // wins. Membership, success and QR-ready texts come without the retry note. In the device flow
    // an unlabelled address still fills `verification_uri`. In the exit case the last line has no
    // number, so code 2 comes from the line before it, while the quoted output keeps both lines.
    const Case cases[] = {
        {"membership beats a success marker", "[DREAMINA:LOGIN_SUCCESS]\n即梦高级会员\n",
         std::string(kMembershipFailureText)},
        {"success beats a QR code", "[DREAMINA:QR_READY] " + qr.string() + "\n[DREAMINA:LOGIN_REUSED]\n",
         "Dreamina confirmed the QR-code login. Verifying the local session with `dreamina user_credit`."},
        {"QR ready", "[DREAMINA:QR_READY] " + qr.string() + "\n",
         "The QR code is ready. Scan it with Douyin and confirm the login on your phone."},
        {"device flow", "verification_uri: https://v.test/d\ndevice_code: D1\nuser_code: U-1\n",
         with_note("Dreamina switched to OAuth Device Flow. Open the verification page and complete authorization in "
                   "the browser, then keep this dialog open while the app keeps checking login status.\n"
                   "verification_uri: https://v.test/d\nuser_code: U-1")},
        {"device flow without a user code", "https://v.test/d\ndevice_code: D1\n",
         with_note("Dreamina switched to OAuth Device Flow. Open the verification page and complete authorization in "
                   "the browser, then keep this dialog open while the app keeps checking login status.\n"
                   "verification_uri: https://v.test/d\nuser_code: (not parsed)")},
        {"exit line, the latest with a number", "boom\n[DREAMINA:LOGIN_EXIT] 2\n[DREAMINA:LOGIN_EXIT] x\n",
         with_note("Dreamina login exited before producing a QR code (exit code: 2). Latest login output:\nboom\n"
                   "[DREAMINA:LOGIN_EXIT] 2\n[DREAMINA:LOGIN_EXIT] x")},
        {"no browser",
         tail_of_20 +
             "exec: \"google-chrome\": executable file not found in $PATH\nhttps://m.test/passport/web/web_login\n",
         with_note("Dreamina CLI could not auto-open a browser inside the bundled runtime, so it is waiting for manual "
                   "web authorization instead.\nManual login page:\nhttps://m.test/passport/web/web_login\n\n"
                   "Latest Dreamina login output:\n" +
                   last_20.substr(last_20.find("line 4")) +
                   "\nexec: \"google-chrome\": executable file not found in $PATH\n"
                   "https://m.test/passport/web/web_login")},
        {"no browser, no page", "Google-Chrome: executable file not found\n",
         with_note("Dreamina CLI could not auto-open a browser inside the bundled runtime, so it is waiting for manual "
                   "web authorization instead.\nManual login page:\nManual login page URL was not parsed from the "
                   "current log yet.\n\nLatest Dreamina login output:\nGoogle-Chrome: executable file not found")},
        {"failure words", "get_qrcode: Empty Response Body\n",
         with_note("Latest Dreamina login output:\nget_qrcode: Empty Response Body")},
        {"still preparing", "starting\n",
         with_note("Dreamina is still preparing the login QR code. Latest login output:\nstarting")},
        {"nothing yet", "", std::nullopt},
    };
    // Matters for the last case: without a usable session file, the missing credential could be
    // reported where nothing is expected.
    usable_session();
    for (const Case& c : cases) {
        log(c.log);
        EXPECT_EQ(dreamina_login_progress_detail(workspace, std::nullopt), c.detail) << c.name;
    }
}

TEST_F(DreaminaLoginProgress, WithoutALogTheToolsOwnFilesSpeak) {
    // The session file is missing: rule 9.
    EXPECT_EQ(dreamina_login_progress_detail(workspace, std::nullopt),
              with_note("Dreamina credential.json is missing, so this computer still needs login. Expected path: " +
                        (fixture.profile() / ".dreamina_cli/credential.json").string()));
    // The tool's internal log comes first: rule 8.
    testing::make_file(fixture.profile() / ".dreamina_cli/logs/2026/run.log", "fetching qr\n");
    // The session file is still missing, so this also shows that the tool's log is consulted
    // before the credential check. The expected text comes from the diagnosing function itself,
    // which leaves its wording to other tests.
    EXPECT_EQ(dreamina_login_progress_detail(workspace, std::nullopt), diagnose_latest_dreamina_cli_log(workspace, 6));
}

TEST_F(DreaminaLoginProgress, TheNoteIsAppendedOnce) {
    usable_session();
    // With no log and a usable session there is no text from the files, so the caller's detail
    // stands alone, trimmed. A blank detail counts as none.
    EXPECT_EQ(dreamina_login_progress_detail(workspace, "  waiting  "), "waiting");
    EXPECT_EQ(dreamina_login_progress_detail(workspace, " "), std::nullopt);
    log("[DREAMINA:LOGIN_SUCCESS]\n");
    const std::string confirmed =
        "Dreamina confirmed the QR-code login. Verifying the local session with `dreamina user_credit`.";
    // The caller's detail follows the text from the log after an empty line.
    EXPECT_EQ(dreamina_login_progress_detail(workspace, "still checking"), confirmed + "\n\nstill checking");
    // Once trimmed, this detail is already part of the confirmed sentence, so it is not added a
    // second time. The check is for contained text, not for an equal paragraph.
    EXPECT_EQ(dreamina_login_progress_detail(workspace, " the QR-code login "), confirmed);
}

TEST_F(DreaminaLoginProgress, QrTimeoutTextFallsBackToTheFixedSentence) {
    // A detail that is present replaces the fixed sentence entirely; the two are not joined.
    EXPECT_EQ(qr_render_timeout_text("detail"), "detail");
    EXPECT_EQ(qr_render_timeout_text(std::nullopt),
              "Dreamina did not render a login QR code in time. Please retry to refresh the QR code.");
}

}  // namespace
}  // namespace quorvane::dreamina
