#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "shell/context.h"
#include "core/app.h"

namespace lorvane::shell {

using core::App;
using core::AppHandle;
using core::Frontend;

// Runs f on the main thread: at once when called there, else from the main loop.
void on_main(std::function<void()> f);

// The window "main" with the web view that shows the interface, the bridge of
// the page's API, the lorvane and lorvane-api URI schemes and the hooks of the
// window and of page loads.
class WebFrontend : public Frontend {
 public:
  WebFrontend() = default;
  ~WebFrontend() override;

  void attach(const std::shared_ptr<App>& app) { app_ = app; }
  void set_application(GtkApplication* gapp) { gapp_ = gapp; }

  // Creates the web view and starts loading the page: the view's own
  // processes start while the application registers and sets up. Needs the
  // display open; the application need not be registered yet.
  void start_page(const Context& ctx);
  // Creates the window (hidden) around the web view of start_page, once the
  // application has started.
  void create_window(const Context& ctx);
  // Runs once on the main thread before the page's first command or API
  // request is handled: what start-up still makes in the background is
  // waited for there.
  void before_first_call(std::function<void()> f) { before_first_call_ = std::move(f); }
  // Shows the window "main" and gives it focus; nothing when it does not exist.
  void show_main();
  int exit_code() const { return exit_code_.load(); }

  // For the menu (main thread): the window, the box above the web view that
  // holds the menu bar, the web view, its zoom and its editing commands.
  GtkWindow* main_window() const { return window_ ? GTK_WINDOW(window_) : nullptr; }
  GtkContainer* menu_slot() const { return menu_slot_ ? GTK_CONTAINER(menu_slot_) : nullptr; }
  GtkWidget* view_widget() const { return view_ ? GTK_WIDGET(view_) : nullptr; }
  void set_zoom(double factor) {
    if (view_) webkit_web_view_set_zoom_level(view_, factor);
  }
  void edit(const std::string& command) {
    if (view_) webkit_web_view_execute_editing_command(view_, command.c_str());
  }

  void emit(const std::string& event, const Json& payload) override;
  bool send_channel(std::uint64_t generation, std::uint64_t id, const Json& value) override;
  std::uint64_t generation() const override { return generation_.load(); }
  void exit(int code) override;
  std::string open_url(const std::string& url) override;

 private:
  static void serve_interface(WebKitURISchemeRequest* request, gpointer self);
  static void serve_api(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean on_delete(GtkWidget* window, GdkEvent*, gpointer self);

  bool own_page() const;
  void first_call();
  void run_script(std::string script);

  std::weak_ptr<App> app_;
  GtkApplication* gapp_ = nullptr;
  GtkWidget* window_ = nullptr;
  GtkWidget* menu_slot_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::string csp_;
  std::function<void()> before_first_call_;
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<int> exit_code_{0};
};

}  // namespace lorvane::shell
