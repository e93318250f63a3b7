// Menus, menu items and tray icons as the page drives them. Menus live in the
// shell's resource table; tray settings in the headless shell's tray state.
#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/result.hpp"
#include "codec/value.hpp"
#include "desktop/plugin_call.hpp"

namespace quorvane::desktop {
namespace {

using Json = codec::Json;

// These names are what the page sees as the second element of an item reference.
constexpr std::array<std::pair<MenuKind, std::string_view>, 6> kKindNames = {{
    {MenuKind::Menu, "Menu"},
    {MenuKind::Submenu, "Submenu"},
    {MenuKind::MenuItem, "MenuItem"},
    {MenuKind::Check, "Check"},
    {MenuKind::Icon, "Icon"},
    {MenuKind::Predefined, "Predefined"},
}};

std::string_view kind_name(MenuKind kind) {
    for (auto [k, name] : kKindNames) {
        if (k == kind) return name;
    }
    // Reached only for a kind that is not in the table above.
    return "MenuItem";
}

// Builds the reference a page can hand back later: submenu 7 becomes [7, "Submenu"].
Json item_ref(ResourceId rid, MenuKind kind) {
    return Json::array({rid, kind_name(kind)});
}

std::string menu_not_found(ResourceId rid) {
    return fmt::format("menu resource {} not found", rid);
}

// A [rid, kind] pair naming an existing menu resource.
base::Result<ResourceId> read_item_ref(ShellResources& r, const Json& value) {
    // The first element is wrapped in an object so that rid_arg can check its type, and its own
    // error gives way to the message below. The kind is not compared with the resource, so [7] is
    // read just like [7, "Submenu"].
    auto rid_value =
        value.is_array() && !value.empty() ? rid_arg(Json{{"rid", value[0]}}) : std::unexpected(std::string());
    if (!rid_value) return std::unexpected(std::string("a menu item is [rid, kind] or an options object"));
    const ResourceId rid = *rid_value;
    if (!r.find<MenuResource>(rid)) return std::unexpected(menu_not_found(rid));
    return rid;
}

// A new item from its options: a check item when it has `checked`, an icon
// item with `icon`, a submenu with `items`, a predefined one with `item`.
base::Result<ResourceId> create_item(ShellResources& r, const Json& options) {
    MenuResource item;
    item.kind = MenuKind::MenuItem;
    // The tests run from weakest to strongest and the last match wins: options with both `checked`
    // and `items` make a submenu, and `item` overrides all the others.
    if (arg(options, "checked")) item.kind = MenuKind::Check;
    if (arg(options, "icon")) item.kind = MenuKind::Icon;
    if (arg(options, "items")) item.kind = MenuKind::Submenu;
    if (arg(options, "item")) item.kind = MenuKind::Predefined;
    // These settings are optional: a reader's error is dropped here, so a missing or mistyped key
    // leaves the default of MenuResource in place instead of failing the call.
    if (auto text = text_arg(options, "text")) item.text = *text;
    if (auto enabled = bool_arg(options, "enabled")) item.enabled = *enabled;
    if (auto checked = bool_arg(options, "checked")) item.checked = *checked;
    if (auto accelerator = text_arg(options, "accelerator")) item.accelerator = *accelerator;
    if (auto icon = rid_arg(options, "icon")) item.icon = *icon;
    // A predefined item without a text of its own shows the value of `item` as its text.
    if (item.kind == MenuKind::Predefined && item.text.empty()) {
        if (auto predefined = text_arg(options, "item")) item.text = *predefined;
    }
    // Children are made before their parent, by recursion for option objects and by lookup for
    // references. The first failure returns at once and leaves the children already made in the
    // table; add_items rolls those back.
    std::vector<ResourceId> children;
    if (const Json* items = arg(options, "items"); items && items->is_array()) {
        for (const auto& child : *items) {
            auto made = child.is_object() ? create_item(r, child) : read_item_ref(r, child);
            if (!made) return made;
            children.push_back(*made);
        }
    }
    item.items = std::move(children);
    auto explicit_id = text_arg(options, "id");
    const bool named = explicit_id.has_value();
    item.id = named ? *explicit_id : std::string();
    auto rid = r.add(std::move(item));
    // The default id is the rid as text, which is known only once the item has been added: rid 12
    // gets the id "12". An id given by the page is kept as it is, and is not checked against the
    // ids of other items.
    if (rid && !named) r.find<MenuResource>(*rid)->id = std::to_string(*rid);
    return rid;
}

// Searches `menu` and everything below it, depth first, and counts a menu as containing itself.
// The recursion ends because add_items, its caller, refuses any insertion that would close a loop.
// A rid that finds no menu resource simply has no children.
bool contains(ShellResources& r, ResourceId menu, ResourceId wanted) {
    if (menu == wanted) return true;
    const auto* m = r.find<MenuResource>(menu);
    if (!m) return false;
    return std::any_of(m->items.begin(), m->items.end(), [&](ResourceId child) { return contains(r, child, wanted); });
}

// Finds the menu named by `rid` in the arguments and runs `f` on it within the same call on the
// resource table. The reference given to `f` must not be used after `f` has added resources, since
// the table may have moved its entries.
template <class F>
Reply with_menu(const PluginCall& c, F&& f) {
    auto rid = rid_arg(c.args);
    RETURN_IF_ERROR(rid);
    return c.shell.resources().with([&](ShellResources& r) -> Reply {
        auto* menu = r.find<MenuResource>(*rid);
        if (!menu) return std::unexpected(menu_not_found(*rid));
        return f(r, *rid, *menu);
    });
}

// `reply` is an argument, so the command's work is already done when this runs. A failed reply
// goes back without a log entry; after a successful one, an error from the operation log takes the
// reply's place.
Reply logged(const PluginCall& c, ResourceId rid, std::string_view action, Reply reply) {
    if (!reply) return reply;
    RETURN_IF_ERROR(c.shell.record_operation(fmt::format("menu {}: {}", rid, action)));
    return reply;
}

// append, prepend and insert: new items from options, or existing ones by
// reference, into a menu or submenu at `position`.
Reply add_items(const PluginCall& c, std::string_view action, std::optional<std::size_t> fixed_position) {
    std::optional<std::size_t> position = fixed_position;
    // Only insert comes without a fixed position, so append and prepend never look at the page's
    // `position`.
    if (!position) {
        auto at = number_arg(c.args, "position");
        RETURN_IF_ERROR(at);
        if (*at < 0) return std::unexpected(std::string("position must not be negative"));
        position = static_cast<std::size_t>(*at);
    }
    const Json* items = arg(c.args, "items");
    if (!items || !items->is_array()) return std::unexpected(missing_key("items"));
    Reply reply = with_menu(c, [&](ShellResources& r, ResourceId rid, MenuResource& menu) -> Reply {
        if (menu.kind != MenuKind::Menu && menu.kind != MenuKind::Submenu) {
            return std::unexpected(fmt::format("menu resource {} cannot hold items", rid));
        }
        std::vector<ResourceId> added;
        // Marks where this call's own items begin in the table. If any entry is refused, rolling
        // back to the mark drops the items made so far, while items passed by reference are older
        // and stay. The target's list is changed only after the loop, so a refused call adds
        // nothing to it.
        const ResourceId mark = r.next_id();
        for (const auto& item : *items) {
            auto child = item.is_object() ? create_item(r, item) : read_item_ref(r, item);
            std::string refused = child ? std::string() : child.error();
            // A top-level menu cannot be nested, and neither can an item that already holds the
            // target. If submenu 5 holds submenu 8, adding 5 to 8 would close a loop, and
            // contains() would then recurse without end.
            if (child && (r.find<MenuResource>(*child)->kind == MenuKind::Menu || contains(r, *child, rid))) {
                refused = fmt::format("menu resource {} cannot be put inside menu {}", *child, rid);
            }
            if (!refused.empty()) {
                r.rollback_to(mark);
                return std::unexpected(refused);
            }
            added.push_back(*child);
        }
        // Looked up again: creating items may have grown the table.
        auto& target = *r.find<MenuResource>(rid);
        // The position is capped at the end of the list, which is how append's SIZE_MAX works. An
        // insert at 9 into a menu of three items also lands at index 3. Several new items keep the
        // order in which the page sent them.
        const std::size_t at = std::min(*position, target.items.size());
        target.items.insert(target.items.begin() + static_cast<std::ptrdiff_t>(at), added.begin(), added.end());
        return Json(nullptr);
    });
    // Without a readable rid, with_menu has already put the error in `reply`, so it is returned as
    // it is.
    auto rid = rid_arg(c.args);
    return rid ? logged(c, *rid, action, std::move(reply)) : reply;
}

Reply menu_append(const PluginCall& c) {
    return add_items(c, "append", SIZE_MAX);
}
Reply menu_prepend(const PluginCall& c) {
    return add_items(c, "prepend", 0);
}
Reply menu_insert(const PluginCall& c) {
    return add_items(c, "insert", std::nullopt);
}

// Makes an empty menu and answers its rid together with its id, which are the same number in two
// forms: rid 4 gives [4, "4"].
Reply menu_create_default(const PluginCall& c) {
    return c.shell.resources().with([](ShellResources& r) -> Reply {
        MenuResource menu;
        menu.kind = MenuKind::Menu;
        auto rid = r.add(std::move(menu));
        RETURN_IF_ERROR(rid);
        r.find<MenuResource>(*rid)->id = std::to_string(*rid);
        return Json::array({*rid, std::to_string(*rid)});
    });
}

Reply menu_items(const PluginCall& c) {
    return with_menu(c, [](ShellResources& r, ResourceId, MenuResource& menu) -> Reply {
        Json items = Json::array();
        for (ResourceId child : menu.items) {
            // A child whose resource is no longer in the table is left out of the answer, so the
            // positions the page sees can differ from those in `menu.items`.
            if (const auto* item = r.find<MenuResource>(child)) items.push_back(item_ref(child, item->kind));
        }
        return items;
    });
}

Reply menu_remove(const PluginCall& c) {
    const Json* item = arg(c.args, "item");
    if (!item) return std::unexpected(missing_key("item"));
    auto rid = rid_arg(c.args);
    // The fallback 0 never reaches the log: with_menu reads the same argument, so a bad rid fails
    // there and logged() returns before it formats anything. The other commands below that use
    // value_or(0) rely on this as well.
    return logged(c, rid.value_or(0), "remove",
                  with_menu(c, [&](ShellResources& r, ResourceId, MenuResource& menu) -> Reply {
                      auto child = read_item_ref(r, *item);
                      RETURN_IF_ERROR(child);
                      // Takes out every occurrence of the child, and succeeds even if there was
                      // none. Only the link is removed: the item's resource stays in the table and
                      // can be added to a menu again.
                      std::erase(menu.items, *child);
                      return Json(nullptr);
                  }));
}

Reply menu_remove_at(const PluginCall& c) {
    auto position = number_arg(c.args, "position");
    RETURN_IF_ERROR(position);
    auto rid = rid_arg(c.args);
    return logged(c, rid.value_or(0), "remove_at",
                  with_menu(c, [&](ShellResources& r, ResourceId, MenuResource& menu) -> Reply {
                      // A position outside the list answers null instead of an error. The
                      // comparison is made on the double, before the cast, so a huge number is
                      // caught here and never becomes an iterator offset.
                      if (*position < 0 || *position >= static_cast<double>(menu.items.size())) return Json(nullptr);
                      const auto at = menu.items.begin() + static_cast<std::ptrdiff_t>(*position);
                      // Copied out first, because erasing invalidates the iterator and the answer
                      // still needs the rid.
                      const ResourceId child = *at;
                      menu.items.erase(at);
                      const auto* removed = r.find<MenuResource>(child);
                      return removed ? item_ref(child, removed->kind) : Json(nullptr);
                  }));
}

Reply menu_text(const PluginCall& c) {
    return with_menu(c, [](ShellResources&, ResourceId, MenuResource& m) -> Reply { return Json(m.text); });
}
Reply menu_is_enabled(const PluginCall& c) {
    return with_menu(c, [](ShellResources&, ResourceId, MenuResource& m) -> Reply { return Json(m.enabled); });
}
Reply menu_is_checked(const PluginCall& c) {
    return with_menu(c, [](ShellResources&, ResourceId, MenuResource& m) -> Reply {
        // Other kinds get an error, not false, so the page can tell an unchecked item from one
        // that cannot be checked.
        if (m.kind != MenuKind::Check) return std::unexpected(std::string("only a check item has a checked state"));
        return Json(m.checked);
    });
}

Reply menu_set_text(const PluginCall& c) {
    auto text = text_arg(c.args, "text");
    RETURN_IF_ERROR(text);
    return logged(c, rid_arg(c.args).value_or(0), "set_text",
                  with_menu(c, [&](ShellResources&, ResourceId, MenuResource& m) -> Reply {
                      m.text = *text;
                      return Json(nullptr);
                  }));
}

Reply menu_set_enabled(const PluginCall& c) {
    auto enabled = bool_arg(c.args, "enabled");
    RETURN_IF_ERROR(enabled);
    // The new value is part of the log entry, for example "menu 7: set_enabled false".
    return logged(c, rid_arg(c.args).value_or(0), fmt::format("set_enabled {}", *enabled),
                  with_menu(c, [&](ShellResources&, ResourceId, MenuResource& m) -> Reply {
                      m.enabled = *enabled;
                      return Json(nullptr);
                  }));
}

Reply menu_set_checked(const PluginCall& c) {
    auto checked = bool_arg(c.args, "checked");
    RETURN_IF_ERROR(checked);
    return logged(c, rid_arg(c.args).value_or(0), fmt::format("set_checked {}", *checked),
                  with_menu(c, [&](ShellResources&, ResourceId, MenuResource& m) -> Reply {
                      // The kind is tested inside the callback, where the resource is at hand. The
                      // refusal makes the reply an error, so the operation is not logged.
                      if (m.kind != MenuKind::Check) {
                          return std::unexpected(std::string("only a check item has a checked state"));
                      }
                      m.checked = *checked;
                      return Json(nullptr);
                  }));
}

Reply menu_set_accelerator(const PluginCall& c) {
    const Json* accelerator = arg(c.args, "accelerator");
    // A missing key and null both pass and clear the accelerator below. Any other type that is not
    // a string is refused before the resource table is touched.
    if (accelerator && !accelerator->is_null() && !accelerator->is_string()) {
        return std::unexpected(invalid_type("accelerator"));
    }
    return logged(c, rid_arg(c.args).value_or(0), "set_accelerator",
                  with_menu(c, [&](ShellResources&, ResourceId, MenuResource& m) -> Reply {
                      m.accelerator = accelerator && accelerator->is_string()
                                          ? std::optional(accelerator->get<std::string>())
                                          : std::nullopt;
                      return Json(nullptr);
                  }));
}

Reply menu_set_icon(const PluginCall& c) {
    const Json* icon = arg(c.args, "icon");
    std::optional<ResourceId> image;
    // Null or a missing key leaves `image` empty, which removes the icon.
    if (icon && !icon->is_null()) {
        auto rid = rid_arg(c.args, "icon");
        RETURN_IF_ERROR(rid);
        image = *rid;
    }
    return logged(c, rid_arg(c.args).value_or(0), "set_icon",
                  with_menu(c, [&](ShellResources& r, ResourceId, MenuResource& m) -> Reply {
                      // The image is looked up in the same call on the table that stores its rid,
                      // so the item never takes a rid that names no image at that moment. Only the
                      // rid is kept, not the pixels, and the item's kind does not change.
                      if (image && !r.find<ImageResource>(*image)) {
                          return std::unexpected(fmt::format("image resource {} not found", *image));
                      }
                      m.icon = image;
                      return Json(nullptr);
                  }));
}

Reply menu_popup(const PluginCall& c) {
    // Without a readable `window` argument, the menu opens on the window that made the call.
    const std::string window = text_arg(c.args, "window").value_or(c.window_label);
    if (!c.shell.has_window(window)) return std::unexpected(fmt::format("window {} not found", window));
    // Nothing is drawn here. The empty callback only makes with_menu check that the menu exists,
    // and the effect is the log entry, such as "menu 7: popup on main".
    return logged(c, rid_arg(c.args).value_or(0), fmt::format("popup on {}", window),
                  with_menu(c, [](ShellResources&, ResourceId, MenuResource&) -> Reply { return Json(nullptr); }));
}

// Answers the menu it replaces, if any.
Reply menu_set_as_app_menu(const PluginCall& c) {
    return logged(c, rid_arg(c.args).value_or(0), "set_as_app_menu",
                  with_menu(c, [](ShellResources& r, ResourceId rid, MenuResource&) -> Reply {
                      // This runs only once with_menu has found the new menu, so a bad rid leaves
                      // the current one in place. The previous menu's resource may have been
                      // closed since, and the answer is then null.
                      const auto previous = std::exchange(r.app_menu, rid);
                      const auto* old = previous ? r.find<MenuResource>(*previous) : nullptr;
                      return old ? item_ref(*previous, old->kind) : Json(nullptr);
                  }));
}

Reply menu_set_as_window_menu(const PluginCall& c) {
    const std::string window = text_arg(c.args, "window").value_or(c.window_label);
    if (!c.shell.has_window(window)) return std::unexpected(fmt::format("window {} not found", window));
    return logged(c, rid_arg(c.args).value_or(0), fmt::format("set_as_window_menu {}", window),
                  with_menu(c, [&](ShellResources& r, ResourceId rid, MenuResource&) -> Reply {
                      // try_emplace leaves an existing entry alone, so `slot` still holds the old
                      // rid until it is overwritten two lines down. If the window had menu 4 and
                      // now gets 9, the answer refers to 4; a window's first menu answers null.
                      auto [slot, fresh] = r.window_menus.try_emplace(window, rid);
                      const std::optional<ResourceId> previous = fresh ? std::nullopt : std::optional(slot->second);
                      slot->second = rid;
                      const auto* old = previous ? r.find<MenuResource>(*previous) : nullptr;
                      return old ? item_ref(*previous, old->kind) : Json(nullptr);
                  }));
}

// Menus of another platform's application bar: nothing to do here.
Reply menu_other_platform(const PluginCall&) {
    return Json(nullptr);
}

// Tray icons: the page reaches them through a handle (get_by_id).
template <class F>
Reply with_tray(const PluginCall& c, F&& f) {
    auto rid = rid_arg(c.args);
    RETURN_IF_ERROR(rid);
    // The tray's id is copied out so that `f` runs after the call on the resource table has ended,
    // and can then call the shell. The handle proves only that the page was given one: whether the
    // tray itself still exists is left to the shell call in `f`.
    auto id = c.shell.resources().with([&](ShellResources& r) -> std::optional<std::string> {
        const auto* tray = r.find<TrayHandle>(*rid);
        return tray ? std::optional(tray->id) : std::nullopt;
    });
    if (!id) return std::unexpected(fmt::format("tray resource {} not found", *rid));
    return f(*id);
}

Reply tray_get_by_id(const PluginCall& c) {
    auto id = text_arg(c.args, "id");
    RETURN_IF_ERROR(id);
    // An unknown tray is answered with null, not an error, and no handle is made for it.
    if (!c.shell.has_tray(*id)) return Json(nullptr);
    return Json(c.shell.resources().with([&](ShellResources& r) { return r.tray_handle(*id); }));
}

Reply tray_remove_by_id(const PluginCall& c) {
    auto id = text_arg(c.args, "id");
    RETURN_IF_ERROR(id);
    // False means there was no such tray. An error is kept for a removal that the shell refused.
    if (!c.shell.has_tray(*id)) return Json(false);
    RETURN_IF_ERROR(c.shell.remove_tray(*id));
    return Json(true);
}

Reply tray_set_visible(const PluginCall& c) {
    auto visible = bool_arg(c.args, "visible");
    RETURN_IF_ERROR(visible);
    return with_tray(c, [&](const std::string& id) { return from_status(c.shell.set_tray_visible(id, *visible)); });
}

// A text setting that may be null (cleared).
Reply tray_set_text(const PluginCall& c, std::string_view key, std::string_view action,
                    std::string& (*field)(shell::TrayState&)) {
    const Json* value = arg(c.args, key);
    if (value && !value->is_null() && !value->is_string()) return std::unexpected(invalid_type(key));
    // Null and a missing key both become an empty text, which clears the setting.
    const std::string text = value && value->is_string() ? value->get<std::string>() : std::string();
    return with_tray(c, [&](const std::string& id) {
        // `field` picks the member to change, so tooltip, title and temporary path share this code
        // and differ only in key, action and accessor.
        return from_status(c.shell.update_tray(id, action, [&](shell::TrayState& t) { field(t) = text; }));
    });
}

Reply tray_set_tooltip(const PluginCall& c) {
    return tray_set_text(c, "tooltip", "set_tooltip",
                         [](shell::TrayState& t) -> std::string& { return t.config.tooltip; });
}
Reply tray_set_title(const PluginCall& c) {
    return tray_set_text(c, "title", "set_title", [](shell::TrayState& t) -> std::string& { return t.title; });
}
Reply tray_set_temp_dir_path(const PluginCall& c) {
    return tray_set_text(c, "path", "set_temp_dir_path",
                         [](shell::TrayState& t) -> std::string& { return t.temp_dir_path; });
}

Reply tray_set_flag(const PluginCall& c, std::string_view key, std::string_view action,
                    bool& (*field)(shell::TrayState&)) {
    // Unlike the text settings, a flag has no cleared state, so a missing or null value is an
    // error.
    auto value = bool_arg(c.args, key);
    RETURN_IF_ERROR(value);
    return with_tray(c, [&](const std::string& id) {
        // The value goes into the action, giving entries such as "tray main-tray:
        // set_icon_as_template true".
        return from_status(c.shell.update_tray(id, fmt::format("{} {}", action, *value),
                                               [&](shell::TrayState& t) { field(t) = *value; }));
    });
}

Reply tray_set_icon_as_template(const PluginCall& c) {
    return tray_set_flag(c, "asTemplate", "set_icon_as_template",
                         [](shell::TrayState& t) -> bool& { return t.icon_as_template; });
}
Reply tray_set_show_menu_on_left_click(const PluginCall& c) {
    return tray_set_flag(c, "onLeft", "set_show_menu_on_left_click",
                         [](shell::TrayState& t) -> bool& { return t.config.menu_on_left_click; });
}

Reply tray_set_icon(const PluginCall& c) {
    const Json* icon = arg(c.args, "icon");
    std::optional<ResourceId> image;
    if (icon && !icon->is_null()) {
        auto rid = rid_arg(c.args, "icon");
        RETURN_IF_ERROR(rid);
        // The image is checked before the tray is looked up, so a bad image rid is reported first.
        // As with menu items, the tray keeps only the rid, and null clears it.
        const bool known =
            c.shell.resources().with([&](ShellResources& r) { return r.find<ImageResource>(*rid) != nullptr; });
        if (!known) return std::unexpected(fmt::format("image resource {} not found", *rid));
        image = *rid;
    }
    return with_tray(c, [&](const std::string& id) {
        return from_status(c.shell.update_tray(id, "set_icon", [&](shell::TrayState& t) { t.icon = image; }));
    });
}

// The tray's menu becomes the page's menu: its items, by id and text.
Reply tray_set_menu(const PluginCall& c) {
    const Json* menu = arg(c.args, "menu");
    std::vector<shell::MenuItem> items;
    // With null or no menu, `items` stays empty and the tray's menu is cleared.
    if (menu && !menu->is_null()) {
        auto built = c.shell.resources().with([&](ShellResources& r) -> base::Result<std::vector<shell::MenuItem>> {
            auto rid = read_item_ref(r, *menu);
            RETURN_IF_ERROR(rid);
            std::vector<shell::MenuItem> flat;
            // Only direct children are copied, so a submenu becomes a plain entry without its
            // contents. The copy is a snapshot: later changes to the page's menu or its items
            // reach the tray only through another set_menu.
            for (ResourceId child : r.find<MenuResource>(*rid)->items) {
                if (const auto* item = r.find<MenuResource>(child))
                    flat.push_back({item->id, item->text, item->enabled});
            }
            return flat;
        });
        RETURN_IF_ERROR(built);
        items = std::move(*built);
    }
    return with_tray(c, [&](const std::string& id) {
        return from_status(c.shell.update_tray(id, "set_menu", [&](shell::TrayState& t) { t.config.menu = items; }));
    });
}

// No entry sets `files`, `waits_for_memory` or `asks_user`. A command that starts to open paths,
// wait for memory or ask the user needs its flag set here; set_temp_dir_path does not, since it
// only stores the text.
constexpr PluginCommand kCommands[] = {
    {"menu|append", menu_append},
    {"menu|prepend", menu_prepend},
    {"menu|insert", menu_insert},
    {"menu|create_default", menu_create_default},
    {"menu|items", menu_items},
    {"menu|remove", menu_remove},
    {"menu|remove_at", menu_remove_at},
    {"menu|text", menu_text},
    {"menu|set_text", menu_set_text},
    {"menu|is_enabled", menu_is_enabled},
    {"menu|set_enabled", menu_set_enabled},
    {"menu|is_checked", menu_is_checked},
    {"menu|set_checked", menu_set_checked},
    {"menu|set_accelerator", menu_set_accelerator},
    {"menu|set_icon", menu_set_icon},
    {"menu|popup", menu_popup},
    {"menu|set_as_app_menu", menu_set_as_app_menu},
    {"menu|set_as_window_menu", menu_set_as_window_menu},
    {"menu|set_as_help_menu_for_nsapp", menu_other_platform},
    {"menu|set_as_windows_menu_for_nsapp", menu_other_platform},
    {"tray|get_by_id", tray_get_by_id},
    {"tray|remove_by_id", tray_remove_by_id},
    {"tray|set_visible", tray_set_visible},
    {"tray|set_tooltip", tray_set_tooltip},
    {"tray|set_title", tray_set_title},
    {"tray|set_temp_dir_path", tray_set_temp_dir_path},
    {"tray|set_icon", tray_set_icon},
    {"tray|set_icon_as_template", tray_set_icon_as_template},
    {"tray|set_show_menu_on_left_click", tray_set_show_menu_on_left_click},
    {"tray|set_menu", tray_set_menu},
};

}  // namespace

// The span points at a constant array with static storage, so callers may keep it for as long as
// the program runs.
std::span<const PluginCommand> menu_plugin_commands() {
    return kCommands;
}

}  // namespace quorvane::desktop
