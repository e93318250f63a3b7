#include "packages/package_file.hpp"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <optional>

#include <sys/stat.h>

#include "base/memory_budget.hpp"
#include "base/os_error.hpp"
#include "base/path_from_text.hpp"
#include "codec/tree_bound.hpp"
#include "codec/writer.hpp"
#include "file/file_system.hpp"
#include "file/regular_file_read.hpp"
#include "file/writer_temporary.hpp"
#include "image/base64.hpp"

namespace quorvane::packages {

namespace {

// A file that keeps changing while it is read is given up after this many.
constexpr int kPackageReadRounds = 4;
// What is read and scanned at a time.
constexpr std::uint64_t kReadPiece = std::uint64_t{1} << 20;
constexpr std::string_view kPackageText = "a package file";
constexpr std::string_view kExportFiles = "a package export";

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
    file::create_directories(parent, error);
    if (error) return base::fail("Failed to create output directory: " + base::os_error_text(error));
    return {};
}

std::uint64_t PackageReadingScan::bytes() const {
    const codec::TextShape shape = scan_.shape();
    const std::uint64_t longest = shape.longest_string;
    // One asset decoded at a time, at most the longest string's Base64; the
    // parse's scratch for that string besides.
    return scan_.size() + shape.tree_bytes() + longest + longest / 4 * 3 + 3;
}

std::uint64_t package_reading_bytes(std::string_view text) {
    PackageReadingScan scan;
    scan.add(text);
    return scan.bytes();
}

base::Result<CountedPackageText> read_package_text(const std::filesystem::path& path, std::string_view failure,
                                                   std::stop_token stop, base::MemoryClock::time_point deadline) {
    const auto failed = [failure](std::string text) { return base::fail(std::string(failure) + text); };
    if (!names_a_file(path)) return failed(file::FileError{file::FileStep::Open, ENOENT}.text());
    // The share a round waits for: the text's at first, then the whole that
    // the last round found no room for.
    std::uint64_t wanted = 0;
    const std::uint64_t budget = base::memory_budget_bytes();
    for (int round = 0; round < kPackageReadRounds; ++round) {
        auto file = file::open_regular_file(path);
        if (!file) return failed(file.error().text());
        const std::uint64_t size = file->size;
        if (size > budget) return failed(base::memory_refusal(kPackageText, size));
        // One byte more than the size, so that the end shows as a short read.
        auto share = base::reserve_memory(std::max(std::min(size + 1, budget), wanted), kPackageText, stop, deadline);
        if (!share) return failed(std::move(share.error()));
        std::string text;
        text.reserve(std::min(share->bytes(), size + 1));
        file::advise_large_pages(text.data(), text.capacity());
        PackageReadingScan scan;
        bool at_end = false;
        while (!at_end) {
            std::uint64_t room = share->bytes() - std::min<std::uint64_t>(share->bytes(), text.size());
            if (room == 0) {
                // Longer than it said (a file that grew, or one under /proc):
                // the share grows first, into room there is now.
                room = std::max<std::uint64_t>(text.size(), 65536);
                if (text.size() + room > budget) return failed(base::memory_refusal(kPackageText, text.size() + room));
                if (!share->try_grow_to(text.size() + room)) break;
            }
            // Scanned piece by piece as it comes: a small file whose tree
            // could never fit is refused a piece after its bound passed the
            // budget, not once all of it is held.
            const std::uint64_t piece = std::min(room, kReadPiece);
            const std::size_t start = text.size();
            std::optional<file::FileError> error;
            text.resize_and_overwrite(start + piece, [&](char* buffer, std::size_t) {
                auto got = file::read_into(file->fd.get(), std::span(buffer + start, piece));
                if (!got) error = got.error();
                at_end = !got || *got < piece;
                return start + (got ? *got : 0);
            });
            if (error) return failed(error->text());
            scan.add(std::string_view(text).substr(start));
            // The rest of the file, as its size says, is text to come.
            const std::uint64_t bound = scan.bytes() + (size - std::min<std::uint64_t>(size, text.size()));
            if (bound > budget) return failed(base::memory_refusal(kPackageText, bound));
        }
        file.value().fd = file::FileDescriptor();
        if (!at_end) {
            // No room to grow: the text and its share go back first.
            wanted = std::min(budget, text.size() * 2 + 65536);
            continue;
        }
        const std::uint64_t total = scan.bytes();
        if (share->try_grow_to(total)) {
            share->shrink_to(total);
            return CountedPackageText{std::move(text), std::move(*share)};
        }
        // No room to grow now: the text and its share go back before the
        // whole is waited for.
        wanted = total;
    }
    return failed(file::FileError{file::FileStep::TooLarge, EFBIG}.text());
}

base::Result<ExportFiles> ExportFiles::count(const std::vector<std::string>& paths, std::stop_token stop,
                                             base::MemoryClock::time_point deadline) {
    ExportFiles files;
    files.paths_ = paths;
    std::uint64_t total = 0;
    for (const std::string& name : paths) {
        std::optional<struct stat> info;
        if (names_a_file(name))
            if (auto found = file::stat_path(name, /*follow_link=*/true)) info = *found;
        const bool sized = info && S_ISREG(info->st_mode);
        const std::uint64_t size = sized ? static_cast<std::uint64_t>(info->st_size) : 0;
        files.sizes_.push_back(size);
        total += size + (size + 2) / 3 * 4;
    }
    if (total == 0) return files;
    auto share = base::reserve_memory(total, kExportFiles, std::move(stop), deadline);
    if (!share) return base::fail(std::move(share.error()));
    files.share_ = std::move(*share);
    return files;
}

file::FileResult<std::string> ExportFiles::read(std::size_t index) const {
    if (!names_a_file(paths_[index])) return std::unexpected(file::FileError{file::FileStep::Open, ENOENT});
    return file::read_regular_file(paths_[index], {.max_bytes = sizes_[index]});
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
