/*
 * Exercises the claim that one app instance holds on a storage folder through the record in
 * storage-session.json. Tests plant a record for some owner, then call read_storage_session_status
 * to see how it is judged, or claim_storage_session to see whether it is taken over, and read the
 * file back. The judgement rests on the machine, session and process ids, the age of updated_at
 * and the owner's lease. Real child processes, file locks and threads stand in for other
 * instances. Further tests cover the JSON form of the record and the rename that does not
 * overwrite.
 */
#include "storage/session.hpp"

#include <fcntl.h>
#include <fnmatch.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <limits>
#include <thread>

#include <sys/file.h>
#include <sys/wait.h>

#include "base/time.hpp"
#include "codec/codec.hpp"
#include "file/file_ops.hpp"
#include "file/writer_temporary.hpp"
#include "log/log.hpp"
#include "storage/config.hpp"
#include "storage/process_owner.hpp"
#include "storage_fixture.hpp"
#include "support/captured_records.hpp"

namespace quorvane::storage {
namespace {

namespace fs = std::filesystem;
using testing::StorageTest;

// Cannot equal a generated machine id, since those are 36 characters long.
constexpr const char* kForeignMachine = "other-machine";

// A child process that stays alive until the object goes away.
class LiveChild {
public:
    LiveChild() {
        pid_ = ::fork();
        // The child must not return into the test runner, or it would go on running tests as a
        // second copy. _exit also skips exit handlers and the flushing of output buffers copied
        // from the parent.
        if (pid_ == 0) {
            ::pause();
            ::_exit(0);
        }
    }
    ~LiveChild() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

private:
    pid_t pid_;
};

// The id of a process that has ended and been reaped.
std::uint32_t dead_pid() {
    // Without the wait the child would stay a zombie, whose process id still exists, so a probe by
    // signal would find it as if it were alive.
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return static_cast<std::uint32_t>(pid);
}

class SessionTest : public StorageTest {
protected:
    // Plants a record directly, past the claim logic, as if another instance or an earlier run had
    // written it. The folder is created first because a test may call this before anything else
    // has touched the root.
    void write_record(const StorageSessionRecord& record) {
        fs::create_directories(root());
        test::write_file(root() / "storage-session.json", codec::to_text_indented(record));
    }
    std::string machine_id() { return *load_machine_id(app); }
    // Matches the part anywhere in the file name. The root must exist by then, since
    // directory_iterator throws on a missing folder.
    std::vector<std::string> entries_named(std::string_view part) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(root())) {
            const std::string name = entry.path().filename().string();
            if (name.find(part) != std::string::npos) names.push_back(name);
        }
        return names;
    }
};

TEST_F(SessionTest, FreshCheckAnswersThisInstanceWithoutOwner) {
    auto status = read_storage_session_status(app);
    ASSERT_TRUE(status) << status.error();
    const std::string id = test::read_file(root() / "machine_id");
    std::string uuid_pattern;
    for (const char* group : {"########", "-####", "-4###", "-[89ab]###", "-############"}) uuid_pattern += group;
    std::string glob;
    // Turns the version 4 UUID layout into a glob: a # becomes one hex digit class and other
    // characters are copied, so "-4###" ends as "-4" and three classes. The group "[89ab]" passes
    // through unchanged and is itself a glob class.
    for (char c : uuid_pattern) glob += c == '#' ? std::string("[0-9a-f]") : std::string(1, c);
    EXPECT_EQ(fnmatch(glob.c_str(), id.c_str(), 0), 0) << id;
    EXPECT_EQ(codec::to_text(*status),
              R"({"currentPath":")" + root().string() + R"(","machineId":")" + id + R"(","sessionId":")" +
                  current_session_id() + R"(","processId":)" + std::to_string(::getpid()) +
                  R"(,"active":false,"stale":false,"ownerMachineId":null,"ownerSessionId":null,)"
                  R"("ownerProcessId":null,"startedAt":null,"updatedAt":null})");
    EXPECT_EQ(machine_id(), id);  // the next inspection reads the same id
}

TEST_F(SessionTest, BlankMachineIdFileIsReplaced) {
    fs::create_directories(root());
    // A lone newline holds no id, so a new one is made and saved without a line end: 32 hex digits
    // and 4 dashes give the 36 characters.
    test::write_file(root() / "machine_id", "\n");
    const std::string id = machine_id();
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(test::read_file(root() / "machine_id"), id);
    // Content that is not blank is kept as the id even when it is not a UUID; the white space
    // around it is dropped on reading.
    test::write_file(root() / "machine_id", "  custom-id \n");
    EXPECT_EQ(machine_id(), "custom-id");
}

TEST_F(SessionTest, ClaimWritesTheRecordAndKeepsStartedAt) {
    ASSERT_TRUE(claim_storage_session(app));
    auto first = codec::from_text<StorageSessionRecord>(test::read_file(root() / "storage-session.json"));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->machine_id, machine_id());
    EXPECT_EQ(first->session_id, current_session_id());
    EXPECT_EQ(first->process_id, static_cast<std::uint32_t>(::getpid()));
    EXPECT_TRUE(entries_named(".tmp-").empty());

    // An own record stays ours: startedAt is kept while it is fresh.
    StorageSessionRecord older = *first;
    // A start time of 5 cannot come from the current clock, so finding it again proves that the
    // second claim carried it over.
    older.started_at = 5;
    write_record(older);
    ASSERT_TRUE(claim_storage_session(app));
    auto second = codec::from_text<StorageSessionRecord>(test::read_file(root() / "storage-session.json"));
    EXPECT_EQ(second->started_at, 5);
    EXPECT_GE(second->updated_at, first->updated_at);
}

// The own record is written again only when it is older than the renewal
// interval, or dated ahead of the clock (a clock set back).
TEST_F(SessionTest, OwnClaimIsRenewedOnlyOnceItAgesOrLiesAhead) {
    struct Case {
        std::string_view name;
        std::int64_t age_ms;
        bool renewed;
    };
    for (const Case& c :
         {Case{"just written", 1000, false}, Case{"older than the interval", kSessionRenewIntervalMs + 1000, true},
          Case{"ahead of the clock", -60'000, true}}) {
        SCOPED_TRACE(c.name);
        const std::int64_t now = base::current_time_millis();
        // The age is subtracted, so -60'000 puts updated_at one minute after now. The start time 7
        // shows that a renewal keeps started_at and moves updated_at alone.
        write_record({machine_id(), current_session_id(), static_cast<std::uint32_t>(::getpid()), 7, now - c.age_ms});
        const std::string before = test::read_file(root() / "storage-session.json");
        ASSERT_TRUE(claim_storage_session(app));
        auto after = codec::from_text<StorageSessionRecord>(test::read_file(root() / "storage-session.json"));
        ASSERT_TRUE(after);
        EXPECT_EQ(after->started_at, 7);
        if (c.renewed) {
            EXPECT_GE(after->updated_at, now);
            // Matters for the record dated ahead: it was planted at now + 60'000, which would fail
            // this bound, so passing means the time was taken from the clock again.
            EXPECT_LT(after->updated_at, now + 60'000);
        } else {
            EXPECT_EQ(test::read_file(root() / "storage-session.json"), before);
        }
    }
}

TEST_F(SessionTest, ConcurrentClaimsOfOneProcessAllSucceed) {
    // Leaves a fresh record of this session, so the 8 threads with 20 calls apiece make 160 claims
    // on storage that is already ours.
    ASSERT_TRUE(claim_storage_session(app));
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i) failures += !claim_storage_session(app);
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(codec::from_text<StorageSessionRecord>(test::read_file(root() / "storage-session.json")));
    EXPECT_TRUE(entries_named(".tmp-").empty());
}

// A writer killed mid-write leaves its locked temporary behind (sometimes
// empty); the next write removes those whose lock is free only, and nothing
// that is not of our form (the old pid-named form is left alone).
TEST_F(SessionTest, ClaimRemovesTheTempFilesOfDeadWritersOnly) {
    fs::create_directories(root());
    // A dead process id in the old name shows that such a file is spared for its form, not because
    // its writer might still run.
    const std::string dead = std::to_string(dead_pid());
    const std::string marked = "storage-session.json" + std::string(file::kWriterTemporaryMarker);
    // This object stays in scope past the claim, so its lock is still held when the claim looks
    // for leftovers. The planted files have no lock holder.
    auto live = file::create_writer_temporary(root() / "storage-session.json", 0600);
    ASSERT_TRUE(live);
    const std::vector<std::string> removed = {marked + "00000000000000ab", marked + "1234567890abcdef"};
    const std::vector<std::string> kept = {
        live->name,                                                                     // a live writer's
        "storage-session.json.tmp-" + dead + "-1700000000000-0",                        // not ours to judge
        "other.json" + std::string(file::kWriterTemporaryMarker) + "1234567890abcdef",  // another file's
    };
    for (const auto& name : removed) test::write_file(root() / name, "");
    // The live temporary is skipped so that its file stays as its creator left it.
    for (const auto& name : kept)
        if (name != live->name) test::write_file(root() / name, "{");
    ASSERT_TRUE(claim_storage_session(app));
    for (const auto& name : removed) EXPECT_FALSE(fs::exists(root() / name)) << name;
    for (const auto& name : kept) EXPECT_TRUE(fs::exists(root() / name)) << name;
    EXPECT_TRUE(codec::from_text<StorageSessionRecord>(test::read_file(root() / "storage-session.json")));
}

TEST_F(SessionTest, LiveForeignOwnerBlocksWrites) {
    LiveChild child;
    const std::int64_t now = base::current_time_millis();
    write_record({machine_id(), "another-session", child.pid(), now - 1000, now});
    const std::string before = test::read_file(root() / "storage-session.json");

    auto claimed = claim_storage_session(app);
    ASSERT_FALSE(claimed);
    EXPECT_EQ(claimed.error(), "Storage is active in another app instance (process id " + std::to_string(child.pid()) +
                                   "). Writes are blocked for " + root().string() + ".");
    // A refused claim must leave the owner's record unchanged to the byte, or the refusal itself
    // would disturb the instance it protects.
    EXPECT_EQ(test::read_file(root() / "storage-session.json"), before);
    auto status = read_storage_session_status(app);
    EXPECT_TRUE(status->active);
    EXPECT_FALSE(status->stale);
    EXPECT_EQ(status->owner_process_id, child.pid());
}

// Another instance holding the claim lock is in the middle of its own claim:
// this one waits for it and then reads what it wrote, so of two claims side
// by side exactly one is the writer.
TEST_F(SessionTest, AClaimWaitsForAnotherInstancesClaimAndReadsIt) {
    // Forked before the lock is taken. A child forked later would inherit the locked descriptor,
    // as O_CLOEXEC acts only on exec, and closing it here would then not release the lock.
    LiveChild other;
    fs::create_directories(root());
    // An flock belongs to the open file description, not to the process, so a claim in this same
    // process that opens the file again has to wait just as another instance would.
    file::FileDescriptor held(::open((root() / kSessionLockFileName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
    std::atomic<bool> done = false;
    base::Status claimed;
    std::thread claimer([&] {
        claimed = claim_storage_session(app);
        done = true;
    });
    const std::int64_t now = base::current_time_millis();
    // Written while the lock is still held, so the waiting claim finds this record once it gets
    // the lock. Releasing first would let it claim an empty folder.
    write_record({machine_id(), "another-session", other.pid(), now, now});
    EXPECT_FALSE(done);
    ASSERT_TRUE(held.close());
    // The join must come before claimed is read: it is a plain object that the other thread
    // assigns.
    claimer.join();
    ASSERT_FALSE(claimed);
    EXPECT_NE(claimed.error().find("Storage is active in another app instance"), std::string::npos) << claimed.error();
}

TEST_F(SessionTest, DeadOwnerOnThisMachineIsTakenOver) {
    const std::int64_t now = base::current_time_millis();
    // The record is dated now, so its age would leave the owner active; the ended process is what
    // makes it stale.
    write_record({machine_id(), "another-session", dead_pid(), now - 1000, now});
    auto status = read_storage_session_status(app);
    EXPECT_FALSE(status->active);
    EXPECT_TRUE(status->stale);
    ASSERT_TRUE(claim_storage_session(app));
    auto record = codec::from_text<StorageSessionRecord>(test::read_file(root() / "storage-session.json"));
    EXPECT_EQ(record->session_id, current_session_id());
    EXPECT_GE(record->started_at, now);  // a stale claim starts a new session time
}

// An instance busy for minutes writes no claim meanwhile: while the kernel
// keeps its lease locked its claim holds, however old; once the lease is
// free the claim is judged by its age and process id as before.
TEST_F(SessionTest, AClaimHoldsWhileItsOwnersLeaseIsHeld) {
    LiveChild other;
    const std::int64_t now = base::current_time_millis();
    auto data = ensure_app_data_dir(app);
    ASSERT_TRUE(data);
    std::optional<OwnerLease> lease(*OwnerLease::take(*data / kOwnerLeaseFolder));
    // The last update lies 600,000 ms back, five times the 120,000 ms for which a record counts as
    // fresh, so the lease is what keeps this claim active.
    StorageSessionRecord record{machine_id(), "another-session", other.pid(), now - 900'000, now - 600'000};
    record.owner_lease = lease->name();
    write_record(record);

    auto claimed = claim_storage_session(app);
    ASSERT_FALSE(claimed);
    EXPECT_NE(claimed.error().find("Storage is active in another app instance"), std::string::npos) << claimed.error();
    auto status = read_storage_session_status(app);
    EXPECT_TRUE(status->active);
    // Both flags can be set at once: stale follows from the age, active from the held lease. A
    // caller must not take stale to mean that the storage is free.
    EXPECT_TRUE(status->stale);

    // The child still runs after this, yet the claim goes through: without the lease, a live
    // process id does not save an expired record.
    lease.reset();
    ASSERT_TRUE(claim_storage_session(app));
    auto written = codec::from_text<StorageSessionRecord>(test::read_file(root() / "storage-session.json"));
    ASSERT_TRUE(written);
    EXPECT_EQ(written->session_id, current_session_id());
    // The new claim names this process's own lease.
    EXPECT_EQ(written->owner_lease, own_process_owner(app).value());
}

TEST_F(SessionTest, LivenessTable) {
    const std::int64_t now = base::current_time_millis();
    // This process serves as an owner that is certain to be running; paired with the session "s"
    // it counts as another instance.
    const std::uint32_t self = static_cast<std::uint32_t>(::getpid());
    struct Case {
        const char* name;
        StorageSessionRecord record;
        bool active;
        bool stale;
    };
    const std::string mine = machine_id();
    // For another machine the age decides: 110,000 ms is active and 130,001 ms is stale. On this
    // machine a fresh record also needs a process that is running, so a missing id, 0 and
    // 4,000,000,000, which exceeds a signed 32-bit process id, are stale. Our own session, or a
    // record of this machine without a session id, is neither active nor stale.
    const Case cases[] = {
        // The exact boundary is pinned by the freshness table below; here the
        // margins absorb the time a loaded machine takes between the steps.
        {"foreign machine, under 120000 ms old", {kForeignMachine, "s", 1, 0, now - 120'000 + 10'000}, true, false},
        {"foreign machine, over 120000 ms old", {kForeignMachine, "s", 1, 0, now - 120'001 - 10'000}, false, true},
        {"foreign machine, in the future", {kForeignMachine, "s", 1, 0, now + 3'600'000}, true, false},
        {"own session on any machine", {kForeignMachine, current_session_id(), 1, 0, now}, false, false},
        {"same machine without session id", {mine, std::nullopt, 1, 0, now}, false, false},
        {"same machine without process id", {mine, "s", std::nullopt, 0, now}, false, true},
        {"same machine with process id 0", {mine, "s", 0u, 0, now}, false, true},
        {"same machine, this process id, other session", {mine, "s", self, 0, now}, true, false},
        {"same machine, this process id, expired", {mine, "s", self, 0, now - 200'000}, false, true},
        {"same machine, id beyond any process", {mine, "s", 4'000'000'000u, 0, now}, false, true},
    };
    for (const Case& c : cases) {
        write_record(c.record);
        auto status = read_storage_session_status(app);
        ASSERT_TRUE(status) << c.name;
        EXPECT_EQ(status->active, c.active) << c.name;
        EXPECT_EQ(status->stale, c.stale) << c.name;
    }
}

TEST(SessionFreshness, BoundaryIsInclusiveAndSaturating) {
    struct Case {
        std::int64_t now;
        std::int64_t updated_at;
        bool fresh;
    };
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    // The age is now minus updated_at, and 120,000 is still fresh. kMax minus kMin does not fit in
    // 64 bits: wrapping would give -1 and look fresh, while saturating gives the largest age. The
    // reverse saturates to a negative age, which is fresh like any date ahead.
    const Case cases[] = {
        {1'000'000, 1'000'000 - 120'000, true},
        {1'000'000, 1'000'000 - 120'001, false},
        {1'000'000, 1'000'000 + 5'000, true},  // written "in the future" by a clock ahead of ours
        {kMax, kMin, false},                   // the age saturates instead of wrapping
        {kMin, kMax, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_session_fresh(c.now, c.updated_at), c.fresh) << c.now << " " << c.updated_at;
    }
}

TEST_F(SessionTest, RefusalNamesTheMachineWhenTheRecordHasNoProcessId) {
    // Dated now on another machine, the record is active and the claim is refused. With no process
    // id to show, the message puts the machine id in the parentheses instead.
    write_record({kForeignMachine, std::nullopt, std::nullopt, 0, base::current_time_millis()});
    EXPECT_EQ(claim_storage_session(app).error(), std::string("Storage is active in another app instance (") +
                                                      kForeignMachine + "). Writes are blocked for " + root().string() +
                                                      ".");
}

TEST_F(SessionTest, InvalidRecordIsSetAsideAndReplaced) {
    log::CapturedRecords logs;
    fs::create_directories(root());
    // Valid JSON, but without the required members, so it fails in decoding the record and not in
    // parsing the text.
    test::write_file(root() / "storage-session.json", "{}");
    auto status = read_storage_session_status(app);
    ASSERT_TRUE(status) << status.error();
    EXPECT_FALSE(status->active);
    EXPECT_FALSE(status->owner_machine_id.has_value());
    const auto backups = entries_named(".corrupt-");
    ASSERT_EQ(backups.size(), 1u);
    // The backup name holds this process's id, a part that starts with a digit and differs between
    // runs, and a final 0. A glob is used because the middle part cannot be known beforehand.
    EXPECT_EQ(fnmatch(("storage-session.json.corrupt-" + std::to_string(::getpid()) + "-[0-9]*-0.bak").c_str(),
                      backups[0].c_str(), 0),
              0)
        << backups[0];
    EXPECT_EQ(test::read_file(root() / backups[0]), "{}");
    EXPECT_TRUE(
        logs.contains(log::Level::Warn, "quorvane_lib::commands::storage", "Ignored invalid storage session file "));
    EXPECT_TRUE(logs.contains(log::Level::Warn, "quorvane_lib::commands::storage", "missing field `machineId`"));

    // The inspection has already moved the bad file away, so this claim starts from a folder
    // without a record.
    ASSERT_TRUE(claim_storage_session(app));
    EXPECT_TRUE(codec::from_text<StorageSessionRecord>(test::read_file(root() / "storage-session.json")));
}

TEST_F(SessionTest, WhiteSpaceRecordCountsAsNoRecord) {
    fs::create_directories(root());
    // Had this text gone to the decoder it would have failed as invalid JSON and left a backup, so
    // the absence of one shows that blank content is sorted out earlier.
    test::write_file(root() / "storage-session.json", " \n\t");
    ASSERT_TRUE(read_storage_session_status(app));
    EXPECT_TRUE(entries_named(".corrupt-").empty());
}

TEST_F(SessionTest, UnreadableRecordFailsTheInspection) {
    fs::create_directories(root());
    // These bytes are not valid UTF-8. Unlike the "{}" record, which is set aside with a warning,
    // such content makes the inspection itself return an error.
    test::write_file(root() / "storage-session.json", "\xFF\xFE");
    auto status = read_storage_session_status(app);
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().starts_with("Failed to read storage session: ")) << status.error();
}

TEST(SessionRecordCodec, ReadsPartialRecordsAndWritesAbsentMembersAsNull) {
    auto partial = codec::from_text<StorageSessionRecord>(R"({"machineId":"m","startedAt":1,"updatedAt":2})");
    ASSERT_TRUE(partial);
    EXPECT_FALSE(partial->session_id.has_value());
    // The absent session and process ids are written as null, while an absent owner lease is left
    // out altogether, so a record without one keeps to five members.
    EXPECT_EQ(codec::to_text_indented(*partial),
              "{\n  \"machineId\": \"m\",\n  \"sessionId\": null,\n  \"processId\": null,\n  \"startedAt\": 1,\n"
              "  \"updatedAt\": 2\n}");
    auto missing = codec::from_text<StorageSessionRecord>(R"({"machineId":"m","startedAt":1})");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message.starts_with("missing field `updatedAt`"));
    // The process id is unsigned, so -1 is refused and does not wrap to a large number.
    EXPECT_FALSE(
        codec::from_text<StorageSessionRecord>(R"({"machineId":"m","processId":-1,"startedAt":1,"updatedAt":2})"));
    auto short_array = codec::from_text<StorageSessionRecord>(R"(["m","s"])");
    ASSERT_FALSE(short_array);
    // The reported 3 is the position, counted from zero, of startedAt, the first required member
    // the array lacks. The processId at position 2 is optional and does not stop the decoding.
    EXPECT_EQ(short_array.error().message, "invalid length 3, expected struct StorageSessionRecord with 6 elements");
    // Five elements are enough for the six members because the owner lease comes last and may be
    // missing. The result equals the record read from the object form.
    auto full_array = codec::from_text<StorageSessionRecord>(R"(["m",null,null,1,2])");
    ASSERT_TRUE(full_array);
    EXPECT_EQ(*full_array, *partial);
}

TEST(SetAsideRename, NeverReplacesAnExistingFile) {
    test::TempDir dir;
    test::write_file(dir / "a", "new");
    test::write_file(dir / "b", "old");
    // A plain POSIX rename would replace b without a word. Here the call fails with EEXIST and
    // both files keep their contents, so setting a file aside cannot destroy an earlier backup.
    auto taken = file::rename_no_replace(dir / "a", dir / "b");
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().step, file::FileStep::Rename);
    EXPECT_EQ(taken.error().error_number, EEXIST);
    EXPECT_EQ(test::read_file(dir / "b"), "old");
    EXPECT_EQ(test::read_file(dir / "a"), "new");
    EXPECT_TRUE(file::rename_no_replace(dir / "a", dir / "c"));
    EXPECT_FALSE(fs::exists(dir / "a"));
}

}  // namespace
}  // namespace quorvane::storage
