#pragma once
// Reading and writing package files where the user chose to put them.
#include <expected>
#include <filesystem>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/memory_budget.hpp"
#include "base/result.hpp"
#include "codec/tree_bound.hpp"
#include "file/file_ops.hpp"

namespace quorvane::packages {

// Creates the folder that is to hold `target`, with its missing parents.
[[nodiscard]] base::Status ensure_output_parent_dir(const std::filesystem::path& target);

// A package's text read whole, with its share of the memory budget: the
// text and what its reader makes of it, until the share goes.
struct CountedPackageText {
    std::string text;
    base::MemoryShare share;
};

// The most that reading a package holds at once: the text, the tree a parse
// builds from it and one asset decoded from its Base64. The tree is bounded
// by a scan outside strings: each '{', '[', ',' or ':' stands for at most one
// value or member, and a string costs its bytes (twice when it has escapes,
// which grow it piece by piece).
std::uint64_t package_reading_bytes(std::string_view text);

// The same bound found piece by piece as the text arrives, so that a read
// can refuse a file whose tree could never fit before it has all of it. The
// bound of the text so far only grows as more comes: a string still open
// counts as if it ended where the text does.
class PackageReadingScan {
public:
    void add(std::string_view piece) { scan_.add(piece); }
    // package_reading_bytes of every piece added, joined.
    std::uint64_t bytes() const;

private:
    codec::TextShapeScan scan_;
};

// Reads a whole package file the page named, counted in the memory budget: a
// regular file only (a FIFO, device or final link fails as
// file::FileStep::NotRegularFile, never blocks). The share for the text is
// taken before a byte is read, waiting for room until `stop` or `deadline`;
// a file that could never fit is refused at once, its size and the budget
// named. The text is scanned as it is read, piece by piece: once the bound
// of what came (and the size of what is still to come) passes the budget,
// the read is refused there, that bound named. Once read, the share grows
// to package_reading_bytes; with no room
// for that now, everything goes back and the whole is waited for, holding
// nothing, and the file read again. A failed open or read, and a refusal,
// fail as `failure` followed by their text.
[[nodiscard]] base::Result<CountedPackageText> read_package_text(const std::filesystem::path& path,
                                                                 std::string_view failure, std::stop_token stop,
                                                                 base::MemoryClock::time_point deadline);

// The bytes of files an export embeds, with one share of the memory budget
// for them and their Base64 text in the package. Each file's size is known
// (by stat) before any is read, so the share is taken once, waiting while
// others hold the budget, and every read is capped at the size counted: a
// file that grew since fails as too large rather than reading past its share.
class ExportFiles {
public:
    // Sizes the files named by `paths` (one that cannot be stat'ed counts
    // nothing and fails when read) and takes their share; a total that could
    // never fit is refused at once.
    [[nodiscard]] static base::Result<ExportFiles> count(const std::vector<std::string>& paths, std::stop_token stop,
                                                         base::MemoryClock::time_point deadline);
    // The whole file `paths[index]`, at most the bytes counted for it.
    file::FileResult<std::string> read(std::size_t index) const;
    const std::string& path(std::size_t index) const { return paths_[index]; }

private:
    std::vector<std::string> paths_;
    std::vector<std::uint64_t> sizes_;
    base::MemoryShare share_;
};

// Writes the package through a temporary file beside the target that is
// renamed over it, so a failed write neither leaves a truncated package nor
// destroys the file that was there. A target that is a symbolic link keeps
// the link (the file it leads to is replaced), and an existing file keeps its
// permission bits.
file::FileResult<void> write_package_file(const std::filesystem::path& target, std::string_view text);

// The system's text for a failed package write; a failure that carries no
// error number (no free temporary name, a name that is not UTF-8) gets the
// nearest one.
std::string package_write_cause(const file::FileError& failure);

// One packaged file before its Base64 text exists.
struct PackageBlobBytes {
    std::string id;
    std::string file_name;
    std::string bytes;
};

// The indented text of a package whose last member is "assetBlobs": `head`
// is the document written by the codec's indented writer with that list
// empty, and the blobs are put in as that writer would put them. Each file's
// Base64 text is written straight into the one buffer, which is sized once:
// no Base64 string per file and no copy of it into a growing document.
std::string package_text_with_blobs(std::string head, std::span<const PackageBlobBytes> blobs);

}  // namespace quorvane::packages
