#pragma once
// The process entry. Modes:
//   quorvane                     the application, served to the page over
//                                HTTP on 127.0.0.1 (URL with token printed)
//   quorvane --stdio             JSON lines on standard input and output
//   quorvane call NAME 'JSON' [--window LABEL]
//                                one command in-process; the answer as one
//                                JSON line; exit 0 on ok, 1 on an error answer
#include <span>
#include <string_view>

namespace quorvane::app {

int run_app(std::span<char*> argv);

}  // namespace quorvane::app
