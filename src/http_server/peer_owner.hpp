#pragma once
// Who owns the other end of a loopback TCP connection: the peer's socket is
// the one whose local end is the remote end of ours, and whose remote end is
// our local one. The kernel is asked for that one socket; its TCP tables
// (net/tcp and net/tcp6 under /proc) list the same, row by row.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace quorvane::http_server {

struct Ipv4Endpoint {
    std::array<std::uint8_t, 4> address{};  // in network order: 127.0.0.1 is {127, 0, 0, 1}
    std::uint16_t port = 0;
    bool operator==(const Ipv4Endpoint&) const = default;
};

// The uid of the row of one TCP table line whose local end is `local` and
// remote end `remote`; an IPv4-mapped IPv6 row counts as IPv4. None for the
// header line, a malformed line, another socket, or the row of a socket
// that is closed already (inode 0).
std::optional<uid_t> socket_owner_in_row(std::string_view row, const Ipv4Endpoint& local, const Ipv4Endpoint& remote);

// The owner of the peer's socket of the connection between our `ours` and
// the peer's `peer`: asked of the kernel for that one socket (sock_diag),
// whatever else the machine holds. None when the kernel has no such live
// socket (the peer closed it already).
std::optional<uid_t> peer_socket_owner(const Ipv4Endpoint& ours, const Ipv4Endpoint& peer);

// The same from `proc_root`/net/tcp, then `proc_root`/net/tcp6 (each read
// whole: one lookup costs as much as the machine has sockets, so the door
// never uses it; a server's `peer_owner` given in its options may). None
// when neither table has it or neither can be read.
std::optional<uid_t> peer_socket_owner_in_tables(const std::string& proc_root, const Ipv4Endpoint& ours,
                                                 const Ipv4Endpoint& peer);

}  // namespace quorvane::http_server
