#pragma once
// A throw-away certificate authority and a server certificate for
// 127.0.0.1/localhost signed by it, made with OpenSSL when a test needs it.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace quorvane::test {

struct TlsIdentity {
    std::filesystem::path ca_file;    // PEM certificate of the test CA: hand this to the client
    std::filesystem::path cert_file;  // PEM server certificate (subjectAltName IP:127.0.0.1, DNS:localhost)
    std::filesystem::path key_file;   // PEM private key of the server certificate
};

// Writes ca.pem, server.pem and server-key.pem into `dir` (created if needed).
TlsIdentity make_tls_identity(const std::filesystem::path& dir);

// A certificates folder (as SSL_CERT_DIR or curl's --capath name one) that
// holds the CA certificate in `ca_file` under its subject hash, as `openssl rehash` would
// name it; answers `dir`.
std::filesystem::path make_hashed_ca_folder(const std::filesystem::path& ca_file, const std::filesystem::path& dir);

// The environment variables through which curl, or OpenSSL under it, could
// be told to trust the CA in `ca_file`, each with the value that would do it
// (for SSL_CERT_DIR a folder made as make_hashed_ca_folder does, under `scratch`).
std::vector<std::pair<std::string, std::string>> ca_trusting_variables(const std::filesystem::path& ca_file,
                                                                       const std::filesystem::path& scratch);

}  // namespace quorvane::test
