#include "packages/package_file.hpp"

#include <cassert>
#include <cerrno>

#include "base/os_error.hpp"
#include "base/path_from_text.hpp"
#include "codec/writer.hpp"
#include "file/regular_file_read.hpp"
#include "file/writer_temporary.hpp"
#include "image/base64.hpp"

namespace quorvane::packages {

namespace {

// Every package file the page names passes here: a path text holding a NUL
// names no file, and is answered as one that is not there, never reaching
// the file named before the NUL.
bool names_a_file(const std::filesystem::path& path) {
    return base::path_from_text(path.native()).has_value();
}

}  // namespace

base::Status ensure_output_parent_dir(const std::filesystem::path& target) {
    if (!names_a_file(target)) return base::fail("Failed to create output directory: " + base::os_error_text(ENOENT));
    const std::filesystem::path parent = target.parent_path();
    if (parent.empty()) return {};
    std::error_code error;
    std::filesystem::create_directories(parent, error);
    if (error) return base::fail("Failed to create output directory: " + base::os_error_text(error));
    return {};
}

file::FileResult<std::string> read_whole_file(const std::filesystem::path& path) {
    if (!names_a_file(path)) return std::unexpected(file::FileError{file::FileStep::Open, ENOENT});
    return file::read_regular_file(path);
}

file::FileResult<void> write_package_file(const std::filesystem::path& target, std::string_view text) {
    if (!names_a_file(target)) return std::unexpected(file::FileError{file::FileStep::Create, ENOENT});
    // An export killed half-way left its temporary beside the file it
    // meant to write, maybe under another name: every dead one goes.
    file::clear_dead_writer_temporaries(target.has_parent_path() ? target.parent_path() : ".");
    return file::replace_file_durably(target, text,
                                      file::ReplaceOptions{.follow_target_link = true, .keep_target_mode = true});
}

std::string package_write_cause(const file::FileError& failure) {
    if (failure.error_number != 0) return base::os_error_text(failure.error_number);
    return base::os_error_text(failure.step == file::FileStep::NoFreeName ? EEXIST : EINVAL);
}

std::string package_text_with_blobs(std::string head, std::span<const PackageBlobBytes> blobs) {
    // The codec ends an indented document whose last member is an empty list
    // with that list, a line break and the closing brace.
    constexpr std::string_view kEmptyTail = "[]\n}";
    assert(head.ends_with(kEmptyTail));
    if (blobs.empty()) return head;
    head.resize(head.size() - kEmptyTail.size() + 1);  // keeps the opening bracket

    // Each blob is an object at the third level of an indented document.
    std::vector<std::string> openings;
    openings.reserve(blobs.size());
    constexpr std::string_view kClosing = "\"\n    }";
    constexpr std::string_view kEnd = "\n  ]\n}";
    std::size_t total = head.size() + kEnd.size();
    for (std::size_t i = 0; i < blobs.size(); ++i) {
        std::string opening = i == 0 ? "\n    {\n      \"id\": " : ",\n    {\n      \"id\": ";
        codec::append_quoted(opening, blobs[i].id);
        opening += ",\n      \"fileName\": ";
        codec::append_quoted(opening, blobs[i].file_name);
        // Base64 text needs no escaping, so it goes between the quotes as it is.
        opening += ",\n      \"dataBase64\": \"";
        total += opening.size() + (blobs[i].bytes.size() + 2) / 3 * 4 + kClosing.size();
        openings.push_back(std::move(opening));
    }

    std::string out = std::move(head);
    out.reserve(total);
    file::advise_large_pages(out.data() + out.size(), total - out.size());
    for (std::size_t i = 0; i < blobs.size(); ++i) {
        out += openings[i];
        const std::string& bytes = blobs[i].bytes;
        image::base64_append(out, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
        out += kClosing;
    }
    out += kEnd;
    return out;
}

}  // namespace quorvane::packages
