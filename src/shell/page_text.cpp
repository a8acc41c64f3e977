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

// JSON text with every character past ASCII written as an escape: a script
// of it is read by the web view without a conversion of its text.
std::string ascii_text(const Json& value) { return value.dump(-1, ' ', true, Json::error_handler_t::replace); }

// A script's argument that carries JSON text in the comment of an empty
// function, which the bridge reads back from the function's source: the
// page's parser only looks for the comment's end there, where it would read
// a string literal of the same text character by character, at several
// times the cost. "*/" can stand only inside a JSON string, where "*\/"
// means the same.
std::string carried(const std::string& json) {
  std::string out = "function(){/*";
  out.reserve(json.size() + 32);
  for (std::size_t i = 0; i < json.size(); ++i) {
    out += json[i];
    if (json[i] == '*' && i + 1 < json.size() && json[i + 1] == '/') out += '\\';
  }
  out += "*/}";
  return out;
}

// {"ok":true,"value":...} or {"ok":false,"error":"..."}, in ASCII or not.
std::string envelope(const core::Answer& answer, bool ascii) {
  const auto text = [ascii](const Json& value) { return ascii ? ascii_text(value) : json_text(value); };
  // Written straight from the value: no copy of it into an envelope.
  std::string out = answer.is_ok() ? "{\"ok\":true,\"value\":" + text(answer.value()) + "}"
                                   : "{\"ok\":false,\"error\":" + text(Json(answer.error())) + "}";
  check_size(out, "shell::answer_text");
  return out;
}

}  // namespace

std::string json_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string answer_text(const core::Answer& answer) { return envelope(answer, false); }

PageAnswer page_answer(std::uint64_t number, const core::Answer& answer) {
  std::string text = envelope(answer, true);
  if (text.size() < kLargeText) return {std::make_shared<std::string>(std::move(text)), nullptr};
  const std::string name = std::to_string(number);
  auto script =
      std::make_shared<std::string>("window.__lorvane&&window.__lorvane.answerText(" + name + "," + carried(text) + ")");
  return {std::make_shared<std::string>("{\"later\":" + name + "}"), std::move(script)};
}

std::string event_script(std::string_view event, const Json& payload) {
  std::string text = "window.__lorvane&&window.__lorvane.eventText(" + ascii_text(Json(std::string(event))) + "," +
                     carried(ascii_text(payload)) + ")";
  check_size(text, "shell::event_script");
  return text;
}

void on_main(std::function<void()> f) {
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_function, new std::function<void()>(std::move(f)),
                             delete_function);
}

std::function<void(core::Answer)> reply_as_text(std::uint64_t number, std::function<void(PageAnswer)> hand) {
  return [number, hand = std::move(hand)](core::Answer answer) {
    auto texts = page_answer(number, answer);
    on_main([hand, texts = std::move(texts)]() mutable { hand(std::move(texts)); });
  };
}

}  // namespace lorvane::shell
