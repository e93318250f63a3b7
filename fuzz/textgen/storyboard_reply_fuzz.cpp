// Feeds arbitrary model replies to the storyboard readers. They must never
// crash; every kept row has a positive, finite duration; a batch reply
// always yields exactly one result per row, whatever it holds.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "textgen/storyboard_blueprint.hpp"
#include "textgen/storyboard_prompts.hpp"

namespace {

using quorvane::textgen::StoryboardBlueprintRow;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

std::vector<StoryboardBlueprintRow> fixed_batch() {
    std::vector<StoryboardBlueprintRow> rows(3);
    for (std::uint32_t i = 0; i < rows.size(); ++i) {
        rows[i].id = "row-" + std::to_string(i + 1);
        rows[i].seq = i;
        rows[i].durationSeconds = 2.0;
    }
    rows[1].characterIds = {"A"};
    rows[1].sceneId = "B";
    return rows;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorvane::textgen;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto value = parse_model_json_text(text);
    if (!value) return 0;

    std::vector<StoryboardBlueprintRow> rows = fixed_batch();
    if (auto blueprint = parse_storyboard_blueprint(*value)) {
        if (blueprint->empty()) fail("a blueprint without rows was accepted");
        for (const StoryboardBlueprintRow& row : *blueprint) {
            if (!(row.durationSeconds > 0.0) || !std::isfinite(row.durationSeconds)) fail("a kept row has no duration");
        }
        (void)storyboard_rows_to_indented_json(*blueprint);
        rows = std::move(*blueprint);
    }
    if (match_prompt_items_to_rows(rows, *value).size() != rows.size()) fail("a batch lost or gained results");
    return 0;
}
