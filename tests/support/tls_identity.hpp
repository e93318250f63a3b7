#pragma once
// A throw-away certificate authority and a server certificate for
// 127.0.0.1/localhost signed by it, made with OpenSSL when a test needs it.
#include <filesystem>

namespace quorvane::test {

struct TlsIdentity {
    std::filesystem::path ca_file;    // PEM certificate of the test CA: hand this to the client
    std::filesystem::path cert_file;  // PEM server certificate (subjectAltName IP:127.0.0.1, DNS:localhost)
    std::filesystem::path key_file;   // PEM private key of the server certificate
};

// Writes ca.pem, server.pem and server-key.pem into `dir` (created if needed).
TlsIdentity make_tls_identity(const std::filesystem::path& dir);

}  // namespace quorvane::test
