#include "shell/webview.h"

#include <gio/gunixinputstream.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/applog.h"
#include "shell/dispatcher.h"
#include "shell/page_text.h"
#include "shell/scheme_reply.h"
#include "deck/commands/state.h"
#include "deck/midi/midi.h"
#include "proxy/api_proxy/api_proxy.h"
#include "proxy/http/head.h"
#include "core/runtime.h"

namespace lorvane::shell {

WebFrontend::~WebFrontend() {
  for (auto& answer : after_list_) answer(false);
  for (auto* request : waiting_requests_) g_object_unref(request);
  if (channel_timer_) g_source_remove(channel_timer_);
  if (downloads_timer_) g_source_remove(downloads_timer_);
}

void WebFrontend::run_script(const std::string& script) {
  if (!page_.view) return;
  webkit_web_view_evaluate_javascript(page_.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void WebFrontend::let_go(std::shared_ptr<std::string> text) {
  if (!text || text->size() < kLargeText) return;
  if (auto app = app_.lock()) app->runtime().spawn_blocking([text = std::move(text)]() mutable { text.reset(); });
}

void WebFrontend::emit(const std::string& event, const Json& payload) {
  // The text is made here, on the thread that has the payload.
  hand_event(event, std::make_shared<std::string>(event_script(event, payload)));
}

void WebFrontend::emit_text(const std::string& event, std::shared_ptr<const std::string> payload) {
  hand_event(event, std::make_shared<std::string>(event_script_text(event, *payload)));
}

void WebFrontend::hand_event(const std::string& event, std::shared_ptr<std::string> script) {
  const bool downloads = event == "downloads";
  on_main([this, downloads, script = std::move(script)]() mutable {
    if (!own_page()) return let_go(std::move(script));
    send_channels();
    if (downloads) {
      // The page ends with the newest list: one it has not begun to read,
      // or that waits while the page rests after a long one, is replaced by
      // a newer one.
      auto offered = downloads_.offer(std::move(script), NewestOnly::Clock::now());
      let_go(std::move(offered.dropped));
      send_downloads(std::move(offered.send));
      return rest_downloads();
    }
    run_script(*script);
    let_go(std::move(script));
  });
}

void WebFrontend::send_downloads(std::shared_ptr<std::string> script) {
  if (script) send_list(std::move(script));
  // The answers that waited for the kept list follow it.
  if (!downloads_.followers_go()) return;
  auto answers = std::exchange(after_list_, {});
  for (auto& answer : answers) answer(true);
}

void WebFrontend::send_list(std::shared_ptr<std::string> script) {
  if (!page_.view || !own_page()) {
    let_go(std::move(script));
    // Nothing for the page to read: the next list may go.
    if (auto next = downloads_.taken(downloads_.epoch(), NewestOnly::Clock::now())) send_list(std::move(next));
    return;
  }
  struct Sent {
    std::weak_ptr<WebFrontend> frontend;
    std::uint64_t epoch;
  };
  webkit_web_view_evaluate_javascript(
      page_.view, script->c_str(), static_cast<gssize>(script->size()), nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Sent> sent(static_cast<Sent*>(data));
        GError* error = nullptr;
        if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error))
          g_object_unref(value);
        if (error) g_error_free(error);
        if (auto frontend = sent->frontend.lock()) {
          frontend->send_downloads(frontend->downloads_.taken(sent->epoch, NewestOnly::Clock::now()));
          frontend->rest_downloads();
        }
      },
      new Sent{weak_from_this(), downloads_.epoch()});
  let_go(std::move(script));
}

void WebFrontend::rest_downloads() {
  const auto until = downloads_.resting();
  if (!until || downloads_timer_) return;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - NewestOnly::Clock::now());
  downloads_timer_ = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(std::max<std::int64_t>(left.count(), 0)),
      [](gpointer data) -> gboolean {
        if (auto frontend = static_cast<std::weak_ptr<WebFrontend>*>(data)->lock()) {
          frontend->downloads_timer_ = 0;
          frontend->send_downloads(frontend->downloads_.rested(NewestOnly::Clock::now()));
          frontend->rest_downloads();
        }
        return G_SOURCE_REMOVE;
      },
      new std::weak_ptr<WebFrontend>(weak_from_this()),
      [](gpointer data) { delete static_cast<std::weak_ptr<WebFrontend>*>(data); });
}

bool WebFrontend::send_channel(std::uint64_t generation, std::uint64_t id, const Json& value) {
  if (generation != page_.generation.load()) return false;
  on_main([this, generation, id, text = json_text(value)] {
    if (generation != page_.generation.load() || !own_page()) return;
    if (!channels_.add(generation, id, text) || channel_timer_) return;
    channel_timer_ = g_timeout_add_full(
        G_PRIORITY_DEFAULT, kChannelBatchMs,
        [](gpointer data) -> gboolean {
          if (auto frontend = static_cast<std::weak_ptr<WebFrontend>*>(data)->lock()) {
            frontend->channel_timer_ = 0;
            frontend->send_channels();
          }
          return G_SOURCE_REMOVE;
        },
        new std::weak_ptr<WebFrontend>(weak_from_this()),
        [](gpointer data) { delete static_cast<std::weak_ptr<WebFrontend>*>(data); });
  });
  return true;
}

void WebFrontend::send_channels() {
  if (channel_timer_) {
    g_source_remove(channel_timer_);
    channel_timer_ = 0;
  }
  const std::string script = channels_.take(page_.generation.load());
  if (!script.empty() && own_page()) run_script(script);
}

void WebFrontend::exit(int code) {
  exit_code_.store(code);
  on_main([this] {
    if (page_.application) g_application_quit(G_APPLICATION(page_.application));
  });
}

std::string WebFrontend::open_url(const std::string& url) { return open_with_system(url); }

namespace {

void answer_with(JSCContext* js, WebKitScriptMessageReply* reply, const std::string& text) {
  JSCValue* result = jsc_value_new_string(js, text.c_str());
  webkit_script_message_reply_return_value(reply, result);
  g_object_unref(result);
}

// The commands whose answers come after the "downloads" event of the change
// they made: an answer of theirs lets no list kept back stay behind it.
bool follows_downloads_event(std::string_view name) {
  return name.starts_with("downloads_") || name == "storage_clear";
}

}  // namespace

Reply WebFrontend::answer_later(std::uint64_t generation, WebKitScriptMessageReply* reply, JSCContext* js,
                                bool after_downloads) {
  webkit_script_message_reply_ref(reply);
  g_object_ref(js);
  return reply_as_text(++answers_, [this, generation, reply, js, after_downloads](PageAnswer texts) {
    auto answer = [this, generation, reply, js, texts = std::move(texts)](bool give) mutable {
      // An answer for a page that has been replaced since is dropped.
      if (give && generation == page_.generation.load()) {
        send_channels();
        // A large answer's text goes first, then the reply that names it.
        if (texts.script) run_script(*texts.script);
        answer_with(js, reply, *texts.reply);
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
      let_go(std::move(texts.script));
      let_go(std::move(texts.reply));
    };
    if (after_downloads && generation == page_.generation.load()) {
      // The list of the change goes first, or the answer waits with it while
      // the page still reads the one before.
      auto follow = downloads_.follow(NewestOnly::Clock::now());
      if (follow.wait) return after_list_.push_back(std::move(answer));
      send_downloads(std::move(follow.send));
    }
    answer(true);
  });
}

// Answers the page's command calls. Every message gets exactly one answer,
// as JSON text: {"ok":true,"value":...} or {"ok":false,"error":"..."}.
void WebFrontend::on_message(JSCValue* value, WebKitScriptMessageReply* reply, std::uint64_t generation) {
  JSCContext* js = jsc_value_get_context(value);
  auto app = app_.lock();
  if (!app || !own_page())
    return answer_with(js, reply, answer_text(Answer::fail("the bridge answers only the application's own page")));
  if (!jsc_value_is_string(value)) return answer_with(js, reply, answer_text(Answer::fail("a call must be sent as JSON text")));

  // The text is read on the runtime's quick lane, never behind a service's
  // long tasks; the call then waits for its turn here. It comes back through
  // the main loop in line with the events and answers handed before it, so
  // that none of them reaches the page after an answer made later.
  std::shared_ptr<char> raw(jsc_value_to_string(value), g_free);
  const std::uint64_t number = calls_.arrive();
  webkit_script_message_reply_ref(reply);
  g_object_ref(js);
  auto self = weak_from_this();
  app->runtime().spawn_quick([self, number, generation, reply, js, raw = std::move(raw)]() mutable {
    const std::string_view text = raw ? std::string_view(raw.get()) : std::string_view();
    const bool large = text.size() >= kLargeText;
    auto call = std::make_shared<Result<Call>>(read_call(text));
    raw.reset();
    on_main([self, number, generation, reply, js, large, call] {
      auto frontend = self.lock();
      if (!frontend) {
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
        return;
      }
      // A call that cannot be read is answered in its turn, services or not.
      frontend->calls_.put(number, {call->ok(), [f = frontend.get(), generation, reply, js, large, call] {
        const bool after_downloads = call->ok() && follows_downloads_event((*call)->name);
        Reply finish = f->answer_later(generation, reply, js, after_downloads);
        // The answer holds the call's own references from here.
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
        if (!call->ok()) return finish(Answer::fail(call->error()));
        auto app = f->app_.lock();
        if (!app) return finish(Answer::fail("the bridge answers only the application's own page"));
        const std::string name = std::move((*call)->name);
        Json args = std::move((*call)->args);
        if (!dispatch(app, name, std::move(args), generation, finish, large)) finish(Answer::fail(unknown_command(name)));
      }});
    });
  });
}

void WebFrontend::services_ready() {
  if (calls_.services()) return;
  calls_.services_ready();
  auto requests = std::move(waiting_requests_);
  waiting_requests_.clear();
  for (auto* request : requests) {
    serve_api(request);
    g_object_unref(request);
  }
}

namespace {

// An answer handed to the web view: its body stays in the answer's own
// buffer, which the stream owns; nothing is copied.
struct SchemeAnswer {
  std::uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  gint64 length = 0;
  std::shared_ptr<GInputStream> stream;  // released with the answer, sent or not
};

SchemeAnswer scheme_answer(proxy::api_proxy::Response response) {
  if (response.stream) {
    // A long answer still arriving: the page reads it from the pipe as it
    // comes, announced at the service's length when it gave one.
    gint64 length = -1;
    for (const auto& [name, value] : response.headers) {
      if (g_ascii_strcasecmp(name.c_str(), "content-length") == 0) {
        if (auto parsed = proxy::http::parse_content_length(value)) length = static_cast<gint64>(*parsed);
      }
    }
    return SchemeAnswer{response.status, std::move(response.headers), length,
                        std::shared_ptr<GInputStream>(g_unix_input_stream_new(response.stream->release(), TRUE),
                                                      [](GInputStream* s) { g_object_unref(s); })};
  }
  auto* body = new std::vector<std::uint8_t>(std::move(response.body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); }, body);
  SchemeAnswer out{response.status, std::move(response.headers), static_cast<gint64>(g_bytes_get_size(bytes)),
                   std::shared_ptr<GInputStream>(g_memory_input_stream_new_from_bytes(bytes),
                                                 [](GInputStream* s) { g_object_unref(s); })};
  g_bytes_unref(bytes);
  return out;
}

void finish_with(WebKitURISchemeRequest* request, const SchemeAnswer& answer) {
  WebKitURISchemeResponse* out = webkit_uri_scheme_response_new(answer.stream.get(), answer.length);
  webkit_uri_scheme_response_set_status(out, answer.status, soup_status_get_phrase(answer.status));
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
    if (g_ascii_strcasecmp(name.c_str(), "content-type") == 0)
      webkit_uri_scheme_response_set_content_type(out, value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(out, headers);
  webkit_uri_scheme_request_finish_with_response(request, out);
  g_object_unref(out);
}

}  // namespace

// Hands every lorvane-api request to the API server, and its answer back to
// the web view unchanged. A request's body is read by the main loop as it
// arrives; requests that wait never wait here, nor on the runtime's blocking
// pool that deck loading needs: the disk on the request threads, the service
// and the song cache as transfers of the service client. A long answer comes
// as a stream while it arrives.
void WebFrontend::serve_api(WebKitURISchemeRequest* request) {
  auto* self = this;
  auto app = self->app_.lock();
  if (!app) return finish_plain(request, 503, "the application is stopping");
  if (!calls_.services()) {
    // Served once start-up has made the services; the main thread goes on.
    g_object_ref(request);
    waiting_requests_.push_back(request);
    return;
  }

  proxy::api_proxy::Request req;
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
  g_object_ref(request);
  auto send = [app, request](proxy::api_proxy::Request req) {
    proxy::api_proxy::serve(app, std::move(req), [request](proxy::api_proxy::Response response) {
      auto answer = std::make_shared<SchemeAnswer>(scheme_answer(std::move(response)));
      on_main([request, answer] {
        finish_with(request, *answer);
        g_object_unref(request);
      });
    });
  };
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (!stream) return send(std::move(req));

  // The body is read by the main loop as it arrives, never waited for here.
  struct Reading {
    std::function<void(proxy::api_proxy::Request)> send;
    proxy::api_proxy::Request request;
  };
  auto* reading = new Reading{std::move(send), std::move(req)};
  GOutputStream* memory = g_memory_output_stream_new_resizable();
  g_output_stream_splice_async(
      memory, stream,
      static_cast<GOutputStreamSpliceFlags>(G_OUTPUT_STREAM_SPLICE_CLOSE_SOURCE | G_OUTPUT_STREAM_SPLICE_CLOSE_TARGET),
      G_PRIORITY_DEFAULT, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Reading> reading(static_cast<Reading*>(data));
        auto* out = G_OUTPUT_STREAM(source);
        // A body that breaks off goes on with what arrived, as before.
        g_output_stream_splice_finish(out, result, nullptr);
        auto* memory = G_MEMORY_OUTPUT_STREAM(out);
        const auto* bytes = static_cast<const std::uint8_t*>(g_memory_output_stream_get_data(memory));
        const gsize size = g_memory_output_stream_get_data_size(memory);
        if (bytes && size > 0) reading->request.body.assign(bytes, bytes + size);
        g_object_unref(out);
        reading->send(std::move(reading->request));
      },
      reading);
  g_object_unref(stream);
}

// Every start of a page load returns deck control and MIDI input to their
// initial state, and ends the channels and answers of the previous page.
void WebFrontend::load_started() {
  // The lists sent to the page before are not waited for.
  send_downloads(downloads_.new_page(NewestOnly::Clock::now()));
  // After the calls of the page before, in order with them.
  calls_.put(calls_.arrive(), {false, [this] {
    auto app = app_.lock();
    if (!app) return;
    if (auto audio = app->state<deck::commands::AudioState>()) deck::commands::release(*audio);
    // Closing inputs waits on the MIDI system: done on MIDI's command thread,
    // in order with the commands of the page before and after.
    if (auto midi = app->state<deck::midi::MidiState>()) midi->queue_release();
  }});
}

}  // namespace lorvane::shell
