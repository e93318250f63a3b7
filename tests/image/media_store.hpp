#pragma once
// An in-memory stand-in for the storage layer's media writer: files named by
// content, so equal bytes give the same path, as with the real writer.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "image/media_sink.hpp"

namespace quorvane::image::fixture {

struct MediaStore {
    struct File {
        std::vector<std::uint8_t> bytes;
        std::string extension;
        std::string role;
    };
    std::map<std::string, File> files;
    std::vector<std::string> writes;  // paths in write order

    PersistMedia sink() {
        return [this](std::span<const std::uint8_t> bytes, std::string_view ext,
                      std::string_view role) -> std::expected<std::string, std::string> {
            const std::string content(bytes.begin(), bytes.end());
            const std::string path = "/store/" + std::string(role) + "/" +
                                     std::to_string(std::hash<std::string>{}(content)) + "." + std::string(ext);
            files[path] = File{{bytes.begin(), bytes.end()}, std::string(ext), std::string(role)};
            writes.push_back(path);
            return path;
        };
    }
};

}  // namespace quorvane::image::fixture
