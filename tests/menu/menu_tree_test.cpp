// The menu's description in both languages and the handling of chosen items,
// without a display.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "core/command.h"
#include "menu/commands.h"
#include "menu/labels.h"
#include "menu/menu.h"
#include "menu/update/update.h"
#include "support/test_app.h"
#include "support/wait.h"

namespace lorvane::menu {
namespace {

using namespace std::chrono_literals;

// One line per entry: kind, id, accelerator, mark; labels apart.
void flatten(const std::vector<Entry>& entries, std::vector<std::string>& shape, std::vector<std::string>& labels,
             int depth = 0) {
  // Walks depth-first and writes one line per entry, indented by one space per level, so a
  // submenu's children follow its line. The "  check lang-fa marked" line expected below has two
  // spaces, so that item sits two submenus deep. Separators add a shape line but no label, so the
  // labels list can be shorter than the shape list.
  for (const Entry& e : entries) {
    std::string line(depth, ' ');
    switch (e.kind) {
      // The accelerator may be empty, which leaves a trailing space, as in "item play " below; the
      // tests below rely on that space.
      case Kind::Item: line += "item " + e.id + " " + e.accelerator; break;
      case Kind::Check: line += "check " + e.id + (e.checked ? " marked" : ""); break;
      // Roles are written as their integer value, so the line shows no role name.
      case Kind::System: line += "system " + std::to_string(static_cast<int>(e.role)); break;
      case Kind::Separator: line += "separator"; break;
      case Kind::Submenu: line += "submenu"; break;
    }
    shape.push_back(line);
    if (e.kind != Kind::Separator) labels.push_back(e.label);
    if (e.kind == Kind::Submenu) flatten(e.children, shape, labels, depth + 1);
  }
}

struct Flat {
  std::vector<std::string> shape, labels;
};
// Both lists come from one describe() call for the given locale string, passed exactly as given.
Flat flat(std::string_view locale) {
  Flat f;
  flatten(describe(locale), f.shape, f.labels);
  return f;
}

// Everything from " marked" to the end of a line is cut, so two languages that check different
// language items still give equal shapes. Each line ends in "\n", so a search in the result can
// match a whole line.
std::string shape_without_marks(std::vector<std::string> shape) {
  std::string out;
  for (auto& line : shape) {
    if (auto at = line.find(" marked"); at != std::string::npos) line.erase(at);
    out += line + "\n";
  }
  return out;
}

// Only the exact string "fa" gives Persian: upper case, region suffixes, a leading space and the
// empty string all fall back to the English labels with lang-en marked.
TEST(MenuTree, PersianOnlyForExactlyFa) {
  const Flat fa = flat("fa");
  EXPECT_EQ(describe("fa")[0].label, "Lorvane");
  EXPECT_EQ(describe("fa")[1].label, "فایل");
  EXPECT_NE(std::find(fa.shape.begin(), fa.shape.end(), "  check lang-fa marked"), fa.shape.end());
  EXPECT_NE(std::find(fa.shape.begin(), fa.shape.end(), "  check lang-en"), fa.shape.end());
  for (const char* locale : {"en", "", "FA", "fa-IR", "fa_IR", "de", " fa"}) {
    SCOPED_TRACE(locale);
    const Flat f = flat(locale);
    EXPECT_EQ(f.labels, flat("en").labels);
    EXPECT_NE(std::find(f.shape.begin(), f.shape.end(), "  check lang-en marked"), f.shape.end());
    EXPECT_NE(std::find(f.shape.begin(), f.shape.end(), "  check lang-fa"), f.shape.end());
  }
  // Same ids, order, separators and accelerators in both languages.
  EXPECT_EQ(shape_without_marks(fa.shape), shape_without_marks(flat("en").shape));
}

// Each text of a label table must appear exactly once in that language's menu. The names that are
// the same in both languages must also appear once.
TEST(MenuTree, EveryLabelOfATableIsUsedOnce) {
  for (const char* locale : {"en", "fa"}) {
    SCOPED_TRACE(locale);
    const Labels& table = labels_for(locale);
    std::multiset<std::string> used;
    for (const auto& l : flat(locale).labels) used.insert(l);
    for (const auto& text : table) EXPECT_EQ(used.count(std::string(text)), 1u) << text;
    for (const char* same : {"Lorvane", "English", "فارسی"}) EXPECT_EQ(used.count(same), 1u);
  }
  // The Persian words joined with a zero-width non-joiner.
  for (int i : {2, 8, 13, 14, 27}) EXPECT_NE(LABELS_FA[i].find("\u200c"), std::string_view::npos) << i;
  // Two of the joined words are checked in full, so the non-joiner sits between the right letters.
  EXPECT_EQ(LABELS_FA[8], "دی\u200cجی");
  EXPECT_EQ(LABELS_FA[27], "بی\u200cصدا");
  EXPECT_EQ(LABELS_EN[1], "Settings\u2026");
}

TEST(MenuTree, ItemsAndAcceleratorsAsListed) {
  const std::string shape = shape_without_marks(flat("en").shape);
  for (const char* line : {"item settings CmdOrCtrl+,", "item log-out CmdOrCtrl+Shift+W", "item check-updates ",
                           "item search CmdOrCtrl+L", "item downloads CmdOrCtrl+Shift+D", "item dj CmdOrCtrl+D",
                           "item add-folder CmdOrCtrl+O", "item zoom-reset CmdOrCtrl+0", "item zoom-in CmdOrCtrl+=",
                           "item zoom-out CmdOrCtrl+-", "item back Alt+CmdOrCtrl+Left",
                           "item forward Alt+CmdOrCtrl+Right", "item play ", "item next CmdOrCtrl+Right",
                           "item previous CmdOrCtrl+Left", "item seek-forward Shift+CmdOrCtrl+Right",
                           "item seek-backward Shift+CmdOrCtrl+Left", "item shuffle CmdOrCtrl+S",
                           "item repeat CmdOrCtrl+R", "item volume-up CmdOrCtrl+Up",
                           "item volume-down CmdOrCtrl+Down", "item mute Shift+CmdOrCtrl+Down", "item website ",
                           "item support "}) {
    // The leading space means the item must be at least one level deep. The trailing "\n" means
    // the whole rest of the line must match, so "item play " asserts that play has no accelerator.
    EXPECT_NE(shape.find(std::string(" ") + line + "\n"), std::string::npos) << line;
  }
  // Every accelerator of the menu parses.
  std::vector<std::string> s, l;
  flatten(describe("en"), s, l);
  for (const auto& line : s) {
    // The text after the last space is the accelerator on item lines, or empty when an item has
    // none. Check lines would yield "marked", so only item lines with a non-empty tail are parsed.
    auto at = line.rfind(' ');
    std::string acc = line.substr(at + 1);
    if (line.find("item ") != std::string::npos && !acc.empty()) {
      EXPECT_TRUE(parse_accelerator(acc)) << acc;
    }
  }
}

TEST(Accelerators, ParseToControlAltShiftAndOneKey) {
  struct Case {
    const char* text;
    bool ok;
    unsigned key = 0;
    unsigned mods = 0;
  };
  // Expected modifier masks: Control, Mod1 (Alt) and Shift, combined by bitwise or.
  const unsigned C = GDK_CONTROL_MASK, A = GDK_MOD1_MASK, S = GDK_SHIFT_MASK;
  // Modifiers may come in any order, and letter keys come back lower case. Empty text, a missing
  // key, unknown modifiers, F13, two keys and "+" as the key are all rejected.
  const Case cases[] = {
      {"CmdOrCtrl+L", true, 'l', C},        {"CmdOrCtrl+,", true, GDK_KEY_comma, C},
      {"CmdOrCtrl+=", true, GDK_KEY_equal, C}, {"CmdOrCtrl+-", true, GDK_KEY_minus, C},
      {"CmdOrCtrl+0", true, '0', C},        {"Alt+CmdOrCtrl+Left", true, GDK_KEY_Left, A | C},
      {"Shift+CmdOrCtrl+Down", true, GDK_KEY_Down, S | C}, {"CmdOrCtrl+Shift+W", true, 'w', C | S},
      {"", false}, {"CmdOrCtrl", false}, {"CmdOrCtrl+", false}, {"Hyper+L", false}, {"CmdOrCtrl+F13", false},
      {"CmdOrCtrl+L+K", false}, {"+L", false}, {"CmdOrCtrl++", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto acc = parse_accelerator(c.text);
    // A mismatch in whether parsing succeeded ends the whole test, so later cases go unchecked.
    ASSERT_EQ(acc.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(acc->key, c.key);
    EXPECT_EQ(static_cast<unsigned>(acc->modifiers), c.mods);
  }
}

class MenuActions : public ::testing::Test {
 protected:
  // The zoom factor lives in the shared state and is read under its mutex.
  double zoom_value() {
    std::lock_guard lock(state->mutex);
    return state->zoom;
  }
  test::TestApp t;
  std::shared_ptr<State> state = state_of(t.app);
};

TEST_F(MenuActions, ForwardedIdsGiveExactlyOneEventEach) {
  const char* ids[] = {"settings", "log-out", "search", "downloads", "dj", "add-folder", "back", "forward", "play",
                       "next", "previous", "seek-forward", "seek-backward", "shuffle", "repeat", "volume-up",
                       "volume-down", "mute"};
  // The frontend's events are cleared first, so each forwarded id must yield exactly one "menu"
  // event whose payload is the id as a JSON string.
  for (const char* id : ids) {
    t.frontend->clear();
    menu_action(t.app, id);
    auto events = t.frontend->events();
    ASSERT_EQ(events.size(), 1u) << id;
    EXPECT_EQ(events[0].first, "menu");
    EXPECT_EQ(events[0].second, Json(id));
  }
  // Near misses give no event: wrong case, a trailing space, an unknown or partial id.
  for (const char* id : {"", "Settings", "SEARCH", "zoom", "lang-de", "settings ", "about"}) {
    t.frontend->clear();
    menu_action(t.app, id);
    EXPECT_TRUE(t.frontend->events().empty()) << id;
  }
  // None of the forwarded ids touched the zoom factor.
  EXPECT_EQ(zoom_value(), 1.0);
}

TEST_F(MenuActions, ZoomStepsStayInRangeWithoutSnapping) {
  // No window: the factor changes all the same.
  for (int i = 0; i < 2; ++i) on_event(t.app, "zoom-in");
  // The factor is compared bit for bit, so the expected values carry the rounding of repeated
  // decimal steps rather than a value snapped to a grid.
  EXPECT_EQ(zoom_value(), 1.2000000000000002);
  for (int i = 0; i < 8; ++i) on_event(t.app, "zoom-in");
  // Ten steps in all reach the upper bound of 2.0, and a further step leaves it there.
  EXPECT_EQ(zoom_value(), 2.0);
  on_event(t.app, "zoom-in");
  EXPECT_EQ(zoom_value(), 2.0);
  on_event(t.app, "zoom-reset");
  EXPECT_EQ(zoom_value(), 1.0);
  for (int i = 0; i < 5; ++i) on_event(t.app, "zoom-out");
  // Five steps down land just above 0.5. The sixth step is held at the 0.5 floor rather than going
  // below it.
  EXPECT_EQ(zoom_value(), 0.5000000000000001);
  on_event(t.app, "zoom-out");
  EXPECT_EQ(zoom_value(), 0.5);
  on_event(t.app, "zoom-out");
  EXPECT_EQ(zoom_value(), 0.5);
  EXPECT_TRUE(t.frontend->events().empty());
}

TEST_F(MenuActions, HelpItemsOpenTheSiteAndTheMailLink) {
  // Both opens fail, yet the test expects no event to reach the frontend.
  t.frontend->open_error = "no browser";  // a failure is ignored
  on_event(t.app, "website");
  on_event(t.app, "support");
  // The opener runs off the calling thread, the two in either order.
  ASSERT_TRUE(test::wait_for(10s, [&] { return t.frontend->opened().size() == 2; }));
  auto opened = t.frontend->opened();
  std::sort(opened.begin(), opened.end());
  EXPECT_EQ(opened[0], website_address());
  EXPECT_TRUE(opened[0].starts_with("https://"));
  EXPECT_TRUE(opened[1].starts_with("mailto:"));
  EXPECT_TRUE(t.frontend->events().empty());
}

TEST_F(MenuActions, LanguageItemsAndCommandWithoutADisplay) {
  // The language item sets the Persian flag and sends one "lang:fa" event to the frontend.
  on_event(t.app, "lang-fa");
  EXPECT_TRUE(update::persian(t.app));
  ASSERT_EQ(t.frontend->events().size(), 1u);
  EXPECT_EQ(t.frontend->events()[0].second, Json("lang:fa"));
  {
    std::lock_guard lock(state->mutex);
    // The menu items change the app's language but leave the pop-up's locale empty.
    EXPECT_EQ(state->locale, "");  // the items leave the pop-up's language alone
  }
  on_event(t.app, "lang-en");
  EXPECT_FALSE(update::persian(t.app));
  EXPECT_EQ(t.frontend->events()[1].second, Json("lang:en"));

  // The command keeps the locale even when the menu cannot be built.
  const auto& table = command_table();
  // The menu_language command is looked up by name in the command table.
  auto language = std::find_if(table.begin(), table.end(), [](auto& d) { return d.name == "menu_language"; });
  ASSERT_NE(language, table.end());
  auto answer = language->run(t.app, core::Args(Json{{"locale", "fa"}}, "menu_language"));
  // Without a display the command reports failure, but it has already set Persian and stored the
  // locale.
  EXPECT_FALSE(answer.is_ok());
  EXPECT_TRUE(update::persian(t.app));
  std::lock_guard lock(state->mutex);
  EXPECT_EQ(state->locale, "fa");
}

}  // namespace
}  // namespace lorvane::menu
