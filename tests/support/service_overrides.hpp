#pragma once
// Points fixed service origins at fakes: writes the service overrides file
// (and names the fakes' CA) so a test can start the binary, or install the
// overrides in-process, against FakeHttpServer in one line.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::test {

struct ServiceOverridesFile {
    std::filesystem::path file;
    std::optional<std::filesystem::path> ca_file;  // the CA of the first HTTPS fake, if any

    // "QUORVANE_SERVICE_OVERRIDES=..." (and "QUORVANE_EXTRA_CA=...") for a child's environment.
    std::vector<std::string> env_entries() const;
    // Sets the same variables in this process (restored with `env`).
    void apply(ScopedEnv& env) const;
};

// Writes `dir/service-overrides.json` (mode 0600) mapping each fixed origin
// to the fake's origin.
ServiceOverridesFile write_service_overrides(const std::filesystem::path& dir,
                                             const std::vector<std::pair<std::string, const FakeHttpServer*>>& routes);

}  // namespace quorvane::test
