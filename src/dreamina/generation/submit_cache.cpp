/*
 * Keeps one small JSON file per request kind and tracking id, holding either the submit id of a
 * job or a mark that its submission ended without a known id. Both writers go through write_record
 * and both readers through read_record, and all of them get the file's place from
 * dreamina_submit_cache_path, so a record is found again only under the same kind and an id that
 * gives the same key. A later write replaces the earlier record whole. A missing tracking id or
 * record is an ordinary case, not an error.
 */
#include "dreamina/generation/submit_cache.hpp"

#include "base/file_name.hpp"
#include "base/os_error.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "codec/codec.hpp"
#include "codec/utf8.hpp"
#include "dreamina/generation/submit_cache_codec.hpp"
#include "dreamina/runtime/layout.hpp"
#include "file/file_ops.hpp"
#include "file/file_system.hpp"
#include "file/regular_file_read.hpp"
#include "net/paid_create.hpp"

namespace quorvane::dreamina {
namespace {

namespace fs = std::filesystem;

bool key_character(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::string sanitize_dreamina_tracking_id(std::string_view tracking_id) {
    std::string key;
    // Works on decoded characters, not bytes, so a letter of several bytes becomes a single "-".
    // For example " job/42! " is trimmed, turns into "job-42-" and ends as "job-42".
    for (char32_t c : base::decode_utf8(base::trim_unicode_white_space(tracking_id))) {
        key.push_back(key_character(c) ? static_cast<char>(c) : '-');
    }
    const std::size_t first = key.find_first_not_of('-');
    // Nothing but "-" is left, or nothing at all: the empty key tells dreamina_submit_cache_path
    // that there is no file for this id.
    if (first == std::string::npos) return {};
    return key.substr(first, key.find_last_not_of('-') - first + 1);
}

base::Result<std::optional<fs::path>> dreamina_submit_cache_path(const DreaminaContext& context, std::string_view kind,
                                                                 std::string_view tracking_id) {
    // Leaves room for the five bytes of ".json", so the full name stays within
    // kMaxReplacedFileNameBytes, the bound for files written by replacement.
    constexpr std::size_t kKeyLimit = base::kMaxReplacedFileNameBytes - std::string_view(".json").size();
    const std::string key = base::bounded_name_part(sanitize_dreamina_tracking_id(tracking_id), kKeyLimit);
    if (key.empty()) return std::optional<fs::path>();
    ASSIGN_OR_RETURN(const fs::path runtime, dreamina_runtime_dir(context));
    return std::optional(runtime / "submit-cache" / std::string(kind) / (key + ".json"));
}

std::string write_dreamina_submit_cache_record(const DreaminaSubmitIdCacheRecord& record) {
    return codec::to_text_indented(record);
}

namespace {

base::Status write_record(const DreaminaContext& context, std::string_view kind,
                          const std::optional<std::string>& tracking_id, std::string_view submit_id,
                          std::optional<std::string> outcome) {
    // Without a usable tracking id there is nothing to file the record under. That counts as
    // success, so a caller need not check for it first.
    if (!tracking_id) return {};
    const std::string trimmed = base::trimmed_copy(*tracking_id);
    if (trimmed.empty()) return {};
    ASSIGN_OR_RETURN(const auto path, dreamina_submit_cache_path(context, kind, trimmed));
    if (!path) return {};
    std::error_code error;
    file::create_directories(path->parent_path(), error);
    if (error) return std::unexpected("failed to create Dreamina submit cache dir: " + base::os_error_text(error));
    // The record holds the trimmed tracking id, not the key made from it. A clock before 1970 is
    // stored as 0, since a negative time cast to unsigned would become a huge number.
    const DreaminaSubmitIdCacheRecord record{
        trimmed, base::trimmed_copy(submit_id), std::string(kind),
        static_cast<std::uint64_t>(std::max<std::int64_t>(base::current_time_millis(), 0)), std::move(outcome)};
    // A temporary file renamed into place: a write cut short must not lose the
    // id of a paid job that is still running.
    auto written = file::replace_file_durably(*path, write_dreamina_submit_cache_record(record));
    if (!written) return std::unexpected("failed to write Dreamina submit cache: " + written.error().text());
    return {};
}

// The record kept under the tracking id; none when there is no file.
base::Result<std::optional<DreaminaSubmitIdCacheRecord>> read_record(const DreaminaContext& context,
                                                                     std::string_view kind,
                                                                     std::string_view tracking_id) {
    ASSIGN_OR_RETURN(const auto path, dreamina_submit_cache_path(context, kind, tracking_id));
    // No key and no readable file metadata both mean "no record". From here on a file is there,
    // and failing to read or parse it is an error.
    if (!path || !file::metadata_readable(*path)) return std::optional<DreaminaSubmitIdCacheRecord>();
    auto bytes = file::read_file_bytes(*path, file::kSmallFileMaxBytes);
    if (!bytes) return std::unexpected("failed to read Dreamina submit cache: " + bytes.error().text());
    // Checked before parsing, so bytes that are not text get a read error instead of a parse
    // error.
    if (!codec::is_valid_utf8(*bytes)) {
        return std::unexpected(std::string("failed to read Dreamina submit cache: stream did not contain valid UTF-8"));
    }
    auto record = codec::from_text<DreaminaSubmitIdCacheRecord>(*bytes);
    if (!record) return std::unexpected("failed to parse Dreamina submit cache: " + record.error().text());
    return std::optional(std::move(*record));
}

}  // namespace

base::Status write_dreamina_submit_cache(const DreaminaContext& context, std::string_view kind,
                                         const std::optional<std::string>& tracking_id, std::string_view submit_id) {
    // Writing without an outcome also clears an earlier "unknown" mark, because the same file is
    // replaced.
    return write_record(context, kind, tracking_id, submit_id, std::nullopt);
}

base::Status write_dreamina_submission_unknown(const DreaminaContext& context, std::string_view kind,
                                               const std::optional<std::string>& tracking_id) {
    // The empty submit id is what makes the resolver below answer none for such a record.
    return write_record(context, kind, tracking_id, "", std::string(net::kSubmissionUnknownCode));
}

bool dreamina_submission_left_unknown(const DreaminaContext& context, std::string_view kind,
                                      const std::optional<std::string>& tracking_id) {
    // Spares the lookup of the runtime folder when there is no tracking id to look up.
    if (!tracking_id || base::is_blank(*tracking_id)) return false;
    auto record = read_record(context, kind, *tracking_id);
    // Tests three things in turn: the read succeeded, a record exists, and its outcome is the
    // mark. A record without an outcome compares unequal, so an ordinary cached id gives false.
    return record && *record && (*record)->outcome == net::kSubmissionUnknownCode;
}

base::Result<std::optional<std::string>> resolve_jimeng_dreamina_video_submit_id_cache(
    const DreaminaContext& context, const ResolveJimengDreaminaVideoSubmitIdCachePayload& payload) {
    // Looks only under "video"; records of other kinds are not found here.
    ASSIGN_OR_RETURN(const auto record, read_record(context, "video", payload.tracking_id));
    if (!record) return std::optional<std::string>();
    // A blank stored id becomes none, so a submission marked unknown looks the same as no record.
    // dreamina_submission_left_unknown tells the two apart.
    return base::trimmed_or_none(record->submit_id);
}

}  // namespace quorvane::dreamina
