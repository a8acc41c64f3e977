#include "shell/page_text.h"

#include <glib.h>

#include "core/page_thread.h"

namespace lorvane::shell {

namespace {

gboolean run_function(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void delete_function(gpointer data) { delete static_cast<std::function<void()>*>(data); }

void check_size(const std::string& text, const char* what) {
  if (text.size() >= kLargeText) core::forbid_on_page_thread(what, "a large value");
}

}  // namespace

std::string json_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string answer_text(const core::Answer& answer) {
  // Written straight from the value, or around its text: no copy of it into
  // an envelope.
  std::string text;
  if (!answer.is_ok()) {
    text = "{\"ok\":false,\"error\":";
    append_json_string(text, answer.error());
  } else if (const auto& value = answer.text()) {
    text.reserve(value->size() + 32);
    text = "{\"ok\":true,\"value\":";
    text += *value;
  } else {
    text = "{\"ok\":true,\"value\":" + json_text(answer.value());
  }
  text += '}';
  check_size(text, "shell::answer_text");
  return text;
}

std::string event_script(std::string_view event, const Json& payload) {
  return event_script_text(event, json_text(payload));
}

std::string event_script_text(std::string_view event, std::string_view payload) {
  std::string text;
  text.reserve(payload.size() + payload.size() / 4 + event.size() + 64);
  text = "window.__lorvane&&window.__lorvane.eventText(";
  append_json_string(text, event);
  text += ',';
  append_json_string(text, payload);
  text += ')';
  check_size(text, "shell::event_script");
  return text;
}

void on_main(std::function<void()> f) {
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_function, new std::function<void()>(std::move(f)),
                             delete_function);
}

std::function<void(core::Answer)> reply_as_text(std::function<void(std::shared_ptr<std::string>)> hand) {
  return [hand = std::move(hand)](core::Answer answer) {
    auto text = std::make_shared<std::string>(answer_text(answer));
    on_main([hand, text = std::move(text)]() mutable { hand(std::move(text)); });
  };
}

}  // namespace lorvane::shell
