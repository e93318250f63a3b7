/*
 * Hands the argument array to run_app and returns its exit code.
 */
#include "app/run_app.hpp"

int main(int argc, char** argv) {
    return quorvane::app::run_app(std::span<char*>(argv, static_cast<std::size_t>(argc)));
}
