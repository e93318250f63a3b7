#pragma once
// Reads a multipart/form-data body the way a server would, for fakes that
// check what a client uploaded.
#include <optional>
#include <string>
#include <vector>

#include "support/fake_http_server.hpp"

namespace quorvane::test {

struct FormPart {
    std::string name;
    std::optional<std::string> file_name;     // present for file parts
    std::optional<std::string> content_type;  // as the part's header gave it
    std::string bytes;
};

// The parts in order; nothing when the request is not multipart/form-data
// or its body does not follow the boundary rules.
std::optional<std::vector<FormPart>> read_multipart(const RecordedRequest& request);

}  // namespace quorvane::test
