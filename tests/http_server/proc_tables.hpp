#pragma once
// Rows of the kernel's TCP tables (net/tcp, net/tcp6 under /proc), written
// as the kernel writes them, for tests that feed the peer-owner lookup a
// table of their own.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <sys/types.h>

#include "http_server/peer_owner.hpp"

namespace quorvane::test {

inline constexpr std::string_view kTcpHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
inline constexpr std::string_view kTcp6Header =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n";

// Four address bytes in network order, as one word of this machine's order.
inline std::string kernel_word(const std::uint8_t* bytes) {
    std::uint32_t word = 0;
    std::memcpy(&word, bytes, 4);
    char text[9];
    std::snprintf(text, sizeof text, "%08X", word);
    return text;
}

inline std::string kernel_port(std::uint16_t port) {
    char text[5];
    std::snprintf(text, sizeof text, "%04X", port);
    return text;
}

inline std::string tcp_endpoint(const http_server::Ipv4Endpoint& endpoint) {
    return kernel_word(endpoint.address.data()) + ":" + kernel_port(endpoint.port);
}

// As an IPv4-mapped IPv6 address (::ffff:a.b.c.d); `mapped` false gives
// ::1-style rows that are no IPv4 end.
inline std::string tcp6_endpoint(const http_server::Ipv4Endpoint& endpoint, bool mapped = true) {
    std::array<std::uint8_t, 16> bytes{};
    if (mapped) {
        bytes[10] = 0xff;
        bytes[11] = 0xff;
    } else {
        bytes[0] = 0xfe;
    }
    std::memcpy(bytes.data() + 12, endpoint.address.data(), 4);
    std::string out;
    for (int word = 0; word < 4; ++word) out += kernel_word(bytes.data() + word * 4);
    return out + ":" + kernel_port(endpoint.port);
}

// A live socket's row (state 01, established) unless a state and an inode are
// given; a closed socket's row (FIN-wait 04, time-wait 06) has inode 0.
inline std::string table_row(const std::string& local, const std::string& remote, std::string_view uid,
                             std::string_view state = "01", std::string_view inode = "48213") {
    return "   1: " + local + " " + remote + " " + std::string(state) + " 00000000:00000000 00:00000000 00000000 " +
           std::string(uid) + "        0 " + std::string(inode) + " 1 0000000000000000 20 4 30 10 -1\n";
}

inline std::string table_row(const std::string& local, const std::string& remote, uid_t uid,
                             std::string_view state = "01", std::string_view inode = "48213") {
    return table_row(local, remote, std::to_string(uid), state, inode);
}

}  // namespace quorvane::test
