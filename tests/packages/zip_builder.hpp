#pragma once
// Zips made in memory for the archive loader's tests, with the members and
// the compression a case needs.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::packages::test {

struct ZipMember {
    std::string name;
    std::string bytes;
    bool folder = false;
};

enum class ZipCompression { Deflate, Store };

// The zip's bytes; an empty text when libarchive refused a step (for example
// an encryption this build of it cannot write).
std::string make_zip(const std::vector<ZipMember>& members, ZipCompression compression = ZipCompression::Deflate,
                     std::string_view encryption = {});

}  // namespace quorvane::packages::test
