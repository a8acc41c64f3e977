/*
 * Turns a locale into a widget-free tree of menu entries, and turns accelerator texts into GDK key
 * and modifier values. describe picks the label table for the locale and nests Entry values made
 * by small builders for plain items, check items, system roles, separators and submenus. The label
 * indexes follow the order that the two label tables share. parse_accelerator reads a '+'-joined
 * shortcut token by token, modifiers first and the key last, and does not depend on describe.
 */
#include "menu/menu.h"

#include <gdk/gdkkeysyms.h>

#include <cctype>
#include <utility>

#include "menu/labels.h"

#ifndef LORVANE_VERSION_TEXT
// Builds that do not define the version text report "0.0.0".
#define LORVANE_VERSION_TEXT "0.0.0"
#endif

namespace lorvane::menu {

namespace {

// The label is copied into the Entry, so the result does not depend on the storage of the label
// table; an empty accelerator means no shortcut.
Entry plain(std::string id, std::string_view label, std::string accelerator = {}) {
  Entry e;
  e.kind = Kind::Item;
  e.id = std::move(id);
  e.label = std::string(label);
  e.accelerator = std::move(accelerator);
  return e;
}

// Check items take an owned string because the language entries use fixed texts, not table labels.
Entry check(std::string id, std::string label, bool checked) {
  Entry e;
  e.kind = Kind::Check;
  e.id = std::move(id);
  e.label = std::move(label);
  e.checked = checked;
  return e;
}

// describe passes no label for Services, HideOthers, and the editing and window roles, leaving
// those entries with an empty label.
Entry system(Role role, std::string_view label = {}) {
  Entry e;
  e.kind = Kind::System;
  e.role = role;
  e.label = std::string(label);
  return e;
}

Entry separator() {
  Entry e;
  e.kind = Kind::Separator;
  return e;
}

// Children are moved in, so a submenu owns its whole subtree.
Entry submenu(std::string_view title, std::vector<Entry> children) {
  Entry e;
  e.kind = Kind::Submenu;
  e.label = std::string(title);
  e.children = std::move(children);
  return e;
}

// Each character goes through unsigned char because std::tolower is undefined for negative values
// other than EOF.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// The label table and the check marks both follow the locale: "fa" gives Persian labels and checks
// lang-fa; any other code gives English labels and checks lang-en.
std::vector<Entry> describe(std::string_view locale) {
  const Labels& l = labels_for(locale);
  const bool fa = is_persian(locale);
  std::vector<Entry> top;
  // Indexes into l follow the label tables' order, e.g. l[2] is the update check and l[32] to
  // l[34] are hide, show all and quit. The first title and the two language names are fixed texts
  // in both locales.
  top.push_back(submenu("Lorvane", {
                                       system(Role::About, l[0]),
                                       plain("check-updates", l[2]),
                                       separator(),
                                       plain("settings", l[1], "CmdOrCtrl+,"),
                                       submenu(l[3], {check("lang-en", "English", !fa), check("lang-fa", "فارسی", fa)}),
                                       separator(),
                                       plain("log-out", l[4], "CmdOrCtrl+Shift+W"),
                                       separator(),
                                       system(Role::Services),
                                       separator(),
                                       system(Role::Hide, l[32]),
                                       system(Role::HideOthers),
                                       system(Role::ShowAll, l[33]),
                                       separator(),
                                       system(Role::Quit, l[34]),
                                   }));
  top.push_back(submenu(l[5], {
                                  plain("search", l[6], "CmdOrCtrl+L"),
                                  plain("downloads", l[7], "CmdOrCtrl+Shift+D"),
                                  plain("dj", l[8], "CmdOrCtrl+D"),
                                  separator(),
                                  plain("add-folder", l[9], "CmdOrCtrl+O"),
                                  separator(),
                                  system(Role::CloseWindow),
                              }));
  top.push_back(submenu(l[10], {
                                   system(Role::Undo),
                                   system(Role::Redo),
                                   separator(),
                                   system(Role::Cut),
                                   system(Role::Copy),
                                   system(Role::Paste),
                                   system(Role::SelectAll),
                               }));
  top.push_back(submenu(l[11], {
                                   plain("zoom-reset", l[12], "CmdOrCtrl+0"),
                                   plain("zoom-in", l[13], "CmdOrCtrl+="),
                                   plain("zoom-out", l[14], "CmdOrCtrl+-"),
                                   separator(),
                                   plain("back", l[15], "Alt+CmdOrCtrl+Left"),
                                   plain("forward", l[16], "Alt+CmdOrCtrl+Right"),
                                   separator(),
                                   system(Role::FullScreen),
                               }));
  // Play / Pause carries no accelerator. Shift with CmdOrCtrl+Down mutes, while plain
  // CmdOrCtrl+Down lowers the volume.
  top.push_back(submenu(l[17], {
                                   plain("play", l[18]),
                                   separator(),
                                   plain("next", l[19], "CmdOrCtrl+Right"),
                                   plain("previous", l[20], "CmdOrCtrl+Left"),
                                   plain("seek-forward", l[21], "Shift+CmdOrCtrl+Right"),
                                   plain("seek-backward", l[22], "Shift+CmdOrCtrl+Left"),
                                   separator(),
                                   plain("shuffle", l[23], "CmdOrCtrl+S"),
                                   plain("repeat", l[24], "CmdOrCtrl+R"),
                                   separator(),
                                   plain("volume-up", l[25], "CmdOrCtrl+Up"),
                                   plain("volume-down", l[26], "CmdOrCtrl+Down"),
                                   plain("mute", l[27], "Shift+CmdOrCtrl+Down"),
                               }));
  top.push_back(submenu(l[28], {
                                   system(Role::Minimise),
                                   system(Role::Maximise),
                                   separator(),
                                   system(Role::CloseWindow),
                               }));
  top.push_back(submenu(l[29], {
                                   plain("website", l[30]),
                                   plain("support", l[31]),
                               }));
  return top;
}

// Each token before the last must be a modifier and the last must be the key, both compared
// case-insensitively. Example "Alt+CmdOrCtrl+Left": Alt adds GDK_MOD1_MASK, CmdOrCtrl adds
// GDK_CONTROL_MASK, and Left sets GDK_KEY_Left. An empty token (as in "Ctrl+" or "Ctrl++"), an
// unknown modifier or an unknown key gives none.
std::optional<Accelerator> parse_accelerator(std::string_view text) {
  Accelerator out;
  bool have_key = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t plus = text.find('+', start);
    // Without a further '+' the token runs to the end of the text and is the key.
    std::string_view token = text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    const bool last = plus == std::string_view::npos;
    if (token.empty() || have_key) return std::nullopt;
    const std::string name = lower(token);
    if (!last) {
      if (name == "cmdorctrl" || name == "commandorcontrol" || name == "ctrl" || name == "control") {
        out.modifiers = GdkModifierType(out.modifiers | GDK_CONTROL_MASK);
      } else if (name == "alt" || name == "option") {
        out.modifiers = GdkModifierType(out.modifiers | GDK_MOD1_MASK);
      } else if (name == "shift") {
        out.modifiers = GdkModifierType(out.modifiers | GDK_SHIFT_MASK);
      } else {
        return std::nullopt;
      }
    } else {
      // Single characters are tried before key names, so "S" in "CmdOrCtrl+S" becomes 's'. Digits
      // keep their ASCII code, which is also their GDK keyval.
      if (token.size() == 1) {
        const unsigned char c = static_cast<unsigned char>(token[0]);
        if (std::isalpha(c)) out.key = static_cast<unsigned>(std::tolower(c));  // keyvals of a-z are ASCII
        else if (std::isdigit(c)) out.key = c;
        else if (c == ',') out.key = GDK_KEY_comma;
        else if (c == '=') out.key = GDK_KEY_equal;
        else if (c == '-') out.key = GDK_KEY_minus;
        else return std::nullopt;
      } else if (name == "left") {
        // Names are compared in lower case, so "LEFT" and "Left" both match.
        out.key = GDK_KEY_Left;
      } else if (name == "right") {
        out.key = GDK_KEY_Right;
      } else if (name == "up") {
        out.key = GDK_KEY_Up;
      } else if (name == "down") {
        out.key = GDK_KEY_Down;
      } else {
        return std::nullopt;
      }
      have_key = true;
      break;
    }
    // The next token starts just past the '+' that ended this modifier.
    start = plus + 1;
  }
  if (!have_key) return std::nullopt;
  return out;
}

const char* program_version() { return LORVANE_VERSION_TEXT; }

}  // namespace lorvane::menu
