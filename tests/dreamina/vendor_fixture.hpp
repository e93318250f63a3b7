#pragma once
// The vendor's CLI endpoint as an HTTPS fake behind its fixed address, curl
// recorded on its way there, and an installer script that writes the two
// files of an installed tool into the profile it runs in.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "net/network_policy.hpp"
#include "net/service_overrides.hpp"
#include "support/fake_executable.hpp"
#include "support/fake_http_server.hpp"
#include "support/service_overrides.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::dreamina::testing {

inline constexpr const char* kVendor = "https://cli.dreamina.example";

struct Installer {
    std::string version = "1.5.2";  // version.json written with this version
    bool tool = true;               // bin/dreamina.exe written, and nothing named `dreamina`
    int exit = 0;

    std::string script() const {
        std::string text = "#!/bin/bash\nmkdir -p \"$HOME/bin\" \"$HOME/.dreamina_cli\"\necho 'installing'\n";
        if (tool) text += "printf '#!/bin/sh\\n' > \"$HOME/bin/dreamina.exe\"; chmod +x \"$HOME/bin/dreamina.exe\"\n";
        text += "printf '{\"version\":\"" + version + "\"}' > \"$HOME/.dreamina_cli/version.json\"\n";
        if (exit != 0) text += "echo 'installer broke' >&2\nexit " + std::to_string(exit) + "\n";
        return text;
    }
};

class VendorTest : public ::testing::Test {
protected:
    VendorTest() {
        EXPECT_TRUE(net::store_runtime_network_policy({}));
        auto file = test::write_service_overrides(env.root(), {{kVendor, &server}});
        file.apply(env.env());
        EXPECT_TRUE(net::install_service_environment_from_process_environment());
        env.env().set("PATH", (env.root() / "bin").string() + ":" + std::getenv("PATH"));
    }
    ~VendorTest() override {
        net::install_service_environment({});
        EXPECT_TRUE(net::store_runtime_network_policy({}));
    }

    void serve(const Installer& installer, std::string path = "/cli") {
        server.on("GET", std::move(path), test::Reply::text(installer.script()));
    }

    test::IsolatedEnvironment env;
    test::FakeHttpServer server{{.tls = true}};
    test::RecordingExecutable curl{env.root() / "bin", "curl", "exec /usr/bin/curl \"$@\""};
};

}  // namespace quorvane::dreamina::testing
