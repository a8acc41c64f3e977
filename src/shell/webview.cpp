#include "shell/webview.h"

#include <filesystem>

#include <libsoup/soup.h>

#include <cstring>
#include <string_view>
#include <vector>

#include "shell/applog.h"
#include "shell/assets.h"
#include "shell/bridge.js.h"
#include "shell/dispatcher.h"
#include "deck/commands/state.h"
#include "deck/midi/midi.h"
#include "proxy/api_proxy.h"
#include "core/runtime.h"

namespace lorvane::shell {

namespace {

// Whether the machine has a GPU render node (/dev/dri/renderD*).
bool has_render_node() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
    if (entry.path().filename().string().rfind("renderD", 0) == 0) return true;
  }
  return false;
}

constexpr std::string_view kPagePrefix = "lorvane://localhost/";

gboolean run_function(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void delete_function(gpointer data) { delete static_cast<std::function<void()>*>(data); }

std::string to_js(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

GInputStream* stream_of(const void* data, size_t size) {
  GBytes* bytes = g_bytes_new(data, size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  return stream;
}

void finish_plain(WebKitURISchemeRequest* request, guint status, const std::string& text) {
  GInputStream* stream = stream_of(text.data(), text.size());
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(text.size()));
  webkit_uri_scheme_response_set_status(response, status, soup_status_get_phrase(status));
  webkit_uri_scheme_response_set_content_type(response, "text/plain");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

std::vector<std::uint8_t> read_all(GInputStream* stream) {
  std::vector<std::uint8_t> out;
  if (!stream) return out;
  std::uint8_t buffer[65536];
  for (;;) {
    gssize n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr);
    if (n <= 0) break;
    out.insert(out.end(), buffer, buffer + n);
  }
  return out;
}

}  // namespace

void on_main(std::function<void()> f) {
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_function, new std::function<void()>(std::move(f)),
                             delete_function);
}

WebFrontend::~WebFrontend() = default;

void WebFrontend::start_page(const Context& ctx) {
  csp_ = ctx.csp;
  auto app = app_.lock();
  const auto& paths = app->paths();

  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", (paths.data / "webkit").c_str(), "base-cache-directory", (paths.cache / "webkit").c_str(),
      nullptr);
  WebKitWebContext* web = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);

  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, "lorvane");
  webkit_security_manager_register_uri_scheme_as_secure(security, "lorvane-api");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "lorvane-api");
  webkit_web_context_register_uri_scheme(web, "lorvane", serve_interface, this, nullptr);
  webkit_web_context_register_uri_scheme(web, "lorvane-api", serve_api, this, nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string script = kBridgeScript;
  const std::string marker = "__SELFTEST__";
  script.replace(script.find(marker), marker.size(), selftest_mode() ? "true" : "false");
  const char* allow[] = {"lorvane://localhost/*", nullptr};
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  g_signal_connect(content, "script-message-with-reply-received::lorvane", G_CALLBACK(on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "lorvane", nullptr);

  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content, nullptr));
  // Without a graphics card's render node, the web view's compositing runs
  // on the processor through a software GL, which costs several times what
  // painting the changed parts directly costs (measured on Xvfb: two playing
  // decks take about 70 % of a core that way, 15 % without it).
  if (!has_render_node()) {
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view_),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  g_object_unref(web);
  g_object_unref(content);

  const auto& bg = ctx.window.background;
  GdkRGBA rgba{bg[0] / 255.0, bg[1] / 255.0, bg[2] / 255.0, bg[3] / 255.0};
  webkit_web_view_set_background_color(view_, &rgba);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  // Held until the window takes it.
  g_object_ref_sink(view_);

  webkit_web_view_load_uri(view_, (std::string(kPagePrefix) + ctx.window.page).c_str());
}

void WebFrontend::create_window(const Context& ctx) {
  window_ = gtk_application_window_new(gapp_);
  gtk_widget_set_name(window_, ctx.window.label.c_str());
  gtk_window_set_title(GTK_WINDOW(window_), ctx.window.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), ctx.window.width, ctx.window.height);
  GdkGeometry geometry{};
  geometry.min_width = ctx.window.min_width;
  geometry.min_height = ctx.window.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  menu_slot_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(column), menu_slot_, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(column), GTK_WIDGET(view_), TRUE, TRUE, 0);
  g_object_unref(view_);  // the window owns it from here on
  gtk_container_add(GTK_CONTAINER(window_), column);
  gtk_widget_show_all(column);
}

void WebFrontend::show_main() {
  if (!window_) return;
  gtk_widget_show(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

bool WebFrontend::own_page() const {
  const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  return uri && starts_with(uri, kPagePrefix);
}

void WebFrontend::first_call() {
  if (!before_first_call_) return;
  auto f = std::move(before_first_call_);
  before_first_call_ = nullptr;
  f();
}

void WebFrontend::run_script(std::string script) {
  if (!view_) return;
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void WebFrontend::emit(const std::string& event, const Json& payload) {
  std::string script = "window.__lorvane&&window.__lorvane.event(" + to_js(Json(event)) + "," + to_js(payload) + ")";
  on_main([this, script = std::move(script)]() mutable {
    if (own_page()) run_script(std::move(script));
  });
}

bool WebFrontend::send_channel(std::uint64_t generation, std::uint64_t id, const Json& value) {
  if (generation != generation_.load()) return false;
  std::string script = "window.__lorvane&&window.__lorvane.channel(" + std::to_string(id) + "," + to_js(value) + ")";
  on_main([this, generation, script = std::move(script)]() mutable {
    if (generation == generation_.load() && own_page()) run_script(std::move(script));
  });
  return true;
}

void WebFrontend::exit(int code) {
  exit_code_.store(code);
  on_main([this] {
    if (gapp_) g_application_quit(G_APPLICATION(gapp_));
  });
}

std::string WebFrontend::open_url(const std::string& url) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return {};
  std::string text = error && error->message ? error->message : "the link could not be opened";
  if (error) g_error_free(error);
  return text;
}

// Answers the page's command calls. Every message gets exactly one answer,
// as JSON text: {"ok":true,"value":...} or {"ok":false,"error":"..."}.
gboolean WebFrontend::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                 gpointer data) {
  auto* self = static_cast<WebFrontend*>(data);
  JSCContext* js = jsc_value_get_context(value);
  auto answer_with = [](JSCContext* js, WebKitScriptMessageReply* reply, const std::string& text) {
    JSCValue* result = jsc_value_new_string(js, text.c_str());
    webkit_script_message_reply_return_value(reply, result);
    g_object_unref(result);
  };
  auto fail_now = [&](const std::string& error) {
    answer_with(js, reply, to_js(Json{{"ok", false}, {"error", error}}));
    return TRUE;
  };

  auto app = self->app_.lock();
  if (!app || !self->own_page()) return fail_now("the bridge answers only the application's own page");
  if (!jsc_value_is_string(value)) return fail_now("a call must be sent as JSON text");

  char* raw = jsc_value_to_string(value);
  Json message = Json::parse(raw ? raw : "", nullptr, false);
  g_free(raw);
  if (message.is_discarded() || !message.is_object() || !message.contains("cmd") || !message["cmd"].is_string())
    return fail_now("a call must be a JSON object with a command name");
  const std::string name = message["cmd"].get<std::string>();
  Json args = message.contains("args") ? std::move(message["args"]) : Json::object();
  if (!args.is_object()) return fail_now("the arguments of `" + name + "` must be a JSON object");

  self->first_call();
  const std::uint64_t generation = self->generation_.load();
  webkit_script_message_reply_ref(reply);
  g_object_ref(js);
  auto finish = [self, generation, reply, js, answer_with](Answer answer) {
    on_main([=, answer = std::move(answer)] {
      // An answer for a page that has been replaced since is dropped.
      if (generation == self->generation_.load()) {
        Json out = answer.is_ok() ? Json{{"ok", true}, {"value", answer.value()}}
                                  : Json{{"ok", false}, {"error", answer.error()}};
        answer_with(js, reply, to_js(out));
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  };
  if (!dispatch(app, name, std::move(args), generation, finish)) finish(Answer::fail(unknown_command(name)));
  return TRUE;
}

// Serves the embedded interface files at lorvane://localhost/.
void WebFrontend::serve_interface(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<WebFrontend*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!uri || !starts_with(uri, kPagePrefix)) return finish_plain(request, 404, "not found");
  const char* path = webkit_uri_scheme_request_get_path(request);
  char* unescaped = g_uri_unescape_string(path ? path : "/", nullptr);
  std::string file = unescaped ? unescaped : "/";
  g_free(unescaped);
  const auto* asset = assets::find(file);
  if (!asset) return finish_plain(request, 404, "not found");
  auto body = assets::contents(*asset);
  if (!body) return finish_plain(request, 500, "damaged interface file");

  GInputStream* stream = stream_of(body->data(), body->size());
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body->size()));
  const std::string mime(asset->mime);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  if (mime == "text/html") soup_message_headers_append(headers, "Content-Security-Policy", self->csp_.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// Hands every lorvane-api request to the API server as one task, and its
// whole answer back to the web view unchanged.
void WebFrontend::serve_api(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<WebFrontend*>(data);
  auto app = self->app_.lock();
  if (!app) return finish_plain(request, 503, "the application is stopping");
  self->first_call();

  api_proxy::Request req;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  req.method = method ? method : "GET";
  req.uri = webkit_uri_scheme_request_get_uri(request);
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    soup_message_headers_foreach(
        headers,
        [](const char* name, const char* value, gpointer out) {
          static_cast<decltype(req.headers)*>(out)->emplace_back(name, value);
        },
        &req.headers);
  }
  if (GInputStream* body = webkit_uri_scheme_request_get_http_body(request)) {
    req.body = read_all(body);
    g_object_unref(body);
  }

  g_object_ref(request);
  // On the blocking pool: an answer may wait on the service or the song cache
  // for long, and must not hold a task thread that commands need meanwhile.
  app->runtime().spawn_blocking([app, request, req = std::move(req)] {
    auto response = std::make_shared<api_proxy::Response>(api_proxy::handle(app, req));
    on_main([request, response] {
      GInputStream* stream = stream_of(response->body.data(), response->body.size());
      WebKitURISchemeResponse* out =
          webkit_uri_scheme_response_new(stream, static_cast<gint64>(response->body.size()));
      webkit_uri_scheme_response_set_status(out, response->status, soup_status_get_phrase(response->status));
      SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      for (const auto& [name, value] : response->headers) {
        soup_message_headers_append(headers, name.c_str(), value.c_str());
        if (g_ascii_strcasecmp(name.c_str(), "content-type") == 0)
          webkit_uri_scheme_response_set_content_type(out, value.c_str());
      }
      webkit_uri_scheme_response_set_http_headers(out, headers);
      webkit_uri_scheme_request_finish_with_response(request, out);
      g_object_unref(out);
      g_object_unref(stream);
      g_object_unref(request);
    });
  });
}

// Only the application's own page may be shown; an https link opens in the
// system browser instead, and anything else is refused.
gboolean WebFrontend::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                       gpointer data) {
  auto* self = static_cast<WebFrontend*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string target = uri ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && starts_with(target, kPagePrefix)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  if (starts_with(target, "https://")) {
    std::string error = self->open_url(target);
    if (!error.empty()) std::fprintf(stderr, "[shell] open %s: %s\n", target.c_str(), error.c_str());
  }
  return TRUE;
}

// Every start of a page load returns deck control and MIDI input to their
// initial state, and ends the channels and answers of the previous page.
void WebFrontend::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<WebFrontend*>(data);
  if (event != WEBKIT_LOAD_STARTED) return;
  self->generation_.fetch_add(1);
  auto app = self->app_.lock();
  if (!app) return;
  if (auto audio = app->state<commands::AudioState>()) commands::release(*audio);
  if (auto midi = app->state<midi::MidiState>()) midi->release();
}

// The close button hides the window; the program keeps running.
gboolean WebFrontend::on_delete(GtkWidget* window, GdkEvent*, gpointer) {
  gtk_widget_hide(window);
  return TRUE;
}

}  // namespace lorvane::shell
