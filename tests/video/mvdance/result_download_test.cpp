/*
 * Tests how a finished task's video is fetched, probed and given a poster, and how its files come
 * and go. The first tests take the steps one by one: reading the probe report, running the probe,
 * making the poster, releasing files, fetching and resuming a body. ResultDownloadTest then runs
 * the whole command against a stored task and a fake TLS server. Throughout, the folder's exact
 * contents are compared, since a failed try may leave nothing but a kept part and its validators.
 * The network policy and the service environment belong to the process, so the tests that change
 * them put them back.
 */
#include "video/mvdance/tasks/result_download.hpp"

#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "codec/codec.hpp"
#include "desktop/headless_shell.hpp"
#include "file/writer_temporary.hpp"
#include "image/codecs.hpp"
#include "media_files.hpp"
#include "net/network_policy.hpp"
#include "net/service_overrides.hpp"
#include "support/fake_executable.hpp"
#include "support/fake_http_server.hpp"
#include "support/service_overrides.hpp"
#include "support/temp_dir.hpp"
#include "task_store_fixture.hpp"
#include "tools/media_tool.hpp"
#include "video/mvdance/client/credential_fingerprint.hpp"
#include "video/mvdance/media/result_probe.hpp"
#include "video/mvdance/tasks/running_downloads.hpp"
#include "video/mvdance/tasks/task_rows.hpp"
#include "video/mvdance/tasks/task_submission.hpp"
#include "video/mvdance/tasks/task_transitions.hpp"

namespace quorvane::video::mvdance::result_download_test {
namespace {

namespace fs = std::filesystem;
using codec::Json;
using test::Reply;
using test_util::media_sample;
using test_util::MediaSample;
using namespace std::chrono_literals;

// Never contacted as such: ResultDownloadTest maps this address to its fake server through the
// service overrides.
constexpr std::string_view kSite = "https://mvdance.test";

// A file that cannot be opened reads as an empty string, so a comparison with expected bytes fails
// in the test instead of throwing.
std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A folder that does not exist gives an empty set, because the error_code overload returns an end
// iterator instead of throwing. Hidden names are included, which matters since temporaries and
// kept parts start with a dot.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(dir, ignored)) names.insert(entry.path().filename().string());
    return names;
}

TEST(ResultProbeReport, ReadingRules) {
    // Pastes the stream and format texts in unparsed, so an empty stream text gives an empty list
    // and spellings such as 1e3 or 1280.0 reach the parser as written.
    const auto report = [](std::string stream, std::string format) {
        return R"({"streams":[)" + stream + R"(],"format":)" + format + "}";
    };
    const std::string video = R"({"codec_type":"video","width":1280,"height":720})";
    const std::string mp4 = R"({"duration":"5.041000","format_name":"mov,mp4,m4a,3gp,3g2,mj2"})";
    struct Case {
        std::string name;
        std::string output;
        std::optional<double> duration;  // nothing: refused
    };
    // The format name is a comma-separated list in which one item must be exactly "mp4": another
    // case or a blank after the comma is refused. The duration may be text or a number but must be
    // finite and above zero, down to the smallest subnormal. Width and height must be written as
    // integers from 1 to 4,294,967,295, the largest 32-bit value.
    const std::vector<Case> cases = {
        {"mp4", report(video, mp4), 5.041},
        {"number duration", report(video, R"({"duration":3,"format_name":"mp4"})"), 3.0},
        {"subnormal", report(video, R"({"duration":"4.9e-324","format_name":"mp4"})"), 4.9e-324},
        {"webm", report(video, R"({"duration":"2","format_name":"matroska,webm"})"), std::nullopt},
        {"case", report(video, R"({"duration":"2","format_name":"MP4"})"), std::nullopt},
        {"blank item", report(video, R"({"duration":"2","format_name":"mov, mp4"})"), std::nullopt},
        {"no streams", report("", mp4), std::nullopt},
        {"audio", report(R"({"codec_type":"audio","width":1,"height":1})", mp4), std::nullopt},
        {"fraction", report(R"({"codec_type":"video","width":1280.0,"height":720})", mp4), std::nullopt},
        {"string width", report(R"({"codec_type":"video","width":"1280","height":720})", mp4), std::nullopt},
        {"exponent", report(R"({"codec_type":"video","width":1e3,"height":720})", mp4), std::nullopt},
        {"zero", report(R"({"codec_type":"video","width":0,"height":720})", mp4), std::nullopt},
        {"negative", report(R"({"codec_type":"video","width":-5,"height":720})", mp4), std::nullopt},
        {"too wide", report(R"({"codec_type":"video","width":4294967296,"height":720})", mp4), std::nullopt},
        {"largest", report(R"({"codec_type":"video","width":4294967295,"height":1})", mp4), 5.041},
        {"N/A", report(video, R"({"duration":"N/A","format_name":"mp4"})"), std::nullopt},
        {"0", report(video, R"({"duration":"0","format_name":"mp4"})"), std::nullopt},
        {"-1", report(video, R"({"duration":"-1","format_name":"mp4"})"), std::nullopt},
        {"inf", report(video, R"({"duration":"inf","format_name":"mp4"})"), std::nullopt},
        {"nan", report(video, R"({"duration":"nan","format_name":"mp4"})"), std::nullopt},
        {"blank", report(video, R"({"duration":" 2","format_name":"mp4"})"), std::nullopt},
        {"trailing", report(video, mp4) + " x", std::nullopt},
        {"not json", "nope", std::nullopt},
    };
    for (const auto& row : cases) {
        const auto probe = parse_mvdance_result_probe(row.output);
        // Has to be an ASSERT: the next lines read row.duration, which is empty for the rows that
        // expect a refusal.
        ASSERT_EQ(probe.has_value(), row.duration.has_value()) << row.name;
        if (probe) {
            EXPECT_EQ(probe->duration, *row.duration) << row.name;
        } else {
            EXPECT_EQ(probe.error().code, "video_probe_failed") << row.name;
        }
    }
    const auto hd = parse_mvdance_result_probe(report(video, mp4));
    ASSERT_TRUE(hd);
    EXPECT_EQ(hd->width, 1280u);
    EXPECT_EQ(hd->height, 720u);
}

// A probe passes only if it ends in time with exit code 0, writes nothing to stderr and stays
// within 65,536 bytes of output. At the cap it still passes, while 70,000 bytes fail. What the
// output says does not matter at this stage, so zero bytes are accepted.
TEST(ResultProbeRunner, AnythingButACleanExitFails) {
    test::TempDir dir;
    struct Case {
        const char* name;
        const char* body;
        bool passes;
    };
    const std::vector<Case> cases = {
        {"clean", "printf '{}'", true},
        {"stderr with exit 0", "echo warning >&2; exit 0", false},
        {"exit 1", "exit 1", false},
        {"flood", "head -c 70000 /dev/zero", false},
        {"exactly the cap", "head -c 65536 /dev/zero", true},
        {"hang", "exec sleep 30", false},
    };
    for (const auto& row : cases) {
        const auto tool = test::write_fake_executable(dir.path(), row.name[0] == 'h' ? "hang" : "tool", row.body);
        const auto started = std::chrono::steady_clock::now();
        // The "hang" tool sleeps for 30 seconds, so finishing within 10 shows that the 500 ms
        // limit ended the run. Its "exec" replaces the shell with sleep, so there is no child
        // process left holding the output open.
        const auto output = run_mvdance_result_probe({tool, {}}, 500ms);
        EXPECT_EQ(output.has_value(), row.passes) << row.name;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << row.name;
        if (!output) {
            EXPECT_EQ(output.error().code, "video_probe_failed") << row.name;
        }
    }
}

class ResultPosterTest : public ::testing::Test {
protected:
    // The order of these members matters: app refers to shell, so shell is built before it and
    // destroyed after it, and the isolated environment outlasts both.
    test::IsolatedEnvironment env;
    desktop::HeadlessShell shell;
    shell::AppHandle app{shell};
};

TEST_F(ResultPosterTest, PosterOfARealVideoUnderAPercentFolder) {
    // image2 would read "%d" in the name as a frame-number pattern.
    const fs::path dir = env.root() / "100%d" / "results";
    fs::create_directories(dir);
    fs::copy_file(media_sample(MediaSample::ResultMp4), dir / ".x.video.tmp");
    const auto probe = probe_mvdance_result_and_poster(app, dir / ".x.video.tmp", dir / ".x.cover.tmp.png");
    ASSERT_TRUE(probe) << probe.error().code;
    EXPECT_EQ(probe->width, 1280u);
    EXPECT_EQ(probe->height, 720u);
    EXPECT_NEAR(probe->duration, 2.0, 0.05);
    const std::string png = read_bytes(dir / ".x.cover.tmp.png");
    const auto header = image::probe_image(std::span(reinterpret_cast<const std::uint8_t*>(png.data()), png.size()));
    ASSERT_TRUE(header);
    // The 1280 x 720 frame is scaled by 0.4 to a width of 512, and 720 x 0.4 gives the height of
    // 288.
    EXPECT_EQ(header->width, 512u);
    EXPECT_EQ(header->height, 288u);
    EXPECT_EQ(names_in(dir), (std::set<std::string>{".x.video.tmp", ".x.cover.tmp.png"}));
    // This is where a frame-number pattern would have led: "100%d" with the number 1 in it reads
    // "1001".
    EXPECT_FALSE(fs::exists(env.root() / "1001"));
}

// In each refusal the poster path must end as it began: absent where nothing was there, and
// unchanged where a file already held the name.
TEST_F(ResultPosterTest, RefusedVideosAndMissingTools) {
    const fs::path dir = env.root() / "r";
    fs::create_directories(dir);
    fs::copy_file(media_sample(MediaSample::Webm), dir / "w.tmp");
    fs::copy_file(media_sample(MediaSample::ResultMp4), dir / "good.tmp");
    EXPECT_FALSE(probe_mvdance_result_and_poster(app, dir / "w.tmp", dir / "w.png"));
    EXPECT_FALSE(fs::exists(dir / "w.png"));
    // A poster name already taken is refused by "-n", never overwritten.
    std::ofstream(dir / "taken.png") << "mine";
    EXPECT_FALSE(probe_mvdance_result_and_poster(app, dir / "good.tmp", dir / "taken.png"));
    EXPECT_EQ(read_bytes(dir / "taken.png"), "mine");

    // ffprobe present and working, ffmpeg nowhere: nothing runs.
    test::TempDir empty_path;
    // Must be resolved before PATH is emptied below, since the fake tool passes its calls on to
    // this real one.
    const auto ffprobe = fs::path(*tools::resolve_media_tool_binary(app, "ffprobe"));
    test::RecordingExecutable fake(env.app_data() / tools::kMediaRuntimeFolder, "ffprobe",
                                   "exec " + ffprobe.string() + " \"$@\"");
    // PATH now points at an empty folder, so ffmpeg cannot be found there, while ffprobe still
    // sits in the app's own media folder.
    env.env().set("PATH", empty_path.path().string());
    EXPECT_FALSE(probe_mvdance_result_and_poster(app, dir / "good.tmp", dir / "good.png"));
    EXPECT_TRUE(fake.calls().empty());
    EXPECT_FALSE(fs::exists(dir / "good.png"));
}

// MvdanceResultFiles owns the two temporaries and the final files they become until keep is
// called. The rows stop at different steps, and leaving the scope has to remove whatever exists by
// then, under its temporary or its final name.
TEST(ResultFilesRelease, LeavesAllOrNothing) {
    enum class Stop { BeforeVideoMove, AfterVideoMove, AfterPosterMove, Kept };
    struct Case {
        Stop stop;
        std::set<std::string> left;
    };
    const std::vector<Case> cases = {
        {Stop::BeforeVideoMove, {}},
        {Stop::AfterVideoMove, {}},
        {Stop::AfterPosterMove, {}},  // the final save failed
        {Stop::Kept, {"mvdance-id.mp4", "mvdance-id.png"}},
    };
    for (const auto& row : cases) {
        test::TempDir dir;
        // A file the object did not create; it must survive in each row, so the clean-up may not
        // sweep the folder.
        std::ofstream(dir.path() / "other.mp4") << "not ours";
        {
            MvdanceResultFiles files(dir.path(), "id");
            std::ofstream(files.temporary_video()) << "v";
            std::ofstream(files.temporary_poster()) << "p";
            if (row.stop != Stop::BeforeVideoMove) {
                ASSERT_TRUE(files.move_video());
            }
            if (row.stop == Stop::AfterPosterMove || row.stop == Stop::Kept) {
                ASSERT_TRUE(files.move_poster());
            }
            // Without this call even a finished pair is removed, which is how a failed save of the
            // task takes its files back.
            if (row.stop == Stop::Kept) files.keep();
        }
        auto expected = row.left;
        expected.insert("other.mp4");
        EXPECT_EQ(names_in(dir.path()), expected) << static_cast<int>(row.stop);
    }
    // A rename that fails leaves nothing behind either.
    test::TempDir dir;
    {
        // No temporary poster is written, so moving it fails after the video already has its final
        // name. The video must go as well, or a result without a poster would stay behind.
        MvdanceResultFiles files(dir.path(), "id");
        std::ofstream(files.temporary_video()) << "v";
        ASSERT_TRUE(files.move_video());
        EXPECT_EQ(files.move_poster().error().code, "download_failed");
    }
    EXPECT_TRUE(names_in(dir.path()).empty());
}

// The declared length is judged before the body is read: up to 2 GiB the
// body is streamed (here it then stalls, or ends short), above it or at 0
// nothing is read. A failed fetch leaves neither the file nor a temporary.
TEST(ResultContentFetch, DeclaredLengthLimit) {
    struct Case {
        std::string declared;
        Reply reply;
        std::optional<std::string> error;  // the code; none: fetched
    };
    // 2,147,483,648 is exactly 2 x 1024^3 and is still accepted. The first and third rows send the
    // same stalling body, so the change from a time-out to a plain failure comes from the one
    // extra byte in the declared length.
    const std::vector<Case> cases = {
        // Only a body being read can time out.
        {"2147483648", Reply::bytes("abc", "video/mp4").stall_after(3), "download_timeout"},
        {"2147483648", Reply::bytes("abc", "video/mp4").drop_after(3), "download_failed"},
        {"2147483649", Reply::bytes("abc", "video/mp4").stall_after(3), "download_failed"},
        {"0", Reply::bytes("", "video/mp4"), "download_failed"},
        {"3", Reply::bytes("abc", "video/mp4"), std::nullopt},
    };
    // The policy is shared by the whole process. Direct mode takes the requests straight to the
    // local fake server, and the default is put back at the end of the test.
    ASSERT_TRUE(net::store_runtime_network_policy({net::NetworkMode::Direct, net::AiRequestMode::Direct, ""}));
    net::HttpClientSettings settings;
    // Long enough for the answers that end to arrive whole on a loaded machine.
    settings.total_timeout = std::chrono::seconds(2);
    const auto client = net::build_policy_http_client(net::NetworkTrafficClass::Ai, settings);
    ASSERT_TRUE(client) << client.error();
    for (const auto& row : cases) {
        SCOPED_TRACE(row.declared + " " + row.error.value_or("fetched"));
        test::FakeHttpServer server;
        // A copy, because with_header changes the reply it is called on and the rows are const.
        Reply reply = row.reply;
        server.on("GET", "/v1/videos/t-1/content",
                  reply.with_header("Content-Length", row.declared).with_header("x-oneapi-request-id", "req-1"));
        test::TempDir dir;
        const fs::path destination = dir.path() / ".id.video.tmp";
        std::optional<std::string> request_id;
        const auto fetched = fetch_mvdance_result_content(
            *client, *net::WebUrl::parse(server.url("/v1/videos/t-1/content")), "k", destination, request_id);
        EXPECT_EQ(fetched.has_value(), !row.error);
        if (fetched) {
            EXPECT_EQ(read_bytes(destination), "abc");
            EXPECT_EQ(request_id, "req-1");
            EXPECT_EQ(names_in(dir.path()), std::set<std::string>{".id.video.tmp"});
        } else {
            EXPECT_EQ(fetched.error().code, row.error);
            // The server sends the id header in each row, but a fetch that fails over its body or
            // its length does not hand it on.
            EXPECT_EQ(request_id, std::nullopt);
            EXPECT_TRUE(names_in(dir.path()).empty());
        }
        EXPECT_EQ(server.request_count(), 1u);
    }
    EXPECT_TRUE(net::store_runtime_network_policy({}));
}

// Bodies long enough that the file is synced while it is still arriving: the
// file holds the body exactly, and one cut short is refused all the same.
TEST(ResultContentFetch, LongBodiesAreStoredWholeOrRefused) {
    std::string body(40u << 20, '\0');
    // Marks the start of each 4,096-byte block with its block number cut to one byte, so a lost or
    // misplaced block shows up in the comparison. The marks repeat after 256 blocks, that is after
    // 1 MiB.
    for (std::size_t i = 0; i < body.size(); i += 4096) body[i] = static_cast<char>(i >> 12);
    ASSERT_TRUE(net::store_runtime_network_policy({net::NetworkMode::Direct, net::AiRequestMode::Direct, ""}));
    const auto client = net::build_policy_http_client(net::NetworkTrafficClass::Ai, {});
    ASSERT_TRUE(client) << client.error();
    for (const bool cut_short : {false, true}) {
        SCOPED_TRACE(cut_short);
        test::FakeHttpServer server;
        Reply reply = Reply::bytes(body, "video/mp4");
        // Cuts the 40 MiB body one byte past its middle, at 20,971,521 bytes, so a good deal is
        // already on disk when the connection drops.
        if (cut_short) reply.drop_after(body.size() / 2 + 1);
        server.on("GET", "/v1/videos/t-1/content", reply);
        test::TempDir dir;
        const fs::path destination = dir.path() / ".id.video.tmp";
        std::optional<std::string> request_id;
        const auto fetched = fetch_mvdance_result_content(
            *client, *net::WebUrl::parse(server.url("/v1/videos/t-1/content")), "k", destination, request_id);
        ASSERT_EQ(fetched.has_value(), !cut_short);
        if (cut_short) {
            EXPECT_EQ(fetched.error().code, "download_failed");
            EXPECT_TRUE(names_in(dir.path()).empty());
        } else {
            // Compared inside EXPECT_TRUE, so a mismatch does not print 40 MiB of bytes.
            EXPECT_TRUE(read_bytes(destination) == body);
        }
    }
    EXPECT_TRUE(net::store_runtime_network_policy({}));
}

// A result fetched over a client with no overall time-out, as the download
// builds it, with a short idle limit.
class ResultResumeTest : public ::testing::Test {
protected:
    // Registers a single handler that passes each request to whatever answer is set at the time,
    // so a test can change the server's behaviour between two tries.
    ResultResumeTest() {
        EXPECT_TRUE(net::store_runtime_network_policy({net::NetworkMode::Direct, net::AiRequestMode::Direct, ""}));
        body.resize(3u << 20);
        // Gives the body a pattern in which a wrong offset shows. The byte depends on i modulo
        // 8,192, so a shift by a multiple of that would look alike byte for byte, but the whole
        // strings are compared and their lengths would then differ.
        for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 7919) >> 5);
        server.on("GET", "/v1/videos/t-1/content", [this](const test::RecordedRequest& request) {
            // Requests are answered on the server's side while the test may be replacing the
            // answer, so both go through this mutex. It is held while the answer runs, so an
            // answer must not call answer_with itself.
            std::lock_guard lock(answer_mutex);
            return answer(request);
        });
    }
    void answer_with(test::FakeHttpServer::Handler handler) {
        std::lock_guard lock(answer_mutex);
        answer = std::move(handler);
    }
    // The closure keeps the reply and returns a copy for each request, so the same answer can be
    // given more than once.
    void answer_with(Reply reply) {
        answer_with([reply = std::move(reply)](const test::RecordedRequest&) { return reply; });
    }
    ~ResultResumeTest() override { EXPECT_TRUE(net::store_runtime_network_policy({})); }

    // One try. The client is new each time, while the destination and the kept part are the same
    // for the whole test, so what one call leaves on disk is all that the next one has to resume
    // from.
    MvdanceResult<void> fetch(std::chrono::milliseconds idle = 2s) {
        const auto client = net::build_policy_http_client(net::NetworkTrafficClass::Ai, {});
        EXPECT_TRUE(client) << client.error();
        ResultFetchOptions options;
        options.kept_part = part;
        options.idle_limit = idle;
        std::optional<std::string> request_id;
        return fetch_mvdance_result_content(*client, *net::WebUrl::parse(server.url("/v1/videos/t-1/content")), "k",
                                            destination, request_id, options);
    }
    // The part of a cut first try and its validators, and nothing else.
    void expect_kept(std::size_t bytes) {
        // The destination's temporary must be gone too: the bytes that arrived live on under the
        // part's name, with the validators in a ".json" file beside it.
        EXPECT_EQ(names_in(dir.path()),
                  (std::set<std::string>{part.filename().string(), part.filename().string() + ".json"}));
        EXPECT_TRUE(read_bytes(part) == body.substr(0, bytes));
    }
    void expect_whole() {
        // The set has a single name, so this also proves that the part and its validators were
        // removed once the body was whole.
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{destination.filename().string()});
        EXPECT_TRUE(read_bytes(destination) == body);
    }

    std::string body;
    std::mutex answer_mutex;
    test::FakeHttpServer::Handler answer;
    // Declared after the body, the mutex and the answer, so it is destroyed before them and no
    // late request can reach a handler that is gone.
    test::FakeHttpServer server;
    test::TempDir dir;
    fs::path destination = dir.path() / ".id.video.tmp";
    // The slashes and dots in this id are deliberate: the name built from it must still lie
    // directly in the folder.
    fs::path part = mvdance_kept_result_part(dir.path(), "a/../1");
};

TEST_F(ResultResumeTest, ASteadyBodyIsNeverCutOnlyASilentOne) {
    EXPECT_EQ(part.parent_path(), dir.path()) << "an attempt id names no other folder";
    // Twelve pieces 400 ms apart: far longer in all than the idle limit.
    const std::size_t step = body.size() / 12;
    Reply steady = Reply::bytes("", "video/mp4").with_header("Content-Length", std::to_string(body.size()));
    for (std::size_t at = 0; at < body.size(); at += step) steady.then(400ms, body.substr(at, step));
    answer_with(steady);
    ASSERT_TRUE(fetch(1500ms));
    expect_whole();

    // Here 1,000 bytes arrive and then nothing, so the idle limit of 500 ms has to end the try.
    answer_with(Reply::bytes(body, "video/mp4").stall_after(1000));
    auto silent = fetch(500ms);
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().code, "download_timeout");
}

TEST_F(ResultResumeTest, ANewTryAsksForTheRestAndAppendsIt) {
    const std::size_t cut = body.size() / 3;
    answer_with(Reply::bytes(body, "video/mp4").with_header("ETag", "\"v1\"").drop_after(cut));
    ASSERT_FALSE(fetch());
    expect_kept(cut);

    answer_with([&](const test::RecordedRequest& request) {
        // The cut falls at 1,048,576 bytes, so the second try asks for "bytes=1048576-". If-Range
        // carries the tag saved with the part, so a server that honours it sends the whole body
        // when the content has changed.
        EXPECT_EQ(request.header("Range"), "bytes=" + std::to_string(cut) + "-");
        EXPECT_EQ(request.header("If-Range"), "\"v1\"");
        // The answer names the range it really holds, "bytes 1048576-3145727/3145728". The last
        // position is one less than the size because positions count from zero.
        return Reply::bytes(body.substr(cut), "video/mp4", 206)
            .with_header("ETag", "\"v1\"")
            .with_header("Content-Range", "bytes " + std::to_string(cut) + "-" + std::to_string(body.size() - 1) + "/" +
                                              std::to_string(body.size()));
    });
    ASSERT_TRUE(fetch());
    expect_whole();
    EXPECT_EQ(server.request_count(), 2u);
}

// Answers that are not the rest of the kept bytes: the file is the whole
// body all the same, from a fresh start.
TEST_F(ResultResumeTest, AnAnswerThatIsNotTheRestStartsOver) {
    const std::size_t cut = body.size() / 2;
    const std::string total = std::to_string(body.size());
    const auto range = [&](std::string value) {
        return Reply::bytes(body.substr(cut), "video/mp4", 206).with_header("Content-Range", std::move(value));
    };
    struct Case {
        std::string name;
        Reply answer;
        // Counts the cut first try as well: 2 means that the ranged request already brought the
        // whole body, 3 that its answer was dropped and a plain request followed.
        std::size_t requests;
    };
    // A plain 200 to a ranged request is simply taken as the whole body. A 416, or a 206 whose
    // range is missing, starts elsewhere or names another total, cannot be joined to the kept
    // bytes and costs one more request.
    const std::vector<Case> cases = {
        {"range ignored", Reply::bytes(body, "video/mp4"), 2},
        {"not satisfiable", Reply::empty(416).with_header("Content-Range", "bytes */" + total), 3},
        {"other start", range("bytes 1-" + std::to_string(body.size() - 1) + "/" + total), 3},
        {"other total", range("bytes " + std::to_string(cut) + "-" + total + "/" + std::to_string(body.size() + 1)), 3},
        {"no range", range(""), 3},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        answer_with(Reply::bytes(body, "video/mp4").drop_after(cut));
        ASSERT_FALSE(fetch());
        expect_kept(cut);
        const std::size_t before = server.request_count();
        // The kept try's answer, then the whole body to a request without a range.
        answer_with([&, first = true](const test::RecordedRequest& request) mutable {
            const bool asked_rest = request.header("Range").has_value();
            EXPECT_EQ(asked_rest, first);
            first = false;
            return asked_rest ? row.answer : Reply::bytes(body, "video/mp4");
        });
        const auto fetched = fetch();
        ASSERT_TRUE(fetched) << fetched.error().code;
        expect_whole();
        EXPECT_EQ(server.request_count() - before + 1, row.requests);
        // Clears the folder for the next row, whose expect_kept compares the complete list of
        // names.
        fs::remove(destination);
    }
}

// A try answered with an error (a CDN's passing 503, a refusal) is no
// content at all: the kept bytes stay for the next try, which appends.
TEST_F(ResultResumeTest, AnErrorAnswerKeepsTheKeptBytes) {
    const std::size_t cut = body.size() / 3;
    answer_with(Reply::bytes(body, "video/mp4").with_header("ETag", "\"v1\"").drop_after(cut));
    ASSERT_FALSE(fetch());
    expect_kept(cut);
    // None of these answers may touch the part: its bytes are compared after each one, so a "busy"
    // body that was appended or that replaced it would show. The HTTP status is handed on in the
    // error.
    for (const int status : {503, 500, 429, 403, 404}) {
        SCOPED_TRACE(status);
        answer_with(Reply::text("busy", status));
        const auto failed = fetch();
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().status, status);
        expect_kept(cut);
    }
    // Still asks from the original cut after five failed tries, and the body comes out whole.
    answer_with([&](const test::RecordedRequest& request) {
        EXPECT_EQ(request.header("Range"), "bytes=" + std::to_string(cut) + "-");
        return Reply::bytes(body.substr(cut), "video/mp4", 206)
            .with_header("ETag", "\"v1\"")
            .with_header("Content-Range", "bytes " + std::to_string(cut) + "-" + std::to_string(body.size() - 1) + "/" +
                                              std::to_string(body.size()));
    });
    ASSERT_TRUE(fetch());
    expect_whole();
}

// A service that ignores If-Range answers the rest of a changed content with
// a right Content-Range: only the same validator lets it be appended, else
// the file is the new content whole, never the old head with the new tail.
TEST_F(ResultResumeTest, TheRestOfAnotherContentIsNeverAppended) {
    const std::size_t cut = body.size() / 3;
    std::string changed = body;
    // Flipping all bits makes each byte differ from the old one at the same position, so a file
    // mixed from both contents matches neither.
    for (char& byte : changed) byte = static_cast<char>(~byte);
    const std::string range =
        "bytes " + std::to_string(cut) + "-" + std::to_string(body.size() - 1) + "/" + std::to_string(body.size());
    struct Case {
        std::string name;
        // Headers sent with the cut first answer, and so the ones saved beside the part;
        // rest_validators are those on the later 206.
        std::vector<std::pair<std::string, std::string>> kept_validators;
        std::vector<std::pair<std::string, std::string>> rest_validators;
        bool appends;
    };
    const std::string date = "Tue, 15 Nov 1994 08:12:31 GMT";
    // An entity tag must match in its strong form, so W/"A" does not stand for "A". If a tag was
    // kept, an equal date does not replace it; the date counts when it is all there was. With no
    // validator on either side nothing proves that the content is the same, so the rest is not
    // appended.
    const std::vector<Case> cases = {
        {"other tag", {{"ETag", "\"A\""}}, {{"ETag", "\"B\""}}, false},
        {"weak form of the tag", {{"ETag", "\"A\""}}, {{"ETag", "W/\"A\""}}, false},
        {"no tag on the rest", {{"ETag", "\"A\""}}, {}, false},
        {"tag kept, same date only", {{"ETag", "\"A\""}, {"Last-Modified", date}}, {{"Last-Modified", date}}, false},
        {"other date", {{"Last-Modified", date}}, {{"Last-Modified", "Wed, 16 Nov 1994 08:12:31 GMT"}}, false},
        {"no validator at all", {}, {}, false},
        {"same tag", {{"ETag", "\"A\""}}, {{"ETag", "\"A\""}}, true},
        {"same date", {{"Last-Modified", date}}, {{"Last-Modified", date}}, true},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        Reply first = Reply::bytes(body, "video/mp4");
        for (const auto& [name, value] : row.kept_validators) first.with_header(name, value);
        answer_with(first.drop_after(cut));
        ASSERT_FALSE(fetch());
        expect_kept(cut);
        const std::size_t before = server.request_count();
        // When the rest is not appended, the next request has no range and
        // gets the changed content whole.
        const std::string& second = row.appends ? body : changed;
        answer_with([&](const test::RecordedRequest& request) {
            if (!request.header("Range")) return Reply::bytes(second, "video/mp4");
            Reply rest = Reply::bytes(second.substr(cut), "video/mp4", 206);
            for (const auto& [name, value] : row.rest_validators) rest.with_header(name, value);
            return rest.with_header("Content-Range", range);
        });
        const auto fetched = fetch();
        ASSERT_TRUE(fetched) << fetched.error().code;
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{destination.filename().string()});
        EXPECT_TRUE(read_bytes(destination) == second);
        // Appending takes the ranged request alone. Otherwise the 206 is thrown away and a second
        // request fetches the new content whole.
        EXPECT_EQ(server.request_count() - before, row.appends ? 1u : 2u);
        fs::remove(destination);
    }
}

class ResultDownloadTest : public ::testing::Test, public test_util::TaskStoreFixture {
protected:
    // The override file has to be written and applied to the environment before the service
    // environment is read from it; only then do requests for the site reach the fake server.
    ResultDownloadTest() {
        EXPECT_TRUE(net::store_runtime_network_policy({}));
        auto file = test::write_service_overrides(env.root(), {{std::string(kSite), &server}});
        file.apply(env.env());
        EXPECT_TRUE(net::install_service_environment_from_process_environment());
        add_project("p1");
    }
    ~ResultDownloadTest() override { net::install_service_environment({}); }

    // Puts a task straight into the state where its result may be fetched: accepted under an id,
    // completed upstream and waiting to be acquired. Other states can be passed in to test the
    // refusals.
    TaskRecord seed(std::string_view attempt_id, std::string state = "acquiring_result",
                    std::string upstream = "completed") {
        // A node id of its own that stays short for the longest attempt ids.
        insert(attempt_id, "p1", "node-" + std::string(attempt_id.substr(0, 32)));
        return put(attempt_id, [&](TaskRecord& record) {
            record.base_url = std::string(kSite) + "/";
            // Made from the address with its closing slash and the bare key, while credentials
            // sends the address without the slash and the key with blanks around it. The two match
            // only if the command normalises both first.
            record.credential_fingerprint = credential_fingerprint(std::string(kSite) + "/", "k-1");
            record.request_snapshot = Json{{"modelId", "m-1"}};
            record.task_id = "t-1";
            record.local_state = state;
            record.upstream_status = upstream;
            record.playback_url = "https://cdn.test/v.mp4";
        });
    }
    static std::string credentials(std::string_view attempt_id) {
        return codec::to_text(
            Json{{"payload", {{"attempt_id", attempt_id}, {"api_key", " k-1 "}, {"base_url", std::string(kSite)}}}});
    }
    static Json value_of(const shell::Answer& answer) { return codec::parse_json(answer.json).value(); }
    fs::path results() {
        auto context = resolve_mvdance_storage_context(app(), "p1");
        return context->project_dir / "mvdance" / "results";
    }
    // The two names a cut download may leave for this attempt: the part itself and the file with
    // its validators.
    std::set<std::string> kept_names(std::string_view attempt_id) {
        const std::string part = mvdance_kept_result_part(results(), attempt_id).filename().string();
        return {part, part + ".json"};
    }
    // Gives the whole video to each request and ignores a Range header, so a resumed try receives
    // everything again.
    void serve(const fs::path& video) {
        server.on("GET", "/v1/videos/t-1/content",
                  Reply::bytes(read_bytes(video), "video/mp4").with_header("x-oneapi-request-id", "req-9"));
    }

    // TLS, because the site it stands in for is an https address.
    test::FakeHttpServer server{test::ServerOptions{.tls = true}};
};

TEST_F(ResultDownloadTest, CompletesWithVideoAndPoster) {
    seed("a1");
    serve(media_sample(MediaSample::ResultMp4));
    const Json record = value_of(call("download_mvdance_result", credentials("a1")));
    ASSERT_EQ(record.value("localState", ""), "completed") << record.dump();
    // The file name is "mvdance-" (8 characters), then an id of 36 characters, then the extension,
    // so this cuts out the id that the poster's name shares.
    const std::string id = record["videoFileName"].get<std::string>().substr(8, 36);
    EXPECT_EQ(record["videoUrl"], (results() / ("mvdance-" + id + ".mp4")).string());
    EXPECT_EQ(record["previewImageUrl"], (results() / ("mvdance-" + id + ".png")).string());
    EXPECT_EQ(record["width"], 1280);
    EXPECT_EQ(record["height"], 720);
    EXPECT_NEAR(record["duration"].get<double>(), 2.0, 0.05);
    EXPECT_EQ(record["downloadRequestId"], "req-9");
    EXPECT_EQ(record["playbackUrl"], "https://cdn.test/v.mp4");
    EXPECT_FALSE(record.contains("lastError") && !record["lastError"].is_null());
    EXPECT_EQ(names_in(results()), (std::set<std::string>{"mvdance-" + id + ".mp4", "mvdance-" + id + ".png"}));
    EXPECT_EQ(read_bytes(results() / ("mvdance-" + id + ".mp4")), read_bytes(media_sample(MediaSample::ResultMp4)));
    // Stored as a storage reference, so a later start has nothing to rewrite.
    EXPECT_EQ(load("a1").video_url, "sb://storage/projects/p1/mvdance/results/mvdance-" + id + ".mp4");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/v1/videos/t-1/content");

    // Answered as saved: no request, no new revision.
    const Json again = value_of(call("download_mvdance_result", credentials("a1")));
    // An unchanged revision shows that the second call wrote nothing to the task.
    EXPECT_EQ(again["revision"], record["revision"]);
    EXPECT_EQ(server.request_count(), 1u);
}

// A task with the longest attempt id a submission takes keeps the bytes of
// a cut download and the next try appends the rest: the part's name is
// bounded, while a short id's part keeps the name it always had.
TEST_F(ResultDownloadTest, TheLongestAttemptIdKeepsAndResumesItsPart) {
    // A short id is spelt in hexadecimal bytes: 'a' is 61 and '1' is 31, so "a1" gives 6131. Parts
    // already on disk are found by this name, so changing the scheme would orphan them.
    EXPECT_EQ(mvdance_kept_result_part(results(), "a1").filename(), ".mvdance-6131.result.part");
    // Two characters plus kMaxTaskIdBytes - 2 more make an id of exactly the greatest length.
    const std::string attempt = "a-" + std::string(kMaxTaskIdBytes - 2, 'x');
    seed(attempt);
    const std::string video = read_bytes(media_sample(MediaSample::ResultMp4));
    const std::size_t cut = video.size() / 2;
    server.on("GET", "/v1/videos/t-1/content", [&](const test::RecordedRequest& request) {
        // A request without a range is the first try and is cut halfway; a request with one gets
        // the second half. A download that ignored its part would be cut again and never complete.
        if (!request.header("Range"))
            return Reply::bytes(video, "video/mp4").with_header("ETag", "\"v1\"").drop_after(cut);
        EXPECT_EQ(request.header("Range"), "bytes=" + std::to_string(cut) + "-");
        return Reply::bytes(video.substr(cut), "video/mp4", 206)
            .with_header("ETag", "\"v1\"")
            .with_header("Content-Range", "bytes " + std::to_string(cut) + "-" + std::to_string(video.size() - 1) +
                                              "/" + std::to_string(video.size()));
    });
    const Json failed = value_of(call("download_mvdance_result", credentials(attempt)));
    ASSERT_NE(failed.value("localState", ""), "completed") << failed.dump();
    EXPECT_EQ(names_in(results()), kept_names(attempt));
    // 255 bytes is the longest file name common file systems take. An id spelt out in hexadecimal
    // doubles its length, so a long one could not be stored that way.
    for (const std::string& name : kept_names(attempt)) EXPECT_LE(name.size(), 255u);

    const Json record = value_of(call("download_mvdance_result", credentials(attempt)));
    ASSERT_EQ(record.value("localState", ""), "completed") << record.dump();
    const std::string id = record["videoFileName"].get<std::string>().substr(8, 36);
    EXPECT_EQ(read_bytes(results() / ("mvdance-" + id + ".mp4")), video);
    EXPECT_EQ(server.request_count(), 2u);
}

// What killed attempts left (a cut download's writer temporary, a whole
// temporary video and poster, the marker of a dead attempt) goes before the
// next download; a running attempt's files and everything else stay.
TEST_F(ResultDownloadTest, LeftoversOfKilledAttemptsGoBeforeTheNextDownload) {
    const fs::path dir = results();
    fs::create_directories(dir);
    const std::string dead = "0b7f7a4e-1111-4a4a-8a8a-000000000001";
    const std::string probed = "0b7f7a4e-2222-4a4a-8a8a-000000000002";
    const std::string running = "0b7f7a4e-3333-4a4a-8a8a-000000000003";
    // Three attempts are laid out: one cut while writing, one killed after its files were whole,
    // and one still running. The first has a marker but no live writer behind it.
    test::write_file(dir / ("." + dead + ".video.tmp.tmp-quorvane-0123456789abcdef"), "cut");
    test::write_file(dir / ("." + dead + ".attempt.tmp-quorvane-0123456789abcdee"), "");
    test::write_file(dir / ("." + probed + ".video.tmp"), "whole");
    test::write_file(dir / ("." + probed + ".cover.tmp.png"), "poster");
    auto created = file::create_writer_temporary(dir / ("." + running + ".attempt"), 0600);
    ASSERT_TRUE(created);
    // Held in an optional so that the test can end the writer midway. While this object exists its
    // attempt counts as running and its arriving video must not be touched.
    std::optional<file::WriterTemporary> live = std::move(*created);
    test::write_file(dir / ("." + running + ".video.tmp"), "arriving");
    test::write_file(dir / "mvdance-earlier.mp4", "kept");
    // Looks like a temporary but has no attempt id in its name, so neither clean-up may take it.
    test::write_file(dir / ".video.tmp", "not an attempt's");

    seed("a1");
    serve(media_sample(MediaSample::ResultMp4));
    const Json record = value_of(call("download_mvdance_result", credentials("a1")));
    ASSERT_EQ(record.value("localState", ""), "completed") << record.dump();
    const std::string id = record["videoFileName"].get<std::string>().substr(8, 36);
    // The live marker and its video are still here, while the files of the two dead attempts are
    // gone and the new result has arrived beside them.
    EXPECT_EQ(names_in(dir),
              (std::set<std::string>{"mvdance-" + id + ".mp4", "mvdance-" + id + ".png", "mvdance-earlier.mp4",
                                     ".video.tmp", live->name, "." + running + ".video.tmp"}));

    // Once its writer is gone, the running attempt's files go too, at start-up.
    live.reset();
    clear_mvdance_result_leftovers_at_startup(app());
    EXPECT_EQ(names_in(dir), (std::set<std::string>{"mvdance-" + id + ".mp4", "mvdance-" + id + ".png",
                                                    "mvdance-earlier.mp4", ".video.tmp"}));
}

// A task's kept part (and its validators) stays while the task may still
// download, and goes once it is closed, final or gone from the store: at
// start-up, before the next download, and when a command closes it.
TEST_F(ResultDownloadTest, AKeptPartGoesOnceItsTaskNoLongerDownloads) {
    const fs::path dir = results();
    fs::create_directories(dir);
    const auto keep_part_of = [&](std::string_view attempt_id) {
        for (const std::string& name : kept_names(attempt_id)) test::write_file(dir / name, "bytes");
    };
    // The longest ids a task takes: their parts are named after a digest.
    const std::string long_open = "open-" + std::string(kMaxTaskIdBytes - 5, 'o');
    // Like the long open id, five characters plus kMaxTaskIdBytes - 5 more. A digest cannot be
    // turned back into an id, so these rows check that a long part is still matched to its task's
    // state.
    const std::string long_done = "done-" + std::string(kMaxTaskIdBytes - 5, 'd');
    const std::string long_gone = "gone-" + std::string(kMaxTaskIdBytes - 5, 'g');
    seed("open");
    seed("done", "completed");
    seed("failed", "failed", "failed");
    seed(long_open);
    seed(long_done, "completed");
    insert("unknown");
    put("unknown", [](TaskRecord& record) { record.local_state = "submission_unknown"; });
    // "never-stored" and the long "gone" id have a part on disk but no row in the store, and such
    // parts go. A task whose submission is unknown keeps its part, because it is not closed yet.
    const struct {
        std::string attempt;
        bool stays;
    } rows[] = {{"open", true},    {"done", false},   {"failed", false},  {"never-stored", false},
                {"unknown", true}, {long_open, true}, {long_done, false}, {long_gone, false}};
    for (const auto& row : rows) keep_part_of(row.attempt);
    // The letters "zz" are not hexadecimal digits, so this name can come from no attempt id and is
    // left alone.
    test::write_file(dir / ".mvdance-zz.result.part", "not a part's name");
    // Remembers the names of both kinds, those that stay and those that go, so the same layout can
    // be restored for the clean-up before a download.
    const std::set<std::string> before = names_in(dir);

    clear_mvdance_result_leftovers_at_startup(app());
    std::set<std::string> expected{".mvdance-zz.result.part"};
    for (const auto& row : rows)
        if (row.stays) expected.merge(kept_names(row.attempt));
    EXPECT_EQ(names_in(dir), expected);

    // Closing the unknown task ends its part as well.
    const shell::Answer closed =
        call("close_mvdance_unknown", R"({"payload":{"attempt_id":"unknown","confirmed_not_accepted":true}})");
    ASSERT_TRUE(closed.ok) << closed.json;
    for (const std::string& name : kept_names("unknown")) expected.erase(name);
    EXPECT_EQ(names_in(dir), expected);

    // The clean-up before a download judges the same way.
    for (const std::string& name : before) test::write_file(dir / name, "bytes");
    seed("a1");
    serve(media_sample(MediaSample::ResultMp4));
    const Json record = value_of(call("download_mvdance_result", credentials("a1")));
    ASSERT_EQ(record.value("localState", ""), "completed") << record.dump();
    const std::string id = record["videoFileName"].get<std::string>().substr(8, 36);
    expected.insert({"mvdance-" + id + ".mp4", "mvdance-" + id + ".png"});
    EXPECT_EQ(names_in(dir), expected);
}

// One transfer per task: a pause stops the running transfer, and no second
// download of the task starts while one still runs.
TEST(RunningMvdanceDownloads, OnePerTaskAndAPauseCancelsIt) {
    // An optional, so that the registration can be ended by reset while the test goes on.
    std::optional<RunningMvdanceDownload> first(std::in_place, "a1");
    ASSERT_TRUE(first->started());
    {
        // Refused because "a1" is taken. Its destruction at the end of this block must neither
        // cancel nor release the first one's registration.
        const RunningMvdanceDownload second("a1");
        EXPECT_FALSE(second.started());
        const RunningMvdanceDownload other("a2");
        EXPECT_TRUE(other.started());
    }
    EXPECT_FALSE(first->cancel().cancelled()) << "the refused second one cancels nothing";
    // The transfer of "a2" has already ended, so this finds nothing to cancel and must leave "a1"
    // alone.
    cancel_running_mvdance_download("a2");
    EXPECT_FALSE(first->cancel().cancelled());
    cancel_running_mvdance_download("a1");
    EXPECT_TRUE(first->cancel().cancelled());
    first.reset();
    // Once the first registration is destroyed the id is free again.
    EXPECT_TRUE(RunningMvdanceDownload("a1").started());
}

TEST_F(ResultDownloadTest, APauseDuringADownloadEndsItBeforeAnotherStarts) {
    seed("a1");
    const std::string mp4 = read_bytes(media_sample(MediaSample::ResultMp4));
    // Declares the full length but sends 100 bytes and then one byte every 200 ms. Those 100
    // pieces last about 20 seconds, so an end within 10 can only come from the pause.
    Reply slow =
        Reply::bytes(mp4.substr(0, 100), "video/mp4").with_header("Content-Length", std::to_string(mp4.size()));
    for (int i = 0; i < 100; ++i) slow.then(200ms, "x");
    server.on("GET", "/v1/videos/t-1/content", slow);
    auto first = std::async(std::launch::async, [&] { return call("download_mvdance_result", credentials("a1")); });
    // The pause must meet a running transfer, so the test waits until the request has arrived and
    // then a little longer, which lets the first bytes reach the file that is checked below.
    ASSERT_TRUE(server.wait_for_requests(1, 10s));
    std::this_thread::sleep_for(300ms);
    // While it runs, another download of the task is refused without a request.
    EXPECT_EQ(value_of(call("download_mvdance_result", credentials("a1"))).value("code", ""), "task_conflict");
    const auto paused_at = std::chrono::steady_clock::now();
    const Json paused = value_of(call("pause_mvdance_task", R"({"payload":{"attempt_id":"a1"}})"));
    EXPECT_EQ(paused.value("localState", ""), "waiting_paused") << paused.dump();
    ASSERT_EQ(first.wait_for(10s), std::future_status::ready) << "the pause cancels the transfer";
    EXPECT_LT(std::chrono::steady_clock::now() - paused_at, 10s);
    EXPECT_EQ(server.request_count(), 1u);
    // What arrived before the pause is kept for the next try.
    EXPECT_EQ(names_in(results()), kept_names("a1"));

    // A service that ignores the range sends it all again.
    serve(media_sample(MediaSample::ResultMp4));
    const Json record = value_of(call("download_mvdance_result", credentials("a1")));
    EXPECT_EQ(record.value("localState", ""), "completed") << record.dump();
    EXPECT_EQ(server.request_count(), 2u);
    // The kept part was used to ask for a range, even though the server then sent the whole video.
    EXPECT_TRUE(server.requests().back().header("Range").has_value());
    // The first of the two sorted names is the part itself, since the same name with ".json" after
    // it sorts later.
    EXPECT_EQ(names_in(results()).count(*kept_names("a1").begin()), 0u);
}

TEST_F(ResultDownloadTest, FailuresAreSavedIntoTheTaskAndLeaveNoFile) {
    struct Case {
        std::string name;
        Reply reply;
        std::string code;
        std::optional<int> status;
    };
    // Each row ends with the task back in acquiring_result and the reason in lastError, so it can
    // be tried again. An HTTP failure also records its status, and a body that arrives but is no
    // usable MP4 fails in the probe.
    const std::string mp4 = read_bytes(media_sample(MediaSample::ResultMp4));
    std::vector<Case> cases;
    cases.push_back(
        {"404", Reply::json("{}", 404).with_header("x-oneapi-request-id", "req-4"), "download_failed", 404});
    cases.push_back(
        {"redirect", Reply::empty(302).with_header("Location", server.url("/elsewhere")), "download_failed", 302});
    cases.push_back({"webm", Reply::bytes(read_bytes(media_sample(MediaSample::Webm)), "video/webm"),
                     "video_probe_failed", std::nullopt});
    cases.push_back({"empty", Reply::bytes("", "video/mp4"), "download_failed", std::nullopt});
    cases.push_back({"cut short", Reply::bytes(mp4, "video/mp4").drop_after(1000), "download_failed", std::nullopt});
    // A chunked body declares no length, so a break is reported as a transport error and nothing
    // is kept.
    cases.push_back({"chunked, cut before the last chunk",
                     Reply::bytes(mp4, "video/mp4").with_framing(test::Framing::Chunked).drop_after(1000),
                     "download_transport_error", std::nullopt});
    cases.push_back({"not a video", Reply::bytes("hello", "video/mp4"), "video_probe_failed", std::nullopt});
    int n = 0;
    for (auto& row : cases) {
        const std::string attempt = "f" + std::to_string(n++);
        // n has already been raised here, so the first attempt starts in acquiring_result, the
        // second in waiting_paused, and so on in turn. Both states may start a download.
        seed(attempt, n % 2 ? "acquiring_result" : "waiting_paused");
        server.on("GET", "/v1/videos/t-1/content", row.reply);
        const Json record = value_of(call("download_mvdance_result", credentials(attempt)));
        EXPECT_EQ(record.value("localState", ""), "acquiring_result") << row.name << record.dump();
        ASSERT_TRUE(record.contains("lastError")) << row.name << record.dump();
        EXPECT_EQ(record["lastError"]["code"], row.code) << row.name;
        if (row.status) {
            EXPECT_EQ(record["lastError"]["status"], *row.status) << row.name;
        }
        if (row.name == "404") {
            EXPECT_EQ(record["downloadRequestId"], "req-4");
        }
        // Only a cut body of a known length is kept, for the next try.
        const bool kept = row.name == "cut short";
        EXPECT_EQ(names_in(results()), kept ? kept_names(attempt) : std::set<std::string>{}) << row.name;
        // Removes the part that the "cut short" row leaves, since the next row expects an empty
        // folder.
        for (const auto& name : kept_names(attempt)) fs::remove(results() / name);
    }
    // The redirect was not followed.
    for (const auto& request : server.requests()) EXPECT_EQ(request.target, "/v1/videos/t-1/content");
}

TEST_F(ResultDownloadTest, RefusalsBeforeTheLeaseChangeNothing) {
    // The saved revision is compared after the refusal: a task that is not ready must not be
    // written to at all.
    const TaskRecord waiting = seed("a1", "in_progress", "in_progress");
    EXPECT_EQ(value_of(call("download_mvdance_result", credentials("a1")))["code"], "result_not_ready");
    EXPECT_EQ(load("a1").revision, waiting.revision);
    // Completed upstream but failed locally. The local state decides, so this is a conflict and
    // not a result that is not ready.
    seed("a2", "failed", "completed");
    EXPECT_EQ(value_of(call("download_mvdance_result", credentials("a2")))["code"], "task_conflict");
    // Another key gives another fingerprint than the one saved with the task. The mismatch is
    // reported even though this task's result is not ready either, so the credentials are judged
    // first.
    const Json mismatch = value_of(
        call("download_mvdance_result",
             codec::to_text(Json{{"payload", {{"attempt_id", "a1"}, {"api_key", "other"}, {"base_url", kSite}}}})));
    EXPECT_EQ(mismatch["code"], "credential_mismatch");
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(ResultDownloadTest, TwoDownloadsOfOneTask) {
    seed("a1");
    // Two calls for the same task overlap. Exactly one may complete; the other is turned away with
    // task_conflict.
    const auto outcomes =
        test_util::overlapping(server, "GET", "/v1/videos/t-1/content",
                               Reply::bytes(read_bytes(media_sample(MediaSample::ResultMp4)), "video/mp4"), 2,
                               [&](int) { return call("download_mvdance_result", credentials("a1")).json; });
    int completed = 0, conflicts = 0;
    for (const auto& json : outcomes) {
        const Json value = Json::parse(json);
        if (value.value("localState", "") == "completed") ++completed;
        if (value.value("code", "") == "task_conflict") ++conflicts;
    }
    EXPECT_EQ(completed, 1) << outcomes[0] << outcomes[1];
    EXPECT_EQ(conflicts, 1);
    // One video and one poster: the refused call left no files of its own.
    EXPECT_EQ(names_in(results()).size(), 2u);
}

// Binding the node changes the task's row while the video is still on its way. The download must
// then give up its own save, keep the binding and remove the files it had fetched.
TEST_F(ResultDownloadTest, ABindDuringTheDownloadWins) {
    seed("a1");
    add_result_node("p1", "node-1", R"({"id":"node-1","data":{}})");
    // The answer leaves only once the bind is done, however slow the machine.
    std::promise<void> bind_done;
    server.on(
        "GET", "/v1/videos/t-1/content",
        [bound = bind_done.get_future().share(), reply = Reply::bytes(read_bytes(media_sample(MediaSample::ResultMp4)),
                                                                      "video/mp4")](const test::RecordedRequest&) {
            // The wait is bounded, so a binder that fails cannot hold the server, and with it the
            // test, for ever.
            bound.wait_for(30s);
            return reply;
        });
    std::thread binder([&] {
        const bool requested = server.wait_for_requests(1);
        EXPECT_TRUE(requested);
        if (requested) {
            auto db = open();
            EXPECT_TRUE(bind_mvdance_result_node_record(db, "a1", "node-1", current_unix_millis()));
        }
        // Set even when no request came or the bind failed, so the handler never has to sit out
        // its full wait.
        bind_done.set_value();
    });
    const Json answer = value_of(call("download_mvdance_result", credentials("a1")));
    // Joined before the checks, since the thread uses local variables of this test and its bind
    // must be finished when the row is read.
    binder.join();
    EXPECT_EQ(answer.value("code", ""), "task_conflict") << answer.dump();
    EXPECT_EQ(load("a1").result_node_id, "node-1");
    EXPECT_TRUE(names_in(results()).empty());
}

}  // namespace
}  // namespace quorvane::video::mvdance::result_download_test
