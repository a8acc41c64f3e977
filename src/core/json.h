#pragma once

#include <charconv>
#include <cstdlib>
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
