// The file drag data object: the blocks it serves byte for byte, the
// formats it offers and the drop effects a target sets.
#include "system/drag_data_object.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorvane::system {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes the low byte of each unit first, whatever the host's byte order: U+5206 becomes 06 52. No
// terminator is added, so callers append the zero units they expect.
Bytes utf16le(std::u16string_view text) {
    Bytes bytes;
    for (char16_t unit : text) {
        bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    return bytes;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

const Bytes kDropFilesHeader{20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};

class FileDragDataObjectTest : public ::testing::Test {
protected:
    // The ids are looked up at run time rather than fixed, and the same set is handed to the
    // objects under test and used in the requests, so both sides agree on them.
    FileDragDataObject::FormatIds ids{register_clipboard_format("FileNameW"),
                                      register_clipboard_format("Preferred DropEffect"),
                                      register_clipboard_format("Performed DropEffect")};
    // Must stay declared after ids: members are initialised in declaration order, and this object
    // is built from them.
    FileDragDataObject one{{"/tmp/分镜/é 1.png"}, ids};

    // For requests that should succeed. The checks are not fatal, so after a refusal the helper
    // still returns whatever the medium holds and the caller's comparison runs as well.
    Bytes get(const FileDragDataObject& object, std::uint16_t format) {
        FormatEtc request{format};
        Medium medium;
        EXPECT_EQ(object.get_data(&request, &medium), kSOk);
        EXPECT_EQ(medium.tymed, kTymedHGlobal);
        return medium.block;
    }
};

TEST(ClipboardFormats, SameNameSameIdIgnoringAsciiCase) {
    const std::uint16_t id = register_clipboard_format("FileNameW");
    // Registered clipboard formats lie from 0xC000 up, which keeps them apart from the predefined
    // ones such as kCfHdrop.
    EXPECT_GE(id, 0xC000);
    EXPECT_EQ(register_clipboard_format("filenamew"), id);
    EXPECT_NE(register_clipboard_format("Preferred DropEffect"), id);
}

TEST_F(FileDragDataObjectTest, DropListIsADropFilesBlockOfWidePaths) {
    const Bytes block = get(one, kCfHdrop);
    const Bytes expected = concat({kDropFilesHeader, utf16le(u"/tmp/分镜/é 1.png"), {0, 0}, {0, 0}});
    EXPECT_EQ(block, expected);
    // The 22 is the 20-byte header plus the zero unit that closes the list; the + 1 is the path's
    // own terminator. For "/a" that makes 22 + 2 * 3 = 28 bytes.
    EXPECT_EQ(block.size(), 22u + 2u * (std::u16string_view(u"/tmp/分镜/é 1.png").size() + 1));

    // Two paths show the layout of the list: each path ends with one zero unit and one more
    // follows the last. The emoji lies outside the 16-bit range and takes a surrogate pair, so
    // four bytes.
    const FileDragDataObject two{{"/a", "/b/😀"}, ids};
    EXPECT_EQ(get(two, kCfHdrop),
              concat({kDropFilesHeader, utf16le(u"/a"), {0, 0}, utf16le(u"/b/\xD83D\xDE00"), {0, 0}, {0, 0}}));
    // The file name block holds the first path only.
    EXPECT_EQ(get(two, ids.file_name), concat({utf16le(u"/a"), {0, 0, 0, 0}}));
}

TEST_F(FileDragDataObjectTest, FileNameAndPreferredEffectBlocks) {
    EXPECT_EQ(get(one, ids.file_name), concat({utf16le(u"/tmp/分镜/é 1.png"), {0, 0, 0, 0}}));
    EXPECT_EQ(get(one, ids.preferred_drop_effect), (Bytes{1, 0, 0, 0}));
}

TEST_F(FileDragDataObjectTest, SetDataStoresEitherDropEffect) {
    FileDragDataObject object{{"/a"}, ids};
    FormatEtc preferred{ids.preferred_drop_effect};
    // The effect travels as four bytes, low byte first, so this is 2. Passing false below leaves
    // the block with the caller, and the new value is what later requests for the preferred effect
    // get.
    Medium move{kTymedHGlobal, {2, 0, 0, 0}};
    EXPECT_EQ(object.set_data(&preferred, &move, false), kSOk);
    EXPECT_EQ(get(object, ids.preferred_drop_effect), (Bytes{2, 0, 0, 0}));
    EXPECT_EQ(move.block.size(), 4u) << "not released: still the caller's";

    FormatEtc performed{ids.performed_drop_effect};
    // The highest bit is set on purpose: the bytes 4, 0, 0, 0x80 must come back as the unsigned
    // value 0x80000004. Passing true hands the medium over, so its block is empty afterwards, and
    // the preferred effect stays at 2.
    Medium link{kTymedHGlobal, {4, 0, 0, 0x80}};
    EXPECT_EQ(object.set_data(&performed, &link, true), kSOk);
    EXPECT_EQ(object.performed_drop_effect(), std::optional<std::uint32_t>(0x80000004u));
    EXPECT_TRUE(link.block.empty()) << "released";
    EXPECT_EQ(object.preferred_drop_effect(), 2u);
    // Accepted but never offered.
    FormatEtc ask_performed{ids.performed_drop_effect};
    EXPECT_EQ(object.query_get_data(&ask_performed), kDvEFormatEtc);
}

TEST_F(FileDragDataObjectTest, ResultCodesOfRefusedRequests) {
    FileDragDataObject object{{"/a"}, ids};
    // An object without paths still knows the drop list and file name formats, so it answers
    // kENotImpl for them, unlike the kDvEFormatEtc given for a format that is not offered.
    const FileDragDataObject empty{{}, ids};
    Medium medium;
    FormatEtc hdrop{kCfHdrop};
    FormatEtc name{ids.file_name};
    FormatEtc unknown{register_clipboard_format("Shell IDList Array")};
    // Each of the next requests departs from a plain drop list request: this one in its aspect,
    // file_medium in a medium mask without the global memory bit. other_index also has a foreign
    // index, but its mask contains that bit among others, which is enough to be accepted.
    FormatEtc icon_aspect{kCfHdrop, false, 4};
    FormatEtc file_medium{kCfHdrop, false, kDvAspectContent, -1, 2};
    FormatEtc other_index{kCfHdrop, false, kDvAspectContent, 3, kTymedHGlobal | 2};
    Medium four{kTymedHGlobal, {1, 0, 0, 0}};
    // The block is long enough here, so only the medium type can cause the refusal; short_block is
    // the reverse, with the right type but two bytes instead of four. The two faults have
    // different result codes.
    Medium stream{4, {1, 0, 0, 0}};
    Medium short_block{kTymedHGlobal, {1, 0}};
    FormatEtc preferred{ids.preferred_drop_effect};

    struct Case {
        const char* name;
        HResult got;
        HResult expected;
    };
    // All calls run here, in the listed order and on the same objects, while the table is built;
    // the loop only compares. The checks after the loop therefore see the state left by the whole
    // series.
    const std::vector<Case> cases{
        {"get: no request", object.get_data(nullptr, &medium), kDvEFormatEtc},
        {"get: format not offered", object.get_data(&unknown, &medium), kDvEFormatEtc},
        {"get: another aspect", object.get_data(&icon_aspect, &medium), kDvEFormatEtc},
        {"get: no global memory medium", object.get_data(&file_medium, &medium), kDvEFormatEtc},
        {"get: drop list without paths", empty.get_data(&hdrop, &medium), kENotImpl},
        {"get: file name without paths", empty.get_data(&name, &medium), kENotImpl},
        {"get here", object.get_data_here(), kENotImpl},
        {"query: offered, index not compared", object.query_get_data(&other_index), kSOk},
        {"query: no request", object.query_get_data(nullptr), kDvEFormatEtc},
        {"query: not offered", object.query_get_data(&unknown), kDvEFormatEtc},
        {"query: another aspect", object.query_get_data(&icon_aspect), kDvEFormatEtc},
        {"canonical format", object.get_canonical_format_etc(&hdrop, nullptr), kDataSSameFormatEtc},
        {"set: no format", object.set_data(nullptr, &four, false), kDvEFormatEtc},
        {"set: no medium", object.set_data(&preferred, nullptr, false), kDvEFormatEtc},
        {"set: not global memory", object.set_data(&preferred, &stream, false), kDvEFormatEtc},
        {"set: block too short", object.set_data(&preferred, &short_block, false), kEInvalidArg},
        {"set: another format", object.set_data(&hdrop, &four, true), kENotImpl},
        {"enumerate for setting", object.enum_format_etc(kDataDirSet, nullptr), kENotImpl},
        {"advise", object.d_advise(), kOleEAdviseNotSupported},
        {"unadvise", object.d_unadvise(), kOleEAdviseNotSupported},
        {"enumerate advise", object.enum_d_advise(), kOleEAdviseNotSupported},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.name;
    // This covers the refused call that passed true for release: ownership moves only when
    // set_data succeeds.
    EXPECT_EQ(four.block.size(), 4u) << "a refused medium stays the caller's";
    EXPECT_EQ(object.preferred_drop_effect(), shell::kDropEffectCopy);
}

TEST_F(FileDragDataObjectTest, EnumerationOffersThreeFormatsInOrder) {
    std::vector<FormatEtc> formats;
    ASSERT_EQ(one.enum_format_etc(kDataDirGet, &formats), kSOk);
    // The order is part of the check, since the vectors are compared element by element. The
    // performed drop effect is missing because it can be set but is not offered.
    const std::vector<FormatEtc> expected{
        {kCfHdrop, false, kDvAspectContent, -1, kTymedHGlobal},
        {ids.file_name, false, kDvAspectContent, -1, kTymedHGlobal},
        {ids.preferred_drop_effect, false, kDvAspectContent, -1, kTymedHGlobal},
    };
    EXPECT_EQ(formats, expected);
    // The same structure serves as input and output, so the call has to cope with both pointers
    // being equal. It clears the target device flag that was set here.
    FormatEtc canonical{kCfHdrop, true};
    EXPECT_EQ(one.get_canonical_format_etc(&canonical, &canonical), kDataSSameFormatEtc);
    EXPECT_FALSE(canonical.has_target_device);
}

}  // namespace
}  // namespace quorvane::system
