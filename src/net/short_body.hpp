#pragma once
// A body that ended before its declared Content-Length (libcurl's "partial
// file"). Callers that check the length themselves treat it as the end of
// the body rather than as a broken connection.
#include "net/http_client.hpp"

namespace quorvane::net {

inline bool is_body_cut_short(const HttpError& error) {
    return error.kind == HttpErrorKind::BodyCutShort;
}

}  // namespace quorvane::net
