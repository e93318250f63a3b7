/*
 * Turns data URLs from the page into files under the request's inputs folder and returns their
 * paths. For each reference the suggested name is cleaned, given an extension if it has none, cut
 * to a writable length and made unique within the list; then the base64 part is decoded and
 * written. That order matters, since each step relies on what the one before it guarantees. The
 * only state is the list of names already given out, which lives for one call.
 */
#include "dreamina/generation/references.hpp"

#include <array>
#include <utility>

#include "base/file_name.hpp"
#include "base/os_error.hpp"
#include "base/text.hpp"
#include "file/file_ops.hpp"
#include "file/file_system.hpp"
#include "image/base64.hpp"

namespace quorvane::dreamina {
namespace {

namespace fs = std::filesystem;

// The keys are lower case because the lookup lowers the type before comparing. PNG has no entry,
// as it is what an unlisted type falls back to.
constexpr std::array<std::pair<std::string_view, std::string_view>, 25> kExtensionByMime{{
    {"image/jpeg", "jpg"},       {"image/jpg", "jpg"},      {"image/gif", "gif"},       {"image/bmp", "bmp"},
    {"image/webp", "webp"},      {"image/avif", "avif"},    {"audio/wav", "wav"},       {"audio/wave", "wav"},
    {"audio/x-wav", "wav"},      {"audio/x-pn-wav", "wav"}, {"audio/ogg", "ogg"},       {"audio/mp4", "m4a"},
    {"audio/x-m4a", "m4a"},      {"audio/aac", "aac"},      {"audio/mp3", "mp3"},       {"audio/mpeg", "mp3"},
    {"audio/webm", "webm"},      {"audio/flac", "flac"},    {"audio/x-flac", "flac"},   {"video/mp4", "mp4"},
    {"video/webm", "webm"},      {"video/ogg", "ogv"},      {"video/quicktime", "mov"}, {"video/x-msvideo", "avi"},
    {"video/x-matroska", "mkv"},
}};

// Covers both path separators, so a cleaned name stays a single path component, the other
// characters Windows refuses, and the control characters up to 0x1F and from 0x7F to 0x9F.
bool forbidden_in_name(char32_t c) {
    switch (c) {
        case '"':
        case '*':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '\\':
        case '|': return true;
        default: return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
    }
}

// "has an extension": a "." after the first character.
bool has_extension(std::string_view name) {
    // The search starts at 1, so ".png" counts as a bare name and becomes ".png.png" when the data
    // is a PNG.
    return name.size() > 1 && name.find('.', 1) != std::string_view::npos;
}

// A name not yet used in this list (ASCII case ignored): stem-2.ext, stem-3.ext, ...
std::string unique_name(const std::string& name, const std::vector<std::string>& used) {
    // Case is ignored because "A.png" and "a.png" are one file on a case-insensitive file system,
    // and the second would replace the first.
    auto taken = [&used](std::string_view candidate) {
        for (const std::string& other : used) {
            if (base::iequals_ascii(other, candidate)) return true;
        }
        return false;
    };
    // With "a.png" in use, "A.png" becomes "A-2.png"; a further "a.png" finds "a-2.png" taken by
    // that one and becomes "a-3.png".
    if (!taken(name)) return name;
    // A dot in first place does not start an extension, so the counter then goes at the very end
    // of the name.
    const std::size_t dot = name.rfind('.');
    const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    const std::string extension = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
    // Ends without a bound on k, since the list is finite and each k gives a different candidate.
    for (std::size_t k = 2;; ++k) {
        std::string candidate = stem + "-" + std::to_string(k) + extension;
        if (!taken(candidate)) return candidate;
    }
}

// A name from the page within what a durable replace can write, its
// extension kept and room left for the counter a repeated name gets.
std::string bounded_reference_name(const std::string& name) {
    // The 16 bytes held back take the "-" and up to 15 digits that unique_name may add. Sizes here
    // are bytes, not characters.
    constexpr std::size_t kLimit = base::kMaxReplacedFileNameBytes - 16;
    if (name.size() <= kLimit) return name;
    const std::size_t dot = name.rfind('.');
    // The 16 includes the dot. A longer tail after the last dot is treated as part of the stem, so
    // it is cut with the rest rather than kept.
    const std::string extension =
        dot == std::string::npos || dot == 0 || name.size() - dot > 16 ? "" : name.substr(dot);
    return base::bounded_name_part(std::string_view(name).substr(0, name.size() - extension.size()),
                                   kLimit - extension.size()) +
           extension;
}

}  // namespace

std::string_view dreamina_reference_extension(std::string_view data_url) {
    // Text that is not a data URL gets the same answer as an unlisted type.
    if (data_url.size() <= 4 || !data_url.starts_with("data:")) return "png";
    std::string_view mime = data_url.substr(5);
    // For "data:image/JPEG;base64,..." this leaves "image/JPEG", which is lowered to "image/jpeg"
    // and gives "jpg".
    mime = mime.substr(0, mime.find(';'));
    const std::string lowered = base::ascii_lower(mime);
    for (const auto& [type, extension] : kExtensionByMime) {
        if (lowered == type) return extension;
    }
    return "png";
}

std::string clean_dreamina_reference_name(std::string_view file_name) {
    std::string cleaned;
    // Works on whole code points, so letters outside ASCII survive. " a/b:c. " is trimmed to
    // "a/b:c.", becomes "a-b-c." here and ends as "a-b-c" once the trailing dot is gone.
    for (char32_t c : base::decode_utf8(base::trim_unicode_white_space(file_name))) {
        base::append_utf8(cleaned, forbidden_in_name(c) ? U'-' : c);
    }
    // Dropping trailing dots also turns "." and ".." into an empty name, so neither can stand for
    // a folder; the caller then makes up a name.
    std::string result(base::trim_unicode_white_space(cleaned));
    while (!result.empty() && result.back() == '.') result.pop_back();
    return result;
}

// Stops at the first reference that fails and returns only the error; files written before it stay
// on disk. The subfolder is joined to the path as given, so it has to be a plain folder name.
base::Result<std::vector<fs::path>> stage_dreamina_reference_inputs(
    const fs::path& base, std::string_view subfolder, const std::vector<DreaminaReferenceAssetPayload>& references,
    std::string_view prefix) {
    std::vector<fs::path> written;
    if (references.empty()) return written;
    const fs::path folder = base / "inputs" / std::string(subfolder);
    std::error_code error;
    file::create_directories(folder, error);
    if (error) return std::unexpected("failed to create Dreamina input dir: " + base::os_error_text(error));

    std::vector<std::string> names;
    // n counts each reference from 1, named or not: an unnamed third PNG with the prefix "image"
    // becomes "image-3.png".
    for (std::size_t n = 1; const DreaminaReferenceAssetPayload& reference : references) {
        const std::string_view extension = dreamina_reference_extension(reference.data_url);
        std::string name = clean_dreamina_reference_name(reference.file_name);
        if (name.empty()) {
            name = std::string(prefix) + "-" + std::to_string(n) + "." + std::string(extension);
        } else if (!has_extension(name)) {
            name += "." + std::string(extension);
        }
        // Cut first, then made unique: two long names may become equal through the cut, and a
        // counter added before it could be lost.
        name = unique_name(bounded_reference_name(name), names);
        names.push_back(name);
        ++n;

        // Only the first comma separates the header from the data.
        const std::size_t comma = reference.data_url.find(',');
        if (comma == std::string::npos) return std::unexpected(std::string("invalid data URL payload"));
        auto bytes = image::base64_decode(std::string_view(reference.data_url).substr(comma + 1));
        RETURN_IF_ERROR_WITH(bytes, base::prefixed("failed to decode data URL payload: "));
        const fs::path path = folder / name;
        // A file of the same name left in this folder by an earlier call is replaced. The cast
        // only views the decoded bytes as characters, without a copy.
        auto replaced = file::replace_file_durably(
            path, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
        if (!replaced) return std::unexpected("failed to write Dreamina input asset: " + replaced.error().text());
        // The file is already written at this point, so a failure to make the path absolute is not
        // an error; the joined path is returned instead.
        fs::path absolute = fs::absolute(path, error);
        written.push_back(error ? path : absolute);
    }
    return written;
}

}  // namespace quorvane::dreamina
