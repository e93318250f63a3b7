#pragma once
// Runs the quorvane executable as a child with pipes on its standard input
// and output, for the end-to-end tests.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.hpp"

namespace quorvane::app::testing {

// A 1x1 RGBA PNG.
extern const std::string kOnePixelPng;

// A private home for the child under `root`: the home, data, temporary and
// runtime folders are made, and the environment points the child at them
// with no real file opener.
void make_child_home(const std::filesystem::path& root);
// The test's blocking check is passed on: start-up, the threads that
// deliver calls and the carriers may not block in the child either.
std::vector<std::string> child_home_env(const std::filesystem::path& root);
// Shortens the core's stop drain from 30 s to 5 s (the 5 s of grace after it
// stay), for the tests of a stop that overruns it.
extern const std::string kShortStopDrain;

using test::Child;

// Where the HTTP bridge of a core started without arguments listens.
struct Bridge {
    std::string host = "127.0.0.1";
    int port = 0;
    std::string token;
};

// The bridge from the core's first line of output; port 0 when that line is
// not the bridge's announcement.
Bridge read_bridge(Child& child);

}  // namespace quorvane::app::testing
