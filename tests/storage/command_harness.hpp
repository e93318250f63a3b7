#pragma once
// Runs storage commands the way the dispatcher does: arguments decoded from a
// JSON object, the answer written as JSON text.
#include "codec/codec.hpp"
#include "ipc/registry.hpp"
#include "storage/commands.hpp"
#include "storage_fixture.hpp"

namespace quorvane::storage::testing {

class CommandTest : public StorageTest {
protected:
    CommandTest() { register_storage_commands(registry); }

    shell::Answer call(std::string_view name, codec::Json args = codec::Json::object()) {
        const ipc::RegisteredCommand* command = registry.find(name);
        if (command == nullptr) return {false, "\"not registered\""};
        shell::Invocation invocation;
        invocation.command = std::string(name);
        invocation.args = std::move(args);
        return command->run(ipc::DecodeContext{name, invocation, shell});
    }
    // The answer's value; fails the test on an error answer.
    codec::Json ok(std::string_view name, codec::Json args = codec::Json::object()) {
        const shell::Answer answer = call(name, std::move(args));
        EXPECT_TRUE(answer.ok) << name << ": " << answer.json;
        return codec::parse_json(answer.json).value();
    }
    // The error text; fails the test on a success answer.
    std::string error(std::string_view name, codec::Json args = codec::Json::object()) {
        const shell::Answer answer = call(name, std::move(args));
        EXPECT_FALSE(answer.ok) << name << ": " << answer.json;
        auto value = codec::parse_json(answer.json).value();
        return value.is_string() ? value.get<std::string>() : answer.json;
    }

    ipc::CommandRegistry registry;
};

}  // namespace quorvane::storage::testing
