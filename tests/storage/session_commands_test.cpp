/*
 * Calls the storage commands by name and pins the JSON or error text they answer, down to wording
 * and member order. The session tests plant or inspect storage-session.json in the storage root,
 * call a command, then read the folder again to see what changed. Checking reports the owner and
 * moves a corrupt record aside, while refreshing claims the storage or refuses with an error.
 */
#include <unistd.h>

#include <sys/wait.h>

#include "base/time.hpp"
#include "codec/codec.hpp"
#include "command_harness.hpp"
#include "storage/session.hpp"

namespace quorvane::storage {
namespace {

namespace fs = std::filesystem;
using testing::CommandTest;

TEST_F(CommandTest, CheckStorageSessionAnswersMembersInOrder) {
    const shell::Answer answer = call("check_storage_session");
    ASSERT_TRUE(answer.ok) << answer.json;
    // Read after the call, so the answer is compared with the id the command left on disk.
    const std::string id = test::read_file(root() / "machine_id");
    EXPECT_EQ(answer.json, R"({"currentPath":")" + root().string() + R"(","machineId":")" + id + R"(","sessionId":")" +
                               current_session_id() + R"(","processId":)" + std::to_string(::getpid()) +
                               R"(,"active":false,"stale":false,"ownerMachineId":null,"ownerSessionId":null,)"
                               R"("ownerProcessId":null,"startedAt":null,"updatedAt":null})");
}

TEST_F(CommandTest, RefreshStorageSessionRefusesALiveForeignInstanceAndTakesOverADeadOne) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    fs::create_directories(root());
    const std::int64_t now = base::current_time_millis();
    // The record names another machine, so its fresh updatedAt is what blocks the claim. Killing
    // the child would not free it, which is why the second record names this machine.
    test::write_file(root() / "storage-session.json",
                     codec::to_text_indented(StorageSessionRecord{"another-machine", "another-session",
                                                                  static_cast<std::uint32_t>(child), now, now}));
    EXPECT_EQ(error("refresh_storage_session"), "Storage is active in another app instance (process id " +
                                                    std::to_string(child) + "). Writes are blocked for " +
                                                    root().string() + ".");
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);

    // Same machine, owner gone: the claim goes through.
    const std::string machine = test::read_file(root() / "machine_id");
    test::write_file(root() / "storage-session.json",
                     codec::to_text_indented(StorageSessionRecord{machine, "another-session",
                                                                  static_cast<std::uint32_t>(child), now, now}));
    EXPECT_TRUE(ok("refresh_storage_session").is_null());
    const auto record = codec::from_text<StorageSessionRecord>(test::read_file(root() / "storage-session.json"));
    EXPECT_EQ(record->session_id, current_session_id());
}

TEST_F(CommandTest, CorruptSessionFileIsSetAsideByTheNextCheck) {
    fs::create_directories(root());
    test::write_file(root() / "storage-session.json", "{}");
    ok("check_storage_session");
    ok("refresh_storage_session");
    int backups = 0;
    for (const auto& entry : fs::directory_iterator(root())) {
        backups += entry.path().filename().string().find(".corrupt-") != std::string::npos;
    }
    // Two commands ran but one backup exists: the check moved the bad file away, so the refresh
    // found no record and wrote a valid one.
    EXPECT_EQ(backups, 1);
    EXPECT_TRUE(codec::from_text<StorageSessionRecord>(test::read_file(root() / "storage-session.json")));
}

TEST_F(CommandTest, OpenStorageFolderTakesAnOptionalPath) {
    ok("open_storage_folder");
    // An explicit null counts like a missing argument, so both calls reach the opener, while a
    // number is refused with the argument's name.
    ok("open_storage_folder", {{"storagePath", nullptr}});
    EXPECT_EQ(shell.recording_opener().opened().size(), 2u);
    EXPECT_TRUE(error("open_storage_folder", {{"storagePath", 5}}).starts_with("invalid args `storagePath`"));
}

}  // namespace
}  // namespace quorvane::storage
