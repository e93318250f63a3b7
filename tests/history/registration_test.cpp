// Registering outputs through the command: stored forms, derived values, the
// keep and protect rules of a second registration, and concurrent writers.
#include "history/registration.hpp"

#include <fcntl.h>

#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "codec/codec.hpp"
#include "history/item.hpp"
#include "history/records_codec.hpp"
#include "history_fixture.hpp"

namespace quorvane::history::testing {
namespace {

using ::testing::ElementsAre;

// Writes the file and returns its path as text for a payload. The default content is five bytes
// long, which is the file size the tests expect.
std::string media_file(const std::filesystem::path& path, std::string_view bytes = "12345") {
    test::write_file(path, bytes);
    return path.string();
}

TEST_F(HistoryTest, FileUnderTheRootIsStoredAsAReferenceAndUpdatedThroughIt) {
    const std::string file = media_file(root() / "images/originals/a.png");
    const codec::Json first = record(output(file));
    // The answer carries the absolute path, while the row checked below holds the reference form,
    // so the stored path is converted on its way out.
    EXPECT_EQ(first["sourcePath"], file);
    EXPECT_EQ(first["fileSize"], 5);
    EXPECT_EQ(first["fileName"], "a.png");
    EXPECT_EQ(first["aspectRatio"], "1:1");
    // Without a usable generation time the registration's own time stands in for it.
    EXPECT_EQ(first["generatedAt"], first["indexedAt"]);
    // The snapshot built for a payload without one has its keys in sorted order, writes the absent
    // preview as null and, in the answer, shows the absolute path.
    EXPECT_EQ(first["snapshotJson"], R"({"mediaType":"image","previewPath":null,"projectId":"p1",)"
                                     R"("source":"generationOutputRecord","sourcePath":")" +
                                         file + "\"}");
    EXPECT_THAT(column("SELECT source_path FROM generation_history_items"),
                ElementsAre("sb://storage/images/originals/a.png"));

    // The same file is now named by its reference. Both spellings must lead to one row, so the id
    // and the first index time stay and the table still holds a single row.
    codec::Json again = output("sb://storage/images/originals/a.png", "p2", "video");
    again["fileName"] = " shown.png ";
    const codec::Json second = record(again);
    EXPECT_EQ(second["id"], first["id"]);
    EXPECT_EQ(second["indexedAt"], first["indexedAt"]);
    EXPECT_EQ(second["fileName"], "shown.png");
    EXPECT_EQ(second["projectId"], "p2");  // both default snapshots score 0: nothing is kept
    EXPECT_EQ(column("SELECT COUNT(*) FROM generation_history_items")[0], "1");
}

TEST_F(HistoryTest, PayloadValuesAreCheckedAndDerived) {
    // The ideographic space U+3000 is trimmed like an ordinary one, so this path is empty after
    // trimming and is refused.
    EXPECT_EQ(error("record_generation_output", {{"payload", output(" \u3000 ")}}),
              "Generation output source path is required");
    // A missing field fails while the arguments are decoded, before the path is looked at, and so
    // gives a different kind of message.
    EXPECT_EQ(error("record_generation_output", {{"payload", {{"projectId", "p"}}}}),
              "invalid args `payload` for command `record_generation_output`: missing field `projectName`");

    // The file is never written. Registration still succeeds, with size 0 and the registration
    // time as its created and modified times.
    const std::string missing = (env.root() / "out/clip.mp4").string();
    codec::Json payload = output(missing, " p1 ", " video ");
    // A negative generation time is not stored; the index time replaces it.
    payload["generatedAt"] = -5;
    // A blank preview path is trimmed to an empty string, which is not the same as the null of an
    // absent one.
    payload["previewPath"] = "  ";
    const codec::Json item = record(payload);
    EXPECT_EQ(item["fileSize"], 0);
    EXPECT_EQ(item["createdAt"], item["indexedAt"]);
    EXPECT_EQ(item["modifiedAt"], item["indexedAt"]);
    EXPECT_EQ(item["generatedAt"], item["indexedAt"]);
    EXPECT_EQ(item["fileName"], "clip.mp4");
    EXPECT_EQ(item["mediaType"], "video");
    // The aspect ratio follows the media type after trimming: " video " gives 16:9, an image 1:1.
    EXPECT_EQ(item["aspectRatio"], "16:9");
    EXPECT_EQ(item["projectId"], "p1");
    EXPECT_EQ(item["previewPath"], "");
    // The default snapshot keeps the project id as it was sent, spaces included, while the row's
    // own project id is trimmed.
    EXPECT_EQ(codec::parse_json(item["snapshotJson"].get<std::string>()).value()["projectId"], " p1 ");

    // Media types are matched by case, so "Video" is not taken as video and falls back to image,
    // ratio included.
    const codec::Json capital = record(output(media_file(env.root() / "x.png"), "p", "Video"));
    EXPECT_EQ(capital["mediaType"], "image");
    EXPECT_EQ(capital["aspectRatio"], "1:1");
    EXPECT_EQ(capital["fileSize"], 5);
}

TEST_F(HistoryTest, EmptySnapshotIsStoredThenPurgedByTheNextCommand) {
    codec::Json payload = output(media_file(root() / "a.png"));
    // An empty string counts as a snapshot that was given, so no default is built for it. It
    // contains no marker, which is why the row does not last.
    payload["snapshotJson"] = "";
    EXPECT_EQ(record(payload)["snapshotJson"], "");
    EXPECT_EQ(ok("get_generation_history_count"), 0);
    // The count command would answer 0 for an unmarked row that was merely ignored; reading the
    // table shows that the row was deleted.
    EXPECT_EQ(column("SELECT COUNT(*) FROM generation_history_items")[0], "0");
}

TEST_F(HistoryTest, ItemJsonLeavesOutOnlyAMissingGenerationTime) {
    GenerationHistoryItem item;
    item.id = "i";
    // Missing preview path, MIME type and duration are written as null, while a missing generation
    // time leaves out its key altogether.
    EXPECT_EQ(codec::to_text(item),
              R"({"id":"i","projectId":"","projectName":"","mediaType":"","sourcePath":"","previewPath":null,)"
              R"("fileName":"","fileSize":0,"mimeType":null,"durationMs":null,"aspectRatio":"","createdAt":0,)"
              R"("modifiedAt":0,"indexedAt":0,"snapshotJson":""})");
    item.generated_at = 7;
    // Once set, the generation time stands between indexedAt and snapshotJson.
    EXPECT_NE(codec::to_text(item).find(R"("indexedAt":0,"generatedAt":7,"snapshotJson")"), std::string::npos);
}

// What a registration records of the file: its size and times, or nothing
// but the registration's time for a file that cannot be looked at.
TEST(FileFactsOfAPath, SizeAndTimesOrNowWhenMissing) {
    test::TempDir dir;
    // A fixed time, in milliseconds, handed in by the caller, so a value taken from it can be told
    // from one read off the file.
    constexpr std::int64_t kNow = 1'700'000'000'000;
    const FileFacts missing = read_file_facts(dir / "missing.png", kNow);
    EXPECT_EQ(missing.size, 0);
    EXPECT_EQ(missing.created_at, kNow);
    EXPECT_EQ(missing.modified_at, kNow);

    const std::filesystem::path present = dir / "a.png";
    test::write_file(present, "12345");
    // The first entry leaves the access time alone, the second sets the modification time.
    // 1,600,000,000 seconds and 250,000,000 nanoseconds make 1,600,000,000,250 milliseconds, so
    // the fraction of a second must survive.
    const timespec times[2] = {{0, UTIME_OMIT}, {1'600'000'000, 250'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, present.c_str(), times, 0), 0);
    const FileFacts facts = read_file_facts(present, kNow);
    EXPECT_EQ(facts.size, 5);
    EXPECT_EQ(facts.modified_at, 1'600'000'000'250);
    // utimensat cannot set a creation time, so only a positive value can be expected here.
    EXPECT_GT(facts.created_at, 0);
}

TEST(SnapshotPaths, OnlyVideoViewerDocumentsAreRewritten) {
    const PathConversion convert = [](std::string_view v) {
        return v.starts_with("sb://storage/") ? "/root/" + std::string(v.substr(13)) : std::string(v);
    };
    // A document with a changed path is written anew, with sorted keys and no spaces. One without
    // a change comes back byte for byte, as the spaces after the commas show. videoViewerMetadata
    // must be an object: null, a string or no such key leaves the paths alone. Within a viewer
    // document only path fields are converted, so a prompt that looks like a reference stays. Text
    // that is not JSON passes through.
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {R"({"videoViewerMetadata":{"previewImageUrl":"sb://storage/p/a.png"}, "a":1})",
         R"({"a":1,"videoViewerMetadata":{"previewImageUrl":"/root/p/a.png"}})"},
        {R"({"sourcePath":"sb://storage/x.mp4","videoViewerMetadata":{"list":[{"imageUrl":"sb://storage/y"}]}})",
         R"({"sourcePath":"/root/x.mp4","videoViewerMetadata":{"list":[{"imageUrl":"/root/y"}]}})"},
        {R"({"videoViewerMetadata":{"prompt":"sb://storage/p"}, "a":1})",
         R"({"videoViewerMetadata":{"prompt":"sb://storage/p"}, "a":1})"},
        {R"({"b":1, "previewImageUrl":"sb://storage/p/a.png"})",
         R"({"b":1, "previewImageUrl":"sb://storage/p/a.png"})"},
        {R"({"videoViewerMetadata":null,"sourcePath":"sb://storage/a"})",
         R"({"videoViewerMetadata":null,"sourcePath":"sb://storage/a"})"},
        {R"({"videoViewerMetadata":"x","sourcePath":"sb://storage/a"})",
         R"({"videoViewerMetadata":"x","sourcePath":"sb://storage/a"})"},
        {"", ""},
        {"not json generationOutputRecord", "not json generationOutputRecord"},
    };
    for (const auto& c : cases) EXPECT_EQ(rewrite_snapshot_media_paths(c.in, convert), c.out) << c.in;
}

// Builds a viewer snapshot by pasting text. The version goes in without quotes, so "1.0" becomes a
// JSON number with a fraction, and extra lands inside videoViewerMetadata and must start with a
// comma.
std::string viewer(std::string_view version, std::string_view provider, std::string_view extra = "",
                   std::string_view source = "sb://storage/v.mp4") {
    return "{\"source\":\"canvasImageGeneration\",\"metadataSchemaVersion\":" + std::string(version) +
           ",\"sourcePath\":\"" + std::string(source) + "\",\"videoViewerMetadata\":{\"providerId\":\"" +
           std::string(provider) + "\",\"requestModel\":\"m\",\"prompt\":\"p\",\"generatedAt\":null" +
           std::string(extra) + "}}";
}

TEST(SnapshotScore, RanksVideoViewerDescriptions) {
    // Only the whole numbers 1 and 2 are accepted as versions, so 1.0 and 3 score 0, as does a
    // blank provider. A complete kling description scores 3. For mvdance the result depends on
    // version and trust: version 1 stays at 1 even when submitted, version 2 gives 1 without a
    // trust value, 2 for manual and 3 for submitted.
    const struct {
        std::string snapshot;
        int score;
    } cases[] = {
        {"not json", 0},
        {viewer("1", "kling"), 3},
        {viewer("1.0", "kling"), 0},
        {viewer("3", "kling"), 0},
        {viewer("1", "mvdance"), 1},
        {viewer("1", " "), 0},
        {viewer("1", "mvdance", ",\"requestTrust\":\"submitted\""), 1},
        {viewer("2", "mvdance"), 1},
        {viewer("2", "mvdance", ",\"requestTrust\":\"manual\""), 2},
        {viewer("2", "mvdance", ",\"requestTrust\":\"submitted\""), 3},
        {viewer("2", "kling", "", "/elsewhere/v.mp4"), 0},
        {R"({"metadataSchemaVersion":1,"videoViewerMetadata":{"providerId":"x","requestModel":"m","prompt":"p"}})", 0},
        {R"({"metadataSchemaVersion":1,"videoViewerMetadata":{"providerId":"x","requestModel":1,"prompt":"p",)"
         R"("generatedAt":5}})",
         0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(score_video_viewer_snapshot(c.snapshot, "sb://storage/v.mp4"), c.score) << c.snapshot;
}

TEST(SnapshotProtection, CompleteImageViewerRecordsOnly) {
    // The generation time is pasted in as raw JSON, so a caller passes null, a number or a string
    // with its own quotes.
    const auto image = [](std::string_view version, std::string_view type, std::string_view generated = "null") {
        return "{\"metadataSchemaVersion\":" + std::string(version) + ",\"viewerMetadata\":{\"sourceType\":\"" +
               std::string(type) + "\",\"providerId\":\"\",\"requestModel\":\"m\",\"prompt\":\"p\",\"generatedAt\":" +
               std::string(generated) + "}}";
    };
    // An empty provider id is accepted here, unlike in the video score, where a blank provider
    // gives 0.
    EXPECT_TRUE(is_protected_image_viewer_snapshot(image("1", "imageEdit")));
    EXPECT_TRUE(is_protected_image_viewer_snapshot(image("1", "multiAngleImage", "17")));
    EXPECT_FALSE(is_protected_image_viewer_snapshot(image("2", "imageEdit")));
    EXPECT_FALSE(is_protected_image_viewer_snapshot(image("1", "upload")));
    // The generation time may be null or a number; a string makes the record incomplete, whatever
    // the source type.
    EXPECT_FALSE(is_protected_image_viewer_snapshot(image("1", "batchImage", "\"now\"")));
}

// One file registered twice: which snapshot, project and time the row keeps.
TEST_F(HistoryTest, SecondRegistrationKeepsTheRicherDescription) {
    const std::string file = media_file(root() / "v.mp4");
    const std::string mv1 = viewer("1", "mvdance");
    const std::string other = viewer("1", "kling");
    // Carries a marker so that the row counts as history, and meets the rules for a protected
    // image record: version 1, a known source type and all viewer fields.
    const std::string image = R"({"marker":"canvasImageGeneration","metadataSchemaVersion":1,)"
                              R"("viewerMetadata":{"sourceType":"imageEdit",)"
                              R"("providerId":"x","requestModel":"m","prompt":"p","generatedAt":1}})";
    // With scores of 1 for mv1 and 3 for other, the first case replaces everything and the second
    // keeps the old row's values. On a tie of 3 to 3 the older description wins too. A protected
    // image record keeps just its snapshot: project, media type, duration and time come from the
    // second registration.
    const struct {
        std::string old_snapshot, new_snapshot;
        bool snapshot_kept, project_kept, time_changed;
    } cases[] = {
        {mv1, other, false, false, true},
        {other, mv1, true, true, false},
        {other, other, true, true, false},
        {image, other, true, false, true},
    };
    // Running a command first creates the table, so the DELETE in the first round has something to
    // work on.
    ASSERT_EQ(ok("get_generation_history_count"), 0);
    for (const auto& c : cases) {
        // Each round starts with an empty table, so its first registration inserts and its second
        // meets exactly that row.
        exec("DELETE FROM generation_history_items");
        codec::Json first = output(file, "old");
        first["snapshotJson"] = c.old_snapshot;
        first["generatedAt"] = 1000;
        // Only the first registration has a duration, so 5 in the answer means the old value was
        // kept and null means it was replaced.
        first["durationMs"] = 5;
        record(first);
        codec::Json second = output(file, "new", "video");
        second["snapshotJson"] = c.new_snapshot;
        second["generatedAt"] = 2000;
        const codec::Json item = record(second);
        // The answer is localised (sorted keys, absolute paths): compare the documents' provider.
        const auto provider = [](const std::string& snapshot) {
            // Only the image record has viewerMetadata, so that key tells it from the two video
            // documents, which differ by provider.
            const codec::Json document = codec::parse_json(snapshot).value();
            return document.contains("viewerMetadata")
                       ? std::string("image")
                       : document["videoViewerMetadata"]["providerId"].get<std::string>();
        };
        EXPECT_EQ(provider(item["snapshotJson"].get<std::string>()),
                  provider(c.snapshot_kept ? c.old_snapshot : c.new_snapshot))
            << c.old_snapshot;
        // In the third case both snapshots are alike, so the project, media type, duration and
        // time are what show which registration prevailed.
        EXPECT_EQ(item["projectId"], c.project_kept ? "old" : "new") << c.old_snapshot;
        EXPECT_EQ(item["mediaType"], c.project_kept ? "image" : "video") << c.old_snapshot;
        EXPECT_EQ(item["durationMs"], c.project_kept ? codec::Json(5) : codec::Json(nullptr)) << c.old_snapshot;
        EXPECT_EQ(item["generatedAt"], c.time_changed ? 2000 : 1000) << c.old_snapshot;
    }
}

// Several connections register the same files and files of their own at
// once: one row per path, numbers unique and growing in commit order.
TEST_F(HistoryTest, ConcurrentRegistrationsKeepOneRowPerPath) {
    constexpr int kThreads = 4;
    constexpr int kShared = 50;
    constexpr int kOwn = 50;
    // The shared files exist on disk before the threads start. The threads' own files are never
    // written and are registered as missing ones.
    for (int i = 0; i < kShared; ++i) media_file(root() / "shared" / (std::to_string(i) + ".png"));
    // Creates the table before the threads start, so they compete over rows and not over its
    // creation.
    ASSERT_EQ(ok("get_generation_history_count"), 0);
    add_project("p");
    std::vector<std::thread> threads;
    std::vector<std::string> failures(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kShared + kOwn; ++i) {
                // Even steps register shared file i / 2, odd ones a file of the thread's own: step
                // 6 is shared file 3, step 7 is own file 7. The 100 steps split into 50 and 50.
                const bool shared_file = i % 2 == 0;
                const std::string path =
                    shared_file ? (root() / "shared" / (std::to_string(i / 2) + ".png")).string()
                                : (root() / ("own" + std::to_string(t)) / (std::to_string(i) + ".png")).string();
                RecordGenerationOutputPayload payload{"p", "P", "image", path, {}, "", {}, {}, {}, {}, {}};
                auto item = record_generation_output(app, payload);
                if (!item && failures[t].empty()) failures[t] = item.error();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& failure : failures) EXPECT_EQ(failure, "");
    // 400 registrations leave 50 + 4 * 50 = 250 rows, since the shared files are inserted once and
    // then updated.
    EXPECT_EQ(column("SELECT COUNT(*) FROM generation_history_items")[0], std::to_string(kShared + kThreads * kOwn));
    EXPECT_EQ(column("SELECT COUNT(DISTINCT source_path) FROM generation_history_items")[0],
              column("SELECT COUNT(*) FROM generation_history_items")[0]);
    const auto seqs = column("SELECT registration_seq FROM generation_history_items ORDER BY rowid");
    std::set<std::string> unique(seqs.begin(), seqs.end());
    EXPECT_EQ(unique.size(), seqs.size());
    // Rowids and numbers are handed out by the same serialised inserts.
    std::int64_t last = 0;
    for (const auto& seq : seqs) {
        // Compared as numbers, because as text "10" would sort before "9". A repeated registration
        // must leave a row's number alone; a new one would put a high number on an early rowid and
        // break the rise.
        EXPECT_GT(std::stoll(seq), last);
        last = std::stoll(seq);
    }
}

}  // namespace
}  // namespace quorvane::history::testing
