/*
 * Checks how [[mvdance:slot]] markers in the edited prompt turn into numbered labels, and how the
 * validator compares that result with the prompt that was sent. Numbers in labels must also lie
 * within the counts of images, audios and videos. request_of() builds a request with fixed slots,
 * check() reduces the verdict to an error code or an empty string, and the table feeds both. The
 * last test calls the rewrite directly.
 */
#include "video/mvdance/tasks/prompt_markers.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "video/mvdance/client/image_url_check.hpp"

namespace quorvane::video::mvdance::prompt_markers_test {
namespace {

// Catalog labels are written with a leading @, as in @图1, and legacy ones without it, as in 图1.
// The index check reads the two forms by different rules as well.
enum class Form { Legacy, Catalog };

Reference reference(std::string slot, std::string kind) {
    Reference r;
    r.slot_id = std::move(slot);
    r.kind = std::move(kind);
    return r;
}

// Slots i1, i2 (images), a1 (audio) and, in the catalog form only, v1 (video).
MvdanceValidatedRequest request_of(Form form, std::string edit, std::string sent) {
    MvdanceValidatedRequest request;
    // The audio sits between the images on purpose: i2 is the third reference but still 图2, since
    // numbering runs separately for each kind.
    request.references = {reference("i1", "image"), reference("a1", "audio"), reference("i2", "image")};
    if (form == Form::Catalog) {
        request.resolution = "720p";
        request.references.push_back(reference("v1", "video"));
    }
    request.edit_prompt = std::move(edit);
    request.request_prompt = std::move(sent);
    return request;
}

// Returns an empty string when the request is accepted. The counts passed on match the slots of
// request_of(), and a refusal must carry the one shared message whatever its code.
std::string check(Form form, std::string edit, std::string sent) {
    const MvdanceValidatedRequest request = request_of(form, std::move(edit), std::move(sent));
    const std::uint64_t videos = form == Form::Catalog ? 1 : 0;
    auto result = validate_mvdance_prompt_references(request, 2, 1, videos);
    if (result) return "";
    EXPECT_EQ(result.error().message, kFrozenRequestInvalidMessage);
    return result.error().code;
}

struct Case {
    Form form;
    std::string edit;
    std::string sent;  // empty: the same as `edit`
    // Empty when the request is accepted.
    std::string code;
};

// reference_missing covers a sent prompt that differs from the rewrite, even by a trailing space,
// and a marker that names no slot or is never closed. Slot ids match exactly, so I1 and "i1 " are
// unknown.
TEST(PromptMarkers, RewriteAndIndexCheck) {
    // Numbers are read by value: 02 is 2 and passes, 00 is 0 and fails, and one past the 64-bit
    // range fails too. Full-width digits are not read as numbers. Legacy text skips ratios such as
    // 图9:2, but 图9: with no digit after the colon is still a reference. It also skips 图 inside a
    // longer word, as in 构图9.
    const std::vector<Case> cases{
        // The rewrite.
        {Form::Catalog, "A [[mvdance:i1]] B", "A @图1 B", ""},
        {Form::Legacy, "A [[mvdance:i1]] B", "A 图1 B", ""},
        {Form::Catalog, "A [[mvdance:i1]] B", "A 图1 B", "reference_missing"},
        {Form::Legacy, "A [[mvdance:i1]] B", "A @图1 B", "reference_missing"},
        {Form::Catalog, "A [[mvdance:i1]] B", "A @图1 B ", "reference_missing"},
        {Form::Catalog, "[[mvdance:i1]][[mvdance:i1]] and [[mvdance:i2]]", "@图1@图1 and @图2", ""},
        {Form::Catalog, "[[mvdance:a1]] [[mvdance:v1]]", "@音频1 @视频1", ""},
        {Form::Legacy, "[[mvdance:a1]] [[mvdance:i2]]", "音频1 图2", ""},
        {Form::Catalog, "x [[mvdance:zz]]", "x [[mvdance:zz]]", "reference_missing"},
        {Form::Catalog, "x [[mvdance:I1]]", "x [[mvdance:I1]]", "reference_missing"},
        {Form::Catalog, "x [[mvdance:i1 ]]", "x [[mvdance:i1 ]]", "reference_missing"},
        {Form::Catalog, "x [[mvdance:", "", "reference_missing"},
        {Form::Catalog, "x [[mvdance:i1]", "", "reference_missing"},
        // The index check of the catalog and discovered forms.
        {Form::Catalog, "user typed @图3", "", "reference_out_of_range"},
        {Form::Catalog, "user typed ＠图3", "", "reference_out_of_range"},
        {Form::Catalog, "user typed @图2", "", ""},
        {Form::Catalog, "user typed 图3", "", ""},
        {Form::Catalog, "图3 at the start", "", ""},
        {Form::Catalog, "@图0", "", "reference_out_of_range"},
        {Form::Catalog, "@图00", "", "reference_out_of_range"},
        {Form::Catalog, "@图02", "", ""},
        {Form::Catalog, "@图 and @图片", "", ""},
        {Form::Catalog, "@图片3", "", "reference_out_of_range"},
        {Form::Catalog, "@图片2", "", ""},
        {Form::Catalog, "@音频2", "", "reference_out_of_range"},
        {Form::Catalog, "@视频2", "", "reference_out_of_range"},
        {Form::Catalog, "@图１", "", ""},
        {Form::Catalog, "@图18446744073709551616", "", "reference_out_of_range"},
        {Form::Catalog, "@图1:2", "", ""},
        {Form::Catalog, "@图3:2", "", "reference_out_of_range"},
        // The index check of the legacy form.
        {Form::Legacy, "图3 at the start", "", "reference_out_of_range"},
        {Form::Legacy, "图2 at the start", "", ""},
        {Form::Legacy, "构图1 and 构图9", "", ""},
        {Form::Legacy, "图1:2 图9:2 图9/2 图9：2", "", ""},
        {Form::Legacy, "图9:", "", "reference_out_of_range"},
        {Form::Legacy, "图9:x", "", "reference_out_of_range"},
        {Form::Legacy, "图9：", "", "reference_out_of_range"},
        {Form::Legacy, "视频9 图片9", "", ""},
        {Form::Legacy, "音频2", "", "reference_out_of_range"},
        {Form::Legacy, "音频2:5 音频2/5", "", ""},
        {Form::Legacy, "@图3", "", "reference_out_of_range"},
        {Form::Legacy, "图0", "", "reference_out_of_range"},
        {Form::Legacy, "图９", "", ""},
        {Form::Legacy, "图99999999999999999999", "", "reference_out_of_range"},
        {Form::Legacy, "fine 图1 then 图4", "", "reference_out_of_range"},
    };
    for (const Case& c : cases) {
        // With no marker to rewrite, equal texts pass the comparison, so the index check alone
        // decides those rows.
        const std::string sent = c.sent.empty() ? c.edit : c.sent;
        EXPECT_EQ(check(c.form, c.edit, sent), c.code)
            << (c.form == Form::Legacy ? "legacy: " : "catalog: ") << c.edit << " -> " << sent;
    }
}

TEST(PromptMarkers, VideosAreCheckedOnlyAgainstTheirCount) {
    // The request holds a video reference in both calls, yet only the count argument changes the
    // verdict: with 0 even @视频1 is out of range.
    MvdanceValidatedRequest request = request_of(Form::Catalog, "@视频1", "@视频1");
    EXPECT_EQ(validate_mvdance_prompt_references(request, 2, 1, 0).error().code, "reference_out_of_range");
    EXPECT_TRUE(validate_mvdance_prompt_references(request, 2, 1, 1));
}

TEST(PromptMarkers, RewriteNumbersEachKindInSnapshotOrder) {
    // The kind "gif" is neither image nor video and is numbered along with the audio, so e becomes
    // 音频2 after b.
    const std::vector<Reference> references{reference("a", "image"), reference("b", "audio"), reference("c", "video"),
                                            reference("d", "image"), reference("e", "gif")};
    // Numbers follow the reference list and not the text: d comes first in the prompt but is the
    // second image. The unknown x stays as it was written.
    EXPECT_EQ(rewrite_mvdance_prompt_markers(
                  "[[mvdance:d]][[mvdance:c]][[mvdance:b]][[mvdance:e]][[mvdance:a]][[mvdance:x]]", references, true),
              "@图2@视频1@音频1@音频2@图1[[mvdance:x]]");
    // A marker ends at the first "]]", so the second pair stays in the text. Passing false leaves
    // out the @.
    EXPECT_EQ(rewrite_mvdance_prompt_markers("[[mvdance:a]]]]", references, false), "图1]]");
}

}  // namespace
}  // namespace quorvane::video::mvdance::prompt_markers_test
