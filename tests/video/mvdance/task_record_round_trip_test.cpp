// Records made at random (fixed seed) go through both writers and readers
// unchanged: catches any asymmetry between what is written and what is read,
// floats and escapes in particular.
#include <bit>
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "codec/value.hpp"
#include "video/mvdance/tasks/task_record.hpp"

namespace quorvane::video::mvdance {
namespace {

// All values come from one engine, drawn in the order the members are set. The seed fixes the
// whole sequence, so adding, removing or reordering a draw changes the values after it, in this
// record and in the ones that follow.
class RecordMaker {
public:
    explicit RecordMaker(std::uint64_t seed) : random_(seed) {}

    TaskRecord make() {
        TaskRecord r;
        r.attempt_id = text();
        r.project_id = text();
        r.project_name = maybe([&] { return text(); });
        r.source_node_id = text();
        r.result_node_id = text();
        r.provider_id = "mvdance";
        r.base_url = text();
        r.credential_fingerprint = text();
        r.request_snapshot = json(3);
        r.task_id = maybe([&] { return text(); });
        r.submission_request_id = maybe([&] { return text(); });
        r.query_request_id = maybe([&] { return text(); });
        r.download_request_id = maybe([&] { return text(); });
        r.local_state = text();
        r.upstream_status = maybe([&] { return text(); });
        r.progress = maybe([&] { return finite_double(); });
        // The cast keeps all 64 bits, so negative times occur as well as positive ones.
        r.created_at = static_cast<std::int64_t>(random_());
        r.updated_at = static_cast<std::int64_t>(random_());
        r.upstream_created_at = maybe([&] { return static_cast<std::int64_t>(random_()); });
        r.upstream_completed_at = maybe([&] { return static_cast<std::int64_t>(random_()); });
        r.last_error = maybe([&] {
            // Braced initialisers are evaluated left to right, so these draws have a fixed order.
            // The cast keeps the low 16 bits, which covers the whole range of the status.
            return TaskError{text(), text(), maybe([&] { return static_cast<std::uint16_t>(random_()); }),
                             maybe([&] { return text(); })};
        });
        r.video_url = maybe([&] { return text(); });
        r.preview_image_url = maybe([&] { return text(); });
        r.video_file_name = maybe([&] { return text(); });
        r.duration = maybe([&] { return finite_double(); });
        r.width = maybe([&] { return static_cast<std::uint32_t>(random_()); });
        r.height = maybe([&] { return static_cast<std::uint32_t>(random_()); });
        r.playback_url = maybe([&] { return text(); });
        r.request_trust = coin() ? "submitted" : "manual";
        r.history_registered = coin();
        r.revision = static_cast<std::int64_t>(random_());
        r.closed_at = maybe([&] { return static_cast<std::int64_t>(random_()); });
        return r;
    }

private:
    bool coin() { return (random_() & 1) != 0; }

    // An absent value costs one draw; a present one costs that draw plus those of `make`, which
    // runs only when the coin allows it. The return type is derived from what `make` returns, so
    // both returns agree on one optional type.
    template <class F>
    auto maybe(F make) -> std::optional<decltype(make())> {
        if (coin()) return make();
        return std::nullopt;
    }

    // Any finite double, from raw bits, so odd exponents and subnormals occur.
    double finite_double() {
        // Infinities and NaN are drawn again: the writers turn them into null, which reads back as
        // an absent value, and the comparison of the records would fail.
        for (;;) {
            const double d = std::bit_cast<double>(random_());
            if (std::isfinite(d)) return d;
        }
    }

    std::string text() {
        // Each piece is complete UTF-8, so joining them in any order gives valid text. Quotes,
        // backslashes and control characters are among them because a JSON writer has to escape
        // those.
        static constexpr std::string_view kPieces[] = {"a",
                                                       "Z",
                                                       "0",
                                                       " ",
                                                       "\"",
                                                       "\\",
                                                       "/",
                                                       "\n",
                                                       "\t",
                                                       "\x01",
                                                       "\x1f",
                                                       "\x7f",
                                                       "é",
                                                       "短",
                                                       "😀",
                                                       "\u2028",
                                                       "sb://storage/x"};
        std::string out;
        const auto length = random_() % 8;
        for (std::uint64_t i = 0; i < length; ++i) out += kPieces[random_() % std::size(kPieces)];
        return out;
    }

    codec::Json json(int depth) {
        // At depth 0 the modulus is 6 and only the scalar cases can be picked, which ends the
        // recursion: json(3) nests at most three containers.
        switch (random_() % (depth > 0 ? 8 : 6)) {
            case 0: return nullptr;
            case 1: return coin();
            case 2: return static_cast<std::int64_t>(random_());
            // Unsigned draws reach beyond the largest signed 64-bit integer, which the case above
            // can't produce.
            case 3: return random_();
            case 4: return finite_double();
            case 5: return text();
            case 6: {
                codec::Json array = codec::Json::array();
                for (auto n = random_() % 4; n > 0; --n) array.push_back(json(depth - 1));
                return array;
            }
            default: {
                codec::Json object = codec::Json::object();
                // The right side of an assignment is evaluated first, so the value is drawn before
                // its key. Keys may repeat; the later value then replaces the earlier one and the
                // object has fewer members than were drawn.
                for (auto n = random_() % 4; n > 0; --n) object[text()] = json(depth - 1);
                return object;
            }
        }
    }

    std::mt19937_64 random_;
};

TEST(TaskRecordRoundTrip, RandomRecordsSurviveBothRoads) {
    // The output of mt19937_64 is fixed by the standard, so a failing record turns up again at the
    // same `i` on the next run.
    RecordMaker maker(20261213);
    for (int i = 0; i < 500; ++i) {
        const TaskRecord record = maker.make();
        const std::string text = encode_task_record_text(record);

        const auto from_text = decode_task_record_text(text);
        ASSERT_TRUE(from_text) << text << "\n" << from_text.error().text();
        EXPECT_EQ(*from_text, record) << text;
        // Doubles 0.0 and -0.0 compare equal, so a lost sign could pass the comparison above;
        // comparing the text again can show it.
        EXPECT_EQ(encode_task_record_text(*from_text), text);

        const auto from_value = decode_task_record_value(encode_task_record_value(record));
        ASSERT_TRUE(from_value) << text << "\n" << from_value.error().text();
        EXPECT_EQ(*from_value, record) << text;

        // The value written as text is the same record with its keys sorted.
        EXPECT_EQ(codec::write_json(encode_task_record_value(record)), codec::write_json(*codec::parse_json(text)));
    }
}

}  // namespace
}  // namespace quorvane::video::mvdance
