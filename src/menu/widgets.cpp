// The GTK side of the menu: items, the menu bar, its installation in the
// window and the pop-up menu.

#include <gdk/gdkkeysyms.h>

#include <cmath>
#include <utility>

#include "menu/labels.h"
#include "menu/menu.h"
#include "menu/update/update.h"

namespace lorvane::menu {

namespace {

// What one menu item remembers: the application and its id or role.
struct ItemData {
  std::weak_ptr<core::App> app;
  std::string id;
  Role role = Role::About;
};

void free_item_data(gpointer data, GClosure*) { delete static_cast<ItemData*>(data); }

void on_item_activate(GtkMenuItem*, gpointer data) {
  auto* d = static_cast<ItemData*>(data);
  if (auto app = d->app.lock()) on_event(app, d->id);
}

std::shared_ptr<Surface> surface_of(const AppHandle& app) { return app->state<Surface>(); }

GtkWindow* main_window(const AppHandle& app) {
  auto surface = surface_of(app);
  return surface && surface->window ? surface->window() : nullptr;
}

void show_about(const AppHandle& app) {
  GtkWidget* about = gtk_about_dialog_new();
  GtkAboutDialog* a = GTK_ABOUT_DIALOG(about);
  gtk_about_dialog_set_program_name(a, "Lorvane");
  gtk_about_dialog_set_version(a, program_version());
  gtk_about_dialog_set_website(a, website_address().c_str());
  if (GtkWindow* window = main_window(app)) gtk_window_set_transient_for(GTK_WINDOW(about), window);
  g_signal_connect(about, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(about);
}

void run_role(const AppHandle& app, Role role) {
  auto surface = surface_of(app);
  GtkWindow* window = main_window(app);
  auto edit = [&](const char* command) {
    if (surface && surface->edit && window) surface->edit(command);
  };
  switch (role) {
    case Role::About:
      show_about(app);
      return;
    case Role::Quit:
      app->frontend().exit(0);
      return;
    case Role::Undo: return edit("Undo");
    case Role::Redo: return edit("Redo");
    case Role::Cut: return edit("Cut");
    case Role::Copy: return edit("Copy");
    case Role::Paste: return edit("Paste");
    case Role::SelectAll: return edit("SelectAll");
    default:
      break;
  }
  if (!window) return;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  const GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
  switch (role) {
    case Role::Hide:
    case Role::CloseWindow:  // closing hides the window; the program keeps running
      gtk_widget_hide(GTK_WIDGET(window));
      break;
    case Role::ShowAll:
      gtk_widget_show(GTK_WIDGET(window));
      gtk_window_present(window);
      break;
    case Role::FullScreen:
      if (state & GDK_WINDOW_STATE_FULLSCREEN) gtk_window_unfullscreen(window);
      else gtk_window_fullscreen(window);
      break;
    case Role::Minimise:
      gtk_window_iconify(window);
      break;
    case Role::Maximise:
      if (gtk_window_is_maximized(window)) gtk_window_unmaximize(window);
      else gtk_window_maximize(window);
      break;
    default:
      break;
  }
}

void on_system_activate(GtkMenuItem*, gpointer data) {
  auto* d = static_cast<ItemData*>(data);
  if (auto app = d->app.lock()) run_role(app, d->role);
}

// GTK's own words for the window's standard items, in the desktop's language
// (its translations, domain "gtk30"), with their mnemonics.
const char* gtk_stock_label(const char* text) { return g_dpgettext2("gtk30", "Stock label", text); }
const char* gtk_window_label(const char* text) { return g_dgettext("gtk30", text); }

// The label and shortcut of a system item. `bind` false for the clipboard
// actions, whose keys the web view handles itself (the shortcut is shown
// only); undo and redo have no keys of their own in the web view, so the
// menu binds them.
struct SystemLook {
  const char* label;  // null: this desktop has no such item
  const char* accelerator;
  bool bind;
};

SystemLook look_of(Role role) {
  switch (role) {
    case Role::About: return {nullptr, nullptr, false};  // labelled from the table
    case Role::Services: return {nullptr, nullptr, false};
    case Role::Hide: return {"Hide Lorvane", nullptr, false};
    case Role::HideOthers: return {nullptr, nullptr, false};
    case Role::ShowAll: return {"Show All", nullptr, false};
    case Role::Quit: return {"Quit", "<Control>q", true};
    case Role::Undo: return {gtk_stock_label("_Undo"), "<Control>z", true};
    case Role::Redo: return {gtk_stock_label("_Redo"), "<Shift><Control>z", true};
    case Role::Cut: return {gtk_stock_label("Cu_t"), "<Control>x", false};
    case Role::Copy: return {gtk_stock_label("_Copy"), "<Control>c", false};
    case Role::Paste: return {gtk_stock_label("_Paste"), "<Control>v", false};
    case Role::SelectAll: return {gtk_stock_label("Select _All"), "<Control>a", false};
    case Role::CloseWindow: return {gtk_stock_label("_Close"), "<Control>w", true};
    case Role::FullScreen: return {gtk_stock_label("_Fullscreen"), "F11", true};
    case Role::Minimise: return {gtk_window_label("Minimize"), nullptr, false};
    case Role::Maximise: return {gtk_window_label("Maximize"), nullptr, false};
  }
  return {nullptr, nullptr, false};
}

void show_or_bind(GtkWidget* widget, unsigned key, GdkModifierType mods, GtkAccelGroup* accelerators) {
  if (accelerators) {
    gtk_widget_add_accelerator(widget, "activate", accelerators, key, mods, GTK_ACCEL_VISIBLE);
  } else if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget)); child && GTK_IS_ACCEL_LABEL(child)) {
    gtk_accel_label_set_accel(GTK_ACCEL_LABEL(child), key, mods);
  }
}

GtkWidget* system_item(const AppHandle& app, const Entry& e, GtkAccelGroup* accelerators) {
  const SystemLook look = look_of(e.role);
  if (e.label.empty() && !look.label) return nullptr;
  // The program's own labels are plain text; GTK's carry their mnemonics.
  GtkWidget* widget = !e.label.empty() ? gtk_menu_item_new_with_label(e.label.c_str())
                                       : gtk_menu_item_new_with_mnemonic(look.label);
  g_signal_connect_data(widget, "activate", G_CALLBACK(on_system_activate), new ItemData{app, {}, e.role},
                        free_item_data, GConnectFlags(0));
  if (look.accelerator) {
    guint key = 0;
    GdkModifierType mods{};
    gtk_accelerator_parse(look.accelerator, &key, &mods);
    if (key) show_or_bind(widget, key, mods, look.bind ? accelerators : nullptr);
  }
  return widget;
}

// A menu widget and its label read in the menu's direction.
void set_direction(GtkWidget* widget, GtkTextDirection direction) {
  gtk_widget_set_direction(widget, direction);
  if (GTK_IS_BIN(widget))
    if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget))) gtk_widget_set_direction(child, direction);
}

GtkTextDirection direction_of(std::string_view locale) {
  return is_persian(locale) ? GTK_TEXT_DIR_RTL : GTK_TEXT_DIR_LTR;
}

// Adds the entries to a menu shell. `accelerators` null: shortcuts are only
// shown (a pop-up), else they are bound to the group.
void realize(const AppHandle& app, const std::vector<Entry>& entries, GtkMenuShell* shell,
             GtkAccelGroup* accelerators, bool bind, GtkTextDirection direction) {
  set_direction(GTK_WIDGET(shell), direction);
  bool after_separator = true;  // no separator at the top or twice in a row
  for (const Entry& e : entries) {
    GtkWidget* widget = nullptr;
    switch (e.kind) {
      case Kind::Item:
        widget = item(app, e.id, e.label,
                      e.accelerator.empty() ? std::nullopt : std::optional<std::string>(e.accelerator),
                      bind ? accelerators : nullptr);
        if (!bind && !e.accelerator.empty()) {
          if (auto acc = parse_accelerator(e.accelerator)) show_or_bind(widget, acc->key, acc->modifiers, nullptr);
        }
        break;
      case Kind::Check: {
        widget = gtk_check_menu_item_new_with_label(e.label.c_str());
        // The mark is set before the handler exists: setting it activates the item.
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), e.checked);
        gtk_check_menu_item_set_draw_as_radio(GTK_CHECK_MENU_ITEM(widget), TRUE);
        g_signal_connect_data(widget, "activate", G_CALLBACK(on_item_activate), new ItemData{app, e.id},
                              free_item_data, GConnectFlags(0));
        break;
      }
      case Kind::System:
        widget = system_item(app, e, bind ? accelerators : nullptr);
        break;
      case Kind::Separator:
        if (after_separator) continue;
        widget = gtk_separator_menu_item_new();
        break;
      case Kind::Submenu: {
        widget = gtk_menu_item_new_with_label(e.label.c_str());
        GtkWidget* sub = gtk_menu_new();
        if (bind) gtk_menu_set_accel_group(GTK_MENU(sub), accelerators);
        realize(app, e.children, GTK_MENU_SHELL(sub), accelerators, bind, direction);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), sub);
        break;
      }
    }
    if (!widget) continue;
    set_direction(widget, direction);
    after_separator = e.kind == Kind::Separator;
    gtk_menu_shell_append(shell, widget);
  }
}

bool display_open() { return gdk_display_get_default() != nullptr; }

struct Installed {
  std::shared_ptr<Menu> menu;
};

std::shared_ptr<Installed> installed_state(const AppHandle& app) {
  auto state = app->state<Installed>();
  if (!state) {
    state = std::make_shared<Installed>();
    app->manage(state);
  }
  return state;
}

// A pop-up lives until it closes; then it is released from the main loop, after
// the chosen item (if any) has been activated.
struct PopupHold {
  std::shared_ptr<Menu> menu;
};

gboolean release_popup(gpointer data) {
  delete static_cast<PopupHold*>(data);
  return G_SOURCE_REMOVE;
}

void on_popup_deactivate(GtkMenuShell*, gpointer data) {
  auto** hold = static_cast<PopupHold**>(data);
  if (*hold) g_idle_add(release_popup, std::exchange(*hold, nullptr));
}

void free_popup_slot(gpointer data, GClosure*) { delete static_cast<PopupHold**>(data); }

// While the keyboard is in editable text of the page, a key goes to the page
// before the menu's shortcuts, so that a text field keeps its editing keys
// (Control with the arrows moves by words there). The web view hands the key
// to the page and, when the page did not use it, delivers it to the window
// again, flagged to pass by itself: then it reaches the shortcuts. Elsewhere
// the shortcuts come first, as GTK has them (the page would take the arrows
// for scrolling). The window's own key bindings come last.
struct KeyOrder {
  std::weak_ptr<core::App> app;
};

gboolean on_window_key(GtkWidget* widget, GdkEventKey* event, gpointer data) {
  auto app = static_cast<KeyOrder*>(data)->app.lock();
  auto surface = app ? surface_of(app) : nullptr;
  if (!surface || !surface->typing || !surface->typing()) return FALSE;  // GTK's own order
  GtkWindow* window = GTK_WINDOW(widget);
  if (gtk_window_propagate_key_event(window, event)) return TRUE;
  if (gtk_window_activate_key(window, event)) return TRUE;
  gtk_bindings_activate_event(G_OBJECT(window), event);
  return TRUE;  // GTK's own handler would give the key to the page again
}

void free_key_order(gpointer data, GClosure*) { delete static_cast<KeyOrder*>(data); }

constexpr const char* kKeyOrderMark = "lorvane-menu-key-order";

void keys_to_text_first(GtkWindow* window, const AppHandle& app) {
  if (g_object_get_data(G_OBJECT(window), kKeyOrderMark)) return;
  g_signal_connect_data(window, "key-press-event", G_CALLBACK(on_window_key), new KeyOrder{app}, free_key_order,
                        GConnectFlags(0));
  g_object_set_data(G_OBJECT(window), kKeyOrderMark, GINT_TO_POINTER(1));
}

}  // namespace

Menu::Menu(GtkWidget* shell, GtkAccelGroup* accelerators) : shell_(shell), accelerators_(accelerators) {
  g_object_ref_sink(shell_);
}

Menu::~Menu() {
  if (GtkWidget* parent = gtk_widget_get_parent(shell_)) gtk_container_remove(GTK_CONTAINER(parent), shell_);
  if (GTK_IS_MENU(shell_) && gtk_menu_get_attach_widget(GTK_MENU(shell_))) gtk_menu_detach(GTK_MENU(shell_));
  gtk_widget_destroy(shell_);
  g_object_unref(shell_);
  g_object_unref(accelerators_);
}

GtkWidget* item(const AppHandle& app, const std::string& id, const std::string& label,
                std::optional<std::string> accelerator, GtkAccelGroup* accelerators) {
  GtkWidget* widget = gtk_menu_item_new_with_label(label.c_str());
  g_signal_connect_data(widget, "activate", G_CALLBACK(on_item_activate), new ItemData{app, id}, free_item_data,
                        GConnectFlags(0));
  if (accelerator && accelerators) {
    if (auto acc = parse_accelerator(*accelerator)) show_or_bind(widget, acc->key, acc->modifiers, accelerators);
  }
  return widget;
}

Result<std::shared_ptr<Menu>> build(const AppHandle& app, std::string_view locale) {
  if (!display_open()) return Failure{"the menu needs an open display"};
  GtkAccelGroup* accelerators = gtk_accel_group_new();
  GtkWidget* bar = gtk_menu_bar_new();
  realize(app, describe(locale), GTK_MENU_SHELL(bar), accelerators, true, direction_of(locale));
  return std::make_shared<Menu>(bar, accelerators);
}

// The pop-up: a menu whose top-level entries are the seven submenus.
static Result<std::shared_ptr<Menu>> build_popup(const AppHandle& app, std::string_view locale) {
  if (!display_open()) return Failure{"the menu needs an open display"};
  GtkWidget* menu = gtk_menu_new();
  realize(app, describe(locale), GTK_MENU_SHELL(menu), nullptr, false, direction_of(locale));
  return std::make_shared<Menu>(menu, gtk_accel_group_new());
}

Status install(const AppHandle& app, std::shared_ptr<Menu> menu) {
  auto surface = surface_of(app);
  GtkWindow* window = main_window(app);
  GtkContainer* slot = surface && surface->menu_slot ? surface->menu_slot() : nullptr;
  if (!window || !slot) return Failure{"no window"};
  auto state = installed_state(app);
  if (state->menu) {
    GtkWidget* old = state->menu->widget();
    if (gtk_widget_get_parent(old) == GTK_WIDGET(slot)) gtk_container_remove(slot, old);
    gtk_window_remove_accel_group(window, state->menu->accelerators());
  }
  gtk_container_add(slot, menu->widget());
  gtk_widget_show_all(menu->widget());
  gtk_window_add_accel_group(window, menu->accelerators());
  keys_to_text_first(window, app);
  state->menu = std::move(menu);
  return {};
}

std::shared_ptr<Menu> installed(const AppHandle& app) {
  auto state = app->state<Installed>();
  return state ? state->menu : nullptr;
}

Status menu_popup(const AppHandle& app, double x, double y) {
  std::string locale;
  {
    auto state = state_of(app);
    std::lock_guard lock(state->mutex);
    locale = state->locale;
  }
  auto built = build_popup(app, locale.empty() ? "en" : locale);
  if (!built) return Failure{built.error()};
  std::shared_ptr<Menu> menu = *built;
  GtkWindow* window = main_window(app);
  if (!window) return Failure{"no window"};
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (!gdk || !gtk_widget_get_visible(GTK_WIDGET(window))) return Failure{"the window is not shown"};
  // Far beyond any screen, and safely inside the range of GTK's whole-pixel
  // coordinates.
  constexpr double kFarthest = 1e6;
  if (!(std::fabs(x) <= kFarthest) || !(std::fabs(y) <= kFarthest))
    return Failure{"the menu's position is outside the window"};

  // Page coordinates are the web view's; the pop-up is placed in the window's.
  auto surface = surface_of(app);
  GtkWidget* content = surface && surface->content ? surface->content() : nullptr;
  int wx = static_cast<int>(x), wy = static_cast<int>(y);
  if (content && gtk_widget_get_realized(content)) {
    int tx = 0, ty = 0;
    if (gtk_widget_translate_coordinates(content, GTK_WIDGET(window), wx, wy, &tx, &ty)) {
      wx = tx;
      wy = ty;
    }
  }

  GtkMenu* popup = GTK_MENU(menu->widget());
  gtk_menu_attach_to_widget(popup, GTK_WIDGET(window), nullptr);
  auto** slot = new PopupHold*(new PopupHold{menu});
  g_signal_connect_data(popup, "deactivate", G_CALLBACK(on_popup_deactivate), slot, free_popup_slot,
                        GConnectFlags(0));
  gtk_widget_show_all(GTK_WIDGET(popup));
  GdkRectangle rect{wx, wy, 1, 1};
  // The page asks for the pop-up, so there may be no event of the window that
  // led to it: the pointer of the default seat stands for its trigger.
  GdkEvent* trigger = gtk_get_current_event();
  if (!trigger) {
    trigger = gdk_event_new(GDK_BUTTON_PRESS);
    trigger->button.window = GDK_WINDOW(g_object_ref(gdk));
    trigger->button.time = GDK_CURRENT_TIME;
    trigger->button.button = 3;
    trigger->button.x = wx;
    trigger->button.y = wy;
    gdk_event_set_device(trigger, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(gdk))));
  }
  gtk_menu_popup_at_rect(popup, gdk, &rect, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, trigger);
  gdk_event_free(trigger);
  if (!gtk_widget_get_mapped(GTK_WIDGET(popup)) && *slot) {
    // Not shown (no pointer grab): release it now.
    delete std::exchange(*slot, nullptr);
    return Failure{"the menu could not be shown"};
  }
  return {};
}

Status menu_language(const AppHandle& app, const std::string& locale) {
  auto state = state_of(app);
  update::set_persian(app, is_persian(locale));
  {
    std::lock_guard lock(state->mutex);
    state->locale = locale;
  }
  auto built = build(app, locale);
  if (!built) return Failure{built.error()};
  return install(app, *built);
}

}  // namespace lorvane::menu
