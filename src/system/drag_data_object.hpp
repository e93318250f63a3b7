#pragma once
// The data object a file drag hands to the drop target, as plain C++: the
// formats it offers, the byte blocks it serves and the drop effects a target
// may set, with the result codes a drop target expects of such an object.
// Blocks are byte vectors where the desktop would use global memory.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/drag_driver.hpp"

namespace quorvane::system {

using HResult = std::int32_t;

inline constexpr HResult kSOk = 0;
inline constexpr HResult kENotImpl = static_cast<HResult>(0x80004001u);
inline constexpr HResult kEInvalidArg = static_cast<HResult>(0x80070057u);
inline constexpr HResult kDvEFormatEtc = static_cast<HResult>(0x80040064u);
inline constexpr HResult kDataSSameFormatEtc = 0x00040130;
inline constexpr HResult kOleEAdviseNotSupported = static_cast<HResult>(0x80040003u);

inline constexpr std::uint16_t kCfHdrop = 15;
inline constexpr std::uint32_t kDvAspectContent = 1;
inline constexpr std::uint32_t kTymedHGlobal = 1;
inline constexpr std::uint32_t kDataDirGet = 1;
inline constexpr std::uint32_t kDataDirSet = 2;

// The process-wide table of named clipboard formats: the same name (ASCII
// case ignored) always gets the same id, from 0xC000 up; 0 when the table is
// full.
std::uint16_t register_clipboard_format(std::string_view name);

struct FormatEtc {
    std::uint16_t format = 0;
    bool has_target_device = false;
    std::uint32_t aspect = kDvAspectContent;
    std::int32_t index = -1;
    std::uint32_t tymed = kTymedHGlobal;
    bool operator==(const FormatEtc&) const = default;
};

// A storage medium: the block and its kind.
struct Medium {
    std::uint32_t tymed = kTymedHGlobal;
    std::vector<std::uint8_t> block;
};

// The drop list block: a 20-byte header (offset of the first path, point,
// non-client flag, wide flag 1), each path in UTF-16LE with a zero unit, one
// more zero unit.
std::vector<std::uint8_t> file_drop_list_block(const std::vector<std::filesystem::path>& paths);
// The file name block: the path in UTF-16LE and two zero units.
std::vector<std::uint8_t> file_name_block(const std::filesystem::path& path);

class FileDragDataObject final : public shell::DragSource {
public:
    struct FormatIds {
        std::uint16_t file_name;
        std::uint16_t preferred_drop_effect;
        std::uint16_t performed_drop_effect;
    };
    FileDragDataObject(std::vector<std::filesystem::path> paths, FormatIds ids);

    const std::vector<std::filesystem::path>& paths() const override { return paths_; }

    HResult get_data(const FormatEtc* request, Medium* out) const;
    HResult get_data_here() const { return kENotImpl; }
    HResult query_get_data(const FormatEtc* request) const;
    HResult get_canonical_format_etc(const FormatEtc* in, FormatEtc* out) const;
    // `release`: the object takes the medium and frees it.
    HResult set_data(const FormatEtc* format, Medium* medium, bool release);
    // The offered formats in order, for the get direction only.
    HResult enum_format_etc(std::uint32_t direction, std::vector<FormatEtc>* out) const;
    HResult d_advise() const { return kOleEAdviseNotSupported; }
    HResult d_unadvise() const { return kOleEAdviseNotSupported; }
    HResult enum_d_advise() const { return kOleEAdviseNotSupported; }

    std::uint32_t preferred_drop_effect() const;
    std::optional<std::uint32_t> performed_drop_effect() const;

private:
    enum class Kind { FileDropList, FileName, PreferredDropEffect };
    struct Offered {
        FormatEtc format;
        Kind kind;
    };

    std::vector<std::filesystem::path> paths_;
    FormatIds ids_;
    std::vector<Offered> offered_;
    // A drop target may set either effect from its own thread.
    mutable std::mutex preferred_mutex_;
    std::uint32_t preferred_drop_effect_ = shell::kDropEffectCopy;
    mutable std::mutex performed_mutex_;
    std::optional<std::uint32_t> performed_drop_effect_;
};

}  // namespace quorvane::system
