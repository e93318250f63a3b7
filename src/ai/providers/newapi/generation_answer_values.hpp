#pragma once
// What the readers of a generation's answer take out of it: its error
// reason, an asynchronous task's id and status, the image at every place
// image_result.cpp looks for one, and the text. A large answer parsed with
// only these costs about its own text, however many small values stand
// beside them.
#include "codec/kept.hpp"

namespace quorvane::ai::newapi {

const codec::KeptValues& newapi_generation_answer_values();

}  // namespace quorvane::ai::newapi
