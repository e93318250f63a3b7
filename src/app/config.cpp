/*
 * Builds the configuration by value in `build_app_config` and keeps one copy of it in
 * `app_config`, which returns that same object on each call.
 */
#include "app/config.hpp"

#include "desktop/plugins.hpp"
#include "shell/paths.hpp"

namespace quorvane::app {

AppConfig build_app_config() {
    shell::WindowConfig main;
    main.label = "main";
    main.title = "澜镜 Quorvane";
    main.url = "index.html";
    main.width = 1800;
    main.height = 980;
    main.min_width = 960;
    main.min_height = 600;
    main.maximized = true;
    main.center = true;
    main.visible = true;
    main.create = false;
    main.decorations = false;
    main.drag_drop_enabled = false;
    return AppConfig{
        .identifier = shell::kAppIdentifier,
        .version = shell::kAppVersion,
        .windows = {main},
        .asset_scope = {"$APPDATA/**", "$APPLOCALDATA/**", "$TEMP/**"},
    };
}

const AppConfig& app_config() {
    // Built on the first call; the language makes this initialisation thread-safe, so callers need
    // no lock.
    static const AppConfig config = build_app_config();
    return config;
}

}  // namespace quorvane::app
