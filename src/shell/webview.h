#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/app.h"
#include "shell/call_order.h"
#include "shell/dispatcher.h"
#include "shell/page.h"
#include "shell/page_text.h"

namespace lorvane::shell {

using core::App;
using core::AppHandle;
using core::Frontend;

// The program's side of the window "main" and its web view (both owned by the
// launcher, see page.h): the bridge of the page's API, the lorvane-api
// requests, events and channels to the page, and the page-load hook.
//
// Threads: emit, emit_text, send_channel, generation and exit from any thread
// but the render path (what reaches the page is handed to the main thread);
// open_url waits for the system's handler on the calling thread, a worker's.
// Everything else, the window's widgets included, on the main thread only.
class WebFrontend : public Frontend, public std::enable_shared_from_this<WebFrontend> {
 public:
  explicit WebFrontend(Page& page) : page_(page) {}
  ~WebFrontend() override;

  void attach(const std::shared_ptr<App>& app) { app_ = app; }

  // Main thread: what start-up makes in the background (the services the
  // commands and API requests need) is there. The calls and requests that
  // came before go on now, the calls in the order the page sent them; until
  // then they wait, never the main thread.
  void services_ready();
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
  // lorvane-api request, the start of a page load. A call's text is read on
  // the runtime's quick lane; the calls then go on in the order they came,
  // each where the command table says. A page load's start takes its place
  // among them.
  void on_message(JSCValue* value, WebKitScriptMessageReply* reply, std::uint64_t generation);
  void serve_api(WebKitURISchemeRequest* request);
  void load_started();

  void emit(const std::string& event, const Json& payload) override;
  void emit_text(const std::string& event, std::shared_ptr<const std::string> payload) override;
  bool send_channel(std::uint64_t generation, std::uint64_t id, const Json& value) override;
  std::uint64_t generation() const override { return page_.generation.load(); }
  void exit(int code) override;
  std::string open_url(const std::string& url) override;

 private:
  bool own_page() const { return shows_own_page(page_.view); }
  void run_script(const std::string& script);
  // Answers on the main thread with text made on the answering thread.
  Reply answer_later(std::uint64_t generation, WebKitScriptMessageReply* reply, JSCContext* js, bool after_downloads);
  // Main thread: sends a "downloads" event counted by downloads_ (send_list),
  // or lets it go when there is no page of ours to send it to; then the
  // answers that waited for the kept list go, once none is kept.
  void send_downloads(std::shared_ptr<std::string> script);
  void send_list(std::shared_ptr<std::string> script);
  // Main thread: arranges for the kept "downloads" event to go when the
  // page's rest after the last one ends.
  void rest_downloads();
  // Main thread: sends the channel messages held back, in one script, in the
  // order they came. Each event and answer sends them first, so that the
  // page reads everything in the order the program sent it.
  void send_channels();
  // Frees a large text on the runtime's blocking pool, a small one here.
  void let_go(std::shared_ptr<std::string> text);
  // Any thread: hands an event's finished script to the main thread.
  void hand_event(const std::string& event, std::shared_ptr<std::string> script);

  Page& page_;
  std::weak_ptr<App> app_;
  std::atomic<int> exit_code_{0};

  // Main thread only.
  CallOrder calls_;
  std::uint64_t answers_ = 0;  // the number of the latest call answered later
  std::vector<WebKitURISchemeRequest*> waiting_requests_;
  NewestOnly downloads_;
  guint downloads_timer_ = 0;
  // Answers that come after the kept list, waiting while the page still
  // reads the one sent before, in the order they came. Each is called once:
  // with true it answers (if its page is still there), with false it only
  // lets its reply go.
  std::vector<std::function<void(bool)>> after_list_;
  // Channel messages go to the page together, at most kChannelBatchMs after
  // the first of them: about three meter reports a script, which the page
  // draws at most every 100 ms anyway.
  static constexpr guint kChannelBatchMs = 100;
  ChannelBatch channels_;
  guint channel_timer_ = 0;
};

}  // namespace lorvane::shell
