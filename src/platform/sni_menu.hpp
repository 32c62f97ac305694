// The tray's menu as libdbusmenu items: what the menu server exports for
// hosts to draw, with each chosen item reported by its identifier. Building
// needs no bus, so the items can be read and clicked in tests directly.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "ui/tray_icon.hpp"

// libdbusmenu's item, declared as its header declares it.
typedef struct _DbusmenuMenuitem DbusmenuMenuitem;

namespace prismdeck::sni {

using ChosenHandler = std::function<void(const MenuEvent&)>;

// dbusmenu labels mark a mnemonic with '_'; a literal one is doubled so a
// preset name shows as typed.
std::string escape_mnemonics(std::string_view label);

// A new root item (one reference, the caller's) holding `menu`'s entries.
// `chosen` is called with the identifier of each enabled item a host
// clicks; it must outlive the items.
DbusmenuMenuitem* build_menu_root(const Menu& menu, const ChosenHandler& chosen);

}  // namespace prismdeck::sni
