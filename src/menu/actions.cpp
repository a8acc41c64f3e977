// What a chosen menu item does.

#include <algorithm>
#include <array>
#include <string_view>

#include "core/runtime.h"
#include "menu/labels.h"
#include "menu/menu.h"
#include "menu/update/update.h"

#ifndef LORVANE_WEBSITE_TEXT
#define LORVANE_WEBSITE_TEXT "https://lorvane.app"
#endif
#ifndef LORVANE_SUPPORT_EMAIL_TEXT
#define LORVANE_SUPPORT_EMAIL_TEXT "support@lorvane.app"
#endif

namespace lorvane::menu {

namespace {

// The items whose handling belongs to the page.
constexpr std::array<std::string_view, 18> kForwarded = {
    "settings", "log-out", "search",  "downloads",     "dj",            "add-folder", "back",      "forward",     "play",
    "next",     "previous", "seek-forward", "seek-backward", "shuffle", "repeat",     "volume-up", "volume-down", "mute",
};

void switch_language(const AppHandle& app, const std::string& code) {
  update::set_persian(app, code == "fa");
  app->emit("menu", Json("lang:" + code));
  // The pop-up keeps the language that menu_language set.
  if (auto built = build(app, code)) (void)install(app, *built);
}

}  // namespace

const std::string& website_address() {
  static const std::string address = LORVANE_WEBSITE_TEXT;
  return address;
}

const std::string& support_address() {
  static const std::string address = std::string("mailto:") + LORVANE_SUPPORT_EMAIL_TEXT;
  return address;
}

void on_event(const AppHandle& app, const std::string& id) {
  if (id == "zoom-in") return zoom(app, 0.1);
  if (id == "zoom-out") return zoom(app, -0.1);
  if (id == "zoom-reset") return zoom(app, std::nullopt);
  if (id == "website") return open(app, website_address());
  if (id == "support") return open(app, support_address());
  if (id == "lang-en" || id == "lang-fa") return switch_language(app, id.substr(id.size() - 2));
  if (id == "check-updates") {
    (void)update::check(app, true);  // refused while a flow runs
    return;
  }
  if (std::find(kForwarded.begin(), kForwarded.end(), id) != kForwarded.end()) app->emit("menu", Json(id));
}

std::shared_ptr<State> state_of(const AppHandle& app) {
  if (auto state = app->state<State>()) return state;
  app->manage(std::make_shared<State>());
  return app->state<State>();  // the first one registered
}

void zoom(const AppHandle& app, std::optional<double> step) {
  auto state = state_of(app);
  // Held until the web view was told, so that steps apply in order.
  std::lock_guard lock(state->mutex);
  state->zoom = step ? std::min(2.0, std::max(0.5, state->zoom + *step)) : 1.0;
  auto surface = app->state<Surface>();
  if (!surface || !surface->window || !surface->window()) return;
  if (surface->zoom) surface->zoom(state->zoom);
}

void open(const AppHandle& app, const std::string& address) {
  // The system's opener reads its settings and starts a program: never on
  // the page's thread.
  app->runtime().spawn_blocking([app, address] { (void)app->frontend().open_url(address); });
}

void menu_action(const AppHandle& app, const std::string& id) { on_event(app, id); }

}  // namespace lorvane::menu
