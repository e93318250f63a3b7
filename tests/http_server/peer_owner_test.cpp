// The peer-owner lookup over rows of the kernel's TCP tables: the peer's
// socket is the row whose local end is the peer's, in either table.
#include "http_server/peer_owner.hpp"

#include <unistd.h>

#include <memory>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "http_server/proc_tables.hpp"
#include "http_server/raw_client.hpp"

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

// A loopback listener of the test's own, with one accepted connection.
class LoopbackPair {
public:
    LoopbackPair() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 4) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            return;
        server_ = {{127, 0, 0, 1}, ntohs(address.sin_port)};
        client_connection_ = std::make_unique<test::RawConnection>(server_.port);
        accepted_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client_connection_->connected()) client_ = {{127, 0, 0, 1}, client_connection_->local_port()};
    }
    ~LoopbackPair() {
        if (accepted_ >= 0) ::close(accepted_);
        ::close(listener_);
    }
    bool ready() const { return accepted_ >= 0 && client_.port != 0; }
    const Ipv4Endpoint& server() const { return server_; }
    const Ipv4Endpoint& client() const { return client_; }
    void close_client() { client_connection_.reset(); }

private:
    int listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int accepted_ = -1;
    Ipv4Endpoint server_;
    Ipv4Endpoint client_;
    std::unique_ptr<test::RawConnection> client_connection_;
};

// The kernel answers for the one socket asked about: the client's end of a
// live connection is ours; an end nobody has is nobody's; once the client
// closed, its socket belongs to nobody, however long the kernel keeps it.
TEST(PeerOwner, TheKernelNamesTheOwnerOfOneLiveSocket) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.ready());
    EXPECT_EQ(peer_socket_owner(pair.server(), pair.client()), ::geteuid());
    const Ipv4Endpoint elsewhere{{127, 0, 0, 1}, static_cast<std::uint16_t>(pair.client().port ^ 1)};
    EXPECT_EQ(peer_socket_owner(pair.server(), elsewhere), std::nullopt);
    EXPECT_EQ(peer_socket_owner(pair.server(), {{127, 0, 0, 2}, pair.client().port}), std::nullopt);
    pair.close_client();
    EXPECT_EQ(peer_socket_owner(pair.server(), pair.client()), std::nullopt);
}

}  // namespace
}  // namespace quorvane::http_server
