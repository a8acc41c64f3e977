// The page's calls through a real web view with the bridge: each call's text
// is read off the main thread and the calls act in the order the page sent
// them, whatever the runtime's own workers are doing.

#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <future>
#include <latch>
#include <memory>
#include <optional>
#include <string>

#include "audio/engine.h"
#include "core/app.h"
#include "core/runtime.h"
#include "deck/commands/state.h"
#include "shell/bridge.js.h"
#include "shell/page.h"
#include "shell/webview.h"
#include "support/temp_dir.h"

namespace lorvane::shell {
namespace {

// The program's side of the bridge for a blank page of the application's own
// address, on a runtime of two workers and one blocking thread.
class PageCalls {
 public:
  PageCalls() : runtime_(std::make_shared<core::Runtime>(2, 1)), frontend_(std::make_shared<WebFrontend>(page_)) {
    app_ = std::make_shared<core::App>(core::Paths{home_ / "data", home_ / "cache", home_ / "log"}, runtime_,
                                       frontend_);
    frontend_->attach(app_);
    app_->manage(std::make_shared<deck::commands::AudioState>(audio::Engine::create(256)));
    frontend_->services_ready();

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    std::string bridge = kBridgeScript;
    bridge.replace(bridge.find("__SELFTEST__"), 12, "false");
    WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    g_signal_connect(content, "script-message-with-reply-received::lorvane",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self) -> gboolean {
                       auto* calls = static_cast<PageCalls*>(self);
                       calls->frontend_->on_message(value, reply, calls->page_.generation.load());
                       return TRUE;
                     }),
                     this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "lorvane", nullptr);
    page_.view = WEBKIT_WEB_VIEW(g_object_ref_sink(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content,
                                                                nullptr)));
    g_object_unref(content);

    bool loaded = false;
    const gulong handler = g_signal_connect(
        page_.view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer done) {
          if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(done) = true;
        }),
        &loaded);
    webkit_web_view_load_html(page_.view, "<html><body></body></html>",
                              (std::string(kPagePrefix) + "calls.html").c_str());
    run_until([&] { return loaded; });
    g_signal_handler_disconnect(page_.view, handler);
  }

  ~PageCalls() {
    g_object_unref(page_.view);
    page_.view = nullptr;
    runtime_->shutdown();
  }

  core::Runtime& runtime() { return *runtime_; }

  // Runs an async function body in the page and returns the text it resolves
  // to, running the main loop meanwhile; none if it was not done in time.
  std::optional<std::string> in_page(const std::string& body) {
    struct Result {
      bool done = false;
      std::optional<std::string> text;
    } result;
    webkit_web_view_call_async_javascript_function(
        page_.view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* res, gpointer data) {
          auto* out = static_cast<Result*>(data);
          GError* error = nullptr;
          if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), res,
                                                                                      &error)) {
            char* text = jsc_value_to_string(value);
            out->text = text;
            g_free(text);
            g_object_unref(value);
          }
          if (error) {
            out->text = std::string("script failed: ") + error->message;
            g_error_free(error);
          }
          out->done = true;
        },
        &result);
    run_until([&] { return result.done; });
    return result.text;
  }

 private:
  // Runs the main loop until `done`, or for at most 30 s: the limit only ends
  // a test that would otherwise never end.
  template <class Done>
  void run_until(Done done) {
    bool late = false;
    const guint limit = g_timeout_add_seconds(
        30,
        [](gpointer flag) -> gboolean {
          *static_cast<bool*>(flag) = true;
          return G_SOURCE_REMOVE;
        },
        &late);
    while (!done() && !late) g_main_context_iteration(nullptr, TRUE);
    if (!late) g_source_remove(limit);
  }

  test::TempDir home_;
  Page page_;
  std::shared_ptr<core::Runtime> runtime_;
  std::shared_ptr<WebFrontend> frontend_;
  std::shared_ptr<core::App> app_;
};

class Calls : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY") || !gtk_init_check(nullptr, nullptr))
      GTEST_SKIP() << "needs a display (scripts/test runs the tests under Xvfb)";
  }
};

// A long call's text takes a while to read, a short one's none: the short
// one, sent after it, still acts and answers after it. Each round sends the
// two together; the answers come in the order the calls act.
TEST_F(Calls, AShortCallSentAfterALongOneActsAfterIt) {
  PageCalls page;
  const auto order = page.in_page(R"JS(
    const order = [];
    const note = (name) => () => { order.push(name); };
    const pad = 'x'.repeat(4 * 1024 * 1024);
    for (let round = 0; round < 3; round++) {
      await Promise.all([
        window.lorvane.invoke('no_such_command', { pad }).then(note('long'), note('long')),
        window.lorvane.invoke('audio_status').then(note('short'), note('short')),
      ]);
    }
    return order.join(' ');
  )JS");
  EXPECT_EQ(order.value_or("not done in time"), "long short long short long short");
}

// Every worker of the runtime's task pool and its blocking pool is held in
// a task of its own: a call of the page is still read and answered, and a
// call that cannot be read still gets its error.
TEST_F(Calls, ACallIsAnsweredWhileEveryWorkerOfTheRuntimeIsHeld) {
  PageCalls page;
  std::latch held(3);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto hold = [&held, released] {
    held.count_down();
    released.wait();
  };
  page.runtime().spawn(hold);
  page.runtime().spawn(hold);
  page.runtime().spawn_blocking(hold);
  held.wait();

  const auto answers = page.in_page(R"JS(
    const status = await window.lorvane.invoke('audio_status');
    const refused = await window.lorvane.invoke('no_such_command').then(() => 'answered', (e) => e.message);
    return (typeof status) + ' / ' + refused;
  )JS");
  release.set_value();
  EXPECT_EQ(answers.value_or("not answered in time"), "object / no command named `no_such_command`");
}

}  // namespace
}  // namespace lorvane::shell
