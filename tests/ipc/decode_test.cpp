// Argument decoding through the dispatcher: one row per case, with the exact
// answer the page gets.
#include <gtest/gtest.h>

#include "ipc/test_records.hpp"
#include "support/command_host.hpp"

namespace quorvane::ipc {
namespace {

using codec::Json;
using testing::MediaContext;
using testing::TaskError;
using testing::TextRequest;
using testing::TrimPayload;

// An empty optional becomes a JSON null, so the echoed answer shows whether the handler received a
// value.
template <class T>
Json opt_json(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

// The handlers echo what they were given, so a test can judge the decoding from the answer alone.
// C++ parameter names don't exist at run time: values arrive by position and their keys come from
// the command's table entry, so `job` below is filled from `jobId` and `line` from
// `lineThickness`. A parameter list therefore has to follow the order and types of that entry.
// Unnamed parameters are decoded as well.
void register_echo_commands(CommandRegistry& r) {
    r.add("rename_project_record",
          [](const shell::AppHandle& app, std::string project_id, std::string name, std::int64_t updated_at,
             std::optional<std::string> window_label) -> std::expected<Json, std::string> {
              // Keys come out in alphabetical order, not in the order written here, and the
              // expected texts follow that.
              return Json{{"caller", app.window_label()},
                          {"projectId", project_id},
                          {"name", name},
                          {"updatedAt", updated_at},
                          {"windowLabel", opt_json(window_label)}};
          });
    r.add("split_image",
          [](std::string, std::uint32_t rows, std::uint32_t cols,
             std::optional<std::uint32_t> line) -> std::expected<Json, std::string> {
              return Json{{"rows", rows}, {"cols", cols}, {"line", opt_json(line)}};
          });
    r.add("start_ps_server",
          [](const shell::AppHandle&, std::optional<std::uint16_t> port) -> std::expected<Json, std::string> {
              return opt_json(port);
          });
    r.add("migrate_storage",
          [](const shell::AppHandle&, std::string path, bool delete_old) -> std::expected<Json, std::string> {
              return Json{{"path", path}, {"deleteOld", delete_old}};
          });
    r.add("get_generate_image_job",
          [](const shell::AppHandle&, std::string job, std::optional<bool> force,
             std::optional<std::uint64_t> timeout) -> std::expected<Json, std::string> {
              return Json{{"job", job}, {"force", opt_json(force)}, {"timeout", opt_json(timeout)}};
          });
    // The error type decides the form of a failure: a TaskError is answered as an object with code
    // and message, a string error as a JSON text. The id `gone` makes this handler fail on
    // request.
    r.add("append_mvdance_media_import",
          [](const shell::AppHandle&, std::string import_id, std::uint64_t offset,
             std::vector<std::uint8_t> bytes) -> std::expected<Json, TaskError> {
              if (import_id == "gone") return std::unexpected(TaskError{"import_not_found", "The import is gone."});
              return Json{{"offset", offset}, {"bytes", bytes}};
          });
    // Without a result the answer is null. An empty list decodes correctly and is refused only by
    // the handler, so its error lacks the `invalid args` opening.
    r.add("sync_style_template_image_refs",
          [](const shell::AppHandle&, std::vector<std::string> paths) -> std::expected<void, std::string> {
              if (paths.empty()) return std::unexpected(std::string("Failed to sync: no paths"));
              return {};
          });
    r.add("split_image_source",
          [](const shell::AppHandle&, std::string, std::uint32_t, std::uint32_t, std::optional<std::uint32_t>,
             std::optional<std::vector<double>> col_ratios, std::optional<std::vector<double>>,
             std::optional<MediaContext> context) -> std::expected<Json, std::string> {
              // A missing context and a context without a project id stay distinct: the first
              // gives the text, the second null.
              return Json{{"colRatios", opt_json(col_ratios)},
                          {"project", context ? opt_json(context->project_id) : Json("no context")}};
          });
    r.add("run_extension_command",
          [](std::string, std::string, std::optional<Json> payload) -> std::expected<Json, std::string> {
              return payload ? Json{{"payload", *payload}} : Json("absent");
          });
    // Returning the record sends it through its writer as well as its reader. The writer keeps the
    // record's own field order, source before mediaType, unlike the sorted keys of the other
    // echoes.
    r.add("trim_media_source",
          [](const shell::AppHandle&, TrimPayload payload,
             std::optional<MediaContext>) -> std::expected<TrimPayload, std::string> { return payload; });
}

// The arguments are raw JSON text, so spellings such as 2.0 or 9223372036854775808 reach the
// decoder unchanged.
struct Row {
    std::string_view command;
    std::string_view args;
    bool ok;
    std::string_view expected;  // ok: the answer's JSON text; error: the error text
};

// GoogleTest builds a new fixture for each test, so no test sees another's host or registry. The
// host member is constructed before the constructor's body uses it, although it is declared last.
class Decoding : public ::testing::Test {
protected:
    Decoding() { register_echo_commands(host.registry); }

    // Successful answers are compared as raw text, so key order and number form count: 1.0 is not
    // 1. Errors are JSON strings and are parsed first, which lets the rows hold plain text without
    // escaped quotes. A failed ASSERT leaves only this helper, so the remaining rows still run.
    void check(const Row& row, std::string_view window = "main") {
        const auto answer = host.client().call(std::string(row.command), row.args, std::string(window));
        EXPECT_EQ(answer.ok, row.ok) << row.command << " " << row.args << " -> " << answer.json;
        if (row.ok) {
            EXPECT_EQ(answer.json, row.expected) << row.command << " " << row.args;
            return;
        }
        auto parsed = codec::parse_json(answer.json);
        ASSERT_TRUE(parsed && parsed->is_string()) << answer.json;
        EXPECT_EQ(parsed->get<std::string>(), row.expected) << row.command << " " << row.args;
    }

    CommandHost host;
};

TEST_F(Decoding, TextsIntegersAndTheApplicationHandle) {
    // Absent and null are the same for the optional windowLabel, but a required projectId reports
    // a missing key for one and a wrong type for the other. Keys are case-sensitive, so
    // `ProjectId` counts as missing. 9223372036854775808 is one above the largest signed 64-bit
    // value and is refused, not wrapped.
    const Row rows[] = {
        {"rename_project_record", R"({"projectId":"p1","name":"N","updatedAt":-5})", true,
         R"({"caller":"workspace-2","name":"N","projectId":"p1","updatedAt":-5,"windowLabel":null})"},
        {"rename_project_record", R"({"projectId":"p1","name":"N","updatedAt":7,"windowLabel":null})", true,
         R"({"caller":"workspace-2","name":"N","projectId":"p1","updatedAt":7,"windowLabel":null})"},
        {"rename_project_record", R"({"projectId":"p1","name":"N","updatedAt":7,"windowLabel":"w"})", true,
         R"({"caller":"workspace-2","name":"N","projectId":"p1","updatedAt":7,"windowLabel":"w"})"},
        // The first failing argument in table order is the one reported.
        {"rename_project_record", R"({"name":5})", false,
         "invalid args `projectId` for command `rename_project_record`: command rename_project_record missing "
         "required key projectId"},
        {"rename_project_record", R"({"projectId":null,"name":"N","updatedAt":1})", false,
         "invalid args `projectId` for command `rename_project_record`: invalid type: null, expected a string"},
        {"rename_project_record", R"({"ProjectId":"p","name":"N","updatedAt":1})", false,
         "invalid args `projectId` for command `rename_project_record`: command rename_project_record missing "
         "required key projectId"},
        {"rename_project_record", R"({"projectId":"p","name":"N","updatedAt":9223372036854775808})", false,
         "invalid args `updatedAt` for command `rename_project_record`: invalid value: integer "
         "`9223372036854775808`, expected i64"},
        {"rename_project_record", R"({"projectId":"p","name":"N","updatedAt":1.5})", false,
         "invalid args `updatedAt` for command `rename_project_record`: invalid type: floating point `1.5`, "
         "expected i64"},
        {"rename_project_record", R"({"projectId":"p","name":"N","updatedAt":1,"windowLabel":3})", false,
         "invalid args `windowLabel` for command `rename_project_record`: invalid type: integer `3`, expected a "
         "string"},
        // Arguments that are no object say so, not that a key is missing.
        {"rename_project_record", "[1,2]", false,
         "invalid args `projectId` for command `rename_project_record`: arguments must be an object"},
    };
    // The window is given with the call, not in the arguments; its return as `caller` shows that
    // the handle belongs to the calling window.
    for (const auto& row : rows) check(row, "workspace-2");
}

TEST_F(Decoding, UnsignedWidthsAndBooleans) {
    // 4294967295 is the largest u32 and 4294967296 is refused; 70000 exceeds the u16 limit of
    // 65535. 18446744073709551615 is the largest u64 and would not survive a detour through a
    // signed type. An integer out of range is an invalid value, while 2.0 is an invalid type even
    // though it is whole. The integer 1 does not pass for true.
    const Row rows[] = {
        {"split_image", R"({"imageBase64":"x","rows":2,"cols":4294967295})", true,
         R"({"cols":4294967295,"line":null,"rows":2})"},
        {"split_image", R"({"imageBase64":"x","rows":2.0,"cols":1})", false,
         "invalid args `rows` for command `split_image`: invalid type: floating point `2.0`, expected u32"},
        {"split_image", R"({"imageBase64":"x","rows":2,"cols":4294967296})", false,
         "invalid args `cols` for command `split_image`: invalid value: integer `4294967296`, expected u32"},
        {"split_image", R"({"imageBase64":"x","rows":-1,"cols":1})", false,
         "invalid args `rows` for command `split_image`: invalid value: integer `-1`, expected u32"},
        {"split_image", R"({"imageBase64":"x","rows":1,"cols":1,"lineThickness":"2"})", false,
         "invalid args `lineThickness` for command `split_image`: invalid type: string \"2\", expected u32"},
        {"start_ps_server", R"({"port":70000})", false,
         "invalid args `port` for command `start_ps_server`: invalid value: integer `70000`, expected u16"},
        {"start_ps_server", R"({"port":8080})", true, "8080"},
        {"start_ps_server", R"({"port":null})", true, "null"},
        {"start_ps_server", R"({})", true, "null"},
        {"migrate_storage", R"({"newPath":"/d","deleteOld":false})", true, R"({"deleteOld":false,"path":"/d"})"},
        {"migrate_storage", R"({"newPath":"/d","deleteOld":null})", false,
         "invalid args `deleteOld` for command `migrate_storage`: invalid type: null, expected a boolean"},
        {"migrate_storage", R"({"newPath":"/d","deleteOld":1})", false,
         "invalid args `deleteOld` for command `migrate_storage`: invalid type: integer `1`, expected a boolean"},
        {"get_generate_image_job", R"({"jobId":"j","forceRefresh":true,"timeoutMs":18446744073709551615})", true,
         R"({"force":true,"job":"j","timeout":18446744073709551615})"},
        {"get_generate_image_job", R"({"jobId":"j","forceRefresh":"yes"})", false,
         "invalid args `forceRefresh` for command `get_generate_image_job`: invalid type: string \"yes\", expected "
         "a boolean"},
        {"get_generate_image_job", R"({"jobId":"j","timeoutMs":-1})", false,
         "invalid args `timeoutMs` for command `get_generate_image_job`: invalid value: integer `-1`, expected u64"},
    };
    for (const auto& row : rows) check(row);
}

TEST_F(Decoding, ListsBytesNumbersAndGenericValues) {
    // Bytes travel as an array of numbers up to 255, so a base64 text is refused. An error inside
    // a list names the argument but not the element's position. Numbers become floating point, so
    // [1,0.5] is echoed as [1.0,0.5]. In a generic payload only an outermost null means absent;
    // the one nested in the array is kept.
    const Row rows[] = {
        {"append_mvdance_media_import", R"({"importId":"i","offset":3,"bytes":[0,255]})", true,
         R"({"bytes":[0,255],"offset":3})"},
        {"append_mvdance_media_import", R"({"importId":"i","offset":-1,"bytes":[]})", false,
         "invalid args `offset` for command `append_mvdance_media_import`: invalid value: integer `-1`, expected "
         "u64"},
        {"append_mvdance_media_import", R"({"importId":"i","offset":0,"bytes":[256]})", false,
         "invalid args `bytes` for command `append_mvdance_media_import`: invalid value: integer `256`, expected u8"},
        {"append_mvdance_media_import", R"({"importId":"i","offset":0,"bytes":"AAEC"})", false,
         "invalid args `bytes` for command `append_mvdance_media_import`: invalid type: string \"AAEC\", expected "
         "a sequence"},
        {"sync_style_template_image_refs", R"({"paths":["a",1]})", false,
         "invalid args `paths` for command `sync_style_template_image_refs`: invalid type: integer `1`, expected a "
         "string"},
        {"sync_style_template_image_refs", R"({"paths":["a"]})", true, "null"},
        {"sync_style_template_image_refs", R"({"paths":[]})", false, "Failed to sync: no paths"},
        {"split_image_source", R"({"source":"s","rows":1,"cols":1,"colRatios":[1,0.5]})", true,
         R"({"colRatios":[1.0,0.5],"project":"no context"})"},
        {"split_image_source", R"({"source":"s","rows":1,"cols":1,"colRatios":[true]})", false,
         "invalid args `colRatios` for command `split_image_source`: invalid type: boolean `true`, expected f64"},
        {"split_image_source", R"({"source":"s","rows":1,"cols":1,"mediaContext":{"projectId":"p"}})", true,
         R"({"colRatios":null,"project":"p"})"},
        {"run_extension_command", R"({"folderPath":"f","command":"c","payload":[1,{"a":null}]})", true,
         R"({"payload":[1,{"a":null}]})"},
        {"run_extension_command", R"({"folderPath":"f","command":"c","payload":null})", true, R"("absent")"},
        {"run_extension_command", R"({"folderPath":"f","command":"c"})", true, R"("absent")"},
    };
    for (const auto& row : rows) check(row);
}

TEST_F(Decoding, RecordsAreReadByTheirTypesReader) {
    // Problems inside a record are reported under the argument that holds it: with only `source`
    // given, the message names mediaType. The struct names in the messages differ from the C++
    // names TrimPayload and MediaContext. An optional record that is present must still be well
    // formed, even though this handler ignores it.
    const Row rows[] = {
        {"trim_media_source", R"({"payload":{"source":"a.mp4","mediaType":"video","startTime":1,"endTime":2.5}})", true,
         R"({"source":"a.mp4","mediaType":"video","startTime":1.0,"endTime":2.5,"outputFileStem":null})"},
        {"trim_media_source", R"({"payload":"a.mp4"})", false,
         "invalid args `payload` for command `trim_media_source`: invalid type: string \"a.mp4\", expected struct "
         "TrimMediaSourcePayload"},
        {"trim_media_source", R"({"payload":{"source":"a.mp4"}})", false,
         "invalid args `payload` for command `trim_media_source`: missing field `mediaType`"},
        {"trim_media_source", R"({"payload":null})", false,
         "invalid args `payload` for command `trim_media_source`: invalid type: null, expected struct "
         "TrimMediaSourcePayload"},
        {"trim_media_source",
         R"({"payload":{"source":"a","mediaType":"v","startTime":1,"endTime":2},"mediaContext":"x"})", false,
         "invalid args `mediaContext` for command `trim_media_source`: invalid type: string \"x\", expected struct "
         "MediaPersistContext"},
    };
    for (const auto& row : rows) check(row);
}

TEST_F(Decoding, OperationErrorsOfVideoTaskCommandsAreObjects) {
    auto answer = host.client().call("append_mvdance_media_import", R"({"importId":"gone","offset":0,"bytes":[]})");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.json, R"({"code":"import_not_found","message":"The import is gone."})");
    // Argument errors stay texts.
    answer = host.client().call("append_mvdance_media_import", "{}");
    // The same command now fails before its handler runs, at the first key read from the object.
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.json,
              "\"invalid args `importId` for command `append_mvdance_media_import`: command "
              "append_mvdance_media_import missing required key importId\"");
}

TEST_F(Decoding, ByteBodyFailsEveryReadArgumentButNotTheHandle) {
    // The port is optional and a missing key would give null, yet a byte body is refused because
    // it has no keys to look up. The message names port and not the handle before it, since the
    // handle isn't read from the body.
    auto answer = host.client().invoke_bytes("start_ps_server", {1, 2, 3}).get();
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.json,
              "\"invalid args `port` for command `start_ps_server`: command start_ps_server expected a value for key "
              "port but the IPC call used a bytes payload\"");
}

// A channel argument is a text made of a fixed marker and a numeric id, which the decoder turns
// into an object the handler can send on. Messages are delivered under that id, here 42, to the
// window that made the call.
TEST(Channels, BoundToTheCallingWindowAndCheckedForForm) {
    // Declared before the host so that it is destroyed after it: the listener added below refers
    // to this vector.
    std::vector<std::string> windows;
    CommandHost host;
    host.registry.add(
        "start_text_stream",
        [](std::string request_id, TextRequest request, Channel on_event) -> std::expected<void, std::string> {
            (void)on_event.send(Json{{"requestId", request_id}, {"delta", request.prompt}});
            (void)on_event.send(Json{{"done", true}});
            return {};
        });
    host.shell.add_listener(
        {.on_event = {}, .on_channel = [&](std::string_view window, std::uint32_t, std::string_view) {
             windows.emplace_back(window);
         }});
    auto answer =
        host.client().call("start_text_stream",
                           R"({"requestId":"r1","request":{"prompt":"hi"},"onEvent":"__CHANNEL__:42"})", "workspace-7");
    EXPECT_TRUE(answer.ok) << answer.json;
    // Waits for both messages, so that index 0 exists when it is read below.
    ASSERT_TRUE(host.client().wait_for_channel_messages(42, 2));
    EXPECT_EQ(codec::write_json(host.client().channel_messages(42)[0]), R"({"delta":"hi","requestId":"r1"})");
    EXPECT_EQ(windows, (std::vector<std::string>{"workspace-7", "workspace-7"}));

    // A text with a malformed id, whether letters or nothing after the colon, gets a message of
    // its own without the `invalid args` opening. A value that is no text, or a missing key, is
    // reported like any other argument.
    const Row rows[] = {
        {"start_text_stream", R"({"requestId":"r","request":{"prompt":"p"},"onEvent":"__CHANNEL__:abc"})", false,
         "invalid channel value `__CHANNEL__:abc`, expected a string in the `__CHANNEL__:ID` format"},
        {"start_text_stream", R"({"requestId":"r","request":{"prompt":"p"},"onEvent":"__CHANNEL__:"})", false,
         "invalid channel value `__CHANNEL__:`, expected a string in the `__CHANNEL__:ID` format"},
        {"start_text_stream", R"({"requestId":"r","request":{"prompt":"p"},"onEvent":7})", false,
         "invalid args `onEvent` for command `start_text_stream`: invalid type: integer `7`, expected a string"},
        {"start_text_stream", R"({"requestId":"r","request":{"prompt":"p"}})", false,
         "invalid args `onEvent` for command `start_text_stream`: command start_text_stream missing required key "
         "onEvent"},
    };
    for (const auto& row : rows) {
        auto got = host.client().call(std::string(row.command), row.args);
        EXPECT_FALSE(got.ok);
        // Unpacks the JSON string as Decoding::check does; this test doesn't derive from that
        // fixture and so can't call it.
        EXPECT_EQ(codec::parse_json(got.json)->get<std::string>(), row.expected);
    }
}

}  // namespace
}  // namespace quorvane::ipc
