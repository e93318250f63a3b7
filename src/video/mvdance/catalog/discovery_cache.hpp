#pragma once
// What the model list reported, kept per connection for the running process,
// so media preparation and submission rely on the service's own capabilities
// rather than only on the catalog carried in the program. Only the credential
// fingerprint is kept, never the key.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/guarded_lock.hpp"
#include "video/mvdance/catalog/capability_records.hpp"
#include "video/mvdance/catalog/model_list_records.hpp"
#include "video/mvdance/mvdance_error.hpp"

namespace quorvane::video::mvdance {

struct MvdanceDiscoveryEntry {
    std::string key;
    std::string discovery_id;
    std::string credential_fingerprint;
    std::optional<MvdanceModelList> discovered;
    std::uint64_t generation = 0;
};

struct MvdanceDiscoveryTicket {
    std::string key;
    std::string discovery_id;
    std::uint64_t generation = 0;
};

// The connection id when it is 1..128 bytes of ASCII letters, digits and
// "-"; otherwise the credential fingerprint.
std::string mvdance_connection_key(std::optional<std::string_view> connection_id, std::string_view fingerprint);

class MvdanceDiscoveryCache {
public:
    static constexpr std::size_t kPruneAt = 64;
    static constexpr std::size_t kMaxEntries = 128;

    MvdanceResult<MvdanceDiscoveryTicket> begin(std::optional<std::string_view> connection_id,
                                                std::string_view site_root, std::string_view api_key);
    // Only the latest start of a connection may store its list.
    MvdanceResult<MvdanceModelList> store(const MvdanceDiscoveryTicket& ticket, MvdanceModelList list);
    MvdanceResult<std::optional<Capability>> find(std::string_view discovery_id, std::string_view model_id,
                                                  std::optional<std::string_view> capability_version);
    MvdanceResult<void> require(std::optional<std::string_view> discovery_id, std::string_view site_root,
                                std::string_view api_key, std::string_view model_id,
                                std::optional<std::string_view> capability_version);

    std::size_t size();

private:
    // Tests reach the entries under the lock through it (tests/support).
    friend struct MvdanceDiscoveryCacheProbe;
    base::GuardedMutex<std::map<std::string, MvdanceDiscoveryEntry>> entries_;
};

// The process-wide cache.
MvdanceDiscoveryCache& mvdance_discovery_cache();

MvdanceResult<MvdanceDiscoveryTicket> begin_mvdance_model_discovery(std::optional<std::string_view> connection_id,
                                                                    std::string_view site_root,
                                                                    std::string_view api_key);
MvdanceResult<MvdanceModelList> store_discovered_mvdance_models(const MvdanceDiscoveryTicket& ticket,
                                                                MvdanceModelList list);
// The model's discovered capability; nothing when the discovery lists the
// model without one (and no version was asked for).
MvdanceResult<std::optional<Capability>> find_discovered_mvdance_capability(
    std::string_view discovery_id, std::string_view model_id, std::optional<std::string_view> capability_version);
MvdanceResult<void> require_discovered_mvdance_capabilities(std::optional<std::string_view> discovery_id,
                                                            std::string_view site_root, std::string_view api_key,
                                                            std::string_view model_id,
                                                            std::optional<std::string_view> capability_version);

}  // namespace quorvane::video::mvdance
