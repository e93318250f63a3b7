/*
 * Makes a throw-away CA and a server certificate signed by it, and writes them as PEM files for a
 * test's client and server. Both certificates come from one routine, which signs with the
 * certificate's own key when no issuer is given, so the CA has to be made first. The CA's private
 * key is freed on return without being written to disk. A CA file can later be read back and
 * copied under the name OpenSSL looks up in a certificates folder.
 */
#include "support/tls_identity.hpp"

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace quorvane::test {

namespace {

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

// Removes the oldest entry from the calling thread's OpenSSL error queue and puts its text into
// the exception.
[[noreturn]] void fail(const std::string& what) {
    char buffer[256] = {};
    ERR_error_string_n(ERR_get_error(), buffer, sizeof buffer);
    throw std::runtime_error("test TLS identity: " + what + ": " + buffer);
}

// The context names both certificates because some values are computed from them: "hash" from the
// subject's public key, "keyid" from the issuer's key identifier. X509_add_ext stores a copy, so
// the extension made here is freed here.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) fail(std::string("extension ") + value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

CertPtr make_certificate(EVP_PKEY* key, const char* common_name, long serial, X509* issuer, EVP_PKEY* issuer_key) {
    CertPtr cert(X509_new());
    if (!cert) fail("X509_new");
    // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Backdated an hour so clock skew between threads never matters.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                               0);
    // Without an issuer the certificate names itself, which is why its subject has to be filled in
    // before this point.
    X509* signer = issuer != nullptr ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
    if (issuer == nullptr) {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        // This needs an issuer with a subject key identifier, which the CA got when it was made.
        add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        add_extension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    }
    // The signature covers the fields and extensions set above, so they must not change after it.
    if (X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0) fail("X509_sign");
    return cert;
}

std::unique_ptr<BIO, BioFree> open_for_writing(const std::filesystem::path& path) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new_file(path.c_str(), "w"));
    if (!bio) fail("open " + path.string());
    return bio;
}

}  // namespace

TlsIdentity make_tls_identity(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    KeyPtr ca_key(EVP_EC_gen("P-256"));
    KeyPtr server_key(EVP_EC_gen("P-256"));
    if (!ca_key || !server_key) fail("EVP_EC_gen");
    auto ca = make_certificate(ca_key.get(), "Quorvane Test CA", 1, nullptr, nullptr);
    auto server = make_certificate(server_key.get(), "127.0.0.1", 2, ca.get(), ca_key.get());

    TlsIdentity identity{dir / "ca.pem", dir / "server.pem", dir / "server-key.pem"};
    // The temporary BIO is freed at the end of the full expression, which closes the file before
    // the next one is written.
    if (PEM_write_bio_X509(open_for_writing(identity.ca_file).get(), ca.get()) == 0) fail("write CA");
    if (PEM_write_bio_X509(open_for_writing(identity.cert_file).get(), server.get()) == 0) fail("write cert");
    if (PEM_write_bio_PrivateKey(open_for_writing(identity.key_file).get(), server_key.get(), nullptr, nullptr, 0,
                                 nullptr, nullptr) == 0) {
        fail("write key");
    }
    return identity;
}

std::filesystem::path make_hashed_ca_folder(const std::filesystem::path& ca_file, const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    std::unique_ptr<BIO, BioFree> in(BIO_new_file(ca_file.c_str(), "r"));
    if (!in) fail("open " + ca_file.string());
    CertPtr ca(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
    if (!ca) fail("read CA");
    // The name OpenSSL looks a CA up by in a certificates folder: the subject hash and ".0".
    char name[32] = {};
    // A hash of 0x1a2b3c gives "001a2b3c.0"; the lookup uses eight digits, so leading zeros must
    // stay.
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(ca.get()));
    // CAs from make_tls_identity share one subject and so one hash name; in a reused folder the
    // newer has to replace the older.
    std::filesystem::copy_file(ca_file, dir / name, std::filesystem::copy_options::overwrite_existing);
    return dir;
}

std::vector<std::pair<std::string, std::string>> ca_trusting_variables(const std::filesystem::path& ca_file,
                                                                       const std::filesystem::path& scratch) {
    return {{"CURL_CA_BUNDLE", ca_file.string()},
            {"SSL_CERT_FILE", ca_file.string()},
            {"SSL_CERT_DIR", make_hashed_ca_folder(ca_file, scratch / "hashed-certs").string()}};
}

}  // namespace quorvane::test
