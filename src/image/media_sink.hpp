#pragma once
// How image operations store what they make: the caller binds the storage
// root and the page's media context, the operation gives bytes (or a file
// opened for it), an extension and the role to fall back on ("original",
// "preview", "thumbnail", "cache").
#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"
#include "storage/media.hpp"

namespace quorvane::image {

class PersistMedia {
public:
    using Bytes = std::function<base::Result<std::string>(std::span<const std::uint8_t> bytes,
                                                          std::string_view extension, std::string_view fallback_role)>;
    // Copies the file from its read position to its end.
    using File = std::function<base::Result<std::string>(const storage::MediaSource& source, std::string_view extension,
                                                         std::string_view fallback_role)>;

    PersistMedia() = default;
    // A writer of bytes only: a file given to it is read into memory first,
    // which suits only writers that keep what they store in memory (tests).
    template <typename F>
    requires std::constructible_from<Bytes, F> &&
        (!std::same_as<std::remove_cvref_t<F>, PersistMedia>)PersistMedia(F bytes)
        : bytes_(std::move(bytes)) {}
    PersistMedia(Bytes bytes, File file) : bytes_(std::move(bytes)), file_(std::move(file)) {}

    base::Result<std::string> operator()(std::span<const std::uint8_t> bytes, std::string_view extension,
                                         std::string_view fallback_role) const {
        return bytes_(bytes, extension, fallback_role);
    }
    [[nodiscard]] base::Result<std::string> file(const storage::MediaSource& source, std::string_view extension,
                                                 std::string_view fallback_role) const;

private:
    Bytes bytes_;
    File file_;
};

}  // namespace quorvane::image
