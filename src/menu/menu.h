#pragma once

// The native menu: one description for both languages, realised as the
// window's menu bar or as a pop-up menu with GTK menu widgets.
//
// Threads: the main (event-loop) thread, unless a comment says otherwise.

#include <gtk/gtk.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.h"
#include "core/result.h"

namespace lorvane::menu {

using core::AppHandle;

// ---- The description, without any widget ----

enum class Kind { Item, Check, System, Separator, Submenu };

// The window and editing actions that every desktop program's menu carries.
enum class Role {
  About, Services, Hide, HideOthers, ShowAll, Quit,
  Undo, Redo, Cut, Copy, Paste, SelectAll,
  CloseWindow, FullScreen, Minimise, Maximise,
};

struct Entry {
  Kind kind = Kind::Item;
  std::string id;           // items and check items: what reaches on_event
  std::string label;        // items, check items, submenu titles; system items that carry their own
  std::string accelerator;  // items: "CmdOrCtrl+L" and the like; empty for none
  bool checked = false;     // check items
  Role role = Role::About;  // system items
  std::vector<Entry> children;  // submenus
};

// The seven submenus of the menu for a locale, in their order.
std::vector<Entry> describe(std::string_view locale);

// A parsed accelerator: a GDK key value and GDK modifier mask.
struct Accelerator {
  unsigned key = 0;
  GdkModifierType modifiers = GdkModifierType(0);
};

// "CmdOrCtrl" (Control here), "Alt" and "Shift" joined by "+" to one key: a
// letter, a digit, ",", "=", "-", "Left", "Right", "Up" or "Down". None for
// any other text.
std::optional<Accelerator> parse_accelerator(std::string_view text);

// ---- What the menu needs of the window (registered by the shell) ----

struct Surface {
  // The window "main", or null when it does not exist (yet).
  std::function<GtkWindow*()> window;
  // The box at the top of the window that holds the menu bar.
  std::function<GtkContainer*()> menu_slot;
  // The web view: page coordinates of pop-ups are relative to it.
  std::function<GtkWidget*()> content;
  // Sets the zoom factor of the web view.
  std::function<void(double)> zoom;
  // Runs an editing command in the web view: "Undo", "Redo", "Cut", "Copy",
  // "Paste", "SelectAll".
  std::function<void(const std::string&)> edit;
  // Whether the keyboard is in editable text of the page: its keys then go
  // to the page before the menu's shortcuts. Unset: never.
  std::function<bool()> typing;
};

// ---- Widgets ----

// A built menu: a menu bar, or the menu of a pop-up, with the accelerator
// group of its items. Releases its widgets when the last owner drops it.
class Menu {
 public:
  Menu(GtkWidget* shell, GtkAccelGroup* accelerators);
  ~Menu();
  Menu(const Menu&) = delete;
  Menu& operator=(const Menu&) = delete;

  GtkWidget* widget() const { return shell_; }
  GtkAccelGroup* accelerators() const { return accelerators_; }

 private:
  GtkWidget* shell_;
  GtkAccelGroup* accelerators_;
};

// Builds the complete menu bar for the locale; neither installs nor shows it.
// Fails when no display is open.
Result<std::shared_ptr<Menu>> build(const AppHandle& app, std::string_view locale);

// One enabled item; an accelerator text that does not parse gives no shortcut.
// The item delivers `id` to on_event when chosen.
GtkWidget* item(const AppHandle& app, const std::string& id, const std::string& label,
                std::optional<std::string> accelerator, GtkAccelGroup* accelerators);

// Makes `menu` the menu bar of the window "main", releasing the previous one.
Status install(const AppHandle& app, std::shared_ptr<Menu> menu);

// The menu bar installed last, if any.
std::shared_ptr<Menu> installed(const AppHandle& app);

// ---- Commands and actions ----

// What the menu keeps for the life of the application: the pop-up's locale
// and the web view's zoom. Made and registered on first use.
struct State {
  // Guards `locale` and `zoom`; held only while they are read or set and the
  // web view is told of a new zoom, never across I/O.
  std::mutex mutex;
  std::string locale;  // the locale last given to menu_language, verbatim; read by menu_popup
  double zoom = 1.0;   // the zoom factor of the web view of the window "main"
};

// The application's menu state, registered now if it was not. Main thread.
std::shared_ptr<State> state_of(const AppHandle& app);

// Pops up the menu of the locale set by menu_language at (x, y) of the page.
Status menu_popup(const AppHandle& app, double x, double y);
// Sets the language of later pop-ups and of the update texts, and replaces
// the menu bar.
Status menu_language(const AppHandle& app, const std::string& locale);
// Handles an id as if its menu item had been chosen.
void menu_action(const AppHandle& app, const std::string& id);

// Handles the id of a chosen menu item: zoom, links, language, the update
// check, or the event "menu" to the page.
void on_event(const AppHandle& app, const std::string& id);
// With a step, changes the zoom by it within 0.5 to 2.0; without, resets it.
void zoom(const AppHandle& app, std::optional<double> step);
// Hands an address to the system's opener on the runtime's blocking pool,
// without waiting; failures are ignored.
void open(const AppHandle& app, const std::string& address);

// The service's web site and the support mail link (build settings).
const std::string& website_address();
const std::string& support_address();
// The program's version, "0.3.9" and the like.
const char* program_version();

}  // namespace lorvane::menu
