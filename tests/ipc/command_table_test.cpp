/*
 * Pins the contents of the command table, so that adding, removing or retyping a command has to be
 * matched here. One pass over the table counts modes, argument slots and argument kinds; another
 * collects the commands flagged for structured errors. The last test looks up single entries by
 * name and compares one argument list in full, since the totals alone would not notice two
 * arguments changing places.
 */
#include "ipc/command_table.hpp"

#include <map>
#include <set>

#include <gtest/gtest.h>

namespace quorvane::ipc {
namespace {

TEST(CommandTable, CountsOfCommandsModesAndArgumentSlots) {
    const auto table = command_table();
    EXPECT_EQ(table.size(), 189u);
    std::size_t sync = 0;
    std::size_t slots = 0;
    std::map<ArgKind, std::size_t> by_kind;
    std::set<std::string> names;
    for (const auto& table_entry : table) {
        if (table_entry.mode == Mode::Sync) ++sync;
        slots += table_entry.args.size();
        for (const auto& arg : table_entry.args) ++by_kind[arg.kind];
        // insert reports false for a name already in the set, so a duplicate command fails with
        // its name.
        EXPECT_TRUE(names.insert(table_entry.name).second) << table_entry.name;
    }
    EXPECT_EQ(sync, 82u);
    EXPECT_EQ(table.size() - sync, 107u);
    EXPECT_EQ(slots, 361u);
    // The slot counts of the argument kinds.
    const std::pair<ArgKind, std::size_t> expected[] = {
        {ArgKind::App, 141},      {ArgKind::Text, 97},      {ArgKind::OptText, 19}, {ArgKind::U32, 4},
        {ArgKind::OptU32, 8},     {ArgKind::U64, 1},        {ArgKind::OptU64, 1},   {ArgKind::I64, 1},
        {ArgKind::OptU16, 1},     {ArgKind::Bool, 2},       {ArgKind::OptBool, 1},  {ArgKind::Texts, 2},
        {ArgKind::Bytes, 4},      {ArgKind::OptNumbers, 2}, {ArgKind::OptJson, 1},  {ArgKind::Record, 60},
        {ArgKind::OptRecord, 14}, {ArgKind::Channel, 2},
    };
    // A kind that no entry uses reads as 0 here. The listed counts add up to the 361 slots checked
    // above, so a slot of an unlisted kind would break one of these checks.
    for (auto [kind, count] : expected) EXPECT_EQ(by_kind[kind], count) << kind_notation(kind, "record");
}

TEST(CommandTable, VideoTaskCommandsAnswerRecordErrors) {
    std::set<std::string> structured;
    for (const auto& table_entry : command_table()) {
        if (table_entry.structured_error) structured.insert(table_entry.name);
    }
    const std::set<std::string> expected = {
        "list_mvdance_models",
        "prepare_mvdance_media",
        "submit_mvdance_video",
        "list_mvdance_tasks",
        "get_mvdance_task",
        "query_mvdance_task",
        "pause_mvdance_task",
        "download_mvdance_result",
        "close_mvdance_unknown",
        "bind_mvdance_result_node",
        "mark_mvdance_history_registered",
        "link_mvdance_task",
        "begin_mvdance_media_import",
        "append_mvdance_media_import",
        "finish_mvdance_media_import",
        "cancel_mvdance_media_import",
    };
    // Comparing whole sets catches both directions: a listed command that lost its flag and an
    // unlisted one that gained it. Order plays no part.
    EXPECT_EQ(structured, expected);
}

TEST(CommandTable, EntriesKeepTheTablesArgumentOrderAndTypes) {
    const CommandEntry* split = find_command("split_image_source");
    ASSERT_NE(split, nullptr);
    EXPECT_EQ(split->mode, Mode::Async);
    std::vector<std::string> notation;
    // A question mark in the notation marks an optional argument, and records appear under their
    // type name.
    for (const auto& arg : split->args) notation.push_back(arg.key + ": " + kind_notation(arg.kind, arg.record_type));
    EXPECT_EQ(notation, (std::vector<std::string>{"app: app", "source: text", "rows: u32", "cols: u32",
                                                  "lineThickness: u32?", "colRatios: numbers?", "rowRatios: numbers?",
                                                  "mediaContext: MediaPersistContext?"}));
    // Lookup is by exact name: a different case, a trailing space or an empty name finds nothing.
    EXPECT_EQ(find_command("Frontend_ready"), nullptr);
    EXPECT_EQ(find_command("frontend_ready "), nullptr);
    EXPECT_EQ(find_command(""), nullptr);
}

}  // namespace
}  // namespace quorvane::ipc
