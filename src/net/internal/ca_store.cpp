#include "net/internal/ca_store.hpp"

#include <deque>
#include <mutex>
#include <utility>

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace quorvane::net {

struct ParsedCaBundle {
    explicit ParsedCaBundle(X509_STORE* parsed) : store(parsed) {}
    ParsedCaBundle(const ParsedCaBundle&) = delete;
    ParsedCaBundle& operator=(const ParsedCaBundle&) = delete;
    ~ParsedCaBundle() { X509_STORE_free(store); }
    X509_STORE* store;
};

namespace {

// A few bundles at once at most (the system's, and the system's with a
// service environment's or a client's extra CA); the oldest goes first.
constexpr std::size_t kKeptBundles = 8;

std::shared_ptr<const ParsedCaBundle> parse_bundle(const std::string& bundle) {
    BIO* bio = BIO_new_mem_buf(bundle.data(), static_cast<int>(bundle.size()));
    if (bio == nullptr) return nullptr;
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (infos == nullptr) return nullptr;
    X509_STORE* store = X509_STORE_new();
    int certificates = 0;
    for (int i = 0; store != nullptr && i < sk_X509_INFO_num(infos); ++i) {
        const X509_INFO* info = sk_X509_INFO_value(infos, i);
        if (info->x509 != nullptr && X509_STORE_add_cert(store, info->x509) == 1) ++certificates;
        if (info->crl != nullptr) X509_STORE_add_crl(store, info->crl);
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    if (store == nullptr || certificates == 0) {
        X509_STORE_free(store);
        return nullptr;
    }
    // As libcurl sets up a store it loads itself: a trusted certificate
    // inside a chain ends it there.
    X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    return std::make_shared<const ParsedCaBundle>(store);
}

extern "C" CURLcode install_parsed_store(CURL* /*easy*/, void* ssl_ctx, void* parsed) {
    // The context takes its own reference: the store outlives this transfer
    // for as long as a connection made with it is kept.
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<const ParsedCaBundle*>(parsed)->store);
    return CURLE_OK;
}

}  // namespace

std::shared_ptr<const ParsedCaBundle> parsed_ca_bundle(const std::string& bundle) {
    static std::mutex mutex;
    static std::deque<std::pair<std::string, std::shared_ptr<const ParsedCaBundle>>> kept;
    {
        std::lock_guard lock(mutex);
        for (const auto& [text, parsed] : kept)
            if (text == bundle) return parsed;
    }
    // Parsed outside the lock: another thread's look-up never waits for it.
    auto parsed = parse_bundle(bundle);
    if (!parsed) return nullptr;
    std::lock_guard lock(mutex);
    for (const auto& [text, earlier] : kept)
        if (text == bundle) return earlier;
    if (kept.size() == kKeptBundles) kept.pop_front();
    kept.emplace_back(bundle, parsed);
    return parsed;
}

void verify_with(CURL* easy, const ParsedCaBundle& parsed, CURLcode& refused) {
    // No file or folder of libcurl's own: it would parse them for every
    // connection before the store above replaces what it read. Nor its own
    // kept store: with no file named it would keep the first connection's
    // store for the whole multi handle and put it in place of ours.
    for (const CURLcode code :
         {curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr), curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr),
          curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L),
          curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, install_parsed_store),
          curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &parsed)})
        if (code != CURLE_OK && refused == CURLE_OK) refused = code;
}

}  // namespace quorvane::net
