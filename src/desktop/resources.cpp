/*
 * Keeps the page's objects in a table under rising ids. The methods take no lock themselves, so
 * they must be called inside with(). Removal also drops the id from menu items, app_menu and
 * window_menus.
 */
#include "desktop/resources.hpp"

#include <algorithm>

#include "base/result.hpp"

namespace quorvane::desktop {

base::Result<ResourceId> ShellResources::add(Resource resource) {
    const bool image = std::holds_alternative<ImageResource>(resource);
    const bool menu = std::holds_alternative<MenuResource>(resource);
    // Counts the entries of the same kind before inserting: the 256th image fits, the 257th is
    // refused without using up an id.
    const auto same_kind = std::count_if(table_.begin(), table_.end(),
                                         [&](const auto& entry) { return entry.second.index() == resource.index(); });
    if (image && static_cast<std::size_t>(same_kind) >= kMaxImages) {
        return std::unexpected(std::string("too many image resources (at most 256)"));
    }
    if (menu && static_cast<std::size_t>(same_kind) >= kMaxMenuItems) {
        return std::unexpected(std::string("too many menu items (at most 1024)"));
    }
    const ResourceId rid = next_++;
    table_.emplace(rid, std::move(resource));
    return rid;
}

bool ShellResources::remove(ResourceId rid) {
    if (table_.erase(rid) == 0) return false;
    for (auto& [other, resource] : table_) {
        if (auto* menu = std::get_if<MenuResource>(&resource)) std::erase(menu->items, rid);
    }
    if (app_menu == rid) app_menu.reset();
    std::erase_if(window_menus, [rid](const auto& entry) { return entry.second == rid; });
    return true;
}

void ShellResources::rollback_to(ResourceId mark) {
    // Works because ids only rise: with ids 3, 5 and 7, mark 5 leaves 3. next_ is not set back, so
    // undone ids are not handed out again.
    table_.erase(table_.lower_bound(mark), table_.end());
}

ResourceId ShellResources::tray_handle(const std::string& id) {
    for (const auto& [rid, resource] : table_) {
        if (const auto* tray = std::get_if<TrayHandle>(&resource); tray && tray->id == id) return rid;
    }
    const ResourceId rid = next_++;
    table_.emplace(rid, TrayHandle{id});
    return rid;
}

}  // namespace quorvane::desktop
