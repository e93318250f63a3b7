// A file the core is told to read that is a FIFO, or a link to a device that
// never ends, is answered at once with the command's usual error for an
// unreadable file, through the dispatcher. A regression that blocks or reads
// without end ends the test binary rather than hanging the suite.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/app_commands.hpp"
#include "codec/value.hpp"
#include "support/command_host.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::app {
namespace {

namespace fs = std::filesystem;
using codec::Json;

// Far above a prompt answer; a blocked call never reaches it.
constexpr auto kPatience = std::chrono::seconds(5);

shell::Answer answered(std::future<shell::Answer> answer, const std::string& what) {
    if (answer.wait_for(kPatience) != std::future_status::ready) {
        std::fprintf(stderr, "%s: no answer within %lld s (blocked on a FIFO or reading a device)\n", what.c_str(),
                     static_cast<long long>(kPatience.count()));
        std::fflush(stderr);
        std::_Exit(1);
    }
    return answer.get();
}

// What stands where a regular file is expected.
enum class Planted { Fifo, LinkToDevZero };

void plant(const fs::path& at, Planted what) {
    fs::create_directories(at.parent_path());
    if (what == Planted::Fifo) {
        ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
    } else {
        fs::create_symlink("/dev/zero", at);
    }
}

const char* name_of(Planted what) {
    return what == Planted::Fifo ? "FIFO" : "link to /dev/zero";
}

class NamedFileReads : public ::testing::Test {
protected:
    NamedFileReads() { register_all_commands(host.registry); }

    shell::Answer call(const std::string& command, const Json& args) {
        return answered(host.client().invoke_value(command, args), command);
    }

    test::IsolatedEnvironment env;
    ipc::CommandHost host;
};

TEST_F(NamedFileReads, AnExtensionManifestThatIsNoFileIsRefusedAtOnce) {
    for (Planted what : {Planted::Fifo, Planted::LinkToDevZero}) {
        SCOPED_TRACE(name_of(what));
        const fs::path folder = env.root() / name_of(what) / "extension-packages" / "ext";
        const fs::path manifest = folder / "storyboard-extension.json";
        plant(manifest, what);
        struct Case {
            std::string command;
            Json args;
        };
        const std::vector<Case> cases{
            {"read_extension_package", {{"folderPath", folder.string()}}},
            {"get_extension_runtime_status", {{"folderPath", folder.string()}}},
            {"run_extension_command", {{"folderPath", folder.string()}, {"command", "ping"}}},
            {"start_extension_runtime", {{"folderPath", folder.string()}}},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.command);
            const shell::Answer answer = call(c.command, c.args);
            EXPECT_FALSE(answer.ok) << answer.json;
            EXPECT_NE(answer.json.find("not a regular file"), std::string::npos) << answer.json;
        }
        EXPECT_EQ(call("read_extension_package", {{"folderPath", folder.string()}}).json,
                  codec::write_json(
                      Json("Failed to read extension manifest at " + manifest.string() + ": not a regular file")));

        // The listing looks in the working folder and leaves the package out.
        const fs::path before = fs::current_path();
        fs::current_path(folder.parent_path().parent_path());
        const shell::Answer listed = call("list_local_extension_packages", Json::object());
        fs::current_path(before);
        ASSERT_TRUE(listed.ok) << listed.json;
        EXPECT_EQ(listed.json, "[]");
    }
}

TEST_F(NamedFileReads, AStorageSessionThatIsNoFileIsRefusedAtOnce) {
    for (Planted what : {Planted::Fifo, Planted::LinkToDevZero}) {
        SCOPED_TRACE(name_of(what));
        const fs::path target = env.root() / name_of(what) / "storage";
        plant(target / "storage-session.json", what);
        test::write_file(target / "projects.db", "");  // adoption looks for it first
        struct Case {
            std::string command;
            Json args;
        };
        const std::vector<Case> cases{
            {"migrate_storage", {{"newPath", target.string()}, {"deleteOld", false}}},
            {"adopt_existing_storage_path", {{"newPath", target.string()}}},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.command);
            const shell::Answer answer = call(c.command, c.args);
            EXPECT_FALSE(answer.ok) << answer.json;
            EXPECT_NE(answer.json.find("Failed to read storage session: not a regular file"), std::string::npos)
                << answer.json;
        }
    }
}

TEST_F(NamedFileReads, AnImagePathThatIsNoFileIsRefusedAtOnce) {
    const fs::path icons = env.tmp() / "icons";
    fs::create_directories(icons);
    host.shell.asset_scope().allow_directory(icons, true);
    plant(icons / "fifo.png", Planted::Fifo);
    plant(icons / "zero.png", Planted::LinkToDevZero);
    const fs::path real_icons = fs::canonical(icons);
    struct Case {
        fs::path path;
        std::string error;
    };
    const Case cases[] = {
        {icons / "fifo.png", "failed to open image " + (real_icons / "fifo.png").string()},
        // The scope resolves the link and finds /dev/zero outside it.
        {icons / "zero.png", "path not allowed: " + (icons / "zero.png").string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string());
        const shell::Answer answer = call("plugin:image|from_path", {{"path", c.path.string()}});
        EXPECT_FALSE(answer.ok) << answer.json;
        EXPECT_EQ(answer.json, codec::write_json(Json(c.error)));
    }
}

}  // namespace
}  // namespace quorvane::app
