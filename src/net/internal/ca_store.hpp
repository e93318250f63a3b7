#pragma once
// A client's CA bundle parsed once for all its connections. libcurl parses a
// bundle given as bytes again for every connection it verifies (milliseconds
// of work for the system bundle) and caches only a bundle read from a file.
// Private to the network library.
#include <memory>
#include <string>

#include <curl/curl.h>

namespace quorvane::net {

// The certificates of one bundle, ready to verify with.
struct ParsedCaBundle;

// `bundle` parsed, or the same parse again for the same text; null when it
// holds no certificate OpenSSL reads (the caller then hands libcurl the
// bytes, and its own error tells what is wrong).
std::shared_ptr<const ParsedCaBundle> parsed_ca_bundle(const std::string& bundle);

// Has `easy` verify its peer against `parsed` instead of a bundle of its own.
// `parsed` must outlive the transfer.
void verify_with(CURL* easy, const ParsedCaBundle& parsed, CURLcode& refused);

}  // namespace quorvane::net
