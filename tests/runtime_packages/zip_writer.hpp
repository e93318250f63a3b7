#pragma once
// A small zip writer for the tests: every compression method the installer
// must read, Unix modes (links, executables), names taken byte for byte and
// a way to spoil one entry's CRC.
#include <cstdint>
#include <string>
#include <vector>

namespace quorvane::runtime_packages::test_zip {

// Ppmd and Other are written only from bytes the test packs itself.
enum class Method : std::uint16_t {
    Stored = 0,
    Deflate = 8,
    Bzip2 = 12,
    Lzma = 14,
    Zstd = 93,
    Xz = 95,
    Ppmd = 98,
    Other = 77
};

struct Entry {
    std::string name;
    std::string data;
    Method method = Method::Deflate;
    std::uint32_t unix_mode = 0100644;  // 0120777 for a link (data: its target)
    bool bad_crc = false;
};

std::string make_zip(const std::vector<Entry>& entries);
// The same with each entry's bytes as `packed` gives them (already packed by
// its method: for hand-made streams); an empty one is packed as above.
std::string make_zip(const std::vector<Entry>& entries, const std::vector<std::string>& packed);

}  // namespace quorvane::runtime_packages::test_zip
