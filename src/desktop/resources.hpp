#pragma once
// Objects the page makes through the shell and names by a resource id:
// menus and their items, images, and handles on tray icons. Ids are never
// reused while the process runs.
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/memory_budget.hpp"
#include "base/result.hpp"

namespace quorvane::desktop {

using ResourceId = std::uint32_t;

struct ImageResource {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
    // The pixels' share of the memory budget, held as long as the image is
    // kept. Taken without a wait (a decode hands over part of its own): an
    // image that finds no room now is not kept.
    base::MemoryShare share;
};

enum class MenuKind { Menu, Submenu, MenuItem, Check, Icon, Predefined };

struct MenuResource {
    MenuKind kind = MenuKind::MenuItem;
    std::string id;
    std::string text;
    bool enabled = true;
    bool checked = false;
    std::optional<std::string> accelerator;
    std::optional<ResourceId> icon;  // an image resource
    std::vector<ResourceId> items;   // menus and submenus only
};

struct TrayHandle {
    std::string id;
};

using Resource = std::variant<ImageResource, MenuResource, TrayHandle>;

class ShellResources {
public:
    static constexpr std::size_t kMaxMenuItems = 1024;
    static constexpr std::size_t kMaxImages = 256;

    // Runs `f` on the table under its lock.
    template <class F>
    auto with(F&& f) {
        std::lock_guard lock(mutex_);
        return f(*this);
    }

    // Caller holds the lock (inside with()).
    [[nodiscard]] base::Result<ResourceId> add(Resource resource);
    template <class T>
    T* find(ResourceId rid) {
        auto found = table_.find(rid);
        return found == table_.end() ? nullptr : std::get_if<T>(&found->second);
    }
    // Removes the resource and every menu's reference to it.
    bool remove(ResourceId rid);
    // Undoes every add since `mark` (next_id() taken before), so a request
    // that fails halfway leaves nothing behind.
    ResourceId next_id() const { return next_; }
    void rollback_to(ResourceId mark);
    // The handle of tray `id`, made on first use.
    ResourceId tray_handle(const std::string& id);

    // The application menu and each window's menu.
    std::optional<ResourceId> app_menu;
    std::map<std::string, ResourceId, std::less<>> window_menus;

private:
    std::mutex mutex_;
    std::map<ResourceId, Resource> table_;
    ResourceId next_ = 1;
};

}  // namespace quorvane::desktop
