/*
 * Remembers, per connection, the latest model list read from the service, so later requests can be
 * checked against what was really discovered. A discovery starts with begin, which hands out a
 * ticket; the caller fetches the list and passes it with that ticket to store, which takes it only
 * if no newer discovery has replaced it. Afterwards find and require answer from the stored list.
 * The entries sit behind one lock, and refusals share a single error, so callers cannot tell a
 * stale id from an unknown model. The free functions at the end work on one cache for the whole
 * process.
 */
#include "video/mvdance/catalog/discovery_cache.hpp"

#include <algorithm>

#include "base/uuid.hpp"
#include "video/mvdance/catalog/model_capabilities.hpp"
#include "video/mvdance/client/credential_fingerprint.hpp"

namespace quorvane::video::mvdance {

// An id of 1 to 128 ASCII letters, digits or dashes is the key itself: "home-1" is kept, while
// "home 1", an empty or a missing id falls back to the fingerprint. Without a usable id, the same
// site and key thus share one entry.
std::string mvdance_connection_key(std::optional<std::string_view> connection_id, std::string_view fingerprint) {
    const auto usable = [](std::string_view id) {
        return !id.empty() && id.size() <= 128 && std::all_of(id.begin(), id.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        });
    };
    if (connection_id && usable(*connection_id)) return std::string(*connection_id);
    return std::string(fingerprint);
}

MvdanceResult<MvdanceDiscoveryTicket> MvdanceDiscoveryCache::begin(std::optional<std::string_view> connection_id,
                                                                   std::string_view site_root,
                                                                   std::string_view api_key) {
    const std::string fingerprint = credential_fingerprint(site_root, api_key);
    const std::string key = mvdance_connection_key(connection_id, fingerprint);
    auto guard = entries_.lock();
    if (!guard) return std::unexpected(capabilities_unavailable_error());
    auto& entries = **guard;
    // Only a new key triggers pruning; restarting a known connection adds nothing. A running
    // discovery whose entry is dropped here will be refused by store.
    if (entries.size() >= kPruneAt && !entries.contains(key)) {
        // Discoveries still running or failed make room first.
        std::erase_if(entries, [](const auto& item) { return !item.second.discovered; });
    }
    // Finished discoveries are not evicted, so if pruning freed too little the new connection is
    // refused.
    if (entries.size() >= kMaxEntries && !entries.contains(key))
        return std::unexpected(capabilities_unavailable_error());
    // Must come after the pruning, which could otherwise erase the entry just made, as it has no
    // result yet. An existing entry with the same credentials keeps its discovery id.
    auto [it, inserted] = entries.try_emplace(key);
    MvdanceDiscoveryEntry& entry = it->second;
    if (inserted) {
        entry.key = key;
        entry.discovery_id = base::new_uuid_v4();
        entry.credential_fingerprint = fingerprint;
    } else if (entry.credential_fingerprint != fingerprint) {
        // Other credentials on the same connection: a new discovery.
        entry.discovery_id = base::new_uuid_v4();
        entry.credential_fingerprint = fingerprint;
    }
    // Makes tickets from earlier calls stale. If a ticket holds generation 4 and a second begin
    // moves the entry to 5, the slower first answer can no longer overwrite the newer one.
    ++entry.generation;
    // The old list goes at once, so lookups fail until store succeeds, even if the new fetch never
    // finishes.
    entry.discovered.reset();
    return MvdanceDiscoveryTicket{key, entry.discovery_id, entry.generation};
}

MvdanceResult<MvdanceModelList> MvdanceDiscoveryCache::store(const MvdanceDiscoveryTicket& ticket,
                                                             MvdanceModelList list) {
    auto guard = entries_.lock();
    if (!guard) return std::unexpected(capabilities_unavailable_error());
    auto it = (*guard)->find(ticket.key);
    // Generation alone is not enough: an entry that was pruned and made again counts from the
    // start and may repeat a number, but it has a new discovery id.
    if (it == (*guard)->end() || it->second.generation != ticket.generation ||
        it->second.discovery_id != ticket.discovery_id)
        return std::unexpected(capabilities_unavailable_error());
    // Whatever id the caller left in the list is replaced, so the stored and the returned copy
    // both carry the id that find expects.
    list.discovery_id = ticket.discovery_id;
    it->second.discovered = list;
    return list;
}

// An empty optional is a success: the model is listed, the service reported no capability for it
// and the caller named no version. A reported capability is returned only when its version equals
// the one asked for.
MvdanceResult<std::optional<Capability>> MvdanceDiscoveryCache::find(
    std::string_view discovery_id, std::string_view model_id, std::optional<std::string_view> capability_version) {
    // The JSON is copied out so that parsing runs after the lock is released and does not hold up
    // other callers.
    std::optional<codec::Json> reported;
    {
        auto guard = entries_.lock();
        if (!guard) return std::unexpected(capabilities_unavailable_error());
        const auto& entries = **guard;
        // The map is keyed by connection, not by discovery id, hence the scan.
        auto it = std::find_if(entries.begin(), entries.end(),
                               [&](const auto& item) { return item.second.discovery_id == discovery_id; });
        if (it == entries.end() || !it->second.discovered) return std::unexpected(capabilities_unavailable_error());
        const MvdanceModelList& list = *it->second.discovered;
        if (std::find(list.model_ids.begin(), list.model_ids.end(), model_id) == list.model_ids.end())
            return std::unexpected(capabilities_unavailable_error());
        if (list.capabilities_by_model) {
            auto capability = list.capabilities_by_model->find(std::string(model_id));
            if (capability != list.capabilities_by_model->end()) reported = capability->second;
        }
    }
    if (!reported) {
        // A caller naming a version relies on a capability that this discovery does not have.
        if (capability_version) return std::unexpected(capabilities_unavailable_error());
        return std::optional<Capability>();
    }
    // Once a capability was reported, leaving out the version is refused too, as is a report that
    // does not parse.
    auto capability = parse_mvdance_capability(*reported);
    if (!capability || !capability_version || *capability_version != capability->version)
        return std::unexpected(capabilities_unavailable_error());
    return std::optional<Capability>(std::move(*capability));
}

// Adds to find the check that the discovery was made with these very credentials, so an id
// obtained with another key or site is refused.
MvdanceResult<void> MvdanceDiscoveryCache::require(std::optional<std::string_view> discovery_id,
                                                   std::string_view site_root, std::string_view api_key,
                                                   std::string_view model_id,
                                                   std::optional<std::string_view> capability_version) {
    if (!discovery_id) return std::unexpected(capabilities_unavailable_error());
    const std::string fingerprint = credential_fingerprint(site_root, api_key);
    {
        // This block ends before find is called because find takes the same lock. An entry changed
        // in between does no harm: new credentials bring a new discovery id, and find checks the
        // id and the stored list again.
        auto guard = entries_.lock();
        if (!guard) return std::unexpected(capabilities_unavailable_error());
        const auto& entries = **guard;
        const bool known = std::any_of(entries.begin(), entries.end(), [&](const auto& item) {
            const auto& e = item.second;
            return e.discovery_id == *discovery_id && e.credential_fingerprint == fingerprint && e.discovered;
        });
        if (!known) return std::unexpected(capabilities_unavailable_error());
    }
    // Only success counts here; the capability itself is not passed on.
    auto found = find(*discovery_id, model_id, capability_version);
    RETURN_IF_ERROR(found);
    return {};
}

// Also 0 when the lock cannot be had, so 0 does not prove the cache is empty.
std::size_t MvdanceDiscoveryCache::size() {
    auto guard = entries_.lock();
    return guard ? (*guard)->size() : 0;
}

MvdanceDiscoveryCache& mvdance_discovery_cache() {
    // Built on the first call; C++ makes this initialisation safe when several threads arrive
    // together.
    static MvdanceDiscoveryCache cache;
    return cache;
}

// Call this before the request to the service and keep the ticket for the matching store; starting
// again for the same connection voids it.
MvdanceResult<MvdanceDiscoveryTicket> begin_mvdance_model_discovery(std::optional<std::string_view> connection_id,
                                                                    std::string_view site_root,
                                                                    std::string_view api_key) {
    return mvdance_discovery_cache().begin(connection_id, site_root, api_key);
}

MvdanceResult<MvdanceModelList> store_discovered_mvdance_models(const MvdanceDiscoveryTicket& ticket,
                                                                MvdanceModelList list) {
    return mvdance_discovery_cache().store(ticket, std::move(list));
}

MvdanceResult<std::optional<Capability>> find_discovered_mvdance_capability(
    std::string_view discovery_id, std::string_view model_id, std::optional<std::string_view> capability_version) {
    return mvdance_discovery_cache().find(discovery_id, model_id, capability_version);
}

// Meant as a gate before using a model: it reads the shared cache only and starts no discovery
// when the id is missing or stale.
MvdanceResult<void> require_discovered_mvdance_capabilities(std::optional<std::string_view> discovery_id,
                                                            std::string_view site_root, std::string_view api_key,
                                                            std::string_view model_id,
                                                            std::optional<std::string_view> capability_version) {
    return mvdance_discovery_cache().require(discovery_id, site_root, api_key, model_id, capability_version);
}

}  // namespace quorvane::video::mvdance
