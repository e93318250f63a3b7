/*
 * Tests the chunked media import through the shell commands a window would send: begin, append,
 * finish and cancel. Each import moves from a declared size through chunks at consecutive offsets
 * to a finish that consumes it, and the tests check the answer codes together with the .tmp files
 * left on disk. Pending imports live in a registry shared by the whole process, so the fixture
 * checks that it is empty before a test and cancels what the test began afterwards. Derived
 * fixtures shorten the lifetime or hold ffprobe still, to reach expiry and calls that arrive while
 * a finish is running.
 */
#include "video/mvdance/media/media_import.hpp"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/resource.h>

#include "codec/value.hpp"
#include "media_files.hpp"
#include "support/fake_executable.hpp"
#include "task_store_fixture.hpp"
#include "tools/media_tool.hpp"

namespace quorvane::video::mvdance {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_util::media_sample;
using test_util::MediaSample;

// Wraps each command in a helper that returns either the answer's value or a plain error code, so
// a test can compare both with EXPECT_EQ. Success of append and cancel shows as null, of begin and
// finish as an object.
class MvdanceMediaImport : public ::testing::Test {
protected:
    // The lifetime is a constructor argument because the store fixture takes it when it is built,
    // before SetUp could change it.
    explicit MvdanceMediaImport(std::chrono::milliseconds import_lifetime = kMvdanceImportLifetime)
        : lifetime(import_lifetime) {}
    // An import left by an earlier test would use up one of the eight places and make the counts
    // here wrong.
    void SetUp() override { ASSERT_TRUE(no_import_pending()); }
    void TearDown() override {
        // Also covers imports that are already finished, refused or expired; the result is dropped
        // because cancelling those is expected to fail.
        for (const auto& [id, window] : begun) (void)cancel_mvdance_media_import_session(window, id);
    }

    // The registry is process-wide and takes eight at most: it holds none
    // when eight can begin (they are cancelled again).
    bool no_import_pending() {
        // Goes through call and not begin, so the probes never enter the begun list. With one
        // import still pending, seven probes succeed, the eighth gets an error string, and 7 is
        // not 8.
        std::vector<std::pair<std::string, std::string>> probes;
        for (int i = 0; i < 8; ++i) {
            const std::string window = "probe-" + std::to_string(i);
            const codec::Json answer =
                call("begin_mvdance_media_import",
                     {{"payload", {{"project_id", "p1"}, {"kind", "image"}, {"expected_size", 3}}}}, window);
            if (answer.is_object()) probes.emplace_back(answer["import_id"], window);
        }
        // The probes must give their places back before the return, or the check itself would fill
        // the registry.
        for (const auto& [id, window] : probes) (void)cancel_mvdance_media_import_session(window, id);
        return probes.size() == 8;
    }

    // The answer's value, or the error's code.
    codec::Json call(std::string command, const codec::Json& args, std::string window = "main") {
        // The arguments travel as JSON text, as they would from a window. A failed answer that is
        // an object is cut down to its code; one that is a bare value, such as a message string,
        // comes back whole.
        const shell::Answer answer = fixture.call(std::move(command), args.dump(), std::move(window));
        auto value = codec::parse_json(answer.json).value();
        if (answer.ok) return value;
        return value.is_object() ? value["code"] : value;
    }
    codec::Json begin(std::string_view kind, std::uint64_t size, std::string window = "main",
                      codec::Json extra = codec::Json::object()) {
        codec::Json payload{{"project_id", "p1"}, {"kind", kind}, {"expected_size", size}};
        // Keys in extra replace the defaults, so {"project_id", "../p1"} overrides p1, while a new
        // key such as file_name is added.
        payload.update(extra);
        codec::Json answer = call("begin_mvdance_media_import", {{"payload", payload}}, window);
        // A refused begin answers a string and has no id, so there is nothing to cancel later.
        if (answer.is_object()) begun.emplace_back(answer["import_id"], window);
        return answer;
    }
    codec::Json append(const std::string& id, std::uint64_t offset, std::string_view bytes,
                       std::string window = "main") {
        codec::Json array = codec::Json::array();
        // Read as unsigned char so that high bytes become 128 to 255. The first byte of a PNG,
        // 0x89, must go out as 137 and not as -119.
        for (unsigned char c : bytes) array.push_back(c);
        return call("append_mvdance_media_import", {{"importId", id}, {"offset", offset}, {"bytes", array}}, window);
    }
    codec::Json finish(const std::string& id, std::string window = "main") {
        return call("finish_mvdance_media_import", {{"importId", id}}, window);
    }
    codec::Json cancel(const std::string& id, std::string window = "main") {
        return call("cancel_mvdance_media_import", {{"importId", id}}, window);
    }
    std::vector<std::string> temporary_files() const {
        std::vector<std::string> names;
        const fs::path references = fixture.env.app_data() / "projects/p1/mvdance/references";
        // The folder may not exist yet, and iterating over a missing folder would throw. No folder
        // counts as no temporary files.
        if (!fs::exists(references)) return names;
        for (const auto& entry : fs::recursive_directory_iterator(references))
            if (entry.path().extension() == ".tmp") names.push_back(entry.path().filename().string());
        return names;
    }
    fs::path runtime() const { return fixture.env.app_data() / tools::kMediaRuntimeFolder; }

    // Must stay declared before fixture, whose initializer reads it; members are built in
    // declaration order.
    const std::chrono::milliseconds lifetime;
    test_util::TaskStoreFixture fixture{MvdanceImportOptions{.lifetime = lifetime}};
    // Pairs of import id and window, in that order; the cancel function takes them the other way
    // round.
    std::vector<std::pair<std::string, std::string>> begun;
};

TEST_F(MvdanceMediaImport, ChunksThenFinishGiveWhatPreparationGives) {
    const std::string png = test::read_file(media_sample(MediaSample::Png));
    const codec::Json begun_import = begin("image", png.size(), "main", {{"file_name", "shot.png"}});
    ASSERT_TRUE(begun_import.is_object()) << begun_import;
    const std::string id = begun_import["import_id"];
    EXPECT_EQ(id.size(), 36u);
    // Integer division can leave a remainder, which the last chunk carries because its substr runs
    // to the end: 100 bytes would go as 33, 33 and 34.
    const std::size_t third = png.size() / 3;
    EXPECT_TRUE(append(id, 0, png.substr(0, third)).is_null());
    EXPECT_TRUE(append(id, third, png.substr(third, third)).is_null());
    EXPECT_TRUE(append(id, 2 * third, png.substr(2 * third)).is_null());
    const codec::Json imported = finish(id);
    ASSERT_TRUE(imported.is_object()) << imported;

    // The same file handed over by path. Comparing the whole answers means the two ways in must
    // agree on each field, not just on the type.
    const codec::Json prepared =
        call("prepare_mvdance_media", {{"payload",
                                        {{"project_id", "p1"},
                                         {"kind", "image"},
                                         {"source_url", media_sample(MediaSample::Png).string()},
                                         {"file_name", "shot.png"}}}});
    EXPECT_EQ(imported, prepared);
    EXPECT_TRUE(temporary_files().empty());
    EXPECT_EQ(finish(id), "invalid_media_import");  // consumed
}

TEST_F(MvdanceMediaImport, BeginRefusals) {
    EXPECT_EQ(begin("image", 0), "media_empty");
    // 20 * 1024 * 1024 is 20,971,520, so this is one byte over the limit.
    EXPECT_EQ(begin("image", 20'971'521), "media_too_large");  // the rules without a model: 20 MiB
    EXPECT_EQ(begin("video", 10), "invalid_media_kind");
    EXPECT_EQ(begin("image", 10, "main", {{"project_id", "../p1"}}), "invalid_project_id");
    EXPECT_EQ(begin("image", 10, "main", {{"capability_version", "v"}}), "capabilities_unavailable");
    // The payload has a field that begin does not accept. It is refused with an argument message
    // and not with one of the codes above, hence the check on the start of the text.
    const codec::Json unknown =
        call("begin_mvdance_media_import",
             {{"payload", {{"project_id", "p1"}, {"kind", "image"}, {"expected_size", 1}, {"import_id", "x"}}}});
    ASSERT_TRUE(unknown.is_string());
    EXPECT_TRUE(unknown.get<std::string>().starts_with("invalid args `payload`")) << unknown;
    // None of the refused begins may have kept a place.
    EXPECT_TRUE(no_import_pending());
}

TEST_F(MvdanceMediaImport, ARefusedChunkEndsTheImport) {
    struct Row {
        std::uint64_t offset;
        std::string bytes;
    };
    // The declared size is 300,000, so the first row breaks only the chunk limit: 262,145 bytes
    // would still fit the import.
    const std::vector<Row> refused = {
        {0, std::string(262'145, 'x')},  // one byte over 256 KiB
        {0, ""},
        {1, "x"},                        // not where the last one ended
        {0, std::string(300'001, 'x')},  // beyond the declared size, and too long
    };
    for (const Row& row : refused) {
        // Each row needs a new import, since the refusal ends the old one. The follow-up chunk of
        // one byte at offset 0 would be a valid start if the import were still alive.
        const std::string id = begin("image", 300'000)["import_id"];
        EXPECT_EQ(append(id, row.offset, row.bytes), "invalid_media_chunk") << row.bytes.size();
        EXPECT_EQ(append(id, 0, "x"), "invalid_media_import");
    }
    // The same chunk twice, and a chunk past the declared end.
    const std::string id = begin("image", 4)["import_id"];
    // Two bytes move the expected offset to 2, so sending offset 0 again is refused even though
    // the bytes are the same.
    EXPECT_TRUE(append(id, 0, "aa").is_null());
    EXPECT_EQ(append(id, 0, "aa"), "invalid_media_chunk");
    const std::string other = begin("image", 4)["import_id"];
    EXPECT_TRUE(append(other, 0, "aaa").is_null());
    // The offset is right this time, but 3 + 2 is 5 and only 4 bytes were declared.
    EXPECT_EQ(append(other, 3, "aa"), "invalid_media_chunk");
    EXPECT_TRUE(no_import_pending());
    EXPECT_TRUE(temporary_files().empty());
}

TEST_F(MvdanceMediaImport, ImportsBelongToTheirWindow) {
    const std::string id = begin("image", 3, "workspace-1")["import_id"];
    // A foreign window gets the same answer as for an id that does not exist, and its attempts
    // must not end the import.
    EXPECT_EQ(append(id, 0, "abc", "main"), "invalid_media_import");
    EXPECT_EQ(finish(id, "main"), "invalid_media_import");
    EXPECT_EQ(cancel(id, "main"), "invalid_media_import");
    EXPECT_TRUE(append(id, 0, "ab", "workspace-1").is_null());  // untouched by the others
    // Two of three bytes have arrived. The early finish is refused and also consumes the import,
    // so the second one no longer finds it.
    EXPECT_EQ(finish(id, "workspace-1"), "incomplete_media_import");
    EXPECT_EQ(finish(id, "workspace-1"), "invalid_media_import");
    EXPECT_TRUE(temporary_files().empty());
}

TEST_F(MvdanceMediaImport, EightPendingAtMost) {
    std::vector<std::string> ids;
    // Eight different windows, which shows that the limit counts over the process and not per
    // window.
    for (int i = 0; i < 8; ++i) ids.push_back(begin("image", 3, "workspace-" + std::to_string(i))["import_id"]);
    EXPECT_EQ(begin("image", 3), "media_import_busy");
    EXPECT_TRUE(cancel(ids[0], "workspace-0").is_null());
    EXPECT_TRUE(begin("image", 3).is_object());
    // Seven of the first eight plus the one begun after the cancel. The busy refusal and the
    // cancelled import must have left no file.
    EXPECT_EQ(temporary_files().size(), 8u);
}

// Runs the same fixture with a lifetime of two seconds, so that expiry can be waited for.
class MvdanceMediaImportShortLived : public MvdanceMediaImport {
protected:
    // Long enough that the import is surely still there when the test first looks, on a loaded machine too.
    MvdanceMediaImportShortLived() : MvdanceMediaImport(2s) {}
};

TEST_F(MvdanceMediaImportShortLived, AnImportLeftAloneExpiresWithItsFile) {
    // Nothing is appended after begin, so no later call can extend or clean up the import. The
    // wait below polls the folder for at least 20 seconds, 1000 times 20 ms, before it gives up.
    const std::string id = begin("image", 3)["import_id"];
    EXPECT_EQ(temporary_files().size(), 1u);
    // No call touches the registry: the timer alone removes the import, and its file with it.
    for (int i = 0; i < 1000 && !temporary_files().empty(); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(temporary_files().empty());
    EXPECT_EQ(append(id, 0, "abc"), "invalid_media_import");
    EXPECT_TRUE(no_import_pending());
}

// A chunk the disk refuses (here the process's file size limit, as a full
// disk would) drops that import with its file and answers a storage failure;
// the other import is untouched and goes on. Run in a child, whose limit
// cannot touch the rest of this binary.
TEST_F(MvdanceMediaImport, AFailedWriteDropsOnlyThatImport) {
    // A plain fork would copy only the calling thread. This style starts the binary again and runs
    // the test from its beginning in the child, SetUp included.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // SIGXFSZ would kill the child, so it is ignored and the write returns an error instead. Only
    // the soft limit is lowered, which lets it be raised again, and that happens before any check
    // can need to write output. The kept file is found by its 3 bytes, as the other import is
    // still empty. The parent cannot see the child's failed expectations, so they are turned into
    // the exit code; _Exit runs no destructors, so the folder is removed by hand.
    EXPECT_EXIT(
        {
            const std::string kept = begin("image", 6)["import_id"];
            ASSERT_TRUE(append(kept, 0, "abc").is_null());
            const std::string failed = begin("image", 3)["import_id"];
            ASSERT_EQ(temporary_files().size(), 2u);
            fs::path kept_file;
            for (const auto& entry : fs::recursive_directory_iterator(fixture.env.app_data() / "projects/p1"))
                if (entry.path().extension() == ".tmp" && fs::file_size(entry.path()) == 3) kept_file = entry.path();
            ASSERT_FALSE(kept_file.empty());

            // Every write past the first byte now fails with EFBIG.
            ::signal(SIGXFSZ, SIG_IGN);
            rlimit limit{};
            ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
            const rlimit before = limit;
            limit.rlim_cur = 1;
            ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
            const codec::Json answer = append(failed, 0, "xyz");
            ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
            EXPECT_EQ(answer, "media_storage_failed");

            EXPECT_EQ(append(failed, 0, "xyz"), "invalid_media_import");
            EXPECT_EQ(temporary_files(), std::vector<std::string>{kept_file.filename().string()});
            EXPECT_TRUE(append(kept, 3, "def").is_null());
            EXPECT_EQ(test::read_file(kept_file), "abcdef");
            EXPECT_TRUE(cancel(kept).is_null());
            const bool passed = !::testing::Test::HasFailure();
            std::error_code ignored;
            fs::remove_all(fixture.env.root(), ignored);
            std::_Exit(passed ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_TRUE(no_import_pending());
}

// A fake ffprobe that answers an MP3 only once the test lets it.
class MvdanceMediaImportDuringProbe : public MvdanceMediaImport {
protected:
    // Leaves each test with a finish running on another thread and stuck in the fake ffprobe. The
    // script creates the started file, then loops until the release file appears. Its fixed
    // answer, not the bytes abc, is what makes the import an MP3.
    void SetUp() override {
        MvdanceMediaImport::SetUp();
        started = fixture.env.root() / "probe-started";
        release = fixture.env.root() / "probe-release";
        test::write_fake_executable(
            runtime(), "ffprobe",
            "touch '" + started.string() + "'; while [ ! -e '" + release.string() +
                "' ]; do sleep 0.02; done; printf '%s' "
                "'{\"streams\":[{\"codec_name\":\"mp3\",\"codec_type\":\"audio\",\"nb_read_frames\":\"3\"}],"
                "\"format\":{\"format_name\":\"mp3\"}}'");
        id = begin("audio", 3)["import_id"];
        ASSERT_TRUE(append(id, 0, "abc").is_null());
        // std::launch::async forces a separate thread. A deferred call would not run until get,
        // and the started file would never appear.
        running = std::async(std::launch::async, [this] { return finish(id); });
        // Waits about 5 seconds at least, 500 times 10 ms, for proof that the finish has reached
        // the probe.
        for (int i = 0; i < 500 && !fs::exists(started); ++i) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(fs::exists(started));
    }
    // The file must be written before get, which would otherwise wait on a script that is still
    // looping. Call it once per test, as get empties the future.
    codec::Json release_probe() {
        test::write_file(release, "");
        return running.get();
    }

    fs::path started, release;
    std::string id;
    // The destructor of a std::async future waits for its thread. Members of this class go before
    // those of the base, so the finish has ended before the store fixture is destroyed.
    std::future<codec::Json> running;
};

TEST_F(MvdanceMediaImportDuringProbe, ASecondFinishIsRefusedAtOnce) {
    // Asked while the probe is still held, so the answer cannot have waited for the first finish,
    // which then completes normally.
    EXPECT_EQ(finish(id), "invalid_media_import");
    const codec::Json done = release_probe();
    ASSERT_TRUE(done.is_object()) << done;
    EXPECT_EQ(done["mime_type"], "audio/mpeg");
    // No file name was given at begin, so the name is made from the content hash and the probed
    // extension.
    EXPECT_EQ(done["file_name"], done["sha256"].get<std::string>() + ".mp3");
    EXPECT_TRUE(temporary_files().empty());
}

TEST_F(MvdanceMediaImportDuringProbe, ACancelEndsTheRunningFinish) {
    EXPECT_TRUE(cancel(id).is_null());
    // The file has to be gone already, while the probe is still looping. The finish learns of the
    // cancel only when the probe answers.
    EXPECT_TRUE(temporary_files().empty());
    EXPECT_EQ(release_probe(), "invalid_media_import");
}

TEST_F(MvdanceMediaImportDuringProbe, AnAppendDuringTheFinishEndsTheImport) {
    // The offset is where the last chunk ended, but the three declared bytes are all in. The
    // refusal ends the import under the running finish, which must then not deliver a result.
    EXPECT_EQ(append(id, 3, "d"), "invalid_media_chunk");
    EXPECT_EQ(release_probe(), "invalid_media_import");
    EXPECT_TRUE(temporary_files().empty());
    EXPECT_TRUE(no_import_pending());
}

}  // namespace
}  // namespace quorvane::video::mvdance
