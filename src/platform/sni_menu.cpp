/*
 * Turns a menu description into a tree of libdbusmenu items and routes clicks back to one handler.
 * The root builder converts the top-level entries, and submenus are filled by recursion. Each
 * clickable item carries its own copy of its identifier and a pointer to the shared handler, which
 * the click callback brings together.
 */
#include "platform/sni_menu.hpp"

#include <libdbusmenu-glib/menuitem.h>

namespace prismdeck::sni {
namespace {

// Where the chosen identifier travels with its menu item.
constexpr const char* ITEM_ID_KEY = "prismdeck-menu-id";

void on_item_activated(DbusmenuMenuitem* item, guint timestamp, gpointer chosen) {
    auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), ITEM_ID_KEY));
    const auto& report = *static_cast<const ChosenHandler*>(chosen);
    // An empty handler is skipped, since calling an empty std::function would throw.
    if (id && report) report({id, timestamp});
}

DbusmenuMenuitem* build_item(const MenuItem& entry, const ChosenHandler& chosen) {
    DbusmenuMenuitem* item = dbusmenu_menuitem_new();
    // Separators return early, so they get no label, children or listener.
    if (entry.kind == MenuItem::Kind::Separator) {
        dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
        return item;
    }
    dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, escape_mnemonics(entry.label).c_str());
    if (!entry.enabled) dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, FALSE);
    if (entry.kind == MenuItem::Kind::Submenu) {
        dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY,
                                       DBUSMENU_MENUITEM_CHILD_DISPLAY_SUBMENU);
        for (const MenuItem& child : entry.children) {
            DbusmenuMenuitem* built = build_item(child, chosen);
            dbusmenu_menuitem_child_append(item, built);
            // The parent holds its own reference after the append, so dropping this one leaves the
            // child owned by the tree.
            g_object_unref(built);
        }
    }
    // The menu server hands every "clicked" a host sends to the item, enabled
    // or not; only enabled items with an identifier get a listener at all.
    if (entry.id && entry.enabled) {
        // The copy lets the identifier outlive `entry`; GLib frees it with the item.
        g_object_set_data_full(G_OBJECT(item), ITEM_ID_KEY, g_strdup(entry.id->c_str()), g_free);
        g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_item_activated),
                         const_cast<ChosenHandler*>(&chosen));
    }
    return item;
}

}  // namespace

// Apply once, to raw text: "a_b" becomes "a__b", and a second pass would give "a____b".
std::string escape_mnemonics(std::string_view label) {
    std::string escaped;
    for (char c : label) {
        if (c == '_') escaped += '_';
        escaped += c;
    }
    return escaped;
}

// An empty menu still yields a valid root, just without children.
DbusmenuMenuitem* build_menu_root(const Menu& menu, const ChosenHandler& chosen) {
    DbusmenuMenuitem* root = dbusmenu_menuitem_new();
    for (const MenuItem& entry : menu) {
        DbusmenuMenuitem* built = build_item(entry, chosen);
        dbusmenu_menuitem_child_append(root, built);
        g_object_unref(built);
    }
    return root;
}

}  // namespace prismdeck::sni
