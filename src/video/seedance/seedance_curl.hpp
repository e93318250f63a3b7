#pragma once
// The Seedance task creation sent by the curl program, for bodies too large
// to hand the HTTP client comfortably. Blocking; the caller decides about
// retries and the fallback to the HTTP client.
#include <cstdint>
#include <stop_token>
#include <string>

#include "base/result.hpp"

namespace quorvane::video::seedance {

inline constexpr std::uint64_t kSeedanceCurlMaxTimeSecs = 1000;
inline constexpr std::size_t kSeedanceMaxResponseBytes = std::size_t{16} << 20;

struct SeedanceCurlResponse {
    std::uint16_t status = 0;
    std::string body;
};

struct SeedanceCurlError {
    std::string text;
    // True only when curl certainly sent nothing (it did not start, or it
    // stopped before a connection was made); only then may the same request
    // go out again by another road without risking a second paid task.
    bool nothing_sent = false;
};

// The tasks endpoint on Ark's fixed origin.
std::string seedance_tasks_endpoint();

base::Expected<SeedanceCurlResponse, SeedanceCurlError> run_seedance_curl_request(const std::string& api_key,
                                                                                  const std::string& body,
                                                                                  std::stop_token stop = {});

}  // namespace quorvane::video::seedance
