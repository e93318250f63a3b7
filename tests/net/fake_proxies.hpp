#pragma once
// Fakes on 127.0.0.1 that stand where a proxy would: an HTTP proxy and a
// SOCKS5 server. Both record what the client sent and answer every request
// themselves with a small 200 response (nothing is forwarded).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quorvane::nettest {

struct ProxiedRequest {
    std::string request_line;  // e.g. "GET http://127.0.0.1:1234/x HTTP/1.1"
    std::string head;          // the whole request head
};

class FakeHttpProxy {
public:
    FakeHttpProxy();
    ~FakeHttpProxy();
    std::uint16_t port() const;
    std::string url() const;  // "http://127.0.0.1:PORT"
    std::vector<ProxiedRequest> requests() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

struct SocksConnect {
    int address_type = 0;  // 1 IPv4, 3 domain name, 4 IPv6
    std::string address;   // dotted quad or the domain name
    std::uint16_t port = 0;
    std::string request_line;  // the HTTP request line that followed
};

class FakeSocks5Server {
public:
    FakeSocks5Server();
    ~FakeSocks5Server();
    std::uint16_t port() const;
    std::vector<SocksConnect> connects() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// A port on 127.0.0.1 on which nothing listens.
std::uint16_t closed_port();

}  // namespace quorvane::nettest
