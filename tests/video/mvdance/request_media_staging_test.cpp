/*
 * Tests the way from a frozen reference to an upload body. stage_mvdance_request_media compares
 * the request's data with the stored file, copy_mvdance_staged_reference makes a checked copy in a
 * private folder, and validate_mvdance_prepared_media or mvdance_upload_source turns the copy into
 * a readable source. The copy is handed on by move and takes its folder along. The tests therefore
 * note the folder's path early and check that it is gone once the body is read, dropped or
 * refused.
 */
#include "video/mvdance/media/request_media_staging.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.hpp"
#include "video/mvdance/media/reference_storage.hpp"

namespace quorvane::video::mvdance::request_media_staging_test {
namespace {

namespace fs = std::filesystem;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Filters by prefix because the project folder also holds the mvdance folder with the frozen
// files.
std::vector<std::string> staging_folders(const fs::path& parent) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(parent))
        if (entry.path().filename().string().starts_with(".mvdance-upload-"))
            names.push_back(entry.path().filename().string());
    return names;
}

class MvdanceRequestMediaStaging : public ::testing::Test {
protected:
    // Freezes the content through the real storage code, so path, digest and length agree with
    // each other. A failed ASSERT here keeps the test body from running.
    void SetUp() override {
        auto staged =
            stage_mvdance_reference_bytes_blocking(project(), MvdanceMediaKind::Image, 1'000'000, bytes_of(content));
        ASSERT_TRUE(staged);
        auto stored = std::move(*staged).store({"png", "image/png"}, "shot.png");
        ASSERT_TRUE(stored);
        frozen = *stored;
        // From here the reference describes the frozen file correctly, so a test can break one
        // field and know what caused the refusal.
        reference.kind = "image";
        reference.transport = "file";
        reference.source_url = frozen.source_url;
        reference.file_name = "shot.png";
        reference.mime_type = "image/png";
        reference.sha256 = frozen.sha256;
        reference.byte_length = frozen.byte_length;
    }
    fs::path project() const { return dir / "projects/p1"; }
    std::string code_of(const MvdanceResult<MvdanceStagedFile>& result) { return result ? "ok" : result.error().code; }

    test::TempDir dir;
    // 150,003 bytes do not fit into two chunks of 65,536, so reading takes at least three. The
    // different tail makes a lost or misplaced last chunk visible.
    const std::string content = std::string(150'000, 'p') + "end";
    PreparedMvdanceMedia frozen;
    Reference reference;
};

TEST_F(MvdanceRequestMediaStaging, StagingChecksTheReferenceAgainstTheFrozenFile) {
    const auto staged = stage_mvdance_request_media(reference, project());
    ASSERT_TRUE(staged);
    // Staging only checks: the path is the frozen file itself and not a copy.
    EXPECT_EQ(staged->path, fs::path(frozen.source_url));
    EXPECT_EQ(staged->kind, MvdanceMediaKind::Image);

    struct Row {
        std::function<void(Reference&)> change;
        std::string expected;
    };
    // Malformed data gives invalid_prepared_media, while a well-formed length that disagrees with
    // the file gives media_snapshot_conflict. Sixty-four g's have the right length but are not hex
    // digits. The missing file lies outside the references folder too, yet the failed read is what
    // gets reported.
    const std::vector<Row> rows = {
        {[](Reference& r) { r.sha256.reset(); }, "invalid_prepared_media"},
        {[](Reference& r) { r.source_url = "relative/a.png"; }, "invalid_prepared_media"},
        {[](Reference& r) { *r.sha256 = std::string(64, 'g'); }, "invalid_prepared_media"},
        // The stored name is lower case.
        {[](Reference& r) {
             for (char& c : *r.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         },
         "invalid_prepared_media"},
        {[](Reference& r) { r.file_name = "noextension"; }, "invalid_prepared_media"},
        {[](Reference& r) { r.file_name = "a/b.png"; }, "invalid_prepared_media"},
        {[](Reference& r) { r.mime_type = "  "; }, "invalid_prepared_media"},
        {[](Reference& r) { r.kind = "sound"; }, "invalid_media_kind"},
        {[](Reference& r) { r.kind = "video"; }, "media_read_failed"},  // no videos folder
        {[](Reference& r) { *r.byte_length += 1; }, "media_snapshot_conflict"},
        {[&](Reference& r) { r.source_url = (dir / "missing.png").string(); }, "media_read_failed"},
    };
    for (const Row& row : rows) {
        // A fresh copy for each row, so that changes do not add up.
        Reference changed = reference;
        row.change(changed);
        EXPECT_EQ(code_of(stage_mvdance_request_media(changed, project())), row.expected);
    }

    // Outside the references folder, directly or through a link inside it.
    const fs::path outside = dir / (frozen.sha256 + ".png");
    fs::copy_file(frozen.source_url, outside);
    Reference moved = reference;
    moved.source_url = outside.string();
    EXPECT_EQ(code_of(stage_mvdance_request_media(moved, project())), "invalid_prepared_media");
    fs::remove(frozen.source_url);
    // The path now lies inside the references folder but resolves outside it, so the check has to
    // follow the link before comparing folders.
    fs::create_symlink(outside, frozen.source_url);
    EXPECT_EQ(code_of(stage_mvdance_request_media(reference, project())), "invalid_prepared_media");
}

TEST_F(MvdanceRequestMediaStaging, TheCopyIsVerifiedTwiceAndStreamedThenRemoved) {
    auto copy = copy_mvdance_staged_reference(project(), frozen.source_url, frozen.sha256, frozen.byte_length, 1000);
    ASSERT_FALSE(copy);  // the limit is below the file's size
    EXPECT_EQ(copy.error().code, "media_snapshot_conflict");
    // A refused copy must take its staging folder with it.
    EXPECT_TRUE(staging_folders(project()).empty());

    copy = copy_mvdance_staged_reference(project(), frozen.source_url, frozen.sha256, frozen.byte_length, 1'000'000);
    ASSERT_TRUE(copy) << copy.error().code;
    const fs::path folder = copy->folder();
    EXPECT_EQ(copy->path(), folder / "original");
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    // Only the owner may enter the folder or list it.
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    auto part = validate_mvdance_prepared_media(std::move(*copy), {"png", "image/png"}, "image", "shot.png",
                                                "image/png", frozen.sha256 + ".png");
    ASSERT_TRUE(part);
    EXPECT_EQ(part->part.content_type, "image/png");
    // The full length is known before the first read.
    EXPECT_EQ(part->source->length, content.size());
    std::string streamed;
    for (;;) {
        auto chunk = part->source->read();
        ASSERT_TRUE(chunk);
        // An empty chunk marks the end of the body. The folder has to last through every chunk
        // that carries data, and the read that reports the end is the one that releases it.
        if (chunk->empty()) break;
        EXPECT_LE(chunk->size(), 65'536u);
        streamed += *chunk;
        EXPECT_TRUE(fs::exists(folder));
    }
    EXPECT_EQ(streamed, content);
    EXPECT_FALSE(fs::exists(folder));  // released at the end of the body, not when the part goes
}

TEST_F(MvdanceRequestMediaStaging, ABodyDroppedHalfReadLeavesNothing) {
    auto copy =
        copy_mvdance_staged_reference(project(), frozen.source_url, frozen.sha256, frozen.byte_length, 1'000'000);
    ASSERT_TRUE(copy);
    const fs::path folder = copy->folder();
    {
        // One read cannot finish the body, since a chunk holds at most 65,536 of the 150,003
        // bytes. The end of this block then destroys the source halfway, and cleaning up falls to
        // its destructor.
        auto source = mvdance_upload_source(std::move(*copy));
        ASSERT_TRUE(source->read());
        EXPECT_TRUE(fs::exists(folder));
    }
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(staging_folders(project()).empty());
}

TEST_F(MvdanceRequestMediaStaging, AFrozenFileChangedAfterFreezingIsACopyConflict) {
    std::string changed = content;
    changed[10] = 'x';  // same size, other bytes
    // Only the digest can tell this file from the frozen one, so the copy has to hash what it
    // reads.
    test::write_file(frozen.source_url, changed);
    auto copy =
        copy_mvdance_staged_reference(project(), frozen.source_url, frozen.sha256, frozen.byte_length, 1'000'000);
    ASSERT_FALSE(copy);
    EXPECT_EQ(copy.error().code, "media_snapshot_conflict");
    EXPECT_TRUE(staging_folders(project()).empty());

    // Four bytes longer but far below the limit, so the conflict comes from the recorded length or
    // digest.
    test::write_file(frozen.source_url, content + "more");
    EXPECT_EQ(copy_mvdance_staged_reference(project(), frozen.source_url, frozen.sha256, frozen.byte_length, 1'000'000)
                  .error()
                  .code,
              "media_snapshot_conflict");
    // The frozen file is still the altered one, yet the answer is media_read_failed: without a
    // parent folder the copy fails before the content is compared.
    EXPECT_EQ(copy_mvdance_staged_reference(dir / "no-such-parent", frozen.source_url, frozen.sha256,
                                            frozen.byte_length, 1'000'000)
                  .error()
                  .code,
              "media_read_failed");
    EXPECT_TRUE(staging_folders(project()).empty());
}

TEST_F(MvdanceRequestMediaStaging, TheUploadPartChecksNamesAgainstTheFormat) {
    auto copy =
        copy_mvdance_staged_reference(project(), frozen.source_url, frozen.sha256, frozen.byte_length, 1'000'000);
    ASSERT_TRUE(copy);
    // Kept now because the next call takes over the copy, even when it refuses.
    const fs::path folder = copy->folder();
    // The MIME type agrees with the format and only the .jpg extension does not, which is enough
    // for a mismatch. The refusal must also drop the copy it was given, or the folder would stay
    // behind.
    auto part = validate_mvdance_prepared_media(std::move(*copy), {"png", "image/png"}, "image", "shot.jpg",
                                                "image/png", std::nullopt);
    ASSERT_FALSE(part);
    EXPECT_EQ(part.error().code, "media_metadata_mismatch");
    EXPECT_FALSE(fs::exists(folder));
}

}  // namespace
}  // namespace quorvane::video::mvdance::request_media_staging_test
