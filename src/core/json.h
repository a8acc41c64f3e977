#pragma once

#include <charconv>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lorvane {

// JSON as it crosses the bridge: objects keep the order of their members, so
// records reach the page in the order they were written.
using Json = nlohmann::ordered_json;

// The deepest nesting of arrays and objects read from outside the program.
// Copying, comparing and writing a value recurse once per level, so a deeper
// document would exhaust the stack of whichever thread touched it next.
inline constexpr int kJsonDepthLimit = 512;

// Whether `text` opens an array or object inside kJsonDepthLimit others,
// scanning it as JSON's tokens would split it (brackets inside strings do
// not count). For text that is JSON up to that point, exactly when reading
// it would go too deep; other text may be answered either way.
inline bool json_may_nest_too_deep(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0, n = text.size(); i < n; ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (depth >= kJsonDepthLimit) return true;
      ++depth;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

// Reads JSON that came from outside the program: the page's calls, files on
// disk, answers of the service. Text that is not JSON, or nests arrays and
// objects deeper than kJsonDepthLimit, gives a discarded value
// (is_discarded()); nothing throws. `watch`, when given, sees every event as a
// parser callback of the JSON library does and may drop parts as such a
// callback may; it is not called again once the text is known to be too deep.
// `too_deep`, when given, is set to whether the value was discarded for its
// depth alone (the text up to that point was JSON).
template <class J = Json>
J parse_json(std::string_view text, typename J::parser_callback_t watch = nullptr, bool* too_deep_out = nullptr) {
  using Event = typename J::parse_event_t;
  // Without a watcher, text that stays within the depth limit is read by the
  // library's plain parser, about twice as fast as one that calls back at
  // every value (a page's call of a thousand records is most of a megabyte).
  if (!watch && !json_may_nest_too_deep(text)) {
    if (too_deep_out) *too_deep_out = false;
    return J::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  }
  bool too_deep = false;
  auto limited = [&](int depth, Event event, J& parsed) -> bool {
    if (too_deep) return false;
    if ((event == Event::object_start || event == Event::array_start) && depth >= kJsonDepthLimit) {
      // The rest is still scanned, but nothing of it is kept.
      too_deep = true;
      return false;
    }
    return watch ? watch(depth, event, parsed) : true;
  };
  J value = J::parse(text.begin(), text.end(), limited, /*allow_exceptions=*/false);
  if (too_deep_out) *too_deep_out = too_deep;
  if (too_deep) return J(J::value_t::discarded);
  return value;
}

// Appends `text` as a JSON string, byte for byte as the JSON library writes
// it (compact, nothing escaped beyond ASCII, a byte sequence that is not
// UTF-8 replaced by U+FFFD), without making a JSON value of it when it is
// UTF-8.
inline void append_json_string(std::string& out, std::string_view text) {
  const std::size_t before = out.size();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  const auto* run = p;  // the start of the bytes not yet appended
  auto flush = [&] { out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run)); };
  out.push_back('"');
  while (p < end) {
    const unsigned char c = *p;
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++p;
      continue;
    }
    if (c < 0x80) {
      flush();
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default: {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
          out += escaped;
        }
      }
      run = ++p;
      continue;
    }
    // Well-formed UTF-8 passes unchanged.
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the second byte's range
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    }
    bool good = length > 0 && static_cast<std::size_t>(end - p) >= length && p[1] >= low && p[1] <= high;
    for (std::size_t k = 2; good && k < length; ++k) good = p[k] >= 0x80 && p[k] <= 0xBF;
    if (!good) {
      // Not UTF-8: the library writes it, with its replacements.
      out.resize(before);
      out += Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
      return;
    }
    p += length;
  }
  flush();
  out.push_back('"');
}

}  // namespace lorvane

namespace lorvane::core {

// The double that prints as the float's shortest text, so that JSON shows
// 0.1f as 0.1 rather than 0.10000000149011612. Infinities and NaN stay what
// they are (JSON writes them as null).
inline double shortest(float value) {
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text - 1, value).ptr;
  *end = '\0';
  return std::strtod(text, nullptr);
}

}  // namespace lorvane::core
