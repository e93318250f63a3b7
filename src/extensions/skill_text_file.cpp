/*
 * Reads a whole regular file into memory under a size limit and hands it out only if it is valid
 * UTF-8; otherwise the error names the kind of failure.
 */
#include "extensions/skill_text_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <sys/stat.h>

#include "codec/utf8.hpp"
#include "storage/file_ops.hpp"

namespace quorvane::extensions {

base::Expected<std::string, TextFileError> read_small_text_file(const std::filesystem::path& path,
                                                                std::uintmax_t limit) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    storage::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (file.get() < 0) return std::unexpected(TextFileError{TextFileFailure::Open, errno});
    struct stat info {};
    // Asked of the open descriptor, not the path, so the file checked is the file read even if the
    // name changes meanwhile.
    if (::fstat(file.get(), &info) != 0) return std::unexpected(TextFileError{TextFileFailure::Read, errno});
    if (!S_ISREG(info.st_mode)) return std::unexpected(TextFileError{TextFileFailure::NotRegular});
    // One spare byte shows an excess: with a limit of 10, a 10-byte file fills 10 and passes,
    // while a longer one fills 11 and is refused.
    std::string text(std::size_t(limit) + 1, '\0');
    std::size_t filled = 0;
    while (filled < text.size()) {
        const ssize_t got = ::read(file.get(), text.data() + filled, text.size() - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::unexpected(TextFileError{TextFileFailure::Read, errno});
        if (got == 0) break;
        filled += std::size_t(got);
    }
    if (filled > limit) return std::unexpected(TextFileError{TextFileFailure::TooLarge});
    text.resize(filled);
    if (!codec::is_valid_utf8(text)) return std::unexpected(TextFileError{TextFileFailure::NotUtf8});
    return text;
}

}  // namespace quorvane::extensions
