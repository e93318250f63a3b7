/*
 * Declares the stored state, the payload of a save, and the calls that read, save and sync them.
 * The payload has no time, because the save sets it and hands it back in the returned state. The
 * codec declarations at the end tie each struct field to its camelCase JSON name, so a new field
 * needs an entry there too.
 */
#pragma once
// The style-template library shared by all projects: two JSON arrays in one
// row, and the image paths its templates use, recorded as the references of
// a reserved pseudo-project.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "codec/record.hpp"

namespace quorvane::ipc {
class CommandRegistry;
}
namespace quorvane::shell {
class AppHandle;
}

namespace quorvane::project {

// Fills the project_id column of project_image_refs, which keeps the sync's DELETE away from the
// rows of real projects. If the value changed, rows stored under the old one would no longer be
// cleared by the sync.
inline constexpr std::string_view kStyleTemplateRefsProjectId = "__settings_style_template_refs__";

struct StyleTemplateState {
    std::string categories_json;
    std::string templates_json;
    // In milliseconds, set at each save; 0 is what a read reports when no row exists.
    std::int64_t updated_at = 0;
    friend bool operator==(const StyleTemplateState&, const StyleTemplateState&) = default;
};

// Holds the texts as the caller sent them: a blank one is accepted and stored as "[]", and one
// that is not a JSON array makes the save fail.
struct SaveStyleTemplateStatePayload {
    std::string categories_json;
    std::string templates_json;
    friend bool operator==(const SaveStyleTemplateStatePayload&, const SaveStyleTemplateStatePayload&) = default;
};

// Trimmed; empty gives "[]"; otherwise a JSON array written compactly with
// sorted object members.
[[nodiscard]] base::Result<std::string> parse_style_template_json(std::string_view text, std::string_view label);

[[nodiscard]] base::Result<StyleTemplateState> get_style_template_state(const shell::AppHandle& app);
[[nodiscard]] base::Result<StyleTemplateState> save_style_template_state(const shell::AppHandle& app,
                                                                         const SaveStyleTemplateStatePayload& payload);
[[nodiscard]] base::Status sync_style_template_image_refs(const shell::AppHandle& app,
                                                          const std::vector<std::string>& paths);

void register_style_template_commands(ipc::CommandRegistry& registry);

}  // namespace quorvane::project

namespace quorvane::codec {

template <>
struct Declaration<project::StyleTemplateState> {
    using R = project::StyleTemplateState;
    static constexpr auto value = record<R>("StyleTemplateState", req("categoriesJson", &R::categories_json),
                                            req("templatesJson", &R::templates_json), req("updatedAt", &R::updated_at));
};

template <>
struct Declaration<project::SaveStyleTemplateStatePayload> {
    using R = project::SaveStyleTemplateStatePayload;
    static constexpr auto value = record<R>("SaveStyleTemplateStatePayload", req("categoriesJson", &R::categories_json),
                                            req("templatesJson", &R::templates_json));
};

}  // namespace quorvane::codec
