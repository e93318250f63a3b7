#include "http_server/peer_owner.hpp"

#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <vector>

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace quorvane::http_server {
namespace {

// Up to `max` fields separated by blanks.
std::vector<std::string_view> fields(std::string_view line, std::size_t max) {
    std::vector<std::string_view> out;
    while (out.size() < max) {
        const auto start = line.find_first_not_of(" \t");
        if (start == std::string_view::npos) break;
        line.remove_prefix(start);
        const auto end = line.find_first_of(" \t");
        out.push_back(line.substr(0, end));
        if (end == std::string_view::npos) break;
        line.remove_prefix(end);
    }
    return out;
}

template <class T>
std::optional<T> parse_number(std::string_view text, int base) {
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// "0100007F:1F90" (tcp) or 32 hex digits and a port (tcp6). Each group of
// eight digits is one 32-bit word as the kernel holds it, printed as a
// number of this machine's byte order: its bytes in memory are the
// address's bytes in network order.
std::optional<Ipv4Endpoint> parse_endpoint(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view hex = text.substr(0, colon);
    if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
    std::array<std::uint8_t, 16> bytes{};
    for (std::size_t word = 0; word * 8 < hex.size(); ++word) {
        const auto value = parse_number<std::uint32_t>(hex.substr(word * 8, 8), 16);
        if (!value) return std::nullopt;
        std::memcpy(bytes.data() + word * 4, &*value, 4);
    }
    const auto port = parse_number<std::uint16_t>(text.substr(colon + 1), 16);
    if (!port) return std::nullopt;
    Ipv4Endpoint endpoint;
    endpoint.port = *port;
    if (hex.size() == 8) {
        std::memcpy(endpoint.address.data(), bytes.data(), 4);
        return endpoint;
    }
    // Only an IPv4-mapped address (::ffff:a.b.c.d) can be an IPv4 end.
    constexpr std::array<std::uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(bytes.data(), kMappedPrefix.data(), kMappedPrefix.size()) != 0) return std::nullopt;
    std::memcpy(endpoint.address.data(), bytes.data() + 12, 4);
    return endpoint;
}

// One exact lookup of the socket whose own end is `local` and whose other
// end is `remote`, in the family's table (an IPv4-mapped IPv6 socket is
// found under AF_INET). Nothing when the kernel has no such live socket.
std::optional<uid_t> diag_owner(int family, const Ipv4Endpoint& local, const Ipv4Endpoint& remote) {
    const int channel = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (channel < 0) return std::nullopt;
    struct {
        nlmsghdr head;
        inet_diag_req_v2 ask;
    } request{};
    request.head.nlmsg_len = sizeof request;
    request.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.head.nlmsg_flags = NLM_F_REQUEST;
    request.ask.sdiag_family = static_cast<std::uint8_t>(family);
    request.ask.sdiag_protocol = IPPROTO_TCP;
    request.ask.idiag_states = ~0u;
    request.ask.id.idiag_sport = htons(local.port);
    request.ask.id.idiag_dport = htons(remote.port);
    auto put = [family](__be32* into, const Ipv4Endpoint& end) {
        if (family == AF_INET) {
            std::memcpy(&into[0], end.address.data(), 4);
            return;
        }
        into[2] = htonl(0xffff);
        std::memcpy(&into[3], end.address.data(), 4);
    };
    put(request.ask.id.idiag_src, local);
    put(request.ask.id.idiag_dst, remote);
    request.ask.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.ask.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    std::optional<uid_t> owner;
    if (::send(channel, &request, sizeof request, 0) == static_cast<ssize_t>(sizeof request)) {
        char answer[8192];
        const ssize_t got = ::recv(channel, answer, sizeof answer, 0);
        // The netlink macros cast in C's way; sizeof(nlmsghdr) is already aligned.
        constexpr std::size_t kWhole = sizeof(nlmsghdr) + sizeof(inet_diag_msg);
        if (got >= static_cast<ssize_t>(kWhole)) {
            nlmsghdr head{};
            std::memcpy(&head, answer, sizeof head);
            if (head.nlmsg_type == SOCK_DIAG_BY_FAMILY && head.nlmsg_len >= kWhole) {
                inet_diag_msg message{};
                std::memcpy(&message, answer + sizeof(nlmsghdr), sizeof message);
                // A socket already closed has no inode and proves nothing.
                if (message.idiag_inode != 0) owner = message.idiag_uid;
            }
        }
    }
    ::close(channel);
    return owner;
}

}  // namespace

std::optional<uid_t> socket_owner_in_row(std::string_view row, const Ipv4Endpoint& local, const Ipv4Endpoint& remote) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ...
    const auto columns = fields(row, 10);
    if (columns.size() < 10) return std::nullopt;
    if (parse_endpoint(columns[1]) != local || parse_endpoint(columns[2]) != remote) return std::nullopt;
    // A socket already closed (FIN-wait, time-wait) keeps its row for a while
    // with inode 0 and uid 0: it belongs to nobody, least of all to root.
    const auto inode = parse_number<std::uint64_t>(columns[9], 10);
    if (!inode || *inode == 0) return std::nullopt;
    return parse_number<uid_t>(columns[7], 10);
}

std::optional<uid_t> peer_socket_owner(const Ipv4Endpoint& ours, const Ipv4Endpoint& peer) {
    // Never the whole tables: reading them costs as many rows as the machine
    // has sockets, which another user's connects lengthen, on the door's loop.
    // A peer whose socket is gone already is simply not known.
    for (const int family : {AF_INET, AF_INET6}) {
        if (auto owner = diag_owner(family, peer, ours)) return owner;
    }
    return std::nullopt;
}

std::optional<uid_t> peer_socket_owner_in_tables(const std::string& proc_root, const Ipv4Endpoint& ours,
                                                 const Ipv4Endpoint& peer) {
    for (const char* table : {"/net/tcp", "/net/tcp6"}) {
        std::ifstream file(proc_root + table);
        std::string line;
        while (std::getline(file, line)) {
            if (auto owner = socket_owner_in_row(line, peer, ours)) return owner;
        }
    }
    return std::nullopt;
}

}  // namespace quorvane::http_server
