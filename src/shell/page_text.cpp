#include "shell/page_text.h"

#include <glib.h>

#include "core/page_thread.h"
#include "core/text.h"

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

// JSON text (UTF-8, as json_text writes it) with every character past ASCII
// (and DEL) written as an escape: a script of it is read by the web view without a
// conversion of its text. Such characters stand only inside strings, where
// the escape means the same.
std::string ascii_of(std::string_view json) {
  std::size_t i = 0;
  while (i < json.size() && static_cast<unsigned char>(json[i]) < 0x7F) ++i;
  if (i == json.size()) return std::string(json);
  std::string out;
  out.reserve(json.size() + json.size() / 4);
  out.append(json.substr(0, i));
  const auto escape = [&out](unsigned unit) {
    static constexpr char kHex[] = "0123456789abcdef";
    const char text[6] = {'\\', 'u', kHex[(unit >> 12) & 15], kHex[(unit >> 8) & 15], kHex[(unit >> 4) & 15], kHex[unit & 15]};
    out.append(text, 6);
  };
  while (i < json.size()) {
    const auto c = static_cast<unsigned char>(json[i]);
    if (c < 0x7F) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c == 0x7F) {  // DEL, escaped as the JSON library escapes it
      escape(c);
      ++i;
      continue;
    }
    std::size_t broken = 0;
    const std::size_t length = core::utf8_character_at(json, i, broken);
    // The JSON library's text is UTF-8; anything else reads as U+FFFD.
    unsigned point = length ? static_cast<unsigned>(core::utf8_decode(json, i, length)) : 0xFFFDu;
    i += length ? length : broken;
    if (point >= 0x10000) {
      point -= 0x10000;
      escape(0xD800 + (point >> 10));
      escape(0xDC00 + (point & 0x3FF));
    } else {
      escape(point);
    }
  }
  return out;
}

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

// {"ok":true,"value":...} or {"ok":false,"error":"..."}, in ASCII or not;
// written straight from the value, or around its text when the answer
// carries one: no copy of the value into an envelope.
std::string envelope(const core::Answer& answer, bool ascii) {
  std::string out;
  if (!answer.is_ok()) {
    out = "{\"ok\":false,\"error\":";
    append_json_string(out, answer.error());
  } else if (const auto& value = answer.text()) {
    out.reserve(value->size() + 32);
    out = "{\"ok\":true,\"value\":";
    out += *value;
  } else {
    out = "{\"ok\":true,\"value\":" + json_text(answer.value());
  }
  out += '}';
  if (ascii) out = ascii_of(out);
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
  return event_script_text(event, json_text(payload));
}

std::string event_script_text(std::string_view event, std::string_view payload) {
  std::string name;
  append_json_string(name, event);
  std::string text = "window.__lorvane&&window.__lorvane.eventText(" + ascii_of(name) + "," +
                     carried(ascii_of(payload)) + ")";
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
