#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "core/app.h"
#include "shell/page.h"

namespace lorvane::shell {

using core::App;
using core::AppHandle;
using core::Frontend;

// Runs f on the main thread: at once when called there, else from the main loop.
void on_main(std::function<void()> f);

// The program's side of the window "main" and its web view (both owned by the
// launcher, see page.h): the bridge of the page's API, the lorvane-api
// requests, events and channels to the page, and the page-load hook.
class WebFrontend : public Frontend {
 public:
  explicit WebFrontend(Page& page) : page_(page) {}
  ~WebFrontend() override;

  void attach(const std::shared_ptr<App>& app) { app_ = app; }

  // Runs once on the main thread before the page's first command or API
  // request is handled: what start-up still makes in the background is
  // waited for there.
  void before_first_call(std::function<void()> f) { before_first_call_ = std::move(f); }
  int exit_code() const { return exit_code_.load(); }

  // For the menu (main thread): the window, the box above the web view that
  // holds the menu bar, the web view, its zoom, its editing commands and
  // whether it has the keyboard in editable text.
  GtkWindow* main_window() const { return page_.window; }
  GtkContainer* menu_slot() const { return page_.menu_slot; }
  GtkWidget* view_widget() const { return page_.view ? GTK_WIDGET(page_.view) : nullptr; }
  void set_zoom(double factor) {
    if (page_.view) webkit_web_view_set_zoom_level(page_.view, factor);
  }
  void edit(const std::string& command) {
    if (page_.view) webkit_web_view_execute_editing_command(page_.view, command.c_str());
  }
  // Whether the keyboard is in editable text of the page (a text field, an
  // editable element): pasting is possible exactly there.
  bool typing() const {
    return page_.view && gtk_widget_has_focus(GTK_WIDGET(page_.view)) &&
           webkit_editor_state_is_paste_available(webkit_web_view_get_editor_state(page_.view));
  }

  // Main thread: a call of the page sent during page load `generation`, a
  // lorvane-api request, the start of a page load.
  void on_message(JSCValue* value, WebKitScriptMessageReply* reply, std::uint64_t generation);
  void serve_api(WebKitURISchemeRequest* request);
  void load_started();

  void emit(const std::string& event, const Json& payload) override;
  bool send_channel(std::uint64_t generation, std::uint64_t id, const Json& value) override;
  std::uint64_t generation() const override { return page_.generation.load(); }
  void exit(int code) override;
  std::string open_url(const std::string& url) override;

 private:
  bool own_page() const { return shows_own_page(page_.view); }
  void first_call();
  void run_script(std::string script);

  Page& page_;
  std::weak_ptr<App> app_;
  std::function<void()> before_first_call_;
  std::atomic<int> exit_code_{0};
};

}  // namespace lorvane::shell
