/*
 * Follows a login that has already been started until it ends in a status. Each pass reads the log
 * and QR image, may ask the vendor about the device code, probes readiness, then ends the wait,
 * restarts the login or reports progress and sleeps. A success marker splits the wait in two:
 * before it the QR and hard deadlines count, after it a 30 s grace for the local session to become
 * usable. The state shared between passes is the moment of that marker, whether a QR was seen, the
 * restart count and the latest checklogin text.
 */
#include "dreamina/login/login_wait.hpp"

#include <algorithm>

#include "dreamina/login/login.hpp"
#include "dreamina/run/failure_summary.hpp"
#include "dreamina/run/runner.hpp"
#include "dreamina/runtime/layout.hpp"
#include "dreamina/setup/setup_progress.hpp"

namespace quorvane::dreamina {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Pause between passes, and so also the floor for the checklogin spacing: an interval of 500 ms
// still means one run per pass, and one of 1500 ms is met on about every second pass.
constexpr milliseconds kPassPause{1000};
constexpr milliseconds kRestartPause{1200};
constexpr std::string_view kQrMissingMessage = "Dreamina login QR code did not appear.";
constexpr std::string_view kAcceptedMessage = "Dreamina OAuth authorization was accepted. Verifying the local session.";
constexpr std::string_view kGraceOverDetail =
    "Dreamina reported that the QR login already succeeded, but the local session still did not pass `dreamina "
    "user_credit`. Please retry once after a short wait.";

milliseconds since(Clock::time_point later, Clock::time_point earlier) {
    return std::chrono::duration_cast<milliseconds>(later - earlier);
}

// One wait's state; see wait_for_dreamina_login.
class LoginWait {
public:
    // Members are initialised in declaration order: qr_deadline_ needs start_, and accepted_ needs
    // readers_. With a marker already in the log, accepted_ starts true, so checklogin is not run,
    // and the first pass opens the verify grace.
    LoginWait(const DreaminaContext& context, shell::Shell& shell, const DreaminaLoginOperations& operations,
              const fs::path& workspace, const DreaminaToolPaths& tools)
        : context_(context),
          shell_(shell),
          operations_(operations),
          readers_(operations.readers),
          workspace_(workspace),
          tools_(tools),
          start_(context.now()),
          qr_deadline_(start_ + kLoginQrDeadline),
          accepted_(readers_.success_marked(workspace)) {}

    // The loop has no limit of its own; it ends because pass() returns a result at the latest when
    // a deadline or the grace is over.
    DreaminaLoginWaitResult run() {
        for (;;) {
            if (auto ended = pass()) return std::move(*ended);
        }
    }

private:
    // One round of the wait; an empty return means go on. The order of the checks decides which
    // ending wins when several apply.
    std::optional<DreaminaLoginWaitResult> pass() {
        // Taken once, so all the checks in this pass measure against the same moment even if the
        // probe or checklogin takes long.
        const Clock::time_point now = context_.now();
        const auto page = readers_.manual_login_page_url(workspace_);
        const auto device_code = readers_.device_code(workspace_);
        const milliseconds interval = checklogin_interval(readers_.poll_interval_ms(workspace_));
        const auto qr_file = readers_.qr_file(workspace_);
        const auto qr_data_url = readers_.qr_data_url(workspace_);
        // Stays set when the image later disappears, so a QR that was shown once no longer counts
        // as missing.
        if (qr_file || qr_data_url) qr_seen_ = true;
        if (!marker_moment_ && readers_.success_marked(workspace_)) marker_moment_ = now;
        // The page together with the code lets the user log in without a QR image, so the pair
        // also rules out a restart and the missing-QR ending. Either one alone does not.
        const bool page_and_code = page && device_code;

        // The first run comes as soon as a device code is in the log; later ones wait for the
        // interval. Once the authorization is accepted there is nothing left to ask.
        if (device_code && !accepted_ && (!last_checklogin_ || since(now, *last_checklogin_) >= interval)) {
            check_login(now, *device_code);
        }

        // Probed after checklogin, so an authorization accepted in this pass can already end the
        // wait here.
        DreaminaCliStatus status = operations_.probe_readiness(workspace_, tools_);
        // Tested before readiness: a membership failure in the log ends the wait even if the probe
        // reports ready.
        if (auto premium = readers_.premium_membership_failure(workspace_)) {
            return DreaminaLoginWaitResult{
                new_dreamina_cli_status(DreaminaCliReadiness::MembershipRequired,
                                        "Dreamina premium membership is required for CLI login.", std::move(premium)),
                false};
        }
        if (status.ready) return DreaminaLoginWaitResult{std::move(status), false};

        // A port conflict matters only while the login has given the user nothing to act on and no
        // success is marked. After two restarts the conflict is ignored and the deadlines below
        // decide.
        if (!qr_seen_ && !marker_moment_ && !page_and_code && restarts_ < kMaxCallbackPortRestarts &&
            readers_.callback_port_conflict(workspace_)) {
            return restart(page);
        }

        const auto progress_text = readers_.progress_detail(workspace_, last_message_);
        if (!marker_moment_) {
            // Not reported as a timeout, though a deadline has passed: timed_out is kept for the
            // hard deadline and the end of the grace.
            if (!qr_seen_ && !page_and_code && now >= qr_deadline_) {
                return DreaminaLoginWaitResult{
                    new_dreamina_cli_status(DreaminaCliReadiness::LoginRequired, std::string(kQrMissingMessage),
                                            readers_.qr_render_timeout_text(progress_text)),
                    false};
            }
            // Counted from the very start, so restarts do not extend it. A marker does bypass it:
            // one seen at 299 s still gets its full grace, up to about 329 s.
            if (now >= start_ + kLoginHardDeadline) {
                // The probe's own detail is more specific and wins; the progress text only fills a
                // gap.
                if (!status.detail) status.detail = progress_text;
                return DreaminaLoginWaitResult{std::move(status), true};
            }
            emit(DreaminaSetupStage::WaitingForLogin, waiting_progress(since(now, start_)), progress_text, qr_data_url,
                 page);
            context_.sleep(kPassPause);
            return std::nullopt;
        }
        // The marker says the login succeeded, but the local session may take a while to pass the
        // probe, so passes go on under the Verifying stage.
        if (since(now, *marker_moment_) < kLoginVerifyGrace) {
            emit(DreaminaSetupStage::Verifying, verifying_progress(since(now, *marker_moment_)), progress_text,
                 qr_data_url, page);
            context_.sleep(kPassPause);
            return std::nullopt;
        }
        if (!status.detail) status.detail = std::string(kGraceOverDetail);
        return DreaminaLoginWaitResult{std::move(status), true};
    }

    // Asks the vendor whether the device-code authorization went through.
    void check_login(Clock::time_point now, const std::string& device_code) {
        // Set before anything can fail, so a failed attempt also waits out the interval instead of
        // being repeated on the next pass.
        last_checklogin_ = now;
        auto home = prepare_dreamina_home(workspace_);
        if (!home) {
            // Errors here do not end the wait; they become the note in the progress text, and a
            // later pass tries again.
            last_message_ = std::move(home.error());
            return;
        }
        // The device code comes from the log, so it is quoted before it enters the bash script.
        // With --poll=0 the waiting is left to this loop.
        const std::string script = build_dreamina_shell_prelude(context_, tools_, *home) + "; " +
                                   dreamina_cli_command_word(tools_, *home) +
                                   " login checklogin --device_code=" + bash_single_quote(device_code) + " --poll=0";
        auto output = run_git_bash_script(context_, tools_, workspace_, *home, script);
        if (!output) {
            last_message_ = std::move(output.error());
            return;
        }
        if (output->success) {
            accepted_ = true;
            // An earlier marker keeps its moment; moving it forward would lengthen the grace.
            if (!marker_moment_) marker_moment_ = now;
            if (!readers_.success_marked(workspace_)) {
                // A marker that cannot be written only costs the page the confirmed text.
                (void)operations_.append_marker(workspace_, kLoginSuccessMarker);
            }
            if (!last_message_) last_message_ = std::string(kAcceptedMessage);
            return;
        }
        const auto line = first_nonempty_output_line(output->stdout_text, output->stderr_text);
        std::string status_text = readers_.checklogin_status_text(line);
        // Silence, an invalid code and a pending authorization are expected answers with a text of
        // their own. Other failures are summarised from both output streams.
        if (!line || readers_.device_code_invalid(status_text) || readers_.authorization_pending(status_text)) {
            last_message_ = std::move(status_text);
        } else {
            last_message_ =
                summarize_dreamina_command_failure("Dreamina login checklogin", output->stdout_text,
                                                   output->stderr_text, "Dreamina login checklogin failed.");
        }
    }

    // Starts the login again after a port conflict. Only a failed start ends the wait; otherwise
    // the next pass reads what the new attempt writes.
    std::optional<DreaminaLoginWaitResult> restart(const std::optional<std::string>& page) {
        // Raised before the message, so the first retry reads (1/2).
        ++restarts_;
        emit(DreaminaSetupStage::OpeningLogin, 74,
             "Dreamina's local callback port was still occupied. Retrying QR login (" + std::to_string(restarts_) +
                 "/2)...",
             std::nullopt, page);
        auto started = operations_.start_login(workspace_, tools_);
        if (!started) {
            return DreaminaLoginWaitResult{
                new_dreamina_cli_status(
                    DreaminaCliReadiness::LoginRequired, std::string(kQrMissingMessage),
                    "Dreamina could not restart the QR login flow after a callback-port conflict: " + started.error()),
                false};
        }
        // Read from the clock again because start_login may have taken a while; the new attempt
        // gets a full 30 s to show its QR.
        qr_deadline_ = context_.now() + kLoginQrDeadline;
        qr_seen_ = false;
        context_.sleep(kRestartPause);
        return std::nullopt;
    }

    void emit(DreaminaSetupStage stage, std::uint8_t progress, std::optional<std::string> detail,
              std::optional<std::string> qr, std::optional<std::string> page) {
        emit_dreamina_setup_progress(
            shell_, {stage, progress, tools_.git_source, std::move(detail), std::move(qr), std::move(page)});
    }

    // The references are borrowed from the caller of wait_for_dreamina_login, which outlives this
    // object.
    const DreaminaContext& context_;
    shell::Shell& shell_;
    const DreaminaLoginOperations& operations_;
    const DreaminaLoginReaders& readers_;
    const fs::path& workspace_;
    const DreaminaToolPaths& tools_;
    const Clock::time_point start_;
    Clock::time_point qr_deadline_;
    bool accepted_;
    // Set once and not cleared: when success was first seen, in the log or from checklogin. It
    // moves the wait from the deadlines to the grace.
    std::optional<Clock::time_point> marker_moment_;
    std::optional<Clock::time_point> last_checklogin_;
    bool qr_seen_ = false;
    int restarts_ = 0;
    // The latest checklogin text or error, handed to progress_detail as its note.
    std::optional<std::string> last_message_;
};

}  // namespace

// Clamped while still unsigned, so a huge logged value cannot turn negative in the signed
// duration: 200 becomes 500 and 60000 becomes 10000.
milliseconds checklogin_interval(std::optional<std::uint64_t> poll_interval_ms) {
    if (!poll_interval_ms) return milliseconds(1000);
    return milliseconds(std::clamp<std::uint64_t>(*poll_interval_ms, 500, 10'000));
}

// Multiplies before dividing, since ms / 300'000 alone would stay 0 until the end. At 150 s: 16 *
// 150000 / 300000 = 8, so 86. Negative time counts as 0.
std::uint8_t waiting_progress(milliseconds since_start) {
    const auto ms = std::max<std::int64_t>(since_start.count(), 0);
    return static_cast<std::uint8_t>(78 + std::min<std::int64_t>(16 * ms / 300'000, 16));
}

// One step per 7.5 s: 15 s gives 95 + 2 = 97, and the cap of 4 holds it at 99, short of a finished
// 100.
std::uint8_t verifying_progress(milliseconds since_marker) {
    const auto ms = std::max<std::int64_t>(since_marker.count(), 0);
    return static_cast<std::uint8_t>(95 + std::min<std::int64_t>(ms / 7'500, 4));
}

// Blocks the calling thread until the wait ends. It does not start the first login itself;
// start_login is called only for a restart.
DreaminaLoginWaitResult wait_for_dreamina_login(const DreaminaContext& context, shell::Shell& shell,
                                                const DreaminaLoginOperations& operations, const fs::path& workspace,
                                                const DreaminaToolPaths& tools) {
    return LoginWait(context, shell, operations, workspace, tools).run();
}

}  // namespace quorvane::dreamina
