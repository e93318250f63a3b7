#pragma once
// The command table: every command the page may call on the core, with its
// mode, owner and arguments (key and kind, in decoding order).
// It is data: the dispatcher reaches a command only once its owner has
// registered the operation for it (CommandRegistry::add).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::ipc {

enum class Mode : std::uint8_t { Sync, Async };

// What a command's work does while it runs, which decides the thread it runs
// on (the dispatcher gives each kind its lane; base/worker_pool.hpp says
// what each lane is for).
enum class Kind : std::uint8_t {
    // Computing, memory, the app's own database: a synchronous command runs
    // on the thread that delivers calls, an asynchronous one on the shared pool.
    Short,
    // Waits on a file system that may stall or a lock that long work holds:
    // the files lane.
    Waits,
    // Status, cancel and stop, read without the work's lock: the control lane.
    Control,
    // A synchronous command whose work reads files a user named: off the
    // thread that delivers calls (on the files lane), answered when done, so
    // a file system that stops answering holds only this call.
    Files,
    // Waits on a service on the network: the network lane.
    Network,
    // Waits on a child process: the children lane.
    Children,
    // Waits on the image editor's plug-in: the plug-in's lane.
    Peer,
};

enum class ArgKind : std::uint8_t {
    App,         // the application handle; never read from the arguments
    Text,        // text
    OptText,     // text?
    U32,         // u32
    OptU32,      // u32?
    U64,         // u64
    OptU64,      // u64?
    I64,         // i64
    OptU16,      // u16?
    Bool,        // bool
    OptBool,     // bool?
    Texts,       // texts
    Bytes,       // bytes
    OptNumbers,  // numbers?
    OptJson,     // json?
    Record,      // a record type
    OptRecord,   // a record type?
    Channel,     // channel
};

// The part of the core that owns a command, in the table's order.
enum class Owner : std::uint8_t {
    AppShell = 1,
    Storage,
    Projects,
    ProjectGraph,
    Images,
    AiFramework,
    GenerationJobs,
    TextGeneration,
    VideoProtocol,
    VideoService,
    Midjourney,
    OtherVideoProviders,
    GenerationHistory,
    AssetLibraries,
    DreaminaCli,
    Extensions,
    EditorBridge,
    Packages,
    SystemIntegration,
};

struct ArgumentDecl {
    std::string key;
    ArgKind kind;
    std::string record_type;  // for Record and OptRecord
};

struct CommandEntry {
    std::string name;
    Mode mode;
    Owner owner;
    std::vector<ArgumentDecl> args;
    // The operation's errors are records (answered as JSON objects), not texts.
    bool structured_error;
    Kind kind = Kind::Short;
};

// All commands, in the table's order.
std::span<const CommandEntry> command_table();
const CommandEntry* find_command(std::string_view name);

// "app", "text?", "ProjectRecord", ...: the table's notation of a kind.
std::string kind_notation(ArgKind kind, std::string_view record_type = {});
bool is_optional(ArgKind kind);

}  // namespace quorvane::ipc
