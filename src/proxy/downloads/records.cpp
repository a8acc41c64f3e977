// The records of the download list: writing them as JSON and reading the
// queue file and the records of downloads_add.

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "proxy/downloads/records.h"

namespace lorvane::proxy::downloads {

namespace {

// Indexed by the ItemStatus value, so the order must stay that of the enum (Pending 0 to Completed
// 4): status_from_text casts the index back and status_text indexes by the cast.
constexpr const char* kStatusTexts[] = {"pending", "downloading", "paused", "failed", "completed"};

std::optional<ItemStatus> status_from_text(const std::string& text) {
  // The match is exact: "paused" gives index 2, which is Paused, while "Paused" or any other text
  // gives none.
  for (int i = 0; i < 5; ++i) {
    if (text == kStatusTexts[i]) return static_cast<ItemStatus>(i);
  }
  return std::nullopt;
}

// A fraction as its shortest text. One beyond the float's range (read as
// infinity) would be written as null, which no later start could read back:
// it is written 0.
double shortest_or_zero(float value) { return std::isfinite(value) ? core::shortest(value) : 0.0; }

std::optional<ItemStatus> read_status(const Json& v) {
  if (v.is_string()) return status_from_text(v.get<std::string>());
  // Only an object with exactly one key whose value is null counts. {"failed": null} reads as
  // Failed, but {"failed": 1} or an object with two keys gives none.
  if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) return status_from_text(v.begin().key());
  return std::nullopt;
}

std::optional<std::string> read_text(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

// The nine values in field order; has_art may be missing.
std::optional<Item> item_of(const Json* id, const Json* title, const Json* artist, const Json* source,
                            const Json* track, const Json* status, const Json* progress, const Json* error,
                            const Json* has_art) {
  // The seven required values must be present. Error and has_art may be null pointers, for a
  // missing key or for an array of eight values.
  if (!id || !title || !artist || !source || !track || !status || !progress) return std::nullopt;
  Item item;
  auto i = read_text(*id), t = read_text(*title), a = read_text(*artist), s = read_text(*source);
  if (!i || !t || !a || !s) return std::nullopt;
  item.id = std::move(*i);
  item.title = std::move(*t);
  item.artist = std::move(*a);
  item.source = std::move(*s);
  // Track is kept as given, whatever JSON value it is.
  item.track = *track;
  auto st = read_status(*status);
  if (!st) return std::nullopt;
  item.status = *st;
  if (!progress->is_number()) return std::nullopt;
  // Any number is accepted, integers too. A double beyond float's range narrows to infinity, which
  // shortest_or_zero later writes as 0.
  item.progress = static_cast<float>(progress->get<double>());
  // A missing or null error leaves item.error empty. Any other value that is not a string refuses
  // the entry.
  if (error && !error->is_null()) {
    if (!error->is_string()) return std::nullopt;
    item.error = error->get<std::string>();
  }
  if (has_art) {
    if (!has_art->is_boolean()) return std::nullopt;
    item.has_art = has_art->get<bool>();
  }
  return item;
}

std::optional<Item> read_item(const Json& v) {
  if (v.is_array()) {
    // With eight values has_art stays false; only a ninth value sets it.
    if (v.size() != 8 && v.size() != 9) return std::nullopt;
    return item_of(&v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], v.size() == 9 ? &v[8] : nullptr);
  }
  if (!v.is_object()) return std::nullopt;
  // A missing key yields a null pointer. Keys other than the nine looked up are never read, so
  // they are ignored.
  auto key = [&](const char* name) -> const Json* {
    auto it = v.find(name);
    return it == v.end() ? nullptr : &*it;
  };
  return item_of(key("id"), key("title"), key("artist"), key("source"), key("track"), key("status"),
                 key("progress"), key("error"), key("has_art"));
}

// Objects whose keys must be unique: the entries (depth 1) and a status
// written as an object inside one.
struct KeyCheck {
  // A strict frame records its keys so that a repeat is caught. An entry frame lets its status
  // value, if written as an object, be found as strict too.
  struct Frame {
    bool strict = false;
    bool entry = false;
    std::string last_key;
    std::unordered_set<std::string> keys;
  };
  // Every object_start or array_start pushes a frame and every end pops one, so the vector's size
  // follows the nesting depth.
  std::vector<Frame> frames;  // open objects; arrays as frames that are never strict
  bool duplicate = false;
};

}  // namespace

// The status must lie in 0..4, the range of kStatusTexts.
const char* status_text(ItemStatus status) { return kStatusTexts[static_cast<int>(status)]; }

Json to_json(const Item& item) {
  Json j = Json::object();
  j["id"] = item.id;
  j["title"] = item.title;
  j["artist"] = item.artist;
  j["source"] = item.source;
  j["track"] = item.track;
  j["status"] = status_text(item.status);
  j["progress"] = shortest_or_zero(item.progress);
  // An empty error is written as null, so the key "error" is always present.
  j["error"] = item.error ? Json(*item.error) : Json(nullptr);
  j["has_art"] = item.has_art;
  return j;
}

Json to_json(const std::vector<Item>& items) {
  Json list = Json::array();
  for (const auto& item : items) list.push_back(to_json(item));
  return list;
}

std::string queue_text(const std::vector<Item>& items) {
  // Written straight from the entries, as the JSON library would write
  // to_json(items): the track and the progress by its own writer, which
  // appends to the text.
  std::string out;
  // Roughly 256 bytes per entry plus the two brackets; this is only an estimate, and the string
  // grows past it as needed.
  out.reserve(items.size() * 256 + 2);
  nlohmann::detail::serializer<Json> writer(nlohmann::detail::output_adapter<char>(out), ' ',
                                            Json::error_handler_t::replace);
  out.push_back('[');
  for (const auto& item : items) {
    // Right after '[' the size is 1, so the first entry gets no comma and each later entry gets
    // one.
    if (out.size() > 1) out.push_back(',');
    out += "{\"id\":";
    append_json_string(out, item.id);
    out += ",\"title\":";
    append_json_string(out, item.title);
    out += ",\"artist\":";
    append_json_string(out, item.artist);
    out += ",\"source\":";
    append_json_string(out, item.source);
    out += ",\"track\":";
    // Not pretty, no ASCII escaping, indent 0: the same compact form as dump() writes.
    writer.dump(item.track, false, false, 0);
    out += ",\"status\":\"";
    out += status_text(item.status);
    out += "\",\"progress\":";
    writer.dump(shortest_or_zero(item.progress), false, false, 0);
    out += ",\"error\":";
    if (item.error) append_json_string(out, *item.error);
    else out += "null";
    out += item.has_art ? ",\"has_art\":true}" : ",\"has_art\":false}";
  }
  out.push_back(']');
  return out;
}

std::optional<std::vector<Item>> read_queue(std::string_view text) {
  KeyCheck check;
  Json::parser_callback_t callback = [&check](int depth, Json::parse_event_t event, Json& parsed) {
    using E = Json::parse_event_t;
    switch (event) {
      case E::object_start: {
        KeyCheck::Frame frame;
        // An object opened while only the root array's frame is open is an entry of the list.
        if (depth == 1 && check.frames.size() == 1) {
          frame.strict = frame.entry = true;
        } else if (depth == 2 && check.frames.size() == 2 && check.frames.back().entry &&
                   check.frames.back().last_key == "status") {
          // An object that is the value of an entry's key "status" must also have unique keys.
          frame.strict = true;
        }
        check.frames.push_back(std::move(frame));
        break;
      }
      case E::array_start:
        check.frames.emplace_back();
        break;
      case E::object_end:
      case E::array_end:
        if (!check.frames.empty()) check.frames.pop_back();
        break;
      case E::key:
        if (!check.frames.empty() && parsed.is_string()) {
          auto& frame = check.frames.back();
          frame.last_key = parsed.get<std::string>();
          // A repeated key only sets the flag. Parsing goes on, and the whole file is refused
          // afterwards.
          if (frame.strict && !frame.keys.insert(frame.last_key).second) check.duplicate = true;
        }
        break;
      case E::value:
        break;
    }
    // The callback returns true for every event, so it never drops a value; it only watches the
    // keys.
    return true;
  };
  Json root = parse_json(text, callback);
  // A discarded root, a repeated key, or a root that is not an array refuses the file. An empty
  // array gives an empty list.
  if (root.is_discarded() || check.duplicate || !root.is_array()) return std::nullopt;
  std::vector<Item> items;
  items.reserve(root.size());
  for (const auto& v : root) {
    auto item = read_item(v);
    // A single unreadable entry refuses the whole list.
    if (!item) return std::nullopt;
    items.push_back(std::move(*item));
  }
  return items;
}

std::optional<NewItem> read_new_item(const Json& v) {
  const Json *id = nullptr, *title = nullptr, *artist = nullptr, *source = nullptr, *track = nullptr;
  if (v.is_array()) {
    // An array must hold exactly five values, in the order id, title, artist, source, track.
    if (v.size() != 5) return std::nullopt;
    id = &v[0], title = &v[1], artist = &v[2], source = &v[3], track = &v[4];
  } else if (v.is_object()) {
    auto key = [&](const char* name) -> const Json* {
      auto it = v.find(name);
      return it == v.end() ? nullptr : &*it;
    };
    id = key("id"), title = key("title"), artist = key("artist"), source = key("source"), track = key("track");
    // All five keys are required; any other keys are ignored.
    if (!id || !title || !artist || !source || !track) return std::nullopt;
  } else {
    return std::nullopt;
  }
  auto i = read_text(*id), t = read_text(*title), a = read_text(*artist), s = read_text(*source);
  if (!i || !t || !a || !s) return std::nullopt;
  // The four texts must be strings, while track may be any value and is not checked.
  return NewItem{std::move(*i), std::move(*t), std::move(*a), std::move(*s), *track};
}

}  // namespace lorvane::proxy::downloads
