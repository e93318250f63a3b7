/*
 * Writes pairs of origin and fake server as one flat JSON object, then names that file, and a CA
 * when there is one, either as entries for a child's environment or as variables of this process.
 */
#include "support/service_overrides.hpp"

#include <fstream>
#include <stdexcept>

namespace quorvane::test {

std::vector<std::string> ServiceOverridesFile::env_entries() const {
    std::vector<std::string> entries{"QUORVANE_SERVICE_OVERRIDES=" + file.string()};
    if (ca_file) entries.push_back("QUORVANE_EXTRA_CA=" + ca_file->string());
    return entries;
}

void ServiceOverridesFile::apply(ScopedEnv& env) const {
    env.set("QUORVANE_SERVICE_OVERRIDES", file.string());
    if (ca_file) env.set("QUORVANE_EXTRA_CA", ca_file->string());
}

ServiceOverridesFile write_service_overrides(const std::filesystem::path& dir,
                                             const std::vector<std::pair<std::string, const FakeHttpServer*>>& routes) {
    ServiceOverridesFile out;
    out.file = dir / "service-overrides.json";
    std::string json = "{";
    for (const auto& [origin, server] : routes) {
        // Longer than the opening brace means an entry is already there, so commas fall only
        // between entries; no routes give "{}".
        if (json.size() > 1) json += ",";
        // Both texts go in unescaped, so an origin must hold no quote or backslash.
        json += "\"" + origin + "\":\"" + server->base_url() + "\"";
        if (!out.ca_file && server->base_url().starts_with("https://")) out.ca_file = server->ca_file();
    }
    json += "}";
    std::filesystem::create_directories(dir);
    write_file(out.file, json);
    std::filesystem::permissions(out.file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return out;
}

}  // namespace quorvane::test
