#pragma once
// Characters and lengths of file names.
#include <cstddef>
#include <string>
#include <string_view>

namespace quorvane::base {

// The characters a file name may not hold on the desktop systems that share
// files with us: " * / : < > ? \ | and the controls U+0000..U+001F, U+007F..U+009F.
bool is_file_name_refused_char(char32_t c);

// The most bytes one name in a folder may have on the file systems we write.
inline constexpr std::size_t kMaxFileNameBytes = 255;
// What a writer's temporary adds to the name it replaces (".tmp-quorvane-"
// and 16 hex digits): a file written through a durable replace leaves room.
inline constexpr std::size_t kWriterTemporaryNameBytes = 30;
inline constexpr std::size_t kMaxReplacedFileNameBytes = kMaxFileNameBytes - kWriterTemporaryNameBytes;
// What a bounded part ends in once cut: "~" and the SHA-256 in hex.
inline constexpr std::size_t kNameDigestBytes = 65;

// A part of a file name made from outside text (an id, a URL) in at most
// `limit` bytes. Text that fits stays as it is, so names already on disk
// still match; longer text keeps a head cut at a character boundary and ends
// in "~" and the digest of the whole text, so two texts never share a name.
// A limit below kNameDigestBytes still gives the digest whole.
std::string bounded_name_part(std::string_view text, std::size_t limit);

}  // namespace quorvane::base
