// Files the page names to a package command (an export's image or asset, the
// package to import or preview) are read only when they are regular files:
// a FIFO answers at once instead of holding the call, a device such as
// /dev/zero is refused instead of read until memory runs out, and a final
// link is not followed.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "codec/value.hpp"
#include "packages/commands.hpp"
#include "support/command_calls.hpp"
#include "support/command_host.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::packages {
namespace {

namespace fs = std::filesystem;
using codec::Json;
using namespace std::chrono_literals;

class NamedPackageFiles : public ::testing::Test {
protected:
    NamedPackageFiles() {
        register_package_commands(host.registry);
        EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        quorvane::test::write_file(dir / "real.json", "{}");
        fs::create_symlink(dir / "real.json", link);
    }

    // The command's error; a call still blocked after a long wait is
    // released (a writer opens and closes the FIFO) and fails the test.
    std::string prompt_error(std::string_view name, const Json& args) {
        auto answer = std::async(std::launch::async, [&] { return calls.call(name, args); });
        if (answer.wait_for(20s) == std::future_status::timeout) {
            ADD_FAILURE() << name << " blocked on a file it was named";
            ::close(::open(fifo.c_str(), O_RDWR | O_NONBLOCK));
        }
        const shell::Answer result = answer.get();
        EXPECT_FALSE(result.ok) << name << ": " << result.json;
        const Json value = codec::parse_json(result.json).value();
        return value.is_string() ? value.get<std::string>() : result.json;
    }

    static Json style_export(const fs::path& image, const fs::path& target) {
        return {{"payload",
                 {{"targetPath", target.string()},
                  {"data",
                   {{"categories", Json::array()},
                    {"templates", Json::array({{{"id", "t1"},
                                                {"name", "One"},
                                                {"prompt", "p"},
                                                {"imageUrl", image.string()},
                                                {"sortOrder", 0},
                                                {"createdAt", 0},
                                                {"updatedAt", 0}}})}}}}}};
    }
    static Json mj_export(const fs::path& image, const fs::path& target) {
        return {{"payload",
                 {{"targetPath", target.string()},
                  {"data",
                   {{"presets", Json::array({{{"id", "p"},
                                              {"name", "Pre"},
                                              {"code", "--sref 1"},
                                              {"imageUrl", image.string()},
                                              {"sortOrder", 0},
                                              {"createdAt", 0},
                                              {"updatedAt", 0}}})}}}}}};
    }
    static Json script_export(const fs::path& asset, const fs::path& target) {
        return {
            {"payload",
             {{"targetPath", target.string()},
              {"info", {{"projectName", "Name"}, {"title", "Title"}, {"projectType", "script"}, {"exportedAt", "x"}}},
              {"project", Json::object()},
              {"assets",
               Json::array({{{"id", "a"}, {"sourcePath", asset.string()}, {"matchValues", Json::array()}}})}}}};
    }

    quorvane::test::IsolatedEnvironment env;
    quorvane::test::TempDir dir{"named-package-files"};
    fs::path fifo = dir / "pipe";
    fs::path link = dir / "link.json";
    ipc::CommandHost host;
    quorvane::test::CommandCalls calls{host.registry, host.shell};
};

TEST_F(NamedPackageFiles, OnlyRegularFilesAreRead) {
    const fs::path target = dir / "out.json";
    for (const fs::path& named : {fifo, fs::path("/dev/zero"), link}) {
        const std::string path = named.string();
        struct Case {
            std::string name;
            Json args;
            std::string error;
        };
        const Case cases[] = {
            {"export_style_template_package", style_export(named, target), "zkpreset::missing_template_image::One"},
            {"export_mj_style_code_package", mj_export(named, target), "zkpreset::missing_preset_image::Pre"},
            {"export_script_project_package", script_export(named, target),
             "Failed to read packaged asset " + path + ": not a regular file"},
            {"preview_script_project_package",
             {{"packagePath", path}},
             "Failed to read project package file: not a regular file"},
            {"import_script_project_package",
             {{"packagePath", path}},
             "Failed to read project package file: not a regular file"},
            {"import_style_template_package",
             {{"packagePath", path}},
             "Failed to read style preset package file: not a regular file"},
            {"import_mj_style_code_package",
             {{"packagePath", path}},
             "Failed to read style preset package file: not a regular file"},
        };
        for (const Case& c : cases) EXPECT_EQ(prompt_error(c.name, c.args), c.error) << path;
    }
    EXPECT_FALSE(fs::exists(target));
    EXPECT_FALSE(fs::exists(env.app_data() / "script-project-packages"));
}

}  // namespace
}  // namespace quorvane::packages
