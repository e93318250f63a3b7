#include "ipc/decode.hpp"

#include "base/result.hpp"

namespace quorvane::ipc {

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

namespace detail {

std::string missing_key(std::string_view command, std::string_view key) {
    return fmt::format("command {} missing required key {}", command, key);
}

base::Result<Lookup> look_up(const DecodeContext& ctx, std::string_view key) {
    if (ctx.invocation.raw_body) {
        return std::unexpected(fmt::format(
            "command {} expected a value for key {} but the IPC call used a bytes payload", ctx.command, key));
    }
    const codec::Json& args = ctx.invocation.args;
    // No arguments at all is an empty set; a list or a scalar is a mistake
    // that "missing key" would hide.
    if (args.is_null()) return Lookup{Presence::Missing, nullptr};
    if (!args.is_object()) return std::unexpected(std::string("arguments must be an object"));
    auto found = args.find(key);
    if (found == args.end()) return Lookup{Presence::Missing, nullptr};
    if (found->is_null()) return Lookup{Presence::Null, nullptr};
    return Lookup{Presence::Present, &*found};
}

}  // namespace detail
}  // namespace quorvane::ipc
