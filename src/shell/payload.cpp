/*
 * Turns a generic JSON value into the text a payload carries.
 */
#include "shell/payload.hpp"

#include "codec/value.hpp"

namespace quorvane::shell {

Payload::Payload(const codec::Json& value) : text_(codec::write_json(value)) {}

}  // namespace quorvane::shell
