// The long-lived child and its line reader and writer, on /bin/sh children
// and plain pipes.
#include "process/child.hpp"

#include <fcntl.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "process/line_io.hpp"
#include "support/process_groups.hpp"

namespace quorvane::process {
namespace {

using namespace std::chrono_literals;

// Program and arguments are replaced here; the environment and the working folder come from the
// caller's options.
Child start_sh(std::string script, ChildOptions options = {}) {
    options.program = "/bin/sh";
    options.args = {"-c", std::move(script)};
    auto child = Child::start(options);
    EXPECT_TRUE(child) << child.error();
    return std::move(*child);
}

Deadline deadline_in(std::chrono::milliseconds ms) {
    return std::chrono::steady_clock::now() + ms;
}

// Fails the test when the read gives anything but a line, with the reader's error as the message.
// Without a deadline it waits as long as the line takes.
std::string next_child_line(LineReader& reader, Deadline deadline = std::nullopt) {
    LineReader::Read read = reader.read_line(deadline);
    EXPECT_EQ(read.outcome, LineReader::Outcome::Line) << read.error;
    return std::string(read.line);
}

// A killed grandchild is reaped by whoever adopted it, which may take a
// while on a busy machine: a zombie has ended too.
bool ended(pid_t pid) {
    // Signal 0 delivers nothing and only asks whether the pid exists. A zombie still counts as
    // existing, hence the look into /proc below.
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The command name stands in parentheses and may itself hold spaces or a ')', so the search is
    // for the last one. The state letter is two characters on: in "42 (sleep) Z 1" the ')' is at 9
    // and the Z at 11.
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Polls every 10 ms, since a process that is not our own child cannot be waited for.
bool child_gone_within(pid_t pid, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (ended(pid)) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST(Child, RunsWithItsFolderEnvironmentAndStreams) {
    ChildOptions options;
    options.env = {{"QUORVANE_CHILD_TEST", "set"}};
    options.working_dir = "/usr";
    Child child = start_sh("read line; echo \"$line $QUORVANE_CHILD_TEST $(pwd)\"; echo err >&2; exit 3", options);
    InputWriter input(child.take_stdin());
    LineReader output(child.take_stdout(), 1024);
    LineReader errors(child.take_stderr(), 1024);
    ASSERT_TRUE(input.write_all("hello\n", &output));
    EXPECT_EQ(next_child_line(output), "hello set /usr");
    EXPECT_EQ(next_child_line(errors), "err");
    // The shell has exited and nothing else holds its output, so the stream ends here and a read
    // without a deadline cannot hang.
    EXPECT_EQ(output.read_line(std::nullopt).outcome, LineReader::Outcome::End);
    auto ended = child.wait_until(deadline_in(5s));
    // Two layers: the outer one is false when the wait itself failed, the inner one is empty when
    // the deadline passed first.
    ASSERT_TRUE(ended && *ended);
    EXPECT_FALSE((*ended)->signalled);
    EXPECT_EQ((*ended)->code, 3);
    // The exit stays known after the reap.
    EXPECT_EQ(child.try_wait().value()->code, 3);
}

TEST(Child, WaitsWithADeadlineAndKillsItsGroup) {
    // The shell prints the pid of its background sleep, then stays alive in "wait", so both
    // processes are running when the kill comes.
    Child child = start_sh("sleep 30 & echo $!; wait");
    LineReader output(child.take_stdout(), 1024);
    const pid_t grandchild = std::stoi(next_child_line(output, deadline_in(5s)));
    // A running child gives an empty exit, both from a look and from a wait whose deadline passes;
    // neither is an error.
    EXPECT_FALSE(child.try_wait().value());
    EXPECT_FALSE(child.wait_until(deadline_in(50ms)).value());
    ASSERT_TRUE(child.kill());
    auto ended = child.wait_until(deadline_in(5s));
    ASSERT_TRUE(ended && *ended);
    EXPECT_TRUE((*ended)->signalled);
    // For a signalled child the code is the signal's number, not an exit status.
    EXPECT_EQ((*ended)->code, SIGKILL);
    EXPECT_TRUE(child_gone_within(grandchild, 2s));
    EXPECT_TRUE(child.kill());  // after the reap: nothing to do
}

TEST(Child, DroppingItKillsAndReaps) {
    pid_t pid = 0;
    {
        Child child = start_sh("exec sleep 30");
        pid = child.pid();
    }
    // The pid would still exist if the child were a zombie, so a failing kill shows that it was
    // reaped as well as killed.
    EXPECT_NE(::kill(pid, 0), 0);
}

// However a long-lived child ends (it exits on its own, as a runtime does on
// "shutdown"; it is killed; it is dropped), nothing of its group is left,
// not even a grandchild deaf to SIGTERM.
TEST(Child, EveryEndOfAChildEndsItsWholeGroup) {
    test::adopt_orphans();
    enum class End { ExitsSeenByWait, ExitsSeenByTryWait, Killed, Dropped };
    const std::pair<const char*, End> rows[] = {
        {"exits, seen by a wait", End::ExitsSeenByWait},
        {"exits, seen by a look", End::ExitsSeenByTryWait},
        {"killed", End::Killed},
        {"dropped", End::Dropped},
    };
    for (const auto& [name, end] : rows) {
        SCOPED_TRACE(name);
        pid_t pgid = 0;
        {
            // Told to end, the child exits on its own and leaves its grandchild.
            // Its group: led by the reaper it runs under.
            Child child = start_sh("(trap '' TERM; exec sleep 1000) & cut -d' ' -f5 /proc/$$/stat; read line; exit 0");
            InputWriter input(child.take_stdin());
            LineReader output(child.take_stdout(), 1024);
            // The fifth field of the stat line is the process group id, which the shell's
            // background grandchild shares.
            pgid = std::stoi(next_child_line(output, deadline_in(5s)));
            // Checked while the child still waits in "read line", because getpgid needs a process
            // that exists.
            ASSERT_EQ(pgid, ::getpgid(child.pid()));
            // Were it the test's own group, killing the group would take the test down too.
            ASSERT_NE(pgid, ::getpgrp());
            if (end == End::ExitsSeenByWait || end == End::ExitsSeenByTryWait) {
                // Its output does not end: the grandchild holds it.
                ASSERT_TRUE(input.write_all("end\n", &output));
            }
            if (end == End::ExitsSeenByWait) {
                auto ended = child.wait_until(deadline_in(5s));
                ASSERT_TRUE(ended && *ended);
                EXPECT_EQ((*ended)->code, 0);
            }
            if (end == End::ExitsSeenByTryWait) {
                std::optional<ChildExit> ended;
                // 500 looks 10 ms apart give about the same 5 s as the wait in the other row.
                for (int i = 0; i < 500 && !ended; ++i) {
                    ended = child.try_wait().value();
                    if (!ended) std::this_thread::sleep_for(10ms);
                }
                ASSERT_TRUE(ended);
            }
            if (end == End::Killed) {
                ASSERT_TRUE(child.kill());
                ASSERT_TRUE(child.wait_until(deadline_in(5s)).value());
            }
            // Checked while the Child object still lives, so the credit goes to the wait, the look
            // or the kill and not to the destructor. The dropped row has only the check after the
            // scope.
            if (end != End::Dropped) {
                EXPECT_TRUE(test::group_gone_within(pgid, 2s));
            }
        }
        EXPECT_TRUE(test::group_gone_within(pgid, 2s));
    }
}

TEST(Child, AProgramThatCannotStartGivesTheSystemsText) {
    ChildOptions options;
    options.program = "/nonexistent/python";
    auto child = Child::start(options);
    ASSERT_FALSE(child);
    // The failed exec surfaces from start itself, as the text for ENOENT, and not as a child that
    // exits with some code.
    EXPECT_EQ(child.error(), "No such file or directory (os error 2)");
}

// Owns both ends of a pipe; a test moves the read end into a reader and resets the write end to
// end the stream.
struct PipeEnds {
    Fd read, write;
};
PipeEnds open_pipe() {
    int fds[2];
    // Close-on-exec keeps the ends out of started children; an inherited write end would hold back
    // the end of the stream.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    return {Fd(fds[0]), Fd(fds[1])};
}
void put(const Fd& fd, std::string_view bytes) {
    // A blocking pipe write returns only when all bytes are in, so a text larger than the pipe's
    // capacity needs a reader working at the same time.
    ASSERT_EQ(::write(fd.fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

TEST(LineReader, SplitsLinesAndKeepsPartialOnesOverATimeOut) {
    PipeEnds pipe = open_pipe();
    LineReader reader(std::move(pipe.read), 1024);
    // Covers a CR LF ending, whose CR is dropped, an empty line, a plain LF, and a start of a line
    // with no ending yet.
    put(pipe.write, "one\r\n\ntwo\npar");
    EXPECT_EQ(next_child_line(reader), "one");
    EXPECT_EQ(next_child_line(reader), "");
    EXPECT_EQ(next_child_line(reader), "two");
    // "par" has no LF, so the read times out, but the three bytes stay buffered and "tial"
    // completes them below.
    EXPECT_EQ(reader.read_line(deadline_in(30ms)).outcome, LineReader::Outcome::TimedOut);
    put(pipe.write, "tial\n");
    // Available data wins over a deadline that has passed.
    EXPECT_EQ(next_child_line(reader, std::chrono::steady_clock::now() - 1s), "partial");
    put(pipe.write, "last");
    // Closing the write end turns the unterminated "last" into a line; the end is reported only by
    // the read after it.
    pipe.write.reset();
    EXPECT_EQ(next_child_line(reader), "last");
    EXPECT_EQ(reader.read_line(deadline_in(1s)).outcome, LineReader::Outcome::End);
}

TEST(LineReader, ConsumesAndReportsBadLines) {
    PipeEnds pipe = open_pipe();
    LineReader reader(std::move(pipe.read), 16);
    const std::string overlong(40, 'a');
    // The literal is split after \xff because the b that follows is a hex digit and would be taken
    // into the escape.
    put(pipe.write,
        "a\xff"
        "b\nok\n" +
            overlong + "\nafter\n");
    LineReader::Read bad = reader.read_line(std::nullopt);
    EXPECT_EQ(bad.outcome, LineReader::Outcome::Error);
    EXPECT_EQ(bad.error, "stream did not contain valid UTF-8");
    EXPECT_EQ(next_child_line(reader), "ok");
    // 40 bytes against a limit of 16: the line is consumed up to its LF, so the next read starts
    // cleanly at "after".
    LineReader::Read longer = reader.read_line(std::nullopt);
    EXPECT_EQ(longer.outcome, LineReader::Outcome::Error);
    EXPECT_EQ(longer.error, "line longer than 16 bytes");
    EXPECT_EQ(next_child_line(reader), "after");
}

TEST(LineReader, AnOverlongLineArrivingInPiecesIsSkippedOnce) {
    PipeEnds pipe = open_pipe();
    LineReader reader(std::move(pipe.read), 10);
    // The second line grows to 7, 16, 20 and then 23 bytes against a limit of 10. It passes the
    // limit in the second piece, long before its LF arrives, while "first" is still waiting to be
    // handed out.
    put(pipe.write, "first\n0123456");
    reader.pump();
    put(pipe.write, "789abcdef");
    reader.pump();
    put(pipe.write, "ghij");
    reader.pump();
    put(pipe.write, "klm\nsecond\n");
    EXPECT_EQ(next_child_line(reader), "first");
    EXPECT_EQ(reader.read_line(std::nullopt).error, "line longer than 10 bytes");
    EXPECT_EQ(next_child_line(reader), "second");
    // The write end is still open, so a time-out and not the end shows that the overlong line left
    // no second error behind.
    EXPECT_EQ(reader.read_line(deadline_in(20ms)).outcome, LineReader::Outcome::TimedOut);
}

// Every read of the stream as text: "line:…", "error:…", then "end".
std::vector<std::string> all_reads(LineReader& reader) {
    std::vector<std::string> reads;
    for (;;) {
        // An error does not stop the loop: the reader has consumed the bad line and can go on with
        // the next. The writer must have closed its end, or this read waits forever.
        LineReader::Read read = reader.read_line(std::nullopt);
        if (read.outcome == LineReader::Outcome::End) break;
        reads.push_back(read.outcome == LineReader::Outcome::Line ? "line:" + std::string(read.line)
                                                                  : "error:" + read.error);
    }
    reads.push_back("end");
    return reads;
}

// UTF-8 is checked piece by piece as bytes arrive: a sequence split between
// reads, an ill-formed one in any piece, and what a dropped or handed-out
// line takes with it.
TEST(LineReader, ChecksUtf8AcrossPieces) {
    const std::string bad = "error:stream did not contain valid UTF-8";
    struct Case {
        const char* name;
        // The reader's limit in bytes for this case; the pieces below are written one at a time.
        std::size_t max_line;
        std::vector<std::string> pieces;
        std::vector<std::string> reads;
    };
    // In the first case C3 opens a two-byte sequence that A9 completes from the next piece, so the
    // line is good. In the overlong case the line is 21 bytes against a limit of 10, and the
    // length error is reported instead of the UTF-8 one.
    const Case cases[] = {
        {"a sequence split between reads",
         64,
         {"a\xC3",
          "\xA9"
          "b\n"},
         {"line:a\xC3\xA9"
          "b",
          "end"}},
        {"an ill-formed byte in a later piece", 64, {"abc", "\xFF", "def\nok\n"}, {bad, "line:ok", "end"}},
        {"a bad line, then good ones in one piece",
         64,
         {"\xFF\nfine\n\xE2\x82\xAC\n"},
         {bad, "line:fine", "line:\xE2\x82\xAC", "end"}},
        {"a sequence cut by the LF", 64, {"x\xE2\x82", "\ny\n"}, {bad, "line:y", "end"}},
        {"the ill-formed byte went with an overlong line",
         10,
         {"\xFF" + std::string(20, 'a'), "\nnext\n"},
         {"error:line longer than 10 bytes", "line:next", "end"}},
        {"a last line cut inside a sequence", 64, {"z\n", "\xE2\x82"}, {"line:z", bad, "end"}},
        {"long ASCII runs around a sequence",
         4096,
         {std::string(700, 'a'), "\xF0\x9F\x98", "\x80" + std::string(300, 'b') + "\n"},
         {"line:" + std::string(700, 'a') + "\xF0\x9F\x98\x80" + std::string(300, 'b'), "end"}},
    };
    for (const Case& c : cases) {
        PipeEnds pipe = open_pipe();
        LineReader reader(std::move(pipe.read), c.max_line);
        for (const std::string& piece : c.pieces) {
            put(pipe.write, piece);
            // Reading after each write keeps the pieces apart; otherwise the pipe would join them
            // and no sequence would be split between reads.
            reader.pump();
        }
        pipe.write.reset();
        EXPECT_EQ(all_reads(reader), c.reads) << c.name;
    }
}

// Handed-out lines leave the buffer while a bad line is still arriving: the
// line keeps its error and the lines after it are checked afresh.
TEST(LineReader, ABadLineSurvivesTheBufferMovingUp) {
    PipeEnds pipe = open_pipe();
    LineReader reader(std::move(pipe.read), 1 << 20);
    // Longer than the reader's initial buffer size, yet far below the 1 MiB line limit, so it must
    // come out whole.
    const std::string long_line(LineReader::kBufferSize + 100, 'a');
    put(pipe.write, long_line + "\nb\xFF");
    EXPECT_EQ(next_child_line(reader), long_line);
    // Takes in whatever is left of the bad line's start before its remainder is written.
    reader.pump();
    put(pipe.write, "c\ngood\n");
    pipe.write.reset();
    EXPECT_EQ(all_reads(reader),
              (std::vector<std::string>{"error:stream did not contain valid UTF-8", "line:good", "end"}));
}

// Lines of megabytes grow the buffer past the size where it becomes pages
// of its own, and come out whole, one after another.
TEST(LineReader, LongLinesComeOutWhole) {
    PipeEnds pipe = open_pipe();
    LineReader reader(std::move(pipe.read), std::size_t{8} << 20);
    std::string first;
    // 3 << 18 is 786432 rounds of 4 bytes, which makes 3 MiB; with the 5 MiB line after it, both
    // stay under the 8 MiB limit.
    for (int i = 0; i < 3 << 18; ++i) first += "ab\xC3\xA9";
    const std::string second(5 << 20, 'z');
    // The writer needs its own thread: these lines far exceed what a pipe holds, so the write
    // blocks until the reads below drain it.
    std::thread writer([&] {
        put(pipe.write, first + "\n" + second + "\nafter\n");
        pipe.write.reset();
    });
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of text.
    EXPECT_TRUE(next_child_line(reader) == first);
    EXPECT_TRUE(next_child_line(reader) == second);
    EXPECT_EQ(next_child_line(reader), "after");
    EXPECT_EQ(reader.read_line(std::nullopt).outcome, LineReader::Outcome::End);
    writer.join();
}

TEST(InputWriter, AGoneChildIsAnErrorNotASignal) {
    Child child = start_sh("exit 0");
    InputWriter input(child.take_stdin());
    // Waiting first makes sure the read end of the child's input is gone before the write.
    ASSERT_TRUE(child.wait_until(deadline_in(5s)).value());
    auto written = input.write_all(std::string(1 << 20, 'x'), nullptr);
    ASSERT_FALSE(written);
    // EPIPE comes back as text; a SIGPIPE with its default action would have ended the test
    // program.
    EXPECT_EQ(written.error(), "Broken pipe (os error 32)");
}

TEST(InputWriter, ALargeRequestToAChildBusyPrintingDoesNotDeadlock) {
    // The child prints 2 MB before it reads anything; we write 1 MiB.
    Child child = start_sh("head -c 2000000 /dev/zero | tr '\\0' x; echo; wc -c; echo done");
    InputWriter input(child.take_stdin());
    // The limit has to exceed the 2,000,000 bytes the child prints as one line.
    LineReader output(child.take_stdout(), std::size_t{4} << 20);
    // Passing the output reader lets the writer take in what the child prints while it waits for
    // room. Otherwise the child would block on its full output and never reach the "wc" that reads
    // its input.
    ASSERT_TRUE(input.write_all(std::string(std::size_t{1} << 20, 'y'), &output));
    { InputWriter closing = std::move(input); }
    EXPECT_EQ(next_child_line(output, deadline_in(10s)).size(), 2000000u);
    // "wc" prints its count only at the end of its input, which the moved-to writer brought about
    // by closing on leaving its block. The count is 1 << 20, so no byte was lost.
    EXPECT_EQ(next_child_line(output, deadline_in(10s)), "1048576");
    EXPECT_EQ(next_child_line(output, deadline_in(10s)), "done");
}

}  // namespace
}  // namespace quorvane::process
