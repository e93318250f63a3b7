#include "http_server/peer_owner.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <vector>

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

std::optional<uid_t> peer_socket_owner(const std::string& proc_root, const Ipv4Endpoint& ours,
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
