/*
 * Turns task records and their errors into JSON text or values and back. The codec does the work
 * from the field declarations in the header, and the value form of a record gets one extra pass
 * over its floats so that it agrees with the text.
 */
#include "video/mvdance/tasks/task_record.hpp"

#include <cmath>

#include "codec/codec.hpp"

namespace quorvane::video::mvdance {

namespace {

using RecordKind = codec::detail::Kind<TaskRecord>;
// Adding a field to the declaration without raising the count stops the build here.
static_assert(RecordKind::N == kTaskRecordFieldCount);

// The generic value has no "not finite" number; the text writer already
// writes such a float as null, and the value must say the same.
void null_if_not_finite(codec::Json& object, const char* key) {
    const auto it = object.find(key);
    if (it != object.end() && it->is_number_float() && !std::isfinite(it->get<double>())) *it = nullptr;
}

}  // namespace

std::optional<std::size_t> match_task_record_key(std::string_view key) {
    const int index = RecordKind::find(key);
    // Tested before the cast, since -1 would become a huge index.
    if (index < 0) return std::nullopt;
    return static_cast<std::size_t>(index);
}

codec::Result<TaskRecord> decode_task_record_text(std::string_view text) {
    return codec::from_text<TaskRecord>(text);
}

codec::Result<TaskRecord> decode_task_record_value(const codec::Json& value) {
    return codec::from_value<TaskRecord>(value);
}

std::string encode_task_record_text(const TaskRecord& record) {
    return codec::to_text(record);
}

codec::Json encode_task_record_value(const TaskRecord& record) {
    codec::Json value = codec::to_value(record);
    // These are the record's two floating-point fields; numbers inside the request snapshot are
    // not visited.
    null_if_not_finite(value, "progress");
    null_if_not_finite(value, "duration");
    return value;
}

codec::Result<TaskError> decode_task_error_text(std::string_view text) {
    return codec::from_text<TaskError>(text);
}

codec::Result<TaskError> decode_task_error_value(const codec::Json& value) {
    return codec::from_value<TaskError>(value);
}

std::string encode_task_error_text(const TaskError& error) {
    return codec::to_text(error);
}

codec::Json encode_task_error_value(const TaskError& error) {
    return codec::to_value(error);
}

TaskError mvdance_error_to_task_error(const MvdanceError& error) {
    // Filled by position: code and message are both strings, so swapping them would still compile.
    return TaskError{error.code, error.message, error.status, error.request_id};
}

}  // namespace quorvane::video::mvdance
