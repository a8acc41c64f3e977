/*
 * Reads queue entries from JSON and sends progress as "analysis" events. from_json checks each
 * required text member in turn and stops at the first one that is missing or not text. tell builds
 * an Event, serialises it and emits it, and swallows any exception.
 */
#include "analysis/events.h"

#include <charconv>
#include <cstdlib>

namespace lorvane::analysis {

Result<Item> Item::from_json(const Json& value) {
  if (!value.is_object()) return Failure{"an analysis item must be an object with \"id\" and \"source\""};
  Item item;
  // The loop visits "id" before "source" and writes through a pointer into the item, so an error
  // names the first field that fails in that order.
  for (auto [key, target] : {std::pair<const char*, std::string*>{"id", &item.id}, {"source", &item.source}}) {
    auto it = value.find(key);
    if (it == value.end()) return Failure{std::string("missing field `") + key + "`"};
    if (!it->is_string()) return Failure{std::string("invalid type for `") + key + "`: expected a string"};
    *target = it->get<std::string>();
  }
  return item;
}

Json Event::to_json() const {
  Json out = Json::object();
  out["id"] = id;
  out["status"] = status;
  out["progress"] = core::shortest(progress);
  out["message"] = message ? Json(*message) : Json(nullptr);
  return out;
}

void tell(const core::AppHandle& app, std::string_view id, std::string_view status,
          std::optional<std::string> message, float progress) {
  Event e{std::string(id), std::string(status), progress, std::move(message)};
  try {
    app->emit("analysis", e.to_json());
  } catch (...) {
    // A failed emission is ignored.
  }
}

}  // namespace lorvane::analysis
