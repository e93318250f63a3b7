#include "app/run_app.hpp"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "app/app_commands.hpp"
#include "app/config.hpp"
#include "app/http_bridge.hpp"
#include "app/logging.hpp"
#include "app/startup_hooks.hpp"
#include "app/stdio_transport.hpp"
#include "app/window_tray.hpp"
#include "base/blocking.hpp"
#include "base/result.hpp"
#include "base/shortened_wait.hpp"
#include "base/worker_pool.hpp"
#include "codec/value.hpp"
#include "desktop/plugins.hpp"
#include "desktop/single_instance.hpp"
#include "file/file_lanes.hpp"
#include "ipc/dispatcher.hpp"
#include "log/log.hpp"
#include "net/curl_transport.hpp"
#include "net/service_overrides.hpp"
#include "net/shutdown_token.hpp"
#include "process/descriptor_limit.hpp"
#include "process/group_keeper.hpp"
#include "project/database.hpp"
#include "project/file_connection.hpp"
#include "project/patch_database.hpp"
#include "storage/config.hpp"

namespace quorvane::app {
namespace {

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;
constexpr int kUsageExit = 2;
constexpr int kStdioMallocArenas = 2;
// A start that cannot go on safely (a bad service override, a command table
// that does not build, no configuration) ends with this code.
constexpr int kStartupFailureExit = 101;
// An orderly stop that had to cut paid requests whose service never answered
// ends with this code: their work may have been taken, and the host learns
// from the code that a stop left such work without its outcome.
constexpr int kPaidRequestsCutExit = 3;

// The core's own folders: their file work never queues behind a share a
// user named. Names only: nothing is looked at here.
void declare_own_folders(const shell::Paths& paths) {
    file::declare_own_folder(paths.temp_dir());
    if (auto app_data = paths.app_data_dir()) file::declare_own_folder(*app_data);
    if (auto local = paths.app_local_data_dir()) file::declare_own_folder(*local);
}

// How long a shutdown waits for the calls already taken to be answered: 30 s,
// which tests of a stop that overruns it shorten (QUORVANE_STOP_DRAIN_SECONDS).
const std::chrono::seconds kDrainLimit = base::shortened_wait("QUORVANE_STOP_DRAIN_SECONDS", std::chrono::seconds(30));
// How long before the drain's end the paid requests still out are cut.
constexpr std::chrono::milliseconds kPaidRequestMargin{2000};
// After a stop signal the process ends by itself this long after the drain
// limit, whatever holds the orderly stop (a main loop blocked on a pipe whose
// reader stopped, a hung step of the exit).
constexpr auto kStopGrace = std::chrono::seconds(5);
// How long the forced end waits for its log line to be written.
constexpr auto kLastLogLineWait = std::chrono::seconds(1);
// How long the end of the process waits for a stored-media pass to end its
// batch.
constexpr auto kPassStopWait = std::chrono::seconds(3);
// How long the end of the process waits for the line being written to the
// host to be whole.
constexpr auto kLastLineWait = std::chrono::seconds(3);
// How long an HTTP start waits for the single-instance claim under a
// temporary folder that may not answer.
constexpr auto kSingleInstanceClaimWait = std::chrono::seconds(2);

struct Options {
    enum class Mode { Http, Stdio, Call, Version } mode = Mode::Http;
    std::string command;
    std::string args_json = "{}";
    std::string window = "main";
};

constexpr std::string_view kUsage =
    "usage: quorvane\n"
    "       quorvane --stdio\n"
    "       quorvane call NAME 'JSON' [--window LABEL]\n"
    "       quorvane --version\n";

base::Result<Options> parse_options(std::span<char*> argv) {
    Options options;
    std::vector<std::string_view> args;
    for (std::size_t i = 1; i < argv.size() && argv[i] != nullptr; ++i) args.emplace_back(argv[i]);
    if (args.empty()) return options;
    if (args[0] == "--stdio" && args.size() == 1) {
        options.mode = Options::Mode::Stdio;
        return options;
    }
    if (args[0] == "--version" && args.size() == 1) {
        options.mode = Options::Mode::Version;
        return options;
    }
    if (args[0] != "call") return std::unexpected(std::string(kUsage));
    if (args.size() < 2) return std::unexpected(std::string(kUsage));
    options.mode = Options::Mode::Call;
    options.command = std::string(args[1]);
    std::size_t i = 2;
    if (i < args.size() && args[i] != "--window") options.args_json = std::string(args[i++]);
    if (i < args.size()) {
        if (args[i] != "--window" || i + 1 >= args.size()) return std::unexpected(std::string(kUsage));
        options.window = std::string(args[i + 1]);
        i += 2;
    }
    if (i != args.size()) return std::unexpected(std::string(kUsage));
    return options;
}

// The configuration is built on a thread of its own with a large stack, as
// the shell's generated context is.
base::Result<AppConfig> build_config_on_large_stack() {
    struct Work {
        std::optional<AppConfig> config;
    } work;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kContextStackBytes);
    pthread_t thread;
    const int rc = pthread_create(
        &thread, &attributes,
        [](void* arg) -> void* {
            static_cast<Work*>(arg)->config = build_app_config();
            return nullptr;
        },
        &work);
    pthread_attr_destroy(&attributes);
    if (rc != 0) return std::unexpected(std::string("unable to create thread with 8MiB stack"));
    pthread_join(thread, nullptr);
    return std::move(*work.config);
}

void apply_asset_scope(shell::Shell& shell, const AppConfig& config) {
    const shell::Paths paths = shell.paths();
    for (std::string_view pattern : config.asset_scope) {
        const bool recursive = pattern.ends_with("/**");
        const std::string_view base = pattern.substr(0, pattern.find('/'));
        base::Result<std::filesystem::path> dir = std::unexpected(std::string("unknown"));
        if (base == "$APPDATA") dir = paths.app_data_dir();
        if (base == "$APPLOCALDATA") dir = paths.app_local_data_dir();
        if (base == "$TEMP") {
            // Its real path is looked up on the core's own lane: the
            // temporary folder may lie on a share that does not answer.
            shell.workers().spawn_waiting(base::WaitLane::Store, [&shell, dir = paths.temp_dir(), recursive] {
                shell.asset_scope().allow_directory(dir, recursive);
            });
            continue;
        }
        if (dir) {
            // Its real path is known before the first call that may need it.
            const base::ScopedAllowBlocking allowed("the app-data folder's real path, the one folder start-up touches");
            shell.asset_scope().allow_directory(*dir, recursive);
        }
    }
}

// What a stop does before the loop ends: the transport stops taking calls
// and answers the ones it took. Set once the transport runs.
struct StopSteps {
    std::mutex mutex;
    std::function<void()> drain;
    // Runs beside the drain: ends the extension runtimes and one-shot runs,
    // whose commands may never answer by themselves (the exit runs it again,
    // for any started meanwhile).
    std::function<void()> stop_extensions;
    // Runs beside the drain too, until the drain limit: no waiting image job
    // is sent any more, and the requests on their way get their answers read.
    std::function<void(std::chrono::steady_clock::time_point)> finish_job_submissions;
    // Lets the line being written to the host end whole before the process
    // ends without an orderly stop.
    std::function<void()> settle_output;
    bool begun = false;
};

// The exit code of a stop begun by the end of the stdio input that did not
// end in time (a stop signal's is 128 plus its number).
constexpr int kHungInputEndStopExit = 1;
constexpr const char* kStopThreadName = "quorvane-stop";

sigset_t stop_signal_set() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    return signals;
}

// Ends the process after a stop whose orderly end did not come in time. The
// group keeper sees the process gone and ends its children's groups, as after
// a crash. The log line is written beside, since a stuck console could hold
// its writer too.
[[noreturn]] void end_stop_that_hangs(int exit_code, const std::function<void()>& settle_output) {
    auto written = std::make_shared<std::promise<void>>();
    std::future<void> done = written->get_future();
    std::thread([written] {
        log::error(kLogTarget, "the stop did not end within {} s; ending now", (kDrainLimit + kStopGrace).count());
        flush_logging();
        written->set_value();
    }).detach();
    (void)done.wait_for(kLastLogLineWait);
    if (settle_output) settle_output();
    std::_Exit(exit_code);
}

// The one orderly stop, whatever asks for it (a stop signal, the end of the
// stdio input): the extension runs end beside the drain of the calls taken,
// then the application ends like closing its last window; a stop that has
// not ended by the drain limit and a short grace ends the process with
// `exit_code_if_it_hangs`. False when a stop had begun already.
bool begin_stop(shell::Shell& shell, StopSteps& steps, int exit_code_if_it_hangs) {
    std::function<void()> drain;
    std::function<void()> stop_extensions;
    std::function<void(std::chrono::steady_clock::time_point)> finish_job_submissions;
    std::function<void()> settle_output;
    {
        std::lock_guard lock(steps.mutex);
        if (steps.begun) return false;
        steps.begun = true;
        drain = steps.drain;
        stop_extensions = steps.stop_extensions;
        finish_job_submissions = steps.finish_job_submissions;
        settle_output = steps.settle_output;
    }
    std::thread([exit_code_if_it_hangs, settle_output = std::move(settle_output)] {
        std::this_thread::sleep_for(kDrainLimit + kStopGrace);
        end_stop_that_hangs(exit_code_if_it_hangs, settle_output);
    }).detach();
    const auto deadline = std::chrono::steady_clock::now() + kDrainLimit;
    // Paid requests still out just before the drain ends are answered as
    // ones the service may have taken, while their answers can still go out.
    std::thread([cut = deadline - std::min<std::chrono::milliseconds>(kDrainLimit / 4, kPaidRequestMargin)] {
        std::this_thread::sleep_until(cut);
        net::end_paid_requests();
    }).detach();
    std::thread([&shell, drain = std::move(drain), stop_extensions = std::move(stop_extensions),
                 finish_job_submissions = std::move(finish_job_submissions), deadline] {
        // Named so that a stop under way shows among the threads (ps -L).
        pthread_setname_np(pthread_self(), kStopThreadName);
        // Waits that lose nothing by ending see the stop now: open streams
        // end with their cancelled event and editor-bridge waits end, so the
        // calls they hold answer within the drain.
        net::begin_process_stop();
        std::thread extensions;
        if (stop_extensions) extensions = std::thread(stop_extensions);
        std::thread jobs;
        if (finish_job_submissions) jobs = std::thread(finish_job_submissions, deadline);
        if (drain) drain();
        if (extensions.joinable()) extensions.join();
        if (jobs.joinable()) jobs.join();
        const std::size_t cut = net::paid_requests_cut();
        if (cut > 0) log::warn(kLogTarget, "the stop cut {} paid requests the services had not answered", cut);
        shell.request_exit(cut > 0 ? kPaidRequestsCutExit : 0);
    }).detach();
    return true;
}

// SIGINT and SIGTERM begin the orderly stop; a second signal ends the
// process at once. A first signal that finds the stop begun by the end of
// the stdio input joins it: a host quits by closing the input and then
// signalling, and the answers of paid requests still on their way (a task
// the service took) must reach it within the drain.
void handle_stop_signals(shell::Shell& shell, StopSteps& steps) {
    std::thread([&shell, &steps, signals = stop_signal_set()] {
        for (int seen = 1;; ++seen) {
            int received = 0;
            if (sigwait(&signals, &received) != 0) return;
            if (begin_stop(shell, steps, 128 + received) || seen == 1) continue;
            std::function<void()> settle_output;
            {
                std::lock_guard lock(steps.mutex);
                settle_output = steps.settle_output;
            }
            if (settle_output) settle_output();
            std::_Exit(128 + received);
        }
    }).detach();
}

// Asked before the first answer, where nothing may wait on a file system:
// the kernel names the working folder from what it holds in memory.
std::optional<std::filesystem::path> working_folder() {
    std::string buffer(256, '\0');
    while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE) return std::nullopt;
        buffer.assign(buffer.size() * 2, '\0');
    }
    buffer.resize(std::char_traits<char>::length(buffer.c_str()));
    return std::filesystem::path(std::move(buffer));
}

void set_drain(StopSteps& steps, std::function<void()> drain) {
    std::lock_guard lock(steps.mutex);
    steps.drain = std::move(drain);
}

struct Application {
    StopSteps stop_steps;
    ipc::CommandRegistry registry;
    desktop::HeadlessShell shell;
    ipc::Dispatcher dispatcher{registry, shell};
    StartupHooks hooks;
};

// The usage text goes to stderr; an answer the options ask for instead of a
// run (the version) to stdout. Empty when the application is to run.
std::optional<int> answer_without_running(const base::Result<Options>& options) {
    if (!options) {
        std::fputs(options.error().c_str(), stderr);
        if (!options.error().ends_with('\n')) std::fputc('\n', stderr);
        return kUsageExit;
    }
    if (options->mode == Options::Mode::Version) {
        std::printf("quorvane %s\n", std::string(shell::kAppVersion).c_str());
        return 0;
    }
    return std::nullopt;
}

// For the HTTP mode only: a second start hands its arguments to the running
// instance and ends. Empty when it was handed over; a null pointer when no
// single-instance lock could be had (the start goes on without one).
std::optional<std::unique_ptr<desktop::SingleInstance>> claim_single_instance(
    Application& app, std::span<char*> argv, const std::optional<std::filesystem::path>& cwd) {
    std::vector<std::string> args;
    for (std::size_t i = 0; i < argv.size() && argv[i] != nullptr; ++i) args.emplace_back(argv[i]);
    // Without a runtime folder the socket lies under the temporary folder,
    // which may be on a share that does not answer: the claim runs on a
    // thread of its own and is waited for a bounded time, after which this
    // start goes on without it (a claim that ends later is let go).
    using Outcome = base::Result<desktop::SingleInstance::Outcome>;
    auto claiming = std::make_shared<std::promise<Outcome>>();
    std::future<Outcome> claimed = claiming->get_future();
    std::thread([claiming, args, cwd_text = cwd ? cwd->string() : std::string(), shell = &app.shell] {
        auto socket = desktop::single_instance_socket_path();
        claiming->set_value(
            socket ? desktop::SingleInstance::acquire(*socket, args, cwd_text,
                                                      [shell](std::vector<std::string> a, std::string c) {
                                                          shell->second_instance(std::move(a), std::move(c));
                                                      })
                   : std::unexpected(socket.error()));
    }).detach();
    if (claimed.wait_for(kSingleInstanceClaimWait) != std::future_status::ready) {
        log::warn(kLogTarget, "single instance unavailable: its folder does not answer");
        return nullptr;
    }
    auto outcome = claimed.get();
    if (outcome && outcome->handed_over) return std::nullopt;
    if (outcome) return std::move(outcome->primary);
    log::warn(kLogTarget, "single instance unavailable: {}", outcome.error());
    return nullptr;
}

// Window handlers, the opener, every command and the start-up hooks; fails
// only when the command table does not build.
base::Status wire_application(Application& app) {
    install_window_handlers(app.shell);
    const char* opener_program = std::getenv("QUORVANE_OPENER");
    app.shell.set_opener(
        std::make_unique<shell::XdgOpener>(opener_program && *opener_program ? opener_program : "xdg-open"));
    try {
        register_all_commands(app.registry);
    } catch (const std::logic_error& e) {
        return std::unexpected(std::string(e.what()));
    }
    app.dispatcher.install(app.shell);
    install_startup_hooks(app.hooks);
    return {};
}

// Storage recovery and the storage root's asset scope: a failure of either
// is logged and the start goes on. They look at folders that may lie on a
// share that stopped answering, so they run on the files lane beside the
// calls.
void start_storage_startup_hooks(const StartupHooks& hooks, const shell::AppHandle& handle) {
    handle.shell().workers().spawn_waiting(base::WaitLane::Files,
                                           [hooks, handle] { run_storage_startup_hooks(hooks, handle); });
}

// The one command of `quorvane call`: its answer goes to stdout and ends the
// loop, with 1 for an error answer.
void deliver_command_line_call(desktop::HeadlessShell& shell, const Options& options, codec::Json args) {
    shell::Invocation invocation;
    invocation.command = options.command;
    invocation.args = std::move(args);
    invocation.window_label = options.window;
    invocation.responder = shell::Responder([&shell](shell::Answer answer) {
        std::fprintf(stdout, "%s\n", answer.json.c_str());
        std::fflush(stdout);
        shell.request_exit(answer.ok ? 0 : 1);
    });
    shell.deliver(std::move(invocation));
}

template <class Transport>
void drain_on_stop(StopSteps& steps, Transport* transport) {
    set_drain(steps, [transport] {
        if (!transport->stop_and_drain(kDrainLimit))
            log::warn(kLogTarget, "calls still unanswered after {} s; ending anyway", kDrainLimit.count());
    });
}

// After the loop: waits end, the databases fold their logs back, the logs
// flush, and the process ends without waiting for tasks still running.
[[noreturn]] void finish_process(int code, std::unique_ptr<desktop::SingleInstance> single_instance,
                                 StdioTransport* stdio) {
    // Waits on hung servers and poll pauses end now rather than at _Exit.
    net::cancel_process_shutdown();
    // Lets the patch connection and the opener's idle one fold the log back
    // into projects.db, so a quit leaves one self-contained file; a
    // connection still in use is left as is. A stored-media pass still
    // running stops after its batch first.
    project::stop_stored_media_passes(kPassStopWait);
    (void)project::close_patch_database();
    project::release_kept_database_connection();
    single_instance.reset();
    flush_logging();
    if (stdio) stdio->settle_output(kLastLineWait);
    std::fflush(stdout);
    std::fflush(stderr);
    // Tasks still running are abandoned, as the process ends here.
    std::_Exit(code);
}

// A hook that throws has failed like one that says so.
base::Status hook_status(const std::function<base::Status(const shell::AppHandle&)>& hook,
                         const shell::AppHandle& handle) {
    try {
        return hook(handle);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    } catch (...) {
        return std::unexpected(std::string("unknown failure"));
    }
}

}  // namespace

void run_storage_startup_hooks(const StartupHooks& hooks, const shell::AppHandle& handle) {
    if (hooks.recover_storage_on_startup) {
        if (auto recovered = hook_status(hooks.recover_storage_on_startup, handle); !recovered)
            log::warn(kLogTarget, "failed to recover legacy storage root on startup: {}", recovered.error());
    }
    // The root is held for the calls that need it until the recovery has
    // looked, whatever it found or threw.
    storage::release_storage_root_after_startup_check();
    if (hooks.allow_storage_root_in_asset_scope) {
        if (auto allowed = hook_status(hooks.allow_storage_root_in_asset_scope, handle); !allowed)
            log::warn(kLogTarget, "failed to restore storage asset scope on startup: {}", allowed.error());
    }
    if (hooks.clear_leftovers_on_startup) {
        // Leftovers are only tidied: a clear that throws is told, never the
        // end of the core it runs in.
        const auto cleared = hook_status(
            [&](const shell::AppHandle& app) {
                hooks.clear_leftovers_on_startup(app);
                return base::Status();
            },
            handle);
        if (!cleared) log::warn(kLogTarget, "failed to clear leftovers on startup: {}", cleared.error());
    }
}

int run_app(std::span<char*> argv) {
    // A host that stops reading must not kill the core mid-answer: a failed
    // write says so instead. Children get the default back before exec.
    struct sigaction pipe_ignored {};
    pipe_ignored.sa_handler = SIG_IGN;
    sigemptyset(&pipe_ignored.sa_mask);
    ::sigaction(SIGPIPE, &pipe_ignored, nullptr);
    // A launcher that ignores SIGCHLD would have the kernel reap our children:
    // every wait would fail and an exit status read as 0. Set before the
    // keeper is forked, which is our child too.
    struct sigaction child_default {};
    child_default.sa_handler = SIG_DFL;
    sigemptyset(&child_default.sa_mask);
    ::sigaction(SIGCHLD, &child_default, nullptr);
    // Blocked before any thread starts, so every thread inherits the mask and
    // only the signal thread sees them.
    const sigset_t stop_signals = stop_signal_set();
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    auto options = parse_options(argv);
    if (auto code = answer_without_running(options)) return *code;
    // Start-up answers before it touches anything but the app-data folder:
    // nothing here may wait on a file system, a child or another thread.
    std::optional<base::ScopedDisallowBlocking> starting;
    starting.emplace();
    // Over --stdio, large calls run on whatever worker is free, and glibc
    // keeps what each one freed in an arena per thread: a few arenas shared
    // by all keep the memory a large call took to be used again. Set before
    // any thread starts.
    if (options->mode == Options::Mode::Stdio) ::mallopt(M_ARENA_MAX, kStdioMallocArenas);
    // Forked while this is the only thread: it ends every child's process
    // group when this process ends, however it ends.
    const auto keeper = process::start_group_keeper();
    const bool stdout_is_protocol = options->mode != Options::Mode::Http;
    const auto cwd = working_folder();
    setup_logging(shell::Paths{}.temp_dir(), cwd, stdout_is_protocol ? stderr : stdout);
    declare_own_folders(shell::Paths{});
    log::info(kLogTarget, "Quorvane starting...");
    if (!keeper)
        log::warn(kLogTarget, "failed to start the process group keeper; children's groups may outlive a crash: {}",
                  keeper.error());
    // The bridge holds a descriptor per connection and one per file it
    // streams; children get the old soft limit back.
    if (auto limits = process::raise_descriptor_limit(); !limits) {
        log::warn(kLogTarget, "failed to raise the open file limit: {}", limits.error());
    } else if (limits->soft_now != limits->soft_before) {
        log::info(kLogTarget, "open file limit raised from {} to {}", limits->soft_before, limits->soft_now);
    }
    // Before anything can send a request: an override that failed to load
    // must stop the process, never let requests reach the real services.
    auto services = [] {
        // The files the environment names for this (service addresses, an
        // extra CA) decide where every request goes: they are read once,
        // before any request may leave, and a start without them must stop.
        const base::ScopedAllowBlocking allowed("the service overrides and CA files the environment names");
        return net::install_service_environment_from_process_environment();
    }();
    if (!services) {
        log::error(kLogTarget, "{}", services.error());
        std::fprintf(stderr, "%s\n", services.error().c_str());
        return kStartupFailureExit;
    }

    // A call's arguments are judged before anything starts beside it: an
    // exit with work still running on the lanes would pull the application
    // from under that work.
    codec::Json call_args;
    if (options->mode == Options::Mode::Call) {
        auto args = codec::parse_json(options->args_json);
        if (!args) {
            std::fprintf(stderr, "the arguments are not JSON: %s\n", args.error().text().c_str());
            return kUsageExit;
        }
        call_args = std::move(*args);
    }

    auto app = std::make_unique<Application>();
    std::unique_ptr<desktop::SingleInstance> single_instance;
    if (options->mode == Options::Mode::Http) {
        auto claimed = claim_single_instance(*app, argv, cwd);
        if (!claimed) return 0;
        single_instance = std::move(*claimed);
    }
    desktop::HeadlessShell& shell = app->shell;
    if (auto wired = wire_application(*app); !wired) {
        std::fprintf(stderr, "%s\n", wired.error().c_str());
        return kStartupFailureExit;
    }

    auto config = build_config_on_large_stack();
    if (!config) {
        std::fprintf(stderr, "%s\n", config.error().c_str());
        return kStartupFailureExit;
    }
    apply_asset_scope(shell, *config);
    storage::hold_storage_root_until_startup_checked();

    if (app->hooks.shutdown_extension_runtimes_on_exit) {
        shell.set_exit_handler(app->hooks.shutdown_extension_runtimes_on_exit);
        std::lock_guard lock(app->stop_steps.mutex);
        app->stop_steps.stop_extensions = app->hooks.shutdown_extension_runtimes_on_exit;
    }
    if (app->hooks.finish_job_submissions_on_stop) {
        std::lock_guard lock(app->stop_steps.mutex);
        app->stop_steps.finish_job_submissions = [&shell, finish = app->hooks.finish_job_submissions_on_stop](
                                                     std::chrono::steady_clock::time_point deadline) {
            finish(shell::AppHandle(shell, "main"), deadline);
        };
    }
    // From here on a stop signal ends the core whatever start-up still does.
    handle_stop_signals(shell, app->stop_steps);
    // What looks beyond the app-data folder (former and custom storage roots,
    // the job owners' leases, which may be links onto a share) runs beside
    // the calls, on the files lane, where a stalled share holds only itself.
    const shell::AppHandle main_handle(shell, "main");
    start_storage_startup_hooks(app->hooks, main_handle);
    if (app->hooks.start_runtime_package_recovery) app->hooks.start_runtime_package_recovery(main_handle);
    // A process killed mid-run left its curl files (request bodies, answers)
    // behind, under the temporary folder, which may be on a share: cleared on
    // the core's own lane, beside the calls.
    shell.workers().spawn_waiting(base::WaitLane::Store, [] {
        if (std::size_t stale = net::remove_stale_curl_files(); stale > 0)
            log::info(kLogTarget, "removed {} stale curl run files", stale);
    });
    const bool lives_on = options->mode == Options::Mode::Stdio || options->mode == Options::Mode::Http;
    if (lives_on && app->hooks.start_job_polling) {
        // The job store is the core's own: its lane, never behind a share.
        shell.workers().spawn_waiting(base::WaitLane::Store,
                                      [start = app->hooks.start_job_polling, main_handle] { start(main_handle); });
    }
    // The set-up hook runs once the loop is ready.
    shell.post_to_main([&shell, &config] {
        if (auto set_up = setup_app(shell, *config); !set_up) {
            std::fprintf(stderr, "Failed to setup app: %s\n", set_up.error().c_str());
            shell.request_exit(1);
        }
    });

    std::unique_ptr<StdioTransport> stdio;
    std::unique_ptr<HttpBridge> bridge;
    switch (options->mode) {
        case Options::Mode::Call: deliver_command_line_call(shell, *options, std::move(call_args)); break;
        case Options::Mode::Version: break;
        case Options::Mode::Stdio: {
            // The end of the input, or a host that no longer reads, stops the
            // session as a stop signal does.
            const auto stop = [&shell, &steps = app->stop_steps] {
                (void)begin_stop(shell, steps, kHungInputEndStopExit);
            };
            stdio = std::make_unique<StdioTransport>(shell, STDIN_FILENO, stdout, stop, stop);
            drain_on_stop(app->stop_steps, stdio.get());
            {
                std::lock_guard lock(app->stop_steps.mutex);
                app->stop_steps.settle_output = [transport = stdio.get()] { transport->settle_output(kLastLineWait); };
            }
            stdio->start();
            break;
        }
        case Options::Mode::Http: {
            auto started = HttpBridge::start(shell, new_bridge_token());
            if (!started) {
                std::fprintf(stderr, "%s\n", started.error().c_str());
                return 1;
            }
            bridge = std::move(*started);
            drain_on_stop(app->stop_steps, bridge.get());
            std::fprintf(stdout, "Quorvane core running at %s\n", bridge->url().c_str());
            std::fflush(stdout);
            break;
        }
    }

    starting.reset();
    const int code = shell.run();
    // Lines queued by the end of the loop still go out, unless the host stopped reading.
    if (stdio && !stdio->wait_written(kDrainLimit)) log::warn(kLogTarget, "the output is not read; ending anyway");
    finish_process(code, std::move(single_instance), stdio.get());
}

}  // namespace quorvane::app
