#pragma once
// The body of an asynchronous project command, run as one task: an
// exception escaping it becomes the command's error instead of a lost
// answer.
#include <exception>
#include <expected>
#include <string>
#include <string_view>

namespace quorvane::project {

template <class Body>
auto run_blocking_project_task(std::string_view label, Body&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const std::exception& error) {
        return std::unexpected("Failed to join " + std::string(label) + " task: " + error.what());
    } catch (...) {
        return std::unexpected("Failed to join " + std::string(label) + " task: unknown error");
    }
}

}  // namespace quorvane::project
