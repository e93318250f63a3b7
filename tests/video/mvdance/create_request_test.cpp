/*
 * Checks how a validated request and its prepared entries become a multipart form, and how a form
 * becomes a sized POST request. The helpers make references, requests and streamed parts; the two
 * builders pair references with entries by index, and the form that comes back is drained through
 * encode so its bytes can be compared with a stored golden. Builder refusals are compared by error
 * code. The last test drives the request encoder, which adds the URL, the key header and the
 * boundary and enforces the size limit.
 */
#include "video/mvdance/client/create_request.hpp"

#include <gtest/gtest.h>

#include "golden.hpp"
#include "net/multipart_body.hpp"

namespace quorvane::video::mvdance::create_request_test {
namespace {

// A streamed part over fixed bytes, as a staged copy would give them.
net::StreamedPart file_part(std::string bytes, std::string name = "ignored", std::string file_name = "a.png",
                            std::string content_type = "image/png") {
    net::StreamedPart part;
    part.part.name = std::move(name);
    part.part.file_name = std::move(file_name);
    part.part.content_type = std::move(content_type);
    auto source = std::make_shared<net::MultipartSource>();
    // The size must be taken before the bytes are moved away on the next line. The encoder counts
    // this length towards the total it announces.
    source->length = bytes.size();
    auto left = std::make_shared<std::string>(std::move(bytes));
    // The first read hands over the whole string and leaves an empty one behind, so the second
    // read signals the end. Copies of the part share this state, which means the bytes can be
    // drained only once.
    source->read = [left]() -> base::Result<std::string> { return std::exchange(*left, std::string()); };
    part.source = std::move(source);
    return part;
}

// The file name and MIME type stay unset, so a test that needs them has to fill them in.
Reference reference(std::string kind, std::string transport, std::string source = "") {
    Reference r;
    // Built first, because the next line moves kind away.
    r.slot_id = "s-" + kind;
    r.kind = std::move(kind);
    r.transport = std::move(transport);
    r.source_url = std::move(source);
    r.label = "L";
    return r;
}

MvdanceValidatedRequest request(std::vector<Reference> references, bool with_resolution) {
    MvdanceValidatedRequest r;
    r.model_id = "m-1";
    r.request_prompt = "a dancer @图1 \"spins\"";
    r.aspect_ratio = "9:16";
    r.duration_seconds = 10;
    r.references = std::move(references);
    // Resolution, audio and face are set together or left out together. The reference-to-video
    // builder refuses a request that has them and the videos builder refuses one without, so this
    // flag decides which builder the request suits.
    if (with_resolution) {
        r.resolution = "720p";
        r.generate_audio = true;
        r.face = false;
    }
    return r;
}

// The whole body as the transfer would read it, with a fixed boundary.
std::string encode(const net::StreamedForm& form) {
    auto body = net::MultipartBody::encode(form, "BOUNDARY");
    EXPECT_TRUE(body);
    std::string out(body->content_length(), '\0');
    std::size_t at = 0;
    for (;;) {
        auto n = body->read(out.data() + at, out.size() - at);
        EXPECT_TRUE(n);
        // EXPECT_TRUE does not stop the test, so a failed read has to end the loop here before its
        // value is used.
        if (!n || *n == 0) break;
        at += *n;
    }
    // Fails when the body ends before the length it announced.
    EXPECT_EQ(at, out.size());
    return out;
}

std::string code_of(const MvdanceResult<net::StreamedForm>& form) {
    // A build that should have been refused shows up as "ok" against the expected code.
    return form ? "ok" : form.error().code;
}

TEST(CreateRequestBody, TheReferenceToVideoBodyMatchesItsGolden) {
    Reference audio = reference("audio", "file");
    audio.file_name = "voice.mp3";
    audio.mime_type = "audio/mpeg";
    Reference image = reference("image", "file");
    image.file_name = "shot.png";
    image.mime_type = "image/png";
    // One entry per reference, in the same order. Entry 0 belongs to the URL reference and keeps
    // no part; entries 1 and 2 carry the audio and image bytes.
    std::vector<MvdancePreparedEntry> entries(3);
    // The part's file name and type differ from those on the audio reference, so the golden also
    // fixes which of the two reach the body.
    entries[1].part = file_part("MP3BYTES", "x", "frozen.mp3", "application/octet-stream");
    entries[2].part = file_part("PNGBYTES");
    auto form = build_mvdance_reference_video_body(
        request({reference("image", "url", "https://cdn.example.com/a.png"), audio, image}, false), std::move(entries));
    ASSERT_TRUE(form) << form.error().code;
    EXPECT_EQ(encode(*form), testing::golden("create_reference_to_video.multipart"));
}

TEST(CreateRequestBody, TheVideosBodyMatchesItsGolden) {
    // Entries 1 and 3 keep no part because their references go as URLs. The file references have
    // no file name or MIME type of their own here, and this builder accepts them; the parts carry
    // both.
    std::vector<MvdancePreparedEntry> entries(4);
    entries[0].part = file_part("PNGBYTES", "images", "shot.png", "image/png");
    entries[2].part = file_part("MP4BYTES", "x", "clip.mp4", "video/mp4");
    auto form = build_mvdance_videos_body(
        request({reference("image", "file"), reference("audio", "url", "https://cdn.example.com/a.mp3"),
                 reference("video", "file"), reference("image", "url", "u")},
                true),
        std::move(entries));
    ASSERT_TRUE(form) << form.error().code;
    EXPECT_EQ(encode(*form), testing::golden("create_videos.multipart"));
}

TEST(CreateRequestBody, RefusalsNameTheFault) {
    struct Case {
        std::string name;
        std::function<MvdanceResult<net::StreamedForm>()> build;
        std::string code;
    };
    const auto files = [](std::size_t n) {
        std::vector<MvdancePreparedEntry> entries(n);
        // A separate call for each entry, so that no two entries share one source.
        for (auto& e : entries) e.part = file_part("B");
        return entries;
    };
    Reference typed = reference("image", "file");
    typed.file_name = "a.png";
    typed.mime_type = "image/png";
    Reference untyped = typed;
    untyped.mime_type.reset();
    Reference unnamed = typed;
    unnamed.file_name.reset();
    Reference bad_mime = typed;
    // A type that is present but malformed has its own code, whereas a missing one counts as
    // invalid prepared media.
    bad_mime.mime_type = "image png";
    // The rows start from input the builder would take and break one thing, so the code can be
    // traced to that one fault. The lambdas refer to the locals above and run only in the loop
    // below.
    const std::vector<Case> cases = {
        {"legacy counts differ",
         [&] {
             return build_mvdance_reference_video_body(request({typed, typed, typed}, false), files(2));
         },
         "invalid_prepared_media"},
        {"legacy with resolution", [&] { return build_mvdance_reference_video_body(request({typed}, true), files(1)); },
         "invalid_prepared_media"},
        {"legacy file without part",
         [&] {
             // One reference and one entry, so the counts agree and the absent part is what gets
             // refused.
             return build_mvdance_reference_video_body(request({typed}, false), std::vector<MvdancePreparedEntry>(1));
         },
         "invalid_prepared_media"},
        {"legacy without mime", [&] { return build_mvdance_reference_video_body(request({untyped}, false), files(1)); },
         "invalid_prepared_media"},
        {"legacy without name", [&] { return build_mvdance_reference_video_body(request({unnamed}, false), files(1)); },
         "invalid_prepared_media"},
        {"legacy bad mime", [&] { return build_mvdance_reference_video_body(request({bad_mime}, false), files(1)); },
         "invalid_media_format"},
        {"videos without resolution", [&] { return build_mvdance_videos_body(request({typed}, false), files(1)); },
         "invalid_protocol_profile"},
        {"videos counts differ",
         [&] {
             return build_mvdance_videos_body(request({typed, typed, typed}, true), files(2));
         },
         "invalid_prepared_media"},
        {"videos other kind",
         [&] { return build_mvdance_videos_body(request({reference("sticker", "file")}, true), files(1)); },
         "invalid_media_kind"},
        {"videos file without part",
         [&] { return build_mvdance_videos_body(request({typed}, true), std::vector<MvdancePreparedEntry>(1)); },
         "invalid_prepared_media"},
    };
    for (const auto& c : cases) EXPECT_EQ(code_of(c.build()), c.code) << c.name;
}

TEST(CreateRequestEncoding, TheEncodedSizeIsExactAndCappedAtAHundredMillionBytes) {
    auto form = build_mvdance_videos_body(request({}, true), {});
    ASSERT_TRUE(form);
    auto small = encode_mvdance_create_request("https://mvdance.test/", "k-1", *form);
    ASSERT_TRUE(small) << small.error().code;
    EXPECT_EQ(small->request.method, "POST");
    // The base URL was given with a trailing slash, and the joined path still has a single one.
    EXPECT_EQ(small->request.url, "https://mvdance.test/v1/videos");
    // The key is the sole header listed; the boundary travels in its own field instead of in a
    // Content-Type entry.
    ASSERT_EQ(small->request.headers.size(), 1u);
    EXPECT_EQ(small->request.headers[0].name, "Authorization");
    EXPECT_EQ(small->request.headers[0].value, "Bearer k-1");
    ASSERT_TRUE(small->request.multipart_boundary);
    // What the transfer announces is what the encoder measured, with the same boundary.
    auto sent = net::MultipartBody::encode(std::get<net::StreamedForm>(small->request.body),
                                           *small->request.multipart_boundary);
    ASSERT_TRUE(sent);
    EXPECT_EQ(small->content_length, sent->content_length());

    // A streamed part grown until the whole body is exactly the limit.
    const auto sized = [&](std::uint64_t total) {
        net::StreamedForm f = *form;
        net::StreamedPart big = file_part("");
        f.parts.push_back(big);
        // With an empty part the measured length is all framing, and subtracting it from the total
        // gives the bytes left for content. If the framing took 600 bytes, a total of 100,000,000
        // would need a part of 99,999,400.
        auto probe = encode_mvdance_create_request("https://mvdance.test", "k-1", f);
        EXPECT_TRUE(probe);
        // The new source has a length but no read function, so the size must come from the length
        // alone and no hundred-megabyte buffer is needed.
        f.parts.back().source = std::make_shared<net::MultipartSource>();
        f.parts.back().source->length = total - probe->content_length;
        return encode_mvdance_create_request("https://mvdance.test", "k-1", std::move(f));
    };
    auto at_limit = sized(kMvdanceMaxCreateRequestBytes);
    ASSERT_TRUE(at_limit);
    EXPECT_EQ(at_limit->content_length, kMvdanceMaxCreateRequestBytes);
    // The limit is inclusive: a body of exactly that size passes and one more byte is refused.
    auto over = sized(kMvdanceMaxCreateRequestBytes + 1);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().code, "request_too_large");
    EXPECT_EQ(over.error().message,
              "The frozen video request is invalid. Check parameters and original references again.");

    EXPECT_EQ(encode_mvdance_create_request("not a url", "k-1", *form).error().code, "invalid_base_url");
    net::StreamedForm bad = *form;
    // A line break inside a content type would end that header line and begin another within the
    // part, so the encoder refuses the form.
    bad.parts.push_back(file_part("x", "images", "a.png", "image/png\r\nX-Evil: 1"));
    EXPECT_EQ(encode_mvdance_create_request("https://mvdance.test", "k-1", std::move(bad)).error().code,
              "invalid_request");
}

}  // namespace
}  // namespace quorvane::video::mvdance::create_request_test
