#pragma once
// The oldest layout of projects.db the app's schema code upgrades: the first
// projects table with one row, the style state with its id alone and the
// asset items before their added columns.
#include <string_view>

namespace quorvane::test {

inline constexpr std::string_view kOldestProjectLayout = R"sql(
    CREATE TABLE projects (id TEXT PRIMARY KEY, name TEXT NOT NULL, created_at INTEGER NOT NULL,
      updated_at INTEGER NOT NULL, nodes_json TEXT NOT NULL, edges_json TEXT NOT NULL,
      viewport_json TEXT NOT NULL, history_json TEXT NOT NULL);
    INSERT INTO projects VALUES ('p1', 'Old', 1, 2, '[]', '[]', '{}', '{"past":[],"future":[]}');
    CREATE TABLE style_template_state (id TEXT PRIMARY KEY);
    CREATE TABLE asset_items (id TEXT PRIMARY KEY, library_id TEXT NOT NULL, category TEXT NOT NULL,
      subcategory_id TEXT, name TEXT NOT NULL, description TEXT NOT NULL DEFAULT '',
      tags_json TEXT NOT NULL DEFAULT '[]', image_path TEXT NOT NULL DEFAULT '',
      preview_image_path TEXT NOT NULL DEFAULT '', aspect_ratio TEXT NOT NULL DEFAULT '1:1',
      created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
)sql";

}  // namespace quorvane::test
