/*
 * Checks what happens to leftovers of an earlier QR login: stopping the tool, its browsers and
 * login shells, freeing the callback port and deleting temporary run folders. The same work exists
 * in two forms, a PowerShell script compared byte for byte and stages run directly over a process
 * table. Most stage tests put a FakeProcessTable into the context, so they decide on invented
 * processes and stop no real one. The system table is tested separately against a real python3
 * child. If the port stays occupied, the owner records read from the script's output or from the
 * table become the warning shown to the user.
 */
#include "dreamina/login/login_cleanup.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "dreamina_fixture.hpp"
#include "fake_process_table.hpp"
#include "process/child.hpp"
#include "process/line_io.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::dreamina {
namespace {

namespace fs = std::filesystem;
using testing::FakeProcessTable;
using testing::kTestUser;

// The fixed tail of the cleanup script, appended in the tests to the four assignments that vary;
// it starts with the semicolon that ends the last of them. The pieces join without a separator, so
// blanks before a closing delimiter belong to the script. Patterns in double quotes, such as
// "*$tempDir*", have the variable filled in by PowerShell, while those in single quotes are
// literal. The -like operator ignores case, and the stages run in C++ are held to the same
// behaviour further down.
constexpr std::string_view kCleanupStages =
    R"PS(; if ($paths.Count -gt 0) { Get-Process dreamina -ErrorAction SilentlyContinue | Where-Object { )PS"
    R"PS($_.Path -and ($paths -contains $_.Path) } | Stop-Process -Force -ErrorAction SilentlyContinue; }; )PS"
    R"PS(Get-CimInstance Win32_Process -ErrorAction SilentlyContinue | Where-Object { $cmd = $_.CommandLine; )PS"
    R"PS(if (-not $cmd) { return $false }; $isRuntimeChrome = $_.Name -eq 'chrome.exe' -and (($cmd -like )PS"
    R"PS("*$tempDir*") -or ($cmd -like "*$runtimeRoot*") -or (($cmd -like '*chromedp-runner*') -and ($cmd )PS"
    R"PS(-like '*dreamina-cli-runtime*')) -or (($cmd -like '*chromedp-runner*') -and ($cmd -like )PS"
    R"PS('*dreamina-cli-runtime-userprofile-test*'))); $isLoginShell = (($_.Name -eq 'powershell.exe') -or )PS"
    R"PS(($_.Name -eq 'bash.exe') -or ($_.Name -eq 'sh.exe')) -and (($cmd -like '*dreamina login*') -and )PS"
    R"PS((($cmd -like '*dreamina-cli-runtime*') -or ($cmd -like '*com.nimbrella*'))); $isRuntimeChrome -or )PS"
    R"PS($isLoginShell } | ForEach-Object { Stop-Process -Id $_.ProcessId -Force -ErrorAction )PS"
    R"PS(SilentlyContinue; }; Get-NetTCPConnection -State Listen -LocalPort $callbackPort -ErrorAction )PS"
    R"PS(SilentlyContinue | Select-Object -ExpandProperty OwningProcess -Unique | ForEach-Object { $owner = )PS"
    R"PS(Get-CimInstance Win32_Process -Filter ("ProcessId = " + $_) -ErrorAction SilentlyContinue; if )PS"
    R"PS(($owner) { $cmd = $owner.CommandLine; if (($owner.Name -in )PS"
    R"PS(@('dreamina.exe','chrome.exe','powershell.exe','bash.exe','sh.exe')) -or ($cmd -and (($cmd -like )PS"
    R"PS('*dreamina*') -or ($cmd -like '*chromedp-runner*') -or ($cmd -like '*com.nimbrella*')))) { )PS"
    R"PS(Stop-Process -Id $owner.ProcessId -Force -ErrorAction SilentlyContinue; } } }; if (Test-Path )PS"
    R"PS(-LiteralPath $tempDir) { Get-ChildItem -LiteralPath $tempDir -Force -ErrorAction SilentlyContinue | )PS"
    R"PS(Where-Object { $_.Name -like 'chromedp-runner*' -or $_.Name -like '*.tmp' } | ForEach-Object { )PS"
    R"PS(Remove-Item -LiteralPath $_.FullName -Recurse -Force -ErrorAction SilentlyContinue; }; })PS";

TEST(DreaminaCleanupScript, IsBuiltByteForByteWithQuotedPaths) {
    // The fields are the executables, the runtime root and the temporary folder. The apostrophe in
    // O'Brien would end a single-quoted PowerShell string, so it must come out doubled, as
    // O''Brien, in all three places. The second path is an ordinary literal, where each doubled
    // backslash stands for one.
    const DreaminaCleanupInputs inputs{
        {R"(C:\Users\O'Brien\AppData\Roaming\q\dreamina-cli-runtime\profile\bin\dreamina.exe)",
         "D:\\cli\\dreamina.exe"},
        R"(C:\Users\O'Brien\AppData\Roaming\q\dreamina-cli-runtime)",
        R"(C:\Users\O'Brien\AppData\Roaming\q\dreamina-cli-runtime\profile\AppData\Local\Temp)"};
    EXPECT_EQ(
        build_dreamina_login_cleanup_script(inputs),
        std::string(
            R"PS($paths = @('C:\Users\O''Brien\AppData\Roaming\q\dreamina-cli-runtime\profile\bin\dreamina.exe', )PS"
            R"PS('D:\cli\dreamina.exe'); $runtimeRoot = 'C:\Users\O''Brien\AppData\Roaming\q\dreamina-cli-runtime'; )PS"
            R"PS($tempDir = 'C:\Users\O''Brien\AppData\Roaming\q\dreamina-cli-runtime\profile\AppData\Local\Temp'; )PS"
            R"PS($callbackPort = 60713)PS") +
            std::string(kCleanupStages));
}

TEST(DreaminaCleanupScript, WithoutExecutablesAssignsAnEmptyList) {
    const DreaminaCleanupInputs inputs{{}, "R", "T"};
    // With an empty list the script's Count check is false, so its stage that stops the tool by
    // path is skipped.
    EXPECT_EQ(build_dreamina_login_cleanup_script(inputs),
              "$paths = @(); $runtimeRoot = 'R'; $tempDir = 'T'; $callbackPort = 60713" + std::string(kCleanupStages));
}

TEST(DreaminaCleanupScript, PortCheckIsBuiltByteForByte) {
    // The script prints '[]' itself when nothing listens, and gives null for the name and command
    // line of a process it cannot look up. Sorting with -Unique keeps one entry per process id,
    // since one process may hold several listeners on the port. A single owner is written as a
    // bare object and not as an array, which is why the reader below has to accept both.
    EXPECT_EQ(
        build_dreamina_callback_port_check_script(),
        R"PS($connections = Get-NetTCPConnection -State Listen -LocalPort 60713 -ErrorAction SilentlyContinue; if )PS"
        R"PS((-not $connections) { '[]'; exit 0 }; $owners = foreach ($connection in $connections) { $process = )PS"
        R"PS(Get-CimInstance Win32_Process -Filter ("ProcessId = " + $connection.OwningProcess) -ErrorAction )PS"
        R"PS(SilentlyContinue; [PSCustomObject]@{ ProcessId = $connection.OwningProcess; Name = if ($process) { )PS"
        R"PS($process.Name } else { $null }; CommandLine = if ($process) { $process.CommandLine } else { $null } )PS"
        R"PS(} }; $owners | Sort-Object ProcessId -Unique | ConvertTo-Json -Compress)PS");
}

TEST(DreaminaPortCheckOutput, ReadsEveryForm) {
    using Owners = std::vector<WindowsPortOwnerRecord>;
    struct Case {
        const char* name;
        int exit_code;
        std::string out;
        std::string err;
        base::Result<Owners> expected;
    };
    // The exit code decides first: with 0, text on stderr is ignored, and with any other code the
    // "[]" on stdout does not count. Blank output, null and [] all mean no owners. A missing key
    // reads like a null one, as with the CommandLine of process 9. A reason on stderr is trimmed
    // before it is appended; if nothing is left, the message ends without a colon.
    const Case cases[] = {
        {"nothing printed", 0, "", "", Owners{}},
        {"null", 0, "  null\r\n", "", Owners{}},
        {"empty array", 0, "[]\n", "noise", Owners{}},
        {"one object", 0, R"({"ProcessId":4321,"Name":"node.exe","CommandLine":"node server.js"})", "",
         Owners{{4321, "node.exe", "node server.js"}}},
        {"array, nulls and unknown keys", 0,
         R"([{"ProcessId":7,"Name":null,"CommandLine":null,"Extra":1},{"ProcessId":9,"Name":"chrome.exe"}])", "",
         Owners{{7, std::nullopt, std::nullopt}, {9, "chrome.exe", std::nullopt}}},
        {"failure with a reason", 1, "[]", "  Access denied \n",
         std::unexpected(std::string("failed to inspect Dreamina callback port owner: Access denied"))},
        {"failure without a reason", 3, "", " \n",
         std::unexpected(std::string("failed to inspect Dreamina callback port owner"))},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(read_dreamina_callback_port_check_output(c.exit_code, c.out, c.err), c.expected) << c.name;
    }
}

TEST(DreaminaPortCheckOutput, UnreadableJsonNamesTheForm) {
    struct Case {
        const char* out;
        const char* prefix;
    };
    // The opening character picks the wording: text that starts with '[' is reported as "owners",
    // anything else as "owner", even when it is no JSON at all. A negative process id, a repeated
    // key and a number as name are all refused.
    const Case cases[] = {
        {"[{\"ProcessId\":-1}]", "failed to parse Dreamina callback port owners: "},
        {"[{\"ProcessId\":1}", "failed to parse Dreamina callback port owners: "},
        {"{\"ProcessId\":1,\"ProcessId\":2}", "failed to parse Dreamina callback port owner: "},
        {"{\"Name\":5}", "failed to parse Dreamina callback port owner: "},
        {"Get-NetTCPConnection : not found", "failed to parse Dreamina callback port owner: "},
    };
    for (const Case& c : cases) {
        auto owners = read_dreamina_callback_port_check_output(0, c.out, "");
        ASSERT_FALSE(owners) << c.out;
        EXPECT_TRUE(owners.error().starts_with(c.prefix)) << owners.error();
        // The message must go on after the prefix, so that the parser's reason is not lost.
        EXPECT_GT(owners.error().size(), std::string_view(c.prefix).size()) << c.out;
    }
}

// Repeats whole pieces, so a two-byte character is never split.
std::string repeated(std::string_view piece, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += piece;
    return text;
}

TEST(DreaminaPortOwnerWarning, NamesEveryOwnerAndCutsLongCommandLinesByCharacters) {
    const std::string header =
        "Dreamina uses local callback port 60713 for QR login, but it is still occupied after cleanup.\n";
    const std::string footer = "\nPlease close the process above or free port 60713, then retry QR login.";
    // Two-byte characters: a cut by bytes would keep half as many.
    const std::string c219 = repeated("é", 219);
    // 220 characters in 440 bytes: exactly at the limit, so this one must come out uncut and
    // without dots.
    const std::string c220 = repeated("é", 220);
    // One character over the limit: the x falls away and "..." takes its place, giving the text of
    // c220 plus the dots.
    const std::string c221 = repeated("é", 220) + "x";
    // A blank name counts as a missing one and prints as "unknown", while a missing or blank
    // command line drops its column. Names and command lines are trimmed before they are printed
    // and measured: c219 with its blanks has 223 characters but is not cut.
    const std::vector<WindowsPortOwnerRecord> owners{
        {4321, "node.exe", "node server.js"},
        {7, std::nullopt, std::nullopt},
        {std::nullopt, "  ", "   "},
        {1, " a ", "  " + c219 + "  "},
        {2, "b", c220},
        {3, "c", c221},
    };
    EXPECT_EQ(describe_dreamina_callback_port_owners(owners), header +
                                                                  "- PID 4321 | node.exe | node server.js\n"
                                                                  "- PID 7 | unknown\n"
                                                                  "- PID unknown | unknown\n"
                                                                  "- PID 1 | a | " +
                                                                  c219 + "\n- PID 2 | b | " + c220 +
                                                                  "\n- PID 3 | c | " + c220 + "..." + footer);
}

// The runtime of these cases: profile under /rt, its tool in the profile's bin.
const DreaminaCleanupInputs kInputs{{"/rt/profile/bin/dreamina.exe"}, "/rt", "/rt/profile/AppData/Local/Temp"};
// Lies below /rt, so a process with this working directory belongs to the runtime even when its
// command line does not mention /rt.
const fs::path kWorkspace = "/rt/profile/AppData/Roaming/q/dreamina-cli-runtime/workspace";

// Builds an invented process owned by the test user unless told otherwise; an empty owner stands
// for one that could not be read. The name is given apart from the executable, because a script or
// a link runs under a name that differs from its binary.
ProcessInfo process(std::string name, std::string exe, std::vector<std::string> args, fs::path cwd,
                    std::optional<std::uint32_t> owner = kTestUser) {
    // Counts on across calls, so the rows of a table get different pids without naming them.
    static int next_pid = 100;
    ProcessInfo info;
    info.pid = next_pid++;
    info.owner_uid = owner;
    info.name = std::move(name);
    info.executable = fs::path(std::move(exe));
    info.arguments = std::move(args);
    info.working_dir = std::move(cwd);
    return info;
}

TEST(DreaminaCleanupStages, StopOnlyThisRuntimesProcessesOfTheirKind) {
    struct Case {
        const char* name;
        ProcessInfo info;
        bool listening;
        bool stopped;
    };
    // A process has to pass three tests: it belongs to the current user, it fits the pattern of a
    // stage, and it is tied to this runtime by its path, command line or working directory. The
    // two dash rows show the pattern: "dreamina login /rt/x" names the runtime but lacks the word
    // dreamina-cli-runtime and stays, while the next row has both and is stopped. The Chrome under
    // /other has the right words but no tie to /rt, so it stays. An unreadable owner counts as a
    // foreign one.
    const Case cases[] = {
        // Stage 1: the listed copy of the tool.
        {"listed tool", process("dreamina.exe", "/rt/profile/bin/dreamina.exe", {"dreamina.exe", "login"}, "/"), false,
         true},
        {"listed tool started through #!",
         process("dreamina.exe", "/usr/bin/python3.11", {"/usr/bin/python3", "bin/dreamina.exe", "login"},
                 "/rt/profile"),
         false, true},
        {"tool of another user", process("dreamina", "/rt/profile/bin/dreamina.exe", {"dreamina"}, "/rt", 1001), false,
         false},
        {"tool whose owner cannot be read",
         process("dreamina", "/rt/profile/bin/dreamina.exe", {"dreamina"}, "/rt", {}), false, false},
        {"another copy of the tool elsewhere", process("dreamina", "/opt/d/dreamina", {"dreamina", "login"}, "/home/u"),
         false, false},
        // Stage 2: the tool's browsers.
        {"chrome on the temporary folder",
         process("chrome", "/opt/google/chrome/chrome",
                 {"chrome", "--user-data-dir=/rt/profile/AppData/Local/Temp/chromedp-runner1"}, "/home/u"),
         false, true},
        {"chrome of the runner words in any case, working in the runtime",
         process("chrome", "/opt/google/chrome/chrome", {"chrome", "--dir=/x/CHROMEDP-RUNNER/Dreamina-CLI-Runtime"},
                 kWorkspace),
         false, true},
        {"chrome of another instance's runtime",
         process("chrome", "/opt/google/chrome/chrome", {"chrome", "--dir=/other/dreamina-cli-runtime/chromedp-runner"},
                 "/other"),
         false, false},
        {"chrome of the runtime, another user",
         process("chrome", "/opt/google/chrome/chrome", {"chrome", "--dir=/rt/profile/AppData/Local/Temp/x"}, "/", 0),
         false, false},
        {"chrome without a command line", process("chrome", "/rt/chrome", {}, "/rt"), false, false},
        // Stage 2: login shells.
        {"bash login shell",
         process("bash", "/usr/bin/bash", {"bash", "-lc", "dreamina login --headless # dreamina-cli-runtime"},
                 kWorkspace),
         false, true},
        {"bash.exe through a link",
         process("bash.exe", "/usr/bin/bash", {"bash.exe", "-c", "Dreamina Login; com.nimbrella"}, kWorkspace), false,
         true},
        {"dash as sh", process("dash", "/usr/bin/dash", {"sh", "-c", "dreamina login /rt/x"}, "/", kTestUser), false,
         false},
        {"dash as sh with the runtime's word",
         process("dash", "/usr/bin/dash", {"sh", "-c", "dreamina login; /rt/dreamina-cli-runtime"}, "/"), false, true},
        {"pwsh", process("pwsh", "/opt/pwsh/pwsh", {"pwsh", "-c", "dreamina login dreamina-cli-runtime"}, kWorkspace),
         false, true},
        {"zsh is no login shell of the list",
         process("zsh", "/usr/bin/zsh", {"zsh", "-c", "dreamina login dreamina-cli-runtime"}, kWorkspace), false,
         false},
        {"bash of another instance",
         process("bash", "/usr/bin/bash", {"bash", "-c", "dreamina login /other/dreamina-cli-runtime"}, "/other"),
         false, false},
        {"bash of the runtime without a login", process("bash", "/usr/bin/bash", {"bash", "-c", "sleep 9"}, kWorkspace),
         false, false},
        // Stage 3: listeners on the callback port.
        {"listener naming the tool", process("node", "/usr/bin/node", {"node", "srv.js", "--DREAMINA"}, kWorkspace),
         true, true},
        {"listening shell of the runtime", process("sh", "/usr/bin/dash", {"sh"}, "/rt/profile"), true, true},
        {"listener of another kind", process("node", "/usr/bin/node", {"node", "srv.js"}, kWorkspace), true, false},
        {"listening bash outside the runtime", process("bash", "/usr/bin/bash", {"bash"}, "/home/u"), true, false},
        {"listener naming dreamina outside the runtime",
         process("python3", "/usr/bin/python3", {"python3", "dreamina_mock.py"}, "/home/u"), true, false},
    };
    for (const Case& c : cases) {
        auto table = std::make_shared<FakeProcessTable>();
        // One process per run, so whatever is stopped can be put down to this row alone.
        table->processes = {c.info};
        // Puts the same process on the callback port, which brings the listener stage into play;
        // the other rows leave the port free.
        if (c.listening) table->port_owners = {c.info.pid};
        testing::ContextFixture fixture;
        DreaminaContext context = fixture.context();
        // Replaces the fixture's table before the cleanup runs, so that the stages see the
        // invented process.
        context.processes = table;
        // The cleanup also succeeds when it finds nothing to stop.
        ASSERT_TRUE(run_dreamina_login_cleanup_script(context, kInputs)) << c.name;
        EXPECT_EQ(table->was_stopped(c.info.pid), c.stopped) << c.name;
    }
}

TEST(DreaminaCleanupStages, WithoutListedExecutablesTheToolIsNotStoppedByPath) {
    auto table = std::make_shared<FakeProcessTable>();
    // The path is the one listed in kInputs and the process works in /rt, so the emptied list is
    // what spares it. It is neither a browser nor a shell nor a listener, so the other stages have
    // no claim on it.
    const ProcessInfo tool = process("dreamina", "/rt/profile/bin/dreamina.exe", {"dreamina"}, "/rt");
    table->processes = {tool};
    testing::ContextFixture fixture;
    DreaminaContext context = fixture.context();
    context.processes = table;
    DreaminaCleanupInputs inputs = kInputs;
    inputs.executable_paths.clear();
    ASSERT_TRUE(run_dreamina_login_cleanup_script(context, inputs));
    EXPECT_TRUE(table->stopped().empty());
}

TEST(DreaminaCleanupStages, ListenersThatCannotBeLookedUpAreSkipped) {
    auto table = std::make_shared<FakeProcessTable>();
    // The empty entry is a listener whose process could not be determined. Neither entry may turn
    // the cleanup into a failure.
    table->port_owners = {std::nullopt, 4242};  // 4242 ended before the lookup
    testing::ContextFixture fixture;
    DreaminaContext context = fixture.context();
    context.processes = table;
    EXPECT_TRUE(run_dreamina_login_cleanup_script(context, kInputs));
    EXPECT_TRUE(table->stopped().empty());
}

TEST(DreaminaCleanupStages, AnUnreadableTableFailsBothOperations) {
    auto table = std::make_shared<FakeProcessTable>();
    // An unreadable table must not pass for an empty one: both operations report an error, each
    // with its own prefix ahead of the system's reason.
    table->unreadable = true;
    testing::ContextFixture fixture;
    DreaminaContext context = fixture.context();
    context.processes = table;
    EXPECT_EQ(run_dreamina_login_cleanup_script(context, kInputs).error(),
              "failed to clean up the previous Dreamina login session: cannot list /proc: Permission denied");
    EXPECT_EQ(
        inspect_dreamina_callback_port_owners(context).error(),
        "failed to inspect Dreamina callback port owner: cannot read /proc/net/tcp: Permission denied (os error 13)");
}

TEST(DreaminaCleanupStages, TemporaryRunFoldersAreDeletedWithoutFollowingLinks) {
    test::TempDir dir;
    const fs::path temp = dir / "Temp";
    const fs::path outside = dir / "outside";
    testing::make_file(temp / "chromedp-runner-1" / "Default" / "Cookies");
    testing::make_file(temp / ".hidden.tmp");
    testing::make_file(temp / "UPPER.TMP");
    testing::make_file(temp / "Chromedp-Runner.lock");
    testing::make_file(temp / "keep.txt");
    testing::make_file(temp / "runner-chromedp");
    testing::make_file(outside / "precious.txt");
    // The link's name fits the deletion pattern. The link itself must go, but the file in the
    // folder it points to must stay.
    fs::create_directory_symlink(outside, temp / "chromedp-runner-link");

    testing::ContextFixture fixture;
    DreaminaContext context = fixture.context();
    context.processes = std::make_shared<FakeProcessTable>();
    // No executables are listed and the process table is empty, so this run comes down to deleting
    // temporary entries.
    ASSERT_TRUE(run_dreamina_login_cleanup_script(context, {{}, dir.path().string(), temp.string()}));

    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(temp)) left.push_back(entry.path().filename().string());
    // A directory iterator promises no order, so the names are sorted before they are compared.
    std::ranges::sort(left);
    // Matching ignores case, which removes UPPER.TMP and Chromedp-Runner.lock along with the
    // hidden .tmp file. It looks for chromedp-runner at the start of the name, so runner-chromedp
    // stays.
    EXPECT_EQ(left, (std::vector<std::string>{"keep.txt", "runner-chromedp"}));
    EXPECT_TRUE(fs::exists(outside / "precious.txt"));
}

TEST(DreaminaCleanupStages, AMissingTemporaryFolderIsNoError) {
    testing::ContextFixture fixture;
    DreaminaContext context = fixture.context();
    context.processes = std::make_shared<FakeProcessTable>();
    EXPECT_TRUE(run_dreamina_login_cleanup_script(context, {{}, "/nonexistent-root", "/nonexistent-root/Temp"}));
}

TEST(DreaminaCleanupInputs, ListOnlyExistingCopiesCanonically) {
    testing::ContextFixture fixture;
    // The workspace has to exist first, because the home layout on the next line is derived from
    // its path. A failure in either would throw from value() and end the test there.
    const fs::path workspace = dreamina_workspace_dir(fixture.context()).value();
    const DreaminaHomeLayout home = prepare_dreamina_home(workspace).value();
    DreaminaToolPaths tools;
    tools.packaged_cli_dir = fixture.root / "packaged";
    // The packaged folder has no tool: only the profile's copy is listed,
    // through the link its path takes.
    testing::make_file(home.profile_dir / "bin" / "dreamina.exe");
    fs::create_directory_symlink(fixture.runtime(), fixture.root / "link");
    // The same folders, reached through the link. The inputs must still come out as real paths,
    // because they are compared with what running processes report.
    DreaminaHomeLayout linked = home;
    linked.profile_dir = fixture.root / "link" / "profile";
    linked.temp_dir = fixture.root / "link" / "profile" / "AppData" / "Local" / "Temp";

    const DreaminaCleanupInputs inputs = dreamina_cleanup_inputs(tools, linked);
    // Resolved here as well, since the temporary folder may itself be reached through a link on
    // some systems.
    const fs::path runtime = fs::canonical(fixture.runtime());
    EXPECT_EQ(inputs.executable_paths, std::vector<std::string>{(runtime / "profile/bin/dreamina.exe").string()});
    // The runtime root is the folder above the profile, with the link resolved.
    EXPECT_EQ(inputs.runtime_root, runtime.string());
    EXPECT_EQ(inputs.temp_dir, (runtime / "profile/AppData/Local/Temp").string());

    testing::make_file(fixture.root / "packaged" / "dreamina.exe");
    // Once the packaged tool exists it is listed ahead of the profile's copy.
    EXPECT_EQ(dreamina_cleanup_inputs(tools, linked).executable_paths,
              (std::vector<std::string>{fs::canonical(fixture.root / "packaged/dreamina.exe").string(),
                                        (runtime / "profile/bin/dreamina.exe").string()}));
}

// A python3 child listening on a free port of 127.0.0.1.
struct Listener {
    process::Child child;
    std::uint16_t port = 0;

    // Binding port 0 lets the kernel pick a free port, which the child then prints. The flush is
    // needed because Python buffers output to a pipe and the line would otherwise wait until the
    // sleep ends. The sleep keeps the socket open for the length of a test.
    static Listener start(const fs::path& cwd) {
        process::ChildOptions options;
        options.program = "python3";
        options.args = {"-c",
                        "import socket, sys, time\n"
                        "s = socket.socket()\n"
                        "s.bind(('127.0.0.1', 0))\n"
                        "s.listen()\n"
                        "print(s.getsockname()[1], flush=True)\n"
                        "time.sleep(120)\n"};
        options.working_dir = cwd;
        Listener listener{process::Child::start(options).value()};
        process::LineReader reader(listener.child.take_stdout(), 64);
        // The child prints after listen(), so once this line has arrived the port is open and the
        // tests can look it up without waiting. The deadline keeps a child that fails to start
        // from hanging the run.
        auto line = reader.read_line(std::chrono::steady_clock::now() + std::chrono::seconds(20));
        // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
        // function that returns one.
        EXPECT_EQ(line.outcome, process::LineReader::Outcome::Line);
        listener.port = static_cast<std::uint16_t>(std::stoi(std::string(line.line)));
        return listener;
    }
};

TEST(DreaminaSystemProcessTable, FindsAListenerWithItsPidAndName) {
    test::TempDir dir;
    Listener listener = Listener::start(dir.path());
    const auto table = system_process_table();
    const auto owners = table->listeners(listener.port).value();
    // Exactly one entry: the child holds a single listening socket, and no other process may be
    // reported for the port.
    ASSERT_EQ(owners, std::vector<std::optional<int>>{listener.child.pid()});

    const auto found = table->find(listener.child.pid()).value();
    EXPECT_EQ(found.name, "python3");
    EXPECT_EQ(found.owner_uid, ::geteuid());
    // The system reports the working directory with links resolved, so the expected path is
    // resolved too.
    EXPECT_EQ(found.working_dir, fs::canonical(dir.path()));
    // Stops the test here if arguments are missing, since the next line reads index 1.
    ASSERT_GE(found.arguments.size(), 2u);
    EXPECT_EQ(found.arguments[1], "-c");
    EXPECT_TRUE(found.executable.has_value());

    const auto all = table->list().value();
    // The listing must contain the child as well as the test's own process.
    EXPECT_TRUE(std::ranges::any_of(all, [&](const ProcessInfo& p) { return p.pid == listener.child.pid(); }));
    EXPECT_TRUE(std::ranges::any_of(all, [](const ProcessInfo& p) { return p.pid == ::getpid(); }));
}

TEST(DreaminaSystemProcessTable, StopEndsTheProcessBeforeItReturns) {
    test::TempDir dir;
    Listener listener = Listener::start(dir.path());
    const auto table = system_process_table();
    const ProcessInfo info = table->find(listener.child.pid()).value();
    // stop() has to wait for the end of the process itself: the next check looks at the port at
    // once, with no pause or retry.
    table->stop(info);
    // Ended (a zombie until reaped): it no longer listens.
    EXPECT_TRUE(table->listeners(listener.port).value().empty());
    // Collects the child's exit status. The process has already ended, so the five seconds are
    // just an upper bound.
    EXPECT_TRUE(listener.child.wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(5)).value());
}

TEST(DreaminaSystemProcessTable, AStaleEntryStopsNothing) {
    test::TempDir dir;
    Listener listener = Listener::start(dir.path());
    const auto table = system_process_table();
    // The pid alone does not identify a process, since the system hands out old numbers again; the
    // start time tells two holders of one pid apart.
    ProcessInfo info = table->find(listener.child.pid()).value();
    info.start_time += 1;  // as if the pid had been reused since the listing
    table->stop(info);
    // A false result means that the child is still running, and the open port below confirms it.
    EXPECT_FALSE(listener.child.try_wait().value());
    EXPECT_EQ(table->listeners(listener.port).value().size(), 1u);
}

TEST(DreaminaPortInspection, ListsOwnersWithTheirCommandLines) {
    auto table = std::make_shared<FakeProcessTable>();
    ProcessInfo node = process("node", "/usr/bin/node", {"node", "server.js"}, "/");
    // Replaces the counted pid with a fixed one, so that the expected records can be written out.
    node.pid = 4321;
    ProcessInfo silent = process("kworker", "/", {}, "/");
    silent.pid = 4400;
    table->processes = {node, silent};
    // Four kinds of listener: one without a known process, one with full details, one without
    // arguments, and 4500, which is not in the table.
    table->port_owners = {std::nullopt, 4321, 4400, 4500};
    testing::ContextFixture fixture;
    DreaminaContext context = fixture.context();
    context.processes = table;
    // Unlike the cleanup, the inspection drops no listener, because the user has to learn that the
    // port is taken. Each becomes a record with whatever is known, in the order of the listeners:
    // 4500 keeps its pid alone. Arguments are joined with blanks, and an empty list gives no
    // command line.
    EXPECT_EQ(inspect_dreamina_callback_port_owners(context).value(),
              (std::vector<WindowsPortOwnerRecord>{{std::nullopt, std::nullopt, std::nullopt},
                                                   {4321, "node", "node server.js"},
                                                   {4400, "kworker", std::nullopt},
                                                   {4500, std::nullopt, std::nullopt}}));
}

}  // namespace
}  // namespace quorvane::dreamina
