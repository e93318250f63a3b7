/*
 * Feeds the guided set-up a context and a set of operations whose callbacks read and write the
 * harness's public fields. A test fills those fields, calls run() and then inspects the counters,
 * pauses and events. The elapsed time ties it together: each pause advances it and then lets the
 * timeline hook change the scene, which the readers report the next time they are asked. The
 * callbacks capture the harness by pointer, so a context or operations record must not be used
 * after it is gone.
 */
#pragma once
// The guided set-up and its login wait over fakes: a clock that moves only
// when the code pauses, a login scene the test scripts over time, readiness
// answers from a queue, and every progress event as the page would get it.
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "codec/value.hpp"
#include "desktop/headless_shell.hpp"
#include "dreamina/setup/guided_setup.hpp"
#include "dreamina_fixture.hpp"
#include "support/scripted_shell.hpp"

namespace quorvane::dreamina::testing {

// What the login log and QR image show at the moment.
struct LoginScene {
    // An empty optional means the matching reader finds nothing; the readers look at the scene
    // afresh on every call, so a change takes effect at the next read.
    std::optional<std::string> page;
    std::optional<std::string> device_code;
    std::optional<std::uint64_t> poll_ms;
    std::optional<std::filesystem::path> qr_file;
    std::optional<std::string> qr_data_url;
    // Set only by the test: a marker the code appends goes to the appended list and does not turn
    // this on.
    bool marked = false;
    bool port_conflict = false;
    std::optional<std::string> premium;
    std::optional<std::string> progress;  // the progress text before the note
};

struct SentEvent {
    std::chrono::milliseconds at;  // fake time of the emit
    std::string text;              // the payload as the page gets it
    // Each call parses the text again, so the stored payload stays exactly as emitted and can also
    // be compared as raw text.
    codec::Json json() const { return codec::parse_json(text).value(); }
    std::string stage() const { return json()["stage"].get<std::string>(); }
    int progress() const { return json()["progress"].get<int>(); }
};

// Only the message is derived here, "ready" for Ready and "not ready" for every other code; the
// detail passes through as given.
inline DreaminaCliStatus status_of(DreaminaCliReadiness code, std::optional<std::string> detail = std::nullopt) {
    return new_dreamina_cli_status(code, code == DreaminaCliReadiness::Ready ? "ready" : "not ready",
                                   std::move(detail));
}

class SetupHarness {
public:
    using ms = std::chrono::milliseconds;

    SetupHarness() {
        fixture.system_bash = {"/bin/bash"};
        // Each event is stamped with the fake time at the moment of the emit, so a test can tie an
        // event to the pauses before it.
        listener_ = shell.add_listener({[this](std::string_view, std::string_view event, std::string_view payload) {
                                            if (event != "dreamina://setup-progress") return;
                                            std::lock_guard lock(mutex_);
                                            events_.push_back({elapsed, std::string(payload)});
                                        },
                                        nullptr});
    }
    // The listener uses this harness's mutex and event list, so it is removed before those members
    // are destroyed.
    ~SetupHarness() { shell.remove_listener(listener_); }

    DreaminaContext context() {
        DreaminaContext context = fixture.context();
        // The base is taken once at construction and only elapsed moves it, so timeouts do not
        // depend on how fast the test runs.
        context.now = [this] { return start_ + elapsed; };
        // Time advances before the timeline runs, so the hook sees the moment after the pause: two
        // pauses of 500 ms call it with 500 and then 1000. It is not called at 0, so the opening
        // scene must be set before run().
        context.sleep = [this](ms pause) {
            pauses.push_back(pause);
            elapsed += pause;
            if (timeline) timeline(elapsed);
        };
        return context;
    }

    DreaminaSetupOperations operations() {
        DreaminaSetupOperations ops;
        ops.login.probe_readiness = [this](const std::filesystem::path&, const DreaminaToolPaths&) {
            ++probes;
            // The counter rises whether the answer comes from this function or from the queue.
            if (probe) return probe(elapsed);
            // The last status is kept and repeated: a queue of not ready, ready answers not ready
            // once and ready from then on. The queue must hold at least one entry, since front()
            // needs one.
            DreaminaCliStatus next = statuses.front();
            if (statuses.size() > 1) statuses.pop_front();
            return next;
        };
        ops.login.start_login = [this](const std::filesystem::path&,
                                       const DreaminaToolPaths&) -> base::Result<DreaminaCliActionResult> {
            // Counted and timed before the error check, so refused login attempts show up in both
            // records too.
            ++logins;
            login_moments.push_back(elapsed);
            if (login_error) return base::fail(*login_error);
            return DreaminaCliActionResult{"started", std::nullopt};
        };
        ops.login.append_marker = [this](const std::filesystem::path&, std::string_view marker) -> base::Status {
            appended.emplace_back(marker);
            return {};
        };
        auto& r = ops.login.readers;
        r.manual_login_page_url = [this](const auto&) { return scene.page; };
        r.device_code = [this](const auto&) { return scene.device_code; };
        r.poll_interval_ms = [this](const auto&) { return scene.poll_ms; };
        r.qr_file = [this](const auto&) { return scene.qr_file; };
        r.qr_data_url = [this](const auto&) { return scene.qr_data_url; };
        r.success_marked = [this](const auto&) { return scene.marked; };
        r.callback_port_conflict = [this](const auto&) { return scene.port_conflict; };
        r.premium_membership_failure = [this](const auto&) { return scene.premium; };
        // Every note is recorded, empty ones included. Progress "A" with note "B" gives "A", a
        // blank line and "B"; one alone is returned as it is, and neither gives no detail.
        r.progress_detail = [this](const auto&, const std::optional<std::string>& note) {
            notes.push_back(note);
            std::optional<std::string> detail = scene.progress;
            if (note) detail = detail ? *detail + "\n\n" + *note : *note;
            return detail;
        };
        // The wording feeds the two classifiers below: with no output the text contains "waiting",
        // which counts as pending, while output containing "expired" keeps that word after the
        // prefix and counts as an invalid code.
        r.checklogin_status_text = [](const std::optional<std::string>& output) {
            return output ? "checklogin said: " + *output : std::string("still waiting for authorization");
        };
        r.device_code_invalid = [](std::string_view text) { return text.find("expired") != std::string_view::npos; };
        r.authorization_pending = [](std::string_view text) {
            return text.find("pending") != std::string_view::npos || text.find("waiting") != std::string_view::npos;
        };
        r.qr_render_timeout_text = [](const std::optional<std::string>& detail) {
            return detail.value_or("no QR code in time");
        };
        ops.fetch_metadata = [this](const std::optional<DreaminaCliManifest>&) {
            ++fetches;
            return metadata;
        };
        ops.install = [this](const std::filesystem::path&, const DreaminaToolPaths&) {
            ++installs;
            return install_result;
        };
        ops.update = [this](const std::filesystem::path&, const DreaminaToolPaths&) {
            ++updates;
            // Runs before the result is returned, so a test can put the updated files in place as
            // a real update would have done by then.
            if (on_update) on_update();
            return update_result;
        };
        return ops;
    }

    // Context and operations are built anew for each run, but elapsed time, counters and events
    // carry over from an earlier one.
    base::Result<DreaminaGuidedSetupResult> run() { return run_dreamina_guided_setup(context(), shell, operations()); }

    // Returns a copy taken under the lock, so callers can walk it while the listener stays
    // registered.
    std::vector<SentEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // "stage progress" of every event, in order.
    std::vector<std::string> steps() const {
        std::vector<std::string> out;
        for (const SentEvent& event : events()) out.push_back(event.stage() + " " + std::to_string(event.progress()));
        return out;
    }

    // A user copy of the tool with this version in the profile.
    void install_user_copy(const std::string& version) {
        make_file(fixture.profile() / "bin/dreamina.exe");
        // The version is spliced into the JSON without escaping, so it must not contain quotes or
        // backslashes.
        make_file(fixture.profile() / ".dreamina_cli/version.json", R"({"version":")" + version + "\"}");
    }

    ContextFixture fixture;
    test_support::ScriptedShell shell;
    ms elapsed{0};
    std::vector<ms> pauses;
    std::function<void(ms)> timeline;  // runs after every pause
    LoginScene scene;
    std::deque<DreaminaCliStatus> statuses{status_of(DreaminaCliReadiness::Ready)};
    std::function<DreaminaCliStatus(ms)> probe;  // replaces the queue when set
    // The version lookup fails unless a test supplies a record, so by default the set-up runs as
    // if offline.
    base::Result<DreaminaCliVersionRecord> metadata = base::fail("offline");
    base::Result<DreaminaCliActionResult> install_result = DreaminaCliActionResult{"installed", std::nullopt};
    base::Result<DreaminaCliActionResult> update_result = DreaminaCliActionResult{"updated", std::nullopt};
    std::function<void()> on_update;
    // While set, every login start fails with this text.
    std::optional<std::string> login_error;
    int probes = 0, fetches = 0, installs = 0, updates = 0, logins = 0;
    std::vector<ms> login_moments;
    std::vector<std::string> appended;
    std::vector<std::optional<std::string>> notes;

private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    // Mutable so that the const events() can lock it.
    mutable std::mutex mutex_;
    std::vector<SentEvent> events_;
    int listener_ = 0;
};

}  // namespace quorvane::dreamina::testing
