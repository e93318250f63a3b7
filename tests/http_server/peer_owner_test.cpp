// The peer-owner lookup over rows of the kernel's TCP tables: the peer's
// socket is the row whose local end is the peer's, in either table.
#include "http_server/peer_owner.hpp"

#include <gtest/gtest.h>

#include "http_server/proc_tables.hpp"

namespace quorvane::http_server {
namespace {

using test::table_row;
using test::tcp6_endpoint;
using test::tcp_endpoint;

const Ipv4Endpoint kServer{{127, 0, 0, 1}, 9527};
const Ipv4Endpoint kPeer{{127, 0, 0, 1}, 50000};

TEST(PeerOwner, RowOfThePeersSocket) {
    struct Case {
        std::string label;
        std::string row;
        std::optional<uid_t> owner;
    };
    const Case cases[] = {
        {"peer's socket", table_row(tcp_endpoint(kPeer), tcp_endpoint(kServer), 1000), 1000},
        {"peer's socket in tcp6, IPv4-mapped", table_row(tcp6_endpoint(kPeer), tcp6_endpoint(kServer), 65534), 65534},
        // Our own accepted socket has the two ends the other way round.
        {"our own socket", table_row(tcp_endpoint(kServer), tcp_endpoint(kPeer), 1000), std::nullopt},
        {"listening socket", table_row(tcp_endpoint(kServer), "00000000:0000", 1000), std::nullopt},
        {"another port", table_row(tcp_endpoint({{127, 0, 0, 1}, 50001}), tcp_endpoint(kServer), 1000), std::nullopt},
        {"another loopback address", table_row(tcp_endpoint({{127, 0, 0, 2}, 50000}), tcp_endpoint(kServer), 1000),
         std::nullopt},
        {"IPv6 address that is no IPv4 end",
         table_row(tcp6_endpoint(kPeer, false), tcp6_endpoint(kServer, false), 1000), std::nullopt},
        {"header line", std::string(test::kTcpHeader), std::nullopt},
        {"cut short", "   1: " + tcp_endpoint(kPeer) + " " + tcp_endpoint(kServer) + " 01", std::nullopt},
        // A socket its owner closed at once keeps a row with uid 0 and inode 0.
        {"FIN-wait row of a closed socket", table_row(tcp_endpoint(kPeer), tcp_endpoint(kServer), 0, "04", "0"),
         std::nullopt},
        {"time-wait row of a closed socket", table_row(tcp_endpoint(kPeer), tcp_endpoint(kServer), 0, "06", "0"),
         std::nullopt},
        {"FIN-wait row of a live socket", table_row(tcp_endpoint(kPeer), tcp_endpoint(kServer), 1000, "04"), 1000},
        {"inode not a number", table_row(tcp_endpoint(kPeer), tcp_endpoint(kServer), 1000, "01", "x"), std::nullopt},
        {"uid not a number", table_row(tcp_endpoint(kPeer), tcp_endpoint(kServer), "x1000"), std::nullopt},
        {"address not hex", table_row("0100007G:C350", tcp_endpoint(kServer), 1000), std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(socket_owner_in_row(c.row, kPeer, kServer), c.owner) << c.label;
}

}  // namespace
}  // namespace quorvane::http_server
