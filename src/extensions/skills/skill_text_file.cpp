/*
 * Reads a whole file through the shared regular-file reader, accepts it only if its bytes are
 * UTF-8, and folds the reader's detailed failure steps into the few kinds its callers tell apart.
 */
#include "extensions/skills/skill_text_file.hpp"

#include <cerrno>

#include "codec/utf8.hpp"
#include "file/regular_file_read.hpp"

namespace quorvane::extensions {

namespace {

TextFileError text_file_error(const file::FileError& error) {
    using file::FileStep;
    switch (error.step) {
        case FileStep::Open:
            // A folder opens; it is refused as no regular file.
            if (error.error_number == EISDIR) return {TextFileFailure::NotRegular};
            return {TextFileFailure::Open, error.error_number};
        case FileStep::NotRegularFile: return {TextFileFailure::NotRegular};
        case FileStep::TooLarge: return {TextFileFailure::TooLarge};
        // Steps without a case of their own count as read failures; their errno is passed on as it
        // came.
        default: return {TextFileFailure::Read, error.error_number};
    }
}

}  // namespace

base::Expected<std::string, TextFileError> read_small_text_file(const std::filesystem::path& path,
                                                                std::uintmax_t limit) {
    auto text = file::read_regular_file(path, {.refuse_final_link = false, .max_bytes = limit});
    if (!text) return std::unexpected(text_file_error(text.error()));
    // Checked once the whole text is in, so a character split between two reads is not taken for a
    // broken one.
    if (!codec::is_valid_utf8(*text)) return std::unexpected(TextFileError{TextFileFailure::NotUtf8});
    return std::move(*text);
}

}  // namespace quorvane::extensions
