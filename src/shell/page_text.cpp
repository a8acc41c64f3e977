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
  // Written straight from the value: no copy of it into an envelope.
  std::string text = answer.is_ok() ? "{\"ok\":true,\"value\":" + json_text(answer.value()) + "}"
                                    : "{\"ok\":false,\"error\":" + json_text(Json(answer.error())) + "}";
  check_size(text, "shell::answer_text");
  return text;
}

std::string event_script(std::string_view event, const Json& payload) {
  std::string text = "window.__lorvane&&window.__lorvane.eventText(" + json_text(Json(std::string(event))) + "," +
                     json_text(Json(json_text(payload))) + ")";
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
