/*
 * Builds the byte blocks that a file drag serves and answers a drop target's questions about them
 * with result codes. The constructor fills a table of offered formats; the query and enumeration
 * methods read it, and get_data builds a new block for the entry that matches. set_data works the
 * other way and stores an effect value the target sends. Those two effect values change after
 * construction, each under its own mutex, while the table and the paths are read without a lock.
 * The ids for named formats have to be registered before the object is constructed.
 */
#include "system/drag_data_object.hpp"

#include <algorithm>
#include <map>

#include "base/text.hpp"

namespace quorvane::system {
namespace {

// Five 32-bit fields of 4 bytes each. file_drop_list_block must write exactly this many bytes
// before the first path, since the value is also the offset it stores.
constexpr std::uint32_t kDropFilesHeaderSize = 20;

// Low byte first whatever the host's byte order: 20 is stored as 14 00 00 00 in hex.
void append_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void append_unit(std::vector<std::uint8_t>& out, char16_t unit) {
    out.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    out.push_back(static_cast<std::uint8_t>(unit >> 8));
}

// The path's text (bytes that are not UTF-8 as U+FFFD) in UTF-16LE, no zero.
void append_utf16(std::vector<std::uint8_t>& out, const std::filesystem::path& path) {
    for (char32_t c : base::decode_utf8(path.native())) {
        if (c < 0x10000) {
            append_unit(out, static_cast<char16_t>(c));
            continue;
        }
        // Above the 16-bit range a character becomes a surrogate pair: U+1F600 leaves 0xF600,
        // whose upper bits 0x3D give 0xD83D and whose lower ten bits 0x200 give 0xDE00.
        c -= 0x10000;
        append_unit(out, static_cast<char16_t>(0xD800 + (c >> 10)));
        append_unit(out, static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    }
}

// The medium is a bit mask, so a request that accepts several kinds still matches; the aspect must
// be equal.
bool offers_medium(const FormatEtc& request) {
    return request.aspect == kDvAspectContent && (request.tymed & kTymedHGlobal) != 0;
}

}  // namespace

std::uint16_t register_clipboard_format(std::string_view name) {
    static std::mutex mutex;
    static std::map<std::string, std::uint16_t> ids;
    // Held over both lookup and insertion, so two threads registering one new name cannot give it
    // two ids.
    std::lock_guard lock(mutex);
    const std::string key = base::ascii_lower(name);
    if (auto found = ids.find(key); found != ids.end()) return found->second;
    // Checked after the lookup, so known names still resolve when the table is full. The last id
    // is 0xC000 + 0x3FFF = 0xFFFF; one more would not fit in 16 bits.
    if (ids.size() >= 0x4000) return 0;
    const auto id = static_cast<std::uint16_t>(0xC000 + ids.size());
    ids.emplace(key, id);
    return id;
}

std::vector<std::uint8_t> file_drop_list_block(const std::vector<std::filesystem::path>& paths) {
    std::vector<std::uint8_t> block;
    append_u32(block, kDropFilesHeaderSize);  // offset of the first path
    append_u32(block, 0);                     // point x
    append_u32(block, 0);                     // point y
    append_u32(block, 0);                     // not in the non-client area
    append_u32(block, 1);                     // wide characters
    for (const auto& path : paths) {
        append_utf16(block, path);
        append_unit(block, 0);
    }
    // The empty entry ends the list. One path "/a" gives 20 + 4 + 2 + 2 = 28 bytes.
    append_unit(block, 0);
    return block;
}

std::vector<std::uint8_t> file_name_block(const std::filesystem::path& path) {
    std::vector<std::uint8_t> block;
    append_utf16(block, path);
    append_unit(block, 0);
    append_unit(block, 0);
    return block;
}

FileDragDataObject::FileDragDataObject(std::vector<std::filesystem::path> paths, FormatIds ids)
    : paths_(std::move(paths)), ids_(ids) {
    // This order is the order of enumeration. The performed effect is left out because a target
    // may set it but cannot ask for it.
    offered_ = {{{kCfHdrop}, Kind::FileDropList},
                {{ids_.file_name}, Kind::FileName},
                {{ids_.preferred_drop_effect}, Kind::PreferredDropEffect}};
}

HResult FileDragDataObject::get_data(const FormatEtc* request, Medium* out) const {
    if (request == nullptr || out == nullptr || offered_.empty() || !offers_medium(*request)) return kDvEFormatEtc;
    const auto entry =
        std::ranges::find_if(offered_, [&](const Offered& o) { return o.format.format == request->format; });
    if (entry == offered_.end()) return kDvEFormatEtc;
    // Built aside, so the caller's medium is untouched on each failing return.
    Medium medium;
    switch (entry->kind) {
        case Kind::FileDropList:
            if (paths_.empty()) return kENotImpl;
            medium.block = file_drop_list_block(paths_);
            break;
        case Kind::FileName:
            if (paths_.empty()) return kENotImpl;
            medium.block = file_name_block(paths_.front());
            break;
        // Read at the time of the request, so a value stored earlier through set_data is the one
        // served.
        case Kind::PreferredDropEffect: append_u32(medium.block, preferred_drop_effect()); break;
    }
    *out = std::move(medium);
    return kSOk;
}

HResult FileDragDataObject::query_get_data(const FormatEtc* request) const {
    if (request == nullptr || !offers_medium(*request)) return kDvEFormatEtc;
    const bool offered =
        std::ranges::any_of(offered_, [&](const Offered& o) { return o.format.format == request->format; });
    return offered ? kSOk : kDvEFormatEtc;
}

HResult FileDragDataObject::get_canonical_format_etc(const FormatEtc*, FormatEtc* out) const {
    if (out != nullptr) out->has_target_device = false;
    return kDataSSameFormatEtc;
}

HResult FileDragDataObject::set_data(const FormatEtc* format, Medium* medium, bool release) {
    if (format == nullptr || medium == nullptr || medium->tymed != kTymedHGlobal) return kDvEFormatEtc;
    // A block too short for the 32-bit value would be read past its end.
    if (medium->block.size() < 4) return kEInvalidArg;
    std::uint32_t value = 0;
    // Reads the value low byte first: 02 00 00 00 gives 2. Bytes after the fourth are ignored.
    for (int i = 3; i >= 0; --i) value = (value << 8) | medium->block[std::size_t(i)];
    if (format->format == ids_.preferred_drop_effect) {
        std::lock_guard lock(preferred_mutex_);
        preferred_drop_effect_ = value;
    } else if (format->format == ids_.performed_drop_effect) {
        std::lock_guard lock(performed_mutex_);
        performed_drop_effect_ = value;
    } else {
        return kENotImpl;  // the medium stays the caller's
    }
    // Reached only once the value is stored, so after an error the caller still holds its block.
    if (release) medium->block = {};
    return kSOk;
}

HResult FileDragDataObject::enum_format_etc(std::uint32_t direction, std::vector<FormatEtc>* out) const {
    if (direction != kDataDirGet) return kENotImpl;
    if (out != nullptr) {
        out->clear();
        for (const Offered& o : offered_) out->push_back(o.format);
    }
    return kSOk;
}

std::uint32_t FileDragDataObject::preferred_drop_effect() const {
    std::lock_guard lock(preferred_mutex_);
    return preferred_drop_effect_;
}

// Empty until a target has set a value, which keeps "nothing reported" apart from a reported 0.
std::optional<std::uint32_t> FileDragDataObject::performed_drop_effect() const {
    std::lock_guard lock(performed_mutex_);
    return performed_drop_effect_;
}

}  // namespace quorvane::system
