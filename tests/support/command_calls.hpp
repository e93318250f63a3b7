#pragma once
// Calls registered commands the way the dispatcher does: arguments decoded
// from a JSON object, the answer written as JSON text. Header only, for test
// binaries that link the ipc library.
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "codec/value.hpp"
#include "ipc/registry.hpp"

namespace quorvane::test {

class CommandCalls {
public:
    CommandCalls(const ipc::CommandRegistry& registry, shell::Shell& shell) : registry_(registry), shell_(shell) {}

    shell::Answer call(std::string_view name, codec::Json args = codec::Json::object()) const {
        const ipc::RegisteredCommand* command = registry_.find(name);
        if (command == nullptr) return {false, "\"not registered\""};
        shell::Invocation invocation;
        invocation.command = std::string(name);
        invocation.args = std::move(args);
        return command->run(ipc::DecodeContext{name, invocation, shell_});
    }
    // The answer's value; fails the test on an error answer.
    codec::Json ok(std::string_view name, codec::Json args = codec::Json::object()) const {
        const shell::Answer answer = call(name, std::move(args));
        EXPECT_TRUE(answer.ok) << name << ": " << answer.json;
        return answer.ok ? codec::parse_json(answer.json).value() : codec::Json();
    }
    // The error text; fails the test on a success answer.
    std::string error(std::string_view name, codec::Json args = codec::Json::object()) const {
        const shell::Answer answer = call(name, std::move(args));
        EXPECT_FALSE(answer.ok) << name << ": " << answer.json;
        auto value = codec::parse_json(answer.json).value();
        return value.is_string() ? value.get<std::string>() : answer.json;
    }

private:
    const ipc::CommandRegistry& registry_;
    shell::Shell& shell_;
};

}  // namespace quorvane::test
