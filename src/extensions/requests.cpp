/*
 * Turns a command and its optional payload into a JSON request, and a finished child's output back
 * into a JSON reply or one failure text. For a one-shot run the steps go in order: the request is
 * built, written to a file of its own, passed to the child by path, and the child's stdout and
 * stderr are read once it has ended. A python-bridge command takes just the first step here, as
 * its request goes to a running child. The functions share no state, and failures travel as text
 * in the result. The remaining functions shorten requests and exit codes for log lines.
 */
#include "extensions/requests.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "base/os_error.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "codec/counted_tree.hpp"
#include "codec/value.hpp"
#include "file/exclusive_file.hpp"
#include "file/file_ops.hpp"

namespace quorvane::extensions {

namespace fs = std::filesystem;

namespace {

std::string command_failed_text(std::string_view command, std::string_view detail) {
    return fmt::format("Extension command '{}' failed: {}", command, detail);
}

// The last line of `text` that is not blank, trimmed; empty when none is.
std::string_view last_non_blank_line(std::string_view text) {
    // Walks backwards from the end, so earlier lines a child printed cost nothing and are ignored.
    // For "log\n{}\n" the first pass sees the empty text after the last feed, the second returns
    // "{}".
    std::size_t end = text.size();
    for (;;) {
        // At `end` 0 the subtraction would wrap and the search would find the same feed again, so
        // text that starts with a newline and is otherwise blank would loop forever.
        const std::size_t feed = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
        const std::size_t start = feed == std::string_view::npos ? 0 : feed + 1;
        std::string_view line = base::trim_unicode_white_space(text.substr(start, end - start));
        if (!line.empty()) return line;
        if (feed == std::string_view::npos) return {};
        end = feed;
    }
}

// Length in Unicode scalar values and the first `limit` of them.
std::pair<std::size_t, std::string> cut_to_characters(std::string_view text, std::size_t limit) {
    std::size_t count = 0;
    std::size_t cut = text.size();
    for (std::size_t at = 0; at < text.size();) {
        // `cut` is set once, at the byte where character number `limit` starts, while the count
        // runs on to the full length. "héllo" with limit 2 gives 5 and "hé", cut at byte 3. Text
        // of `limit` characters or fewer stays whole.
        if (count == limit) cut = at;
        char32_t cp = 0;
        const std::size_t length = base::decode_utf8_at(text.substr(at), cp);
        // A byte that does not decode counts as one character, which also keeps the loop moving.
        at += length == 0 ? 1 : length;
        ++count;
    }
    return {count, std::string(text.substr(0, cut))};
}

}  // namespace

// An absent payload and a JSON null both give a request holding just the command; an array, string
// or number is refused.
base::Result<codec::Json> build_extension_request(std::string_view command, const std::optional<codec::Json>& payload) {
    const std::string_view name = base::trim_unicode_white_space(command);
    if (name.empty()) return base::fail("Extension command is empty.");
    codec::Json request = codec::Json::object();
    if (payload && !payload->is_null()) {
        if (!payload->is_object()) return base::fail("Extension payload must be a JSON object.");
        request = *payload;
    }
    // Set after the payload is copied, so a `command` member in the payload cannot replace the one
    // asked for.
    request["command"] = std::string(name);
    return request;
}

// Makes Python use UTF-8 for its streams and its default file encoding whatever the locale, since
// the output is read back as UTF-8.
std::vector<std::pair<std::string, std::optional<std::string>>> python_process_environment() {
    return {{"PYTHONIOENCODING", "utf-8"}, {"PYTHONUTF8", "1"}};
}

// On success the file is left for the caller to remove once the child has ended; on an error no
// path is handed out.
base::Result<fs::path> write_extension_request_file(const fs::path& folder, const codec::Json& request) {
    const fs::path requests = folder / "runtime" / "cache" / "requests";
    std::error_code ec;
    fs::create_directories(requests, ec);
    if (ec)
        return base::fail("Failed to create extension request cache directory " + requests.string() + ": " +
                          base::os_error_text(ec));
    const fs::path file = requests / ("request-" + base::new_uuid_v4() + ".json");
    const std::string bytes = codec::write_json_indented(request);
    auto write_failed = [&file](int error_number) {
        return base::fail("Failed to write extension request file " + file.string() + ": " +
                          base::os_error_text(error_number));
    };
    // The file holds the page's payload: a fresh file only this user reads,
    // never a link planted under the fresh name.
    auto created = file::create_exclusive_file(file, 0600);
    // Nothing is unlinked here: the name may belong to a file this call did not create.
    if (!created) return write_failed(created.error().error_number);
    file::FileDescriptor fd = std::move(*created);
    auto written = file::write_all(fd.get(), bytes);
    // Closing is checked too, because a file system may report a failed write only then.
    if (written) written = fd.close();
    // A partly written request must not stay behind, as the caller gets no path to remove it by.
    if (!written) {
        ::unlink(file.c_str());
        return write_failed(written.error().error_number);
    }
    return file;
}

// Output without a line to parse is a failure even when the process succeeded, and stderr, if not
// blank, then explains it.
base::Result<codec::Json> parse_extension_run_output(std::string_view command, bool process_succeeded,
                                                     std::string_view stdout_text, std::string_view stderr_text) {
    const std::string_view errors = base::trim_unicode_white_space(stderr_text);
    const std::string_view line = last_non_blank_line(stdout_text);
    if (line.empty()) {
        if (!errors.empty()) return base::fail(command_failed_text(command, errors));
        return base::fail(fmt::format("Extension command '{}' returned no output.", command));
    }
    auto reply = codec::parse_json_counted(line);
    if (!reply) {
        // Quotes the whole stdout, not just the line that failed, since the cause often stands in
        // the lines before it.
        std::string text = fmt::format("Failed to parse extension JSON response for '{}': {}. stdout: {}", command,
                                       reply.error().text(), base::trim_unicode_white_space(stdout_text));
        if (!errors.empty()) text += fmt::format(", stderr: {}", errors);
        return base::fail(std::move(text));
    }
    // A boolean `ok` in the reply overrides this start value; a missing one, or one of another
    // type such as "true", leaves it alone. Exit code 0 with {"ok":false,"error":"no model"} fails
    // with "no model", while exit code 0 with a plain 42 succeeds.
    bool ok = process_succeeded;
    if (reply->is_object()) {
        auto member = reply->find("ok");
        if (member != reply->end() && member->is_boolean()) ok = member->get<bool>();
    }
    // A failed process fails whatever its reply says.
    if (process_succeeded && ok) return std::move(*reply);
    // Order of preference for the failure text: the reply's own `error`, then stderr, then the
    // general sentence.
    std::string fallback =
        errors.empty() ? fmt::format("Extension command '{}' failed.", command) : std::string(errors);
    return base::fail(extension_reply_error_text(*reply, fallback));
}

// An `error` that is blank or not a string counts as absent, so the fallback is used.
std::string extension_reply_error_text(const codec::Json& reply, std::string_view fallback) {
    if (reply.is_object()) {
        auto member = reply.find("error");
        if (member != reply.end() && member->is_string()) {
            const std::string_view text = base::trim_unicode_white_space(member->get_ref<const std::string&>());
            if (!text.empty()) return std::string(text);
        }
    }
    return std::string(fallback);
}

std::string summarize_extension_payload(const codec::Json& value) {
    if (!value.is_object()) return "non-object payload: " + codec::write_json(value);
    std::string keys;
    for (const auto& [key, member] : value.items()) {
        if (!keys.empty()) keys += ", ";
        keys += key;
    }
    auto command = value.find(std::string("command"));
    if (command == value.end() || !command->is_string() ||
        command->get_ref<const std::string&>() != "generate_voice_design")
        return "keys=[" + keys + "]";
    // The null pointer keeps an absent member ("missing") apart from one that is present and null
    // ("null").
    auto member = [&value](std::string_view key) -> const codec::Json* {
        auto found = value.find(std::string(key));
        return found == value.end() ? nullptr : &*found;
    };
    return fmt::format("keys=[{}], text={}, voicePrompt={}, language={}, outputPrefix={}", keys,
                       describe_json_value(member("text"), 80), describe_json_value(member("voicePrompt"), 120),
                       describe_json_value(member("language"), 24), describe_json_value(member("outputPrefix"), 48));
}

std::string describe_json_value(const codec::Json* value, std::size_t limit) {
    if (value == nullptr) return "missing";
    switch (value->type()) {
        case codec::Json::value_t::null: return "null";
        case codec::Json::value_t::boolean: return value->get<bool>() ? "bool(true)" : "bool(false)";
        case codec::Json::value_t::string: {
            // Length and preview are both of the trimmed text, in characters rather than bytes. "
            // abcdef " with limit 4 becomes string(len=6, value="abcd…"); the ellipsis comes on
            // top of the limit.
            auto [length, head] =
                cut_to_characters(base::trim_unicode_white_space(value->get_ref<const std::string&>()), limit);
            if (length > limit) head += "\u2026";
            return fmt::format("string(len={}, value=\"{}\")", length, head);
        }
        case codec::Json::value_t::array: return fmt::format("array(len={})", value->size());
        case codec::Json::value_t::object: return fmt::format("object(keys={})", value->size());
        default: return "number(" + codec::write_json(*value) + ")";
    }
}

// The code is read as unsigned, so -1 prints as "exit code: 0xffffffff" and 3 as "exit code: 3".
std::string exit_status_text(bool signalled, std::int32_t code) {
    if (signalled) return fmt::format("signal: {}", code);
    const auto bits = static_cast<std::uint32_t>(code);
    if ((bits & 0x8000'0000u) != 0) return fmt::format("exit code: {:#x}", bits);
    return fmt::format("exit code: {}", bits);
}

}  // namespace quorvane::extensions
