/*
 * Registers two IPC commands, one answering with the current runtime network policy, the other
 * storing the policy it is given and answering with the outcome of the store, its error included.
 */
#include "net/network_commands.hpp"

#include "base/result.hpp"
#include "ipc/registry.hpp"
#include "net/network_policy.hpp"
#include "net/network_policy_codec.hpp"

namespace quorvane::net {

void register_network_commands(ipc::CommandRegistry& registry) {
    registry.add("get_runtime_network_policy",
                 []() -> base::Result<RuntimeNetworkPolicy> { return current_runtime_network_policy(); });
    registry.add("set_runtime_network_policy", [](RuntimeNetworkPolicy policy) -> base::Result<RuntimeNetworkPolicy> {
        return store_runtime_network_policy(std::move(policy));
    });
}

}  // namespace quorvane::net
