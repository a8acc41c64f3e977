// The menu bar in a real window under the test display: items, accelerators,
// language switches, the pop-up, and the update dialogs.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <clocale>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <set>
#include <thread>

#include "menu/menu.h"
#include "menu/update/update.h"
#include "support/test_app.h"

namespace lorvane::menu {
namespace {

using namespace std::chrono_literals;

// Drains every queued GTK event, then keeps draining with 5 ms naps until at_least has passed.
// With the default 0 ms the do-while body runs exactly once, so a bare pump() serves only what is
// already queued and never sleeps.
void pump(std::chrono::milliseconds at_least = 0ms) {
  const auto end = std::chrono::steady_clock::now() + at_least;
  do {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    // The nap is skipped once the deadline has passed, so a zero wait adds no delay at all.
    if (std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  } while (std::chrono::steady_clock::now() < end);
}

// Drains the event queue, checks ready, and naps 5 ms between tries until ready holds or timeout
// runs out. The last check after the loop counts a condition that turned true during the final
// nap. Callers wrap it in ASSERT_TRUE or EXPECT_TRUE, so a stuck condition fails the test after
// the timeout instead of hanging it.
template <class Ready>
bool pump_until(Ready ready, std::chrono::milliseconds timeout = 3000ms) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    pump();
    if (ready()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return ready();
}

// GTK answers null for an item without a label, such as a separator. Mapping that to an empty
// string lets every child be compared as text.
std::string label_of(GtkWidget* item) {
  const char* l = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
  return l ? l : "";
}

// Copies the container's children into a vector and frees the GList at once, so callers never
// handle GLib list memory. The widgets are not referenced here and stay owned by the shell.
std::vector<GtkWidget*> children_of(GtkWidget* shell) {
  std::vector<GtkWidget*> out;
  GList* list = gtk_container_get_children(GTK_CONTAINER(shell));
  for (GList* l = list; l; l = l->next) out.push_back(GTK_WIDGET(l->data));
  g_list_free(list);
  return out;
}

// Labels come back in the shell's child order, which is the order the tests compare titles in.
std::vector<std::string> titles_of(GtkWidget* shell) {
  std::vector<std::string> out;
  for (GtkWidget* w : children_of(shell)) out.push_back(label_of(w));
  return out;
}

// The item with this label anywhere below the shell.
GtkWidget* find_item(GtkWidget* shell, const std::string& label) {
  // Depth first: an item's own label is checked before its submenu is searched, so the first match
  // in child order wins. Separators and non-item children are skipped.
  for (GtkWidget* w : children_of(shell)) {
    if (!GTK_IS_MENU_ITEM(w) || GTK_IS_SEPARATOR_MENU_ITEM(w)) continue;
    if (label_of(w) == label) return w;
    if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(w)))
      if (GtkWidget* found = find_item(sub, label)) return found;
  }
  return nullptr;
}

// The directions of the shell, its items, their labels and their submenus.
std::set<GtkTextDirection> directions_below(GtkWidget* shell) {
  // Seeding the set with the shell's own direction means any level that differs adds a second
  // entry. A comparison against a one-element set therefore checks the shell, every item, every
  // label and every submenu at once.
  std::set<GtkTextDirection> out{gtk_widget_get_direction(shell)};
  for (GtkWidget* w : children_of(shell)) {
    out.insert(gtk_widget_get_direction(w));
    // A menu item's label is its bin child, and it has a text direction of its own. The label is
    // checked separately so a label left in the old direction is caught.
    if (GtkWidget* child = GTK_IS_BIN(w) ? gtk_bin_get_child(GTK_BIN(w)) : nullptr)
      out.insert(gtk_widget_get_direction(child));
    if (GtkWidget* sub = GTK_IS_MENU_ITEM(w) ? gtk_menu_item_get_submenu(GTK_MENU_ITEM(w)) : nullptr)
      out.merge(directions_below(sub));
  }
  return out;
}

// Each test gets a fresh 800x600 toplevel holding a column: an empty slot on top for the bar and
// an event box filling the rest as content. The app's Surface is wired to these widgets and to
// vectors that record zoom factors and edit commands. An English bar is built and installed before
// the test body runs.
class MenuWindow : public ::testing::Test {
 protected:
  // Runs once for the whole suite. Without DISPLAY, or when GTK fails to initialise, display_ is
  // cleared and SetUp skips every test instead of touching GTK.
  static void SetUpTestSuite() {
    if (!getenv("DISPLAY") || !gtk_init_check(nullptr, nullptr)) display_ = false;
  }
  void SetUp() override {
    if (!display_) GTEST_SKIP() << "needs a display (scripts/test runs the tests under Xvfb)";
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    slot = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    content = gtk_event_box_new();
    gtk_box_pack_start(GTK_BOX(column), slot, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(column), content, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window), column);

    // The Surface callbacks close over this fixture. window answers null while have_window is
    // false, which lets a test take the window away. zoom and edit only record what they are
    // given.
    auto surface = std::make_shared<Surface>();
    surface->window = [this]() -> GtkWindow* { return have_window ? GTK_WINDOW(window) : nullptr; };
    surface->menu_slot = [this] { return GTK_CONTAINER(slot); };
    surface->content = [this] { return content; };
    surface->zoom = [this](double f) { zooms.push_back(f); };
    surface->edit = [this](const std::string& c) { edits.push_back(c); };
    t.app->manage(surface);

    // The bar is built for "en" and then installed, which puts it into the slot and attaches its
    // accelerators to the window.
    auto bar = build(t.app, "en");
    ASSERT_TRUE(bar.ok()) << bar.error();
    ASSERT_TRUE(install(t.app, *bar).ok());
    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));
    // Waits until the window is mapped, then serves 100 ms more so the first layout and focus
    // events settle before any keys are sent.
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(window); }));
    pump(100ms);
  }
  // When the suite was skipped, SetUp created nothing, so there is nothing to destroy. Pumping
  // after the destroy lets GTK finish its teardown before the next test builds a window.
  void TearDown() override {
    if (!display_) return;
    gtk_widget_destroy(window);
    pump();
  }

  // Fetched anew on every call because a language switch installs a different bar widget. A
  // pointer kept across menu_language would refer to the old bar.
  GtkWidget* bar() { return installed(t.app)->widget(); }

  // A key press delivered to the window as the keyboard would give it: the
  // window's own key handling finds the accelerator.
  bool press(guint key, GdkModifierType mods) {
    // Looks up a hardware keycode for the keyval on the current keymap. A keyval the keymap cannot
    // type returns false before any event is made, and callers assert on that.
    GdkKeymapKey* keys = nullptr;
    gint n = 0;
    if (!gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()), key, &keys, &n) ||
        n == 0)
      return false;
    GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
    // The event holds its own reference to the GdkWindow, and gdk_event_free releases it.
    event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
    event->key.send_event = TRUE;
    event->key.time = GDK_CURRENT_TIME;
    event->key.keyval = key;
    event->key.state = mods;
    // The first keymap entry's keycode and group go with the keyval, so GTK's accelerator matching
    // sees the same fields a real keystroke carries.
    event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
    event->key.group = static_cast<guint8>(keys[0].group);
    gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
    g_free(keys);
    // The event is handed straight to the window's handlers, whose key handling looks up the
    // accelerators. Only a press is sent; no release follows.
    gtk_widget_event(window, event);
    gdk_event_free(event);
    // The 20 ms lets any idle work started by the accelerator run before the caller reads events
    // or zooms.
    pump(20ms);
    return true;
  }

  // Keeps only the frontend events named "menu", in the order they were sent. The payload of each
  // is the item's id.
  std::vector<Json> menu_events() {
    std::vector<Json> out;
    for (auto& [name, payload] : t.frontend->events())
      if (name == "menu") out.push_back(payload);
    return out;
  }

  // Inline static, so the suite-level setup can clear it before any fixture instance exists.
  static inline bool display_ = true;
  test::TestApp t;
  GtkWidget* window = nullptr;
  GtkWidget* slot = nullptr;
  GtkWidget* content = nullptr;
  // Read by the Surface's window callback. Tests set it false to make the program see no window.
  bool have_window = true;
  std::vector<double> zooms;
  std::vector<std::string> edits;
};

// Activates items directly, without keys. Plain items emit their id as one menu event. Zoom In
// calls the surface with 1.1, one step up from 1.0. Select All sends the edit command "SelectAll".
// Quit sets the exit code to 0.
TEST_F(MenuWindow, BarItemsDeliverTheirIds) {
  EXPECT_EQ(titles_of(bar()),
            (std::vector<std::string>{"Lorvane", "File", "Edit", "View", "Playback", "Window", "Help"}));
  for (auto [label, id] : {std::pair{"Search", "search"}, {"Play / Pause", "play"}, {"Mute", "mute"}}) {
    GtkWidget* item = find_item(bar(), label);
    ASSERT_NE(item, nullptr) << label;
    // Clearing before each activation makes the one-element expectation prove exactly one event
    // per activation.
    t.frontend->clear();
    gtk_menu_item_activate(GTK_MENU_ITEM(item));
    EXPECT_EQ(menu_events(), std::vector<Json>{Json(id)});
  }
  gtk_menu_item_activate(GTK_MENU_ITEM(find_item(bar(), "Zoom In")));
  EXPECT_EQ(zooms, std::vector<double>{1.1});
  // The label is matched with its mnemonic underscore, as GTK stores it.
  gtk_menu_item_activate(GTK_MENU_ITEM(find_item(bar(), "Select _All")));
  EXPECT_EQ(edits, std::vector<std::string>{"SelectAll"});
  gtk_menu_item_activate(GTK_MENU_ITEM(find_item(bar(), "Quit")));
  EXPECT_EQ(t.frontend->exit_code.load(), 0);
}

TEST_F(MenuWindow, AcceleratorsReachTheirItems) {
  struct Case {
    guint key;
    GdkModifierType mods;
    const char* id;
  };
  // GDK_MOD1_MASK is the Alt modifier under X11.
  const auto C = GDK_CONTROL_MASK, S = GDK_SHIFT_MASK, A = GDK_MOD1_MASK;
  // Ctrl+D and Shift+Ctrl+D must reach different items, so an accelerator has to match its
  // modifiers exactly, not as a subset.
  const Case cases[] = {
      {GDK_KEY_l, C, "search"},
      {GDK_KEY_d, GdkModifierType(C | S), "downloads"},
      {GDK_KEY_d, C, "dj"},
      {GDK_KEY_comma, C, "settings"},
      {GDK_KEY_Left, GdkModifierType(A | C), "back"},
      {GDK_KEY_Right, C, "next"},
      {GDK_KEY_Down, GdkModifierType(S | C), "mute"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    t.frontend->clear();
    ASSERT_TRUE(press(c.key, c.mods));
    EXPECT_EQ(menu_events(), std::vector<Json>{Json(c.id)});
  }
  // Two zoom-ins and then Ctrl+0. The expected factors are 1.1; then 1.2000000000000002, which is
  // what 1.1 + 0.1 gives in double arithmetic; then 1.0 for the reset. The exact equality pins
  // down that arithmetic.
  ASSERT_TRUE(press(GDK_KEY_equal, C));
  ASSERT_TRUE(press(GDK_KEY_equal, C));
  ASSERT_TRUE(press(GDK_KEY_0, C));
  EXPECT_EQ(zooms, (std::vector<double>{1.1, 1.2000000000000002, 1.0}));
}

TEST_F(MenuWindow, LanguageReplacesTheWholeBar) {
  // update::persian follows the menu language and turns true after the switch to "fa".
  ASSERT_TRUE(menu_language(t.app, "fa").ok());
  EXPECT_TRUE(update::persian(t.app));
  // The first title is the program's name in either language.
  EXPECT_EQ(titles_of(bar())[0], "Lorvane");
  EXPECT_EQ(titles_of(bar())[1], "فایل");
  // The slot still holds one child, so the new bar replaced the old one instead of being stacked
  // beside it.
  EXPECT_EQ(children_of(slot).size(), 1u);
  GtkWidget* fa = find_item(bar(), "فارسی");
  ASSERT_NE(fa, nullptr);
  EXPECT_TRUE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(fa)));
  EXPECT_FALSE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(find_item(bar(), "English"))));
  // Persian reads right to left, with the window's own items in Persian too.
  EXPECT_EQ(directions_below(bar()), std::set<GtkTextDirection>{GTK_TEXT_DIR_RTL});
  for (const char* english : {"Hide Lorvane", "Show All", "Quit"}) EXPECT_EQ(find_item(bar(), english), nullptr);
  for (const char* persian : {"پنهان کردن لوروان", "نمایش همه"}) EXPECT_NE(find_item(bar(), persian), nullptr);
  // The Persian quit item must still carry out the quit: exit code 0.
  GtkWidget* quit = find_item(bar(), "خروج از لوروان");
  ASSERT_NE(quit, nullptr);
  gtk_menu_item_activate(GTK_MENU_ITEM(quit));
  EXPECT_EQ(t.frontend->exit_code.load(), 0);
  // The old bar's shortcuts went with it: one event per key press.
  t.frontend->clear();
  ASSERT_TRUE(press(GDK_KEY_l, GDK_CONTROL_MASK));
  EXPECT_EQ(menu_events(), std::vector<Json>{Json("search")});

  // The Language item switches the bar back but not the pop-up.
  t.frontend->clear();
  // The English item under Language does two things. It emits "lang:en" for the frontend, and it
  // rebuilds the bar in English, checked below.
  gtk_menu_item_activate(GTK_MENU_ITEM(find_item(bar(), "English")));
  EXPECT_EQ(menu_events(), std::vector<Json>{Json("lang:en")});
  EXPECT_FALSE(update::persian(t.app));
  EXPECT_EQ(titles_of(bar())[1], "File");
  EXPECT_EQ(directions_below(bar()), std::set<GtkTextDirection>{GTK_TEXT_DIR_LTR});
  EXPECT_NE(find_item(bar(), "Quit"), nullptr);
  EXPECT_TRUE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(find_item(bar(), "English"))));
  // The stored locale stays "fa". The pop-up test below shows the pop-up is built from this stored
  // locale, which is why the Language item leaves the pop-up Persian. The state is read under its
  // mutex.
  auto state = state_of(t.app);
  std::lock_guard lock(state->mutex);
  EXPECT_EQ(state->locale, "fa");
}

TEST_F(MenuWindow, PopupFollowsMenuLanguageAndDeliversIds) {
  // An open pop-up is attached to the window, so the attached menus tell both whether one is shown
  // and whether a closed one was let go.
  auto popups = [&] {
    std::vector<GtkWidget*> out;
    for (GList* l = gtk_menu_get_for_attach_widget(window); l; l = l->next) out.push_back(GTK_WIDGET(l->data));
    return out;
  };
  // 40 and 30 are window coordinates; the call answers an error status instead of throwing.
  ASSERT_TRUE(menu_popup(t.app, 40, 30).ok());
  ASSERT_EQ(popups().size(), 1u);
  GtkWidget* popup = popups()[0];
  EXPECT_EQ(titles_of(popup),
            (std::vector<std::string>{"Lorvane", "File", "Edit", "View", "Playback", "Window", "Help"}));
  t.frontend->clear();
  GtkWidget* repeat = find_item(popup, "Repeat");
  ASSERT_NE(repeat, nullptr);
  gtk_menu_item_activate(GTK_MENU_ITEM(repeat));
  // Deactivating closes the pop-up as a click elsewhere would. The event is read afterwards, so
  // the activation alone produced it.
  gtk_menu_shell_deactivate(GTK_MENU_SHELL(popup));
  EXPECT_EQ(menu_events(), std::vector<Json>{Json("repeat")});
  // A closed pop-up must detach from the window, or the next open would find two menus attached.
  ASSERT_TRUE(pump_until([&] { return popups().empty(); }));  // released once closed

  ASSERT_TRUE(menu_language(t.app, "fa").ok());
  // The "lang-en" event changes only the bar, as the Language item does, so the stored locale
  // stays "fa".
  on_event(t.app, "lang-en");  // the bar turns English, the pop-up stays Persian
  ASSERT_TRUE(menu_popup(t.app, 40, 30).ok());
  ASSERT_EQ(popups().size(), 1u);
  EXPECT_EQ(titles_of(popups()[0])[1], "فایل");
  EXPECT_EQ(directions_below(popups()[0]), std::set<GtkTextDirection>{GTK_TEXT_DIR_RTL});
  gtk_menu_shell_deactivate(GTK_MENU_SHELL(popups()[0]));
  ASSERT_TRUE(pump_until([&] { return popups().empty(); }));

  // An empty locale gives English titles, so an empty language falls back to English.
  ASSERT_TRUE(menu_language(t.app, "").ok());
  ASSERT_TRUE(menu_popup(t.app, 40, 30).ok());
  EXPECT_EQ(titles_of(popups()[0])[1], "File");
  gtk_menu_shell_deactivate(GTK_MENU_SHELL(popups()[0]));
  ASSERT_TRUE(pump_until([&] { return popups().empty(); }));

  // Positions no whole-pixel coordinate can hold are refused, nothing shown.
  const double inf = std::numeric_limits<double>::infinity();
  // Each case is refused for a different reason. 1e300 and -1e300 are finite but far beyond any
  // int. -infinity is not finite. 3e9 is finite and modest, yet above the int maximum of
  // 2147483647, so the check must cover the int range and not only finiteness.
  struct Far {
    const char* what;
    double x, y;
  };
  for (const Far& f : {Far{"x 1e300", 1e300, 10.0}, Far{"y -1e300", 10.0, -1e300}, Far{"x -infinity", -inf, 0.0},
                       Far{"y beyond int", 0.0, 3e9}}) {
    SCOPED_TRACE(f.what);
    auto far = menu_popup(t.app, f.x, f.y);
    ASSERT_FALSE(far.ok());
    EXPECT_EQ(far.error(), "the menu's position is outside the window");
    // A refused call leaves nothing attached to the window.
    EXPECT_TRUE(popups().empty());
  }

  // With the window callback answering null, the pop-up is refused with its own error, even at a
  // valid position.
  have_window = false;
  auto none = menu_popup(t.app, 1, 1);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "no window");
  // Zoom without the window: stored, not applied.
  on_event(t.app, "zoom-in");
  EXPECT_TRUE(zooms.empty());
  have_window = true;
  on_event(t.app, "zoom-in");
  EXPECT_EQ(zooms, std::vector<double>{1.2000000000000002});
}

// The dialogs of the update flow, as GTK shows them.
TEST_F(MenuWindow, DialogsShowOutsideTextLiterallyAndAnswerOnce) {
  // Built with no notification service; the notify checks at the end rely on that.
  auto dialogs = update::desktop_dialogs(nullptr);
  // Collects visible message dialogs among all toplevels, so a destroyed or hidden dialog drops
  // out of the count.
  auto open_dialogs = [] {
    std::vector<GtkWidget*> out;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next)
      if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) out.push_back(GTK_WIDGET(l->data));
    g_list_free(all);
    return out;
  };
  // Reads a string property into an owned copy and frees GLib's copy. An unset property gives an
  // empty string.
  auto text_of = [](GtkWidget* d, const char* property) {
    gchar* s = nullptr;
    g_object_get(d, property, &s, nullptr);
    std::string out = s ? s : "";
    g_free(s);
    return out;
  };
  // Gives the label of the button for each response id, in the order asked, and an empty string
  // where there is none.
  auto buttons_of = [](GtkWidget* d, std::initializer_list<int> responses) {
    std::vector<std::string> out;
    for (int r : responses) {
      GtkWidget* b = gtk_dialog_get_widget_for_response(GTK_DIALOG(d), r);
      out.push_back(b && GTK_IS_BUTTON(b) ? gtk_button_get_label(GTK_BUTTON(b)) : "");
    }
    return out;
  };

  std::vector<bool> answers;
  // The % sequences in the title and notes must appear exactly as given, in the text, the
  // secondary text and the window title alike, so neither text is treated as a format string.
  dialogs->ask("Title %s %n", "Notes %s%x%n", "Update", "Later", [&](bool yes) { answers.push_back(yes); });
  ASSERT_TRUE(pump_until([&] { return open_dialogs().size() == 1; }));
  GtkWidget* d = open_dialogs()[0];
  EXPECT_EQ(text_of(d, "text"), "Title %s %n");
  EXPECT_EQ(text_of(d, "secondary-text"), "Notes %s%x%n");
  EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(d)), std::string("Title %s %n"));
  // Response 1 carries the yes label and response 2 the no label, in the order they were passed.
  EXPECT_EQ(buttons_of(d, {1, 2}), (std::vector<std::string>{"Update", "Later"}));
  // Response 1 answers true once, and the dialog then closes by itself.
  gtk_dialog_response(GTK_DIALOG(d), 1);
  ASSERT_TRUE(pump_until([&] { return open_dialogs().empty(); }));
  EXPECT_EQ(answers, std::vector<bool>{true});

  // Closed without a button: declined.
  dialogs->ask("t", "m", "Restart Now", "Later", [&](bool yes) { answers.push_back(yes); });
  ASSERT_TRUE(pump_until([&] { return open_dialogs().size() == 1; }));
  // Destroying the dialog without any response must still answer, and the answer is false.
  gtk_widget_destroy(open_dialogs()[0]);
  ASSERT_TRUE(pump_until([&] { return answers.size() == 2; }));
  EXPECT_EQ(answers[1], false);

  // One button; without a message the title is the message.
  update::set_persian(t.app, true);
  // tell goes through the app's registered Dialogs service, so before the registration below
  // nothing opens.
  update::tell(t.app, "only a title");  // no service registered: nothing shown
  pump(50ms);
  EXPECT_TRUE(open_dialogs().empty());
  // The same dialogs object becomes the app's update::Dialogs service, and tell now reaches it.
  t.app->manage<update::Dialogs>(dialogs);
  update::tell(t.app, "only a title");
  ASSERT_TRUE(pump_until([&] { return open_dialogs().size() == 1; }));
  d = open_dialogs()[0];
  EXPECT_EQ(text_of(d, "text"), "only a title");
  // With no message, the title fills the main text, and there is only one button, under
  // GTK_RESPONSE_OK.
  EXPECT_EQ(buttons_of(d, {GTK_RESPONSE_OK}), std::vector<std::string>{"باشه"});
  gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_OK);
  ASSERT_TRUE(pump_until([&] { return open_dialogs().empty(); }));
  update::set_persian(t.app, false);
  // tell's dialog is not tied to the answers callback, so the count stays at 2 after it closes.
  EXPECT_EQ(answers.size(), 2u);

  // A notification without a notification service is dropped quietly;
  // with one, it is posted to it.
  const auto start = std::chrono::steady_clock::now();
  dialogs->notify("Lorvane", "Downloading the update…");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // Records each post as title and body joined by "|", so one string shows both. The Shown
  // argument is ignored.
  struct Posted : core::Notifications {
    std::vector<std::string> notes;
    void post(std::string title, std::string body, Shown) override { notes.push_back(title + "|" + body); }
  };
  auto posted = std::make_shared<Posted>();
  update::desktop_dialogs(posted)->notify("Lorvane", "Downloading the update…");
  EXPECT_EQ(posted->notes, std::vector<std::string>{"Lorvane|Downloading the update…"});
}

TEST_F(MenuWindow, AnAcceleratorThatDoesNotParseLeavesTheItemWithoutAShortcut) {
  GtkAccelGroup* group = gtk_accel_group_new();
  // Sinking takes over the floating reference, so the items live without a parent. "Hyper+L" does
  // not parse and leaves the item with no accelerator, while the item still activates with its id.
  GtkWidget* plain = g_object_ref_sink(item(t.app, "search", "Search", std::string("Hyper+L"), group));
  // "CmdOrCtrl+L" parses and adds exactly one accelerator closure to the shared group.
  GtkWidget* bound = g_object_ref_sink(item(t.app, "search", "Search", std::string("CmdOrCtrl+L"), group));
  auto shortcuts = [](GtkWidget* w) {
    GList* closures = gtk_widget_list_accel_closures(w);
    const guint n = g_list_length(closures);
    g_list_free(closures);
    return n;
  };
  EXPECT_EQ(shortcuts(plain), 0u);
  EXPECT_EQ(shortcuts(bound), 1u);
  t.frontend->clear();
  gtk_menu_item_activate(GTK_MENU_ITEM(plain));
  EXPECT_EQ(menu_events(), std::vector<Json>{Json("search")});
  // Destroying releases GTK's own hold on each item. The unrefs then drop the sunk references, and
  // the group goes last.
  gtk_widget_destroy(plain);
  gtk_widget_destroy(bound);
  g_object_unref(plain);
  g_object_unref(bound);
  g_object_unref(group);
}

// The Edit and Window items carry GTK's own words in the desktop's language,
// whatever the language of the program's menu: a Persian desktop shows them
// in Persian beside an English menu, and an English desktop in English.
TEST_F(MenuWindow, SystemItemsSpeakTheDesktopsLanguage) {
  // The desktop's language as it was, back when the test ends.
  struct Kept {
    // Captures LC_MESSAGES and LANGUAGE when the test starts. The destructor puts both back even
    // when an ASSERT returns early, so later tests see the desktop's language unchanged.
    std::string locale = std::setlocale(LC_MESSAGES, nullptr);
    // The value is copied into language at once, because the setenv calls below may change what
    // this pointer shows.
    const char* had = std::getenv("LANGUAGE");
    std::string language = had ? had : "";
    ~Kept() {
      // A variable that was absent at the start is unset again rather than left empty.
      if (had) setenv("LANGUAGE", language.c_str(), 1);
      else unsetenv("LANGUAGE");
      std::setlocale(LC_MESSAGES, locale.c_str());
    }
  } kept;
  // The ten: the Edit submenu, the View submenu's last item, the Window submenu.
  auto system_labels = [&](std::string_view menu_locale) {
    // Each call builds a separate bar for menu_locale and never installs it, so the fixture's bar
    // is untouched.
    auto built = build(t.app, menu_locale);
    EXPECT_TRUE(built.ok());
    std::vector<std::string> out;
    // A failed build gives an empty list, so the comparison fails instead of indexing a missing
    // bar.
    if (!built.ok()) return out;
    const auto titles = children_of((*built)->widget());
    // Reads the submenu of the top-level item at index sub and skips separators. Indexes 2, 3 and
    // 5 are Edit, View and Window in the title order checked in BarItemsDeliverTheirIds.
    auto items_of = [&](std::size_t sub) {
      std::vector<std::string> labels;
      for (GtkWidget* w : children_of(gtk_menu_item_get_submenu(GTK_MENU_ITEM(titles[sub]))))
        if (!GTK_IS_SEPARATOR_MENU_ITEM(w)) labels.push_back(label_of(w));
      return labels;
    };
    for (auto& l : items_of(2)) out.push_back(l);
    // Only View's last item is one of GTK's words; the View items before it are the program's own.
    out.push_back(items_of(3).back());
    for (auto& l : items_of(5)) out.push_back(l);
    return out;
  };

  // A Persian desktop (the C library's UTF-8 locale takes the language list).
  ASSERT_NE(std::setlocale(LC_MESSAGES, "C.UTF-8"), nullptr);
  // LANGUAGE stays "fa" for the rest of the test. Only the LC_MESSAGES switch below turns the
  // translations off.
  setenv("LANGUAGE", "fa", 1);
  // The expected strings are GTK's own translations, with underscores marking mnemonics. U+200C is
  // a zero-width non-joiner inside a single label.
  const std::vector<std::string> persian = {"بر_گردان", "_از نو", "_برش", "_رونوشت", "_چسباندن", "انتخاب _همه",
                                            "_تمام\u200cصفحه", "حداقل کردن", "حداکثر کردن", "_بستن"};
  EXPECT_EQ(system_labels("en"), persian);
  // The menu's own language leaves them as they are.
  EXPECT_EQ(system_labels("fa"), persian);

  // An English desktop (the C library's own locale: untranslated).
  ASSERT_NE(std::setlocale(LC_MESSAGES, "C"), nullptr);
  const std::vector<std::string> english = {"_Undo",       "_Redo",    "Cu_t",     "_Copy",  "_Paste",
                                            "Select _All", "_Fullscreen", "Minimize", "Maximize", "_Close"};
  // "fa" stays in LANGUAGE, but under the "C" locale it has no effect, so GTK's untranslated words
  // show whatever the menu's language is.
  EXPECT_EQ(system_labels("fa"), english);
  EXPECT_EQ(system_labels("en"), english);
}

// Runs xdotool with these arguments while the window's events are served;
// answers whether it succeeded.
bool xdotool(std::vector<std::string> args) {
  // argv points into the strings of args and program, which live until this function returns.
  std::vector<char*> argv;
  std::string program = "xdotool";
  argv.push_back(program.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  GPid pid = 0;
  GError* error = nullptr;
  // G_SPAWN_SEARCH_PATH finds xdotool through PATH. DO_NOT_REAP_CHILD keeps the pid for the child
  // watch to collect.
  if (!g_spawn_async(nullptr, argv.data(), nullptr, GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                     nullptr, nullptr, &pid, &error)) {
    ADD_FAILURE() << "xdotool: " << (error ? error->message : "cannot start");
    if (error) g_error_free(error);
    return false;
  }
  struct Exit {
    bool done = false;
    int status = -1;
  } exit;
  // The watch runs from the main loop, so the pump_until below does two jobs: it serves the
  // window's events that xdotool waits on, and it notices the exit.
  g_child_watch_add(
      pid,
      +[](GPid child, gint status, gpointer data) {
        auto* e = static_cast<Exit*>(data);
        e->done = true;
        e->status = status;
        // Closes the pid once the status is recorded.
        g_spawn_close_pid(child);
      },
      &exit);
  // A tool still running after 20 s counts as failure.
  if (!pump_until([&] { return exit.done; }, 20000ms)) return false;
  // True only for a normal exit with status 0.
  return g_spawn_check_wait_status(exit.status, nullptr);
}

// Undo and Redo from the keyboard, in a text field of the page, through the X
// server as a keyboard types them: the keys do what the Edit menu's items do.
TEST_F(MenuWindow, UndoAndRedoKeysActInATextField) {
  {
    // The test is skipped when xdotool cannot be found in PATH.
    gchar* xdotool_path = g_find_program_in_path("xdotool");
    const bool found = xdotool_path != nullptr;
    g_free(xdotool_path);
    if (!found) GTEST_SKIP() << "needs xdotool (scripts/setup installs it)";
  }
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  // The web view goes into the fixture's column next to the content box.
  gtk_box_pack_start(GTK_BOX(gtk_widget_get_parent(content)), GTK_WIDGET(view), TRUE, TRUE, 0);
  gtk_widget_show(GTK_WIDGET(view));
  // As the shell does: the editing items run the web view's commands.
  auto surface = t.app->state<Surface>();
  surface->edit = [this, view](const std::string& c) {
    edits.push_back(c);
    webkit_web_view_execute_editing_command(view, c.c_str());
  };
  // Focus on the web view together with paste being available stands for editable text having the
  // keyboard.
  surface->typing = [view] {
    return gtk_widget_has_focus(GTK_WIDGET(view)) &&
           webkit_editor_state_is_paste_available(webkit_web_view_get_editor_state(view));
  };
  bool loaded = false;
  // The flag turns true only when loading finishes, not at the earlier load events.
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer done) {
                     if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(done) = true;
                   }),
                   &loaded);
  webkit_web_view_load_html(view, "<html><body><input id=f value=''></body></html>", "http://localhost/");
  ASSERT_TRUE(pump_until([&] { return loaded; }, 20000ms));
  // Evaluates the script without blocking: the callback fills a stack Result while pump_until
  // serves the loop. A script that fails or returns nothing gives an empty string.
  auto run = [&](const std::string& script) {
    struct Result {
      bool done = false;
      std::string text;
    } result;
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), -1, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* res, gpointer data) {
          auto* r = static_cast<Result*>(data);
          if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, nullptr)) {
            gchar* text = jsc_value_to_string(v);
            r->text = text ? text : "";
            g_free(text);
            g_object_unref(v);
          }
          r->done = true;
        },
        &result);
    EXPECT_TRUE(pump_until([&] { return result.done; }, 10000ms)) << script;
    return result.text;
  };
  auto value = [&] { return run("document.getElementById('f').value"); };
  auto value_becomes = [&](const std::string& wanted) {
    return pump_until([&] { return value() == wanted; }, 5000ms);
  };

  // The keyboard goes to the window, found by a title of its own.
  const std::string title = "lorvane-undo-test-" + std::to_string(::getpid());
  gtk_window_set_title(GTK_WINDOW(window), title.c_str());
  pump(50ms);
  // --sync makes xdotool wait until the window is found and has the focus.
  ASSERT_TRUE(xdotool({"search", "--sync", "--name", "^" + title + "$", "windowfocus", "--sync"}));
  // GTK focus goes to the web view first, then the page's focus to the field. typing() turns true
  // only when both have happened.
  gtk_widget_grab_focus(GTK_WIDGET(view));
  run("document.getElementById('f').focus()");
  ASSERT_TRUE(pump_until([&] { return surface->typing(); }));
  // 30 ms between keystrokes lets each one reach the field.
  ASSERT_TRUE(xdotool({"type", "--delay", "30", "abc"}));
  ASSERT_TRUE(value_becomes("abc")) << value();

  // A single Ctrl+Z empties the field, so the three typed letters undo as one step. Shift+Ctrl+Z
  // brings all three back.
  ASSERT_TRUE(xdotool({"key", "ctrl+z"}));
  EXPECT_TRUE(value_becomes("")) << value();
  ASSERT_TRUE(xdotool({"key", "shift+ctrl+z"}));
  EXPECT_TRUE(value_becomes("abc")) << value();
  // Each key went through the menu's edit items exactly once, in order, and so ran the view's own
  // command.
  EXPECT_EQ(edits, (std::vector<std::string>{"Undo", "Redo"}));
  // Once: the page had the key first and left it to the menu.
  EXPECT_TRUE(menu_events().empty());
}

// A page with a text field in the window: the field keeps its editing keys,
// the menu gets the keys the page does not use.
TEST_F(MenuWindow, TextFieldsInThePageKeepTheirKeysBeforeTheShortcuts) {
  // Packed into the column next to the content box.
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_box_pack_start(GTK_BOX(gtk_widget_get_parent(content)), GTK_WIDGET(view), TRUE, TRUE, 0);
  gtk_widget_show(GTK_WIDGET(view));
  bool loaded = false;
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer done) {
                     if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(done) = true;
                   }),
                   &loaded);
  // "alpha beta gamma" is 16 characters; "gamma" starts at offset 11.
  webkit_web_view_load_html(view, "<html><body><input id=f value='alpha beta gamma'><p>text</p></body></html>",
                            "http://localhost/");
  ASSERT_TRUE(pump_until([&] { return loaded; }, 20000ms));
  gtk_widget_grab_focus(GTK_WIDGET(view));
  // As the shell tells it: the web view has the keyboard in editable text.
  auto typing = [view] {
    return gtk_widget_has_focus(GTK_WIDGET(view)) &&
           webkit_editor_state_is_paste_available(webkit_web_view_get_editor_state(view));
  };
  // Stored on the app's Surface, which decides whether a key goes to the page before the menu.
  t.app->state<Surface>()->typing = typing;

  // Runs a script in the page and answers its value as text.
  auto run = [&](const std::string& script) {
    struct Result {
      bool done = false;
      std::string text;
    } result;
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), -1, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* res, gpointer data) {
          auto* r = static_cast<Result*>(data);
          if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, nullptr)) {
            gchar* text = jsc_value_to_string(v);
            r->text = text ? text : "";
            g_free(text);
            g_object_unref(v);
          }
          r->done = true;
        },
        &result);
    EXPECT_TRUE(pump_until([&] { return result.done; }, 10000ms)) << script;
    return result.text;
  };
  // A key as the keyboard gives it: to the window, through GTK's own delivery.
  auto key = [&](guint keyval, GdkModifierType mods) {
    GdkKeymapKey* keys = nullptr;
    gint n = 0;
    // ASSERT_TRUE inside a void lambda returns from the lambda only, so the case carries on and
    // fails on its later checks.
    ASSERT_TRUE(
        gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()), keyval, &keys, &n));
    for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
      GdkEvent* event = gdk_event_new(type);
      event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
      event->key.time = GDK_CURRENT_TIME;
      event->key.keyval = keyval;
      event->key.state = mods;
      event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
      event->key.group = static_cast<guint8>(keys[0].group);
      gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
      gtk_main_do_event(event);
      gdk_event_free(event);
    }
    g_free(keys);
    // The page answers whether it used the key; a returned one comes back
    // through the window. A script run after it sees its effect.
    run("0");
    // Lets a key the page handed back travel through the window and reach the menu before events
    // are read.
    pump(50ms);
  };
  const auto C = GDK_CONTROL_MASK, S = GDK_SHIFT_MASK;

  struct Case {
    const char* what;
    guint keyval;
    GdkModifierType mods;
    bool in_field;
    const char* selection;  // the field's selection after the key: "start,end"
    std::vector<Json> events;
  };
  // Every case starts with the caret at 16, the end of the field. Ctrl+Left in the field moves it
  // to 11, the start of "gamma". Shift+Ctrl+Left selects 11 to 16. Outside the field the selection
  // stays at 16,16 and the menu gets the key. Ctrl+D in the field also reaches the menu.
  const Case cases[] = {
      {"Ctrl+Left in the field moves a word", GDK_KEY_Left, C, true, "11,11", {}},
      {"Shift+Ctrl+Left in the field selects a word", GDK_KEY_Left, GdkModifierType(S | C), true, "11,16", {}},
      {"Ctrl+Left outside the field", GDK_KEY_Left, C, false, "16,16", {Json("previous")}},
      {"Shift+Ctrl+Left outside the field", GDK_KEY_Left, GdkModifierType(S | C), false, "16,16",
       {Json("seek-backward")}},
      {"Ctrl+Down outside the field", GDK_KEY_Down, C, false, "16,16", {Json("volume-down")}},
      {"Ctrl+L outside the field", GDK_KEY_l, C, false, "16,16", {Json("search")}},
      // A key the field has no use for still reaches the menu.
      {"Ctrl+D in the field", GDK_KEY_d, C, true, "16,16", {Json("dj")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The selection is set before the focus or the blur. A blurred field keeps its selection
    // values, so a key sent outside the field can be shown to leave them alone.
    run(std::string("{ const f = document.getElementById('f'); f.setSelectionRange(16, 16); ") +
        (c.in_field ? "f.focus(); }" : "f.blur(); }"));
    // Confirms the page's focus really matches the case before any key is sent.
    ASSERT_EQ(run("document.activeElement === document.getElementById('f')"), c.in_field ? "true" : "false");
    // Waits for WebKit's editor state to catch up, since typing() reads that state and not the
    // page's own focus.
    ASSERT_TRUE(pump_until([&] { return typing() == c.in_field; }));
    t.frontend->clear();
    key(c.keyval, c.mods);
    EXPECT_EQ(run("document.getElementById('f').selectionStart + ',' + document.getElementById('f').selectionEnd"),
              c.selection);
    EXPECT_EQ(menu_events(), c.events);
  }
}

}  // namespace
}  // namespace lorvane::menu
