#include "shell/page_text.h"

#include <glib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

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

// Appends JSON text (UTF-8, as json_text writes it) with every character past
// ASCII (and DEL) written as an escape: a script of it is read by the web view
// without a conversion of its text. Such characters stand only inside
// strings, where the escape means the same. When `in_comment`, "*/" is written
// "*\/" as well (see append_carried). The plain runs between the characters that
// change are copied whole: the lists handed to the page are megabytes long.
void append_ascii(std::string& out, std::string_view json, bool in_comment) {
  const auto escape = [&out](unsigned unit) {
    static constexpr char kHex[] = "0123456789abcdef";
    const char text[6] = {'\\', 'u', kHex[(unit >> 12) & 15], kHex[(unit >> 8) & 15], kHex[(unit >> 4) & 15], kHex[unit & 15]};
    out.append(text, 6);
  };
  const char* const data = json.data();
  const std::size_t size = json.size();
  std::size_t i = 0;
  while (i < size) {
    std::size_t plain = i;
    const auto changes = [&](std::size_t at) {
      const auto c = static_cast<unsigned char>(data[at]);
      return c >= 0x7F || (in_comment && c == '*' && at + 1 < size && data[at + 1] == '/');
    };
    for (bool found = false; !found && plain < size;) {
      // Eight bytes at once: a byte of 0x7F or above, or (in a comment) a
      // '*', marks the word (a few others may mark it too); only a marked
      // word is looked at byte by byte.
      if (plain + 8 <= size) {
        constexpr std::uint64_t kOnes = 0x0101010101010101u, kHighs = 0x8080808080808080u;
        std::uint64_t word;
        std::memcpy(&word, data + plain, 8);
        std::uint64_t marked = (word | (word + kOnes)) & kHighs;
        if (in_comment) {
          const std::uint64_t stars = word ^ (kOnes * '*');
          marked |= (stars - kOnes) & ~stars & kHighs;
        }
        if (!marked) {
          plain += 8;
          continue;
        }
      }
      for (const std::size_t stop = std::min(size, plain + 8); plain < stop; ++plain) {
        if (changes(plain)) {
          found = true;
          break;
        }
      }
    }
    out.append(data + i, plain - i);
    i = plain;
    if (i == size) break;
    const auto c = static_cast<unsigned char>(data[i]);
    if (c == '*') {  // before a '/', which the next run copies
      out += "*\\";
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
}

std::string ascii_of(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  append_ascii(out, json, false);
  return out;
}

// Appends a script's argument that carries JSON text, in ASCII, in the
// comment of an empty function, which the bridge reads back from the
// function's source: the page's parser only looks for the comment's end
// there, where it would read a string literal of the same text character by
// character, at several times the cost. "*/" can stand only inside a JSON
// string, where "*\/" means the same.
void append_carried(std::string& out, std::string_view json) {
  out += "function(){/*";
  append_ascii(out, json, true);
  out += "*/}";
}

// {"ok":true,"value":...} or {"ok":false,"error":"..."},
// written straight from the value, or around its text when the answer
// carries one: no copy of the value into an envelope.
std::string envelope(const core::Answer& answer) {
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
  check_size(out, "shell::answer_text");
  return out;
}

}  // namespace

std::string json_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string answer_text(const core::Answer& answer) { return envelope(answer); }

PageAnswer page_answer(std::uint64_t number, const core::Answer& answer) {
  std::string text = envelope(answer);
  if (text.size() < kLargeText) {
    // Escapes only lengthen it: a short one may still be large in ASCII.
    std::string ascii = ascii_of(text);
    if (ascii.size() < kLargeText) return {std::make_shared<std::string>(std::move(ascii)), nullptr};
  }
  const std::string name = std::to_string(number);
  auto script = std::make_shared<std::string>();
  script->reserve(text.size() + text.size() / 8 + 96);
  *script += "window.__lorvane&&window.__lorvane.answerText(" + name + ",";
  append_carried(*script, text);
  *script += ')';
  return {std::make_shared<std::string>("{\"later\":" + name + "}"), std::move(script)};
}

std::string event_script(std::string_view event, const Json& payload) {
  return event_script_text(event, json_text(payload));
}

std::string event_script_text(std::string_view event, std::string_view payload) {
  std::string name;
  append_json_string(name, event);
  std::string text;
  text.reserve(payload.size() + payload.size() / 8 + name.size() + 96);
  text += "window.__lorvane&&window.__lorvane.eventText(";
  append_ascii(text, name, false);
  text += ',';
  append_carried(text, payload);
  text += ')';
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
